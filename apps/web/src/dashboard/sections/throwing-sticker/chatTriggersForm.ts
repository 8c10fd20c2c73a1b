// The chat commands, chat emoji and paid emoji records as the dashboard
// edits them. Each command keeps the keys the page does not show (its impact
// effect) as it was read; the program checks the ranges and answers a
// refusal in words.
import { isObject } from "../../../lib/envelope";
import type { Translate } from "../../../lib/i18n";
import { percentText, readNumber, type ThrowingSettings } from "./form";

export interface CommandForm {
  command: string;
  asset: string;
  sizePercent: string;
  count: string;
  cooldownSeconds: string;
  audience: string;
  enabled: boolean;
  color: string;
  rest: Record<string, unknown>;
}

export interface EmojiForm {
  enabled: boolean;
  firstOnly: boolean;
  membersOnly: boolean;
  includeStandard: boolean;
  sizePercent: string; // empty: the document's size
}

export interface TriggerForm {
  chatEnabled: boolean;
  globalCooldownSeconds: string;
  userCooldownSeconds: string;
  commands: CommandForm[];
  emoji: EmojiForm;
  paidEmoji: Omit<EmojiForm, "membersOnly">;
}

const record = (value: unknown): Record<string, unknown> => (isObject(value) ? value : {});
const num = (value: unknown, fallback: number) => (typeof value === "number" ? value : fallback);
const text = (value: unknown, fallback: string) => (typeof value === "string" ? value : fallback);
const optionalPercent = (value: unknown) => (typeof value === "number" ? percentText(value) : "");

export function newCommand(existing: CommandForm[]): CommandForm {
  let n = existing.length + 1;
  while (existing.some((c) => c.command === `!throw${n}`)) n += 1;
  return {
    command: `!throw${n}`,
    asset: "spark",
    sizePercent: "13",
    count: "1",
    cooldownSeconds: "0",
    audience: "everyone",
    enabled: true,
    color: "#ffb347",
    rest: {},
  };
}

export function triggersFromSettings(s: ThrowingSettings): TriggerForm {
  const chat = record(s.chat);
  const emoji = record(chat.emoji);
  const paid = record(s.paidEmoji);
  const commands = Array.isArray(chat.commands) ? chat.commands.map(record) : [];
  return {
    chatEnabled: chat.enabled === true,
    globalCooldownSeconds: String(num(chat.globalCooldownSeconds, 0)),
    userCooldownSeconds: String(num(chat.userCooldownSeconds, 0)),
    commands: commands.map((c) => {
      const { command, asset, size, count, cooldownSeconds, audience, enabled, color, ...rest } = c;
      return {
        command: text(command, ""),
        asset: text(asset, "spark"),
        sizePercent: percentText(num(size, 0.13)),
        count: String(num(count, 1)),
        cooldownSeconds: String(num(cooldownSeconds, 0)),
        audience: text(audience, "everyone"),
        enabled: enabled === true,
        color: text(color, "#ffb347"),
        rest,
      };
    }),
    emoji: {
      enabled: emoji.enabled === true,
      firstOnly: emoji.firstOnly !== false,
      membersOnly: emoji.membersOnly !== false,
      includeStandard: emoji.includeStandard === true,
      sizePercent: optionalPercent(emoji.size),
    },
    paidEmoji: {
      enabled: paid.enabled !== false,
      firstOnly: paid.firstOnly !== false,
      includeStandard: paid.includeStandard === true,
      sizePercent: optionalPercent(paid.size),
    },
  };
}

/** The boxes of the trigger records that hold a number. */
export type TriggerField = "globalCooldown" | "userCooldown" | "size" | "count" | "cooldown" | "emojiSize" | "paidEmojiSize";

/**
 * A number box's name in a refusal, as the page labels it: a command's boxes
 * after the command's text, the two emoji sizes after their fieldset's title.
 */
export function triggerLabel(field: TriggerField, t: Translate, command?: string): string {
  switch (field) {
    case "globalCooldown":
      return t("throwingChat.globalCooldown");
    case "userCooldown":
      return t("throwingChat.userCooldown");
    case "emojiSize":
      return `${t("throwingChat.emoji")} – ${t("throwingChat.emojiSize")}`;
    case "paidEmojiSize":
      return `${t("throwingChat.paidEmoji")} – ${t("throwingChat.emojiSize")}`;
    default:
      return `${command ?? ""} – ${t(`throwingChat.${field}`)}`;
  }
}

/**
 * The document with the trigger records replaced; `label` names a box whose
 * number does not read (with the command's text for a command's box).
 */
export function settingsWithTriggers(
  base: ThrowingSettings,
  form: TriggerForm,
  label: (field: TriggerField, command?: string) => string,
): ThrowingSettings {
  const whole = (value: string, field: TriggerField, command?: string) => readNumber(value, label(field, command), true);
  const fraction = (value: string, field: TriggerField, command?: string) =>
    Math.round((readNumber(value, label(field, command), false) / 100) * 1e6) / 1e6;
  const optionalFraction = (value: string, field: TriggerField) => (value.trim() === "" ? null : fraction(value, field));
  const chat = record(base.chat);
  return {
    ...base,
    chat: {
      ...chat,
      enabled: form.chatEnabled,
      globalCooldownSeconds: whole(form.globalCooldownSeconds, "globalCooldown"),
      userCooldownSeconds: whole(form.userCooldownSeconds, "userCooldown"),
      commands: form.commands.map((c) => ({
        ...c.rest,
        command: c.command.trim(),
        asset: c.asset,
        size: fraction(c.sizePercent, "size", c.command.trim()),
        count: whole(c.count, "count", c.command.trim()),
        cooldownSeconds: whole(c.cooldownSeconds, "cooldown", c.command.trim()),
        audience: c.audience,
        enabled: c.enabled,
        color: c.color,
      })),
      emoji: {
        enabled: form.emoji.enabled,
        firstOnly: form.emoji.firstOnly,
        membersOnly: form.emoji.membersOnly,
        includeStandard: form.emoji.includeStandard,
        size: optionalFraction(form.emoji.sizePercent, "emojiSize"),
      },
    },
    paidEmoji: {
      enabled: form.paidEmoji.enabled,
      includeStandard: form.paidEmoji.includeStandard,
      firstOnly: form.paidEmoji.firstOnly,
      size: optionalFraction(form.paidEmoji.sizePercent, "paidEmojiSize"),
    },
  };
}
