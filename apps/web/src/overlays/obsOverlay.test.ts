import { describe, expect, it } from "vitest";
import { pageFor } from "../App";
import { SOURCE_IDS } from "../lib/overlayLayout";
import { LAYER_PAGES } from "./ObsOverlay";

describe("OBS page", () => {
  it("has a widget for every source the layout editor offers, on that widget's own page", () => {
    expect(Object.keys(LAYER_PAGES).sort()).toEqual([...SOURCE_IDS].sort());
    // The page a layer keeps the socket rules of is a page of this build, not the blank fallback.
    for (const [id, { page }] of Object.entries(LAYER_PAGES)) expect(pageFor(page), id).not.toMatch(/^(blank|dashboard|obs)$/);
  });
});
