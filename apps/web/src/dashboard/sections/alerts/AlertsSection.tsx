import { configuredSources } from "../../../lib/words";
import { AiVoiceInstallPanel } from "./AiVoiceInstallPanel";
import { AlertsPanel } from "./AlertsPanel";
import type { SectionProps } from "../../sections";
import { Slot } from "../../Slot";

export default function AlertsSection({ state, onChanged }: SectionProps) {
  return (
    <>
      <Slot anchor="alerts">
        <AlertsPanel sources={configuredSources(state.connections)} onChanged={onChanged} />
      </Slot>
      <Slot anchor="ai-voice">
        <AiVoiceInstallPanel />
      </Slot>
    </>
  );
}
