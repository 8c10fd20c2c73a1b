import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { useI18n } from "../lib/i18n";
import { slotLayout, type SpinRecord, type SpinWheelSettings } from "../lib/overlayFeatures";
import type { UiLanguage } from "../lib/types";
import { prizeInk, resultPaints, wheelDesign } from "../lib/wheelDesigns";
import { useOverlayMember } from "./useOverlayMember";
import { WheelView } from "./WheelView";
import "./overlay.css";
import "./overlayFeatures.css";

export interface SpinWheelOverlayProps {
  page: string;
  onLanguage: (language: UiLanguage) => void;
}

/** A result longer than this many letters is set smaller, so a small page keeps room for its wheel. */
const LONG_RESULT_LETTERS = 40;
/** The wheel turns this long; the program holds a spin for the result time plus 6.88 s. */
const SPIN_MS = 6000;
const TURNS = 6;

function isSpin(value: unknown): value is SpinRecord {
  const v = value as SpinRecord;
  return typeof v === "object" && v !== null && typeof v.id === "string" && Array.isArray(v.items) && typeof v.selectedSlot === "number";
}

/** The turn that brings the middle of `slot` under the pointer at the top. */
export function landingRotation(slot: number, slots: number): number {
  const segment = 360 / slots;
  return TURNS * 360 + (360 - (slot + 0.5) * segment);
}

/** The spin in progress and whether it has landed; spins that arrive meanwhile wait their turn. */
function useSpinQueue(holdMs: number) {
  const waiting = useRef<SpinRecord[]>([]);
  const [current, setCurrent] = useState<SpinRecord | null>(null);
  const [rotation, setRotation] = useState(0);
  const [landed, setLanded] = useState(false);
  const push = useCallback((spin: SpinRecord) => {
    waiting.current.push(spin);
    setCurrent((shown) => shown ?? waiting.current.shift() ?? null);
  }, []);
  useEffect(() => {
    if (!current) return;
    const slots = Math.max(1, slotLayout(current.items).length);
    setLanded(false);
    setRotation(0);
    const start = requestAnimationFrame(() => requestAnimationFrame(() => setRotation(landingRotation(current.selectedSlot, slots))));
    const land = setTimeout(() => setLanded(true), SPIN_MS);
    const done = setTimeout(() => setCurrent(waiting.current.shift() ?? null), SPIN_MS + holdMs);
    return () => {
      cancelAnimationFrame(start);
      clearTimeout(land);
      clearTimeout(done);
    };
  }, [current, holdMs]);
  return { current, rotation, landed, push };
}

/** One spin as the page draws it: the wheel, then the prize under it once it lands. */
export function SpinView({
  spin,
  appearance,
  rotation,
  landed,
}: {
  spin: SpinRecord;
  appearance: Record<string, string>;
  rotation: number;
  landed: boolean;
}) {
  const { t } = useI18n();
  const design = wheelDesign(appearance.template);
  const paints = resultPaints(design);
  const result = {
    "--s-paint": paints.card,
    "--s-plate": paints.plate,
    "--s-plate-radius": paints.plateRadius,
    "--s-ink": design.result.ink,
    "--s-border": design.result.border,
    "--s-radius": design.result.radius,
    fontFamily: design.result.font,
  } as CSSProperties;
  return (
    <section
      className="kv-spin__stage"
      data-testid="spin-wheel"
      data-spin-id={spin.id}
      data-landed={landed}
      data-template={appearance.template}
    >
      <div className="kv-spin__room">
        <WheelView
          items={spin.items}
          merge={spin.mergeAdjacentSlots}
          appearance={appearance}
          rotation={rotation}
          turnMs={rotation === 0 ? 0 : SPIN_MS}
          label={t("spinOverlay.wheel")}
        />
      </div>
      <p
        className="kv-spin__result"
        data-testid="spin-result"
        data-shown={landed}
        data-plate={design.result.plate !== undefined}
        data-long={Array.from(`${spin.donorName ?? ""}${spin.selectedItemLabel}`).length > LONG_RESULT_LETTERS}
        style={result}
      >
        <span className="kv-spin__words">
          {spin.donorName ? <span className="kv-spin__donor">{spin.donorName}</span> : null}
          <span className="kv-spin__prize" style={{ color: prizeInk(design, spin.selectedItemColor) }}>
            {spin.selectedItemLabel}
          </span>
        </span>
      </p>
    </section>
  );
}

/** The wheel of each spin while the feature is on; an idle or switched-off wheel draws nothing. */
export function SpinWheelLayer({ page, onLanguage }: SpinWheelOverlayProps) {
  const [holdMs, setHoldMs] = useState(4000);
  const queue = useSpinQueue(holdMs);
  const { push } = queue;
  const onEvent = useCallback(
    (type: string, payload: unknown) => {
      if (type === "spinwheel.triggered" && isSpin(payload)) push(payload);
    },
    [push],
  );
  const settings = useOverlayMember<SpinWheelSettings>(page, "spinwheel", "spinwheel.settings_updated", onLanguage, onEvent);
  const hold = Math.max(1, Math.min(30, settings?.resultHoldSeconds ?? 4)) * 1000;
  useEffect(() => setHoldMs(hold), [hold]);
  const on = settings?.enabled === true;
  return (
    <div className="kv-overlay__layer kv-spin-layer" data-enabled={on}>
      {on && queue.current && (
        <SpinView spin={queue.current} appearance={settings?.appearance ?? {}} rotation={queue.rotation} landed={queue.landed} />
      )}
    </div>
  );
}

export default function SpinWheelOverlay(props: SpinWheelOverlayProps) {
  const { t } = useI18n();
  return (
    <main className="kv-overlay kv-spin" aria-label={t("spinOverlay.page")}>
      <SpinWheelLayer {...props} />
    </main>
  );
}
