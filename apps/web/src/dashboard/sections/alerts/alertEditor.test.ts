import { describe, expect, it } from "vitest";
import {
  type AlertSettings,
  kindsMissingMedia,
  mediaUsers,
  overLimit,
  profileProblems,
  sampleItem,
  unmatchedKinds,
  type AlertKinds,
  type AlertMediaAsset,
  type AlertProfile,
  type AlertQueueView,
  type AlertVariant,
  type LocalVoice,
} from "../../../lib/alerts";
import { errorText, translator } from "../../../lib/i18n";
import { deleteQuestion, insertToken, kindsInOrder, presentedPreview, queueStatuses, speaksWith, withKind, withVoice } from "./alertEditor";

describe("presentedPreview", () => {
  const test = (over: object) => ({ ...sampleItem("youtube", "super_chat"), sequence: 5, ...over });

  it("answers the first ready test alert of the pair numbered after the route's answer", () => {
    const cases: Array<[object[], number | null]> = [
      [[test({ id: "a" })], 0],
      [[test({ id: "a", sequence: 4 })], null],
      [[test({ id: "a", audioPending: true })], null],
      [[test({ id: "a", preview: false })], null],
      [[test({ id: "a", kind: "membership" })], null],
      [[test({ id: "a", platform: "gank" })], null],
      [[{ nonsense: true }, test({ id: "a", sequence: 4 }), test({ id: "b", sequence: 6 })], 2],
    ];
    for (const [events, index] of cases) {
      expect(presentedPreview(events, "youtube", "super_chat", 4)).toBe(index === null ? null : events[index]);
    }
  });
});

describe("withVoice", () => {
  const profile = { ttsEngine: "vieneu", voiceId: "", language: "vi-VN" } as AlertProfile;
  const voice = (engine: string, id: string, language: string): LocalVoice => ({
    id,
    engine,
    language,
    displayName: id,
    gender: "",
    description: "",
    region: "",
  });

  it("sets the engine and id, and a machine voice's language", () => {
    const machine = withVoice(profile, voice("espeak-ng", "en-us", "en-US"));
    expect([machine.ttsEngine, machine.voiceId, machine.language]).toEqual(["windows", "en-us", "en-US"]);
    const ai = withVoice(profile, voice("vieneu", "Ngọc", "vi"));
    expect([ai.ttsEngine, ai.voiceId, ai.language]).toEqual(["vieneu", "Ngọc", "vi-VN"]);
    expect(speaksWith(machine, voice("espeak-ng", "en-us", ""))).toBe(true);
    expect(speaksWith(machine, voice("vieneu", "en-us", ""))).toBe(false);
  });
});

describe("insertToken", () => {
  it("replaces the selection and puts the caret after the token", () => {
    expect(insertToken("Cảm ơn !", 7, 7, "<donor_name>")).toEqual({ text: "Cảm ơn <donor_name>!", caret: 19 });
    expect(insertToken("ab", 0, 2, "<x>")).toEqual({ text: "<x>", caret: 3 });
    expect(insertToken("ab", 9, 1, "<x>")).toEqual({ text: "ab<x>", caret: 5 });
  });
});

describe("kindsInOrder", () => {
  it("lists the known kinds in the dashboard's order and the streamer's own after them", () => {
    expect(kindsInOrder("youtube", ["zeta", "gift_membership", "super_chat", "alpha", "membership"])).toEqual([
      "super_chat",
      "membership",
      "gift_membership",
      "alpha",
      "zeta",
    ]);
  });
});

