import { describe, expect, it } from "vitest";
import {
  fillTemplate,
  imageCandidates,
  overLimitTexts,
  unusableReason,
  PROFILE_BOUNDS,
  profileProblems,
  sampleItem,
  starterImageUrl,
  templatePieces,
  type AlertProfile,
  type AlertVariant,
} from "./alerts";
import { paletteColors } from "../overlays/alertDesigns";
import { MEDIA_LIBRARY } from "../generated/documentRules";
import { translator } from "./i18n";

const variant = (over: Partial<AlertVariant> = {}): AlertVariant => ({
  enabled: true,
  speechEnabled: true,
  displayInterface: "clean_center",
  effectPalette: "auto",
  visualTemplate: "Cảm ơn <donor_name>!",
  spokenTemplate: "Cảm ơn <donor_name>",
  mediaAssetId: null,
  chimeAssetId: null,
  useStickerMedia: false,
  ...over,
});

const profile = (over: Partial<AlertProfile> = {}): AlertProfile => ({
  enabled: true,
  displaySeconds: 8,
  imageWidthPx: 240,
  imageHeightPx: 240,
  popupWidthPx: 720,
  fontFamily: "Be Vietnam Pro",
  fontSizePx: 36,
  fontWeight: 700,
  fontItalic: false,
  textColor: "#ffffff",
  donorColor: "#f472b6",
  amountColor: "#facc15",
  methodColor: "#38bdf8",
  messageColor: "#e2e8f0",
  backgroundColor: "#0f172a",
  backgroundOpacity: 70,
  ttsEngine: "windows",
  voiceId: "",
  language: "vi-VN",
  speechRate: 0,
  speechPitch: 0,
  speechVolume: 100,
  chimeVolume: 80,
  variants: { donation: variant() },
  ...over,
});

describe("templatePieces", () => {
  const item = { ...sampleItem("gank", "donation"), donorName: "An", donationAmount: "50.000₫", donationMessage: "chào" };

  it("gives every value the colour of its placeholder and keeps the program's text", () => {
    const cases: Array<[string, Array<[string, string]>]> = [
      [
        "Cảm ơn <donor_name> đã donate <donation_amount> qua <donate_method>: <donation_message>",
        [
          ["text", "Cảm ơn "],
          ["donor", "An "],
          ["text", "đã donate "],
          ["amount", "50.000₫ "],
          ["text", "qua "],
          ["method", "GankNow"],
          ["text", ": "],
          ["message", "chào"],
        ],
      ],
      // Spaces collapse and the ends are trimmed; an empty value leaves no piece.
      [
        "  <donor_name>\n\t<membership_months>   !  ",
        [
          ["donor", "An "],
          ["text", "!"],
        ],
      ],
      [
        "<donor_name><donation_amount>",
        [
          ["donor", "An"],
          ["amount", "50.000₫"],
        ],
      ],
      ["", []],
    ];
    for (const [template, pieces] of cases) {
      expect(templatePieces(template, item).map((p) => [p.part, p.text])).toEqual(pieces);
    }
  });

  it("replaces each placeholder in turn over what came before, values included", () => {
    const tricky = { ...item, donorName: "<donation_amount> <membership_level>" };
    expect(fillTemplate("<donation_amount> <donor_name>", tricky)).toBe("50.000₫ 50.000₫ Hạt Dẻ");
    expect(fillTemplate("<donation_message>", { ...item, donationMessage: "<donor_name>" })).toBe("<donor_name>");
  });

  it("reads membership counts as the amount and the level as the method", () => {
    const gift = sampleItem("youtube", "gift_membership");
    expect(templatePieces("<membership_quantity> <membership_level>", gift).map((p) => p.part)).toEqual(["amount", "method"]);
  });
});

