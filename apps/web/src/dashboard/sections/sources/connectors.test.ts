import { describe, expect, it } from "vitest";
import { CONNECTOR_SETTINGS } from "../../../generated/documentRules";
import { clearedFields, MASK, refusalText, refusedField, saveBody, TEXT_FIELDS } from "./connectorSettings";
import { rawFramesPath as listPath } from "../../../lib/endpoints";
import { FRAME_SOURCES, readLimit, sourceName } from "./RawFrameInspector";

describe("connector settings form", () => {
  it("sends every field back, masks included, so a masked address is kept", () => {
    const body = saveBody("onecomme", { streamlabsAlertBoxUrl: MASK });
    expect(body.youtubeProvider).toBe("onecomme");
    expect(body.streamlabsAlertBoxUrl).toBe(MASK);
    expect(Object.keys(body)).toHaveLength(TEXT_FIELDS.length + 1);
  });

  it("asks before removing only the boxes whose emptying removes a saved value", () => {
    const saved = { streamlabsAlertBoxUrl: MASK, gankOverlayUrl: MASK, streamElementsWidgetUrl: MASK, youtubeWebUrl: "" };
    const now = { streamlabsAlertBoxUrl: "  ", gankOverlayUrl: MASK, streamElementsWidgetUrl: "", youtubeWebUrl: "" };
    // An emptied StreamElements widget is kept by the program: nothing is removed there.
    expect(clearedFields(saved, now)).toEqual(["streamlabsAlertBoxUrl"]);
    expect(clearedFields(saved, saved)).toEqual([]);
  });

  it("turns each refusal of the program into a sentence naming its source and box", () => {
    const vi = translator("vi");
    // Each address field's refusal, as the program's table gives it, and words of its sentence.
    const cases: [keyof typeof CONNECTOR_SETTINGS.refusals, string][] = [
      ["youtubeWebChannelUrl", "YouTube – Link kênh"],
      ["youtubeWebUrl", "YouTube – Link buổi live"],
      ["wescanBannerUrl", "WeScan – Link banner"],
      ["streamElementsWidgetUrl", "StreamElements – Link widget"],
      ["streamlabsTippingAlertBoxUrl", "Tipping"],
      ["streamlabsAlertBoxUrl", "Streamlabs – Link Alert Box chưa"],
      ["oneCommeLocalUrl", "OneComme – Địa chỉ OneComme"],
      ["gankOverlayUrl", "Gank – Link overlay"],
      ["zypageAllUrl", "ZyPage – Link overlay"],
    ];
    expect(cases.map(([field]) => field).sort()).toEqual(Object.keys(CONNECTOR_SETTINGS.refusals).sort());
    for (const [field, words] of cases) {
      const message = CONNECTOR_SETTINGS.refusals[field];
      expect(refusedField(` ${message} `), message).toBe(field);
      expect(refusalText(vi, field)).toContain(words);
    }
    expect(refusedField("Dữ liệu gửi lên quá lớn.")).toBeNull();
    expect(refusalText(translator("en"), "gankOverlayUrl")).toBe(
      "Gank – Overlay link is not right. Paste a link like https://stream.gank.gg/…, or leave it empty.",
    );
  });
});

describe("raw-frame list", () => {
  it("filters by the trimmed source and always sends a limit", () => {
    expect(listPath(" wescan ", 200)).toBe("/api/debug/raw-logs?source=wescan&limit=200");
    expect(listPath("", 5)).toBe("/api/debug/raw-logs?limit=5");
  });

  it("keeps the row count within the route's bounds", () => {
    const cases: [string, number | null][] = [
      ["1", 1],
      [" 5000 ", 5000],
      ["0", null],
      ["5001", null],
      ["2.5", null],
      ["-3", null],
      ["", null],
    ];
    for (const [text, rows] of cases) expect(readLimit(text), text).toBe(rows);
  });

  it("names every source as the streamer knows it", () => {
    const t = translator("vi");
    for (const source of FRAME_SOURCES) expect(sourceName(t, source)).not.toMatch(/_/);
    expect(sourceName(t, "streamlabs_tipping")).toBe("Streamlabs Tipping");
    expect(sourceName(t, "new_platform")).toBe("Nguồn khác");
  });
});

import { accountErrorText, accountFailureText, accountStateText, type YoutubeAccountStatus } from "./YoutubeAccountCard";
import { translator } from "../../../lib/i18n";
import { ApiError } from "../../../lib/api";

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
    expect(accountStateText(t, { ...base, available: false, pending: true })).toBe("Bản app này chưa được cấu hình đăng nhập Google.");
  });
  it("gives every code a sentence and never shows the code itself", () => {
    expect(accountErrorText(t, "youtube_web_no_live_stream")).toBe("Kênh chưa có buổi live nào đang phát.");
    expect(accountErrorText(t, "youtube_oauth_broker_failed")).toBe("Dịch vụ đăng nhập YouTube đang không phản hồi. Hãy thử lại.");
    expect(accountErrorText(t, "youtube_oauth_new_failure")).toBe("Không thể hoàn tất đăng nhập YouTube. Hãy thử lại.");
    const refused = new ApiError(400, "youtube_web_session_busy", "Phiên YouTube đang được dùng.");
    expect(accountFailureText(translator("en"), refused, "offline")).toBe(
      "The YouTube session is in use. Close Korvanel's own window and try again.",
    );
  });
});

import { expectedSource, sessionErrorText, sessionStateText, shouldPoll, type YoutubeWebSessionStatus } from "./YoutubeWebSessionCard";

describe("YouTube Web session card", () => {
  const t = translator("vi");
  const base: YoutubeWebSessionStatus = {
    supported: true,
    remembered: false,
    browserOpen: false,
    signedIn: false,
    loginInProgress: false,
    generation: 5,
    state: "anonymous",
    error: null,
  };

  it("sends the channel when the source is a channel, else the saved video id", () => {
    const cases: [YoutubeWebSessionStatus | null, string | null, string | null, string | null][] = [
      [base, null, "dQw4w9WgXcQ", "dQw4w9WgXcQ"],
      [base, "  ", "dQw4w9WgXcQ", "dQw4w9WgXcQ"],
      [base, "https://www.youtube.com/@kenh", "dQw4w9WgXcQ", "https://www.youtube.com/@kenh"],
      [
        { ...base, channelUrl: "https://www.youtube.com/channel/UC0123456789abcdefghij_-" },
        "youtube.com/@kenh",
        null,
        "https://www.youtube.com/channel/UC0123456789abcdefghij_-",
      ],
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
