// Generates src/generated/documentRules.ts, the front end's copy of the
// program's document tables, by compiling and running the program's own
// generator (src/main/tools/document_rules_ts.cpp). npm runs it before every
// build, type check, test and dev server, so a fresh clone needs only a C++
// compiler ($CXX, else c++), never a build of the program.
//
// The compiled generator is kept under node_modules/.cache and compiled
// again only when a file it was compiled from (as the compiler lists them)
// is newer. The module is written only when its text changes, so a run that
// changes nothing leaves Vite and tsc nothing to redo.
//
//   node scripts/document-rules.mjs [--include-first DIR] [--out FILE] [--cache DIR]
//
// --include-first puts DIR before the program's sources on the include path,
// so a test can compile the generator against a changed copy of a table.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const src = resolve(web, "../../src");
const tool = join(src, "main/tools/document_rules_ts.cpp");

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? resolve(process.argv[at + 1]) : fallback;
}

const includeFirst = option("--include-first", null);
const out = option("--out", join(web, "src/generated/documentRules.ts"));
const cache = option("--cache", join(web, "node_modules/.cache/korvanel-document-rules"));
const binary = join(cache, "document-rules");
const depfile = join(cache, "document-rules.d");

// Every file the last compile read, from the compiler's own make rule.
function inputs() {
  if (!existsSync(depfile)) return null;
  const rule = readFileSync(depfile, "utf8").replace(/\\\n/g, " ");
  return rule
    .slice(rule.indexOf(":") + 1)
    .split(/\s+/)
    .filter((path) => path !== "");
}

function stale() {
  if (!existsSync(binary)) return true;
  const files = inputs();
  if (files === null) return true;
  const built = statSync(binary).mtimeMs;
  return files.some((file) => !existsSync(file) || statSync(file).mtimeMs > built);
}

// Written under a name of this run's own and then renamed, so a build and a
// test started side by side never run or read a half-written file.
const own = (path) => `${path}.${process.pid}`;

mkdirSync(cache, { recursive: true });
if (stale()) {
  const includes = [...(includeFirst ? ["-I", includeFirst] : []), "-I", src];
  const args = ["-std=c++20", "-O0", "-Wall", "-Wextra", ...includes, "-MD", "-MF", own(depfile), tool, "-o", own(binary)];
  execFileSync(process.env.CXX || "c++", args, { stdio: ["ignore", "inherit", "inherit"] });
  renameSync(own(binary), binary);
  renameSync(own(depfile), depfile);
}
const text = execFileSync(binary, { encoding: "utf8" });
if (!existsSync(out) || readFileSync(out, "utf8") !== text) {
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(own(out), text);
  renameSync(own(out), out);
}
