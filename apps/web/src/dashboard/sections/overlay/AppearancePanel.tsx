import { saying } from "../../../lib/routeFailure";
import { useId } from "react";
import { useConfirm } from "../../../components/ConfirmDialog";
import { FontPicker } from "../../../components/FontPicker";
import { RuleTextInput } from "../../../components/form/RuleText";
import { TimerDisplay } from "../../../components/TimerDisplay";
import { api } from "../../../lib/endpoints";
import { useI18n, type Translate } from "../../../lib/i18n";
import { DEFAULT_TIMER_APPEARANCE, TIMER_APPEARANCE_RULES, type TimerAppearance, type TimerState } from "../../../lib/types";
import { useCountdown } from "../../../lib/useCountdown";
import { NewerCopyNotice, useOverwriteCheck } from "../../documents";
import { boundedText, readWorded, wholeInRange } from "../../forms";
import { ActionStatus, useAction, useDraft } from "../../hooks";
import { RuleNumber } from "../../../components/form/NumberBox";
import { keptNumbers } from "../../../lib/documentRules";
import { SaveButton, numbersBlock } from "../../SaveButton";

type TextKey = "fontFamily" | "overlayTitle" | "overlayTitleFontFamily";
type ColorKey = "color" | "overlayTitleColor";
type SizeKey = "fontSizePx" | "overlayTitleFontSizePx";
type FlagKey = "bold" | "italic" | "underline" | "showStatusIndicator" | "showDays" | "showOverlayTitle" | "showDonationPopup";

const FLAGS: FlagKey[] = ["bold", "italic", "underline", "showStatusIndicator", "showDays", "showOverlayTitle", "showDonationPopup"];

/** The look as the program bounds it: sizes in range, names and the title within their lengths. */
export function checkedAppearance(form: TimerAppearance, t: Translate): TimerAppearance {
  for (const key of ["fontSizePx", "overlayTitleFontSizePx"] as const) {
    const { min, max } = TIMER_APPEARANCE_RULES[key];
    wholeInRange(String(form[key]), t(`appearance.${key}`), min, max, t);
  }
  const named = (key: TextKey) => {
    const { min, max } = TIMER_APPEARANCE_RULES[key];
    return boundedText(form[key], t(`appearance.${key}`), min, max, t);
  };
  const title = named("overlayTitle");
  return { ...form, fontFamily: named("fontFamily"), overlayTitleFontFamily: named("overlayTitleFontFamily"), overlayTitle: title };
}

interface AppearanceProps {
  appearance?: TimerAppearance;
  timer: TimerState | null;
  clockOffsetMs: number;
  onSaved: () => void;
}

export function AppearancePanel({ appearance, timer, clockOffsetMs, onSaved }: AppearanceProps) {
  const { t } = useI18n();
  const action = useAction();
  const [form, setForm, discard, newer] = useDraft<TimerAppearance>(appearance, DEFAULT_TIMER_APPEARANCE);
  const mayOverwrite = useOverwriteCheck(newer);
  const confirm = useConfirm();
  const seconds = useCountdown(timer, clockOffsetMs);
  const baseId = useId();
  const blocked = numbersBlock(t, [[TIMER_APPEARANCE_RULES, form]]);

  const save = () =>
    action.run(async () => {
      if (blocked !== null) return;
      const body = readWorded((t) => checkedAppearance(form, t), t);
      if (!(await mayOverwrite())) return;
      await api.putAppearance(body);
      discard();
      onSaved();
      return saying("common.saved");
    });
  const reset = async () => {
    if (!(await confirm({ message: t("dash.confirm.resetLook"), confirmLabel: t("common.reset") }))) return false;
    return action.run(async () => {
      await api.resetAppearance();
      discard();
      onSaved();
      return saying("common.saved");
    });
  };

  const text = (key: TextKey) => (
    <div className="kv-field">
      <label htmlFor={`${baseId}-${key}`}>{t(`appearance.${key}`)}</label>
      {key === "overlayTitle" ? (
        <RuleTextInput
          id={`${baseId}-${key}`}
          rule={TIMER_APPEARANCE_RULES[key]}
          value={form[key]}
          onChange={(title) => setForm({ ...form, [key]: title })}
        />
      ) : (
        <FontPicker
          id={`${baseId}-${key}`}
          rule={TIMER_APPEARANCE_RULES[key]}
          value={form[key]}
          onChange={(family) => setForm({ ...form, [key]: family })}
        />
      )}
    </div>
  );
  const color = (key: ColorKey) => (
    <div className="kv-field kv-field--narrow">
      <label htmlFor={`${baseId}-${key}`}>{t(`appearance.${key}`)}</label>
      <input id={`${baseId}-${key}`} type="color" value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </div>
  );
  const size = (key: SizeKey) => (
    <RuleNumber
      label={t(`appearance.${key}`)}
      rule={TIMER_APPEARANCE_RULES[key]}
      value={form[key]}
      onChange={(v) => setForm({ ...form, [key]: v })}
    />
  );

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-appearance-heading">
      <h2 id="kv-appearance-heading">{t("appearance.heading")}</h2>
      <NewerCopyNotice newer={newer && !action.busy} onTake={discard} />
      <div className="kv-preview" aria-label={t("appearance.preview")} data-testid="appearance-preview">
        <TimerDisplay
          seconds={seconds ?? 0}
          mode={timer?.mode ?? "stopped"}
          appearance={keptNumbers(TIMER_APPEARANCE_RULES, form, appearance ?? DEFAULT_TIMER_APPEARANCE)}
        />
      </div>
      <form
        className="kv-form kv-form--grid"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {text("fontFamily")}
        {color("color")}
        {size("fontSizePx")}
        {text("overlayTitle")}
        {text("overlayTitleFontFamily")}
        {color("overlayTitleColor")}
        {size("overlayTitleFontSizePx")}
        <div className="kv-checks">
          {FLAGS.map((key) => (
            <label className="kv-check" key={key}>
              <input type="checkbox" checked={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.checked })} />
              {t(`appearance.${key}`)}
            </label>
          ))}
        </div>
        <div className="kv-row">
          <SaveButton action={action} label={t("appearance.save")} blocked={blocked} />
          <button type="button" className="kv-btn kv-btn--ghost" disabled={action.busy} onClick={() => void reset()}>
            {t("common.reset")}
          </button>
        </div>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
