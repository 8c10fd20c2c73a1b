// The labels of the spin wheel's slices: how large each is drawn, and where
// it must be cut, measured in the template's own face where the page can.

import { type WheelDesign } from "../lib/wheelDesigns";
import { R } from "./wheelGeometry";

/** Room of a label along its slice, from just inside the rim to clear of the hub. */
export const LABEL_ROOM = R * 0.9 - 40;
/** The width of one letter, in font sizes, where the page cannot measure text. */
const LETTER_EM = 0.58;

/** The width of a text at font size 1. */
export type MeasureText = (text: string) => number;
const estimate: MeasureText = (text) => Array.from(text).length * LETTER_EM;

/**
 * A label's font size and the text drawn. Labels run from the rim towards
 * the hub: as large as the slice is wide, smaller for a long name, and cut
 * (with "…") only when even the smallest readable size does not hold it
 * whole. A label sized to fit is drawn whole.
 */
export function fitLabel(label: string, sliceDegrees: number, measure: MeasureText = estimate): { size: number; shown: string } {
  const arc = (sliceDegrees * Math.PI * R * 0.62) / 180;
  const widest = Math.max(8, Math.min(22, arc * 0.5));
  // 9 units is about 14 px on stream at the wheel's usual size.
  const smallest = Math.min(widest, 9);
  const text = label.trim();
  const whole = LABEL_ROOM / Math.max(measure(text), LETTER_EM);
  if (whole >= smallest) return { size: Math.min(widest, whole), shown: text };
  // The longest start that fits with its "…" at the smallest size.
  const letters = Array.from(text);
  let fits = 1;
  let over = letters.length;
  while (over - fits > 1) {
    const middle = (fits + over) >> 1;
    if (measure(`${letters.slice(0, middle).join("")}…`) * smallest <= LABEL_ROOM) fits = middle;
    else over = middle;
  }
  return { size: smallest, shown: `${letters.slice(0, fits).join("")}…` };
}

let measureCanvas: HTMLCanvasElement | null = null;

/** Measures labels in the template's own label face, as the page draws them; the estimate where it cannot. */
export function labelMeasure(design: WheelDesign): MeasureText {
  const context = typeof document === "undefined" ? null : (measureCanvas ??= document.createElement("canvas")).getContext("2d");
  if (!context) return estimate;
  const { font, weight, caps } = design.label;
  return (text) => {
    context.font = `${weight} 100px ${font}`;
    return context.measureText(caps ? text.toUpperCase() : text).width / 100;
  };
}
