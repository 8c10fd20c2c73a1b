import type { ReactNode } from "react";
import { anchorId } from "./sections";

/**
 * Marks where a panel sits in its section, for "#/section/panel" addresses,
 * without a box of its own: the panel stays an item of the section's grid.
 */
export function Slot({ anchor, children }: { anchor: string; children: ReactNode }) {
  return (
    <div id={anchorId(anchor)} className="kv-slot" data-panel={anchor}>
      {children}
    </div>
  );
}
