import { describe, expect, it } from "vitest";
import { ApiError } from "./api";
import { BOARD_DESIGNS, BOARD_TEMPLATE_NAMES, boardLook, RANK_FORMATS, suggestedColors } from "./boardDesigns";
import { GOAL_ACCENTS, GOAL_ACCENT_NAMES, GOAL_DESIGNS, GOAL_GRAYS, GOAL_GRAY_NAMES, GOAL_TEMPLATE_NAMES, goalLook } from "./goalDesigns";
import { TABLES, translator } from "./i18n";
import { type GoalTheme } from "./overlayFeatures";
import { failureText } from "./routeFailure";
import { contrastRatio, rgbOf } from "./widgetColors";
import { APPEARANCE_PARTS, leastContrast, prizeInk, RESULT_CONTRAST, WHEEL_DESIGNS, wheelSegments, wordsBacking } from "./wheelDesigns";
import { HUBS, PEGS, POINTERS, RIMS, SEPARATORS } from "../overlays/wheelParts";
import { fitLabel, LABEL_ROOM } from "../overlays/wheelLabels";
import { BOARD_ORNAMENTS } from "../overlays/boardOrnaments";

const keys = (table: object) => Object.keys(table).sort();
const vars = (style: object) => style as Record<string, string>;

describe("design tables", () => {
  it("have one entry, and a name on the dashboard, for every word the routes accept", () => {
    const cases: [string, readonly string[], object, string][] = [
      ["goal templates", GOAL_TEMPLATE_NAMES, GOAL_DESIGNS, "goals.template."],
      ["goal accents", GOAL_ACCENT_NAMES, GOAL_ACCENTS, "goals.accent."],
      ["goal grays", GOAL_GRAY_NAMES, GOAL_GRAYS, "goals.gray."],
      ["board templates", BOARD_TEMPLATE_NAMES, BOARD_DESIGNS, "leaderboard.template."],
      ["wheel templates", APPEARANCE_PARTS[0][1], WHEEL_DESIGNS, "spinwheel.template."],
      ["pegs", APPEARANCE_PARTS[1][1], PEGS, "spinwheel.pegStyle."],
      ["pointers", APPEARANCE_PARTS[2][1], POINTERS, "spinwheel.pointerStyle."],
      ["rims", APPEARANCE_PARTS[3][1], RIMS, "spinwheel.rimStyle."],
      ["hubs", APPEARANCE_PARTS[4][1], HUBS, "spinwheel.hubStyle."],
      ["separators", APPEARANCE_PARTS[5][1], SEPARATORS, "spinwheel.separatorStyle."],
    ];
    expect([GOAL_TEMPLATE_NAMES.length, GOAL_ACCENT_NAMES.length, GOAL_GRAY_NAMES.length, BOARD_TEMPLATE_NAMES.length]).toEqual([
      8, 25, 6, 24,
    ]);
    for (const [what, words, table, prefix] of cases) {
      expect(keys(table), what).toEqual([...words].sort());
      for (const word of words) expect(TABLES.vi[`${prefix}${word}`], `${prefix}${word}`).toBeTruthy();
    }
    for (const design of Object.values(BOARD_DESIGNS)) expect(BOARD_ORNAMENTS[design.ornament]).toBeTypeOf("function");
  });

  it("give the names and descriptions the dashboard offers for the goal templates", () => {
    const t = translator("vi");
    expect([t("goals.template.ocean"), t("goals.template.warm"), t("goals.template.custom")]).toEqual([
      "Soft Pill",
      "Bold Block",
      "Classic",
    ]);
    expect(t("goals.template.cyber.description")).toBe("Góc cắt · scan line · năng lượng");
  });

  it("tell any two templates apart", () => {
    for (const table of [GOAL_DESIGNS, BOARD_DESIGNS, WHEEL_DESIGNS] as object[]) {
      const looks = Object.values(table).map((design) => JSON.stringify(design));
      expect(new Set(looks).size).toBe(looks.length);
    }
    const palettes = Object.values(GOAL_ACCENTS).map((p) => p.solid);
    expect(new Set(palettes).size).toBe(25);
  });
});

const goalTheme = (patch: Partial<GoalTheme>): GoalTheme => ({
  template: "neon",
  mode: "dark",
  accent: "pink",
  gray: "mauve",
  background: "solid",
  accentColor: "",
  grayColor: "",
  backgroundColor: "",
  showCard: true,
  fontFamily: "Manrope",
  primaryFontSizePx: 18,
  secondaryFontSizePx: 16,
  ...patch,
});

