import { forwardRef, useId, useState, type InputHTMLAttributes } from "react";
import { useI18n } from "../lib/i18n";

export interface FileButtonProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "onChange"> {
  /** The button's text ("Chọn file"). */
  label: string;
  onFile: (file: File | null) => void;
}

/**
 * A file field in the page's language: the browser's own file button speaks
 * the browser's language ("Choose File", "No file chosen") whatever the
 * dashboard is set to. The real input stays in the page, hidden, so keyboard
 * focus and scripted uploads reach it.
 */
export const FileButton = forwardRef<HTMLInputElement, FileButtonProps>(function FileButton({ label, onFile, id, ...input }, ref) {
  const { t } = useI18n();
  const ownId = useId();
  const inputId = id ?? ownId;
  const [name, setName] = useState<string | null>(null);
  return (
    <span className="kv-file">
      <input
        {...input}
        ref={ref}
        id={inputId}
        type="file"
        className="kv-sr"
        onChange={(e) => {
          const file = e.target.files?.[0] ?? null;
          setName(file?.name ?? null);
          onFile(file);
        }}
      />
      <label htmlFor={inputId} className="kv-btn">
        {label}
      </label>{" "}
      <span className="kv-muted" aria-live="polite">
        {name ?? t("common.noFile")}
      </span>
    </span>
  );
});
