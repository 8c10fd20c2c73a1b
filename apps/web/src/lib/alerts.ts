// The alert records as the program sends them, the bounds its settings route
// holds them to, the starter media a fresh installation offers, and the
// placeholder filling the overlay applies to a variant's display template
// (the same placeholders the program fills in the spoken one).

import { ALERTS, MEDIA_LIBRARY } from "../generated/documentRules";
import { bounds, fieldFailure, textLength, type FieldRule } from "./documentRules";
import { alertMediaUrl, api } from "./endpoints";
import { byteCountText, fileSizeText } from "./fileSize";
import { WordedError } from "./api";
import { errorText, translator, type Translate } from "./i18n";

export interface AlertItem {
  id: string;
  sequence: number;
  platform: string;
  kind: string;
  donorName: string;
  donationAmount: string;
  donationAmountWords: string;
  donateMethod: string;
  donationMessage: string;
  membershipLevel: string;
  membershipQuantity: number;
  membershipQuantityWords: string;
  membershipMonths?: number;
  membershipMonthsWords: string;
  stickerUrl?: string;
  speechAudioUrl?: string;
  audioPending: boolean;
  audioEndsAt?: string;
  preview: boolean;
  durationMs: number;
  startsAt: string;
  createdAt: string;
}

export interface AlertVariant {
  enabled: boolean;
  speechEnabled: boolean;
  displayInterface: string;
  effectPalette: string;
  visualTemplate: string;
  spokenTemplate: string;
  mediaAssetId: string | null;
  chimeAssetId: string | null;
  useStickerMedia: boolean;
}

export interface AlertProfile {
  enabled: boolean;
  displaySeconds: number;
  imageWidthPx: number;
  imageHeightPx: number;
  popupWidthPx: number;
  fontFamily: string;
  fontSizePx: number;
  fontWeight: number;
  fontItalic: boolean;
  textColor: string;
  donorColor: string;
  amountColor: string;
  methodColor: string;
  messageColor: string;
  backgroundColor: string;
  backgroundOpacity: number;
  ttsEngine: string;
  voiceId: string;
  language: string;
  speechRate: number;
  speechPitch: number;
  speechVolume: number;
  chimeVolume: number;
  variants: Record<string, AlertVariant>;
}

export const ALERT_PLATFORMS = ALERTS.platforms;

/** A card's look before the settings have arrived: the program's fallback profile, as it makes it. */
export const FALLBACK_LOOK: Omit<AlertProfile, "variants"> = {
  ...ALERTS.profileDefaults,
  donorColor: ALERTS.fallbackAccent,
  methodColor: ALERTS.fallbackAccent,
  voiceId: ALERTS.defaultVoice,
};
export type AlertPlatform = (typeof ALERT_PLATFORMS)[number];

export interface AlertSettings {
  schemaVersion: number;
  enabled: boolean;
  queueMode: string;
  youtube: AlertProfile;
  gank: AlertProfile;
  zypage: AlertProfile;
  streamlabs: AlertProfile;
  wescan: AlertProfile;
}

export interface AlertQueueView {
  id: string;
  platform: string;
  kind: string;
  donorName: string;
  donationAmount: string;
  preview: boolean;
  status: string;
  queuedAt: string;
  startedAt?: string;
}

export interface AlertQueueSnapshot {
  items: AlertQueueView[];
  total: number;
  capacity: number;
}

export interface AlertMediaAsset {
  id: string;
  name: string;
  kind: "image" | "audio";
  fileName: string;
  mimeType: string;
  sizeBytes: number;
  durationMs?: number | null;
  createdAt: string;
  source: string;
}

/** The upload's bounds as the media route answers them. */
export interface AlertMediaLimits {
  imageBytes: number;
  audioBytes: number;
  audioMs: number;
}

/** A folder file the program's whole-file check refused: shown, never offered. */
export interface UnusableMedia {
  id: string;
  name: string;
  kind: "image" | "audio";
  fileName: string;
  sizeBytes: number;
  createdAt: string;
  source: string;
  /** The check's stable code (translated by it) and the program's sentence. */
  reason: { code: string; message: string };
}

