/// <reference types="node" />
// The editors' bounds and the refusal sentences the pages translate come from
// the program's C++ tables: the generator run on copies of the tables with
// changed bounds and sentences gives editors with those bounds, and
// translations of those sentences, with no TypeScript edit.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { afterAll, describe, expect, it, vi } from "vitest";
import { defaultRule, type EmoteWallSettings } from "./emoteWall";
import type { StateDocument } from "./types";

const web = resolve(__dirname, "../..");
const sources = resolve(web, "../../src");
// Inside the project, so Vitest transforms the generated module as its own.
const workDir = mkdtempSync(join(web, "node_modules/.cache/document-rules-test-"));
afterAll(() => rmSync(workDir, { recursive: true, force: true }));

/** The generated module of the program's tables with these edits of their C++ text. */
function generateWith(edits: Record<string, (text: string) => string>, work = workDir): string {
  for (const [header, edit] of Object.entries(edits)) {
    const text = readFileSync(join(sources, header), "utf8");
    const changed = edit(text);
    expect(changed, header).not.toBe(text);
    mkdirSync(dirname(join(work, header)), { recursive: true });
    writeFileSync(join(work, header), changed);
  }
  const out = join(work, "documentRules.ts");
  execFileSync("node", [join(web, "scripts/document-rules.mjs"), "--include-first", work, "--out", out, "--cache", join(work, "cache")], {
    stdio: "pipe",
  });
  return out;
}

const settings = (over: Partial<EmoteWallSettings["rules"][number]>, maxActive = 80): EmoteWallSettings => ({
  enabled: true,
  firstMatch: true,
  maxActive,
  rules: [{ ...defaultRule("r"), ...over }],
});

