import { describe, expect, it } from "vitest";
import { defaultRule, type EmoteWallRule, type EmoteWallSettings } from "../../../lib/emoteWall";
import { checkSettings, dragArea } from "./ruleCheck";

const settings = (rules: Partial<EmoteWallRule>[], over: Partial<EmoteWallSettings> = {}): EmoteWallSettings => ({
  enabled: true,
  firstMatch: true,
  maxActive: 80,
  rules: rules.map((r, i) => ({ ...defaultRule(`rule-${i}`), ...r })),
  ...over,
});

describe("emote wall editor's bounds", () => {
  it("refuses what the program refuses, with its code, naming the rule and field", () => {
    const cases: [string, EmoteWallSettings, string | null, number | null, string | null][] = [
      ["default rule", settings([{}]), null, null, null],
      ["no rules at 80", settings([]), null, null, null],
      ["maxActive 9", settings([], { maxActive: 9 }), "emote_wall_limits", null, "maxActive"],
      ["maxActive 161", settings([], { maxActive: 161 }), "emote_wall_limits", null, "maxActive"],
      ["65 rules", settings(Array.from({ length: 65 }, () => ({}))), "emote_wall_limits", null, "rules"],
      ["ids a and A", settings([{ id: "a" }, { id: "A" }]), null, null, null],
      ["ids a and a", settings([{ id: "a" }, { id: "a" }]), "emote_wall_rule", 1, "id"],
      ["id of 64 bytes", settings([{ id: "x".repeat(64) }]), null, null, null],
      ["id of 33 two-byte letters", settings([{ id: "đ".repeat(33) }]), "emote_wall_rule", 0, "id"],
      ["name of 161 bytes", settings([{ name: "n".repeat(161) }]), "emote_wall_rule", 0, "name"],
      ["audience all", settings([{ audience: "all" }]), "emote_wall_source", 0, "audience"],
      ["trigger first", settings([{ trigger: "foo", count: 0 }]), "emote_wall_trigger", 0, "trigger"],
      ["bounce 101", settings([{ bounce: 101 }]), "emote_wall_motion", 0, "bounce"],
      ["image a/b", settings([{ imageId: "a/b" }]), "emote_wall_media", 0, "imageId"],
      ["sound a\\b", settings([{ soundId: "a\\b" }]), "emote_wall_media", 0, "soundId"],
      ["image with a tab, rule off", settings([{ imageId: "a\tb", enabled: false }]), "emote_wall_media", 0, "imageId"],
      ["count 40 and duration 0.4", settings([{ count: 40, duration: 0.4 }]), null, null, null],
      ["count 41", settings([{ count: 41 }]), "emote_wall_range", 0, "count"],
      ["duration 0.39", settings([{ duration: 0.39 }]), "emote_wall_range", 0, "duration"],
      ["empty stagger box", settings([{ stagger: Number.NaN }]), "emote_wall_range", 0, "stagger"],
      ["user wait 3601", settings([{ userCooldown: 3601 }]), "emote_wall_range", 0, "userCooldown"],
      ["x 50 w 50.0005", settings([{ area: { x: 50, y: 0, w: 50.0005, h: 100 } }]), null, null, null],
      ["x 50 w 51", settings([{ area: { x: 50, y: 0, w: 51, h: 100 } }]), "emote_wall_area", 0, "area"],
      ["w 0.5", settings([{ area: { x: 0, y: 0, w: 0.5, h: 100 } }]), "emote_wall_area", 0, "area"],
      ["contains, blank, off", settings([{ trigger: "contains", pattern: "", enabled: false }]), null, null, null],
      ["contains, three spaces", settings([{ trigger: "contains", pattern: "   " }]), "emote_wall_pattern_required", 0, "pattern"],
      ["any emoji, no words", settings([{ trigger: "any_emoji", pattern: "" }]), null, null, null],
      ["picture, none, off", settings([{ content: "image", enabled: false }]), null, null, null],
      ["picture, none", settings([{}, { content: "image" }]), "emote_wall_image_required", 1, "imageId"],
    ];
    for (const [what, doc, code, rule, field] of cases) {
      const found = checkSettings(doc);
      expect([what, found?.code ?? null, found?.rule ?? null, found?.field ?? null]).toEqual([what, code, rule, field]);
    }
  });

  it("keeps a dragged area inside the overlay", () => {
    const area = { x: 10, y: 10, w: 50, h: 40 };
    expect(dragArea(area, "move", 80, -30)).toEqual({ x: 50, y: 0, w: 50, h: 40 });
    expect(dragArea(area, "resize", 80, -60)).toEqual({ x: 10, y: 10, w: 90, h: 1 });
    expect(dragArea(area, "move", 3.14159, 0).x).toBe(13.1);
  });
});
