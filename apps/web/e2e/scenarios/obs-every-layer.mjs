// The OBS page with every source of the layout switched on, in Chromium
// against the real program: named donations arrive from a OneComme comment
// log (a loopback stand-in), a chat line fires the emote wall, a test throw
// and a spin are sent, and an alert is previewed for each platform; each
// frame of /overlay/obs then holds its own widget's content. Switching the
// recent events off leaves their page and their OBS frame transparent
// (pixels read back) and switching them on shows them again on the open
// pages; the music layer leaves and rejoins with its switch the same way.

import { waitFor } from "../kit.mjs";
import { drawnPixels } from "../pixels.mjs";
import { PLACES, answerEmojiInBrowser, placeEveryLayer, sender, switchEveryFeatureOn } from "../every-layer.mjs";
import { chatLine, closedReleaseHost, startOneComme, superChatLine, waitForCommentLog } from "../standins.mjs";

const ALERTS = [
  ["youtube", "super_chat"],
  ["gank", "donation"],
  ["zypage", "donation"],
  ["streamlabs", "donation"],
  ["wescan", "donation"],
];
const DONORS = [
  ["d1", "Khoai Lang", "₫30.000"],
  ["d2", "Bình <i>An</i>", "₫15.000"],
  ["d3", "Mai", "₫12.000"],
];

/** What each frame holds right now, read in the page. */
function framesNow() {
  const inFrame = (id, selector) => document.querySelector(`[data-testid="obs-layer-${id}"]`)?.querySelectorAll(selector) ?? [];
  const text = (id, selector) => [...inFrame(id, selector)].map((n) => n.textContent ?? "").join(" | ");
  const painted = (id) => {
    for (const canvas of inFrame(id, "canvas")) {
      const context = canvas.getContext("2d");
      if (!context || canvas.width === 0) continue;
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) return true;
    }
    return false;
  };
  const alert = (platform) => text(`alerts-${platform}`, '[data-testid="alert-text"]');
  return {
    frames: document.querySelectorAll('[data-testid^="obs-layer-"]').length,
    timer: text("timer", '[data-testid="timer-value"]'),
    "goals-progress": text("goals-progress", '[data-testid="goal-progress"]'),
    "goals-checkpoints": inFrame("goals-checkpoints", '[data-reached="true"]').length,
    leaderboard: text("leaderboard", ".kv-board__row"),
    "leaderboard-ticker": text("leaderboard-ticker", '[data-testid="leaderboard-ticker"]'),
    "recent-events": inFrame("recent-events", '[data-testid="recent-event"]').length,
    spinwheel: text("spinwheel", '[data-landed="true"] [data-testid="spin-result"]'),
    music: inFrame("music", '[data-testid="music-overlay"][data-connected="true"]').length,
    "throwing-sticker": painted("throwing-sticker"),
    "emote-wall": inFrame("emote-wall", '[data-rule="gg"]').length,
    "alerts-youtube": alert("youtube"),
    "alerts-gank": alert("gank"),
    "alerts-zypage": alert("zypage"),
    "alerts-streamlabs": alert("streamlabs"),
    "alerts-wescan": alert("wescan"),
  };
}

/**
 * A screenshot over a stream-like backdrop: the page itself stays
 * transparent, so white digits would vanish on the screenshot's white.
 */
async function shotOnStream(s, page, file) {
  await page.evaluate(() => (document.documentElement.style.background = "#2f3b46"));
  await s.shot(page, file);
  await page.evaluate(() => (document.documentElement.style.background = ""));
}

