import { request, seg } from "./api";
import type {
  EventOutcome,
  OverlayStateDocument,
  ReductionRuleConfig,
  StateDocument,
  TimerAppearance,
  TimerRuleConfig,
  TimerState,
  UiLanguage,
} from "./types";

export type TimerAction = "start" | "pause" | "resume" | "reset" | "adjust";

export interface DraftApprovalResult {
  eventCount: number;
  totalQuantity: number;
  totalAmountVnd: string;
  totalAddedSeconds: number;
  timer: TimerState | null;
}

export interface HistoryArchiveCounts {
  donations: number;
  rawEvents: number;
  timerEvents: number;
}

export const api = {
  state: () => request<StateDocument>("GET", "/api/state"),
  overlayState: (view: string) =>
    request<OverlayStateDocument>("GET", `/api/overlay-state?view=${encodeURIComponent(view)}`),
  language: () => request<{ language: UiLanguage }>("GET", "/api/settings/language"),
  setLanguage: (language: UiLanguage) =>
    request<{ language: UiLanguage }>("PUT", "/api/settings/language", { json: { language } }),

  // start, pause and resume go without a body: the route reads a request with
  // no Content-Type as "no body", while an empty JSON body would be refused.
  timer: (action: TimerAction, body?: { seconds?: number; reason?: string }) =>
    request<TimerState>("POST", `/api/timer/${action}`, body ? { json: body } : {}),

  putRule: (rule: TimerRuleConfig) => request<TimerRuleConfig>("PUT", "/api/rules", { json: rule }),
  putReductionRule: (rule: ReductionRuleConfig) =>
    request<ReductionRuleConfig>("PUT", "/api/rules/reduction", { json: rule }),
  putAppearance: (appearance: TimerAppearance) =>
    request<TimerAppearance>("PUT", "/api/settings/timer-appearance", { json: appearance }),
  resetAppearance: () => request<TimerAppearance>("DELETE", "/api/settings/timer-appearance"),

  manualMoney: (amount: string, currency: string) =>
    request<EventOutcome>("POST", "/api/events/manual", { json: { amount, currency } }),
  manualGift: (levelName: string, quantity: number) =>
    request<EventOutcome>("POST", "/api/memberships/gift", { json: { levelName, quantity } }),

  approve: (donationId: string, amountVnd: string) =>
    request<{ timer: TimerState; addedSeconds: number }>("POST", `/api/events/${seg(donationId)}/approve`, {
      json: { amountVnd },
    }),
  ignore: (donationId: string, reason: string) =>
    request<{ ok: boolean }>("POST", `/api/events/${seg(donationId)}/ignore`, { json: { reason } }),
  replay: (donationId: string) => request<EventOutcome>("POST", `/api/events/${seg(donationId)}/replay`),

  putMembershipPrice: (levelName: string, amountVnd: string) =>
    request<{ ok: boolean; approved?: DraftApprovalResult }>("PUT", "/api/membership-valuations", {
      json: { levelName, amountVnd },
    }),
  deleteMembershipPrice: (id: string) => request<{ ok: boolean }>("DELETE", `/api/membership-valuations/${seg(id)}`),
  approveMembershipDrafts: (levelName: string, amountVnd: string) =>
    request<DraftApprovalResult>("POST", "/api/membership-drafts/approve", { json: { levelName, amountVnd } }),
  putGiftPrice: (amountVnd: string) =>
    request<{ ok: boolean }>("PUT", "/api/membership-valuations", {
      json: { levelName: "", amountVnd, scope: "youtube_web_gift" },
    }),
  approveGiftDrafts: (amountVnd: string) =>
    request<DraftApprovalResult>("POST", "/api/membership-drafts/approve", {
      json: { levelName: "", amountVnd, scope: "youtube_web_gift" },
    }),

  exportHistory: () => request<unknown>("GET", "/api/events/history/export"),
  importHistory: (bundleText: string) =>
    request<{ donations: number; timerEvents: number }>("POST", "/api/events/history/import", { rawJson: bundleText }),
  clearHistory: () => request<{ ok: boolean; archived: HistoryArchiveCounts }>("DELETE", "/api/events/history"),
  removeHistoryItem: (kind: "donation" | "timer", id: string) =>
    request<{ ok: boolean }>("DELETE", `/api/events/history/${kind}/${seg(id)}`),
};
