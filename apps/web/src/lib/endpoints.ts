import type { AlertItem, AlertKinds, AlertMediaAsset, AlertMediaLibrary, AlertQueueSnapshot, AlertSettings, VoiceLists } from "./alerts";
import { loadAdminToken, request, seg } from "./api";
import type { EmoteWallEmote, EmoteWallRule, EmoteWallSettings } from "./emoteWall";
import type { GoalProgress, Leaderboard, SpinHistoryEntry, SpinRecord, SpinWheelSettings } from "./overlayFeatures";
import type { FontIndex, ObsLayout, ObsPreview, RecentEventsSettings } from "./overlayLayout";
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

/** The emote wall's settings as its editor and its page read them. */
export interface EmoteWallEditorState {
  revision: number;
  settings: EmoteWallSettings;
  emotes: EmoteWallEmote[];
  outputs: number;
  received: number;
  matched: number;
  limited: number;
  media: AlertMediaLibrary;
}

/** Where a medium of the alert library is served, by id. */
export function alertMediaUrl(id: string): string {
  return `/api/alerts/media/${seg(id)}`;
}

/** The raw-frame list's query: the source filter and a row limit. */
export function rawFramesPath(source: string, limit: number): string {
  const q = new URLSearchParams();
  if (source.trim() !== "") q.set("source", source.trim());
  q.set("limit", String(limit));
  return `/api/debug/raw-logs?${q.toString()}`;
}

