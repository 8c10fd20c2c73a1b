// The emote wall's editor: the switch, the rules (saved whole with the
// revision they were read at; a save from an older revision reloads the
// newest), the emotes chat has shown lately, a preview per rule and the
// number of overlays listening.
import { useCallback, useEffect, useId, useState } from "react";
import { ActionStatus, useAction } from "../../dashboard/hooks";
import { ApiError, request } from "../../lib/api";
import { useI18n, type MessageKey } from "../../lib/i18n";
import "./emote-wall.css";

type Rule = Record<string, unknown> & { id?: string; name?: string };

interface Settings {
  enabled: boolean;
  firstMatch: boolean;
  maxActive: number;
  rules: Rule[];
}

interface Emote {
  id: string;
  label: string;
  url: string;
  member: boolean;
}

interface View {
  revision: number;
  settings: Settings;
  emotes: Emote[];
  outputs: number;
  received: number;
  matched: number;
  limited: number;
}

const TRIGGERS = ["any_emoji", "member_emoji", "emoji", "contains", "exact", "starts_with", "word", "any_message"];
const PATTERN_TRIGGERS = new Set(["emoji", "contains", "exact", "starts_with", "word"]);
const AUDIENCES = ["everyone", "members", "moderators"];
const CONTENTS = ["chat", "image"];
const MODES = [
  "float", "rain", "snow", "bounce", "corners", "side_throw", "fountain", "jump", "jump_fade", "shooting_star",
  "confetti", "burst", "spiral", "orbit", "wave", "parade", "random", "fixed", "pulse", "fireworks", "swirl",
  "random_float", "random_drift", "corners_drop", "side_drop", "fountain_drop", "jump_drop", "leaves",
];

const emoteWallApi = {
  view: () => request<View>("GET", "/api/emote-wall"),
  save: (revision: number, settings: Settings) => request<View>("PUT", "/api/emote-wall", { json: { revision, settings } }),
  preview: (rule: Rule) => request<{ ok: boolean }>("POST", "/api/emote-wall/preview", { json: { rule } }),
};

