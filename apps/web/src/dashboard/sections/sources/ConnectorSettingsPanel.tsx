// Connector settings: the chat provider and each source's addresses, one
// fieldset per source. Addresses that carry a platform credential come back
// masked ("********"); leaving the mask in a field keeps the stored address.
import { useRef, useState } from "react";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { CONNECTOR_SETTINGS } from "../../../generated/documentRules";
import { ApiError } from "../../../lib/api";
import { translator, useI18n, type MessageKey, type Translate } from "../../../lib/i18n";
import { saying, sayingFailure, type Said } from "../../../lib/routeFailure";
import { api } from "../../../lib/endpoints";
import "../system/updates.css";
import "./connectors.css";

export const MASK = "********";

type Settings = Record<string, string | boolean | null>;
interface SettingsView {
  settings: Settings;
  activeZyPageUrl: string;
  storageSecurity: string;
}

const PROVIDERS = ["youtube_web", "onecomme", "streamlabs", "streamelements"] as const;

export interface FieldSpec {
  key: string;
  /** The address's expected form, shown as the box's example and in a refusal. */
  shape: string;
  /**
   * Whether an emptied box removes the stored value. The program keeps the
   * stored StreamElements widget and OneComme log folder when they are sent
   * empty, and puts the default OneComme address in place of an empty one.
   */
  clearable: boolean;
  hint?: MessageKey;
}

interface SourceGroup {
  id: string;
  fields: FieldSpec[];
  hint?: MessageKey;
}

/** The sources and their boxes, in the order the form shows them. */
export const SOURCE_GROUPS: SourceGroup[] = [
  {
    id: "youtube",
    hint: "connectorSettings.group.youtube.hint",
    fields: [
      { key: "youtubeWebUrl", shape: "https://www.youtube.com/watch?v=…", clearable: true },
      { key: "youtubeWebChannelUrl", shape: "https://www.youtube.com/@…", clearable: true },
    ],
  },
  {
    id: "streamelements",
    hint: "connectorSettings.group.streamelements.hint",
    fields: [
      {
        key: "streamElementsWidgetUrl",
        shape: "https://streamelements.com/host/…",
        clearable: false,
        hint: "connectorSettings.keepWhenEmpty",
      },
    ],
  },
  {
    id: "streamlabs",
    hint: "connectorSettings.group.streamlabs.hint",
    fields: [
      { key: "streamlabsAlertBoxUrl", shape: "https://streamlabs.com/alert-box/v3/…", clearable: true },
      { key: "streamlabsTippingAlertBoxUrl", shape: "https://streamlabs.com/alert-box/v3/…", clearable: true },
    ],
  },
  {
    id: "onecomme",
    hint: "connectorSettings.group.onecomme.hint",
    fields: [
      { key: "oneCommeLocalUrl", shape: "http://localhost:11180", clearable: false, hint: "connectorSettings.oneCommeDefault" },
      { key: "oneCommeLogDirectory", shape: "…/onecomme/comments", clearable: false, hint: "connectorSettings.keepWhenEmpty" },
    ],
  },
  { id: "gank", fields: [{ key: "gankOverlayUrl", shape: "https://stream.gank.gg/…", clearable: true }] },
  { id: "zypage", fields: [{ key: "zypageAllUrl", shape: "https://zypage.com/…", clearable: true }] },
  { id: "wescan", fields: [{ key: "wescanBannerUrl", shape: "https://wescan.vn/donation/banner/…", clearable: true }] },
];

/** The editable text fields, in the order the form shows them. */
export const TEXT_FIELDS: FieldSpec[] = SOURCE_GROUPS.flatMap((g) => g.fields);

const groupOf = (key: string) => SOURCE_GROUPS.find((g) => g.fields.some((f) => f.key === key));
const fieldLabel = (t: Translate, key: string) => t(`connectorSettings.field.${key}`);

/** The body of a save: the provider and every text field as shown (masks included). */
export function saveBody(provider: string, fields: Record<string, string>): Settings {
  const body: Settings = { youtubeProvider: provider };
  for (const { key } of TEXT_FIELDS) body[key] = fields[key] ?? "";
  return body;
}

/** The boxes that held a saved value and are sent empty now: their sources stop. */
export function clearedFields(saved: Record<string, string>, fields: Record<string, string>): string[] {
  return TEXT_FIELDS.filter((f) => f.clearable && (saved[f.key] ?? "") !== "" && (fields[f.key] ?? "").trim() === "").map((f) => f.key);
}

/** The box a refused save names: the field whose refusal the program's answer is. */
export function refusedField(message: string): string | null {
  const text = message.trim();
  return Object.entries(CONNECTOR_SETTINGS.refusals).find(([, refusal]) => refusal === text)?.[0] ?? null;
}

/** The sentence of a refused address: the source, the box and the form it needs. */
export function refusalText(t: Translate, key: string): string {
  const spec = TEXT_FIELDS.find((f) => f.key === key);
  const group = groupOf(key);
  return t("connectorSettings.invalid", {
    source: group ? t(`connectorSettings.group.${group.id}`) : "",
    field: fieldLabel(t, key),
    shape: spec?.shape ?? "",
  });
}

function textFields(settings: Settings): Record<string, string> {
  const out: Record<string, string> = {};
  for (const { key } of TEXT_FIELDS) out[key] = typeof settings[key] === "string" ? (settings[key] as string) : "";
  return out;
}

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
            <fieldset key={group.id} className="kv-fieldset">
              <legend>{t(`connectorSettings.group.${group.id}`)}</legend>
              {group.hint && <p className="kv-hint">{t(group.hint)}</p>}
              <div className="kv-source-form__fields">
                {group.fields.map((spec) => (
                  <div key={spec.key} className="kv-source-form__field">
                    <label className="kv-field">
                      {fieldLabel(t, spec.key)}
                      <input
                        ref={(el) => {
                          boxes.current[spec.key] = el;
                        }}
                        type="text"
                        autoComplete="off"
                        spellCheck={false}
                        placeholder={spec.shape}
                        aria-invalid={invalid === spec.key ? true : undefined}
                        aria-describedby={spec.hint ? `kv-source-hint-${spec.key}` : undefined}
                        value={fields[spec.key] ?? ""}
                        onChange={(e) => edit({ [spec.key]: e.target.value })}
                      />
                    </label>
                    {spec.hint && (
                      <span id={`kv-source-hint-${spec.key}`} className="kv-hint">
                        {t(spec.hint)}
                      </span>
                    )}
                  </div>
                ))}
              </div>
            </fieldset>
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