describe("goal look", () => {
  it("takes the named palettes in each brightness, and the theme's own colours over them", () => {
    const dark = vars(goalLook(goalTheme({ accent: "teal", gray: "sand" }), "progress").style);
    expect([dark["--g-accent"], dark["--g-accent-text"], dark["--g-base"]]).toEqual(["#12a594", "#0bd8b6", "#111110"]);
    const light = vars(goalLook(goalTheme({ accent: "teal", gray: "sand", mode: "light" }), "progress").style);
    expect([light["--g-accent-text"], light["--g-base"], light["--g-text"]]).toEqual(["#008573", "#fdfdfc", "#21201c"]);
    const own = vars(goalLook(goalTheme({ accentColor: "#123456", grayColor: "#808000", backgroundColor: "#203040" }), "progress").style);
    expect([own["--g-accent"], own["--g-muted"], own["--g-base"]]).toEqual(["#123456", "#808000", "#203040"]);
  });

  it("keeps its text readable on a page colour of the other brightness", () => {
    const look = goalLook(goalTheme({ mode: "dark", backgroundColor: "#fafafa" }), "checkpoints");
    expect(contrastRatio(look.colors.text, "#fafafa")).toBeGreaterThanOrEqual(4.5);
    expect(vars(look.style)["--g-paint"]).toBe("rgb(250 250 250 / 1)");
    expect(vars(goalLook(goalTheme({ background: "transparent" }), "progress").style)["--g-paint"]).toBe("transparent");
  });
});

describe("board look", () => {
  it("suggests colours that read on the template's page in both brightnesses", () => {
    for (const template of BOARD_TEMPLATE_NAMES) {
      for (const mode of ["dark", "light"]) {
        const c = suggestedColors(template, mode);
        for (const key of ["nameColor", "rankColor", "amountColor"]) {
          expect(contrastRatio(c[key], c.backgroundColor), `${template}/${mode} ${key}`).toBeGreaterThanOrEqual(2.6);
        }
      }
    }
  });

  it("lets the brightness win over a page colour of the other one, and replaces unreadable text", () => {
    const theme = {
      template: "newspaper",
      mode: "light",
      background: "solid",
      backgroundColor: "#091116",
      nameColor: "#f6f8fb",
      amountColor: "#202020",
    };
    const look = boardLook(theme);
    expect(look.base).toBe(BOARD_DESIGNS.newspaper.paper.light);
    expect(vars(look.style)["--b-name"]).not.toBe("#f6f8fb");
    expect(vars(look.style)["--b-amount"]).toBe("#202020");
    expect(boardLook({ ...theme, mode: "dark" }).base).toBe("#091116");
    expect(vars(boardLook({ ...theme, background: "transparent" }).style)["--b-paint"]).toBe("transparent");
  });

  it("writes ranks in each template's way", () => {
    expect([1, 4, 9, 14].map(RANK_FORMATS.roman)).toEqual(["I", "IV", "IX", "XIV"]);
    expect([RANK_FORMATS.padded(3), RANK_FORMATS.position(2), RANK_FORMATS.hash(10)]).toEqual(["03", "P2", "#10"]);
  });
});

describe("wheel segments", () => {
  it("draw neighbouring slots of one prize as one only when merging, across the top too", () => {
    const cases: [number[], boolean, [number, number, number][]][] = [
      [
        [0, 0, 1, 0],
        false,
        [
          [0, 0, 1],
          [0, 1, 1],
          [1, 2, 1],
          [0, 3, 1],
        ],
      ],
      [
        [0, 0, 1, 0],
        true,
        [
          [0, -1, 3],
          [1, 2, 1],
        ],
      ],
      [
        [0, 1, 0, 1],
        true,
        [
          [0, 0, 1],
          [1, 1, 1],
          [0, 2, 1],
          [1, 3, 1],
        ],
      ],
      [[0, 0, 0], true, [[0, 0, 3]]],
      [
        [2, 1, 1, 0, 2],
        true,
        [
          [2, -1, 2],
          [1, 1, 2],
          [0, 3, 1],
        ],
      ],
      [[], true, []],
    ];
    for (const [layout, merge, segments] of cases) {
      expect(
        wheelSegments(layout, merge).map((s) => [s.item, s.start, s.span]),
        JSON.stringify(layout),
      ).toEqual(segments);
    }
  });
});

