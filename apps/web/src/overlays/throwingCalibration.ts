// Where the avatar sits on the throwing sticker page, and the editor that
// moves it while the calibration window is open.
//
// The portrait box is the avatar's head-and-torso outline. Its width and
// height are fractions of the canvas's shorter side s: the box is width × s
// wide and height × 1.02 × s tall, centred across on the target point, which
// lies 21/102 of the box height below the box's top edge. The throw world
// uses the same unit: one world unit is s pixels, the target point its
// origin, so the avatar spans y from −0.21 × height to 0.81 × height.
import { THROWING_STICKER } from "../generated/documentRules";
import { vi } from "../lib/messages/throwingSticker";
import { geometryMessage, type Geometry, type Point } from "./throwingProtocol";

// The program's answer to a proposal made from a stale revision: its text is
// the Vietnamese sentence of the page's own table.
const CHANGED_ELSEWHERE: string = vi["throwingSticker.overlay.regionChanged"];

const { portraitWidth, portraitHeight } = THROWING_STICKER.values;
export const PORTRAIT_LIMITS = { width: [portraitWidth.min, portraitWidth.max], height: [portraitHeight.min, portraitHeight.max] } as const;
const HEAD_ROOM = 21 / 102;

// The program's outline of the avatar, in hundredths of the box (x across,
// y down, the box 100 × 102), head and torso.
export const PORTRAIT_OUTLINE = {
  head: [50, 1, 62, 2, 72, 6, 79, 13, 81, 21, 78, 30, 71, 37, 60, 42, 50, 44, 40, 42, 29, 37, 22, 30, 19, 21, 21, 13, 28, 6, 38, 2],
  torso: [38, 39, 62, 39, 66, 47, 83, 52, 93, 61, 98, 75, 96, 97, 91, 101, 9, 101, 4, 97, 2, 75, 7, 61, 17, 52, 34, 47],
};

/** An outline's flat list of x, y as the points of an SVG polygon. */
export function svgPoints(flat: readonly number[]): string {
  const pairs: string[] = [];
  for (let i = 0; i + 1 < flat.length; i += 2) pairs.push(`${flat[i]},${flat[i + 1]}`);
  return pairs.join(" ");
}

export interface Canvas {
  width: number;
  height: number;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
export const unitOf = (canvas: Canvas) => Math.max(1, Math.min(canvas.width, canvas.height));

/** The box in pixels of a placement. */
export function portraitBox(g: Pick<Geometry, "point" | "width" | "height">, canvas: Canvas): Box {
  const s = unitOf(canvas);
  const width = g.width * s;
  const height = g.height * 1.02 * s;
  return {
    left: g.point.x * canvas.width - width / 2,
    top: g.point.y * canvas.height - HEAD_ROOM * height,
    width,
    height,
  };
}

/** The placement moved by a pointer's travel in pixels; the point stays on the canvas. */
export function movedBy(g: Geometry, dx: number, dy: number, canvas: Canvas): Geometry {
  return {
    ...g,
    point: { x: clamp(g.point.x + dx / canvas.width, 0, 1), y: clamp(g.point.y + dy / canvas.height, 0, 1) },
  };
}

/**
 * The placement whose lower right corner is at the pointer: the point stays
 * where it is and the sizes keep within what the program accepts.
 */
export function resizedTo(g: Geometry, corner: Point, canvas: Canvas): Geometry {
  const s = unitOf(canvas);
  const px = g.point.x * canvas.width;
  const py = g.point.y * canvas.height;
  return {
    ...g,
    width: clamp((2 * Math.abs(corner.x - px)) / s, ...PORTRAIT_LIMITS.width),
    height: clamp((corner.y - py) / ((1 - HEAD_ROOM) * 1.02 * s), ...PORTRAIT_LIMITS.height),
  };
}

/** A pointer position as a target point: fractions of the canvas. */
export function targetAt(p: Point, canvas: Canvas): Point {
  return { x: clamp(p.x / canvas.width, 0, 1), y: clamp(p.y / canvas.height, 0, 1) };
}

/**
 * Whether a body at a world position touches the avatar's box: the program
 * counts every contact, with the avatar and between bodies alike, and only
 * the first kind is a hit. `margin` is the body's radius in world units.
 */
export function touchesAvatar(position: Point, portrait: { width: number; height: number }, margin: number): boolean {
  return (
    Math.abs(position.x) <= portrait.width / 2 + margin &&
    position.y >= -0.21 * portrait.height - margin &&
    position.y <= 0.81 * portrait.height + margin
  );
}

export const PREVIEW_GAP_MS = 60;

// "saved": the final proposal of the drag was stored.
export type AckOutcome = "accepted" | "saved" | "changed" | "refused";

/**
 * The geometry of one drag of the box. Proposals go one at a time: each is
 * sent with the revision that the previous one's answer returned, so the
 * program can tell a box moved meanwhile elsewhere (the dashboard) from this
 * page's own moves. Previews follow each other at least 60 ms apart; the
 * final proposal goes as soon as the one before it is answered, and nothing
 * follows it. A refused proposal ends the drag: the streamer lets go and
 * drags again, from the revision the next "config" brings.
 */
export class GeometryEditor {
  private revision = 0;
  private waiting = false;
  private waitingForCommit = false;
  private pending: Geometry | null = null;
  private ended = true;
  private lastSentAt = Number.NEGATIVE_INFINITY;
  private timer: unknown = null;

  constructor(
    private readonly send: (message: object) => boolean,
    private readonly now: () => number = () => performance.now(),
    private readonly later: (run: () => void, ms: number) => unknown = (run, ms) => setTimeout(run, ms),
    private readonly cancel: (timer: unknown) => void = (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  ) {}

  /** A drag starts from the revision the page last heard of. */
  begin(revision: number) {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    this.pending = null;
    // An answer still on its way to the last drag brings a newer revision.
    this.revision = revision;
    this.ended = false;
  }

  /** False once the drag ended, by letting go or by a refusal. */
  get dragging(): boolean {
    return !this.ended;
  }

  move(g: Geometry) {
    if (this.ended) return;
    this.pending = { ...g, commit: false };
    this.flush();
  }

  end(g: Geometry) {
    if (this.ended) return;
    this.pending = { ...g, commit: true };
    this.ended = true;
    this.flush();
  }

  /** The answer to the proposal in flight; an error ends the drag. */
  ack(calibrationRevision: number | null, error: string | null): AckOutcome {
    const committed = this.waitingForCommit;
    this.waiting = this.waitingForCommit = false;
    if (error !== null) {
      this.stop();
      return error === CHANGED_ELSEWHERE ? "changed" : "refused";
    }
    if (calibrationRevision !== null) this.revision = calibrationRevision;
    this.flush();
    return committed ? "saved" : "accepted";
  }

  /** The window closed or the socket went: nothing more is sent. */
  stop() {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    this.pending = null;
    this.waiting = this.waitingForCommit = false;
    this.ended = true;
  }

  private flush() {
    if (this.waiting || !this.pending) return;
    const wait = this.pending.commit ? 0 : this.lastSentAt + PREVIEW_GAP_MS - this.now();
    if (wait > 0) {
      this.timer ??= this.later(() => {
        this.timer = null;
        this.flush();
      }, wait);
      return;
    }
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    const g = this.pending;
    this.pending = null;
    if (!this.send(geometryMessage(g, this.revision))) {
      this.stop();
      return;
    }
    this.waiting = true;
    this.waitingForCommit = g.commit;
    this.lastSentAt = this.now();
  }
}
