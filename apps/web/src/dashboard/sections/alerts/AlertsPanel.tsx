// The dashboard's alert screens: the editor of how alerts look, sound and
// speak, a test button for every platform and kind, the live queue, and the
// media library. While alerts are off the switch and the test buttons say
// so: a test alert shows anyway, a real donation does not.
import { useCallback, useEffect, useState } from "react";
import { errorMessage } from "../../../lib/api";
import {
  ALERT_PLATFORMS,
  PREVIEW_PAIRS,
  mediaUses,
  uploadAlertMedia,
  type AlertKinds,
  type AlertMediaAsset,
  type AlertMediaLibrary,
  type AlertQueueSnapshot,
  type AlertSettings,
} from "../../../lib/alerts";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { useEnvelope } from "../../../lib/realtimeFeed";
import { FileButton } from "../../../components/FileButton";
import { useConfirm } from "../../../components/ConfirmDialog";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
import { AlertEditor } from "./AlertEditor";
import { AlertsOffNotice, kindLabel, platformLabel } from "./alertParts";
import { previewSentText, queueStatuses } from "./alertEditor";
import { api, alertMediaUrl } from "../../../lib/endpoints";
import "./alerts.css";

const QUEUE_REFRESH_MS = 2000;

function statusLabel(status: string, t: (key: MessageKey) => string): string {
  const key = `alerts.status.${status}` as MessageKey;
  const text = t(key);
  return text === key ? status : text;
}

const isAlertSettings = (v: unknown): v is AlertSettings =>
  typeof v === "object" && v !== null && ALERT_PLATFORMS.every((p) => typeof (v as Record<string, unknown>)[p] === "object");

export function AlertsPanel({ sources, onChanged }: { sources: string[]; onChanged?: () => void }) {
  const { t } = useI18n();
  const [settings, setSettings] = useState<AlertSettings | null>(null);
  const [library, setLibrary] = useState<AlertMediaLibrary | null>(null);
  const [kinds, setKinds] = useState<AlertKinds | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);

  const loadLibrary = useCallback(async () => {
    setLibrary(await api.alerts.media());
  }, []);

  useEffect(() => {
    Promise.all([api.alerts.settings().then(setSettings), loadLibrary(), api.alerts.kinds().then(setKinds)]).catch((e) =>
      setLoadError(errorMessage(e, t("errors.network"))),
    );
  }, [loadLibrary, t]);
  // Another window, a restore or the media folder may change both: the
  // editor follows them unless it holds an edit (then it says so).
  useEnvelope("alerts.settings_updated", (payload) => {
    if (isAlertSettings(payload)) setSettings(payload);
  });
  useEnvelope("alerts.media_updated", (payload) => {
    if (typeof payload === "object" && payload !== null && Array.isArray((payload as AlertMediaLibrary).assets))
      setLibrary(payload as AlertMediaLibrary);
  });

  const saved = (next: AlertSettings) => {
    setSettings(next);
    onChanged?.();
  };
  // A deleted medium leaves the variants that used it: the program saved them without it.
  const mediaChanged = async () => {
    await loadLibrary();
    setSettings(await api.alerts.settings());
  };

  return (
    <section className="kv-card kv-card--wide kv-alerts" id="alerts" aria-labelledby="kv-alerts-heading">
      <h2 id="kv-alerts-heading">{t("alerts.heading")}</h2>
      {loadError && (
        <p className="kv-status__error" role="alert">
          {loadError}
        </p>
      )}
      {settings && library && kinds && (
        <AlertEditor settings={settings} library={library} kinds={kinds} sources={sources} onSaved={saved} />
      )}
      <PreviewButtons enabled={settings?.enabled ?? true} />
      <AlertQueue sequential={settings?.queueMode !== "overlap"} />
      {library && <MediaLibrary library={library} settings={settings} onChanged={mediaChanged} />}
    </section>
  );
}

function PreviewButtons({ enabled }: { enabled: boolean }) {
  const { t } = useI18n();
  const action = useAction();
  const preview = (platform: string, kind: string) =>
    action.run(async () => {
      const answer = await api.alerts.preview(platform, kind);
      return previewSentText(t, answer.trigger.sequence, enabled);
    });
  return (
    <div className="kv-alerts__previews" aria-label={t("alerts.previews")}>
      <h3>{t("alerts.previews")}</h3>
      {!enabled && <AlertsOffNotice />}
      <div className="kv-alerts__buttons">
        {PREVIEW_PAIRS.map(([platform, kind]) => (
          <button
            type="button"
            key={`${platform}/${kind}`}
            data-preview={`${platform}/${kind}`}
            disabled={action.busy}
            onClick={() => void preview(platform, kind)}
          >
            {platformLabel(platform, t)} · {kindLabel(kind, t)}
          </button>
        ))}
      </div>
      <ActionStatus action={action} />
    </div>
  );
}

