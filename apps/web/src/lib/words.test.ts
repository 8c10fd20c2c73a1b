import { describe, expect, it } from "vitest";
import { translator } from "./i18n";
import {
  connectionState,
  connectorErrorText,
  eventTypeName,
  ledgerReasonText,
  noSourceConfigured,
  reviewReasonText,
  sourceName,
} from "./words";

const t = translator("en");
const vi = translator("vi");

describe("review reasons", () => {
  it.each([
    ["fx_unavailable:rate_missing:JPY", "No JPY to VND exchange rate yet; enter the value in VND and approve."],
    ["fx_unavailable:fx_unavailable:KRW", "No KRW to VND exchange rate yet; enter the value in VND and approve."],
    ["fx_unavailable:fx lock poisoned", "No exchange rate could be fetched; enter the value in VND and approve."],
    ["membership_level_unconfigured:Fan Cứng", "No price is set for the membership level “Fan Cứng”."],
    ["currency_invalid", "The currency is not valid."],
    ["amount_too_large", "The amount is too large for the timer to count; enter the value in VND and approve."],
    ["some_future_reason:x", "Needs a check before it adds time."],
    [null, "Needs a check before it adds time."],
  ])("%j reads as a sentence", (reason, text) => {
    expect(reviewReasonText(t, reason)).toBe(text);
  });

  it("names the currency in Vietnamese too", () => {
    expect(reviewReasonText(vi, "fx_unavailable:rate_missing:JPY")).toContain("JPY");
  });
});

describe("connector states", () => {
  it.each([
    [{ status: "stopped", transport: "not-configured" }, "Not set up", "off"],
    [{ status: "stopped", transport: "not-selected" }, "Not used (another chat source is chosen)", "off"],
    [{ status: "live", transport: "websocket" }, "Receiving events", "ok"],
    [{ status: "reconnecting", transport: "wescan-pusher" }, "Reconnecting…", "busy"],
    [{ status: "error", transport: "alertbox-socketio" }, "Connection error", "bad"],
    [{ status: "stopped", transport: null }, "Stopped", "off"],
    [{ status: "odd", transport: null }, "Unknown state", "busy"],
  ])("%j", (row, text, tone) => {
    expect(connectionState(t, row)).toEqual({ text, tone });
  });

  it.each([
    ["wescan_socket_heartbeat_timeout", "The platform did not answer in time; Korvanel is retrying."],
    [
      "streamlabs_socket_auth_failed",
      "The platform refused this address; copy the link again from the platform's page and save it in Source settings.",
    ],
    ["gank_socket_closed", "The connection dropped; Korvanel is retrying."],
    ["streamlabs_chat_no_live", "No live stream is on air yet."],
    ["onecomme_unreachable", "Cannot reach the platform; check the network."],
    ["zypage_whatever_new", "The connection hit an error; Korvanel will retry."],
    ["A sentence from the task.", "A sentence from the task."],
  ])("error %j reads as a sentence", (code, text) => {
    expect(connectorErrorText(t, code)).toBe(text);
  });

  it("judges a fresh root as having no source, and any running or failing source as one", () => {
    const idle = [
      { source: "gank", status: "stopped", transport: "not-configured", lastError: null, lastEventAt: null, lastHeartbeat: null },
      { source: "youtube", status: "stopped", transport: "not-selected", lastError: null, lastEventAt: null, lastHeartbeat: null },
    ];
    expect(noSourceConfigured(idle)).toBe(true);
    expect(noSourceConfigured([...idle, { ...idle[0], source: "onecomme", status: "connecting", transport: "websocket" }])).toBe(false);
    expect(noSourceConfigured([...idle, { ...idle[0], source: "zypage", status: "error", transport: "stream" }])).toBe(false);
  });
});

describe("names", () => {
  it("names sources and event types, and never shows an unknown key", () => {
    expect([sourceName(t, "youtube_web"), sourceName(t, "manual"), sourceName(t, "twitch_new")]).toEqual([
      "YouTube",
      "Manual",
      "Other source",
    ]);
    expect([eventTypeName(vi, "gift_membership"), eventTypeName(t, "cheer_bits")]).toEqual(["Tặng membership", "Other event"]);
  });
});

describe("timer change reasons", () => {
  it("word the engine's own reason by its code and keep a typed one as typed, whatever it says", () => {
    expect(ledgerReasonText(vi, { reason: "timer reset", reasonCode: "timer_reset" })).toBe(vi("dash.ledger.reset"));
    expect(ledgerReasonText(t, { reason: "timer adjust", reasonCode: "timer_adjust" })).toBe(t("dash.ledger.adjust"));
    expect(ledgerReasonText(t, { reason: "timer reset" })).toBe("timer reset");
    expect(ledgerReasonText(t, { reason: "Đổi giờ theo kèo" })).toBe("Đổi giờ theo kèo");
  });
});
