// The controls every part of the rule editor draws its keys with: a titled
// group, a choice of words, and the number, choice and switch of one key,
// marked when the problem found is in that key.
import { useId, type ReactNode } from "react";
import { type EmoteWallRule } from "../../../lib/emoteWall";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { NumberBox } from "../../../components/form/NumberBox";
import { RULE_BOUNDS, type NumberKey, type Problem } from "./ruleCheck";

export type Patch = Partial<EmoteWallRule>;

function Choice({
  label,
  value,
  options,
  prefix,
  invalid,
  onChange,
}: {
  label: string;
  value: string;
  options: readonly string[];
  prefix: string;
  invalid: boolean;
  onChange: (value: string) => void;
}) {
  const { t } = useI18n();
  const id = useId();
  return (
    <div className={`kv-field${invalid ? " kv-emote-field--invalid" : ""}`}>
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} aria-invalid={invalid || undefined} onChange={(e) => onChange(e.target.value)}>
        {!options.includes(value) && <option value={value}>{value}</option>}
        {options.map((o) => (
          <option key={o} value={o}>
            {t(`${prefix}.${o}` as MessageKey)}
          </option>
        ))}
      </select>
    </div>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="kv-fieldset kv-emote-section">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );
}

/** The controls of one rule's keys, each marked when `problem` is in its key. */
export function useRuleFields(rule: EmoteWallRule, problem: Problem | null, onChange: (patch: Patch) => void) {
  const { t } = useI18n();
  const bad = (field: string) => problem?.field === field;
  const label = (field: string) => t(`emoteWall.field.${field}` as MessageKey);
  const num = (key: NumberKey) => (
    <NumberBox
      label={label(key)}
      value={rule[key]}
      {...RULE_BOUNDS[key]}
      invalid={bad(key)}
      onChange={(value) => onChange({ [key]: value })}
    />
  );
  const choice = (key: "trigger" | "audience" | "source" | "content" | "mode" | "launchSide" | "countMode", options: readonly string[]) => (
    <Choice
      label={label(key)}
      value={rule[key]}
      options={options}
      prefix={`emoteWall.${key}`}
      invalid={bad(key)}
      onChange={(value) => onChange({ [key]: value })}
    />
  );
  const check = (key: "enabled" | "caseSensitive" | "collisions") => (
    <label className="kv-check">
      <input type="checkbox" checked={rule[key]} onChange={(e) => onChange({ [key]: e.target.checked })} />
      {label(key)}
    </label>
  );
  return { bad, label, num, choice, check };
}