describe("kinds", () => {
  const variant = (over: Partial<AlertVariant> = {}) =>
    ({ visualTemplate: "x", mediaAssetId: null, chimeAssetId: null, ...over }) as AlertVariant;
  const settings = {
    youtube: { variants: { super_chat: variant({ mediaAssetId: "m1" }), membership: variant({ chimeAssetId: "m1" }) } },
    gank: { variants: { donation: variant() } },
    zypage: { variants: {} },
    streamlabs: { variants: { donation: variant({ mediaAssetId: "m2" }) } },
    wescan: { variants: {} },
  } as unknown as AlertSettings;
  const kinds: AlertKinds = {
    platforms: [],
    sources: [
      { source: "streamelements", platform: "youtube", kind: "donation" },
      { source: "streamelements", platform: "youtube", kind: "super_chat" },
      { source: "streamelements", platform: "youtube", kind: "gift_received" },
      { source: "gank", platform: "gank", kind: "donation" },
      { source: "gank", platform: "gank", kind: "membership" },
      { source: "wescan", platform: "wescan", kind: "donation" },
    ],
  };

  it("names each set-up source whose events meet no kind, with those kinds", () => {
    expect(unmatchedKinds(settings, kinds, ["streamelements", "gank"])).toEqual([
      { source: "streamelements", platform: "youtube", kinds: ["donation", "gift_received"] },
      { source: "gank", platform: "gank", kinds: ["membership"] },
    ]);
    const added = withKind(settings, "youtube", "donation", variant());
    expect(unmatchedKinds(added, kinds, ["streamelements"])).toEqual([
      { source: "streamelements", platform: "youtube", kinds: ["gift_received"] },
    ]);
    expect(Object.keys(withKind(added, "youtube", "super_chat", null).youtube.variants).sort()).toEqual(["donation", "membership"]);
  });

  it("names the kinds a deleted medium leaves, the unsaved draft's apart", () => {
    const t = translator("en");
    const draft = withKind(settings, "gank", "donation", variant({ mediaAssetId: "m2" }));
    expect(deleteQuestion("m1", mediaUsers(settings, "m1"), [], t)).toBe(
      "Delete “m1”? 2 alert kinds use it and will lose this picture or sound: YouTube · New member, YouTube · Super Chat.",
    );
    expect(deleteQuestion("m2", mediaUsers(settings, "m2"), mediaUsers(draft, "m2"), t)).toBe(
      "Delete “m2”? 2 alert kinds use it and will lose this picture or sound: Streamlabs · Donation, Gank · Donation (in unsaved changes). " +
        "Your unsaved changes still use it for Gank · Donation, Streamlabs · Donation: choose another picture or sound there before saving.",
    );
    expect(deleteQuestion("m2", [], mediaUsers(draft, "m2"), translator("vi"))).toBe(
      "Xóa “m2”? 2 loại thông báo đang dùng nó sẽ mất ảnh hoặc âm thanh này: Gank · Donate (trong thay đổi chưa lưu), " +
        "Streamlabs · Donate (trong thay đổi chưa lưu). Thay đổi chưa lưu vẫn dùng nó ở Gank · Donate, Streamlabs · Donate: " +
        "hãy chọn ảnh hoặc âm thanh khác ở đó trước khi lưu.",
    );
    expect(deleteQuestion("m3", [], mediaUsers(draft, "m3"), t)).toBe("Delete “m3”? No alert kind uses it.");
  });

  it("finds the kinds whose picture or sound the library no longer holds", () => {
    const asset = (id: string, kind: "image" | "audio") => ({ id, kind }) as AlertMediaAsset;
    const withStarter = withKind(settings, "wescan", "donation", variant({ mediaAssetId: "starter:heart", chimeAssetId: "starter:bell" }));
    const cases: Array<[AlertMediaAsset[], string[]]> = [
      [[asset("m1", "image"), asset("m1", "audio"), asset("m2", "image")], []],
      [[asset("m1", "image"), asset("m2", "image")], ["youtube/membership"]],
      [
        [asset("m1", "audio"), asset("m2", "audio")],
        ["youtube/super_chat", "streamlabs/donation"],
      ],
      [[], ["youtube/membership", "youtube/super_chat", "streamlabs/donation"]],
    ];
    for (const [assets, missing] of cases) {
      expect(kindsMissingMedia(withStarter, assets).map((k) => `${k.platform}/${k.kind}`)).toEqual(missing);
    }
  });

  it("counts the kinds a medium serves and refuses an upload over its limit", () => {
    expect([mediaUsers(settings, "m1"), mediaUsers(settings, "m2"), mediaUsers(settings, "m3")].map((u) => u.length)).toEqual([2, 1, 0]);
    const limits = { imageBytes: 20, audioBytes: 8, audioMs: 10_000 };
    expect([
      overLimit({ size: 20 }, "image", limits),
      overLimit({ size: 21 }, "image", limits),
      overLimit({ size: 9 }, "audio", limits),
    ]).toEqual([null, 20, 8]);
    expect(overLimit({ size: 1e9 }, "image", undefined)).toBeNull();
  });

  it("refuses an empty display template but not an empty spoken one", () => {
    const profile = { ...sampleProfile(), variants: { a: variant({ visualTemplate: "  ", spokenTemplate: "" }) } };
    expect(profileProblems(profile)).toEqual([{ field: "visualTemplate", kind: "emptyTemplate", variant: "a" }]);
  });
});

