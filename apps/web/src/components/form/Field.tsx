import { useId, type InputHTMLAttributes, type ReactNode } from "react";

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "id">;

/** A labelled input: the label names the control for screen readers and clicks; `after` stands under the input. */
export function Field({ label, narrow, after, ...input }: InputProps & { label: string; narrow?: boolean; after?: ReactNode }) {
  const id = useId();
  return (
    <div className={narrow ? "kv-field kv-field--narrow" : "kv-field"}>
      <label htmlFor={id}>{label}</label>
      <input id={id} {...input} />
      {after}
    </div>
  );
}
