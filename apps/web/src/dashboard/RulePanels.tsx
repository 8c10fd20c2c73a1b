import { useId } from "react";
import { useConfirm } from "../components/ConfirmDialog";
import { FontPicker } from "../components/FontPicker";
import { TimerDisplay } from "../components/TimerDisplay";
import { REDUCTION_RULE } from "../generated/documentRules";
import { api } from "../lib/endpoints";
import { useI18n, type MessageKey, type Translate } from "../lib/i18n";
import { groupDecimalText } from "../lib/money";
import {
  DEFAULT_TIMER_APPEARANCE,
  TIMER_APPEARANCE_RULES,
  type ReductionRuleConfig,
  type TimerAppearance,
  type TimerRuleConfig,
  type TimerState,
} from "../lib/types";
import { useCountdown } from "../lib/useCountdown";
import { NewerCopyNotice, useOverwriteCheck } from "./documents";
import { boundedText, factor, nonNegativeWhole, wholeInRange } from "./forms";
import { Field } from "../components/form/Field";
import { ActionStatus, useAction, useDraft } from "./hooks";
import { readVnd, VndField } from "./VndField";
import { eventTypeName, sourceName } from "../lib/words";

// Multiplier keys are matched against the event's "source:type", its type,
// its source, then "default"; the form builds them from two choices.
const MULTIPLIER_SOURCES = ["youtube_web", "youtube", "streamelements", "streamlabs", "onecomme", "gank", "zypage", "wescan", "manual"];
const MULTIPLIER_TYPES = ["donation", "donate_music", "super_chat", "super_sticker", "membership", "gift_membership"];

export function splitMultiplierKey(key: string): { source: string; type: string } | null {
  if (key === "default") return { source: "", type: "" };
  const [first, second, ...rest] = key.split(":");
  if (rest.length > 0) return null;
  if (second !== undefined) return MULTIPLIER_SOURCES.includes(first) && MULTIPLIER_TYPES.includes(second) ? { source: first, type: second } : null;
  if (MULTIPLIER_TYPES.includes(first)) return { source: "", type: first };
  if (MULTIPLIER_SOURCES.includes(first)) return { source: first, type: "" };
  return null;
}

export function joinMultiplierKey(source: string, type: string): string {
  if (source && type) return `${source}:${type}`;
  return source || type || "default";
}

function MultiplierKeyPicker({ value, onChange }: { value: string; onChange: (key: string) => void }) {
  const { t } = useI18n();
  const parts = splitMultiplierKey(value);
  // A key saved some other way (by hand or by an older version) stays as it is until changed.
  const custom = parts === null;
  const source = parts?.source ?? "";
  const type = parts?.type ?? "";
  return (
    <>
      <select aria-label={t("dash.mult.source")} value={custom ? "\u0000" : source} onChange={(e) => onChange(joinMultiplierKey(e.target.value, type))}>
        {custom && <option value={"\u0000"}>{t("dash.mult.custom")}</option>}
        <option value="">{t("dash.mult.anySource")}</option>
        {MULTIPLIER_SOURCES.map((key) => (
          <option key={key} value={key}>
            {sourceName(t, key)}
          </option>
        ))}
      </select>
      <select aria-label={t("dash.mult.type")} value={custom ? "\u0000" : type} onChange={(e) => onChange(joinMultiplierKey(custom ? "" : source, e.target.value))}>
        {custom && <option value={"\u0000"}>{t("dash.mult.custom")}</option>}
        <option value="">{t("dash.mult.anyType")}</option>
        {MULTIPLIER_TYPES.map((key) => (
          <option key={key} value={key}>
            {eventTypeName(t, key)}
          </option>
        ))}
      </select>
    </>
  );
}

interface RuleForm {
  vndPerUnit: string;
  secondsPerUnit: string;
  multipliers: { key: string; value: string }[];
  bonuses: { thresholdVnd: string; bonusSeconds: string }[];
}

function ruleToForm(rule: TimerRuleConfig | undefined): RuleForm {
  return {
    vndPerUnit: rule?.vndPerUnit ?? "10000",
    secondsPerUnit: String(rule?.secondsPerUnit ?? 60),
    multipliers: Object.entries(rule?.multipliers ?? {}).map(([key, value]) => ({ key, value })),
    bonuses: (rule?.bonuses ?? []).map((b) => ({ thresholdVnd: b.thresholdVnd, bonusSeconds: String(b.bonusSeconds) })),
  };
}

