// The spin wheel, goal and leaderboard documents as the program serves them,
// and the helpers their pages share: the wheel's slot layout (the same
// smooth weighted round robin the program draws on) and quoted font names.
// The routes' refusals are worded where they are shown (errorMessage).

export interface SpinWheelItem {
  id: string;
  label: string;
  weight: number;
  color: string;
}

export interface SpinWheel {
  id: string;
  enabled: boolean;
  mergeAdjacentSlots: boolean;
  thresholdVnd: string;
  items: SpinWheelItem[];
}

export interface SpinWheelSettings {
  schemaVersion: number;
  enabled: boolean;
  syncWithNotifications: boolean;
  resultHoldSeconds: number;
  appearance: Record<string, string>;
  wheels: SpinWheel[];
}

export interface SpinRecord {
  id: string;
  wheelId: string;
  thresholdVnd: string;
  amountVnd: string;
  donorName?: string;
  preview: boolean;
  selectedItemId: string;
  selectedItemLabel: string;
  selectedItemColor: string;
  selectedSlot: number;
  items: SpinWheelItem[];
  mergeAdjacentSlots: boolean;
  createdAt: string;
}

export interface SpinHistoryEntry {
  id: string;
  wheelId: string;
  amountVnd: string;
  donorName?: string;
  selectedItemLabel: string;
  createdAt: string;
}

export interface GoalTheme {
  template: string;
  mode: string;
  accent: string;
  gray: string;
  background: string;
  accentColor: string;
  grayColor: string;
  backgroundColor: string;
  showCard: boolean;
  fontFamily: string;
  primaryFontSizePx: number;
  secondaryFontSizePx: number;
}

export interface GoalCheckpoint {
  id: string;
  amountVnd: string;
  label: string;
}

export interface GoalProgress {
  schemaVersion: number;
  enabled: boolean;
  totalGoalVnd: string;
  itemsPerPage: number;
  secondsPerPage: number;
  progressTheme: GoalTheme;
  checkpointsTheme: GoalTheme;
  checkpoints: GoalCheckpoint[];
  currentTotalVnd: string;
  checkpointStates: { checkpointId: string; reachedAt: string }[];
}

export interface LeaderboardEntry {
  donorKey: string;
  donorName: string;
  totalVnd: string;
  eventCount: number;
  sources: string[];
  lastDonationAt: string;
}

export interface LeaderboardTicker {
  enabled: boolean;
  title: string;
  fontFamily: string;
  fontSizePx: number;
  titleColor: string;
  rankColor: string;
  nameColor: string;
  speedPxPerSecond: number;
  repeatDelaySeconds: number;
  position: "top" | "bottom";
  showBackground: boolean;
  showAmounts: boolean;
}

export interface Leaderboard {
  schemaVersion: number;
  enabled: boolean;
  topN: number;
  title: string;
  theme: Record<string, string | number | boolean>;
  ticker: LeaderboardTicker;
  entries: LeaderboardEntry[];
}

/** Item indices of the wheel's slots in drawing order: weights [2, 1] give [0, 1, 0]. */
export function slotLayout(items: { weight: number }[]): number[] {
  const weights = items.map((item) => (item.weight > 0 ? item.weight : 0));
  const total = weights.reduce((sum, w) => sum + w, 0);
  const counters = weights.map(() => 0);
  const layout: number[] = [];
  for (let slot = 0; slot < total; slot += 1) {
    let best = -1;
    for (let i = 0; i < weights.length; i += 1) {
      if (weights[i] === 0) continue;
      counters[i] += weights[i];
      if (best < 0 || counters[i] > counters[best]) best = i;
    }
    layout.push(best);
    counters[best] -= total;
  }
  return layout;
}

/**
 * A font family as one quoted CSS family name before a design's fallback
 * stack (a family the machine lacks falls through to the design's); set
 * through the style object (the CSS object model), so a stored name can
 * never add a declaration of its own.
 */
export function fontFamilyCss(name: string | undefined, fallback = "sans-serif"): string | undefined {
  const trimmed = (name ?? "").trim();
  if (!trimmed) return undefined;
  return `"${trimmed.replace(/[\\"]/g, (c) => `\\${c}`).replace(/[\n\r\f]/g, " ")}", ${fallback}`;
}

/** Percent of the goal reached, 0..100, from the exact decimal texts. */
export function goalPercent(current: string, total: string): number {
  const c = Number(current);
  const t = Number(total);
  if (!Number.isFinite(c) || !Number.isFinite(t) || t <= 0) return 0;
  return Math.max(0, Math.min(100, (c / t) * 100));
}
