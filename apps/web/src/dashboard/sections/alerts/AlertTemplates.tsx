// The kind's two templates with their counts, and the placeholders that go in
// where the caret stood in the template last focused.
import { useRef, useState } from "react";
import { PLACEHOLDERS, TEXT_LIMITS, templateLength, type AlertVariant } from "../../../lib/alerts";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { insertToken } from "./alertEditor";

type TemplateField = "visualTemplate" | "spokenTemplate";

export function AlertTemplates({ variant, onChange }: { variant: AlertVariant; onChange: (change: Partial<AlertVariant>) => void }) {
  const { t } = useI18n();
  const [activeTemplate, setActiveTemplate] = useState<TemplateField>("visualTemplate");
  const templates = { visualTemplate: useRef<HTMLTextAreaElement | null>(null), spokenTemplate: useRef<HTMLTextAreaElement | null>(null) };

  const insertPlaceholder = (token: string) => {
    const area = templates[activeTemplate].current;
    const text = variant[activeTemplate];
    const { text: next, caret } = insertToken(text, area?.selectionStart ?? text.length, area?.selectionEnd ?? text.length, token);
    onChange({ [activeTemplate]: next });
    requestAnimationFrame(() => {
      area?.focus();
      area?.setSelectionRange(caret, caret);
    });
  };

  return (
    <div className="kv-alerts__wide kv-alerts__templates">
      <h4>{t("alerts.section.templates")}</h4>
      {(["visualTemplate", "spokenTemplate"] as const).map((field) => {
        // No maxLength: a pasted text over the limit would be cut without a word.
        const count = templateLength(variant[field]);
        const over = count > TEXT_LIMITS.template;
        return (
          <div className="kv-field" key={field}>
            <label htmlFor={`kv-alert-${field}`}>{t(`alerts.${field}`)}</label>
            <textarea
              id={`kv-alert-${field}`}
              ref={templates[field]}
              rows={2}
              value={variant[field]}
              aria-describedby={`kv-alert-${field}-count`}
              aria-invalid={over || (field === "visualTemplate" && variant[field].trim() === "") || undefined}
              onFocus={() => setActiveTemplate(field)}
              onChange={(e) => onChange({ [field]: e.target.value })}
            />
            <small id={`kv-alert-${field}-count`} className={over ? "kv-status__error" : "kv-muted"} data-testid={`count-${field}`}>
              {t("alerts.templateCount", { count, max: TEXT_LIMITS.template })}
            </small>
          </div>
        );
      })}
      <div className="kv-alerts__placeholders" role="group" aria-label={t("alerts.placeholders")}>
        <span className="kv-muted">{t("alerts.placeholders")}</span>
        {PLACEHOLDERS.map(({ token }) => (
          <button type="button" key={token} onClick={() => insertPlaceholder(token)}>
            <code data-token>{token}</code> {t(`alerts.placeholder.${token.slice(1, -1)}` as MessageKey)}
          </button>
        ))}
      </div>
    </div>
  );
}
