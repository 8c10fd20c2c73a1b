import { useId, type InputHTMLAttributes } from "react";

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "id">;

/** A labelled input: the label names the control for screen readers and clicks. */
export function Field({ label, narrow, ...input }: InputProps & { label: string; narrow?: boolean }) {
  const id = useId();
  return (
    <div className={narrow ? "kv-field kv-field--narrow" : "kv-field"}>
      <label htmlFor={id}>{label}</label>
      <input id={id} {...input} />
    </div>
  );
}
