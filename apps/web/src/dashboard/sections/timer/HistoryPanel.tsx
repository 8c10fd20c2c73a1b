import { saying } from "../../../lib/routeFailure";
import { useId, useRef, useState } from "react";
import { HISTORY_FILE } from "../../../generated/documentRules";
import { ApiError } from "../../../lib/api";
import { api } from "../../../lib/endpoints";
import { fileSizeText } from "../../../lib/fileSize";
import { useI18n } from "../../../lib/i18n";
import { useConfirm } from "../../../components/ConfirmDialog";
import { ActionStatus, useAction } from "../../hooks";

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function historyFileName(now: Date): string {
  const stamp = now.toISOString().slice(0, 19).replace(/[:T]/g, "-");
  return `korvanel-history-${stamp}.json`;
}

/** A file over the import's limit: its size and the limit, said in the page's words whatever its language. */
interface TooLarge {
  bytes: number;
  limit: number;
}

export function HistoryPanel({ onChanged }: { onChanged: () => void }) {
  const { t, language } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const fileInput = useRef<HTMLInputElement>(null);
  const fileId = useId();
  const [tooLarge, setTooLarge] = useState<TooLarge | null>(null);

  // The file is the program's own text, so that what it wrote is what it
  // reads back (a rewritten file would grow, and lose large numbers).
  const exportHistory = () => {
    setTooLarge(null);
    return action.run(async () => {
      download(historyFileName(new Date()), await api.exportHistory());
      return saying("history.exported");
    });
  };

  const importHistory = (file: File) => {
    setTooLarge(null);
    return action.run(async () => {
      // Refused before it is read: a file the program would not take.
      if (file.size > HISTORY_FILE.maxBytes) {
        setTooLarge({ bytes: file.size, limit: HISTORY_FILE.maxBytes });
        return;
      }
      const text = await file.text();
      try {
        JSON.parse(text);
      } catch {
        throw new Error(t("history.fileInvalid"));
      }
      let result: { donations: number; timerEvents: number };
      try {
        result = await api.importHistory(text);
      } catch (e) {
        if (e instanceof ApiError && e.status === 413) {
          const limit = typeof e.details.limitBytes === "number" ? e.details.limitBytes : HISTORY_FILE.maxBytes;
          setTooLarge({ bytes: file.size, limit });
          return;
        }
        throw e;
      }
      onChanged();
      return saying("history.importDone", { donations: result.donations, timerEvents: result.timerEvents });
    });
  };

  const clearHistory = async () => {
    setTooLarge(null);
    if (!(await confirm({ message: t("history.clearConfirm"), confirmLabel: t("history.clear") }))) return;
    void action.run(async () => {
      const result = await api.clearHistory();
      onChanged();
      return saying("history.clearDone", { ...result.archived });
    });
  };

  return (
    <section className="kv-card" aria-labelledby="kv-history-heading">
      <h2 id="kv-history-heading">{t("history.heading")}</h2>
      <div className="kv-stack">
        <button type="button" className="kv-btn" disabled={action.busy} onClick={() => void exportHistory()}>
          {t("history.export")}
        </button>
        <div className="kv-file">
          <input
            id={fileId}
            ref={fileInput}
            className="kv-sr"
            type="file"
            accept="application/json,.json"
            disabled={action.busy}
            onChange={(e) => {
              const file = e.target.files?.[0];
              if (file) void importHistory(file).finally(() => fileInput.current && (fileInput.current.value = ""));
            }}
          />
          {/* The browser's own file button speaks the browser's language; this one speaks the page's. */}
          <label htmlFor={fileId} className="kv-btn">
            {t("history.import")}
          </label>
        </div>
        <button type="button" className="kv-btn kv-btn--danger" disabled={action.busy} onClick={() => void clearHistory()}>
          {t("history.clear")}
        </button>
      </div>
      {tooLarge && (
        <div className="kv-status">
          <p className="kv-status__error" role="alert">
            {t("history.fileTooLarge", { size: fileSizeText(tooLarge.bytes, language), limit: fileSizeText(tooLarge.limit, language) })}
          </p>
        </div>
      )}
      <ActionStatus action={action} />
    </section>
  );
}
