import { useCallback, useEffect, useRef, useState } from "react";
import { slotLayout, type SpinRecord, type SpinWheelSettings } from "../lib/overlayFeatures";
import type { UiLanguage } from "../lib/types";
import { useOverlayMember } from "./useOverlayMember";
import "./overlay.css";
import "./overlayFeatures.css";

export interface SpinWheelOverlayProps {
  page: string;
  onLanguage: (language: UiLanguage) => void;
}

/** The wheel turns this long; the program holds a spin for the result time plus 6.88 s. */
const SPIN_MS = 6000;
const TURNS = 6;
const RADIUS = 180;

function isSpin(value: unknown): value is SpinRecord {
  const v = value as SpinRecord;
  return typeof v === "object" && v !== null && typeof v.id === "string" && Array.isArray(v.items) && typeof v.selectedSlot === "number";
}

/** The turn that brings the middle of `slot` under the pointer at the top. */
export function landingRotation(slot: number, slots: number): number {
  const segment = 360 / slots;
  return TURNS * 360 + (360 - (slot + 0.5) * segment);
}

function slicePath(index: number, slots: number): string {
  if (slots === 1) return `M ${RADIUS} 0 A ${RADIUS} ${RADIUS} 0 1 1 ${RADIUS - 0.01} 0 Z`;
  const a0 = (index / slots) * 2 * Math.PI - Math.PI / 2;
  const a1 = ((index + 1) / slots) * 2 * Math.PI - Math.PI / 2;
  const large = a1 - a0 > Math.PI ? 1 : 0;
  const x0 = RADIUS + RADIUS * Math.cos(a0);
  const y0 = RADIUS + RADIUS * Math.sin(a0);
  const x1 = RADIUS + RADIUS * Math.cos(a1);
  const y1 = RADIUS + RADIUS * Math.sin(a1);
  return `M ${RADIUS} ${RADIUS} L ${x0} ${y0} A ${RADIUS} ${RADIUS} 0 ${large} 1 ${x1} ${y1} Z`;
}

export default function SpinWheelOverlay({ page, onLanguage }: SpinWheelOverlayProps) {
  const waiting = useRef<SpinRecord[]>([]);
  const [current, setCurrent] = useState<SpinRecord | null>(null);
  const [rotation, setRotation] = useState(0);
  const [landed, setLanded] = useState(false);
  const onEvent = useCallback((type: string, payload: unknown) => {
    if (type !== "spinwheel.triggered" || !isSpin(payload)) return;
    waiting.current.push(payload);
    setCurrent((shown) => shown ?? waiting.current.shift() ?? null);
  }, []);
  const settings = useOverlayMember<SpinWheelSettings>(page, "spinwheel", "spinwheel.settings_updated", onLanguage, onEvent);
  const holdMs = Math.max(1, Math.min(30, settings?.resultHoldSeconds ?? 4)) * 1000;

  useEffect(() => {
    if (!current) return;
    const slots = slotLayout(current.items).length;
    setLanded(false);
    setRotation(0);
    const start = requestAnimationFrame(() => setRotation(landingRotation(current.selectedSlot, Math.max(1, slots))));
    const land = setTimeout(() => setLanded(true), SPIN_MS);
    const done = setTimeout(() => setCurrent(waiting.current.shift() ?? null), SPIN_MS + holdMs);
    return () => {
      cancelAnimationFrame(start);
      clearTimeout(land);
      clearTimeout(done);
    };
  }, [current, holdMs]);

  const template = settings?.appearance?.template ?? "classic";
  if (!current) return <main className="kv-overlay kv-spin" aria-label="Spin wheel overlay" data-template={template} />;
  const layout = slotLayout(current.items);
  const slots = Math.max(1, layout.length);
  return (
    <main className="kv-overlay kv-spin" aria-label="Spin wheel overlay" data-template={template}>
      <section className="kv-spin__stage" data-testid="spin-wheel" data-spin-id={current.id} data-landed={landed}>
        <div className="kv-spin__pointer" aria-hidden="true" />
        <svg
          className="kv-spin__wheel"
          viewBox={`0 0 ${RADIUS * 2} ${RADIUS * 2}`}
          style={{ transform: `rotate(${rotation}deg)`, transitionDuration: rotation === 0 ? "0ms" : `${SPIN_MS}ms` }}
        >
          {layout.map((itemIndex, slot) => {
            const item = current.items[itemIndex];
            const middle = ((slot + 0.5) / slots) * 360;
            return (
              <g key={slot} data-slot={slot}>
                <path d={slicePath(slot, slots)} fill={item?.color ?? "#444444"} stroke="rgba(255,255,255,0.6)" strokeWidth={1} />
                <text
                  x={RADIUS}
                  y={RADIUS * 0.28}
                  transform={`rotate(${middle} ${RADIUS} ${RADIUS})`}
                  textAnchor="middle"
                  className="kv-spin__label"
                >
                  {(item?.label ?? "").slice(0, 18)}
                </text>
              </g>
            );
          })}
          <circle cx={RADIUS} cy={RADIUS} r={18} className="kv-spin__hub" />
        </svg>
        {landed && (
          <p className="kv-spin__result" data-testid="spin-result">
            {current.donorName ? <span className="kv-spin__donor">{current.donorName}</span> : null}
            <span className="kv-spin__prize" style={{ color: current.selectedItemColor }}>
              {current.selectedItemLabel}
            </span>
          </p>
        )}
      </section>
    </main>
  );
}