// Every route of the program the pages call. Calls whose answer is a
// document of one panel take that document's type from the caller, so this
// module needs nothing from the dashboard.
export const api = {
  state: () => request<StateDocument>("GET", "/api/state"),
  overlayState: (view: string) => request<OverlayStateDocument>("GET", `/api/overlay-state?view=${encodeURIComponent(view)}`),
  language: () => request<{ language: UiLanguage }>("GET", "/api/settings/language"),
  setLanguage: (language: UiLanguage) => request<{ language: UiLanguage }>("PUT", "/api/settings/language", { json: { language } }),

  // start, pause and resume go without a body: the route reads a request with
  // no Content-Type as "no body", while an empty JSON body would be refused.
  timer: (action: TimerAction, body?: { seconds?: number; reason?: string }) =>
    request<TimerState>("POST", `/api/timer/${action}`, body ? { json: body } : {}),

  putRule: (rule: TimerRuleConfig) => request<TimerRuleConfig>("PUT", "/api/rules", { json: rule }),
  putReductionRule: (rule: ReductionRuleConfig) => request<ReductionRuleConfig>("PUT", "/api/rules/reduction", { json: rule }),
  putAppearance: (appearance: TimerAppearance) => request<TimerAppearance>("PUT", "/api/settings/timer-appearance", { json: appearance }),
  resetAppearance: () => request<TimerAppearance>("DELETE", "/api/settings/timer-appearance"),

  manualMoney: (amount: string, currency: string) => request<EventOutcome>("POST", "/api/events/manual", { json: { amount, currency } }),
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

  /** The history file's text exactly as the program wrote it. */
  exportHistory: () => request<string>("GET", "/api/events/history/export", { asText: true }),
  importHistory: (bundleText: string) =>
    request<{ donations: number; timerEvents: number }>("POST", "/api/events/history/import", { rawJson: bundleText }),
  clearHistory: () => request<{ ok: boolean; archived: HistoryArchiveCounts }>("DELETE", "/api/events/history"),
  removeHistoryItem: (kind: "donation" | "timer", id: string) =>
    request<{ ok: boolean }>("DELETE", `/api/events/history/${kind}/${seg(id)}`),

  alerts: {
    kinds: () => request<AlertKinds>("GET", "/api/alerts/kinds"),
    settings: () => request<AlertSettings>("GET", "/api/settings/alerts"),
    saveSettings: (settings: AlertSettings) => request<AlertSettings>("PUT", "/api/settings/alerts", { json: settings }),
    media: () => request<AlertMediaLibrary>("GET", "/api/alerts/media"),
    addMedia: (form: FormData) => request<AlertMediaAsset>("POST", "/api/alerts/media", { form }),
    renameMedia: (id: string, name: string) => request("PUT", `/api/alerts/media/${seg(id)}`, { json: { name } }),
    deleteMedia: (id: string) => request("DELETE", `/api/alerts/media/${seg(id)}`),
    refreshMedia: () => request("POST", "/api/alerts/media/refresh"),
    openMediaFolder: (folder: string) => request("POST", `/api/alerts/media/folder/${folder}`),
    voices: () => request<VoiceLists>("GET", "/api/alerts/voices"),
    preview: (platform: string, kind: string) =>
      request<{ queued: boolean; trigger: AlertItem }>("POST", `/api/alerts/${seg(platform)}/${seg(kind)}/preview`),
    pending: () => request<{ events: unknown[] }>("GET", "/api/alerts/pending"),
    queue: () => request<AlertQueueSnapshot>("GET", "/api/alerts/queue"),
    voiceEngine: <T>() => request<T>("GET", "/api/alerts/tts/status"),
    installVoiceEngine: <T>() => request<T>("POST", "/api/alerts/tts/install"),
  },

  overlay: {
    member: (page: string) => request<Record<string, unknown>>("GET", `/api/overlay-state?view=${encodeURIComponent(page)}`),
    recentEvents: () => request<RecentEventsSettings>("GET", "/api/settings/recent-events"),
    putRecentEvents: (settings: RecentEventsSettings) =>
      request<RecentEventsSettings>("PUT", "/api/settings/recent-events", { json: settings }),
    layout: () => request<ObsLayout>("GET", "/api/obs/layout"),
    putLayout: (layout: ObsLayout) => request<ObsLayout>("PUT", "/api/obs/layout", { json: layout }),
    preview: (owner: string, layout: ObsLayout | null, selected: string | null) =>
      request<ObsPreview | null>("PUT", "/api/obs/preview", { json: { owner, layout, selected } }),
    // The OBS page reads the editor's preview without the dashboard's headers.
    readPreview: () => fetch("/api/obs/preview", { cache: "no-store" }),
    // keepalive: the release still goes out while the editor's window closes,
    // which `request` cannot promise.
    releasePreview: (owner: string) => {
      const headers: Record<string, string> = { "Content-Type": "application/json" };
      const token = loadAdminToken();
      if (token) headers.Authorization = `Bearer ${token}`;
      return fetch("/api/obs/preview", {
        method: "PUT",
        headers,
        body: JSON.stringify({ owner }),
        keepalive: true,
      });
    },
    fonts: () => request<FontIndex>("GET", "/api/fonts"),
    goals: () => request<GoalProgress>("GET", "/api/settings/goals"),
    putGoals: (goals: unknown) => request<GoalProgress>("PUT", "/api/settings/goals", { json: goals }),
    leaderboard: () => request<Leaderboard>("GET", "/api/settings/leaderboard"),
    putLeaderboard: (board: unknown) => request<Leaderboard>("PUT", "/api/settings/leaderboard", { json: board }),
    spinWheel: () => request<SpinWheelSettings>("GET", "/api/settings/spinwheel"),
    putSpinWheel: (settings: SpinWheelSettings) => request<SpinWheelSettings>("PUT", "/api/settings/spinwheel", { json: settings }),
    spinHistory: () => request<{ items: SpinHistoryEntry[] }>("GET", "/api/spinwheel/history"),
    previewSpin: (wheelId: string) => request<{ trigger: SpinRecord }>("POST", `/api/spinwheel/${encodeURIComponent(wheelId)}/preview`),
  },

  emoteWall: {
    view: () => request<EmoteWallEditorState>("GET", "/api/emote-wall"),
    // The wall's own page reads the same view without the dashboard's headers.
    pageView: (signal: AbortSignal) => fetch("/api/emote-wall", { cache: "no-store", signal }),
    save: (revision: number, settings: EmoteWallSettings) =>
      request<EmoteWallEditorState>("PUT", "/api/emote-wall", { json: { revision, settings } }),
    preview: (rule: EmoteWallRule) => request<{ ok: boolean }>("POST", "/api/emote-wall/preview", { json: { rule } }),
  },

  throwing: {
    status: <T>() => request<T>("GET", "/api/throwing-sticker"),
    save: <T>(settings: unknown, revision: number) => request<T>("PUT", "/api/throwing-sticker", { json: { settings, revision } }),
    sample: () => request("POST", "/api/throwing-sticker/sample"),
    sampleCommand: (command: string) => request("POST", "/api/throwing-sticker/sample-command", { json: { command } }),
    assets: <T>() => request<T[]>("GET", "/api/throwing-sticker/assets"),
    addAsset: <T>(form: FormData) => request<T>("POST", "/api/throwing-sticker/assets", { form }),
    deleteAsset: (id: string) => request("DELETE", `/api/throwing-sticker/assets/${encodeURIComponent(id)}`),
    explosionAudio: () => fetch("/api/throwing-sticker/explosion-audio"),
    calibrate: <T>(enabled: boolean, overlay: boolean) =>
      request<T>("POST", "/api/throwing-sticker/calibrate", { json: { enabled, overlay } }),
    calibrationGeometry: <T>(body: unknown) => request<T>("POST", "/api/throwing-sticker/calibration/geometry", { json: body }),
    retryAvatar: () => request("POST", "/api/throwing-sticker/retry"),
    warudoSetup: (body: unknown) => request("POST", "/api/throwing-sticker/warudo/setup", { json: body }),
  },

  music: {
    settings: <T>() => request<T>("GET", "/api/music/settings"),
    putSettings: <T>(settings: T) => request<T>("PUT", "/api/music/settings", { json: settings }),
    hotkey: <T>() => request<T>("GET", "/api/music/hotkey"),
    captureHotkey: (active: boolean) => request("POST", "/api/music/hotkey/capture", { json: { active } }),
    skip: () => request<{ ok: boolean; skipped: boolean }>("POST", "/api/music/skip"),
    preview: (body: unknown) => request("POST", "/api/music/preview", { json: body }),
    engine: <T>() => request<T>("GET", "/api/music/engine"),
    installEngine: () => request("POST", "/api/music/engine"),
    denyList: <T>() => request<T>("GET", "/api/music/deny-list"),
  },

  sources: {
    settings: <T>() => request<T>("GET", "/api/settings/connectors"),
    putSettings: <T>(body: unknown) => request<T>("PUT", "/api/settings/connectors", { json: body }),
    youtubeAccount: <T>() => request<T>("GET", "/api/integrations/youtube/web/account"),
    youtubeAccountStep: <T>(step: string, body?: unknown) =>
      request<T>("POST", `/api/integrations/youtube/web/account/${step}`, body === undefined ? {} : { json: body }),
    youtubeSession: <T>() => request<T>("GET", "/api/integrations/youtube/web/session"),
    youtubeSessionStep: <T>(step: string, body?: unknown) =>
      request<T>("POST", `/api/integrations/youtube/web/session/${step}`, body === undefined ? {} : { json: body }),
    rawFrames: <T>(source: string, limit: number) => request<T>("GET", rawFramesPath(source, limit)),
    replayRawFrame: <T>(id: string) => request<T>("POST", `/api/debug/raw-logs/${seg(id)}/replay`),
  },

  system: {
    restoreStatus: <T>() => request<T>("GET", "/api/configuration/status"),
    // The package comes back as a file to save, not as JSON, so the answer is
    // handed over whole.
    exportConfiguration: (password: string, auth: Record<string, string>) =>
      fetch("/api/configuration/export", {
        method: "POST",
        headers: { "Content-Type": "application/json", ...auth },
        body: JSON.stringify({ password }),
        credentials: "same-origin",
      }),
    /** The files the export of that id left out, each with its reason. */
    exportLeftOut: <T>(id: string) => request<T>("GET", `/api/configuration/export/left-out/${seg(id)}`),
    cancelRestore: (id: string) => request("POST", "/api/configuration/cancel", { json: { id } }),
    previewRestore: <T>(form: FormData) => request<T>("POST", "/api/configuration/preview", { form }),
    restore: (id: string) => request("POST", "/api/configuration/restore", { json: { id } }),
    support: <T>() => request<T>("GET", "/api/system/support"),
    sendSupportReport: <T>(body: unknown) => request<T>("POST", "/api/system/support/report", { json: body }),
    sendDiagnostics: <T>(body: unknown) => request<T>("POST", "/api/system/support/diagnostics", { json: body }),
    dismissCrash: () => request("POST", "/api/system/support/crash/dismiss"),
    updater: <T>() => request<T>("GET", "/api/system/update"),
    updaterStep: <T>(step: "check" | "download" | "install") => request<T>("POST", `/api/system/update/${step}`),
  },
};
