import { useEffect, useId, useState } from "react";
import { loadCustomFonts } from "../lib/overlayLayout";

/** Families the system offers besides the dropped-in ones. */
const BUILT_IN_FAMILIES = ["DM Mono", "Inter", "Roboto", "system-ui", "monospace", "sans-serif", "serif"];

/** The families of the custom font folder, read once per page. */
export function useFontFamilies(): string[] {
  const [families, setFamilies] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    void loadCustomFonts().then((index) => {
      if (live && index) setFamilies(index.fonts.map((f) => f.family));
    });
    return () => {
      live = false;
    };
  }, []);
  return families;
}

export interface FontPickerProps {
  id: string;
  value: string;
  maxLength?: number;
  onChange: (family: string) => void;
}

/** A font field: free text with the custom and built-in families to choose from. */
export function FontPicker({ id, value, maxLength = 100, onChange }: FontPickerProps) {
  const families = useFontFamilies();
  const listId = `${useId()}-fonts`;
  const options = [...families, ...BUILT_IN_FAMILIES.filter((f) => !families.includes(f))];
  return (
    <>
      <input id={id} list={listId} maxLength={maxLength} value={value} autoComplete="off" onChange={(e) => onChange(e.target.value)} />
      <datalist id={listId}>
        {options.map((family) => (
          <option key={family} value={family} />
        ))}
      </datalist>
    </>
  );
}
