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
        text.replace("&S::portrait_width, 0.12, 0.7)", "&S::portrait_width, 0.12, 0.8)"),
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
    });
    vi.resetModules();
    vi.doMock("../generated/documentRules", () => import(/* @vite-ignore */ out));
    const alerts = await import("./alerts");
    expect(alerts.PROFILE_BOUNDS.displaySeconds).toEqual({ min: 2, max: 90 });
    expect(alerts.EFFECT_PALETTES).toContain("dusk");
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
    expect(i18n.errorText("invalid_request", "Lý do dài quá giới hạn.", "en")).toBe("The reason is too long (at most 700 bytes).");
    expect((await import("../generated/documentRules")).REQUEST_LIMITS.reasonBytes).toBe(700);
    expect(i18n.errorText("invalid_request", "Chỉ nhận ảnh PNG hoặc WebP.", "en")).toBe("Only PNG, JPG, GIF or WebP pictures are taken.");
    expect(i18n.errorText("invalid_request", "Lý do quá dài.", "en")).toBe("Lý do quá dài.");
    expect(i18n.errorText("http_error", "Failed to read the body (JSON): EOF at 1", "en")).toBe(
      "Korvanel could not read what was sent. Reload the page and try again.",
    );
    const number = "The value must be a number, for example 10000.";
    const tooLarge = "The number is too large for Korvanel to compute.";
    expect(i18n.errorText("invalid_request", "Not a decimal: empty", "en")).toBe(number);
    expect(i18n.errorText("invalid_request", "Invalid decimal: empty", "en")).not.toBe(number);
    expect(i18n.errorText("gift_valuation_overflow", "gift value overflow", "en")).toBe(tooLarge);
    expect(i18n.errorText("gift_valuation_overflow", "gift valuation overflow", "en")).not.toBe(tooLarge);
    // A reader's field path before the sentence still finds it.
    expect(i18n.errorText("json_out_of_range", "exitCode: exit code out of range", "en")).toBe(tooLarge);
    expect(i18n.errorText("invalid_request", "Âm thanh chuông phải dài tối đa 15 giây.", "en")).toBe(
      "A chime may be at most 15 seconds long.",
    );
    expect(i18n.errorText("invalid_request", "Tên hoặc loại media không hợp lệ.", "en")).toBe(
      "The name (1–100 characters) or the media kind is not valid.",
    );
    vi.doUnmock("../generated/documentRules");
    vi.resetModules();
    expect((await import("./i18n")).errorText("invalid_request", "Lý do quá dài.", "en")).toBe(
      "The reason is too long (at most 500 bytes).",
    );
    expect((await import("./i18n")).errorText("invalid_request", "Invalid decimal: empty", "en")).toBe(number);
    expect((await import("./alerts")).PROFILE_BOUNDS.displaySeconds.max).toBe(60);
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
        },
        mkdtempSync(join(workDir, "alone-")),
      );
    } catch (error) {
      failure = String((error as { stderr?: unknown }).stderr);
    }
    // The one compile names both sentences' checks.
    expect(failure).toMatch(/leaderboard_table\.h:\d+:\d+: error: static assertion failed/);
    expect(failure).toMatch(/alert_media\/refusals\.h:\d+:\d+: error: static assertion failed/);
  }, 120_000);
});
