// What the local deny list holds, as GET /api/music/deny-list answers it,
// and the lines the music card shows of it.
import type { MessageKey, Translate } from "../../../lib/i18n";
import type { UiLanguage } from "../../../lib/types";

export interface DenyListEviction {
  learntVideoId: string;
  evictedVideoIds: string[];
  at: number;
}

export interface DenyListStatus {
  loadStatus: "missing" | "loaded" | "corrupt" | "revision_mismatch" | "write_failed";
  recordings: number;
  referenceWindows: number;
  landmarks: number;
  evictedRecordings: number;
  generation: number;
  lastEviction: DenyListEviction | null;
  limits: { recordings: number; windows: number; landmarks: number };
  // `revision` names the fingerprint algorithm: not shown on purpose.
}

export interface DenyListLine {
  text: string;
  warn: boolean;
  testId: string;
}

const UNUSABLE: Partial<Record<DenyListStatus["loadStatus"], MessageKey>> = {
  corrupt: "music.denyList.corrupt",
  revision_mismatch: "music.denyList.revisionMismatch",
  write_failed: "music.denyList.writeFailed",
};

/** How full the list is, why it cannot be used, and which recordings the last full learn pushed out. */
export function denyListLines(status: DenyListStatus, t: Translate, language: UiLanguage): DenyListLine[] {
  const count = (n: number) => n.toLocaleString(language === "vi" ? "vi-VN" : "en-US");
  const lines: DenyListLine[] = [
    {
      text: t("music.denyList.holds", {
        recordings: count(status.recordings),
        windows: count(status.referenceWindows),
        windowLimit: count(status.limits.windows),
        landmarks: count(status.landmarks),
        landmarkLimit: count(status.limits.landmarks),
      }),
      warn: false,
      testId: "music-deny-list-holds",
    },
  ];
  const unusable = UNUSABLE[status.loadStatus];
  if (unusable) lines.push({ text: t(unusable), warn: true, testId: "music-deny-list-unusable" });
  const eviction = status.lastEviction;
  if (eviction && eviction.evictedVideoIds.length > 0) {
    lines.push({
      text: t("music.denyList.evicted", {
        learnt: eviction.learntVideoId,
        count: count(eviction.evictedVideoIds.length),
        evicted: eviction.evictedVideoIds.join(", "),
      }),
      warn: true,
      testId: "music-deny-list-evicted",
    });
  }
  return lines;
}
