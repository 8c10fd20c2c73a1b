import { describe, expect, it } from "vitest";
import { MASK, saveBody, TEXT_FIELDS } from "./ConnectorSettingsPanel";
import { listPath } from "./RawFrameInspector";

describe("connector settings form", () => {
  it("sends every field back, masks included, so a masked address is kept", () => {
    const body = saveBody("onecomme", { streamlabsAlertBoxUrl: MASK });
    expect(body.youtubeProvider).toBe("onecomme");
    expect(body.streamlabsAlertBoxUrl).toBe(MASK);
    expect(Object.keys(body)).toHaveLength(TEXT_FIELDS.length + 1);
  });
});

describe("raw-frame list", () => {
  it("filters by the trimmed source and always sends a limit", () => {
    expect(listPath(" wescan ", 200)).toBe("/api/debug/raw-logs?source=wescan&limit=200");
    expect(listPath("", 5)).toBe("/api/debug/raw-logs?limit=5");
  });
});

import { accountErrorText, accountStateText, type YoutubeAccountStatus } from "./YoutubeAccountCard";
import { translator } from "../../lib/i18n";

describe("YouTube account card", () => {
  const t = translator("vi");
  const base: YoutubeAccountStatus = {
    available: true,
    authorized: false,
    pending: false,
    reauthRequired: false,
    channelTitle: null,
    generation: 1,
    sourceActive: true,
    savedVideoId: null,
    discoveredVideoId: null,
    error: null,
  };
  it("says pending before signed in and names the channel once signed in", () => {
    expect(accountStateText(t, { ...base, pending: true })).toBe("Đang chờ đăng nhập Google trong trình duyệt…");
    expect(accountStateText(t, { ...base, authorized: true, channelTitle: "Kênh A" })).toBe("Đã kết nối kênh: Kênh A");
    expect(accountStateText(t, { ...base, available: false, pending: true })).toBe(
      "Bản app này chưa được cấu hình đăng nhập Google.",
    );
  });
  it("gives known codes their text and unknown codes the default with the code", () => {
    expect(accountErrorText(t, "youtube_web_no_live_stream")).toBe("Kênh chưa có buổi live nào đang phát.");
    expect(accountErrorText(t, "youtube_oauth_broker_failed")).toContain("youtube_oauth_broker_failed");
  });
});
