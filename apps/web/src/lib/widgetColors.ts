// Colour arithmetic the widget designs share: the stored colours are
// "#rrggbb" texts, and a widget must stay readable whatever the streamer
// picked, so text colours are checked against the colour they sit on.

export type Rgb = [number, number, number];

export function rgbOf(hex: string | undefined): Rgb | null {
  const match = /^#([0-9a-f]{6})$/i.exec((hex ?? "").trim());
  if (!match) return null;
  const n = Number.parseInt(match[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function hexOf([r, g, b]: Rgb): string {
  return `#${[r, g, b]
    .map((c) =>
      Math.round(Math.max(0, Math.min(255, c)))
        .toString(16)
        .padStart(2, "0"),
    )
    .join("")}`;
}

/** Relative luminance (WCAG), 0 for black to 1 for white. */
export function luminance(hex: string): number {
  const rgb = rgbOf(hex);
  if (!rgb) return 0;
  const [r, g, b] = rgb.map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

export function isDark(hex: string): boolean {
  return luminance(hex) < 0.18;
}

/** `color` when it reads on `base`, else `fallback`: a chosen colour is kept unless it would vanish. */
export function readableOn(color: string | undefined, base: string, fallback: string, minimum = 2.6): string {
  if (!color || !rgbOf(color)) return fallback;
  return contrastRatio(color, base) >= minimum ? color : fallback;
}

/** Black or white, whichever reads better on `hex`. */
export function inkOn(hex: string): string {
  return contrastRatio("#111111", hex) >= contrastRatio("#ffffff", hex) ? "#111111" : "#ffffff";
}

/** `a` mixed with `b`, `amount` of `b` (0..1). */
export function mix(a: string, b: string, amount: number): string {
  const x = rgbOf(a);
  const y = rgbOf(b);
  if (!x || !y) return a;
  return hexOf([0, 1, 2].map((i) => x[i] + (y[i] - x[i]) * amount) as Rgb);
}

export function withAlpha(hex: string, alpha: number): string {
  const rgb = rgbOf(hex);
  if (!rgb) return "transparent";
  return `rgb(${rgb[0]} ${rgb[1]} ${rgb[2]} / ${Math.max(0, Math.min(1, alpha))})`;
}
