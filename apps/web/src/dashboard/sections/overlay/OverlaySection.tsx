import { ObsLayoutPanel } from "./ObsLayoutPanel";
import { GoalsPanel } from "./GoalsPanel";
import { LeaderboardPanel } from "./LeaderboardPanel";
import { SpinWheelPanel } from "./SpinWheelPanel";
import { RecentEventsPanel } from "./RecentEventsPanel";
import { OverlayLinksPanel } from "./OverlayLinksPanel";
import { AppearancePanel } from "./AppearancePanel";
import type { SectionProps } from "../../sections";
import { Slot } from "../../Slot";

export default function OverlaySection({ state, timer, clockOffsetMs, onChanged }: SectionProps) {
  return (
    <>
      <Slot anchor="overlay-links">
        <OverlayLinksPanel state={state} />
      </Slot>
      <Slot anchor="obs-layout">
        <ObsLayoutPanel />
      </Slot>
      {state.timerAppearance && (
        <Slot anchor="timer-look">
          <AppearancePanel appearance={state.timerAppearance} timer={timer} clockOffsetMs={clockOffsetMs} onSaved={onChanged} />
        </Slot>
      )}
      <Slot anchor="goals">
        <GoalsPanel />
      </Slot>
      <Slot anchor="leaderboard">
        <LeaderboardPanel />
      </Slot>
      <Slot anchor="spinwheel">
        <SpinWheelPanel />
      </Slot>
      <Slot anchor="recent-events">
        <RecentEventsPanel />
      </Slot>
    </>
  );
}