function AlertQueue({ sequential }: { sequential: boolean }) {
  const { t } = useI18n();
  const [queue, setQueue] = useState<AlertQueueSnapshot | null>(null);
  useEffect(() => {
    let stopped = false;
    const load = () =>
      api.alerts
        .queue()
        .then((q) => !stopped && setQueue(q))
        .catch(() => undefined);
    void load();
    const timer = setInterval(load, QUEUE_REFRESH_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, []);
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

function MediaLibrary({
  library,
  settings,
  onChanged,
}: {
  library: AlertMediaLibrary;
  settings: AlertSettings | null;
  onChanged: () => Promise<void>;
}) {
  const { t, language } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const [name, setName] = useState("");
  const [kind, setKind] = useState<"image" | "audio">("image");
  const [file, setFile] = useState<File | null>(null);

  const upload = () =>
    action.run(async () => {
      const asset = await uploadAlertMedia(name, kind, file, t, language);
      await onChanged();
      setName("");
      return t("alerts.uploaded", { name: asset.name });
    });
  const rename = (asset: AlertMediaAsset) =>
    action.run(async () => {
      const next = window.prompt(t("alerts.rename"), asset.name);
      if (next === null) return;
      await api.alerts.renameMedia(asset.id, next);
      await onChanged();
      return t("alerts.renamed");
    });
  const remove = async (asset: AlertMediaAsset) => {
    const uses = settings ? mediaUses(settings, asset.id) : 0;
    const message =
      uses > 0 ? t("alerts.deleteConfirmUsed", { name: asset.name, count: uses }) : t("alerts.deleteConfirm", { name: asset.name });
    if (!(await confirm({ message, confirmLabel: t("common.delete") }))) return;
    await action.run(async () => {
      await api.alerts.deleteMedia(asset.id);
      await onChanged();
      return t("alerts.deleted");
    });
  };
  const refresh = () =>
    action.run(async () => {
      await api.alerts.refreshMedia();
      await onChanged();
      return t("alerts.refreshed");
    });
  const open = (folder: "image" | "audio") =>
    action.run(async () => {
      await api.alerts.openMediaFolder(folder);
    });

  return (
    <div className="kv-alerts__library">
      <h3>{t("alerts.library")}</h3>
      <form
        className="kv-alerts__upload"
        onSubmit={(e) => {
          e.preventDefault();
          void upload();
        }}
      >
        <Field label={t("alerts.uploadName")} value={name} onChange={(e) => setName(e.target.value)} />
        <label className="kv-field">
          <span>{t("alerts.uploadKind")}</span>
          <select value={kind} onChange={(e) => setKind(e.target.value as "image" | "audio")}>
            <option value="image">{t("alerts.kind.image")}</option>
            <option value="audio">{t("alerts.kind.audio")}</option>
          </select>
        </label>
        <div className="kv-field">
          <span>{t("alerts.uploadFile")}</span>
          <FileButton label={t("common.chooseFile")} onFile={setFile} />
        </div>
        <button type="submit" disabled={action.busy}>
          {t("alerts.upload")}
        </button>
      </form>
      <div className="kv-alerts__buttons">
        <button type="button" onClick={() => void refresh()} disabled={action.busy}>
          {t("alerts.refresh")}
        </button>
        <button type="button" onClick={() => void open("image")} disabled={action.busy}>
          {t("alerts.openImages")}
        </button>
        <button type="button" onClick={() => void open("audio")} disabled={action.busy}>
          {t("alerts.openSounds")}
        </button>
      </div>
      <ActionStatus action={action} />
      {library.assets.length === 0 ? (
        <p className="kv-muted">{t("alerts.libraryEmpty")}</p>
      ) : (
        <ul className="kv-alerts__media">
          {library.assets.map((asset) => (
            <li key={asset.id} data-asset={asset.id}>
              {asset.kind === "image" ? (
                <img src={alertMediaUrl(asset.id)} alt="" loading="lazy" />
              ) : (
                <span className="kv-alerts__sound" aria-hidden="true">
                  ♪
                </span>
              )}
              <span className="kv-alerts__name">{asset.name}</span>
              <span className="kv-muted">
                {asset.source === "upload" ? t("alerts.source.upload") : t("alerts.source.folder")}
                {asset.durationMs ? ` · ${(asset.durationMs / 1000).toFixed(1)} s` : ""}
              </span>
              {asset.source === "upload" && (
                <span className="kv-alerts__actions">
                  <button type="button" onClick={() => void rename(asset)}>
                    {t("alerts.rename")}
                  </button>
                  <button type="button" onClick={() => void remove(asset)}>
                    {t("common.delete")}
                  </button>
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
