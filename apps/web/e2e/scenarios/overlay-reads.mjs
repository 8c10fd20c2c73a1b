// What the overlay pages read while changes arrive, counted from the pages'
// own requests in Chromium against the real program. A burst of donations on
// a busy stream: 200 named super chats at 20 a second from a OneComme comment
// log (the loopback stand-in), with the recent-events page open on its own
// and as a layer of /overlay/obs beside the five alert layers. A donation's
// envelopes do not carry the list, so each page reads it again, at most
// 2 + ceil(burst seconds) times in all (where a read per donation was 200);
// afterwards both pages show the newest donors, in Vietnamese and in English.
// A font dropped into the font folder reaches the open OBS page with its
// envelope, which carries the whole index: no layer reads the index again.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { sleep, waitFor } from "../kit.mjs";
import { placeEveryLayer, sender } from "../every-layer.mjs";
import { startOneComme, superChatLine, waitForCommentLog } from "../standins.mjs";
import { blockFont } from "../tiny-font.mjs";

const ALERT_LAYERS = ["alerts-youtube", "alerts-gank", "alerts-zypage", "alerts-streamlabs", "alerts-wescan"];
const FAMILY = "KvBurstBlocks";

const DONATIONS = 200;
const RATE = 20;
const SHOWN = 6;
const READ = "/api/overlay-state";

/** The donors' names, newest first, as the page shows them. */
const namesIn = (page, root) =>
  page.locator(`${root} [data-testid="recent-event"] .kv-recent__name`).evaluateAll((els) => els.map((e) => e.textContent));
const amountsIn = (page, root) =>
  page.locator(`${root} [data-testid="recent-event"] .kv-recent__amount`).evaluateAll((els) => els.map((e) => e.textContent));

/** Every read of the list the page makes and every list change its socket brings, with the time each happened. */
function watch(page) {
  const seen = { reads: [], changes: [] };
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === READ) seen.reads.push(Date.now());
  });
  page.on("websocket", (socket) => {
    if (new URL(socket.url()).pathname !== "/ws") return;
    socket.on("framereceived", ({ payload }) => {
      if (typeof payload === "string" && payload.includes('"type":"event.processed"')) seen.changes.push(Date.now());
    });
  });
  return seen;
}