export function formToRule(form: RuleForm, t: Translate): TimerRuleConfig {
  const rule: TimerRuleConfig = {
    vndPerUnit: readVnd(form.vndPerUnit, "positive", t("rules.vndPerUnit"), t),
    secondsPerUnit: nonNegativeWhole(form.secondsPerUnit, t("rules.secondsPerUnit"), t),
  };
  const multipliers = form.multipliers.filter((m) => m.key.trim() !== "");
  if (multipliers.length > 0) {
    rule.multipliers = Object.fromEntries(multipliers.map((m) => [m.key.trim(), factor(m.value, t("rules.multiplierValue"), t)]));
  }
  if (form.bonuses.length > 0) {
    rule.bonuses = form.bonuses.map((b) => ({
      thresholdVnd: readVnd(b.thresholdVnd, "nonNegative", t("rules.bonusThreshold"), t),
      bonusSeconds: nonNegativeWhole(b.bonusSeconds, t("rules.bonusSeconds"), t),
    }));
  }
  return rule;
}

export function TimerRulePanel({ rule, onSaved }: { rule?: TimerRuleConfig; onSaved: () => void }) {
  const { t, language } = useI18n();
  const action = useAction();
  const source = ruleToForm(rule);
  const [form, setForm, discard, newer] = useDraft<RuleForm>(source, source);
  const mayOverwrite = useOverwriteCheck(newer);
  const save = () =>
    action.run(async () => {
      const body = formToRule(form, t);
      if (!(await mayOverwrite())) return;
      await api.putRule(body);
      discard();
      onSaved();
      return t("common.saved");
    });

  return (
    <section className="kv-card" aria-labelledby="kv-rule-heading">
      <h2 id="kv-rule-heading">{t("rules.heading")}</h2>
      <NewerCopyNotice newer={newer && !action.busy} onTake={discard} />
      {rule && (
        <p className="kv-muted">
          {t("rules.summary", { vnd: groupDecimalText(rule.vndPerUnit, language), seconds: rule.secondsPerUnit })}
        </p>
      )}
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <RateFields form={form} onChange={(rate) => setForm({ ...form, ...rate })} />

        <fieldset className="kv-fieldset">
          <legend>{t("rules.multipliers")}</legend>
          <p className="kv-hint">{t("dash.mult.hint")}</p>
          {form.multipliers.map((m, index) => (
            <div className="kv-row" key={index}>
              <MultiplierKeyPicker
                value={m.key}
                onChange={(key) => setForm({ ...form, multipliers: form.multipliers.map((x, i) => (i === index ? { ...x, key } : x)) })}
              />
              <input
                aria-label={t("rules.multiplierValue")}
                inputMode="decimal"
                placeholder="1.5"
                value={m.value}
                onChange={(e) => setForm({ ...form, multipliers: form.multipliers.map((x, i) => (i === index ? { ...x, value: e.target.value } : x)) })}
              />
              <button type="button" className="kv-btn kv-btn--ghost kv-btn--small" onClick={() => setForm({ ...form, multipliers: form.multipliers.filter((_, i) => i !== index) })}>
                {t("common.delete")}
              </button>
            </div>
          ))}
          <button type="button" className="kv-btn kv-btn--ghost kv-btn--small" onClick={() => setForm({ ...form, multipliers: [...form.multipliers, { key: "default", value: "1" }] })}>
            {t("common.add")}
          </button>
        </fieldset>

        <fieldset className="kv-fieldset">
          <legend>{t("rules.bonuses")}</legend>
          {form.bonuses.map((b, index) => (
            <div className="kv-row" key={index}>
              <VndField
                labelHidden
                kind="nonNegative"
                label={t("rules.bonusThreshold")}
                placeholder="100.000"
                value={b.thresholdVnd}
                onChange={(text) => setForm({ ...form, bonuses: form.bonuses.map((x, i) => (i === index ? { ...x, thresholdVnd: text } : x)) })}
              />
              <input
                aria-label={t("rules.bonusSeconds")}
                inputMode="numeric"
                placeholder="60"
                value={b.bonusSeconds}
                onChange={(e) => setForm({ ...form, bonuses: form.bonuses.map((x, i) => (i === index ? { ...x, bonusSeconds: e.target.value } : x)) })}
              />
              <button type="button" className="kv-btn kv-btn--ghost kv-btn--small" onClick={() => setForm({ ...form, bonuses: form.bonuses.filter((_, i) => i !== index) })}>
                {t("common.delete")}
              </button>
            </div>
          ))}
          <button type="button" className="kv-btn kv-btn--ghost kv-btn--small" onClick={() => setForm({ ...form, bonuses: [...form.bonuses, { thresholdVnd: "", bonusSeconds: "" }] })}>
            {t("common.add")}
          </button>
        </fieldset>
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("rules.save")}
        </button>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}

const DEFAULT_REDUCTION: ReductionRuleConfig = REDUCTION_RULE.defaults;
const PATTERN = REDUCTION_RULE.rule.pattern;

interface Rate {
  vndPerUnit: string;
  secondsPerUnit: string;
}

