// The spin wheel as SVG: a path function per appearance word (peg, pointer,
// rim, hub, separator) and per backdrop, and WheelView, which lays them out
// around the slices of a wheel. The page and the dashboard's sample both
// draw with WheelView.

import { useId, useMemo, type ReactNode } from "react";
import { slotLayout, type SpinWheelItem } from "../lib/overlayFeatures";
import { mix } from "../lib/widgetColors";
import { slotPaint, wheelDesign, wheelSegments, type WheelBackdrop, type WheelDesign } from "../lib/wheelDesigns";

/** Centre and radius of the slices; the rim runs from R to R + 18. */
export const C = 200;
export const R = 160;

/** The ids of one wheel's gradients and filter: two wheels on a page must not share them. */
export interface WheelIds {
  chrome: string;
  halo: string;
  glow: string;
}
const ref = (id: string) => `url(#${id})`;

/** A point at `radius` from the centre, `degrees` clockwise from the top. */
function at(degrees: number, radius: number): [number, number] {
  const a = ((degrees - 90) * Math.PI) / 180;
  return [C + radius * Math.cos(a), C + radius * Math.sin(a)];
}
const pt = (degrees: number, radius: number) =>
  at(degrees, radius)
    .map((v) => v.toFixed(2))
    .join(" ");

export function slicePath(fromDeg: number, toDeg: number, radius = R): string {
  if (toDeg - fromDeg >= 359.999) return `M ${C} ${C - radius} A ${radius} ${radius} 0 1 1 ${C - 0.01} ${C - radius} Z`;
  const large = toDeg - fromDeg > 180 ? 1 : 0;
  return `M ${C} ${C} L ${pt(fromDeg, radius)} A ${radius} ${radius} 0 ${large} 1 ${pt(toDeg, radius)} Z`;
}

type Part = (d: WheelDesign, ids: WheelIds) => ReactNode;
type PegPart = (d: WheelDesign, ids: WheelIds, degrees: number, key: number) => ReactNode;

export const PEGS: Record<string, PegPart> = {
  chrome: (d, ids, deg, key) => {
    const [x, y] = at(deg, R + 2);
    return <circle key={key} cx={x} cy={y} r={5.5} fill={ref(ids.chrome)} stroke={d.peg.stroke} strokeWidth={1} />;
  },
  pin: (d, _ids, deg, key) => {
    const [x, y] = at(deg, R + 1);
    return (
      <g key={key}>
        <circle cx={x} cy={y} r={3} fill={d.peg.stroke} />
        <circle cx={x - 0.8} cy={y - 0.8} r={1} fill="#ffffff" opacity={0.8} />
      </g>
    );
  },
  gem: (d, _ids, deg, key) => {
    const points = [
      [0, R + 9],
      [-4, R + 2],
      [0, R - 5],
      [4, R + 2],
    ]
      .map(([off, r]) => pt(deg + off / 1.8, r))
      .join(" ");
    return <polygon key={key} points={points} fill={d.peg.fill} stroke={d.peg.stroke} strokeWidth={1} />;
  },
  bumper: (d, _ids, deg, key) => {
    const [x, y] = at(deg, R + 2);
    return (
      <g key={key}>
        <circle cx={x} cy={y} r={7.5} fill={d.peg.fill} stroke={d.peg.stroke} strokeWidth={2.5} />
        <circle cx={x} cy={y} r={3} fill={mix(d.peg.stroke, "#ffffff", 0.5)} />
      </g>
    );
  },
  spike: (d, _ids, deg, key) => (
    <polygon
      key={key}
      points={`${pt(deg - 1.6, R - 3)} ${pt(deg, R + 15)} ${pt(deg + 1.6, R - 3)}`}
      fill={d.peg.fill}
      stroke={d.peg.stroke}
      strokeWidth={1}
    />
  ),
};

