// The emote wall's editor: the switch, the shared limits, the rules in the
// order they are tried, and the editor of the chosen rule with its preview.
// The settings are saved whole with the revision they were read at; a save
// from an older revision reloads the newest. A refusal names the rule and the
// field, found by the same bounds the program applies.
import { saying } from "../../../lib/routeFailure";
import { useState } from "react";
import { NewerCopyNotice } from "../../documents";
import { ActionStatus, useAction } from "../../hooks";
import { ApiError, WordedError } from "../../../lib/api";
import { type EmoteWallRule, type EmoteWallSettings } from "../../../lib/emoteWall";
import { translator, useI18n } from "../../../lib/i18n";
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
  const { t } = useI18n();
  const action = useAction();
  const previewAction = useAction();
  const [chosen, setSelected] = useState(0);
  // A problem marks a field of the settings it was found in: once a read or
  // an edit puts other settings in the form, it marks nothing.
  const [found, setProblem] = useState<{ problem: Problem; of: EmoteWallSettings } | null>(null);
  const program = useEmoteWallDocument();
  const view = program.draft;
  const form = view?.settings ?? null;
  const problem = found !== null && found.of === form ? found.problem : null;

  const setForm = (next: EmoteWallSettings) => program.setDraft((d) => ({ ...d, settings: next }));

  /** Shows a problem: selects its rule, marks its field and answers its sentence. */
  const flag = (found: Problem, settings: EmoteWallSettings, ruleIndex = found.rule): Error => {
    if (ruleIndex !== null) setSelected(ruleIndex);
    const marked = { ...found, rule: ruleIndex };
    setProblem({ problem: marked, of: settings });
    return new WordedError((l) => problemText(found, settings, translator(l), l));
  };

  /** A refusal of the program, named by the same check when it finds the same code. */
  const refusal = (error: unknown, settings: EmoteWallSettings, ruleIndex?: number): Error => {
    const code = refusalCode(error);
    const found = code ? checkSettings(settings) : null;
    if (found && found.code === code) return flag(found, settings, ruleIndex ?? found.rule);
    return new WordedError((l) => refusalText(error, translator(l)("errors.network"), l), { cause: error });
  };

  const save = () =>
    action.run(async () => {
      if (!form || !view) return;
      const found = checkSettings(form);
      if (found) throw flag(found, form);
      try {
        if (!(await program.save(() => api.emoteWall.save(view.revision, form)))) return;
        return saying("common.saved");
      } catch (e) {
        if (e instanceof ApiError && e.status === 409) {
          await program.reload();
          return saying("emoteWall.reloaded");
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
      return saying("emoteWall.previewSent");
    });

  const upload = (file: File, kind: "image" | "audio", index: number) =>
    action.run(async () => {
      const asset = await uploadMedia(file, kind);
      const media = await api.alerts.media();
      if (program.current) program.adopt({ ...program.current, media });
      program.setDraft((d) => ({
        ...d,
        settings: {
          ...d.settings,
          rules: d.settings.rules.map((r, i) => (i === index ? { ...r, [kind === "image" ? "imageId" : "soundId"]: asset.id } : r)),
        },
      }));
      return saying("emoteWall.media.uploaded", { name: asset.name });
    });

  if (!form || !view) {
    return (
      <section className="kv-card kv-card--wide" aria-labelledby="kv-emote-wall-heading">
        <h2 id="kv-emote-wall-heading">{t("emoteWall.heading")}</h2>
        {program.loadError && (
          <div className="kv-status">
            <p className="kv-status__error" role="alert">
              {program.loadError}
            </p>
          </div>
        )}
      </section>
    );
  }

  // A read may bring fewer rules than the one chosen.
  const selected = Math.max(0, Math.min(chosen, form.rules.length - 1));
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
      <NewerCopyNotice refused newer={program.newer && !action.busy} onTake={program.takeNewer} />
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
