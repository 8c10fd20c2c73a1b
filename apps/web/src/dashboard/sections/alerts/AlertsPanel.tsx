// The dashboard's alert screens: the editor of how alerts look, sound and
// speak, a test button for every platform and kind, the live queue, and the
// media library. While alerts are off the switch and the test buttons say
// so: a test alert shows anyway, a real donation does not.
import { useEffect, useState } from "react";
import { errorMessage } from "../../../lib/api";
import { ALERT_PLATFORMS, type AlertKinds, type AlertMediaLibrary, type AlertSettings } from "../../../lib/alerts";
import { useI18n } from "../../../lib/i18n";
import { useFollowedDocument } from "../../../lib/followedDocument";
import { AlertEditor } from "./AlertEditor";
import { AlertQueue } from "./AlertQueue";
import { MediaLibrary } from "./MediaLibrary";
import { PreviewButtons } from "./PreviewButtons";
import { api } from "../../../lib/endpoints";
import "./alerts.css";

const isMediaLibrary = (v: unknown): v is AlertMediaLibrary =>
  typeof v === "object" && v !== null && Array.isArray((v as AlertMediaLibrary).assets);
const isAlertSettings = (v: unknown): v is AlertSettings =>
  typeof v === "object" && v !== null && ALERT_PLATFORMS.every((p) => typeof (v as Record<string, unknown>)[p] === "object");

export function AlertsPanel({ sources, onChanged }: { sources: string[]; onChanged?: () => void }) {
  const { t } = useI18n();
  const [settings, setSettings] = useState<AlertSettings | null>(null);
  // The editor's copy, unsaved edits included: a medium it names is in use too.
  const [draft, setDraft] = useState<AlertSettings | null>(null);
  const [library, setLibrary] = useState<AlertMediaLibrary | null>(null);
  const [kinds, setKinds] = useState<AlertKinds | null>(null);
  const [kindsFailure, setKindsFailure] = useState<unknown>(null);

  // Another window, a restore or the media folder may change both: the
  // editor follows them unless it holds an edit (then it says so).
  const settingsDoc = useFollowedDocument(api.alerts.settings, "alerts.settings_updated", isAlertSettings, setSettings);
  const libraryDoc = useFollowedDocument(api.alerts.media, "alerts.media_updated", isMediaLibrary, setLibrary);
  useEffect(() => {
    api.alerts.kinds().then(setKinds, setKindsFailure);
  }, []);
  // Worded when shown, so a language switch rewords it without reading again.
  const loadFailure = settingsDoc.failure ?? libraryDoc.failure ?? kindsFailure;
  const loadError = loadFailure === null ? null : errorMessage(loadFailure, t("errors.network"));

  const saved = (next: AlertSettings) => {
    setSettings(next);
    onChanged?.();
  };
  // A deleted medium leaves the variants that used it: the program saved them without it.
  const mediaChanged = async () => {
    await libraryDoc.reread();
    await settingsDoc.reread();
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
