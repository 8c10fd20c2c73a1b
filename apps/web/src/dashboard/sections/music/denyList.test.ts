import { describe, expect, it } from "vitest";
import { translator } from "../../../lib/i18n";
import { denyListLines, type DenyListStatus } from "./denyList";

const full: DenyListStatus = {
  loadStatus: "loaded",
  recordings: 13,
  referenceWindows: 65,
  landmarks: 478_676,
  evictedRecordings: 2,
  generation: 15,
  lastEviction: { learntVideoId: "dQw4w9WgXcQ", evictedVideoIds: ["denied00000", "denied00001"], at: 1_766_000_000 },
  limits: { recordings: 256, windows: 256, landmarks: 500_000 },
};

describe("deny list on the music card", () => {
  it("tells how full the list is and which recordings a learn pushed out, in the page's language", () => {
    const vi = denyListLines(full, translator("vi"), "vi");
    expect(vi.map((l) => l.testId)).toEqual(["music-deny-list-holds", "music-deny-list-evicted"]);
    expect(vi[0].text).toContain("478.676/500.000");
    expect(vi[1].text).toContain("dQw4w9WgXcQ");
    expect(vi[1].text).toContain("denied00000, denied00001");
    expect(vi[1].warn).toBe(true);
    const en = denyListLines(full, translator("en"), "en");
    expect(en[0].text).toContain("478,676/500,000");
    expect(en[1].text).toContain("pushed out the 2 oldest");
  });
  it("warns of a list that cannot be used and says nothing of evictions that did not happen", () => {
    const cases: [DenyListStatus["loadStatus"], string[]][] = [
      ["missing", ["music-deny-list-holds"]],
      ["corrupt", ["music-deny-list-holds", "music-deny-list-unusable"]],
      ["revision_mismatch", ["music-deny-list-holds", "music-deny-list-unusable"]],
      ["write_failed", ["music-deny-list-holds", "music-deny-list-unusable"]],
    ];
    for (const [loadStatus, ids] of cases) {
      const lines = denyListLines({ ...full, loadStatus, lastEviction: null }, translator("en"), "en");
      expect(lines.map((l) => l.testId)).toEqual(ids);
    }
  });
});
