import { describe, expect, it } from "vitest";
import { readStickerMessage } from "./throwingProtocol";

describe("the throwing sticker page's reader", () => {
  it("reads the program's config, filling what it sends as null", () => {
    const frame = JSON.stringify({
      type: "config",
      owner: true,
      enabled: true,
      target: { x: 0.4, y: 0.3 },
      portraitWidth: null,
      portraitHeight: 0.7,
      calibrationRevision: 9,
      impactSoundEnabled: true,
      explosionSoundEnabled: false,
      calibrating: true,
    });
    expect(readStickerMessage(frame)).toEqual({
      type: "config",
      config: {
        owner: true,
        enabled: true,
        target: { x: 0.4, y: 0.3 },
        portraitWidth: 0.3,
        portraitHeight: 0.7,
        calibrationRevision: 9,
        impactSoundEnabled: true,
        explosionSoundEnabled: false,
        calibrating: true,
      },
    });
  });

  it.each([
    ["greeting", { type: "ui.language", payload: { language: "en" } }, { type: "ui.language", language: "en" }],
    ["envelope", { type: "ui.language", payload: { language: "vi" }, sentAt: "x" }, { type: "ui.language", language: "vi" }],
    ["unknown language", { type: "ui.language", payload: { language: "fr" } }, null],
    [
      "flat sticker",
      { type: "throw", id: "a", imageUrl: "/i/a", meshUrl: null, color: "", size: null, physics: true },
      { type: "throw", id: "a", imageUrl: "/i/a", meshUrl: null, color: "", size: 0.13 },
    ],
    ["throw without a picture", { type: "throw", id: "a" }, null],
    [
      "burst with a bad colour",
      { type: "burst", id: "a", position: { x: 0.1, y: 0, z: 0 }, target: { x: 0.5, y: 0.5 }, size: null, durationMs: 300, color: "red" },
      { type: "burst", id: "a", position: { x: 0.1, y: 0 }, target: { x: 0.5, y: 0.5 }, size: 0.2, durationMs: 300, color: "#ffb347" },
    ],
    [
      "hit sound",
      { type: "hitSound", id: "a", preset: "explosion", volume: 3 },
      { type: "hitSound", id: "a", preset: "explosion", volume: 1 },
    ],
    [
      "rejected geometry",
      { type: "geometryAck", calibrationRevision: 4, error: "x" },
      { type: "geometryAck", calibrationRevision: 4, error: "x" },
    ],
    [
      "accepted geometry",
      { type: "geometryAck", calibrationRevision: null, error: null },
      { type: "geometryAck", calibrationRevision: null, error: null },
    ],
    ["finish without id", { type: "finish" }, null],
    ["unknown type", { type: "party" }, null],
  ])("reads a %s", (_, message, read) => {
    expect(readStickerMessage(JSON.stringify(message))).toEqual(read);
  });

  it("keeps only the motion items it can place", () => {
    const frame = JSON.stringify({
      type: "motion",
      items: [
        {
          id: "a",
          basis: [1.1, 0, 0, 1.1],
          contact: 2,
          opacity: null,
          position: { x: 0.1, y: -0.2, z: 0 },
          rotation: null,
          target: { x: 0.5, y: 0.5 },
        },
        { id: "b", position: { x: null, y: 0 }, target: { x: 0.5, y: 0.5 } },
      ],
    });
    expect(readStickerMessage(frame)).toEqual({
      type: "motion",
      items: [{ id: "a", position: { x: 0.1, y: -0.2 }, target: { x: 0.5, y: 0.5 }, scale: 1.1, rotation: null, opacity: 1, contact: 2 }],
    });
    expect(readStickerMessage("not json")).toBeNull();
    expect(readStickerMessage("[1]")).toBeNull();
  });
});
