import { ThrowingStickerPanel } from "./ThrowingStickerPanel";
import { Slot } from "../../Slot";

export default function ThrowingSection() {
  return (
    <Slot anchor="throwing-sticker">
      <ThrowingStickerPanel />
    </Slot>
  );
}
