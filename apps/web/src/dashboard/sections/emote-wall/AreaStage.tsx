// The part of the overlay a rule's items appear in, drawn as a box on a small
// copy of the overlay: drag the box to move it, its corner to resize it, or
// type the four numbers. Every change keeps the box inside the overlay.
import { useRef, type PointerEvent as ReactPointerEvent } from "react";
import type { EmoteWallArea } from "../../../lib/emoteWall";
import { useI18n } from "../../../lib/i18n";
import { NumberBox } from "../../../components/form/NumberBox";
import { AREA_BOUNDS, dragArea } from "./ruleCheck";

interface Drag {
  how: "move" | "resize";
  pointer: number;
  fromX: number;
  fromY: number;
  start: EmoteWallArea;
}

export function AreaStage({ area, invalid, onChange }: { area: EmoteWallArea; invalid: boolean; onChange: (area: EmoteWallArea) => void }) {
  const { t } = useI18n();
  const stageRef = useRef<HTMLDivElement | null>(null);
  const drag = useRef<Drag | null>(null);

  const begin = (how: Drag["how"]) => (e: ReactPointerEvent<HTMLElement>) => {
    e.preventDefault();
    e.stopPropagation();
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { how, pointer: e.pointerId, fromX: e.clientX, fromY: e.clientY, start: area };
  };
  const move = (e: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    const stage = stageRef.current;
    if (!d || d.pointer !== e.pointerId || !stage) return;
    const rect = stage.getBoundingClientRect();
    const dx = ((e.clientX - d.fromX) / rect.width) * 100;
    const dy = ((e.clientY - d.fromY) / rect.height) * 100;
    onChange(dragArea(d.start, d.how, dx, dy));
  };
  const end = (e: ReactPointerEvent<HTMLElement>) => {
    if (drag.current?.pointer === e.pointerId) drag.current = null;
  };
  const set = (key: keyof EmoteWallArea) => (value: number) => onChange({ ...area, [key]: value });

  return (
    <div className="kv-emote-area">
      <div className="kv-emote-area__stage" ref={stageRef} data-testid="emote-wall-area-stage">
        <div
          className={`kv-emote-area__box${invalid ? " kv-emote-area__box--invalid" : ""}`}
          style={{ left: `${area.x}%`, top: `${area.y}%`, width: `${area.w}%`, height: `${area.h}%` }}
          role="img"
          aria-label={t("emoteWall.area.box", { x: area.x, y: area.y, w: area.w, h: area.h })}
          data-testid="emote-wall-area-box"
          onPointerDown={begin("move")}
          onPointerMove={move}
          onPointerUp={end}
          onPointerCancel={end}
        >
          <span
            className="kv-emote-area__handle"
            data-testid="emote-wall-area-handle"
            onPointerDown={begin("resize")}
            onPointerMove={move}
            onPointerUp={end}
            onPointerCancel={end}
          />
        </div>
      </div>
      <div className="kv-emote-area__numbers">
        {(["x", "y", "w", "h"] as const).map((key) => (
          <NumberBox
            key={key}
            label={t(`emoteWall.area.${key}`)}
            value={area[key]}
            min={AREA_BOUNDS[key].min}
            max={AREA_BOUNDS[key].max}
            step={0.1}
            invalid={invalid}
            onChange={set(key)}
          />
        ))}
        <button type="button" className="kv-btn kv-btn--small" onClick={() => onChange({ x: 0, y: 0, w: 100, h: 100 })}>
          {t("emoteWall.area.full")}
        </button>
      </div>
      <p className="kv-hint">{t("emoteWall.area.hint")}</p>
    </div>
  );
}
