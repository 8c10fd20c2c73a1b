// Loopback stand-ins the overlay scenarios share: OneComme (its local server
// answers who it is; donations and chat arrive as lines of its comment log,
// as the real program writes them), and a release host that refuses every
// connection, so a feature that installs tools on its own never leaves the
// machine.

import { appendFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { freePort, waitFor } from "./kit.mjs";

/** A super chat line of the comment log, paid in `paidText` ("₫30.000"). */
export function superChatLine(id, name, paidText, comment = "") {
  return JSON.stringify({
    service: "youtube",
    data: { id, giftType: "superchat", paidText, userId: `u-${id}`, displayName: name, timestamp: new Date().toISOString(), comment },
  });
}

/** A plain chat line of the comment log. */
export function chatLine(id, name, comment) {
  return JSON.stringify({
    service: "youtube",
    data: { id, userId: `u-${id}`, displayName: name, timestamp: new Date().toISOString(), comment },
  });
}

/**
 * Starts the OneComme stand-in and answers { env, port, logs, append(line),
 * close() }: `env` points the program at it (or a scenario types `port` and
 * `logs` into the dashboard's source form); a line written before the program
 * starts is never read, so one is written to settle the reader's cursor.
 */
export async function startOneComme(s) {
  const logs = s.tempDir("korvanel-e2e-onecomme-");
  const logFile = join(logs, "live.ndjson");
  const port = await freePort();
  const server = createServer((req, res) => {
    if (req.url === "/api/info") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ name: "OneComme", platform: "win" }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  mkdirSync(logs, { recursive: true });
  appendFileSync(logFile, `${chatLine("before", "Sớm", "old line")}\n`);
  return {
    port,
    logs,
    env: { YOUTUBE_PROVIDER: "onecomme", ONECOMME_LOCAL_URL: `http://127.0.0.1:${port}`, ONECOMME_LOG_DIRECTORY: logs },
    append: (...lines) => appendFileSync(logFile, lines.map((l) => `${l}\n`).join("")),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** Waits until the program reads the comment log. */
export async function waitForCommentLog(program) {
  await waitFor(
    "the comment-log reader",
    async () => {
      const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
      return (state.connections ?? []).some((c) => c.source === "onecomme" && typeof c.cursor === "string");
    },
    20_000,
  );
}

/**
 * The test seam's name table sending the tool release host to a loopback
 * port nothing listens on: switching donation music on requests the engine
 * install, which then fails at once instead of reaching the internet.
 */
export async function closedReleaseHost() {
  return { KORVANEL_TEST_RESOLVE: `github.com:443:127.0.0.1:${await freePort()}` };
}
