// End-to-end checks of the pages a streamer sees, against the real program:
// every scenario in scenarios/ (one file per feature) gets a program on a
// fresh root and a free loopback port, and Debian's Chromium driven by
// playwright-core. Prints "N passed, N failed" and exits non-zero on failure.
//
//   KORVANEL_BINARY          path of the korvanel executable (required)
//   KORVANEL_SCREENSHOT_DIR  where screenshots and the program's output go
//                            (default: e2e-screenshots beside this folder)
//   KORVANEL_E2E_ARGS        arguments for the program (default: --console)
//   KORVANEL_E2E_ONLY        comma-separated scenario file names to run
//                            (without ".mjs"); default: every scenario
//   CHROMIUM_PATH            browser executable (default: /usr/bin/chromium)

import { existsSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Scenario, ensureDir } from "./kit.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.KORVANEL_BINARY;
const shotDir = ensureDir(resolve(process.env.KORVANEL_SCREENSHOT_DIR ?? join(here, "..", "e2e-screenshots")));
const programArgs = (process.env.KORVANEL_E2E_ARGS ?? "--console").split(" ").filter(Boolean);
const browserPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const only = (process.env.KORVANEL_E2E_ONLY ?? "")
  .split(",")
  .map((s) => s.trim())
  .filter(Boolean);

if (!binary || !existsSync(binary)) {
  console.error(`KORVANEL_BINARY must name the korvanel executable (got ${binary ?? "nothing"})`);
  console.log("0 passed, 1 failed");
  process.exit(1);
}

const scenarioDir = join(here, "scenarios");
const files = readdirSync(scenarioDir)
  .filter((f) => f.endsWith(".mjs"))
  .filter((f) => only.length === 0 || only.includes(f.replace(/\.mjs$/, "")))
  .sort();

const results = [];
const pageErrors = [];
for (const file of files) {
  const module = await import(pathToFileURL(join(scenarioDir, file)).href);
  const scenario = new Scenario({ name: file.replace(/\.mjs$/, ""), binary, shotDir, programArgs, browserPath });
  try {
    await module.default(scenario);
  } catch (e) {
    scenario.results.push({ name: `${scenario.name}: (scenario)`, ok: false, error: e });
    console.log(`FAIL ${scenario.name}: ${e instanceof Error ? (e.stack ?? e.message) : e}`);
  } finally {
    await scenario.close();
  }
  results.push(...scenario.results);
  pageErrors.push(...scenario.pageErrors);
  if (scenario.results.some((r) => !r.ok)) {
    for (const program of scenario.programs) console.log(`program output: ${program.log}`);
  }
}

if (pageErrors.length > 0) console.log(`page errors:\n  ${pageErrors.join("\n  ")}`);
const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
console.log(`screenshots: ${shotDir}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 || results.length === 0 ? 1 : 0);
