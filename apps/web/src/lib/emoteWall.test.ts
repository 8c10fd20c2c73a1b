import { describe, expect, it } from "vitest";
import {
  allowedEmoteUrl,
  effectPlan,
  itemPath,
  reconnectDelayMs,
  seededRandom,
  shouldPlay,
  type EmoteWallEffect,
  type EmoteWallRule,
} from "./emoteWall";

const rule: EmoteWallRule = {
  id: "gg", content: "chat", imageId: "", soundId: "", mode: "float", launchSide: "both", count: 3,
  countMode: "per_message", duration: 4, size: 72, sizeVariation: 25, speed: 1, spread: 65, rotation: 25,
  opacity: 100, stagger: 2, volume: 50, area: { x: 0, y: 0, w: 100, h: 100 },
};
const noto = "https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png";
const effect = (over: Partial<EmoteWallEffect>, r: Partial<EmoteWallRule> = {}): EmoteWallEffect => ({
  type: "effect", id: 7, at: 10_000, rule: { ...rule, ...r },
  emotes: [{ id: "a", label: "Emoji", url: noto, member: false }, { id: "b", label: "Emoji", url: "https://example.com/x.png", member: false }],
  ...over,
});

describe("emote wall page rules", () => {
  it("backs off from 500 ms to 10 s", () => {
    expect([0, 1, 2, 4, 5, 9].map(reconnectDelayMs)).toEqual([500, 1000, 2000, 8000, 10_000, 10_000]);
  });

  it("plays only enabled or preview effects inside the drift window", () => {
    const cases: [Partial<EmoteWallEffect>, boolean, number, boolean][] = [
      [{}, true, 10_000, true],
      [{}, false, 10_000, false],
      [{ preview: true }, false, 10_000, true],
      [{}, true, 13_001, false],
      [{}, true, 4_999, false],
      [{}, true, 5_000, true],
    ];
    for (const [over, enabled, now, played] of cases) expect(shouldPlay(effect(over), enabled, now)).toBe(played);
  });

  it("takes only allowed pictures and multiplies per emoji", () => {
    expect(allowedEmoteUrl("https://lh3.googleusercontent.com/x")).toBe(true);
    expect(allowedEmoteUrl("http://yt3.ggpht.com/x")).toBe(false);
    expect(allowedEmoteUrl("javascript:alert(1)")).toBe(false);
    expect(effectPlan(effect({}), () => null)).toEqual({ pictures: [noto], count: 3 });
    expect(effectPlan(effect({}, { countMode: "per_emoji", count: 40 }), () => null).count).toBe(40);
    expect(effectPlan(effect({}, { content: "image", imageId: "m1" }), (id) => `/api/alerts/media/${id}`).pictures)
      .toEqual(["/api/alerts/media/m1"]);
    expect(effectPlan(effect({}, { content: "image", imageId: "gone" }), () => null).pictures).toEqual([]);
  });

  it("places an effect alike for the same id and caps the stagger at 5 s", () => {
    const a = itemPath(rule, 3, seededRandom(7));
    const b = itemPath(rule, 3, seededRandom(7));
    expect(a).toEqual(b);
    expect(itemPath(rule, 3, seededRandom(8))).not.toEqual(a);
    expect(a.delayMs).toBe(5_000);
  });
});
