import { useId, useRef } from "react";
import { api } from "../../../lib/endpoints";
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

export function HistoryPanel({ onChanged }: { onChanged: () => void }) {
  const { t } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const fileInput = useRef<HTMLInputElement>(null);
  const fileId = useId();

  const exportHistory = () =>
    action.run(async () => {
      const bundle = await api.exportHistory();
      download(historyFileName(new Date()), JSON.stringify(bundle, null, 2));
      return t("history.exported");
    });

  const importHistory = (file: File) =>
    action.run(async () => {
      const text = await file.text();
      try {
        JSON.parse(text);
      } catch {
        throw new Error(t("history.fileInvalid"));
      }
      const result = await api.importHistory(text);
      onChanged();
      return t("history.importDone", { donations: result.donations, timerEvents: result.timerEvents });
    });

  const clearHistory = async () => {
    if (!(await confirm({ message: t("history.clearConfirm"), confirmLabel: t("history.clear") }))) return;
    void action.run(async () => {
      const result = await api.clearHistory();
      onChanged();
      return t("history.clearDone", { ...result.archived });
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
      <ActionStatus action={action} />
    </section>
  );
}
