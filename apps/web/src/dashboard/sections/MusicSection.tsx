import { MusicEnginePanel } from "../../pages/music/MusicEnginePanel";
import { MusicSettingsPanel } from "../../pages/music/MusicSettingsPanel";
import { Slot } from "../Slot";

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