export interface AlertMediaLibrary {
  assets: AlertMediaAsset[];
  imageDirectory?: string;
  audioDirectory?: string;
  limits?: AlertMediaLimits;
  /** Absent when every folder file passed. */
  unusable?: UnusableMedia[];
}

/** The kinds the program offers for a platform, each with the variant it starts with. */
export interface OfferedKind {
  kind: string;
  /** Validation puts it back when missing, so it cannot be removed. */
  kept: boolean;
  variant: AlertVariant;
}

export interface AlertKinds {
  platforms: Array<{ platform: AlertPlatform; kinds: OfferedKind[] }>;
  /** Every kind each source's events take, by the source's connection name. */
  sources: Array<{ source: string; platform: AlertPlatform; kind: string }>;
}

/** One voice of either list of the voice picker. */
export interface LocalVoice {
  id: string;
  displayName: string;
  language: string;
  gender: string;
  description: string;
  region: string;
  engine: string;
}

export interface VoiceLists {
  engine: string;
  offline: boolean;
  windowsVoices: LocalVoice[];
  vieneuVoices: LocalVoice[];
  customVoicesDirectory: string;
  status: { state: string; installed: boolean; message?: string };
}

/** The profile in the settings document of a platform the page names, if any. */
export function profileOf(settings: AlertSettings | null, platform: string): AlertProfile | null {
  if (!settings || !(ALERT_PLATFORMS as readonly string[]).includes(platform)) return null;
  const profile = settings[platform as AlertPlatform];
  return typeof profile === "object" && profile !== null ? profile : null;
}

// ---- What the settings route accepts ---------------------------------------

// The choices and bounds are the program's own table of the document.
const { profile: PROFILE, variant: VARIANT } = ALERTS;

/** The display interfaces, in the order the editor offers them. */
export const DISPLAY_INTERFACES = VARIANT.displayInterface.words;
export type DisplayInterface = (typeof DISPLAY_INTERFACES)[number];

export const EFFECT_PALETTES = VARIANT.effectPalette.words;
export type EffectPalette = (typeof EFFECT_PALETTES)[number];

export const TTS_ENGINES = PROFILE.ttsEngine.words;

type ProfileField = keyof typeof PROFILE;
type FieldsOf<K extends FieldRule["kind"], Shape = undefined> = {
  [F in ProfileField]: (typeof PROFILE)[F] extends { kind: K } & (Shape extends undefined ? unknown : { shape: Shape }) ? F : never;
}[ProfileField];
type NumberField = FieldsOf<"integer">;
export type ColorField = FieldsOf<"text", "hex_color">;
type TextField = Exclude<FieldsOf<"text">, ColorField>;

/** The steps the editor's number boxes move by, where not 1. */
const STEPS: Partial<Record<NumberField, number>> = { fontWeight: 100 };

const fieldsOf = <F extends ProfileField>(test: (rule: FieldRule) => boolean) =>
  (Object.keys(PROFILE) as ProfileField[]).filter((f) => test(PROFILE[f])) as F[];
const NUMBER_FIELDS = fieldsOf<NumberField>((r) => r.kind === "integer");

/** The route's bounds of every number of a profile, inclusive. */
export const PROFILE_BOUNDS = Object.fromEntries(
  NUMBER_FIELDS.map((f) => [f, { ...bounds(PROFILE[f]), ...(STEPS[f] ? { step: STEPS[f] } : {}) }]),
) as Record<NumberField, { min: number; max: number; step?: number }>;

/** A template's length in characters (code points), as the route counts them. */
export const TEXT_LIMITS = {
  template: VARIANT.visualTemplate.max,
} as const;

export const COLOR_FIELDS = fieldsOf<ColorField>((r) => r.shape === "hex_color");
const TEXT_FIELDS = fieldsOf<TextField>((r) => r.kind === "text" && r.shape !== "hex_color");

export type ProfileProblem =
  | { field: NumberField; kind: "range" }
  | { field: ColorField; kind: "color" }
  | { field: TextField; kind: "text" }
  | { field: "visualTemplate" | "spokenTemplate"; kind: "template"; variant: string }
  | { field: "visualTemplate"; kind: "emptyTemplate"; variant: string };

