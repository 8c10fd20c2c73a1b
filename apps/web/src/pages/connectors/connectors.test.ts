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

import { expectedSource, sessionErrorText, sessionStateText, shouldPoll, type YoutubeWebSessionStatus } from "./YoutubeWebSessionCard";

describe("YouTube Web session card", () => {
  const t = translator("vi");
  const base: YoutubeWebSessionStatus = {
    supported: true, remembered: false, browserOpen: false, signedIn: false, loginInProgress: false,
    generation: 5, state: "anonymous", error: null,
  };

  it("sends the channel when the source is a channel, else the saved video id", () => {
    const cases: [YoutubeWebSessionStatus | null, string | null, string | null, string | null][] = [
      [base, null, "dQw4w9WgXcQ", "dQw4w9WgXcQ"],
      [base, "  ", "dQw4w9WgXcQ", "dQw4w9WgXcQ"],
      [base, "https://www.youtube.com/@kenh", "dQw4w9WgXcQ", "https://www.youtube.com/@kenh"],
      [{ ...base, channelUrl: "https://www.youtube.com/channel/UC0123456789abcdefghij_-" }, "youtube.com/@kenh", null,
        "https://www.youtube.com/channel/UC0123456789abcdefghij_-"],
      [null, null, null, null],
    ];
    for (const [status, channel, video, expected] of cases) expect(expectedSource(status, channel, video)).toBe(expected);
  });

  it("shows the program's own texts and polls only while the session moves", () => {
    expect(sessionErrorText(t, "youtube_web_session_source_changed")).toBe(
      "Nguồn YouTube đã đổi ở tab khác. Tải lại trang Nguồn rồi thử lại.",
    );
    expect(sessionErrorText(t, "youtube_oauth_broker_failed")).toBe("Chưa mở được phiên YouTube. Cập nhật trình duyệt rồi kết nối lại.");
    // A refused owned profile tells its own reason, the unlisted ones by their code.
    expect(sessionErrorText(t, "youtube_browser_profile_owner_invalid")).toContain("thư mục dữ liệu khác");
    expect(sessionErrorText(t, "youtube_browser_profile_tree_invalid")).toContain("(mã youtube_browser_profile_tree_invalid)");
    expect(sessionStateText(t, { ...base, state: "no_such_state" })).toBe("Phiên YouTube gặp lỗi.");
    expect(sessionStateText(t, { ...base, supported: false })).toContain("Cốc Cốc");
    expect(shouldPoll({ ...base, state: "opening" })).toBe(true);
    expect(shouldPoll({ ...base, state: "connected", loginInProgress: true })).toBe(true);
    expect(shouldPoll({ ...base, state: "connected" })).toBe(false);
  });
});
