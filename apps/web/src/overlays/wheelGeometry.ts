// The spin wheel's geometry: where the centre and the slices are, points
// around it, and the paths of slices and regular polygons.

/** Centre and radius of the slices; the rim runs from R to R + 18. */
export const C = 200;
export const R = 160;

/** The ids of one wheel's gradients and filter: two wheels on a page must not share them. */
export interface WheelIds {
  chrome: string;
  halo: string;
  glow: string;
}
export const ref = (id: string) => `url(#${id})`;

/** A point at `radius` from the centre, `degrees` clockwise from the top. */
export function at(degrees: number, radius: number): [number, number] {
  const a = ((degrees - 90) * Math.PI) / 180;
  return [C + radius * Math.cos(a), C + radius * Math.sin(a)];
}
export const pt = (degrees: number, radius: number) =>
  at(degrees, radius)
    .map((v) => v.toFixed(2))
    .join(" ");

export function slicePath(fromDeg: number, toDeg: number, radius = R): string {
  if (toDeg - fromDeg >= 359.999) return `M ${C} ${C - radius} A ${radius} ${radius} 0 1 1 ${C - 0.01} ${C - radius} Z`;
  const large = toDeg - fromDeg > 180 ? 1 : 0;
  return `M ${C} ${C} L ${pt(fromDeg, radius)} A ${radius} ${radius} 0 ${large} 1 ${pt(toDeg, radius)} Z`;
}

export function polygonPoints(sides: number, radius: number, turn = 0): string {
  return Array.from({ length: sides }, (_, i) => pt((i * 360) / sides + turn, radius)).join(" ");
}
