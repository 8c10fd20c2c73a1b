// The one box for an amount of VND. A streamer types "50.000" the way every
// amount on screen is written; the box reads it with the dashboard's one
// reader of VND text (forms.ts) and says beside it what will be saved, so a
// point is never taken for a decimal mark without the streamer seeing it.
import { useId, type InputHTMLAttributes } from "react";
import { useI18n, type Translate } from "../lib/i18n";
import { formatVnd } from "../lib/money";
import { vndAmount, wholeVnd } from "./forms";
import "./editing.css";

export type VndKind = "whole" | "positive" | "nonNegative";

/** The decimal text a VND box will send, or the sentence that refuses it (naming `field`). */
export function readVnd(text: string, kind: VndKind, field: string, t: Translate): string {
  if (kind === "whole") return wholeVnd(text, field, t);
  return vndAmount(text, field, t, { positive: kind === "positive" });
}

/** A VND text as its box will save it, or as typed while it does not read (for samples and hints). */
export function vndOrTyped(text: string, t: Translate): string {
  try {
    return readVnd(text, "whole", "", t);
  } catch {
    return text;
  }
}

// The form checks the box itself (checks.ts): no check is left to the browser,
// and no length cuts a paste without a word (the reader says "too many digits").
type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "id" | "value" | "onChange" | "type" | "required" | "pattern" | "maxLength">;

export function VndField({
  label,
  value,
  onChange,
  kind = "whole",
  narrow,
  labelHidden,
  problem = null,
  ...input
}: InputProps & {
  label: string;
  value: string;
  onChange: (text: string) => void;
  kind?: VndKind;
  narrow?: boolean;
  labelHidden?: boolean;
  /** The form's check of the box (an empty box once a press found it missing), said in place of what it reads. */
  problem?: string | null;
}) {
  const { t, language } = useI18n();
  const id = useId();
  const hintId = useId();
  let reads: { ok: boolean; text: string } | null = null;
  if (problem !== null) reads = { ok: false, text: problem };
  else if (value.trim() !== "") {
    try {
      reads = { ok: true, text: t("vndField.reads", { amount: formatVnd(readVnd(value, kind, label, t), language) }) };
    } catch (e) {
      reads = { ok: false, text: e instanceof Error ? e.message : String(e) };
    }
  }
  return (
    <div
      className={["kv-field", narrow ? "kv-field--narrow" : "", "kv-vnd", reads?.ok === false ? "kv-vnd--bad" : ""]
        .filter(Boolean)
        .join(" ")}
    >
      <label htmlFor={id} className={labelHidden ? "kv-sr" : undefined}>
        {label}
      </label>
      <span className="kv-vnd__row">
        <input
          id={id}
          inputMode="numeric"
          autoComplete="off"
          {...input}
          value={value}
          aria-describedby={reads ? hintId : undefined}
          aria-invalid={reads?.ok === false ? true : undefined}
          onChange={(e) => onChange(e.target.value)}
        />
        {reads && (
          <output
            id={hintId}
            className={reads.ok ? "kv-vnd__reads" : "kv-vnd__reads kv-vnd__reads--bad"}
            data-testid="vnd-reads"
            htmlFor={id}
          >
            {reads.text}
          </output>
        )}
      </span>
    </div>
  );
}
