import { describe, expect, it } from "vitest";
import { translator } from "../../../lib/i18n";
import { newCommand, settingsWithTriggers, triggerLabel, triggersFromSettings, type TriggerForm } from "./chatTriggersForm";

const settings = {
  size: 0.13,
  chat: {
    enabled: false,
    globalCooldownSeconds: 0,
    userCooldownSeconds: 5,
    commands: [
      {
        impactEffect: { enabled: true, size: 2 },
        command: "!bomb",
        asset: "bomb",
        size: 0.13,
        count: 1,
        cooldownSeconds: 3,
        audience: "members",
        enabled: true,
        color: "#FFB347",
      },
    ],
    emoji: { enabled: true, firstOnly: true, membersOnly: true, includeStandard: false, size: null },
  },
  paidEmoji: { enabled: true, includeStandard: false, firstOnly: true, size: 0.2 },
  other: "kept",
};

describe("chat trigger form", () => {
  it("round-trips the records and keeps what it does not show", () => {
    const form = triggersFromSettings(settings);
    expect(form.commands[0].sizePercent).toBe("13");
    expect(form.emoji.sizePercent).toBe("");
    expect(form.paidEmoji.sizePercent).toBe("20");
    const back = settingsWithTriggers(settings, form, (f) => f);
    expect(back).toEqual(settings);
  });

  it("writes edits as numbers and an empty emoji size as null", () => {
    const form = triggersFromSettings(settings);
    form.commands[0] = { ...form.commands[0], command: " !pipe ", count: "4", sizePercent: "4,5" };
    form.commands.push(newCommand(form.commands));
    form.paidEmoji.sizePercent = " ";
    const back = settingsWithTriggers(settings, form, (f) => f) as typeof settings;
    expect(back.chat.commands[0]).toMatchObject({ command: "!pipe", count: 4, size: 0.045, impactEffect: { enabled: true, size: 2 } });
    expect(back.chat.commands[1]).toMatchObject({ command: "!throw2", asset: "spark", enabled: true });
    expect(back.paidEmoji.size).toBeNull();
  });

  it.each([
    ["globalCooldownSeconds", "Shared cooldown (seconds)", "Nghỉ chung (giây)"],
    ["userCooldownSeconds", "Per-viewer cooldown (seconds)", "Nghỉ mỗi người (giây)"],
    ["cooldownSeconds", "!bomb – Cooldown (seconds)", "!bomb – Nghỉ (giây)"],
    ["count", "!bomb – Objects", "!bomb – Số vật"],
    ["emojiSize", "Emoji in chat – Emoji size (%, empty = as above)", "Emoji trong chat – Kích thước emoji (%, trống = như trên)"],
    [
      "paidEmojiSize",
      "Emoji in paid messages – Emoji size (%, empty = as above)",
      "Emoji trong tin nhắn trả phí – Kích thước emoji (%, trống = như trên)",
    ],
  ])("refuses an unreadable %s under its own label", (box, en, vi) => {
    const form: TriggerForm = triggersFromSettings(settings);
    if (box === "globalCooldownSeconds" || box === "userCooldownSeconds") form[box] = "x";
    else if (box === "emojiSize") form.emoji.sizePercent = "x";
    else if (box === "paidEmojiSize") form.paidEmoji.sizePercent = "x";
    else form.commands[0] = { ...form.commands[0], [box]: "x" };
    for (const [language, label] of [
      ["en", en],
      ["vi", vi],
    ] as const) {
      const t = translator(language);
      expect(() => settingsWithTriggers(settings, form, (field, command) => triggerLabel(field, t, command))).toThrow(label);
    }
  });

  it("names the field whose number does not read", () => {
    const form = triggersFromSettings(settings);
    form.commands[0].count = "two";
    expect(() => settingsWithTriggers(settings, form, (f) => `field:${f}`)).toThrow("field:count");
  });
});
