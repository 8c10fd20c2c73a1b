import { describe, expect, it } from "vitest";
import { pageFor } from "../App";
import { TABLES } from "../lib/i18n";
import { SOURCE_IDS } from "../lib/overlayLayout";
import { OVERLAY_PAGES } from "../lib/overlayPages";
import { LAYER_PAGES } from "./ObsOverlay";

describe("OBS page", () => {
  it("has a widget for every source the layout editor offers, on that widget's own page", () => {
    expect(Object.keys(LAYER_PAGES).sort()).toEqual([...SOURCE_IDS].sort());
    // The page a layer keeps the socket rules of is a page of this build, not the blank fallback.
    for (const [id, { page }] of Object.entries(LAYER_PAGES)) expect(pageFor(page), id).not.toMatch(/^(blank|dashboard|obs)$/);
  });

  // The program's list of sources (the OBS layout's table) is the list of
  // widgets: a widget left out of a place the page takes it from loses its
  // link, its name or its layer, and no other test would notice.
  it("finds every widget of the program's list in each place a widget takes", () => {
    const links = new Map(OVERLAY_PAGES.map((p) => [p.id, p]));
    for (const id of SOURCE_IDS) {
      expect(links.get(id)?.path, `${id}: the overlay links' page (lib/overlayPages.ts)`).toBe(LAYER_PAGES[id]?.page);
      for (const language of ["vi", "en"] as const)
        expect(TABLES[language], `${id}: its name in ${language}`).toHaveProperty([`dash.page.${id}`]);
    }
    // Besides the widgets' own pages, the links hold only the OBS page itself.
    expect(OVERLAY_PAGES.map((p) => p.id).filter((id) => !SOURCE_IDS.includes(id))).toEqual(["obs"]);
  });
});
