// JSON shapes of the program's HTTP API and realtime channel, as the front end reads them.

import { TIMER_APPEARANCE } from "../generated/documentRules";

export type TimerMode = "stopped" | "running" | "paused";

export interface TimerState {
  sessionId: string;
  mode: TimerMode;
  deadline: string | null;
  remainingSeconds: number;
  version: number;
  updatedAt: string;
  computedRemainingSeconds: number;
}

export interface EventOutcome {
  outcome: "processed" | "needs_review" | "duplicate";
  rawEventId: string;
  donationId?: string;
  addedSeconds: number;
  timer?: TimerState | null;
  reason?: string | null;
}

export interface RealtimeEnvelope {
  type: string;
  payload: unknown;
  sentAt?: string;
}

export type UiLanguage = "vi" | "en";

export interface TimerAppearance {
  fontFamily: string;
  color: string;
  fontSizePx: number;
  bold: boolean;
  italic: boolean;
  underline: boolean;
  showStatusIndicator: boolean;
  showDays: boolean;
  overlayTitle: string;
  showOverlayTitle: boolean;
  overlayTitleFontFamily: string;
  overlayTitleColor: string;
  overlayTitleFontSizePx: number;
  showDonationPopup: boolean;
}

export const DEFAULT_TIMER_APPEARANCE: TimerAppearance = TIMER_APPEARANCE.defaults;

/** The timer look's fields as the program bounds them. */
export const TIMER_APPEARANCE_RULES = TIMER_APPEARANCE.settings;

export interface ThresholdBonus {
  thresholdVnd: string;
  bonusSeconds: number;
}

export interface TimerRuleConfig {
  vndPerUnit: string;
  secondsPerUnit: number;
  multipliers?: Record<string, string>;
  bonuses?: ThresholdBonus[];
}

export interface ReductionRuleConfig {
  enabled: boolean;
  sameAsTimerRule: boolean;
  vndPerUnit: string;
  secondsPerUnit: number;
  pattern: string;
  caseSensitive: boolean;
}

export type DonationStatus = "accepted" | "needs_review" | "ignored";

/** A donation row as the program sends it in `recentEvents` (the dashboard's snapshot and the overlay state alike). */
export interface RecentEvent {
  id: string;
  source: string;
  eventType: string;
  donorName: string | null;
  message: string | null;
  quantity: number;
  membershipLevel: string | null;
  originalAmount: string | null;
  originalCurrency: string | null;
  amountVnd: string | null;
  valuationMethod: string | null;
  status: DonationStatus;
  reviewReason: string | null;
  addedSeconds: number;
  occurredAt: string;
  createdAt: string;
  /** "manual_gift" for a gift the streamer entered by hand, otherwise null. */
  entryOrigin: "manual_gift" | null;
}

export interface ManualLedgerRow {
  id: string;
  operation: "reset" | "adjust";
  requestedSeconds: number | null;
  beforeSeconds: number | null;
  afterSeconds: number | null;
  deltaSeconds: number;
  reason: string;
  /** Present when the reason is the one the engine wrote for a change without one. */
  reasonCode?: string;
  actor: string;
  createdAt: string;
}

export interface ConnectionRow {
  source: string;
  status: string;
  transport: string | null;
  cursor?: string | null;
  lastEventAt: string | null;
  lastHeartbeat: string | null;
  lastError: string | null;
}

export interface MembershipValuationRow {
  id: string;
  platform: string;
  levelName: string;
  amountVnd: string;
  updatedAt: string;
}

export interface MembershipDraft {
  platform: string;
  levelName: string;
  eventCount: number;
  totalQuantity: number;
  firstOccurredAt: string;
  lastOccurredAt: string;
}

export interface YoutubeWebGiftSummary {
  valuationId: string | null;
  amountVnd: string | null;
  pendingEventCount: number;
  pendingQuantity: number;
}

export interface Totals {
  bySource: Record<string, string>;
  totalVnd: string;
}

/** Whether writes fail for lack of space ("storage" of the state, payload of "storage.updated"). */
export interface StorageStatus {
  full: boolean;
  dataFolder: string;
}

/** GET /api/state, and the snapshot of a /ws session opened without a view. */
export interface StateDocument {
  session?: { id: string; name: string; dryRun: boolean };
  timer?: TimerState;
  timerAppearance?: TimerAppearance;
  rule?: TimerRuleConfig;
  reductionRule?: ReductionRuleConfig;
  totals?: Totals;
  recentEvents?: RecentEvent[];
  ledger?: ManualLedgerRow[];
  connections?: ConnectionRow[];
  membershipValuations?: MembershipValuationRow[];
  membershipDrafts?: MembershipDraft[];
  youtubeWebGift?: YoutubeWebGiftSummary;
  alertRuntime?: { connectedPages?: Record<string, number>; realtimeClients?: number; origin?: string | null };
  storage?: StorageStatus;
  [key: string]: unknown;
}

/** Snapshot of a /ws session opened with view=/overlay/timer or /overlay/obs. */
export interface OverlayStateDocument {
  timer?: TimerState;
  timerAppearance?: TimerAppearance;
  recentEvents?: RecentEvent[];
  [key: string]: unknown;
}
