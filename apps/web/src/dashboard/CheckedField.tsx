// A box with the page's own check beside it: the sentence stands next to the
// box, in the page's words, as a number box says its bounds (NumberBox).
import { useId, type InputHTMLAttributes, type ReactNode } from "react";
import "./editing.css";

export interface CheckedBox {
  id: string;
  "aria-invalid"?: true;
  "aria-describedby"?: string;
}

/** A labelled box drawn by `children`, with `problem` beside it while there is one, and `note` under it. */
export function Checked({
  label,
  problem,
  note,
  narrow,
  children,
}: {
  label: string;
  problem: string | null;
  note?: ReactNode;
  narrow?: boolean;
  children: (box: CheckedBox) => ReactNode;
}) {
  const id = useId();
  const problemId = useId();
  const box: CheckedBox = problem ? { id, "aria-invalid": true, "aria-describedby": problemId } : { id };
  const classes = ["kv-field", narrow ? "kv-field--narrow" : "", "kv-checked", problem ? "kv-checked--bad" : ""];
  return (
    <div className={classes.filter(Boolean).join(" ")}>
      <label htmlFor={id}>{label}</label>
      <span className="kv-checked__row">
        {children(box)}
        {problem && (
          <output id={problemId} className="kv-number__problem" htmlFor={id} data-testid="field-problem">
            {problem}
          </output>
        )}
      </span>
      {note}
    </div>
  );
}

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "id" | "required" | "pattern" | "min" | "max">;

/** A labelled text box with its check beside it. */
export function CheckedField({
  label,
  problem,
  narrow,
  ...input
}: InputProps & { label: string; problem: string | null; narrow?: boolean }) {
  return (
    <Checked label={label} problem={problem} narrow={narrow}>
      {(box) => <input {...input} {...box} />}
    </Checked>
  );
}