function sampleProfile(): AlertProfile {
  return {
    enabled: true,
    displaySeconds: 8,
    imageWidthPx: 240,
    imageHeightPx: 240,
    popupWidthPx: 980,
    fontFamily: "Manrope",
    fontSizePx: 38,
    fontWeight: 700,
    fontItalic: false,
    textColor: "#ffffff",
    donorColor: "#ffffff",
    amountColor: "#ffffff",
    methodColor: "#ffffff",
    messageColor: "#ffffff",
    backgroundColor: "#000000",
    backgroundOpacity: 82,
    ttsEngine: "vieneu",
    voiceId: "",
    language: "vi-VN",
    speechRate: 0,
    speechPitch: 0,
    speechVolume: 100,
    chimeVolume: 80,
    variants: {},
  };
}

describe("queueStatuses", () => {
  const item = (status: string) => ({ status }) as AlertQueueView;
  it("calls only the first playing alert showing in sequential mode", () => {
    const items = ["playing", "playing", "waiting", "playing"].map(item);
    expect(queueStatuses(items, true)).toEqual(["playing", "waitingOnPage", "waiting", "waitingOnPage"]);
    expect(queueStatuses(items, false)).toEqual(["playing", "playing", "waiting", "playing"]);
  });
});

describe("media refusals", () => {
  it("reads the program's refusals in the page's language by their reasons", () => {
    expect(errorText("invalid_request", "Chỉ nhận PNG, JPG, GIF hoặc WebP.", "en", undefined, "media_type")).toBe(
      "Not a PNG, JPG, GIF or WebP picture, nor a WAV or MP3 sound.",
    );
    expect(errorText("invalid_request", "Chỉ nhận PNG, JPG, GIF hoặc WebP.", "en")).toBe("Chỉ nhận PNG, JPG, GIF hoặc WebP.");
    // The refusal names the kind it wanted, whose types the words list.
    expect(errorText("invalid_request", "x", "en", undefined, "media_type", { kind: "image" })).toBe(
      "Only PNG, JPG, GIF or WebP pictures are taken.",
    );
    expect(errorText("invalid_request", "x", "vi", undefined, "media_type", { kind: "audio" })).toBe(
      "Âm thanh chuông phải là WAV hoặc MP3.",
    );
    expect(errorText("alert_media_missing", "Media notification đã bị xóa hoặc không tồn tại.", "vi")).not.toMatch(/notification/);
    expect(errorText("alert_media_missing", "Media notification đã bị xóa hoặc không tồn tại.", "en")).toBe(
      "A picture or sound of an alert kind was deleted or is gone. Choose it again and save.",
    );
    expect(errorText("http_error", "Failed to buffer the request body: length limit exceeded", "en", undefined, "body_too_large")).toBe(
      "What was sent is too large for Korvanel to take.",
    );
  });
});