/** Pointers stand at the top, their tip reaching into the slices. */
const TIP = C - R + 16;
export const POINTERS: Record<string, Part> = {
  needle: (d) => (
    <g>
      <polygon
        points={`${C - 9},6 ${C + 9},6 ${C},${TIP}`}
        fill={d.pointer.fill}
        stroke={d.pointer.stroke}
        strokeWidth={2}
        strokeLinejoin="round"
      />
      <circle cx={C} cy={10} r={7} fill={d.pointer.stroke} />
    </g>
  ),
  spear: (d) => (
    <g stroke={d.pointer.stroke} strokeWidth={2} strokeLinejoin="round">
      <rect x={C - 4} y={-6} width={8} height={34} fill={d.pointer.stroke} />
      <polygon points={`${C - 17},22 ${C + 17},22 ${C},${TIP + 2}`} fill={d.pointer.fill} />
      <polygon points={`${C - 9},22 ${C + 9},22 ${C},32`} fill={mix(d.pointer.fill, "#ffffff", 0.35)} strokeWidth={0} />
    </g>
  ),
  crystal: (d) => (
    <g stroke={d.pointer.stroke} strokeWidth={1.5} strokeLinejoin="round">
      <polygon points={`${C},-4 ${C + 15},18 ${C},${TIP} ${C - 15},18`} fill={d.pointer.fill} />
      <polygon points={`${C},-4 ${C + 15},18 ${C},22`} fill={mix(d.pointer.fill, "#ffffff", 0.45)} />
      <polygon points={`${C},22 ${C + 15},18 ${C},${TIP}`} fill={mix(d.pointer.fill, "#000000", 0.25)} />
    </g>
  ),
  paddle: (d) => (
    <path
      d={`M ${C - 16} 14 A 16 16 0 0 1 ${C + 16} 14 L ${C + 6} ${TIP - 6} Q ${C} ${TIP + 2} ${C - 6} ${TIP - 6} Z`}
      fill={d.pointer.fill}
      stroke={d.pointer.stroke}
      strokeWidth={2.5}
    />
  ),
  chevron: (d) => (
    <g fill={d.pointer.fill} stroke={d.pointer.stroke} strokeWidth={2} strokeLinejoin="round">
      <polygon points={`${C - 20},-2 ${C},${TIP - 16} ${C + 20},-2 ${C + 20},10 ${C},${TIP - 4} ${C - 20},10`} />
      <polygon
        points={`${C - 12},16 ${C},${TIP - 2} ${C + 12},16 ${C + 12},22 ${C},${TIP + 6} ${C - 12},22`}
        fill={mix(d.pointer.fill, "#ffffff", 0.3)}
      />
    </g>
  ),
};

export const RIMS: Record<string, Part> = {
  double: (d) => (
    <g fill="none">
      <circle cx={C} cy={C} r={R + 9} stroke={d.rim.main} strokeWidth={16} />
      <circle cx={C} cy={C} r={R + 1.5} stroke={d.rim.second} strokeWidth={3} />
      <circle cx={C} cy={C} r={R + 16.5} stroke={d.rim.second} strokeWidth={3} />
    </g>
  ),
  neon: (d, ids) => (
    <g fill="none" filter={ref(ids.glow)}>
      <circle cx={C} cy={C} r={R + 5} stroke={d.rim.main} strokeWidth={6} />
      <circle cx={C} cy={C} r={R + 15} stroke={d.rim.second} strokeWidth={2.5} />
    </g>
  ),
  marquee: (d) => (
    <g>
      <circle cx={C} cy={C} r={R + 10} fill="none" stroke={d.rim.main} strokeWidth={20} />
      {Array.from({ length: 28 }, (_, i) => {
        const [x, y] = at((i * 360) / 28, R + 10);
        return (
          <circle
            key={i}
            cx={x}
            cy={y}
            r={4.2}
            className={`kv-spin__bulb kv-spin__bulb--${i % 2}`}
            fill="#fff6c2"
            stroke={d.rim.second}
            strokeWidth={1}
          />
        );
      })}
    </g>
  ),
  minimal: (d) => <circle cx={C} cy={C} r={R + 2} fill="none" stroke={d.rim.main} strokeWidth={3} />,
  royal: (d) => (
    <g>
      <circle cx={C} cy={C} r={R + 10} fill="none" stroke={d.rim.main} strokeWidth={20} />
      <circle cx={C} cy={C} r={R + 1} fill="none" stroke={d.rim.second} strokeWidth={2} />
      <circle cx={C} cy={C} r={R + 19} fill="none" stroke={d.rim.second} strokeWidth={2} />
      {Array.from({ length: 16 }, (_, i) => {
        const deg = (i * 360) / 16 + 11.25;
        return (
          <polygon
            key={i}
            points={`${pt(deg, R + 4)} ${pt(deg + 2.2, R + 10)} ${pt(deg, R + 16)} ${pt(deg - 2.2, R + 10)}`}
            fill={d.rim.second}
          />
        );
      })}
    </g>
  ),
};

