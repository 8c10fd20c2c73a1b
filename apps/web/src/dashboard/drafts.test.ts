import { describe, expect, it } from "vitest";
import { draftOf, followSource, overNewer } from "./hooks";

// A leaderboard-like document: the streamer's title and the program's standings.
type Board = { title: string; topN: number; entries: string[] };
const LIVE = ["entries"];
const stored: Board = { title: "TOP", topN: 10, entries: ["An"] };

describe("an editor's copy of a document that changes elsewhere", () => {
  // [case, the draft as the streamer left it, the program's next copy, the draft after, a newer copy?]
  const cases: [string, Board, Board, Board, boolean][] = [
    ["follows a change while untouched", stored, { ...stored, title: "TOP 3" }, { ...stored, title: "TOP 3" }, false],
    [
      "keeps an edit over a changed copy and tells of it",
      { ...stored, topN: 5 },
      { ...stored, title: "TOP 3" },
      { ...stored, topN: 5 },
      true,
    ],
    [
      "brings the standings up to date under an edit without calling it a newer copy",
      { ...stored, topN: 5 },
      { ...stored, entries: ["An", "Bình"] },
      { ...stored, topN: 5, entries: ["An", "Bình"] },
      false,
    ],
    [
      "reads the same document in another key order as the same copy",
      { ...stored, topN: 5 },
      { entries: ["An"], topN: 10, title: "TOP" },
      { ...stored, topN: 5 },
      false,
    ],
    ["takes a change equal to the edit as no newer copy", { ...stored, topN: 5 }, { ...stored, topN: 5 }, { ...stored, topN: 5 }, false],
  ];
  it.each(cases)("%s", (_what, draft, next, after, newer) => {
    const state = followSource({ ...draftOf(stored, LIVE), draft }, next, LIVE);
    expect(state.draft).toEqual(after);
    expect(overNewer(state, next, LIVE)).toBe(newer);
  });

  it("follows again once the edit is dropped for the newer copy", () => {
    const taken = draftOf({ ...stored, title: "TOP 3" }, LIVE);
    expect(overNewer(taken, { ...stored, title: "TOP 3" }, LIVE)).toBe(false);
    expect(followSource(taken, { ...stored, title: "TOP 5" }, LIVE).draft.title).toBe("TOP 5");
  });
});
