// The first-run checklist: shown while no donation source can run, each step
// ticked from the state document alone.
import type { SectionId } from "../lib/overlayPages";
import type { StateDocument } from "../lib/types";
import { noSourceConfigured } from "../lib/words";

export interface FirstRunStep {
  id: "source" | "obs" | "rules" | "test";
  section: SectionId;
  anchor: string;
  done: boolean;
}

/** The rule a new session starts with: 10,000 VND buys one minute. */
function isStarterRule(state: StateDocument): boolean {
  const rule = state.rule;
  if (!rule) return true;
  return (
    Number(rule.vndPerUnit) === 10000 &&
    rule.secondsPerUnit === 60 &&
    Object.keys(rule.multipliers ?? {}).length === 0 &&
    (rule.bonuses ?? []).length === 0
  );
}

export function firstRunSteps(state: StateDocument): FirstRunStep[] {
  const pages = state.alertRuntime?.connectedPages ?? {};
  // The timer page counts among the shared "other-overlay" pages; the OBS
  // layout page carries the timer too.
  const overlayOpen = (pages["other-overlay"] ?? 0) > 0 || (pages["overlay-obs"] ?? 0) > 0;
  return [
    { id: "source", section: "sources", anchor: "connector-settings", done: !noSourceConfigured(state.connections) },
    { id: "obs", section: "overlay", anchor: "overlay-links", done: overlayOpen },
    { id: "rules", section: "timer", anchor: "rules", done: !isStarterRule(state) },
    { id: "test", section: "timer", anchor: "manual-donation", done: (state.recentEvents ?? []).length > 0 },
  ];
}

export function showFirstRun(state: StateDocument): boolean {
  return noSourceConfigured(state.connections);
}