export default async function run(s) {
  let oneComme;
  let program;
  let send;
  let browser;
  const pages = {};

  await s.step("program with a OneComme comment log, the recent events on, and the two pages open", async () => {
    oneComme = await startOneComme(s);
    program = await s.startProgram({ env: oneComme.env });
    send = sender(program);
    await waitForCommentLog(program);
    await send("PUT", "/api/settings/recent-events", {
      schemaVersion: 1,
      enabled: true,
      topN: SHOWN,
      title: "Ủng hộ mới",
      showPlatform: true,
      showTimerChange: true,
    });
    await placeEveryLayer(send, ["recent-events", ...ALERT_LAYERS]);
    browser = await s.launchBrowser({ viewport: { width: 1280, height: 720 } });
    for (const [name, path] of [
      ["alone", "/overlay/recent-events"],
      ["obs", "/overlay/obs"],
    ]) {
      const page = await browser.newPage();
      const seen = watch(page);
      await page.goto(`${program.base}${path}`);
      pages[name] = { page, seen };
    }
    await waitFor("both pages' sockets", async () => {
      const open = (await send("GET", "/api/state")).alertRuntime?.connectedPages ?? {};
      return (open["overlay-obs"] ?? 0) === 1 && Object.values(open).reduce((n, v) => n + v, 0) >= 2;
    });
    await pages.alone.page.locator(".kv-recent").waitFor({ timeout: 15_000 });
    await pages.obs.page.locator('[data-testid="obs-layer-recent-events"] .kv-recent').waitFor({ timeout: 15_000 });
    // Past the pages' first reads (the OBS page reads a layer's document only when no snapshot came).
    await sleep(3500);
  });

  await s.step(`${DONATIONS} donations at ${RATE} a second cost each page a bounded number of reads`, async () => {
    const from = Date.now();
    let next = from;
    for (let i = 0; i < DONATIONS; i += 1) {
      oneComme.append(superChatLine(`burst${i}`, `Người ủng hộ ${i + 1}`, `₫${(10_000 + i * 1_000).toLocaleString("de-DE")}`));
      next += 1000 / RATE;
      await sleep(Math.max(0, next - Date.now()));
    }
    const writtenVnd = DONATIONS * 10_000 + 1_000 * ((DONATIONS * (DONATIONS - 1)) / 2);
    let totals = null;
    await waitFor(
      "every donation in the session total",
      async () => {
        totals = (await send("GET", "/api/state")).totals;
        return Number(totals?.totalVnd) === writtenVnd;
      },
      30_000,
    ).catch((e) => {
      throw new Error(`${e.message}; totals ${JSON.stringify(totals)} of ${writtenVnd}`);
    });
    const newest = [...Array(SHOWN).keys()].map((k) => `Người ủng hộ ${DONATIONS - k}`);
    for (const [name, root] of [
      ["alone", "body"],
      ["obs", '[data-testid="obs-layer-recent-events"]'],
    ]) {
      const { page, seen } = pages[name];
      await waitFor(
        `the newest donors on the ${name} page`,
        async () => JSON.stringify(await namesIn(page, root)) === JSON.stringify(newest),
      );
      const changes = seen.changes.filter((t) => t >= from);
      if (changes.length < DONATIONS) throw new Error(`the ${name} page heard ${changes.length} donations`);
      const burstMs = changes[changes.length - 1] - changes[0];
      const reads = seen.reads.filter((t) => t >= changes[0]).length;
      // One read a second, and one more at each end of the burst.
      const bound = 2 + Math.ceil(burstMs / 1000);
      console.log(
        `     ${name}: ${reads} reads of ${READ} for ${changes.length} donations over ${(burstMs / 1000).toFixed(1)} s (bound ${bound})`,
      );
      if (reads > bound) throw new Error(`the ${name} page read the list ${reads} times in a burst of ${burstMs} ms (at most ${bound})`);
    }
    await s.shot(pages.alone.page, "recent-events-after-burst");
  });

  await s.step("both pages show the newest amounts in Vietnamese and then in English", async () => {
    const last = 10_000 + (DONATIONS - 1) * 1_000;
    for (const [language, text] of [
      ["vi", `${last.toLocaleString("de-DE")} ₫`],
      ["en", `${last.toLocaleString("en-US")} ₫`],
    ]) {
      await send("PUT", "/api/settings/language", { language });
      for (const root of ["body", '[data-testid="obs-layer-recent-events"]']) {
        const page = root === "body" ? pages.alone.page : pages.obs.page;
        await waitFor(`${language} amounts in ${root}`, async () => (await amountsIn(page, root))[0] === text);
      }
      await s.shot(pages.obs.page, `recent-events-burst-obs-${language}`);
    }
    await send("PUT", "/api/settings/language", { language: "vi" });
  });

  await s.step("a font dropped into the font folder reaches the OBS page's layers without a read of the index", async () => {
    const { page } = pages.obs;
    const reads = [];
    const onRequest = (request) => {
      if (new URL(request.url()).pathname === "/api/fonts") reads.push(Date.now());
    };
    page.on("request", onRequest);
    mkdirSync(join(program.root, "fonts"), { recursive: true });
    writeFileSync(join(program.root, "fonts", `${FAMILY}-Bold.ttf`), blockFont(FAMILY, 700));
    await waitFor(
      "the dropped-in face on the OBS page",
      () => page.evaluate((name) => [...document.fonts].some((f) => f.family.replace(/"/g, "") === name), FAMILY),
      20_000,
    );
    // The alert layers hear the same envelope at the same moment.
    await sleep(1500);
    page.off("request", onRequest);
    if (reads.length > 0) throw new Error(`the OBS page read /api/fonts ${reads.length} times after the font folder changed`);
  });

  if (oneComme) await oneComme.close();
}
