// The spin wheel's parts as SVG: a drawing per appearance word (peg,
// pointer, rim, hub, separator) and per backdrop, which WheelView lays out
// around the slices.

import { type ReactNode } from "react";
import { mix } from "../lib/widgetColors";
import { type WheelBackdrop, type WheelDesign } from "../lib/wheelDesigns";
import { at, C, polygonPoints, pt, R, ref, type WheelIds } from "./wheelGeometry";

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

/** The drawing an appearance word names, the fallback's for a word the table lacks. */
export const pick = <T,>(table: Record<string, T>, word: string | undefined, fallback: string): T =>
  Object.prototype.hasOwnProperty.call(table, word ?? "") ? table[word as string] : table[fallback];
