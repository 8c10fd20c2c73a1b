import { describe, expect, it } from "vitest";
import { vi as words } from "../lib/messages/throwingSticker";
import { GeometryEditor, movedBy, portraitBox, resizedTo, touchesAvatar } from "./throwingCalibration";
import type { Geometry } from "./throwingProtocol";

const canvas = { width: 1600, height: 900 };
const placed: Geometry = { point: { x: 0.5, y: 0.25 }, width: 0.3, height: 0.6, commit: false };

describe("the portrait box", () => {
  it("hangs from the target point by 21/102 of its height, sized by the shorter side", () => {
    const box = portraitBox(placed, canvas);
    expect(box.width).toBeCloseTo(270);
    expect(box.height).toBeCloseTo(0.6 * 1.02 * 900);
    expect(box.left + box.width / 2).toBeCloseTo(800);
    expect(225 - box.top).toBeCloseTo((21 / 102) * box.height);
  });

  it("moves with the pointer but keeps its point on the canvas", () => {
    expect(movedBy(placed, 160, 90, canvas).point).toEqual({ x: 0.6, y: 0.35 });
    expect(movedBy(placed, 5000, -5000, canvas).point).toEqual({ x: 1, y: 0 });
  });

  it("resizes from its corner within the bounds the program accepts", () => {
    const corner = portraitBox({ ...placed, width: 0.4, height: 0.8 }, canvas);
    const grown = resizedTo(placed, { x: corner.left + corner.width, y: corner.top + corner.height }, canvas);
    expect(grown.width).toBeCloseTo(0.4);
    expect(grown.height).toBeCloseTo(0.8);
    expect(grown.point).toEqual(placed.point);
    const tiny = resizedTo(placed, { x: 800, y: 0 }, canvas);
    const huge = resizedTo(placed, { x: 9000, y: 9000 }, canvas);
    expect([tiny.width, tiny.height, huge.width, huge.height]).toEqual([0.12, 0.24, 0.7, 1.2]);
  });

  it("tells a touch of the avatar from one between bodies", () => {
    const portrait = { width: 0.3, height: 0.6 };
    const cases: [number, number, boolean][] = [
      [0, 0, true],
      [0.14, 0.45, true],
      [0.2, 0, true], // within the body's radius of the edge
      [0.3, 0, false],
      [0, -0.2, false],
      [0, 0.6, false],
    ];
    for (const [x, y, touches] of cases) expect(touchesAvatar({ x, y }, portrait, 0.06)).toBe(touches);
  });
});

describe("the geometry of one drag", () => {
  const setup = () => {
    const sent: { geometry: Geometry & { calibrationRevision: number } }[] = [];
    let now = 0;
    const timers: { at: number; run: () => void }[] = [];
    const editor = new GeometryEditor(
      (m) => {
        sent.push(m as (typeof sent)[number]);
        return true;
      },
      () => now,
      (run, ms) => {
        const timer = { at: now + ms, run };
        timers.push(timer);
        return timer;
      },
      (timer) => timers.splice(timers.indexOf(timer as (typeof timers)[number]), 1),
    );
    const advance = (ms: number) => {
      now += ms;
      for (const timer of timers.filter((t) => t.at <= now)) {
        timers.splice(timers.indexOf(timer), 1);
        timer.run();
      }
    };
    return { editor, sent, advance };
  };
  const at = (x: number): Geometry => ({ ...placed, point: { x, y: 0.25 } });

  it("sends one proposal at a time, each with the revision the last answer gave", () => {
    const { editor, sent, advance } = setup();
    editor.begin(7);
    editor.move(at(0.51));
    editor.move(at(0.52)); // waits for the answer
    expect(sent.map((m) => m.geometry.calibrationRevision)).toEqual([7]);
    expect(editor.ack(8, null)).toBe("accepted");
    expect(sent).toHaveLength(1); // previews keep 60 ms apart
    advance(60);
    expect(sent.map((m) => [m.geometry.point.x, m.geometry.calibrationRevision])).toEqual([
      [0.51, 7],
      [0.52, 8],
    ]);
    editor.end(at(0.55));
    expect(editor.ack(9, null)).toBe("accepted");
    expect(sent.at(-1)?.geometry).toMatchObject({ commit: true, calibrationRevision: 9 });
    expect(editor.ack(10, null)).toBe("saved");
    editor.move(at(0.6)); // nothing follows the final proposal
    advance(100);
    expect(sent).toHaveLength(3);
  });

  it("sends the final proposal at once, not after the preview gap", () => {
    const { editor, sent } = setup();
    editor.begin(1);
    editor.move(at(0.51));
    editor.ack(2, null);
    editor.move(at(0.52));
    editor.end(at(0.53));
    expect(sent.at(-1)?.geometry).toMatchObject({ commit: true, point: { x: 0.53, y: 0.25 } });
  });

  it("ends the drag on a refusal and tells a change elsewhere from a failed save", () => {
    const { editor, sent, advance } = setup();
    editor.begin(1);
    editor.move(at(0.51));
    editor.move(at(0.52));
    expect(editor.ack(5, words["throwingSticker.overlay.regionChanged"])).toBe("changed");
    editor.end(at(0.53));
    advance(100);
    expect(sent).toHaveLength(1);
    editor.begin(5);
    editor.end(at(0.53));
    expect(editor.ack(5, words["throwingSticker.overlay.regionNotSaved"])).toBe("refused");
  });
});
