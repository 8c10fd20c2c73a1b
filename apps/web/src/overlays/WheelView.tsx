// The whole spin wheel, drawn with its parts around the slices of a wheel.
// The page and the dashboard's sample both draw with WheelView.

import { useId, useMemo, type ReactNode } from "react";
import { slotLayout, type SpinWheelItem } from "../lib/overlayFeatures";
import { slotPaint, wheelDesign, wheelSegments, type WheelDesign } from "../lib/wheelDesigns";
import { at, C, R, ref, slicePath, type WheelIds } from "./wheelGeometry";
import { fitLabel, labelMeasure, type MeasureText } from "./wheelLabels";
import { BACKDROPS, HUBS, PEGS, pick, POINTERS, RIMS, SEPARATORS } from "./wheelParts";

export interface WheelViewProps {
  items: SpinWheelItem[];
  merge: boolean;
  appearance: Record<string, string> | undefined;
  /** Turn of the slices in degrees and how long the turn there takes. */
  rotation?: number;
  turnMs?: number;
  label?: string;
}

/** The gradients and the glow the parts refer to, under this wheel's own ids. */
function WheelDefs({ design, ids }: { design: WheelDesign; ids: WheelIds }) {
  return (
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
  );
}

/** One slice of the wheel with its label. */
function WheelSlice({
  item,
  from,
  to,
  rotation,
  design,
  ids,
  measure,
}: {
  item: SpinWheelItem | undefined;
  from: number;
  to: number;
  rotation: number;
  design: WheelDesign;
  ids: WheelIds;
  measure: MeasureText;
}) {
  const middle = (from + to) / 2;
  const { size, shown } = fitLabel(item?.label ?? "", to - from, measure);
  // A label read outwards would stand on its head where the wheel comes
  // to rest on the left half; it reads inwards there.
  const flipped = (((middle + rotation) % 360) + 360) % 360 > 180;
  const color = item?.color ?? "#444444";
  return (
    <g data-item={item?.id}>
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
          flipped ? `rotate(${middle + 90} ${C} ${C}) translate(${-R * 0.9} 0)` : `rotate(${middle - 90} ${C} ${C}) translate(${R * 0.9} 0)`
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
}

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
          <WheelDefs design={design} ids={ids} />
          {BACKDROPS[design.backdrop](design.backdropColor, ids)}
        </>,
      )}
      <div className="kv-spin__turn" style={turn}>
        {plane(
          <>
            {segments.map((segment) => (
              <WheelSlice
                key={`${segment.start}-${segment.item}`}
                item={items[segment.item]}
                from={segment.start * step}
                to={(segment.start + segment.span) * step}
                rotation={rotation}
                design={design}
                ids={ids}
                measure={measure}
              />
            ))}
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
