import { AiVoiceInstallPanel } from "../../pages/aiVoice/AiVoiceInstallPanel";
import { AlertsPanel } from "../../pages/alerts/AlertsPanel";
import { Slot } from "../Slot";

export default function AlertsSection() {
  return (
    <>
      <Slot anchor="alerts">
        <AlertsPanel />
      </Slot>
      <Slot anchor="ai-voice">
        <AiVoiceInstallPanel />
      </Slot>
    </>
  );
}
