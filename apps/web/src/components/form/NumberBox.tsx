// A labelled number box bounded as the program bounds the value. It keeps the
// text being typed and hands on NaN while the box is empty, so the save names
// the field instead of storing a guess.
import { useEffect, useId, useState } from "react";

export function NumberBox({
  label,
  value,
  min,
  max,
  step,
  integer,
  invalid,
  onChange,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  integer?: boolean;
  invalid?: boolean;
  onChange: (value: number) => void;
}) {
  const id = useId();
  const [text, setText] = useState(() => (Number.isFinite(value) ? String(value) : ""));
  // A value changed from outside (a drag, a reload) replaces the text; the
  // text of the value being typed stays as typed.
  useEffect(() => {
    setText((old) => ((old.trim() !== "" && Number(old) === value) || !Number.isFinite(value) ? old : String(value)));
  }, [value]);
  return (
    <div className={`kv-field kv-field--narrow${invalid ? " kv-emote-field--invalid" : ""}`}>
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="number"
        inputMode={integer ? "numeric" : "decimal"}
        min={min}
        max={max}
        step={step}
        value={text}
        aria-invalid={invalid || undefined}
        onChange={(e) => {
          setText(e.target.value);
          onChange(e.target.value.trim() === "" ? Number.NaN : Number(e.target.value));
        }}
      />
    </div>
  );
}
