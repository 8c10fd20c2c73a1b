import { EmoteWallPanel } from "./EmoteWallPanel";
import { Slot } from "../../Slot";

export default function EmoteWallSection() {
  return (
    <Slot anchor="emote-wall">
      <EmoteWallPanel />
    </Slot>
  );
}