function polygonPoints(sides: number, radius: number, turn = 0): string {
  return Array.from({ length: sides }, (_, i) => pt((i * 360) / sides + turn, radius)).join(" ");
}

export const HUBS: Record<string, Part> = {
  button: (d) => (
    <g>
      <circle cx={C} cy={C} r={28} fill={d.hub.fill} stroke={d.hub.stroke} strokeWidth={4} />
      <circle cx={C} cy={C} r={18} fill={mix(d.hub.fill, "#000000", 0.12)} />
      <circle cx={C} cy={C} r={8} fill={d.hub.mark} />
    </g>
  ),
  coin: () => (
    <g>
      <circle cx={C} cy={C} r={30} fill="#e8b94a" stroke="#8a6414" strokeWidth={3} />
      <circle cx={C} cy={C} r={25} fill="none" stroke="#fff0b8" strokeWidth={2} strokeDasharray="3 3" />
      <text x={C} y={C + 1} textAnchor="middle" dominantBaseline="central" fontSize={26} fill="#8a6414">
        ★
      </text>
    </g>
  ),
  hex: (d) => (
    <g>
      <polygon points={polygonPoints(6, 30)} fill={d.hub.fill} stroke={d.hub.stroke} strokeWidth={4} strokeLinejoin="round" />
      <polygon points={polygonPoints(6, 16, 30)} fill={d.hub.mark} />
    </g>
  ),
  gem: (d) => (
    <g stroke={d.hub.stroke} strokeWidth={2} strokeLinejoin="round">
      <polygon points={polygonPoints(8, 30, 22.5)} fill={d.hub.mark} />
      <polygon points={polygonPoints(8, 16, 22.5)} fill={mix(d.hub.mark, "#ffffff", 0.45)} />
      {Array.from({ length: 8 }, (_, i) => {
        const deg = i * 45 + 22.5;
        return <line key={i} x1={at(deg, 16)[0]} y1={at(deg, 16)[1]} x2={at(deg, 30)[0]} y2={at(deg, 30)[1]} />;
      })}
    </g>
  ),
  orbit: (d) => (
    <g>
      <circle cx={C} cy={C} r={17} fill={d.hub.fill} stroke={d.hub.stroke} strokeWidth={3} />
      <g className="kv-spin__orbit">
        <ellipse cx={C} cy={C} rx={34} ry={12} fill="none" stroke={d.hub.mark} strokeWidth={2.5} transform={`rotate(-24 ${C} ${C})`} />
        <circle cx={C + 31} cy={C - 14} r={5} fill={d.hub.mark} />
      </g>
    </g>
  ),
};

export const SEPARATORS: Record<string, { stroke: (d: WheelDesign) => string; width: number; glow: boolean }> = {
  light: { stroke: () => "rgb(255 255 255 / 0.9)", width: 2.2, glow: false },
  dark: { stroke: () => "rgb(0 0 0 / 0.6)", width: 2.4, glow: false },
  gold: { stroke: () => "#e2b84a", width: 3.2, glow: false },
  glow: { stroke: (d) => mix(d.rim.main, "#ffffff", 0.5), width: 2, glow: true },
  fine: { stroke: () => "rgb(255 255 255 / 0.55)", width: 0.8, glow: false },
};

