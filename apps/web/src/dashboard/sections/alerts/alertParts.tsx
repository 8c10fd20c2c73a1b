// What the alert editor's parts and the alerts card share: the
// names of platforms and kinds, the notice while alerts are off, a titled
// group, a bounded number box and a row of tabs.
import { type ReactNode } from "react";
import { NumberBox, useRuleProblem } from "../../../components/form/NumberBox";
import { ALERTS } from "../../../generated/documentRules";
import { PROFILE_BOUNDS, type AlertKindRef, type AlertProfile } from "../../../lib/alerts";
import { useI18n, type MessageKey, type Translate } from "../../../lib/i18n";

export type NumberField = keyof typeof PROFILE_BOUNDS;

export function platformLabel(platform: string, t: Translate): string {
  const key = `alerts.platform.${platform}` as MessageKey;
  const text = t(key);
  return text === key ? platform : text;
}

export function kindLabel(kind: string, t: Translate): string {
  const key = `alerts.kindName.${kind}` as MessageKey;
  const text = t(key);
  // A kind the streamer named is shown by its own name.
  return text === key ? kind : text;
}

/** An alert kind as the editor's tabs name it: "YouTube · Super Chat". */
export function kindText(kind: AlertKindRef, t: Translate): string {
  return `${platformLabel(kind.platform, t)} · ${kindLabel(kind.kind, t)}`;
}

/** Alert kinds as the editor's tabs name them: "YouTube · Super Chat, Gank · Donate". */
export function kindsText(kinds: readonly AlertKindRef[], t: Translate): string {
  return kinds.map((k) => kindText(k, t)).join(", ");
}

/** Said beside the switch and the test buttons while the saved settings keep alerts off. */
export function AlertsOffNotice({ hint }: { hint?: string }) {
  const { t } = useI18n();
  return (
    <p className="kv-alerts__off" role="status" data-testid="alerts-off">
      <strong>{t("alerts.off")}</strong>
      {hint && <span> {hint}</span>}
    </p>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="kv-fieldset kv-alerts__section">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );
}

/** A number of the profile, bounded as the program bounds it, saying beside itself when the value breaks them. */
export function NumberInput({
  field,
  profile,
  onChange,
}: {
  field: NumberField;
  profile: AlertProfile;
  onChange: (change: Partial<AlertProfile>) => void;
}) {
  const { t } = useI18n();
  const { min, max, step } = PROFILE_BOUNDS[field];
  const problem = useRuleProblem(ALERTS.profile[field], profile[field]);
  return (
    <div className="kv-alerts__number">
      <NumberBox
        label={t(`alerts.${field}` as MessageKey)}
        value={profile[field]}
        min={min}
        max={max}
        step={step ?? 1}
        integer
        problem={problem}
        onChange={(value) => onChange({ [field]: value })}
      />
      {problem === null && <span className="kv-muted kv-alerts__bounds">{t("alerts.range", { min, max })}</span>}
    </div>
  );
}

export function Tabs<T extends string>({
  label,
  values,
  value,
  name,
  onChange,
}: {
  label: string;
  values: readonly T[];
  value: T;
  name: (v: T) => string;
  onChange: (v: T) => void;
}) {
  return (
    <div className="kv-alerts__tabs" role="tablist" aria-label={label}>
      {values.map((v) => (
        <button type="button" role="tab" key={v} data-value={v} aria-selected={v === value} onClick={() => onChange(v)}>
          {name(v)}
        </button>
      ))}
    </div>
  );
}
