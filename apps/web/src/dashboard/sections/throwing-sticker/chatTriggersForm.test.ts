import { describe, expect, it } from "vitest";
import { newCommand, settingsWithTriggers, triggersFromSettings } from "./chatTriggersForm";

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

  it("names the field whose number does not read", () => {
    const form = triggersFromSettings(settings);
    form.commands[0].count = "two";
    expect(() => settingsWithTriggers(settings, form, (f) => `field:${f}`)).toThrow("field:count");
  });
});