export const BACKDROPS: Record<WheelBackdrop, (color: string, ids: WheelIds) => ReactNode> = {
  none: () => null,
  glow: (color, ids) => <circle cx={C} cy={C} r={R + 34} fill={ref(ids.halo)} style={{ color }} />,
  halo: (color, ids) => <circle cx={C} cy={C} r={R + 38} fill={ref(ids.halo)} style={{ color }} opacity={0.7} />,
  sunburst: (color) => (
    <g fill={color} opacity={0.55}>
      {Array.from({ length: 18 }, (_, i) => (
        <polygon key={i} points={`${C},${C} ${pt(i * 20 - 4, 300)} ${pt(i * 20 + 4, 300)}`} />
      ))}
    </g>
  ),
  rays: (color) => (
    <g opacity={0.5}>
      {Array.from({ length: 12 }, (_, i) => (
        <polygon
          key={i}
          points={`${C},${C} ${pt(i * 30 - 7, 300)} ${pt(i * 30 + 7, 300)}`}
          fill={i % 2 ? color : mix(color, "#c8552b", 0.6)}
        />
      ))}
    </g>
  ),
  grid: (color) => (
    <g stroke={color} strokeWidth={0.8} opacity={0.35}>
      {Array.from({ length: 13 }, (_, i) => (
        <g key={i}>
          <line x1={-40 + i * 40} y1={-40} x2={-40 + i * 40} y2={440} />
          <line x1={-40} y1={-40 + i * 40} x2={440} y2={-40 + i * 40} />
        </g>
      ))}
    </g>
  ),
  hearts: (color) => (
    <g fill={color} opacity={0.75}>
      {[
        [-8, 20, 26],
        [372, 34, 20],
        [6, 372, 18],
        [366, 356, 28],
        [190, -30, 14],
      ].map(([x, y, s], i) => (
        <text key={i} x={x} y={y} fontSize={s} className={`kv-spin__heart kv-spin__heart--${i % 2}`}>
          ♥
        </text>
      ))}
    </g>
  ),
};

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
function labelMeasure(design: WheelDesign): MeasureText {
  const context = typeof document === "undefined" ? null : (measureCanvas ??= document.createElement("canvas")).getContext("2d");
  if (!context) return estimate;
  const { font, weight, caps } = design.label;
  return (text) => {
    context.font = `${weight} 100px ${font}`;
    return context.measureText(caps ? text.toUpperCase() : text).width / 100;
  };
}

export interface WheelViewProps {
  items: SpinWheelItem[];
  merge: boolean;
  appearance: Record<string, string> | undefined;
  /** Turn of the slices in degrees and how long the turn there takes. */
  rotation?: number;
  turnMs?: number;
  label?: string;
}

const pick = <T,>(table: Record<string, T>, word: string | undefined, fallback: string): T =>
  Object.prototype.hasOwnProperty.call(table, word ?? "") ? table[word as string] : table[fallback];

