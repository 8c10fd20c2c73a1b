import { MusicEnginePanel } from "./MusicEnginePanel";
import { MusicSettingsPanel } from "./MusicSettingsPanel";
import { Slot } from "../../Slot";

export default function MusicSection() {
  return (
    <>
      <Slot anchor="music-engine">
        <MusicEnginePanel />
      </Slot>
      <Slot anchor="music-settings">
        <MusicSettingsPanel />
      </Slot>
    </>
  );
}
