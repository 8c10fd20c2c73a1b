import { describe, expect, it } from "vitest";
import { meshPositions, meshPreset } from "./throwingMeshes";

describe("mesh documents", () => {
  it("reads the built-in props and nothing else as a preset", () => {
    expect(meshPreset({ preset: "pipe" })).toBe("pipe");
    expect(meshPreset({ preset: "rocket" })).toBeNull();
    expect(meshPreset(null)).toBeNull();
  });

  it("takes whole triangles of finite numbers only", () => {
    const triangle = [0, 0, 0, 1, 0, 0, 0, 1, 0];
    expect(Array.from(meshPositions({ positions: triangle }) ?? [])).toEqual(triangle);
    const cases: unknown[] = [
      { positions: [] },
      { positions: triangle.slice(0, 8) },
      { positions: [...triangle.slice(0, 8), "1"] },
      { positions: [...triangle.slice(0, 8), null] },
      { positions: "0,0,0" },
      {},
    ];
    for (const document of cases) expect(meshPositions(document)).toBeNull();
  });
});
