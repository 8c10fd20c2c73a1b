// The form controls the editors of the spin wheel, the goal and the
// leaderboard with its ticker share. Each editor reads its document from its
// route, edits a draft, shows the draft drawn by the widget's own renderer,
// and saves the whole document; the program's answer (the normal form)
// replaces the draft, so generated ids and canonical amounts show at once.
import { useCallback, useId } from "react";
import { FontPicker } from "../../../components/FontPicker";
import { Field } from "../../../components/form/Field";
import { isObject } from "../../../lib/envelope";
import { useI18n } from "../../../lib/i18n";
import { refusalSentence, type GoalProgress, type Leaderboard, type SpinWheelSettings } from "../../../lib/overlayFeatures";
import "./overlay-features.css";

export function useExplained(): <T>(work: Promise<T>) => Promise<T> {
  const { t } = useI18n();
  return useCallback(
    <T,>(work: Promise<T>) =>
      work.catch((e: unknown) => {
        const sentence = refusalSentence(e, t);
        throw sentence ? new Error(sentence) : e;
      }),
    [t],
  );
}

export const isSpinSettings = (v: unknown): v is SpinWheelSettings => isObject(v) && Array.isArray(v.wheels) && isObject(v.appearance);
export const isGoal = (v: unknown): v is GoalProgress => isObject(v) && Array.isArray(v.checkpoints) && typeof v.totalGoalVnd === "string";
export const isBoard = (v: unknown): v is Leaderboard => isObject(v) && isObject(v.theme) && isObject(v.ticker) && Array.isArray(v.entries);

interface Option {
  value: string;
  label: string;
  description?: string;
  swatch?: string;
}

export function Select({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: Option[];
  onChange: (v: string) => void;
}) {
  const id = useId();
  return (
    <div className="kv-field kv-field--narrow">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

/** A group of radio choices drawn as tiles (with a description) or chips (with a swatch). */
export function Choices({
  legend,
  value,
  options,
  onChange,
  kind,
}: {
  legend: string;
  value: string;
  options: Option[];
  onChange: (v: string) => void;
  kind: "tiles" | "chips";
}) {
  const name = useId();
  return (
    <fieldset className={`kv-choices kv-choices--${kind}`}>
      <legend>{legend}</legend>
      {options.map((o) => (
        <label key={o.value} className="kv-choice" data-checked={o.value === value}>
          <input type="radio" name={name} value={o.value} checked={o.value === value} onChange={() => onChange(o.value)} />
          {o.swatch && <span className="kv-choice__swatch" style={{ background: o.swatch }} aria-hidden="true" />}
          <span className="kv-choice__name">{o.label}</span>
          {o.description && <span className="kv-choice__description">{o.description}</span>}
        </label>
      ))}
    </fieldset>
  );
}

export function Check({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="kv-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

export function ColorField({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return <Field narrow label={label} type="color" value={value.toLowerCase()} onChange={(e) => onChange(e.target.value)} />;
}

/** A colour that may be left to the palette: unticked, the stored value is empty. */
export function OptionalColor({
  label,
  value,
  fallback,
  onChange,
}: {
  label: string;
  value: string;
  fallback: string;
  onChange: (v: string) => void;
}) {
  const { t } = useI18n();
  const id = useId();
  return (
    <div className="kv-field kv-field--narrow kv-optional-color">
      <label htmlFor={id}>{label}</label>
      <span className="kv-optional-color__row">
        <input
          type="checkbox"
          aria-label={`${label}: ${t("widgets.ownColor")}`}
          checked={value !== ""}
          onChange={(e) => onChange(e.target.checked ? fallback : "")}
        />
        <input
          id={id}
          type="color"
          disabled={value === ""}
          value={(value || fallback).toLowerCase()}
          onChange={(e) => onChange(e.target.value)}
        />
      </span>
    </div>
  );
}

export function NumberField({
  label,
  value,
  min,
  max,
  onChange,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  onChange: (v: number) => void;
}) {
  return (
    <Field
      narrow
      label={label}
      type="number"
      required
      min={min}
      max={max}
      step={1}
      value={value}
      onChange={(e) => onChange(Number(e.target.value))}
    />
  );
}

export function FontField({
  label,
  value,
  maxLength,
  onChange,
}: {
  label: string;
  value: string;
  maxLength: number;
  onChange: (v: string) => void;
}) {
  const id = useId();
  return (
    <div className="kv-field">
      <label htmlFor={id}>{label}</label>
      <FontPicker id={id} value={value} maxLength={maxLength} onChange={onChange} />
    </div>
  );
}

/** The draft drawn as OBS will draw it, on a checkerboard that stands for the stream behind. */
export function OffNote({ on }: { on: boolean }) {
  const { t } = useI18n();
  return on ? null : <p className="kv-hint">{t("widgets.offHint")}</p>;
}
