// A text box bound by a field of the program's document tables. It holds no
// more than the program takes, counted as the program counts that field
// (bytes of UTF-8 or characters), where a browser's maxLength counts UTF-16
// units: a typed or pasted text past the bound is cut at a whole character,
// and the box says in words, under itself, that it is full.
import { useState, type ChangeEvent, type InputHTMLAttributes, type ReactNode } from "react";
import { fitToRule, textLength, type FieldRule } from "../../lib/documentRules";
import { useI18n } from "../../lib/i18n";
import { Field } from "./Field";

/** The change handler of a box bound by `rule`, and the sentence to show under it while it is full. */
export function useRuleText(
  rule: FieldRule,
  value: string,
  onChange: (text: string) => void,
): {
  onChange: (e: ChangeEvent<HTMLInputElement>) => void;
  note: ReactNode;
} {
  const { t } = useI18n();
  const [cut, setCut] = useState(false);
  const max = rule.max ?? 0;
  const counted = rule.trimmed ? value.trim() : value;
  const full = cut || textLength(rule, counted) >= max;
  const count = Array.from(value).length;
  const sentence = rule.length === "code_points" ? t("textBox.full.characters", { max }) : t("textBox.full.bytes", { max, count });
  return {
    onChange: (e) => {
      const kept = fitToRule(rule, e.target.value);
      setCut(kept !== e.target.value);
      onChange(kept);
    },
    note: full ? (
      <small className="kv-field__full" data-testid="text-full" role="status">
        {sentence}
      </small>
    ) : null,
  };
}

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "maxLength">;
type RuleTextProps = InputProps & { rule: FieldRule; value: string; onChange: (text: string) => void };

/** A text box bound by `rule`, with its sentence under it while it is full. */
export function RuleTextInput({ rule, value, onChange, ...input }: RuleTextProps) {
  const box = useRuleText(rule, value, onChange);
  return (
    <>
      <input {...input} value={value} onChange={box.onChange} />
      {box.note}
    </>
  );
}

/** A labelled text box bound by `rule`. */
export function RuleText({
  label,
  narrow,
  rule,
  value,
  onChange,
  ...input
}: Omit<RuleTextProps, "id"> & { label: string; narrow?: boolean }) {
  const box = useRuleText(rule, value, onChange);
  return <Field label={label} narrow={narrow} {...input} value={value} onChange={box.onChange} after={box.note} />;
}