export default async function run(s) {
  let program;
  let oneComme;
  let browser;
  let obs;
  let spinLabel = "";
  let send;
  const seen = {};

  // Every check of a frame that has held its content once counts: alerts and effects come and go.
  const look = async () => {
    const now = await obs.evaluate(framesNow);
    const held = {
      timer: /\d/.test(now.timer),
      "goals-progress": now["goals-progress"].includes("57.000"),
      "goals-checkpoints": now["goals-checkpoints"] === 2,
      leaderboard: now.leaderboard.includes("Khoai Lang") && now.leaderboard.includes("Bình <i>An</i>"),
      "leaderboard-ticker": now["leaderboard-ticker"].includes("Khoai Lang"),
      "recent-events": now["recent-events"] === 3,
      spinwheel: spinLabel !== "" && now.spinwheel.includes(spinLabel),
      music: now.music === 1,
      "throwing-sticker": now["throwing-sticker"],
      "emote-wall": now["emote-wall"] > 0,
    };
    for (const [platform] of ALERTS) held[`alerts-${platform}`] = now[`alerts-${platform}`].trim().length > 0;
    for (const [id, ok] of Object.entries(held)) if (ok) seen[id] = true;
    return now;
  };
  const waitSeen = (ids, timeoutMs) =>
    waitFor(
      `frames holding ${ids.join(", ")}`,
      async () => {
        await look();
        return ids.every((id) => seen[id]) || false;
      },
      timeoutMs,
    ).catch(async (e) => {
      throw new Error(`${e.message}; missing ${ids.filter((id) => !seen[id]).join(", ")}: ${JSON.stringify(await look())}`);
    });

  await s.step("program with a OneComme comment log answers /health", async () => {
    oneComme = await startOneComme(s);
    program = await s.startProgram({ env: { ...oneComme.env, ...(await closedReleaseHost()) } });
    send = sender(program);
    await waitForCommentLog(program);
  });

  await s.step("every feature is switched on through its own route", async () => {
    await switchEveryFeatureOn(send);
  });

  await s.step("named donations arrive from the comment log", async () => {
    const accepted = async () => {
      const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
      return (state.recentEvents ?? []).filter((e) => e.status === "accepted").length;
    };
    for (const [i, [id, name, paid]] of DONORS.entries()) {
      oneComme.append(superChatLine(id, name, paid));
      await waitFor(`donation ${id}`, async () => (await accepted()) === i + 1, 20_000);
    }
  });

  await s.step("every source of the layout is switched on and placed", async () => {
    await placeEveryLayer(send);
  });

  await s.step("each frame of /overlay/obs holds its widget's content", async () => {
    browser = await s.launchBrowser({ viewport: { width: 1280, height: 720 } });
    await answerEmojiInBrowser(browser);
    obs = await browser.newPage();
    const sockets = [];
    obs.on("websocket", (socket) => sockets.push(new URL(socket.url()).pathname));
    await obs.goto(`${program.base}/overlay/obs`);
    const still = ["timer", "goals-progress", "goals-checkpoints", "leaderboard", "leaderboard-ticker", "recent-events", "music"];
    await waitSeen(still, 20_000);
    const frames = (await look()).frames;
    if (frames !== 15) throw new Error(`${frames} frames on the page`);
    // Effects, spins and alerts reach only pages connected when they are sent.
    await waitFor("the page's sockets", async () => {
      const pages = (await send("GET", "/api/state")).alertRuntime?.connectedPages ?? {};
      const wall = await send("GET", "/api/emote-wall");
      return wall.outputs === 1 && pages["overlay-obs"] === 1;
    });
    // One /ws for every layer; the emote wall, the throwing sticker and the music player keep their own.
    const opened = [...sockets].sort().join(" ");
    if (opened !== "/ws /ws/emote-wall /ws/music /ws/throwing-sticker") throw new Error(`the page opened ${opened}`);

    oneComme.append(chatLine("gg", "Bình", "gg 😀"));
    await waitSeen(["emote-wall"], 20_000).catch(async (e) => {
      // Where the line stopped: never read, read and not matched, or sent and not drawn.
      const wall = await send("GET", "/api/emote-wall");
      const counts = { received: wall.received, matched: wall.matched, limited: wall.limited, reports: wall.outputReports };
      throw new Error(`${e.message}; the wall ${JSON.stringify(counts)}`);
    });

    await waitFor("the throwing layer is the ready output", async () => (await send("GET", "/api/throwing-sticker")).ready === true);
    await send("POST", "/api/throwing-sticker/sample");
    await waitSeen(["throwing-sticker"], 20_000);

    const spin = await send("POST", "/api/spinwheel/main/preview");
    spinLabel = spin.trigger.selectedItemLabel;
    await waitSeen(["spinwheel"], 30_000);
    await shotOnStream(s, obs, "overlay-obs-every-layer");

    for (const [platform, kind] of ALERTS) await send("POST", `/api/alerts/${platform}/${kind}/preview`);
    let shot = false;
    await waitFor(
      "an alert in every alert frame",
      async () => {
        await look();
        if (!shot && seen["alerts-youtube"]) {
          shot = true;
          await shotOnStream(s, obs, "overlay-obs-every-layer-alert");
        }
        return ALERTS.every(([platform]) => seen[`alerts-${platform}`]);
      },
      90_000,
    ).catch((e) => {
      throw new Error(`${e.message}; seen ${JSON.stringify(seen)}`);
    });
    const missing = Object.keys(PLACES).filter((id) => !seen[id]);
    if (missing.length > 0) throw new Error(`frames never filled: ${missing.join(", ")}`);
  });

  await s.step("the dashboard counts the open OBS page for each page its layers stand for", async () => {
    const dashboard = await browser.newPage();
    await dashboard.goto(`${program.base}/#/alerts`);
    const presence = (locator) => locator.locator("[data-presence]").getAttribute("data-presence");
    const strip = dashboard.getByTestId("section-links");
    await waitFor("every alert page open", async () => {
      for (const [platform] of ALERTS) if ((await presence(strip.locator(`[data-page="alerts-${platform}"]`))) !== "open") return false;
      return true;
    });
    await dashboard.goto(`${program.base}/#/overlay`);
    // The seven pages counted together, each a layer of the one OBS page.
    const timer = dashboard.locator('[data-testid="overlay-links"] tr[data-page="timer"]');
    await waitFor("the timer's group open", async () => (await presence(timer)) === "shared" && /\b7\b/.test(await timer.innerText()));
    await dashboard.close();
  });

  await s.step("recent events switched off leave their page and their OBS frame transparent, and come back on", async () => {
    const alone = await browser.newPage();
    await alone.setViewportSize({ width: 960, height: 560 });
    await alone.goto(`${program.base}/overlay/recent-events`);
    await waitFor("the panel drawn", async () => (await drawnPixels(alone)) > 1000);
    const frame = await obs.getByTestId("obs-layer-recent-events").boundingBox();
    const frameDrawn = () => drawnPixels(obs, frame);
    await waitFor("the frame drawn", async () => (await frameDrawn()) > 500);
    // Marks that survive only while the pages are not reloaded.
    for (const page of [alone, obs]) await page.evaluate(() => (window.kvStillOpen = true));

    const settings = await send("GET", "/api/settings/recent-events");
    await send("PUT", "/api/settings/recent-events", { ...settings, enabled: false });
    await waitFor("the page transparent", async () => (await drawnPixels(alone)) === 0);
    await waitFor("the frame transparent", async () => (await frameDrawn()) === 0);
    await s.shot(alone, "overlay-recent-events-off", { omitBackground: true });

    await send("PUT", "/api/settings/recent-events", { ...settings, enabled: true });
    await waitFor("the page drawn again", async () => (await drawnPixels(alone)) > 1000);
    await waitFor("the frame drawn again", async () => (await frameDrawn()) > 500);
    for (const page of [alone, obs]) {
      if (!(await page.evaluate(() => window.kvStillOpen === true))) throw new Error(`${page.url()} was reloaded`);
    }
    await shotOnStream(s, alone, "overlay-recent-events-on");
    await alone.close();
  });

  await s.step("the music layer leaves with its switch and rejoins on the open page", async () => {
    const music = await send("GET", "/api/music/settings");
    await send("PUT", "/api/music/settings", { ...music, enabled: false });
    await waitFor("the music frame empty", async () => (await obs.getByTestId("obs-layer-music").locator("*").count()) === 0);
    await send("PUT", "/api/music/settings", { ...music, enabled: true });
    await waitFor(
      "the player back and connected",
      async () => (await obs.getByTestId("obs-layer-music").locator('[data-testid="music-overlay"][data-connected="true"]').count()) === 1,
    );
    if (!(await obs.evaluate(() => window.kvStillOpen === true))) throw new Error("the OBS page was reloaded");
  });

  if (oneComme) await oneComme.close();
}
