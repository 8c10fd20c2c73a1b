// A labelled number box bounded as the program bounds the value. It keeps the
// text being typed and hands on NaN while the box is empty, so the save names
// the field instead of storing a guess. Given a `problem`, the box says it
// beside itself in the page's words: the form never leaves a bound to the
// browser's own bubble, which speaks the browser's language, not the page's.
// Its look comes with the editors' shared style sheet (dashboard/editing.css).
import { useEffect, useId, useState } from "react";
import { bounds, fieldFailure, type FieldRule } from "../../lib/documentRules";
import { useI18n } from "../../lib/i18n";

export function NumberBox({
  label,
  value,
  min,
  max,
  step,
  integer,
  invalid,
  problem,
  onChange,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number | "any";
  integer?: boolean;
  invalid?: boolean;
  /** Why the value cannot be saved, said beside the box; null while it can. */
  problem?: string | null;
  onChange: (value: number) => void;
}) {
  const id = useId();
  const problemId = useId();
  const [text, setText] = useState(() => (Number.isFinite(value) ? String(value) : ""));
  // A value changed from outside (a drag, a reload) replaces the text; the
  // text of the value being typed stays as typed.
  useEffect(() => {
    setText((old) => ((old.trim() !== "" && Number(old) === value) || !Number.isFinite(value) ? old : String(value)));
  }, [value]);
  const said = problem !== undefined;
  const input = (
    <input
      id={id}
      type="number"
      inputMode={integer ? "numeric" : "decimal"}
      min={min}
      max={max}
      step={step}
      value={text}
      aria-invalid={invalid || Boolean(problem) || undefined}
      aria-describedby={problem ? problemId : undefined}
      onChange={(e) => {
        setText(e.target.value);
        onChange(e.target.value.trim() === "" ? Number.NaN : Number(e.target.value));
      }}
    />
  );
  const classes = [
    "kv-field",
    "kv-field--narrow",
    said ? "kv-number" : "",
    invalid ? "kv-emote-field--invalid" : "",
    problem ? "kv-number--bad" : "",
  ];
  return (
    <div className={classes.filter(Boolean).join(" ")}>
      <label htmlFor={id}>{label}</label>
      {said ? (
        <span className="kv-number__row">
          {input}
          {problem && (
            <output id={problemId} className="kv-number__problem" htmlFor={id} data-testid="number-problem">
              {problem}
            </output>
          )}
        </span>
      ) : (
        input
      )}
    </div>
  );
}

/** The sentence a number box says when `value` breaks `rule`, in the page's language; null while it keeps it. */
export function useRuleProblem(rule: FieldRule, value: number): string | null {
  const { t, language } = useI18n();
  if (fieldFailure(rule, value) === null) return null;
  const { min, max } = bounds(rule);
  const shown = new Intl.NumberFormat(language === "vi" ? "vi-VN" : "en-US");
  return t(Number.isFinite(value) ? "numberBox.range" : "numberBox.empty", { min: shown.format(min), max: shown.format(max) });
}

/** A number box bounded by one field of the program's tables, saying beside it when the value breaks the field's rule. */
export function RuleNumber({
  label,
  rule,
  value,
  onChange,
}: {
  label: string;
  rule: FieldRule;
  value: number;
  onChange: (value: number) => void;
}) {
  const problem = useRuleProblem(rule, value);
  const integer = rule.kind === "integer";
  return (
    <NumberBox
      label={label}
      {...bounds(rule)}
      step={integer ? 1 : "any"}
      integer={integer}
      value={value}
      problem={problem}
      onChange={onChange}
    />
  );
}
