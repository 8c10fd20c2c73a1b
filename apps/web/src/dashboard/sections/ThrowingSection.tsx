import { ThrowingStickerPanel } from "../../pages/throwing-sticker/ThrowingStickerPanel";
import { Slot } from "../Slot";

export default function ThrowingSection() {
  return (
    <Slot anchor="throwing-sticker">
      <ThrowingStickerPanel />
    </Slot>
  );
}
