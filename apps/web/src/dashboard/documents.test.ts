import { describe, expect, it } from "vitest";
import { copyAfterSave } from "./documents";

type Goal = { title: string; target: number };
const saved: Goal = { title: "Mục tiêu", target: 500 };

describe("the program's copy after this window's save is answered", () => {
  // [case, the envelope heard during the save, the copy shown]
  const cases: [string, Goal | null, Goal][] = [
    ["takes the answer when nothing was heard", null, saved],
    ["takes the answer over the save's own envelope", { ...saved }, saved],
    ["reads the save's own envelope in another key order as the same copy", { target: 500, title: "Mục tiêu" }, saved],
    [
      "keeps another window's later save heard before the answer",
      { title: "Mục tiêu 2", target: 900 },
      { title: "Mục tiêu 2", target: 900 },
    ],
  ];
  it.each(cases)("%s", (_what, heard, shown) => {
    expect(copyAfterSave(saved, heard)).toEqual(shown);
  });
});