/** The whole wheel; slices, separators, labels and pegs turn, the rim, hub and pointer stand. */
export function WheelView({ items, merge, appearance, rotation = 0, turnMs = 0, label }: WheelViewProps) {
  const design = wheelDesign(appearance?.template);
  const measure = useMemo(() => labelMeasure(design), [design]);
  const layout = slotLayout(items);
  const slots = Math.max(1, layout.length);
  const step = 360 / slots;
  const segments = wheelSegments(layout, merge);
  const separator = pick(SEPARATORS, appearance?.separatorStyle, "light");
  const peg = pick(PEGS, appearance?.pegStyle, "chrome");
  const uid = useId().replace(/:/g, "");
  const ids: WheelIds = { chrome: `${uid}-chrome`, halo: `${uid}-halo`, glow: `${uid}-glow` };
  const turn = { transform: `rotate(${rotation}deg)`, transitionDuration: `${turnMs}ms` };
  const plane = (children: ReactNode, className = "kv-spin__plane") => (
    <svg className={className} viewBox="-40 -40 480 480" aria-hidden="true">
      {children}
    </svg>
  );
  // Each turning part is its own layer turned by a CSS transform, which the
  // browser moves without painting the wheel again on every frame.
  return (
    <div
      className="kv-spin__wheel"
      role="img"
      aria-label={label}
      data-template={appearance?.template ?? "classic"}
      data-segments={segments.length}
    >
      {plane(
        <>
          <defs>
            <radialGradient id={ids.chrome} cx="35%" cy="35%" r="70%">
              <stop offset="0%" stopColor="#ffffff" />
              <stop offset="55%" stopColor={design.peg.fill} />
              <stop offset="100%" stopColor="#5c636a" />
            </radialGradient>
            <radialGradient id={ids.halo}>
              <stop offset="70%" stopColor="currentColor" stopOpacity={0.55} />
              <stop offset="100%" stopColor="currentColor" stopOpacity={0} />
            </radialGradient>
            <filter id={ids.glow} x="-20%" y="-20%" width="140%" height="140%">
              <feGaussianBlur stdDeviation="3" result="blur" />
              <feMerge>
                <feMergeNode in="blur" />
                <feMergeNode in="SourceGraphic" />
              </feMerge>
            </filter>
          </defs>
          {BACKDROPS[design.backdrop](design.backdropColor, ids)}
        </>,
      )}
      <div className="kv-spin__turn" style={turn}>
        {plane(
          <>
            {segments.map((segment) => {
              const item = items[segment.item];
              const from = segment.start * step;
              const to = (segment.start + segment.span) * step;
              const middle = (from + to) / 2;
              const { size, shown } = fitLabel(item?.label ?? "", to - from, measure);
              // A label read outwards would stand on its head where the wheel comes
              // to rest on the left half; it reads inwards there.
              const flipped = (((middle + rotation) % 360) + 360) % 360 > 180;
              const color = item?.color ?? "#444444";
              return (
                <g key={`${segment.start}-${segment.item}`} data-item={item?.id}>
                  <path
                    d={slicePath(from, to)}
                    fill={slotPaint(design, color)}
                    fillOpacity={design.slot.opacity}
                    stroke={design.outline ? color : "none"}
                    strokeWidth={design.outline ? 2.5 : 0}
                    filter={design.outline ? ref(ids.glow) : undefined}
                  />
                  <text
                    className="kv-spin__label"
                    x={C}
                    y={C}
                    transform={
                      flipped
                        ? `rotate(${middle + 90} ${C} ${C}) translate(${-R * 0.9} 0)`
                        : `rotate(${middle - 90} ${C} ${C}) translate(${R * 0.9} 0)`
                    }
                    textAnchor={flipped ? "start" : "end"}
                    dominantBaseline="central"
                    fontSize={size}
                    fill={design.label.fill}
                    stroke={design.label.stroke}
                    style={{
                      fontFamily: design.label.font,
                      fontWeight: design.label.weight,
                      textTransform: design.label.caps ? "uppercase" : "none",
                    }}
                  >
                    {shown}
                  </text>
                </g>
              );
            })}
            {segments.length > 1 &&
              segments.map((segment) => {
                const [x, y] = at(segment.start * step, R);
                return (
                  <line
                    key={`sep-${segment.start}`}
                    x1={C}
                    y1={C}
                    x2={x}
                    y2={y}
                    stroke={separator.stroke(design)}
                    strokeWidth={separator.width}
                    filter={separator.glow ? ref(ids.glow) : undefined}
                  />
                );
              })}
          </>,
        )}
      </div>
      {plane(pick(RIMS, appearance?.rimStyle, "double")(design, ids), "kv-spin__plane kv-spin__plane--rim")}
      <div className="kv-spin__turn" style={turn}>
        {plane(segments.length > 1 && segments.map((segment, i) => peg(design, ids, segment.start * step, i)))}
      </div>
      {plane(
        <>
          {pick(HUBS, appearance?.hubStyle, "button")(design, ids)}
          {pick(POINTERS, appearance?.pointerStyle, "needle")(design, ids)}
        </>,
      )}
    </div>
  );
}
