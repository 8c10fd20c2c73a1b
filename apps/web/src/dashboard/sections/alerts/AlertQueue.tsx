// The live queue of alerts, each with what became of it.
import { useState } from "react";
import { usePolledDocument } from "../../../lib/followedDocument";
import { type AlertQueueSnapshot } from "../../../lib/alerts";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { kindLabel, platformLabel } from "./alertParts";
import { queueStatuses } from "./alertEditor";
import { api } from "../../../lib/endpoints";

const QUEUE_REFRESH_MS = 2000;

function statusLabel(status: string, t: (key: MessageKey) => string): string {
  const key = `alerts.status.${status}` as MessageKey;
  const text = t(key);
  return text === key ? status : text;
}

export function AlertQueue({ sequential }: { sequential: boolean }) {
  const { t } = useI18n();
  const [queue, setQueue] = useState<AlertQueueSnapshot | null>(null);
  usePolledDocument(api.alerts.queue, setQueue, QUEUE_REFRESH_MS);
  const statuses = queue ? queueStatuses(queue.items, sequential) : [];
  return (
    <div className="kv-alerts__queue">
      <h3>{t("alerts.queue")}</h3>
      {queue && <p>{t("alerts.queueTotal", { total: queue.total, capacity: queue.capacity })}</p>}
      {queue && queue.items.length === 0 && <p className="kv-muted">{t("alerts.queueEmpty")}</p>}
      {queue && queue.items.length > 0 && (
        <ol className="kv-alerts__queue-list">
          {queue.items.map((item, index) => {
            const status = statuses[index];
            return (
              <li key={item.id} data-status={status}>
                <strong>{item.donorName}</strong> {item.donationAmount} · {platformLabel(item.platform, t)} · {kindLabel(item.kind, t)}
                {item.preview ? ` · ${t("alerts.queuePreview")}` : ""} — {statusLabel(status, t)}
              </li>
            );
          })}
        </ol>
      )}
    </div>
  );
}