/** The two numbers of a conversion rate, shared by the timer and reduction rules. */
function RateFields({ form, onChange }: { form: Rate; onChange: (rate: Rate) => void }) {
  const { t } = useI18n();
  return (
    <>
      <VndField kind="positive" label={t("rules.vndPerUnit")} required value={form.vndPerUnit} onChange={(text) => onChange({ ...form, vndPerUnit: text })} />
      <Field
        label={t("rules.secondsPerUnit")}
        inputMode="numeric"
        required
        value={form.secondsPerUnit}
        onChange={(e) => onChange({ ...form, secondsPerUnit: e.target.value })}
      />
    </>
  );
}

type ReductionForm = Omit<ReductionRuleConfig, "secondsPerUnit"> & { secondsPerUnit: string };

export function ReductionRulePanel({ rule, onSaved }: { rule?: ReductionRuleConfig; onSaved: () => void }) {
  const { t } = useI18n();
  const action = useAction();
  const base = rule ?? DEFAULT_REDUCTION;
  const source: ReductionForm = { ...base, secondsPerUnit: String(base.secondsPerUnit) };
  const [form, setForm, discard, newer] = useDraft<ReductionForm>(source, source);
  const mayOverwrite = useOverwriteCheck(newer);

  const save = () =>
    action.run(async () => {
      const body: ReductionRuleConfig = {
        ...form,
        pattern: boundedText(form.pattern, t("reduction.pattern"), PATTERN.min, PATTERN.max, t),
        vndPerUnit: form.sameAsTimerRule ? form.vndPerUnit.trim() : readVnd(form.vndPerUnit, "positive", t("rules.vndPerUnit"), t),
        secondsPerUnit: nonNegativeWhole(form.secondsPerUnit, t("rules.secondsPerUnit"), t),
      };
      if (!(await mayOverwrite())) return;
      await api.putReductionRule(body);
      discard();
      onSaved();
      return t("common.saved");
    });

  const check = (key: "enabled" | "sameAsTimerRule" | "caseSensitive", label: MessageKey) => (
    <label className="kv-check">
      <input type="checkbox" checked={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.checked })} />
      {t(label)}
    </label>
  );

  return (
    <section className="kv-card" aria-labelledby="kv-reduction-heading">
      <h2 id="kv-reduction-heading">{t("reduction.heading")}</h2>
      <NewerCopyNotice newer={newer && !action.busy} onTake={discard} />
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {check("enabled", "reduction.enabled")}
        <Field label={t("reduction.pattern")} required maxLength={PATTERN.max} value={form.pattern} onChange={(e) => setForm({ ...form, pattern: e.target.value })} />
        {check("caseSensitive", "reduction.caseSensitive")}
        {check("sameAsTimerRule", "reduction.sameAsTimerRule")}
        {!form.sameAsTimerRule && <RateFields form={form} onChange={(rate) => setForm({ ...form, ...rate })} />}
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("reduction.save")}
        </button>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}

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

  const save = () =>
    action.run(async () => {
      const body = checkedAppearance(form, t);
      if (!(await mayOverwrite())) return;
      await api.putAppearance(body);
      discard();
      onSaved();
      return t("common.saved");
    });
  const reset = async () => {
    if (!(await confirm({ message: t("dash.confirm.resetLook"), confirmLabel: t("common.reset") }))) return false;
    return action.run(async () => {
      await api.resetAppearance();
      discard();
      onSaved();
      return t("common.saved");
    });
  };

  const text = (key: TextKey) => (
    <div className="kv-field">
      <label htmlFor={`${baseId}-${key}`}>{t(`appearance.${key}`)}</label>
      {key === "overlayTitle" ? (
        <input id={`${baseId}-${key}`} maxLength={TIMER_APPEARANCE_RULES[key].max} value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
      ) : (
        <FontPicker id={`${baseId}-${key}`} maxLength={TIMER_APPEARANCE_RULES[key].max} value={form[key]} onChange={(family) => setForm({ ...form, [key]: family })} />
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
    <div className="kv-field kv-field--narrow">
      <label htmlFor={`${baseId}-${key}`}>{t(`appearance.${key}`)}</label>
      <input
        id={`${baseId}-${key}`}
        type="number"
        min={TIMER_APPEARANCE_RULES[key].min}
        max={TIMER_APPEARANCE_RULES[key].max}
        step={1}
        value={form[key]}
        required
        onChange={(e) => setForm({ ...form, [key]: Math.trunc(Number(e.target.value)) })}
      />
    </div>
  );

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-appearance-heading">
      <h2 id="kv-appearance-heading">{t("appearance.heading")}</h2>
      <NewerCopyNotice newer={newer && !action.busy} onTake={discard} />
      <div className="kv-preview" aria-label={t("appearance.preview")} data-testid="appearance-preview">
        <TimerDisplay seconds={seconds ?? 0} mode={timer?.mode ?? "stopped"} appearance={form} />
      </div>
      <form
        className="kv-form kv-form--grid"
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
          <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
            {t("appearance.save")}
          </button>
          <button type="button" className="kv-btn kv-btn--ghost" disabled={action.busy} onClick={() => void reset()}>
            {t("common.reset")}
          </button>
        </div>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
