import { describe, expect, it } from "vitest";
import {
  captureStep,
  newTier,
  reviewedClipFrom,
  settingsBody,
  videoFromLink,
  wholeNumber,
  type MusicSettings,
  type ReviewForm,
} from "./musicSettings";

describe("music settings page", () => {
  const press = (key: string, code: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) =>
    captureStep({ key, code, ctrlKey: false, altKey: false, shiftKey: false, ...mods });

  it("records the combinations the program accepts, modifiers first", () => {
    expect(press("F9", "F9")).toEqual({ kind: "binding", binding: "F9" });
    expect(press("F5", "F5", { shiftKey: true, ctrlKey: true })).toEqual({ kind: "binding", binding: "Ctrl+Shift+F5" });
    expect(press("F24", "F24")).toEqual({ kind: "binding", binding: "F24" });
    expect(press("k", "KeyK", { altKey: true })).toEqual({ kind: "binding", binding: "Alt+K" });
    expect(press("&", "Digit7", { shiftKey: true, ctrlKey: true })).toEqual({ kind: "binding", binding: "Ctrl+Shift+7" });
    expect(press("F12", "F12")).toEqual({ kind: "wait" });
    expect(press("A", "KeyA", { shiftKey: true })).toEqual({ kind: "wait" });
    expect(press("k", "KeyK")).toEqual({ kind: "wait" });
    expect(press("Control", "ControlLeft", { ctrlKey: true })).toEqual({ kind: "wait" });
    expect(press("Escape", "Escape")).toEqual({ kind: "cancel" });
  });

  it("sends the whole document, keys it does not show included", () => {
    const stored: MusicSettings = {
      schemaVersion: 1,
      enabled: true,
      tiers: [{ id: "base", enabled: true, thresholdVnd: "20000", clipSeconds: 5, copyrightGuard: true }],
      design: "neon",
      volume: 40,
      unguardedAcknowledged: false,
      reviewedClips: [
        {
          videoId: "dQw4w9WgXcQ",
          startSeconds: 0,
          endSeconds: 30,
          referenceUrl: "https://example.com/r",
          decision: "block",
          validUntil: "2027-01-01T00:00:00Z",
          rightsConfirmed: false,
          attribution: "",
        },
      ],
      skipHotkey: { enabled: true, binding: "Ctrl+F8" },
    };
    const body = settingsBody({ ...stored, tiers: [...stored.tiers, newTier(stored.tiers)] });
    expect(Object.keys(body)).toEqual(Object.keys(stored));
    expect(body.reviewedClips).toEqual(stored.reviewedClips);
    expect(body.skipHotkey).toEqual(stored.skipHotkey);
    expect(body.tiers[1]).toMatchObject({ id: "tier-2", thresholdVnd: "40000", copyrightGuard: true });
    expect(wholeNumber("70", 0, 100)).toBe(70);
    expect(wholeNumber("101", 0, 100)).toBeNull();
    expect(wholeNumber("7.5", 0, 100)).toBeNull();
  });

  it("reads a video link as the program reads a request's link", () => {
    const id = "dQw4w9WgXcQ";
    const cases: [string, { start: number | null; ref: string } | null][] = [
      [`https://www.youtube.com/watch?v=${id}&t=1m30s`, { start: 90, ref: `https://www.youtube.com/watch?v=${id}&t=1m30s` }],
      [`youtu.be/${id}?t=45`, { start: 45, ref: `https://youtu.be/${id}?t=45` }],
      [`http://m.youtube.com/shorts/${id}/`, { start: null, ref: `https://m.youtube.com/shorts/${id}/` }],
      [
        `https://www.youtube-nocookie.com/embed/${id}#t=1:02:03`,
        { start: 3723, ref: `https://www.youtube-nocookie.com/embed/${id}#t=1:02:03` },
      ],
      [`https://youtube.com/watch?v=${id}&t=10&start=20`, { start: null, ref: `https://youtube.com/watch?v=${id}&t=10&start=20` }],
      [`https://youtube.com/watch?v=${id}&v=${id}`, null],
      [`https://youtu.be/${id}?v=${id}`, null],
      [`https://example.com/watch?v=${id}`, null],
      [`https://youtube.com:8443/watch?v=${id}`, null],
      [`https://user@youtube.com/watch?v=${id}`, null],
      [`https://www.youtube-nocookie.com/watch?v=${id}`, null],
      [`https://youtube.com/watch?v=${id.slice(1)}`, null],
      [`https://youtube.com/clip/${id}`, null],
      [`ftp://youtube.com/watch?v=${id}`, null],
    ];
    for (const [link, want] of cases) {
      const got = videoFromLink(link);
      expect(got && { start: got.startSeconds, ref: got.referenceUrl }, link).toEqual(want);
      if (got) expect(got.videoId).toBe(id);
    }
  });

  it("makes a reviewed clip the program accepts, or names what is wrong", () => {
    const form: ReviewForm = {
      link: "https://youtu.be/dQw4w9WgXcQ?t=30",
      start: "",
      end: "",
      decision: "block",
      validUntil: "2027-06-01",
      rightsConfirmed: false,
      attribution: "  Tác giả  ",
    };
    const clip = reviewedClipFrom(form, []);
    expect(clip).toMatchObject({ videoId: "dQw4w9WgXcQ", startSeconds: 30, endSeconds: 86400, decision: "block", attribution: "Tác giả" });
    if (typeof clip === "string") throw new Error(clip);
    expect(clip.validUntil).toMatch(/^2027-06-0[12]T\d{2}:\d{2}:\d{2}Z$/);
    expect(Object.keys(clip)).toEqual([
      "videoId",
      "startSeconds",
      "endSeconds",
      "referenceUrl",
      "decision",
      "validUntil",
      "rightsConfirmed",
      "attribution",
    ]);
    expect(reviewedClipFrom({ ...form, start: "1:00", end: "2:30" }, [])).toMatchObject({ startSeconds: 60, endSeconds: 150 });
    const problems: [Partial<ReviewForm>, string][] = [
      [{ link: "https://example.com/x" }, "link"],
      [{ start: "1:75" }, "start"],
      [{ end: "24:00:01" }, "end"],
      [{ start: "90", end: "1:30" }, "span"],
      [{ validUntil: "" }, "validUntil"],
      [{ attribution: "hai\ndòng" }, "attribution"],
      [{ attribution: "a".repeat(513) }, "attribution"],
    ];
    for (const [change, problem] of problems) expect(reviewedClipFrom({ ...form, ...change }, []), problem).toBe(problem);
    expect(
      reviewedClipFrom(
        form,
        Array.from({ length: 256 }, () => clip),
      ),
    ).toBe("tooMany");
  });
});
