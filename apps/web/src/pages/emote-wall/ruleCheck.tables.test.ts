/// <reference types="node" />
// The editor's bounds come from the program's C++ table: the generator run on
// a copy of the table with changed bounds gives an editor with those bounds,
// with no TypeScript edit.
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, describe, expect, it, vi } from "vitest";
import { defaultRule, type EmoteWallSettings } from "../../lib/emoteWall";

const web = resolve(__dirname, "../../..");
const table = resolve(web, "../../src/chat_effects/settings_table.h");
// Inside the project, so Vitest transforms the generated module as its own.
const work = mkdtempSync(join(web, "node_modules/.cache/document-rules-test-"));
afterAll(() => rmSync(work, { recursive: true, force: true }));

function generateWith(edit: (text: string) => string): string {
  cpSync(resolve(table, ".."), join(work, "chat_effects"), { recursive: true, filter: (f) => !f.endsWith(".cpp") });
  const text = readFileSync(table, "utf8");
  const changed = edit(text);
  expect(changed).not.toBe(text);
  writeFileSync(join(work, "chat_effects/settings_table.h"), changed);
  const out = join(work, "documentRules.ts");
  execFileSync("node", [join(web, "scripts/document-rules.mjs"), "--include-first", work, "--out", out, "--cache", join(work, "cache")]);
  return out;
}

const settings = (over: Partial<EmoteWallSettings["rules"][number]>, maxActive = 80): EmoteWallSettings => ({
  enabled: true, firstMatch: true, maxActive, rules: [{ ...defaultRule("r"), ...over }],
});

describe("emote wall editor's bounds", () => {
  it("follow a bound changed in the program's table", async () => {
    const out = generateWith((text) =>
      text
        .replace(/(\.key = "count",[^}]*\.max = )40\}/, "$150}")
        .replace(/(\.key = "maxActive",[^}]*\.max = )160\}/, "$1200}"),
    );
    vi.resetModules();
    vi.doMock("../../generated/documentRules", () => import(/* @vite-ignore */ out));
    const changed = await import("./ruleCheck");
    expect(changed.RULE_BOUNDS.count).toMatchObject({ min: 1, max: 50, integer: true });
    expect(changed.MAX_ACTIVE).toEqual({ min: 10, max: 200 });
    expect(changed.checkSettings(settings({ count: 50 }, 200))).toBeNull();
    expect(changed.checkSettings(settings({ count: 51 }))).toMatchObject({ code: "emote_wall_range", field: "count", max: 50 });
    vi.doUnmock("../../generated/documentRules");
    vi.resetModules();
    const current = await import("./ruleCheck");
    expect(current.RULE_BOUNDS.count.max).toBe(40);
    expect(current.checkSettings(settings({ count: 50 }))).toMatchObject({ code: "emote_wall_range", field: "count" });
  }, 120_000);
});
