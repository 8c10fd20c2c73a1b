import { ConnectorSettingsPanel } from "./ConnectorSettingsPanel";
import { RawFrameInspector } from "./RawFrameInspector";
import { YoutubeAccountCard } from "./YoutubeAccountCard";
import { YoutubeWebSessionCard } from "./YoutubeWebSessionCard";
import { ConnectorsPanel } from "./ConnectorsPanel";
import type { SectionProps } from "../../sections";
import { Slot } from "../../Slot";

export default function SourcesSection({ state }: SectionProps) {
  return (
    <>
      <Slot anchor="connections">
        <ConnectorsPanel connections={state.connections ?? []} pages={state.alertRuntime?.connectedPages} />
      </Slot>
      <Slot anchor="connector-settings">
        <ConnectorSettingsPanel />
      </Slot>
      <Slot anchor="youtube-account">
        <YoutubeAccountCard />
      </Slot>
      <Slot anchor="youtube-web-session">
        <YoutubeWebSessionCard />
      </Slot>
      <Slot anchor="raw-frames">
        <RawFrameInspector />
      </Slot>
    </>
  );
}