describe("editors' bounds", () => {
  it("follow a bound changed in the program's table", async () => {
    const out = generateWith({
      "chat_effects/settings_table.h": (text) =>
        text.replace(/(\.key = "count",[^}]*\.max = )40\}/, "$150}").replace(/(\.key = "maxActive",[^}]*\.max = )160\}/, "$1200}"),
      // The fallback look of an alert card is the program's fallback profile.
      "alerts/settings.h": (text) =>
        text.replace("font_size_px = 38;", "font_size_px = 44;").replace('kFallbackAccent = "#9cff57"', 'kFallbackAccent = "#00aaff"'),
      "alerts/settings_table.h": (text) =>
        text
          .replace(/(\.key = "displaySeconds",[^}]*\.max = )60\}/, "$190}")
          .replace("9> kEffectPalettes", "10> kEffectPalettes")
          .replace('"candy", "mono"}', '"candy", "mono", "dusk"}'),
      "obs_layout/layout_table.h": (text) => text.replace(/(\.key = "zoom",[^}]*\.max = )3\}/, "$14}").replace('"300%."', '"400%."'),
      "donation_music/settings_table.h": (text) => text.replace(/(\.key = "clipSeconds",[^}]*\.max = )600\}/, "$1900}"),
      "runtime/connectors/settings_table.h": (text) =>
        text.replace('"Must be a stream.gank.gg URL or empty"', '"Must be a stream.gank.gg overlay URL"'),
      "throwing_sticker/settings/settings_table.h": (text) =>
        text
          .replace("&S::portrait_width, 0.12, 0.7)", "&S::portrait_width, 0.12, 0.8)")
          .replace("kAvatarProfilesMax = 12;", "kAvatarProfilesMax = 16;")
          .replace("tối đa 12 bố cục", "tối đa 16 bố cục")
          .replace("(tối đa 32 ký tự)", "(tối đa 40 ký tự)"),
      "chat/emoji.h": (text) => text.replace("kCommandNameMaxChars = 32;", "kCommandNameMaxChars = 40;"),
      "store/timer_appearance_table.h": (text) =>
        text.replace('("fontSizePx", &A::font_size_px, 24, 240)', '("fontSizePx", &A::font_size_px, 24, 300)'),
      "core/refusals.h": (text) => text.replace('"Invalid decimal: "', '"Not a decimal: "'),
      "runtime/refusals.h": (text) => text.replace('"gift valuation overflow"', '"gift value overflow"'),
      "alert_media/library_table.h": (text) =>
        text
          .replace("kNameMaxChars = 80;", "kNameMaxChars = 100;")
          .replace("kAudioDurationLimitMs = 10'000;", "kAudioDurationLimitMs = 15'000;"),
      "server/refusals.h": (text) =>
        text
          .replace('"Lý do quá dài."', '"Lý do dài quá giới hạn."')
          .replace('"Failed to parse the request body as JSON: "', '"Failed to read the body (JSON): "'),
      // The media check's sentence names the longest sound, so the two change together.
      "alert_media/refusals.h": (text) =>
        text.replace('"Chỉ nhận PNG, JPG, GIF hoặc WebP."', '"Chỉ nhận ảnh PNG hoặc WebP."').replace("tối đa 10 giây.", "tối đa 15 giây."),
      "engine_records/timer_rules.h": (text) => text.replace("kStarterSecondsPerUnit = 60;", "kStarterSecondsPerUnit = 30;"),
      "runtime/request_limits.h": (text) => text.replace("kReasonBytes = 500;", "kReasonBytes = 700;"),
      // A bound and the program's sentence that names it, changed together.
      "system/support_report_rules.h": (text) =>
        text.replace("kMessageMaxChars = 4000;", "kMessageMaxChars = 5000;").replace("4.000 ký tự", "5.000 ký tự"),
      "configuration_package/refusals.h": (text) =>
        text.replace("kPasswordMinChars = 8;", "kPasswordMinChars = 10;").replaceAll("ít nhất 8 ký tự", "ít nhất 10 ký tự"),
      // The throw pictures' bounds, with the upload refusals that name them.
      "picture/picture.h": (text) =>
        text.replace("kMaxImageBytes = 4'194'304;", "kMaxImageBytes = 6'291'456;").replace("kMaxSide = 2048;", "kMaxSide = 4096;"),
      "throwing_sticker/refusals.h": (text) =>
        text
          .replaceAll("Ảnh tối đa 4 MB", "Ảnh tối đa 6 MB")
          .replace("kCalibrationIdleSeconds = 120;", "kCalibrationIdleSeconds = 90;")
          .replace("kPaidStickersMax = 100;", "kPaidStickersMax = 150;"),
      "store/throwing_assets.h": (text) => text.replace("kMaxAssets = 32;", "kMaxAssets = 48;").replace("(32 vật", "(48 vật"),
      "goals/goals_table.h": (text) => text.replace("kTotalGoalMaxPowerOfTen = 15;", "kTotalGoalMaxPowerOfTen = 12;"),
      "spinwheel/settings_table.h": (text) =>
        text.replace(
          '"spinwheel_result_hold_seconds_invalid", .min = 1, .max = 30}',
          '"spinwheel_result_hold_seconds_invalid", .min = 1, .max = 45}',
        ),
      "donation_music/local_fingerprint/store.h": (text) => text.replace("kMaxStoredWindows = 256;", "kMaxStoredWindows = 512;"),
    });
    vi.resetModules();
    vi.doMock("../generated/documentRules", () => import(/* @vite-ignore */ out));
    const alerts = await import("./alerts");
    expect(alerts.PROFILE_BOUNDS.displaySeconds).toEqual({ min: 2, max: 90 });
    expect(alerts.EFFECT_PALETTES).toContain("dusk");
    expect(alerts.FALLBACK_LOOK).toMatchObject({ fontSizePx: 44, donorColor: "#00aaff", methodColor: "#00aaff", popupWidthPx: 980 });
    const layout = await import("./overlayLayout");
    expect(layout.ZOOM_BOUNDS).toEqual({ min: 0.25, max: 4 });
    expect((await import("./types")).TIMER_APPEARANCE_RULES.fontSizePx).toMatchObject({ min: 24, max: 300 });
    expect((await import("../dashboard/sections/music/musicSettings")).MUSIC_BOUNDS.clipSeconds).toEqual({ min: 1, max: 900 });
    expect((await import("../dashboard/sections/sources/connectorSettings")).refusedField("Must be a stream.gank.gg overlay URL")).toBe(
      "gankOverlayUrl",
    );
    expect((await import("../overlays/throwingCalibration")).PORTRAIT_LIMITS.width).toEqual([0.12, 0.8]);
    const starter = (secondsPerUnit: number) => ({ rule: { vndPerUnit: "10000", secondsPerUnit } }) as StateDocument;
    const firstRun = await import("../dashboard/firstRun");
    expect([firstRun.isStarterRule(starter(30)), firstRun.isStarterRule(starter(60))]).toEqual([true, false]);
    const changed = await import("../dashboard/sections/emote-wall/ruleCheck");
    expect(changed.RULE_BOUNDS.count).toMatchObject({ min: 1, max: 50, integer: true });
    expect(changed.MAX_ACTIVE).toEqual({ min: 10, max: 200 });
    expect(changed.checkSettings(settings({ count: 50 }, 200))).toBeNull();
    expect(changed.checkSettings(settings({ count: 51 }))).toMatchObject({ code: "emote_wall_range", field: "count", max: 50 });
    const i18n = await import("./i18n");
    // Each refusal is known by its reason, whatever its sentence says.
    const said = (code: string, message: string, reason: string | null = null) => i18n.errorText(code, message, "en", undefined, reason);
    expect(said("invalid_request", "Lý do dài quá giới hạn.", "reason_too_long")).toBe("The reason is too long (at most 700 bytes).");
    expect((await import("../generated/documentRules")).REQUEST_LIMITS.reasonBytes).toBe(700);
    expect(said("invalid_request", "Chỉ nhận ảnh PNG hoặc WebP.", "media_type")).toBe(
      "Not a PNG, JPG, GIF or WebP picture, nor a WAV or MP3 sound.",
    );
    // A sentence alone, even one the program once said, is shown as it is.
    expect(said("invalid_request", "Lý do quá dài.")).toBe("Lý do quá dài.");
    expect(said("http_error", "Failed to read the body (JSON): EOF at 1", "body_not_json")).toBe(
      "Korvanel could not read what was sent. Reload the page and try again.",
    );
    const number = "The value must be a number, for example 10000.";
    const tooLarge = "The number is too large for Korvanel to compute.";
    expect(said("invalid_request", "Not a decimal: empty", "decimal_invalid")).toBe(number);
    expect(said("invalid_request", "Invalid decimal: empty")).not.toBe(number);
    expect(said("invalid_request", "gift value overflow", "gift_valuation_overflow")).toBe(tooLarge);
    // A reader's field path before the sentence changes nothing.
    expect(said("json_out_of_range", "exitCode: exit code out of range")).toBe(tooLarge);
    expect(said("invalid_request", "Âm thanh chuông phải dài tối đa 15 giây.", "sound_too_long")).toBe(
      "A chime may be at most 15 seconds long.",
    );
    expect(said("invalid_request", "Tên hoặc loại media không hợp lệ.", "media_name_or_kind_invalid")).toBe(
      "The name (1–100 characters) or the media kind is not valid.",
    );
    const en = i18n.translator("en");
    expect(en("support.message")).toBe("Message (10 to 5,000 characters)");
    expect(en("error.support_message_length_invalid")).toBe("The report needs 10 to 5,000 characters.");
    expect((await import("../dashboard/sections/system/support")).messageProblem("x".repeat(4500))).toBe(null);
    expect(en("configuration.password")).toBe("Password (at least 10 characters)");
    expect(i18n.translator("vi")("error.configuration_password_invalid")).toBe("Mật khẩu cần ít nhất 10 ký tự (tối đa 1.024 byte).");
    expect((await import("../dashboard/sections/system/configuration")).passwordLongEnough("123456789")).toBe(false);
    expect(en("throwingAssets.hint")).toBe(
      "PNG, WebP, JPG, GIF pictures (up to 6 MB) or .obj models (up to 2 MB). At most 48 items, 32 MB in all.",
    );
    expect(en("error.image_dimensions_too_large")).toBe("The picture is too large: at most 4096 × 4096 pixels.");
    expect(
      i18n.errorText("invalid_request", "File quá lớn. Ảnh tối đa 6 MB, OBJ tối đa 2 MB.", "en", undefined, "throwing_upload_too_large"),
    ).toBe("The file is too large. Pictures up to 6 MB, OBJ up to 2 MB.");
    expect(i18n.translator("vi")("error.throwing_asset_library_full")).toContain("(48 vật / 32 MB)");
    expect(en("avatarOutputs.calibrationOpenNow", { target: "obs" })).toBe(
      "Calibrating (obs). The window closes after 90 seconds without a change.",
    );
    expect(en("error.throwing_too_many_profiles")).toBe("At most 16 avatar layouts can be saved.");
    expect(en("error.throwing_command_name_invalid")).toContain("(at most 40 characters)");
    expect(en("throwingAssets.priceHint", { price: "1,000" })).toBe("Every 1,000 VND throws 1 object, at most 150 per donation.");
    expect(en("error.goals_settings_invalid")).toContain("from 1 to 10^12 VND");
    expect(en("error.spinwheel_result_hold_seconds_invalid")).toBe("The result hold must be 1 to 45 seconds.");
    expect(en("music.denyList.intro")).toContain("at most 512 windows of 30 seconds and 500,000 landmarks");
    vi.doUnmock("../generated/documentRules");
    vi.resetModules();
    expect((await import("./i18n")).errorText("invalid_request", "Lý do quá dài.", "en", undefined, "reason_too_long")).toBe(
      "The reason is too long (at most 500 bytes).",
    );
    expect((await import("./i18n")).errorText("invalid_request", "Invalid decimal: empty", "en", undefined, "decimal_invalid")).toBe(
      number,
    );
    expect((await import("./alerts")).PROFILE_BOUNDS.displaySeconds.max).toBe(60);
    expect((await import("./alerts")).FALLBACK_LOOK).toMatchObject({ fontSizePx: 38, donorColor: "#9cff57", voiceId: "Quỳnh Anh" });
    expect((await import("./types")).TIMER_APPEARANCE_RULES.fontSizePx.max).toBe(240);
    const current = await import("../dashboard/sections/emote-wall/ruleCheck");
    expect(current.RULE_BOUNDS.count.max).toBe(40);
    expect(current.checkSettings(settings({ count: 50 }))).toMatchObject({ code: "emote_wall_range", field: "count" });
  }, 120_000);

  it("refuse a bound changed without the sentence that names it", () => {
    let failure = "";
    try {
      generateWith(
        {
          "leaderboard/leaderboard_table.h": (text) => text.replace(".min = 3, .max = 30,", ".min = 3, .max = 40,"),
          "alert_media/library_table.h": (text) => text.replace("kAudioDurationLimitMs = 10'000;", "kAudioDurationLimitMs = 12'000;"),
          "throwing_sticker/settings/settings_table.h": (text) =>
            text.replace("count_max = 12;", "count_max = 16;").replace('("count", &S::count, 1, 12)', '("count", &S::count, 1, 16)'),
          "system/support_report_rules.h": (text) => text.replace("kMessageMaxChars = 4000;", "kMessageMaxChars = 5000;"),
          "configuration_package/refusals.h": (text) => text.replace("kPasswordMinChars = 8;", "kPasswordMinChars = 10;"),
          "throwing_sticker/assets/obj_mesh.h": (text) => text.replace("kMaxObjBytes = 2'097'152;", "kMaxObjBytes = 3'145'728;"),
          "store/throwing_assets.h": (text) => text.replace("kMaxAssets = 32;", "kMaxAssets = 48;"),
        },
        mkdtempSync(join(workDir, "alone-")),
      );
    } catch (error) {
      failure = String((error as { stderr?: unknown }).stderr);
    }
    // The one compile names both sentences' checks.
    expect(failure).toMatch(/leaderboard_table\.h:\d+:\d+: error: static assertion failed/);
    expect(failure).toMatch(/alert_media\/refusals\.h:\d+:\d+: error: static assertion failed/);
    for (const header of [
      "throwing_sticker/settings/settings_table",
      "system/support_report_rules",
      "configuration_package/refusals",
      "throwing_sticker/refusals",
    ]) {
      expect(failure).toMatch(new RegExp(`${header}\\.h:\\d+:\\d+: error: static assertion failed`));
    }
  }, 120_000);
});
