// The checkbox and the select of the throwing-sticker settings forms. The
// checkbox is the one every widget form shows; the select keeps its own shape
// (its label wraps the box).
export { Check } from "./featureControls";

export function Select({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: [string, string][];
  onChange: (v: string) => void;
}) {
  return (
    <label className="kv-field">
      {label}
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}
