// The throwing sticker's settings as the dashboard edits them. The form holds
// the fields the page shows as texts and flags; a save sends the whole
// document the program answered, with those fields replaced, so keys the
// page does not edit (calibrations, layouts, chat commands) go back as read.

import { isObject } from "../../../lib/envelope";
import { THROWING_STICKER } from "../../../generated/documentRules";

export type ThrowingSettings = Record<string, unknown>;

/** The top of the recoil's scale, as the program bounds it. */
const RECOIL_MAX = THROWING_STICKER.values.recoil.max;

export interface ThrowingStatus {
  revision: number;
  settings: ThrowingSettings;
  state: string;
  ready: boolean;
  queued: number;
  skipped: number;
  reason: string;
  outputs: number;
  chatAvailable: boolean;
  chatAccepted?: number;
  chatRejected?: number;
  emojiAccepted?: number;
  paidEmojiAccepted?: number;
  emojiStatus?: string;
}

export interface ThrowingForm {
  enabled: boolean;
  software: string;
  count: string;
  sizePercent: string;
  durationMs: string;
  direction: string;
  superStickerEnabled: boolean;
  donationEnabled: boolean;
  pricePerStickerVnd: string;
  soundEnabled: boolean;
  volumePercent: string;
  preset: string;
  recoilPercent: string;
  vtsPort: string;
  warudoPort: string;
  vmcEnabled: boolean;
  vmcReceivePort: string;
  vmcSendPort: string;
}

/** What a part of the settings form is given: the form, and the change of some of its fields. */
export interface ThrowingFieldsProps {
  form: ThrowingForm;
  onChange: (change: Partial<ThrowingForm>) => void;
}

/** The shown percentage of a fraction, without float noise (0.13 → "13"). */
export function percentText(fraction: number, scale = 100): string {
  return String(Math.round(fraction * scale * 100) / 100);
}

const num = (value: unknown, fallback: number) => (typeof value === "number" ? value : fallback);
const flag = (value: unknown) => value === true;
const text = (value: unknown, fallback: string) => (typeof value === "string" ? value : fallback);
const record = (value: unknown): Record<string, unknown> => (isObject(value) ? value : {});

export function formFromSettings(s: ThrowingSettings): ThrowingForm {
  const sound = record(s.impactSound);
  return {
    enabled: flag(s.enabled),
    software: text(s.software, "vtube_studio"),
    count: String(num(s.count, 1)),
    sizePercent: percentText(num(s.size, 0.13)),
    durationMs: String(num(s.durationMs, 700)),
    direction: text(s.direction, "both"),
    superStickerEnabled: flag(s.superStickerEnabled),
    donationEnabled: flag(s.donationEnabled),
    pricePerStickerVnd: String(num(s.pricePerStickerVnd, 1000)),
    soundEnabled: flag(sound.enabled),
    volumePercent: percentText(num(sound.volume, 0.45)),
    preset: text(sound.preset, "pop"),
    // The dashboard shows the recoil on its whole scale as 0–100%.
    recoilPercent: percentText(num(s.recoil, 0.9), 100 / RECOIL_MAX),
    vtsPort: String(num(s.vtsPort, 8001)),
    warudoPort: String(num(s.warudoPort, 19192)),
    vmcEnabled: flag(s.vmcEnabled),
    vmcReceivePort: String(num(s.vmcReceivePort, 39540)),
    vmcSendPort: String(num(s.vmcSendPort, 39541)),
  };
}

/** A number typed into a field; `whole` refuses fractions. Throws the field's label when it does not read. */
export function readNumber(value: string, field: string, whole: boolean): number {
  const trimmed = value.trim().replace(",", ".");
  const pattern = whole ? /^\d+$/ : /^\d+(\.\d+)?$/;
  if (!pattern.test(trimmed)) throw new RangeError(field);
  return Number(trimmed);
}

/**
 * The document to save. `label` names each field for the refusal of a value
 * that does not read (the program checks the ranges and answers in words).
 */
export function settingsFromForm(
  base: ThrowingSettings,
  form: ThrowingForm,
  label: (field: keyof ThrowingForm) => string,
): ThrowingSettings {
  const whole = (field: keyof ThrowingForm) => readNumber(String(form[field]), label(field), true);
  const fraction = (field: keyof ThrowingForm, scale = 100) =>
    Math.round((readNumber(String(form[field]), label(field), false) / scale) * 1e6) / 1e6;
  return {
    ...base,
    enabled: form.enabled,
    software: form.software,
    count: whole("count"),
    size: fraction("sizePercent"),
    durationMs: whole("durationMs"),
    direction: form.direction,
    superStickerEnabled: form.superStickerEnabled,
    donationEnabled: form.donationEnabled,
    pricePerStickerVnd: whole("pricePerStickerVnd"),
    impactSound: { ...record(base.impactSound), enabled: form.soundEnabled, volume: fraction("volumePercent"), preset: form.preset },
    recoil: Math.round(readNumber(form.recoilPercent, label("recoilPercent"), false) * RECOIL_MAX * 1e4) / 1e6,
    vtsPort: whole("vtsPort"),
    warudoPort: whole("warudoPort"),
    vmcEnabled: form.vmcEnabled,
    vmcReceivePort: whole("vmcReceivePort"),
    vmcSendPort: whole("vmcSendPort"),
  };
}
