// Loopback stand-ins the overlay scenarios share: OneComme (its local server
// answers who it is; donations and chat arrive as lines of its comment log,
// as the real program writes them), and a release host that refuses every
// connection, so a feature that installs tools on its own never leaves the
// machine.

import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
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

/**
 * A CA and a leaf certificate for `hosts` (the first is the leaf's name),
 * made with the openssl tool in `dir`, for a loopback HTTPS stand-in that the
 * program reaches under a real host name through the test seam. Answers the
 * CA's path and the leaf's key and certificate.
 */
export function makeCertificates(dir, hosts) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  run(
    "req",
    "-x509",
    "-newkey",
    "ec",
    "-pkeyopt",
    "ec_paramgen_curve:prime256v1",
    "-nodes",
    "-keyout",
    "ca.key",
    "-out",
    "ca.pem",
    "-days",
    "2",
    "-subj",
    "/CN=Korvanel e2e CA",
    "-addext",
    "basicConstraints=critical,CA:TRUE",
    "-addext",
    "keyUsage=critical,keyCertSign",
  );
  run(
    "req",
    "-newkey",
    "ec",
    "-pkeyopt",
    "ec_paramgen_curve:prime256v1",
    "-nodes",
    "-keyout",
    "leaf.key",
    "-out",
    "leaf.csr",
    "-subj",
    `/CN=${hosts[0]}`,
  );
  const names = hosts.map((h) => `DNS:${h}`).join(",");
  writeFileSync(join(dir, "leaf.ext"), `subjectAltName=${names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run(
    "x509",
    "-req",
    "-in",
    "leaf.csr",
    "-CA",
    "ca.pem",
    "-CAkey",
    "ca.key",
    "-CAcreateserial",
    "-out",
    "leaf.pem",
    "-days",
    "2",
    "-extfile",
    "leaf.ext",
  );
  return { ca: join(dir, "ca.pem"), key: readFileSync(join(dir, "leaf.key")), cert: readFileSync(join(dir, "leaf.pem")) };
}