/** A template's length as the route counts it. */
export function templateLength(text: string): number {
  return textLength(VARIANT.visualTemplate, text);
}

/**
 * What the settings route would refuse in a profile, field by field, and a
 * display template that is only white space: the program takes it, but the
 * card would then show no text at all.
 */
export function profileProblems(profile: AlertProfile): ProfileProblem[] {
  const out: ProfileProblem[] = [];
  for (const field of NUMBER_FIELDS) if (fieldFailure(PROFILE[field], profile[field])) out.push({ field, kind: "range" });
  for (const field of COLOR_FIELDS) if (fieldFailure(PROFILE[field], profile[field])) out.push({ field, kind: "color" });
  for (const field of TEXT_FIELDS) if (fieldFailure(PROFILE[field], profile[field])) out.push({ field, kind: "text" });
  for (const [key, variant] of Object.entries(profile.variants)) {
    for (const field of ["visualTemplate", "spokenTemplate"] as const) {
      if (fieldFailure(VARIANT[field], variant[field])) out.push({ field, kind: "template", variant: key });
    }
    if (variant.visualTemplate.trim() === "") out.push({ field: "visualTemplate", kind: "emptyTemplate", variant: key });
  }
  return out;
}

// ---- Templates ---------------------------------------------------------------

/** Which colour of the profile a piece of an alert's text is drawn in. */
export type TextPart = "text" | "donor" | "amount" | "method" | "message";

/**
 * The placeholders in the order the program replaces them, and the colour
 * each value takes: membership counts read as the amount, the level as the
 * method of a membership.
 */
export const PLACEHOLDERS: ReadonlyArray<{ token: string; part: TextPart; value: (item: AlertItem) => string }> = [
  { token: "<donor_name>", part: "donor", value: (i) => i.donorName },
  { token: "<donation_amount>", part: "amount", value: (i) => i.donationAmount },
  { token: "<donation_amount_words>", part: "amount", value: (i) => i.donationAmountWords },
  { token: "<donate_method>", part: "method", value: (i) => i.donateMethod },
  { token: "<donation_message>", part: "message", value: (i) => i.donationMessage },
  { token: "<membership_level>", part: "method", value: (i) => i.membershipLevel },
  { token: "<membership_quantity>", part: "amount", value: (i) => String(i.membershipQuantity) },
  { token: "<membership_months>", part: "amount", value: (i) => (i.membershipMonths === undefined ? "" : String(i.membershipMonths)) },
  { token: "<membership_months_words>", part: "amount", value: (i) => i.membershipMonthsWords },
  { token: "<membership_quantity_words>", part: "amount", value: (i) => i.membershipQuantityWords },
];

export interface TextPiece {
  part: TextPart;
  text: string;
}

/**
 * A template filled from an item, in pieces that keep the colour of what
 * they came from. Each placeholder is replaced in turn over the whole result
 * so far, values included, exactly as the program does (a donor name holding
 * a later placeholder shows that value); then white space is collapsed to
 * single spaces and trimmed.
 */
export function templatePieces(template: string, item: AlertItem): TextPiece[] {
  let pieces: TextPiece[] = [{ part: "text", text: template }];
  for (const { token, part, value } of PLACEHOLDERS) {
    const replacement = value(item);
    const next: TextPiece[] = [];
    for (const piece of pieces) {
      const spans = piece.text.split(token);
      spans.forEach((span, index) => {
        if (index > 0) next.push({ part, text: replacement });
        next.push({ part: piece.part, text: span });
      });
    }
    pieces = next;
  }
  const out: TextPiece[] = [];
  let pendingSpace = false;
  for (const piece of pieces) {
    let text = "";
    for (const word of piece.text.split(/(\s+)/u)) {
      if (word === "") continue;
      if (/^\s+$/u.test(word)) {
        pendingSpace = true;
        continue;
      }
      // A space between two pieces stays with the one before it.
      if (pendingSpace && text !== "") text += " ";
      else if (pendingSpace && out.length > 0) out[out.length - 1].text += " ";
      pendingSpace = false;
      text += word;
    }
    if (text === "") continue;
    const last = out[out.length - 1];
    if (last && last.part === piece.part) last.text += text;
    else out.push({ part: piece.part, text });
  }
  return out;
}