describe("wheel labels", () => {
  it("are drawn whole when the size chosen for them fits, and cut only below the smallest readable size", () => {
    // [label, slice in degrees, drawn whole]
    const cases: [string, number, boolean][] = [
      ["Quà Bar54 An", 120, true],
      ["Quà Bar54 Bình", 120, true],
      ["Quà Bar54 Châu", 120, true],
      ["Áo thun", 10, true],
      ["x".repeat(17), 120, true],
      ["Một phần quà có cái tên rất dài", 120, false],
      ["x".repeat(120), 1, false],
    ];
    for (const [label, degrees, whole] of cases) {
      const { size, shown } = fitLabel(`  ${label} `, degrees);
      expect(shown === label, `${label} at ${degrees}°: ${shown}`).toBe(whole);
      if (!whole) expect(shown.endsWith("…") && label.startsWith(shown.slice(0, -1)), shown).toBe(true);
      expect(size).toBeGreaterThanOrEqual(8);
      expect(size).toBeLessThanOrEqual(22);
    }
  });

  it("fit their room in the face they are measured in, a wide one included", () => {
    const wide = (text: string) => Array.from(text).length * 0.9;
    for (const label of ["Quà Bar54 Châu", "Một phần quà có cái tên rất dài", "x".repeat(120)]) {
      for (const degrees of [1, 30, 120, 360]) {
        const { size, shown } = fitLabel(label, degrees, wide);
        expect(wide(shown) * size, `${label} at ${degrees}°`).toBeLessThanOrEqual(LABEL_ROOM + 1e-9);
        expect(shown === label || (shown.endsWith("…") && label.startsWith(shown.slice(0, -1))), shown).toBe(true);
      }
    }
  });
});

describe("wheel result", () => {
  it("writes the prize in its own colour where that reads over every scene, else in the card's ink", () => {
    for (const [name, design] of Object.entries(WHEEL_DESIGNS)) {
      expect(rgbOf(design.result.paint), `${name}: the card's paint`).not.toBeNull();
      const backing = wordsBacking(design);
      expect(leastContrast(design.result.ink, backing), `${name}: the card's ink`).toBeGreaterThanOrEqual(RESULT_CONTRAST);
      // The editor's extremes, a mid grey, and the card's own colours.
      for (const prize of ["#FFFFFF", "#000000", "#FFFF00", "#808080", design.result.paint, design.result.plate?.paint ?? "#7f7f7f"]) {
        const ink = prizeInk(design, prize);
        expect([prize, design.result.ink], `${name}: ${prize}`).toContain(ink);
        expect(leastContrast(ink, backing), `${name}: ${prize} written ${ink}`).toBeGreaterThanOrEqual(RESULT_CONTRAST);
      }
      const readable = leastContrast("#ffffff", backing) > leastContrast("#111111", backing) ? "#ffffff" : "#111111";
      expect(prizeInk(design, readable), `${name}: a readable prize keeps its colour`).toBe(readable);
    }
    expect(prizeInk(WHEEL_DESIGNS.carnival, "#D7261E")).toBe("#fff8e1");
    expect(prizeInk(WHEEL_DESIGNS.glass, "#FFFF00")).toBe("#FFFF00");
  });

  it("counts a backing as bright as the words, anywhere between the scenes, as unreadable", () => {
    const cases: [string, [string, string], number][] = [
      ["#808080", ["#000000", "#ffffff"], 1],
      ["#ffffff", ["#000000", "#404040"], contrastRatio("#ffffff", "#404040")],
      ["#000000", ["#808080", "#ffffff"], contrastRatio("#000000", "#808080")],
    ];
    for (const [color, backing, least] of cases) expect(leastContrast(color, backing), color).toBeCloseTo(least, 6);
  });
});

describe("refusals", () => {
  it("are worded in the page's language when shown, never as codes", () => {
    const said = (error: unknown, language: "vi" | "en") => failureText(error, undefined, language);
    const refused = (message: string) => new ApiError(400, "invalid_request", message);
    expect(said(refused("spinwheel_threshold_invalid"), "en")).toContain("donation tier");
    expect(said(refused("goal_checkpoint_invalid_or_duplicate"), "en")).toContain("checkpoint");
    // A fixed sentence is known by the reason beside it, whatever its wording.
    const byReason = (reason: string) => new ApiError(400, "invalid_request", "Số người hiển thị sai (đã đổi lời)", null, reason);
    expect(said(byReason("leaderboard_top_n_invalid"), "en")).toBe("The number of donors shown must be 3–30.");
    expect(said(byReason("spinwheel_off"), "en")).toBe("The wheel or the whole spin wheel is off, or the wheel has no prizes yet.");
    // The same refusal, kept as it came, is worded again after a switch.
    const kept = byReason("spinwheel_off");
    expect(said(kept, "vi")).toBe("Vòng quay hoặc cả tính năng vòng quay đang tắt, hoặc vòng quay chưa có phần thưởng nào.");
    expect(said(kept, "en")).not.toBe(said(kept, "vi"));
  });
});
