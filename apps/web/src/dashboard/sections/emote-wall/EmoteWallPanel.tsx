// The emote wall's editor: the switch, the shared limits, the rules in the
// order they are tried, and the editor of the chosen rule with its preview.
// The settings are saved whole with the revision they were read at; a save
// from an older revision reloads the newest. A refusal names the rule and the
// field, found by the same bounds the program applies.
import { useState } from "react";
import { NewerCopyNotice } from "../../documents";
import { ActionStatus, useAction } from "../../hooks";
import { ApiError } from "../../../lib/api";
import { type EmoteWallRule, type EmoteWallSettings } from "../../../lib/emoteWall";
import { useI18n } from "../../../lib/i18n";
import { refusalCode, refusalText, uploadMedia } from "./refusal";
import { api } from "../../../lib/endpoints";
import { EmoteRuleList } from "./EmoteRuleList";
import { EmoteRulePreview } from "./EmoteRulePreview";
import { RuleEditor } from "./RuleEditor";
import { checkSettings, type Problem } from "./ruleCheck";
import { EmoteWallSwitches } from "./EmoteWallSwitches";
import { problemText } from "./problemText";
import { useEmoteWallDocument } from "./useEmoteWallDocument";
import "./emote-wall.css";

export function EmoteWallPanel() {
  const { t, language } = useI18n();
  const action = useAction();
  const previewAction = useAction();
  const [selected, setSelected] = useState(0);
  const [problem, setProblem] = useState<Problem | null>(null);
  const { load, view, setView, form, setFormState, newer, setNewer, reload } = useEmoteWallDocument((settings) => {
    setProblem(null);
    setSelected((s) => Math.min(s, Math.max(0, settings.rules.length - 1)));
  });

  const setForm = (next: EmoteWallSettings) => {
    setFormState(next);
    setProblem(null);
  };

  /** Shows a problem: selects its rule, marks its field and answers its sentence. */
  const flag = (found: Problem, settings: EmoteWallSettings, ruleIndex = found.rule): Error => {
    if (ruleIndex !== null) setSelected(ruleIndex);
    setProblem({ ...found, rule: ruleIndex });
    return new Error(problemText(found, settings, t, language));
  };

  /** A refusal of the program, named by the same check when it finds the same code. */
  const refusal = (error: unknown, settings: EmoteWallSettings, ruleIndex?: number): Error => {
    const code = refusalCode(error);
    const found = code ? checkSettings(settings) : null;
    if (found && found.code === code) return flag(found, settings, ruleIndex ?? found.rule);
    return new Error(refusalText(error, t("errors.network")));
  };

  const save = () =>
    action.run(async () => {
      if (!form || !view) return;
      const found = checkSettings(form);
      if (found) throw flag(found, form);
      try {
        const saved = await api.emoteWall.save(view.revision, form);
        setView(saved);
        setFormState(saved.settings);
        setNewer(null);
        return t("common.saved");
      } catch (e) {
        if (e instanceof ApiError && e.status === 409) {
          await reload();
          return t("emoteWall.reloaded");
        }
        throw refusal(e, form);
      }
    });

  const preview = (rule: EmoteWallRule, index: number) =>
    previewAction.run(async () => {
      // The program checks a previewed rule as the only rule of default settings.
      const alone: EmoteWallSettings = { enabled: false, firstMatch: true, maxActive: 80, rules: [rule] };
      const found = checkSettings(alone);
      if (found) throw flag(found, alone, index);
      try {
        await api.emoteWall.preview(rule);
      } catch (e) {
        throw refusal(e, alone, index);
      }
      return t("emoteWall.previewSent");
    });

  const upload = (file: File, kind: "image" | "audio", index: number) =>
    action.run(async () => {
      const asset = await uploadMedia(file, kind, t, language);
      const media = await api.alerts.media();
      setView((old) => (old ? { ...old, media } : old));
      setFormState((old) =>
        old
          ? { ...old, rules: old.rules.map((r, i) => (i === index ? { ...r, [kind === "image" ? "imageId" : "soundId"]: asset.id } : r)) }
          : old,
      );
      return t("emoteWall.media.uploaded", { name: asset.name });
    });

  if (!form || !view) {
    return (
      <section className="kv-card kv-card--wide" aria-labelledby="kv-emote-wall-heading">
        <h2 id="kv-emote-wall-heading">{t("emoteWall.heading")}</h2>
        <ActionStatus action={load} />
      </section>
    );
  }

  const rules = form.rules;
  const current = rules[selected] as EmoteWallRule | undefined;
  const setRules = (next: EmoteWallRule[], select = selected) => {
    setForm({ ...form, rules: next });
    setSelected(Math.max(0, Math.min(select, next.length - 1)));
  };
  const patchRule = (index: number, patch: Partial<EmoteWallRule>) =>
    setRules(
      rules.map((r, i) => (i === index ? { ...r, ...patch } : r)),
      index,
    );
  const overlayUrl = `${location.origin}/overlay/emote-wall`;

  return (
    <section className="kv-card kv-card--wide kv-emote-wall-panel" aria-labelledby="kv-emote-wall-heading" data-testid="emote-wall-panel">
      <h2 id="kv-emote-wall-heading">{t("emoteWall.heading")}</h2>
      <NewerCopyNotice
        refused
        newer={newer !== null && !action.busy}
        onTake={() => {
          if (!newer) return;
          setView(newer);
          setFormState(newer.settings);
          setProblem(null);
          setNewer(null);
        }}
      />
      <p className="kv-hint" data-testid="emote-wall-outputs">
        {t("emoteWall.outputs", { count: String(view.outputs) })} ·{" "}
        {t("emoteWall.received", { received: String(view.received), matched: String(view.matched), limited: String(view.limited) })}
      </p>
      <form
        className="kv-emote-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <EmoteWallSwitches form={form} problem={problem} onChange={setForm} />
        <div className="kv-emote-layout">
          <EmoteRuleList rules={rules} selected={selected} invalidRule={problem?.rule} onSelect={setSelected} onRules={setRules} />
          {current && (
            <RuleEditor
              key={current.id}
              rule={current}
              problem={problem?.rule === selected ? problem : null}
              assets={view.media?.assets ?? []}
              emotes={view.emotes}
              onChange={(patch) => patchRule(selected, patch)}
              onUpload={(file, kind) => void upload(file, kind, selected)}
              actions={
                <EmoteRulePreview
                  rule={current}
                  maxActive={form.maxActive}
                  view={view}
                  overlayUrl={overlayUrl}
                  action={previewAction}
                  onPreview={() => void preview(current, selected)}
                />
              }
            />
          )}
        </div>
        <p className="kv-hint">{t("emoteWall.link", { url: overlayUrl })}</p>
        <div className="kv-row">
          <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
            {t("emoteWall.save")}
          </button>
        </div>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