export function fillTemplate(template: string, item: AlertItem): string {
  return templatePieces(template, item)
    .map((p) => p.text)
    .join("");
}

// ---- Media -------------------------------------------------------------------

/** The starter images the program carries, by the names the picker shows. */
export const STARTER_IMAGES = [
  "fluent-beating-heart",
  "fluent-heart-ribbon",
  "fluent-revolving-hearts",
  "fluent-penguin",
  "fluent-cat-heart",
  "fluent-unicorn",
  "fluent-party-popper",
  "fluent-rocket",
  "fluent-fire",
  "fluent-star-struck",
  "fluent-music",
  "fluent-crystal-ball",
] as const;

/** The starter sounds and their lengths in milliseconds. */
export const STARTER_SOUNDS: ReadonlyArray<readonly [string, number]> = [
  ["47313572-8-bit-game-sfx-sound-21-269970", 261],
  ["47313572-notification-sound-269266", 898],
  ["50986408-aa-with-reverb-meme-381632", 2553],
  ["orvelisk_gaming_cam-bell-notification-337658", 1534],
  ["dragon-studio-thud-sound-effect-405470", 2741],
  ["quillex-retro-coin-4-236671", 112],
  ["cindravox-coin-donation-2-180438", 365],
  ["freesound_community-beep3-98810", 422],
  ["freesound_community-bell-chord1-83260", 2009],
  ["freesound_community-gameboy-pluck-41265", 105],
  ["freesound_community-game-start-6104", 856],
  ["tamberlowe-bell-172780", 1192],
  ["hyena-laughing", 3250],
  ["marrowind-i-got-this-467997", 715],
  ["tobrenna_makes_games-sus-meme-sound-181271", 2709],
  ["zentapol-what-the-sigma-332984", 1351],
  ["halcyrne-yeah-boy-114748", 1479],
  ["pellinor-epic-01-voiced-165994", 581],
];

const STARTER = "starter:";

export function isStarterId(id: string): boolean {
  return id.startsWith(STARTER);
}

export function starterImageUrl(name: string): string {
  return `/alert-starters/${encodeURIComponent(name)}.webp`;
}

export function starterPosterUrl(name: string): string {
  return `/starter-art/${encodeURIComponent(name)}-poster.png`;
}

/**
 * The starter image each kind of alert starts with on a fresh installation:
 * what an alert falls back to when its own picture does not load.
 */
const KIND_STARTER_IMAGE: Record<string, string> = {
  "youtube/super_chat": "fluent-beating-heart",
  "youtube/super_sticker": "fluent-star-struck",
  "youtube/membership": "fluent-penguin",
  "youtube/membership_milestone": "fluent-revolving-hearts",
  "youtube/gift_membership": "fluent-heart-ribbon",
  "youtube/gift_received": "fluent-cat-heart",
  "gank/donation": "fluent-beating-heart",
  "zypage/donation": "fluent-heart-ribbon",
  "zypage/donate_music": "fluent-music",
  "streamlabs/donation": "fluent-revolving-hearts",
  "wescan/donation": "fluent-revolving-hearts",
};
const ANY_KIND_STARTER_IMAGE = "fluent-party-popper";

/** Where a chime id is served: uploads and folders by id, starter sounds by file. */
export function chimeUrl(id: string): string {
  if (isStarterId(id)) return `/alert-sounds/${encodeURIComponent(id.slice(STARTER.length))}.wav`;
  return alertMediaUrl(id);
}

export type ImageSource = "sticker" | "media" | "starter";

/**
 * The pictures an alert tries in turn: the viewer's sticker (when the
 * variant shows stickers), the variant's own image, then the kind's starter
 * image; a variant without an image and without stickers shows none.
 */
