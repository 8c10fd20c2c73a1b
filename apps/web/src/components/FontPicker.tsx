import { useCallback, useEffect, useId, useState } from "react";
import { type FieldRule } from "../lib/documentRules";
import { useI18n } from "../lib/i18n";
import { fontFamilyCss } from "../lib/overlayFeatures";
import { loadCustomFonts } from "../lib/overlayLayout";
import { useRuleText } from "./form/RuleText";
import "./FontPicker.css";

/**
 * Families offered besides the dropped-in ones: the widgets' own defaults and
 * the fonts every Windows machine that runs OBS has, all with Vietnamese
 * letters. No generic keyword (serif, monospace): the pages quote a family
 * name, and a quoted keyword is no keyword.
 */
const BUILT_IN_FAMILIES = [
  "DM Mono",
  "Manrope",
  "Inter",
  "Roboto",
  "Segoe UI",
  "Arial",
  "Tahoma",
  "Verdana",
  "Times New Roman",
  "Georgia",
  "Consolas",
  "Courier New",
  "Impact",
];

/** The families of the custom font folder, read once per page and again when asked. */
export function useFontFamilies(): string[] {
  return useCustomFamilies().families;
}

function useCustomFamilies(): { families: string[]; refresh: () => void } {
  const [families, setFamilies] = useState<string[]>([]);
  const read = useCallback((again: boolean) => {
    void loadCustomFonts(again).then((index) => {
      if (index) setFamilies(index.fonts.map((f) => f.family));
    });
  }, []);
  useEffect(() => read(false), [read]);
  return { families, refresh: useCallback(() => read(true), [read]) };
}

export interface FontPickerProps {
  id: string;
  value: string;
  /** The field of the program's table the family is bound by: the box holds no more than it takes. */
  rule: FieldRule;
  onChange: (family: string) => void;
}

/**
 * A font field: the family as text (any installed font may be typed), a list
 * of the dropped-in and built-in families that is never narrowed by what is
 * typed, and a sample of the chosen family. The custom faces are registered
 * on the page, so the sample is drawn in them.
 */
export function FontPicker({ id, value, rule, onChange }: FontPickerProps) {
  const { t } = useI18n();
  const { families, refresh } = useCustomFamilies();
  const listId = `${useId()}-fonts`;
  const builtIn = BUILT_IN_FAMILIES.filter((f) => !families.includes(f));
  const listed = families.includes(value) || builtIn.includes(value);
  const box = useRuleText(rule, value, onChange);
  return (
    <span className="kv-font-picker">
      <span className="kv-font-picker__row">
        <input id={id} list={listId} value={value} autoComplete="off" onChange={box.onChange} />
        <select
          aria-label={t("fonts.picker.choose")}
          value={listed ? value : ""}
          onFocus={refresh}
          onChange={(e) => {
            if (e.target.value) onChange(e.target.value);
          }}
        >
          <option value="">{listed ? t("fonts.picker.choose") : t("fonts.picker.typed")}</option>
          {families.length > 0 && (
            <optgroup label={t("fonts.picker.custom")}>
              {families.map((family) => (
                <option key={family} value={family}>
                  {family}
                </option>
              ))}
            </optgroup>
          )}
          <optgroup label={t("fonts.picker.builtIn")}>
            {builtIn.map((family) => (
              <option key={family} value={family}>
                {family}
              </option>
            ))}
          </optgroup>
        </select>
      </span>
      {box.note}
      <datalist id={listId}>
        {[...families, ...builtIn].map((family) => (
          <option key={family} value={family} />
        ))}
      </datalist>
      <span className="kv-font-picker__sample" style={{ fontFamily: fontFamilyCss(value) }} aria-hidden="true">
        {t("fonts.picker.sample")}
      </span>
      {families.length === 0 && <span className="kv-font-picker__hint">{t("fonts.picker.folderHint")}</span>}
    </span>
  );
}
