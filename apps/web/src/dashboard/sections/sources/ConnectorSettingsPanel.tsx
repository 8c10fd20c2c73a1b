// Connector settings: the chat provider and each source's addresses, one
// fieldset per source. Addresses that carry a platform credential come back
// masked ("********"); leaving the mask in a field keeps the stored address.
// The sources and their boxes are in connectorSettings.ts.
import { useRef, useState } from "react";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { ApiError } from "../../../lib/api";
import { translator, useI18n } from "../../../lib/i18n";
import { saying, sayingFailure, type Said } from "../../../lib/routeFailure";
import { api } from "../../../lib/endpoints";
import {
  clearedFields,
  fieldLabel,
  groupOf,
  MASK,
  PROVIDERS,
  refusalText,
  refusedField,
  saveBody,
  SOURCE_GROUPS,
  textFields,
  type Settings,
  type SettingsView,
} from "./connectorSettings";
import { SourceFieldset } from "./SourceFieldset";
import "../system/updates.css";
import "./connectors.css";

const isSettingsView = (v: unknown): v is SettingsView =>
  typeof v === "object" && v !== null && typeof (v as SettingsView).settings === "object" && (v as SettingsView).settings !== null;

export function ConnectorSettingsPanel() {
  const { t, language } = useI18n();
  // Another window, a restore or the YouTube cards may save these settings
  // too: the form follows them until it is edited.
  const program = useProgramDocument<SettingsView>(api.sources.settings<SettingsView>, "connector.settings_updated", {
    accepts: isSettingsView,
    live: ["activeZyPageUrl", "storageSecurity"],
  });
  const view = program.draft;
  const provider = String(view?.settings.youtubeProvider ?? "youtube_web");
  const fields = textFields(view?.settings ?? {});
  const saved = textFields(program.current?.settings ?? {});
  const edit = (change: Settings) => program.setDraft((v) => ({ ...v, settings: { ...v.settings, ...change } }));
  const [invalid, setInvalid] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ ok: boolean; say: Said } | null>(null);
  const [busy, setBusy] = useState(false);
  const boxes = useRef<Record<string, HTMLInputElement | null>>({});

  const save = async () => {
    const cleared = clearedFields(saved, fields);
    if (cleared.length > 0) {
      const names = cleared.map((key) => `${t(`connectorSettings.group.${groupOf(key)?.id}`)} – ${fieldLabel(t, key)}`);
      if (!window.confirm(t("connectorSettings.clearConfirm", { fields: names.join(", ") }))) return;
    }
    setBusy(true);
    setNotice(null);
    setInvalid(null);
    try {
      const body = saveBody(provider, fields);
      if (await program.save(() => api.sources.putSettings<SettingsView>(body))) {
        setNotice({ ok: true, say: saying("connectorSettings.saved") });
      }
    } catch (e) {
      const field = e instanceof ApiError && e.code === "invalid_request" ? refusedField(e.message) : null;
      if (field) {
        setInvalid(field);
        setNotice({ ok: false, say: (language) => refusalText(translator(language), field) });
        boxes.current[field]?.focus();
      } else {
        setNotice({ ok: false, say: sayingFailure(e) });
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-connector-settings-heading">
      <h2 id="kv-connector-settings-heading">{t("connectorSettings.heading")}</h2>
      <NewerCopyNotice newer={program.newer && !busy} onTake={program.takeNewer} />
      {view === null ? (
        <p className="kv-empty">{program.loadError ?? t("connectorSettings.loading")}</p>
      ) : (
        <form
          noValidate
          className="kv-source-form"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label className="kv-field kv-source-form__provider">
            {t("connectorSettings.provider")}
            <select value={provider} onChange={(e) => edit({ youtubeProvider: e.target.value })}>
              {PROVIDERS.map((p) => (
                <option key={p} value={p}>
                  {t(`connectorSettings.provider.${p}`)}
                </option>
              ))}
            </select>
          </label>
          <p className="kv-hint">{t("connectorSettings.providerHint")}</p>
          {SOURCE_GROUPS.map((group) => (
            <SourceFieldset
              key={group.id}
              group={group}
              fields={fields}
              invalid={invalid}
              boxes={boxes}
              onEdit={(key, value) => edit({ [key]: value })}
            />
          ))}
          <p className="kv-hint">{t("connectorSettings.masked", { mask: MASK })}</p>
          <div className="kv-actions">
            <button type="submit" className="kv-btn kv-btn--primary" disabled={busy}>
              {t("connectorSettings.save")}
            </button>
          </div>
          {notice !== null && (
            <p role="status" className={notice.ok ? "kv-status__notice" : "kv-status__error"}>
              {notice.say(language)}
            </p>
          )}
        </form>
      )}
    </section>
  );
}