export function imageCandidates(
  item: Pick<AlertItem, "platform" | "kind" | "stickerUrl">,
  variant: Pick<AlertVariant, "mediaAssetId" | "useStickerMedia"> | undefined,
): Array<{ source: ImageSource; url: string }> {
  const out: Array<{ source: ImageSource; url: string }> = [];
  if (variant?.useStickerMedia && item.stickerUrl) out.push({ source: "sticker", url: item.stickerUrl });
  if (variant?.mediaAssetId) out.push({ source: "media", url: alertMediaUrl(variant.mediaAssetId) });
  else if (!variant && item.stickerUrl) out.push({ source: "sticker", url: item.stickerUrl });
  if (out.length === 0) return out;
  const starter = starterImageUrl(KIND_STARTER_IMAGE[`${item.platform}/${item.kind}`] ?? ANY_KIND_STARTER_IMAGE);
  if (!out.some((c) => c.url === starter)) out.push({ source: "starter", url: starter });
  return out;
}

// ---- Previews ----------------------------------------------------------------

/** Every pair the preview route accepts, in the dashboard's order. */
export const PREVIEW_PAIRS: ReadonlyArray<readonly [AlertPlatform, string]> = [
  ["youtube", "super_chat"],
  ["youtube", "super_sticker"],
  ["youtube", "membership"],
  ["youtube", "gift_membership"],
  ["youtube", "gift_received"],
  ["youtube", "membership_milestone"],
  ["gank", "donation"],
  ["wescan", "donation"],
  ["zypage", "donation"],
  ["zypage", "donate_music"],
  ["streamlabs", "donation"],
];

/** The preview the editor fires for a variant: its own kind, else the platform's first. */
export function previewKindFor(platform: AlertPlatform, kind: string): string {
  const own = PREVIEW_PAIRS.find(([p, k]) => p === platform && k === kind);
  if (own) return own[1];
  return PREVIEW_PAIRS.find(([p]) => p === platform)?.[1] ?? "donation";
}

/**
 * The sample a preview of the pair shows, as the program renders it; the
 * editor draws its samples from it before anything is saved.
 */
export function sampleItem(platform: AlertPlatform, kind: string): AlertItem {
  const methods: Record<AlertPlatform, string> = {
    youtube: "YouTube",
    gank: "GankNow",
    zypage: "ZyPage",
    streamlabs: "Streamlabs",
    wescan: "Wescan",
  };
  const usd = platform === "streamlabs";
  const membership = kind.startsWith("membership") || kind.startsWith("gift");
  return {
    id: `sample-${platform}-${kind}`,
    sequence: 0,
    platform,
    kind,
    donorName: "Khoai Lang",
    donationAmount: membership ? "" : usd ? "$12.50" : "50.000₫",
    donationAmountWords: membership ? "" : usd ? "mười hai đô la Mỹ năm mươi xu" : "năm mươi nghìn Việt Nam đồng",
    donateMethod: methods[platform],
    donationMessage: kind === "membership_milestone" ? "Đã đồng hành 9 tháng rồi! 🎉" : membership ? "" : "Chúc korvanel thật vui!",
    membershipLevel: kind === "membership_milestone" ? "Membership" : "Hạt Dẻ",
    membershipQuantity: kind === "gift_membership" ? 5 : 1,
    membershipQuantityWords: kind === "gift_membership" ? "năm" : "một",
    membershipMonths: kind === "membership_milestone" ? 9 : undefined,
    membershipMonthsWords: kind === "membership_milestone" ? "chín" : "",
    audioPending: false,
    preview: true,
    durationMs: 9170,
    startsAt: new Date(0).toISOString(),
    createdAt: new Date(0).toISOString(),
  };
}

export function isAlertItem(value: unknown): value is AlertItem {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.id === "string" && typeof v.platform === "string" && typeof v.kind === "string" && typeof v.durationMs === "number";
}

