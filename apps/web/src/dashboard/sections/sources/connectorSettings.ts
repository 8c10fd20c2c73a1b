// The connector settings' sources and their boxes, and what the form reads
// from and sends to the program: the body of a save, the boxes a save
// empties, and the box a refusal names.
import { CONNECTOR_SETTINGS } from "../../../generated/documentRules";
import { type MessageKey, type Translate } from "../../../lib/i18n";

export const MASK = "********";

export type Settings = Record<string, string | boolean | null>;
export interface SettingsView {
  settings: Settings;
  activeZyPageUrl: string;
  storageSecurity: string;
}

export const PROVIDERS = ["youtube_web", "onecomme", "streamlabs", "streamelements"] as const;

export interface SourceField {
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

export interface SourceGroup {
  id: string;
  fields: SourceField[];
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
export const TEXT_FIELDS: SourceField[] = SOURCE_GROUPS.flatMap((g) => g.fields);

export const groupOf = (key: string) => SOURCE_GROUPS.find((g) => g.fields.some((f) => f.key === key));
export const fieldLabel = (t: Translate, key: string) => t(`connectorSettings.field.${key}`);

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

export function textFields(settings: Settings): Record<string, string> {
  const out: Record<string, string> = {};
  for (const { key } of TEXT_FIELDS) out[key] = typeof settings[key] === "string" ? (settings[key] as string) : "";
  return out;
}
