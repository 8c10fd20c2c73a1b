// One source's boxes: its addresses, each with its example and hint, the box
// a refusal named marked.
import { type RefObject } from "react";
import { useI18n } from "../../../lib/i18n";
import { fieldLabel, type SourceGroup } from "./connectorSettings";

export function SourceFieldset({
  group,
  fields,
  invalid,
  boxes,
  onEdit,
}: {
  group: SourceGroup;
  fields: Record<string, string>;
  /** The box a refused save named. */
  invalid: string | null;
  /** Where each box is, so a refusal can put the caret in its box. */
  boxes: RefObject<Record<string, HTMLInputElement | null>>;
  onEdit: (key: string, value: string) => void;
}) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset">
      <legend>{t(`connectorSettings.group.${group.id}`)}</legend>
      {group.hint && <p className="kv-hint">{t(group.hint)}</p>}
      <div className="kv-source-form__fields">
        {group.fields.map((field) => (
          <div key={field.key} className="kv-source-form__field">
            <label className="kv-field">
              {fieldLabel(t, field.key)}
              <input
                ref={(el) => {
                  boxes.current[field.key] = el;
                }}
                type="text"
                autoComplete="off"
                spellCheck={false}
                placeholder={field.shape}
                aria-invalid={invalid === field.key ? true : undefined}
                aria-describedby={field.hint ? `kv-source-hint-${field.key}` : undefined}
                value={fields[field.key] ?? ""}
                onChange={(e) => onEdit(field.key, e.target.value)}
              />
            </label>
            {field.hint && (
              <span id={`kv-source-hint-${field.key}`} className="kv-hint">
                {t(field.hint)}
              </span>
            )}
          </div>
        ))}
      </div>
    </fieldset>
  );
}