/** The kinds a source sends that the saved profile of their platform lacks, source by source. */
export function unmatchedKinds(
  settings: AlertSettings,
  kinds: AlertKinds,
  sources: readonly string[],
): Array<{ source: string; platform: AlertPlatform; kinds: string[] }> {
  const out: Array<{ source: string; platform: AlertPlatform; kinds: string[] }> = [];
  for (const row of kinds.sources) {
    if (!sources.includes(row.source)) continue;
    if (row.kind in (settings[row.platform]?.variants ?? {})) continue;
    const entry = out.find((e) => e.source === row.source && e.platform === row.platform);
    if (entry) entry.kinds.push(row.kind);
    else out.push({ source: row.source, platform: row.platform, kinds: [row.kind] });
  }
  return out;
}

/** One alert kind of one platform. */
export interface AlertKindRef {
  platform: AlertPlatform;
  kind: string;
}

/** The kinds whose variant `uses`, platform by platform in the dashboard's order, kinds in key order. */
function kindsWhere(settings: AlertSettings, uses: (variant: AlertVariant) => boolean): AlertKindRef[] {
  return ALERT_PLATFORMS.flatMap((platform) =>
    Object.keys(settings[platform].variants)
      .sort()
      .filter((kind) => uses(settings[platform].variants[kind]))
      .map((kind) => ({ platform, kind })),
  );
}

/** The kinds of every platform that show or play the medium. */
export function mediaUsers(settings: AlertSettings, id: string): AlertKindRef[] {
  return kindsWhere(settings, (v) => v.mediaAssetId === id || v.chimeAssetId === id);
}

/**
 * The kinds whose picture or sound the library no longer holds, by the rule
 * the settings route refuses a save with: an uploaded or folder medium must
 * be listed with its kind; a starter medium is carried by the program.
 */
export function kindsMissingMedia(settings: AlertSettings, assets: readonly AlertMediaAsset[]): AlertKindRef[] {
  const held = (id: string | null | undefined, kind: AlertMediaAsset["kind"]) =>
    !id || id.startsWith(STARTER) || assets.some((a) => a.id === id && a.kind === kind);
  return kindsWhere(settings, (v) => !held(v.mediaAssetId, "image") || !held(v.chimeAssetId, "audio"));
}

/** The size limit of an upload of that kind the file passes, or the limit it is over. */
export function overLimit(file: Pick<File, "size">, kind: "image" | "audio", limits: AlertMediaLimits | undefined): number | null {
  if (!limits) return null;
  const max = kind === "image" ? limits.imageBytes : limits.audioBytes;
  return file.size > max ? max : null;
}

/**
 * Why a medium cannot be used, in the page's language: by the whole-file
 * check's code, else by the program's sentence when the page knows it, else
 * the sentence as the program wrote it.
 */
export function reasonByCode(code: string, message: string, t: Translate): string {
  const key = `alerts.unusable.${code}`;
  const text = t(key);
  if (code && text !== key) return text;
  return errorText("", message);
}

/** Why a folder file is unusable, in the page's language. */
export function unusableReason(file: UnusableMedia, t: Translate): string {
  return reasonByCode(file.reason.code, file.reason.message, t);
}

/**
 * A size over its limit beside the limit, as a streamer reads them. When both
 * round to the same text (a byte over 20 MB is "20 MB" too) the size is given
 * in bytes, so the sentence never reads "20 MB: at most 20 MB".
 */
export function overLimitTexts(size: number, max: number, language: string): { size: string; max: string } {
  const sizeText = fileSizeText(size, language);
  const maxText = fileSizeText(max, language);
  if (sizeText !== maxText) return { size: sizeText, max: maxText };
  return { size: byteCountText(size, language), max: maxText };
}

/**
 * Adds a picture or a sound to the media library. A file over the program's
 * limit is refused here in the page's words, before it is sent: the program
 * would only refuse it after the whole upload, in its own wording.
 */
export async function uploadAlertMedia(name: string, kind: "image" | "audio", file: File | null): Promise<AlertMediaAsset> {
  if (file) {
    const max = overLimit(file, kind, MEDIA_LIBRARY);
    const { size } = file;
    if (max !== null)
      throw new WordedError((language) => translator(language)(`alerts.mediaTooLarge.${kind}`, overLimitTexts(size, max, language)));
  }
  const form = new FormData();
  form.append("name", name);
  form.append("kind", kind);
  if (file) form.append("file", file);
  return api.alerts.addMedia(form);
}
