// Values the program sends as codes (source keys, event types, review
// reasons, connector states), as a streamer reads them. A code with no entry
// becomes a general word, never the code itself.

import { looksLikeCode, TABLES, type Translate } from "./i18n";
import type { ConnectionRow, ManualLedgerRow } from "./types";

function known(key: string): boolean {
  return key in TABLES.vi;
}

/** A value's own text when it is a person's text, else the general word. */
function wordOr(t: Translate, key: string, value: string, other: string): string {
  if (known(key)) return t(key);
  return value.trim() !== "" && !looksLikeCode(value) ? value : t(other);
}

export function sourceName(t: Translate, source: string): string {
  return wordOr(t, `dash.source.${source}`, source, "dash.source.other");
}

/** An alert platform ("youtube" names YouTube as a whole, not its API source). */
export function platformName(t: Translate, platform: string): string {
  return platform === "youtube" ? t("dash.source.youtube_web") : sourceName(t, platform);
}

export function eventTypeName(t: Translate, type: string): string {
  return wordOr(t, `dash.type.${type}`, type, "dash.type.other");
}

/**
 * Why an event waits for review. Two reasons carry a detail after a colon:
 * the level of an unpriced membership, and the exchange-rate failure, whose
 * text names the currency somewhere ("fx_unavailable:rate_missing:JPY").
 */
export function reviewReasonText(t: Translate, reason: string | null | undefined): string {
  const text = (reason ?? "").trim();
  if (text === "") return t("dash.reason.other");
  const colon = text.indexOf(":");
  const head = colon < 0 ? text : text.slice(0, colon);
  const detail = colon < 0 ? "" : text.slice(colon + 1);
  if (head === "membership_level_unconfigured" && detail.trim() !== "") {
    return t("dash.reason.membership_level_unconfigured", { level: detail.trim() });
  }
  if (head === "fx_unavailable") {
    const currency = [...detail.matchAll(/(?:^|[^A-Za-z])([A-Z]{3})(?![A-Za-z])/g)].pop()?.[1];
    return currency ? t("dash.reason.fx_unavailable", { currency }) : t("dash.reason.fx_unavailable_any");
  }
  return wordOr(t, `dash.reason.${head}`, text, "dash.reason.other");
}

/** The reasons the engine writes itself, by the code it sends beside them. */
const LEDGER_REASONS: Record<string, string> = { timer_reset: "dash.ledger.reset", timer_adjust: "dash.ledger.adjust" };

/** A reason the streamer typed stays as typed; one the engine wrote gets its words by its code, never by its text. */
export function ledgerReasonText(t: Translate, row: Pick<ManualLedgerRow, "reason" | "reasonCode">): string {
  const key = row.reasonCode ? LEDGER_REASONS[row.reasonCode] : undefined;
  return key ? t(key) : row.reason;
}

export type ConnectionTone = "ok" | "busy" | "bad" | "off";

const STATUS_WORDS: Record<string, { key: string; tone: ConnectionTone }> = {
  live: { key: "dash.conn.live", tone: "ok" },
  connecting: { key: "dash.conn.connecting", tone: "busy" },
  reconnecting: { key: "dash.conn.reconnecting", tone: "busy" },
  waiting: { key: "dash.conn.waiting", tone: "busy" },
  error: { key: "dash.conn.error", tone: "bad" },
  stopped: { key: "dash.conn.stopped", tone: "off" },
};

/** Transports the supervisor writes for a source that does not run: why it does not. */
const IDLE_TRANSPORTS: Record<string, string> = {
  "not-configured": "dash.conn.notConfigured",
  "not-selected": "dash.conn.notSelected",
};

export function connectionState(t: Translate, row: Pick<ConnectionRow, "status" | "transport">): { text: string; tone: ConnectionTone } {
  if (row.status === "stopped" && row.transport && IDLE_TRANSPORTS[row.transport]) {
    return { text: t(IDLE_TRANSPORTS[row.transport]), tone: "off" };
  }
  const word = STATUS_WORDS[row.status];
  return word ? { text: t(word.key), tone: word.tone } : { text: t("dash.conn.unknown"), tone: "busy" };
}

// The connector tasks name their failures by platform and kind
// ("wescan_socket_heartbeat_timeout"); the kind is what a streamer can act on.
const CONNECTOR_ERROR_FAMILIES: [RegExp, string][] = [
  [/no_live|not_live/, "dash.connError.noLive"],
  [/rate_limited|cooldown|quota/, "dash.connError.rateLimited"],
  [/auth|forbidden|login|token|unauthori[sz]ed|producer_required/, "dash.connError.auth"],
  [/timeout/, "dash.connError.timeout"],
  [/closed|ended|disconnect/, "dash.connError.closed"],
  [/_http|http_/, "dash.connError.http"],
  [/invalid|schema|unrecognized|too_large|shape|missing/, "dash.connError.invalid"],
  [/unreachable|connect_failed|network|transport_error|dns|refused|failed/, "dash.connError.network"],
];

export function connectorErrorText(t: Translate, error: string | null | undefined): string | null {
  const text = (error ?? "").trim();
  if (text === "") return null;
  if (known(`error.${text}`)) return t(`error.${text}`);
  if (!looksLikeCode(text)) return text;
  const family = CONNECTOR_ERROR_FAMILIES.find(([pattern]) => pattern.test(text));
  return t(family ? family[1] : "dash.connError.generic");
}

function idle(row: ConnectionRow): boolean {
  return row.status === "stopped" && !!row.transport && row.transport in IDLE_TRANSPORTS;
}

/** True while no source can run: every row is a "stopped" one that says why it does not. */
export function noSourceConfigured(connections: ConnectionRow[] | undefined): boolean {
  return (connections ?? []).every(idle);
}

/** The sources the streamer set up, running or not: every row but those that say why they do not run. */
export function configuredSources(connections: ConnectionRow[] | undefined): string[] {
  return (connections ?? []).filter((row) => !idle(row)).map((row) => row.source);
}

/** What a client kind of `connectedPages` is, in words. */
export function pageKindName(t: Translate, kind: string): string {
  const alert = /^overlay-alerts-(\w+)$/.exec(kind);
  if (alert && known(`dash.page.alerts-${alert[1]}`)) return t(`dash.page.alerts-${alert[1]}`);
  return known(`dash.kind.${kind}`) ? t(`dash.kind.${kind}`) : t("dash.kind.unknown");
}
