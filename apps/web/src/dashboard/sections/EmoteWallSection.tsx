import { EmoteWallPanel } from "../../pages/emote-wall/EmoteWallPanel";
import { Slot } from "../Slot";

export default function EmoteWallSection() {
  return (
    <Slot anchor="emote-wall">
      <EmoteWallPanel />
    </Slot>
  );
}