describe("profileProblems", () => {
  it("accepts a profile at every bound", () => {
    expect(profileProblems(profile())).toEqual([]);
    const lows = Object.fromEntries(Object.entries(PROFILE_BOUNDS).map(([k, b]) => [k, b.min]));
    const highs = Object.fromEntries(Object.entries(PROFILE_BOUNDS).map(([k, b]) => [k, b.max]));
    expect(profileProblems(profile(lows))).toEqual([]);
    expect(profileProblems(profile(highs))).toEqual([]);
  });

  it("names the one field the route would refuse", () => {
    const cases: Array<[Partial<AlertProfile>, string]> = [
      [{ displaySeconds: 1 }, "displaySeconds"],
      [{ popupWidthPx: 1921 }, "popupWidthPx"],
      [{ fontSizePx: 36.5 }, "fontSizePx"],
      [{ backgroundOpacity: -1 }, "backgroundOpacity"],
      [{ speechPitch: 51 }, "speechPitch"],
      [{ donorColor: "red" }, "donorColor"],
      [{ backgroundColor: "#12345" }, "backgroundColor"],
      [{ fontFamily: "  " }, "fontFamily"],
      [{ fontFamily: "á".repeat(101) }, "fontFamily"],
      [{ language: "x".repeat(33) }, "language"],
      [{ variants: { donation: variant({ spokenTemplate: "ữ".repeat(1001) }) } }, "spokenTemplate"],
    ];
    for (const [change, field] of cases) expect(profileProblems(profile(change)).map((p) => p.field)).toEqual([field]);
    expect(profileProblems(profile({ fontFamily: "á".repeat(100) }))).toEqual([]);
  });
});

describe("imageCandidates", () => {
  const gank = { platform: "gank", kind: "donation", stickerUrl: "https://example.test/s.png" };
  const starter = starterImageUrl("fluent-beating-heart");

  it("tries the sticker, the variant's image, then the kind's starter", () => {
    const cases: Array<[Partial<AlertVariant> | undefined, Array<[string, string]>]> = [
      [
        { useStickerMedia: true, mediaAssetId: "m1" },
        [
          ["sticker", gank.stickerUrl],
          ["media", "/api/alerts/media/m1"],
          ["starter", starter],
        ],
      ],
      [
        { useStickerMedia: false, mediaAssetId: "m1" },
        [
          ["media", "/api/alerts/media/m1"],
          ["starter", starter],
        ],
      ],
      [
        { useStickerMedia: true },
        [
          ["sticker", gank.stickerUrl],
          ["starter", starter],
        ],
      ],
      [{}, []],
      [
        { mediaAssetId: "starter:fluent-beating-heart" },
        [
          ["media", "/api/alerts/media/starter%3Afluent-beating-heart"],
          ["starter", starter],
        ],
      ],
    ];
    for (const [over, expected] of cases) {
      expect(imageCandidates(gank, variant(over)).map((c) => [c.source, c.url])).toEqual(expected);
    }
  });
});

describe("paletteColors", () => {
  it("follows the profile's accents for auto and ignores them for a named palette", () => {
    const accents = { donorColor: "#111111", methodColor: "#222222", amountColor: "#333333" };
    expect(paletteColors("auto", accents)).toEqual(["#111111", "#222222", "#333333"]);
    expect(paletteColors("ocean", accents)).not.toContain("#111111");
  });
});

describe("overLimitTexts", () => {
  it("never gives a size over its limit the limit's own text", () => {
    const { imageBytes, audioBytes } = MEDIA_LIBRARY;
    const cases: [number, number, string, { size: string; max: string }][] = [
      [imageBytes + 1, imageBytes, "vi", { size: "20.971.521 byte", max: "20 MB" }],
      [imageBytes + 1, imageBytes, "en", { size: "20,971,521 bytes", max: "20 MB" }],
      [imageBytes * 2, imageBytes, "vi", { size: "40 MB", max: "20 MB" }],
      [audioBytes + 200_000, audioBytes, "en", { size: "8.2 MB", max: "8 MB" }],
    ];
    for (const [size, max, language, texts] of cases) expect(overLimitTexts(size, max, language)).toEqual(texts);
  });
});

describe("unusableReason", () => {
  const file = (code: string, message: string) => ({
    id: "folder:image:0",
    name: "cut.png",
    kind: "image" as const,
    fileName: "cut.png",
    sizeBytes: 10,
    createdAt: "2026-01-01T00:00:00Z",
    source: "folder",
    reason: { code, message },
  });
  it("says the check's reason in the page's language by its code, the program's sentence for a code it does not know", () => {
    expect(unusableReason(file("picture_too_large", "x"), translator("en"))).toContain(`${MEDIA_LIBRARY.pictureSide} px`);
    expect(unusableReason(file("picture_damaged", "x"), translator("vi"))).toContain("hỏng");
    expect(unusableReason(file("some_new_code", "Câu của chương trình."), translator("en"))).toBe("Câu của chương trình.");
  });
});
