// The dashboard's alert screens: the editor of how alerts look, sound and
// speak, a test button for every platform and kind, the live queue, and the
// media library. While alerts are off the switch and the test buttons say
// so: a test alert shows anyway, a real donation does not.
import { useCallback, useEffect, useState } from "react";
import { errorMessage } from "../../../lib/api";
import { ALERT_PLATFORMS, type AlertKinds, type AlertMediaLibrary, type AlertSettings } from "../../../lib/alerts";
import { useI18n } from "../../../lib/i18n";
import { SOCKET_RESUMED, useEnvelope } from "../../../lib/realtimeFeed";
import { useReadOrder } from "../../../lib/readOrder";
import { AlertEditor } from "./AlertEditor";
import { AlertQueue } from "./AlertQueue";
import { MediaLibrary } from "./MediaLibrary";
import { PreviewButtons } from "./PreviewButtons";
import { api } from "../../../lib/endpoints";
import "./alerts.css";

const isAlertSettings = (v: unknown): v is AlertSettings =>
  typeof v === "object" && v !== null && ALERT_PLATFORMS.every((p) => typeof (v as Record<string, unknown>)[p] === "object");

export function AlertsPanel({ sources, onChanged }: { sources: string[]; onChanged?: () => void }) {
  const { t } = useI18n();
  const [settings, setSettings] = useState<AlertSettings | null>(null);
  // The editor's copy, unsaved edits included: a medium it names is in use too.
  const [draft, setDraft] = useState<AlertSettings | null>(null);
  const [library, setLibrary] = useState<AlertMediaLibrary | null>(null);
  const [kinds, setKinds] = useState<AlertKinds | null>(null);
  // Worded when shown, so a language switch rewords it without reading again.
  const [loadFailure, setLoadFailure] = useState<unknown>(null);
  const settingsOrder = useReadOrder();
  const libraryOrder = useReadOrder();

  const loadSettings = useCallback(async () => {
    const fresh = settingsOrder.begin();
    const read = await api.alerts.settings();
    if (fresh()) setSettings(read);
  }, [settingsOrder]);
  const loadLibrary = useCallback(async () => {
    const fresh = libraryOrder.begin();
    const read = await api.alerts.media();
    if (fresh()) setLibrary(read);
  }, [libraryOrder]);

  useEffect(() => {
    Promise.all([loadSettings(), loadLibrary(), api.alerts.kinds().then(setKinds)]).catch(setLoadFailure);
  }, [loadSettings, loadLibrary]);
  useEnvelope(SOCKET_RESUMED, () => {
    Promise.all([loadSettings(), loadLibrary()]).catch(setLoadFailure);
  });
  // Another window, a restore or the media folder may change both: the
  // editor follows them unless it holds an edit (then it says so).
  useEnvelope("alerts.settings_updated", (payload) => {
    if (!isAlertSettings(payload)) return;
    settingsOrder.heard();
    setSettings(payload);
  });
  useEnvelope("alerts.media_updated", (payload) => {
    if (typeof payload !== "object" || payload === null || !Array.isArray((payload as AlertMediaLibrary).assets)) return;
    libraryOrder.heard();
    setLibrary(payload as AlertMediaLibrary);
  });
  const loadError = loadFailure === null ? null : errorMessage(loadFailure, t("errors.network"));

  const saved = (next: AlertSettings) => {
    setSettings(next);
    onChanged?.();
  };
  // A deleted medium leaves the variants that used it: the program saved them without it.
  const mediaChanged = async () => {
    await loadLibrary();
    await loadSettings();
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
        <AlertEditor settings={settings} library={library} kinds={kinds} sources={sources} onSaved={saved} onDraft={setDraft} />
      )}
      <PreviewButtons enabled={settings?.enabled ?? true} />
      <AlertQueue sequential={settings?.queueMode !== "overlap"} />
      {library && <MediaLibrary library={library} settings={settings} draft={draft} onChanged={mediaChanged} />}
    </section>
  );
}
