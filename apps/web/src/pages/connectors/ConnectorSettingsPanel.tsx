// Connector settings: the chat provider and the donation platforms' addresses.
// Addresses that carry a platform credential come back masked ("********");
// leaving the mask in a field keeps the stored address.
import { useEffect, useState } from "react";
import { errorMessage, request } from "../../lib/api";

export const MASK = "********";

type Settings = Record<string, string | boolean | null>;
interface SettingsView {
  settings: Settings;
  activeZyPageUrl: string;
  storageSecurity: string;
}

const PROVIDERS = ["youtube_web", "onecomme", "streamlabs", "streamelements"] as const;

/** The editable text fields, in the order the form shows them. */
export const TEXT_FIELDS: { key: string; label: string }[] = [
  { key: "youtubeWebUrl", label: "YouTube: link livestream" },
  { key: "youtubeWebChannelUrl", label: "YouTube: link kênh" },
  { key: "streamElementsWidgetUrl", label: "StreamElements widget" },
  { key: "streamlabsAlertBoxUrl", label: "Streamlabs alert box" },
  { key: "streamlabsTippingAlertBoxUrl", label: "Streamlabs Tipping alert box" },
  { key: "oneCommeLocalUrl", label: "OneComme (máy này)" },
  { key: "oneCommeLogDirectory", label: "Thư mục log OneComme" },
  { key: "gankOverlayUrl", label: "Gank overlay" },
  { key: "zypageAllUrl", label: "ZyPage" },
  { key: "wescanBannerUrl", label: "WeScan banner" },
];

/** The body of a save: the provider and every text field as shown (masks included). */
export function saveBody(provider: string, fields: Record<string, string>): Settings {
  const body: Settings = { youtubeProvider: provider };
  for (const { key } of TEXT_FIELDS) body[key] = fields[key] ?? "";
  return body;
}

export function ConnectorSettingsPanel() {
  const [view, setView] = useState<SettingsView | null>(null);
  const [provider, setProvider] = useState("youtube_web");
  const [fields, setFields] = useState<Record<string, string>>({});
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const accept = (v: SettingsView) => {
    setView(v);
    setProvider(String(v.settings.youtubeProvider ?? "youtube_web"));
    const next: Record<string, string> = {};
    for (const { key } of TEXT_FIELDS) next[key] = typeof v.settings[key] === "string" ? (v.settings[key] as string) : "";
    setFields(next);
  };

  useEffect(() => {
    request<SettingsView>("GET", "/api/settings/connectors").then(accept, (e) => setNotice(errorMessage(e)));
  }, []);

  const save = async () => {
    setBusy(true);
    setNotice(null);
    try {
      accept(await request<SettingsView>("PUT", "/api/settings/connectors", { json: saveBody(provider, fields) }));
      setNotice("Đã lưu cấu hình nguồn.");
    } catch (e) {
      setNotice(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-connector-settings-heading">
      <h2 id="kv-connector-settings-heading">Cấu hình nguồn</h2>
      {view === null ? (
        <p className="kv-empty">{notice ?? "Đang tải…"}</p>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label>
            Nguồn chat
            <select value={provider} onChange={(e) => setProvider(e.target.value)}>
              {PROVIDERS.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </label>
          {TEXT_FIELDS.map(({ key, label }) => (
            <label key={key}>
              {label}
              <input
                type="text"
                autoComplete="off"
                spellCheck={false}
                value={fields[key] ?? ""}
                onChange={(e) => setFields({ ...fields, [key]: e.target.value })}
              />
            </label>
          ))}
          <p className="kv-hint">Địa chỉ có mã bí mật hiện là {MASK}; để nguyên để giữ giá trị đã lưu.</p>
          <button type="submit" disabled={busy}>
            Lưu
          </button>
          {notice !== null && <p role="status">{notice}</p>}
        </form>
      )}
    </section>
  );
}
