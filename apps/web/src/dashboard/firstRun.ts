// The first-run checklist: each step ticked from the state document, or from
// what the streamer told this browser (the starter rule kept on purpose, an
// overlay page that was open once). The box stays until every step is done
// or the streamer hides it; a step once done stays done here, so a closed
// OBS does not bring the box back.
import { TIMER_RULE } from "../generated/documentRules";
import type { SectionId } from "../lib/overlayPages";
import type { StateDocument } from "../lib/types";
import { noSourceConfigured } from "../lib/words";

export type FirstRunStepId = "source" | "obs" | "alerts" | "rules" | "test";

export interface FirstRunStep {
  id: FirstRunStepId;
  section: SectionId;
  anchor: string;
  done: boolean;
}

/** What this browser remembers of the checklist. */
export interface FirstRunMemory {
  done: FirstRunStepId[];
  hidden: boolean;
}

const MEMORY_KEY = "korvanel.firstRun";

export function loadFirstRunMemory(): FirstRunMemory {
  try {
    const value = JSON.parse(localStorage.getItem(MEMORY_KEY) ?? "null") as Partial<FirstRunMemory> | null;
    return { done: Array.isArray(value?.done) ? value.done : [], hidden: value?.hidden === true };
  } catch {
    return { done: [], hidden: false };
  }
}

export function saveFirstRunMemory(memory: FirstRunMemory): void {
  try {
    localStorage.setItem(MEMORY_KEY, JSON.stringify(memory));
  } catch {
    // Storage may be disabled; the checklist then forgets at the next load.
  }
}

/** Whether the rule is still the one a new session starts with. */
export function isStarterRule(state: StateDocument): boolean {
  const rule = state.rule;
  if (!rule) return true;
  return (
    Number(rule.vndPerUnit) === Number(TIMER_RULE.starter.vndPerUnit) &&
    rule.secondsPerUnit === TIMER_RULE.starter.secondsPerUnit &&
    Object.keys(rule.multipliers ?? {}).length === 0 &&
    (rule.bonuses ?? []).length === 0
  );
}

function alertsEnabled(state: StateDocument): boolean {
  const alerts = state.alerts as { enabled?: unknown } | null | undefined;
  return alerts?.enabled === true;
}

export function firstRunSteps(state: StateDocument, memory: FirstRunMemory = { done: [], hidden: false }): FirstRunStep[] {
  const pages = state.alertRuntime?.connectedPages ?? {};
  // The timer page counts among the shared "other-overlay" pages; the OBS
  // layout page carries the timer too.
  const overlayOpen = (pages["other-overlay"] ?? 0) > 0 || (pages["overlay-obs"] ?? 0) > 0;
  const now: Record<FirstRunStepId, boolean> = {
    source: !noSourceConfigured(state.connections),
    obs: overlayOpen,
    alerts: alertsEnabled(state),
    rules: !isStarterRule(state),
    test: (state.recentEvents ?? []).length > 0,
  };
  // Only what the program tells: alerts switched off again count as not done.
  const remembered = (id: FirstRunStepId) => id !== "alerts" && memory.done.includes(id);
  const step = (id: FirstRunStepId, section: SectionId, anchor: string): FirstRunStep => ({
    id,
    section,
    anchor,
    done: now[id] || remembered(id),
  });
  return [
    step("source", "sources", "connector-settings"),
    step("obs", "overlay", "overlay-links"),
    step("alerts", "alerts", "alerts"),
    step("rules", "timer", "rules"),
    step("test", "timer", "manual-donation"),
  ];
}

export function showFirstRun(steps: FirstRunStep[], memory: FirstRunMemory): boolean {
  return !memory.hidden && steps.some((s) => !s.done);
}

/** The memory with every step done now added: it stays ticked. */
export function rememberDone(steps: FirstRunStep[], memory: FirstRunMemory): FirstRunMemory {
  const done = [...new Set([...memory.done, ...steps.filter((s) => s.done).map((s) => s.id)])];
  return done.length === memory.done.length ? memory : { ...memory, done };
}

/**
 * Remembers the steps the state shows done now. The dashboard runs it on
 * every state, whichever section is open: an OBS page opened while the
 * streamer looks at another section still ticks its step.
 */
export function learnFirstRun(state: StateDocument): FirstRunMemory {
  const memory = loadFirstRunMemory();
  const learned = rememberDone(firstRunSteps(state, memory), memory);
  if (learned !== memory) saveFirstRunMemory(learned);
  return learned;
}
