// The form rows the widget editors (spin wheel, goal, leaderboard with its
// ticker) share. Their looks (the choice tiles and chips, the optional colour)
// come with the editors' own style sheet, which the editor frame loads.
import { useId, type ReactNode } from "react";
import { FontPicker } from "../FontPicker";
import type { FieldRule } from "../../lib/documentRules";
import { Field } from "./Field";
import { useI18n } from "../../lib/i18n";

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

export function FontField({
  label,
  value,
  rule,
  onChange,
}: {
  label: string;
  value: string;
  /** The field of the program's table the family is bound by. */
  rule: FieldRule;
  onChange: (v: string) => void;
}) {
  const id = useId();
  return (
    <div className="kv-field">
      <label htmlFor={id}>{label}</label>
      <FontPicker id={id} value={value} rule={rule} onChange={onChange} />
    </div>
  );
}

/** The dark or light look and the background behind the card, side by side. */
export function ModeAndBackground({
  mode,
  background,
  backgrounds,
  onMode,
  onBackground,
  children,
}: {
  mode: string;
  background: string;
  backgrounds: readonly string[];
  onMode: (v: string) => void;
  onBackground: (v: string) => void;
  children?: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <div className="kv-widget-editor__row">
      <Choices
        kind="chips"
        legend={t("widgets.mode")}
        value={mode}
        options={["dark", "light"].map((m) => ({ value: m, label: t(`widgets.mode.${m}`) }))}
        onChange={onMode}
      />
      <Choices
        kind="chips"
        legend={t("widgets.background")}
        value={background}
        options={backgrounds.map((b) => ({ value: b, label: t(`widgets.background.${b}`) }))}
        onChange={onBackground}
      />
      {children}
    </div>
  );
}