export function EmoteWallPanel() {
  const { t } = useI18n();
  const load = useAction();
  const action = useAction();
  const baseId = useId();
  const [view, setView] = useState<View | null>(null);
  const [form, setForm] = useState<Settings | null>(null);
  const [selected, setSelected] = useState(0);

  const reload = useCallback(async () => {
    const next = await emoteWallApi.view();
    setView(next);
    setForm(next.settings);
    setSelected((s) => Math.min(s, Math.max(0, next.settings.rules.length - 1)));
  }, []);

  useEffect(() => {
    void load.run(reload);
    // The counters and the emotes seen move with chat: look again now and then.
    const timer = setInterval(() => {
      emoteWallApi.view().then((next) => setView((old) => (old ? { ...next, settings: old.settings, revision: old.revision } : next)), () => undefined);
    }, 5000);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const save = () =>
    action.run(async () => {
      if (!form || !view) return;
      try {
        const saved = await emoteWallApi.save(view.revision, form);
        setView(saved);
        setForm(saved.settings);
        return t("common.saved");
      } catch (e) {
        if (e instanceof ApiError && e.status === 409) {
          await reload();
          return t("emoteWall.reloaded");
        }
        throw e;
      }
    });

  const setRule = (index: number, patch: Rule) => {
    if (!form) return;
    setForm({ ...form, rules: form.rules.map((r, i) => (i === index ? { ...r, ...patch } : r)) });
  };

  if (!form || !view) {
    return (
      <section className="kv-card" aria-labelledby="kv-emote-wall-heading">
        <h2 id="kv-emote-wall-heading">{t("emoteWall.heading")}</h2>
        <ActionStatus action={load} />
      </section>
    );
  }

  const select = (name: string, index: number, key: string, options: string[]) => (
    <div className="kv-field kv-field--narrow">
      <label htmlFor={`${baseId}-${index}-${key}`}>{t(name as MessageKey)}</label>
      <select id={`${baseId}-${index}-${key}`} value={String(form.rules[index][key] ?? options[0])} onChange={(e) => setRule(index, { [key]: e.target.value })}>
        {options.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    </div>
  );
  const number = (name: string, index: number, key: string, min: number, max: number, step = 1) => (
    <div className="kv-field kv-field--narrow">
      <label htmlFor={`${baseId}-${index}-${key}`}>{t(name as MessageKey)}</label>
      <input
        id={`${baseId}-${index}-${key}`}
        type="number"
        min={min}
        max={max}
        step={step}
        value={Number(form.rules[index][key] ?? min)}
        onChange={(e) => setRule(index, { [key]: Number(e.target.value) })}
      />
    </div>
  );

  return (
    <section className="kv-card" aria-labelledby="kv-emote-wall-heading" data-testid="emote-wall-panel">
      <h2 id="kv-emote-wall-heading">{t("emoteWall.heading")}</h2>
      <p className="kv-hint" data-testid="emote-wall-outputs">{t("emoteWall.outputs", { count: String(view.outputs) })}</p>
      <p className="kv-hint">
        {t("emoteWall.received", { received: String(view.received), matched: String(view.matched), limited: String(view.limited) })}
      </p>
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div className="kv-checks">
          <label className="kv-check">
            <input type="checkbox" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: e.target.checked })} />
            {t("emoteWall.enabled")}
          </label>
          <label className="kv-check">
            <input type="checkbox" checked={form.firstMatch} onChange={(e) => setForm({ ...form, firstMatch: e.target.checked })} />
            {t("emoteWall.firstMatch")}
          </label>
        </div>
        <div className="kv-field kv-field--narrow">
          <label htmlFor={`${baseId}-max`}>{t("emoteWall.maxActive")}</label>
          <input
            id={`${baseId}-max`}
            type="number"
            min={1}
            max={160}
            value={form.maxActive}
            onChange={(e) => setForm({ ...form, maxActive: Math.trunc(Number(e.target.value)) })}
          />
        </div>
        <h3>{t("emoteWall.rules")}</h3>
        {form.rules.map((rule, index) => (
          <fieldset
            key={rule.id ?? `new-${index}`}
            className={`kv-emote-rule${index === selected ? " kv-emote-rule--selected" : ""}`}
            onFocus={() => setSelected(index)}
            data-testid={`emote-wall-rule-${index}`}
          >
            <div className="kv-field">
              <label htmlFor={`${baseId}-${index}-name`}>{t("emoteWall.ruleName")}</label>
              <input id={`${baseId}-${index}-name`} value={String(rule.name ?? "")} onChange={(e) => setRule(index, { name: e.target.value })} />
            </div>
            <label className="kv-check">
              <input type="checkbox" checked={rule.enabled !== false} onChange={(e) => setRule(index, { enabled: e.target.checked })} />
              {t("emoteWall.ruleEnabled")}
            </label>
            {select("emoteWall.trigger", index, "trigger", TRIGGERS)}
            {PATTERN_TRIGGERS.has(String(rule.trigger ?? "")) && (
              <div className="kv-field kv-field--narrow">
                <label htmlFor={`${baseId}-${index}-pattern`}>{t("emoteWall.pattern")}</label>
                <input id={`${baseId}-${index}-pattern`} value={String(rule.pattern ?? "")} onChange={(e) => setRule(index, { pattern: e.target.value })} />
              </div>
            )}
            {select("emoteWall.audience", index, "audience", AUDIENCES)}
            {select("emoteWall.content", index, "content", CONTENTS)}
            {select("emoteWall.mode", index, "mode", MODES)}
            {number("emoteWall.count", index, "count", 1, 40)}
            {number("emoteWall.duration", index, "duration", 0.5, 20, 0.5)}
            {number("emoteWall.cooldown", index, "cooldown", 0, 300, 0.5)}
            <div className="kv-actions">
              <button
                type="button"
                className="kv-btn"
                disabled={action.busy || view.outputs === 0}
                onClick={() =>
                  void action.run(async () => {
                    await emoteWallApi.preview(rule);
                    return t("emoteWall.previewSent");
                  })
                }
              >
                {t("emoteWall.preview")}
              </button>
              <button type="button" className="kv-btn" onClick={() => setForm({ ...form, rules: form.rules.filter((_, i) => i !== index) })}>
                {t("emoteWall.removeRule")}
              </button>
            </div>
          </fieldset>
        ))}
        <button
          type="button"
          className="kv-btn"
          disabled={form.rules.length >= 64}
          onClick={() => {
            setForm({ ...form, rules: [...form.rules, { name: "Emotes", trigger: "any_emoji" }] });
            setSelected(form.rules.length);
          }}
        >
          {t("emoteWall.addRule")}
        </button>
        <h3>{t("emoteWall.recent")}</h3>
        {view.emotes.length === 0 ? (
          <p className="kv-hint">{t("emoteWall.recentEmpty")}</p>
        ) : (
          <ul className="kv-emote-recent">
            {view.emotes.slice(0, 40).map((emote) => (
              <li key={emote.id}>
                <button
                  type="button"
                  className="kv-emote-recent__pick"
                  title={t("emoteWall.useEmote")}
                  disabled={form.rules.length === 0}
                  onClick={() => setRule(selected, { trigger: "emoji", pattern: emote.id })}
                >
                  <img src={emote.url} alt={emote.label} width={28} height={28} />
                  <span>{emote.label}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <p className="kv-hint">{t("emoteWall.link", { url: `${location.origin}/overlay/emote-wall` })}</p>
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("emoteWall.save")}
        </button>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
