// The dashboard's editors as two windows of one streamer use them. Amounts
// typed the Vietnamese way ("50.000") are saved as meant, each box saying
// beside it what it will save, in both languages. Every editor of a
// document that can change elsewhere follows a change made through the
// program's route (as another window saves) while untouched; under an edit it
// keeps the edit, says a newer copy exists and takes that copy on request.
// The leaderboard keeps its standings live under an edit, and asks before a
// save replaces the newer copy. A change made while the page's socket was
// down is shown once the socket is back.

import { join } from "node:path";
import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { startWithNamedDonations } from "../named-donations.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";

// A session that never saved a reduction rule has none in its state.
const REDUCTION = {
  enabled: true,
  sameAsTimerRule: true,
  vndPerUnit: "10000",
  secondsPerUnit: 60,
  pattern: "[GIẢM]",
  caseSensitive: false,
};

const without = (doc, ...keys) => {
  const copy = { ...doc };
  for (const key of keys) delete copy[key];
  return copy;
};

export default async function run(s) {
  let donations;
  let program;
  let browser;
  let page;
  const send = (...args) => donations.send(...args);
  const open = async (hash, ready) => {
    if (!page.url().endsWith(hash)) await page.goto(`${program.base}/${hash}`);
    await ready().waitFor({ timeout: STEP_TIMEOUT_MS });
  };
  const region = (name) => page.getByRole("region", { name, exact: true });
  const valueOf = async (field) => field.inputValue();

  await s.step("program with named donations and a browser", async () => {
    donations = await startWithNamedDonations(s);
    program = donations.program;
    browser = await s.launchBrowser({ viewport: { width: 1400, height: 1000 } });
    page = await browser.newPage();
  });

  // This window's own saves come back as update envelopes too: none may read as a newer copy.
  const noNewerCopy = async () => {
    await sleep(800);
    if ((await page.getByTestId("newer-copy").count()) !== 0) throw new Error("an editor took its own save for a newer copy");
  };

  /** Types `text` into a VND box; answers what the box says it will save. */
  const typeVnd = async (field, text) => {
    await field.fill(text);
    const hint = field.locator("xpath=..").getByTestId("vnd-reads");
    const [box, said] = [await field.boundingBox(), await hint.boundingBox()];
    // Beside the box: on its row, right of it.
    if (!box || !said || said.x < box.x + box.width || said.y > box.y + box.height || said.y + said.height < box.y) {
      throw new Error(`the hint does not stand beside the box: ${JSON.stringify({ box, said })}`);
    }
    return hint.innerText();
  };

  await s.step("amounts typed the Vietnamese way are saved as meant, the boxes saying so", async () => {
    await open("#/overlay", () => page.locator("#spinwheel"));
    const wheel = page.locator("#spinwheel");
    await wheel.getByRole("button", { name: "Thêm vòng", exact: true }).click();
    const threshold = wheel.getByLabel("Mức donate (VND)", { exact: true });
    if ((await typeVnd(threshold, "12,5")) !== "Mức donate (VND): hãy nhập số nguyên lớn hơn 0.")
      throw new Error("a fraction of a đồng was not refused beside the box");
    if ((await typeVnd(threshold, "50.000")) !== "Sẽ lưu: 50.000 ₫") throw new Error("the threshold box does not say 50.000 ₫");
    await wheel.scrollIntoViewIfNeeded();
    await s.shot(page, "vnd-spinwheel-threshold");
    await wheel.getByRole("button", { name: "Lưu vòng quay" }).click();
    await waitFor("the saved wheel", async () => (await send("GET", "/api/settings/spinwheel")).wheels[0]?.thresholdVnd === "50000");

    const goals = page.locator("#goals");
    if ((await typeVnd(goals.getByLabel("Mục tiêu (VND)", { exact: true }), "500.000")) !== "Sẽ lưu: 500.000 ₫")
      throw new Error("the goal box does not say 500.000 ₫");
    await goals.getByRole("button", { name: "Thêm mốc", exact: true }).click();
    if ((await typeVnd(goals.getByLabel("Số tiền mốc (VND)", { exact: true }), "50.000")) !== "Sẽ lưu: 50.000 ₫")
      throw new Error("the checkpoint box does not say 50.000 ₫");
    await goals.scrollIntoViewIfNeeded();
    await s.shot(page, "vnd-goal");
    await goals.getByRole("button", { name: "Lưu mục tiêu" }).click();
    await waitFor("the saved goal", async () => {
      const goal = await send("GET", "/api/settings/goals");
      return goal.totalGoalVnd === "500000" && goal.checkpoints[0]?.amountVnd === "50000";
    });
    await noNewerCopy();

    await open("#/timer", () => region("Quy tắc cộng giờ"));
    const rule = region("Quy tắc cộng giờ");
    if ((await typeVnd(rule.getByLabel("VND mỗi đơn vị", { exact: true }), "20.000")) !== "Sẽ lưu: 20.000 ₫")
      throw new Error("the rule box does not say 20.000 ₫");
    await rule.getByRole("button", { name: "Lưu quy tắc" }).click();
    await waitFor("the saved rule", async () => (await send("GET", "/api/state")).rule?.vndPerUnit === "20000");
    await noNewerCopy();
  });

  // Each editor: where it is, its box, and a change of that box's value made
  // through the program's route, as another window saves it.
  const editors = [
    {
      name: "leaderboard",
      hash: "#/overlay",
      field: () => page.locator("#leaderboard").getByLabel("Tiêu đề", { exact: true }),
      change: async (title) =>
        send("PUT", "/api/settings/leaderboard", { ...without(await send("GET", "/api/settings/leaderboard"), "entries"), title }),
      values: ["TOP từ cửa sổ khác", "Của tôi", "TOP bản mới"],
    },
    {
      name: "goal",
      hash: "#/overlay",
      field: () => page.locator("#goals").getByLabel("Mục tiêu (VND)", { exact: true }),
      change: async (totalGoalVnd) =>
        send("PUT", "/api/settings/goals", {
          ...without(await send("GET", "/api/settings/goals"), "currentTotalVnd", "checkpointStates"),
          totalGoalVnd,
        }),
      values: ["700000", "750.000", "900000"],
    },
    {
      name: "spin wheel",
      hash: "#/overlay",
      field: () => page.locator("#spinwheel").getByLabel("Giữ kết quả (giây, 1–30)", { exact: true }),
      change: async (hold) =>
        send("PUT", "/api/settings/spinwheel", { ...(await send("GET", "/api/settings/spinwheel")), resultHoldSeconds: Number(hold) }),
      values: ["7", "12", "9"],
    },
    {
      name: "recent events",
      hash: "#/overlay",
      field: () => region("Sự kiện gần đây").getByLabel("Tiêu đề bảng", { exact: true }),
      change: async (title) => send("PUT", "/api/settings/recent-events", { ...(await send("GET", "/api/settings/recent-events")), title }),
      values: ["Mới ủng hộ", "Của tôi", "Vừa ủng hộ"],
    },
    {
      name: "timer look",
      hash: "#/overlay",
      field: () => region("Giao diện bộ đếm").getByLabel("Tiêu đề", { exact: true }),
      change: async (overlayTitle) =>
        send("PUT", "/api/settings/timer-appearance", { ...(await send("GET", "/api/state")).timerAppearance, overlayTitle }),
      values: ["MARATHON", "CỦA TÔI", "MARATHON 2"],
    },
    {
      name: "OBS layout",
      hash: "#/overlay",
      field: () => region("Bố cục OBS").getByLabel("Rộng canvas (px)", { exact: true }),
      change: async (width) => send("PUT", "/api/obs/layout", { ...(await send("GET", "/api/obs/layout")), width: Number(width) }),
      values: ["2000", "2400", "2200"],
    },
    {
      name: "timer rule",
      hash: "#/timer",
      field: () => region("Quy tắc cộng giờ").getByLabel("VND mỗi đơn vị", { exact: true }),
      change: async (vndPerUnit) => send("PUT", "/api/rules", { vndPerUnit, secondsPerUnit: 60 }),
      values: ["5000", "6.000", "8000"],
    },
    {
      name: "reduction rule",
      hash: "#/timer",
      field: () => region("Quy tắc giảm giờ").getByLabel("Từ khóa trong lời nhắn", { exact: true }),
      change: async (pattern) =>
        send("PUT", "/api/rules/reduction", { ...REDUCTION, ...(await send("GET", "/api/state")).reductionRule, pattern }),
      values: ["[BỚT]", "[CỦA TÔI]", "[TRỪ]"],
    },
    {
      name: "alerts",
      hash: "#/alerts",
      field: () => page.locator("#alerts").getByLabel("Ngôn ngữ đọc", { exact: true }),
      change: async (language) => {
        const alerts = await send("GET", "/api/settings/alerts");
        return send("PUT", "/api/settings/alerts", { ...alerts, youtube: { ...alerts.youtube, language } });
      },
      values: ["en-US", "ja-JP", "ko-KR"],
    },
    {
      name: "donation music",
      hash: "#/music",
      field: () => page.getByTestId("music-volume"),
      change: async (volume) =>
        send("PUT", "/api/music/settings", { ...(await send("GET", "/api/music/settings")), volume: Number(volume) }),
      values: ["33", "44", "55"],
    },
    {
      name: "emote wall",
      hash: "#/emote-wall",
      field: () => region("Emote wall").getByLabel("Tối đa emote trên màn hình", { exact: true }),
      change: async (maxActive) => {
        const view = await send("GET", "/api/emote-wall");
        return send("PUT", "/api/emote-wall", { revision: view.revision, settings: { ...view.settings, maxActive: Number(maxActive) } });
      },
      values: ["70", "60", "50"],
    },
  ];

  await s.step("every editor follows a change made elsewhere while untouched, and tells of one under an edit", async () => {
    for (const editor of editors) {
      await open(editor.hash, editor.field);
      const field = editor.field();
      await field.scrollIntoViewIfNeeded();
      const [followed, mine, newer] = editor.values;
      await editor.change(followed);
      await waitFor(`the ${editor.name} editor following the change`, async () => (await valueOf(field)) === followed);
      await field.fill(mine);
      await editor.change(newer);
      const notice = page.getByTestId("newer-copy");
      await notice.waitFor({ timeout: STEP_TIMEOUT_MS }).catch(() => {
        throw new Error(`the ${editor.name} editor did not tell of the newer copy`);
      });
      if ((await valueOf(field)) !== mine) throw new Error(`the ${editor.name} editor lost the edit: ${await valueOf(field)}`);
      if (editor.name === "timer rule") await s.shot(page, "newer-copy-timer-rule");
      await notice.getByRole("button", { name: "Tải bản mới (bỏ thay đổi của tôi)" }).click();
      await waitFor(
        `the ${editor.name} editor taking the newer copy`,
        async () => (await valueOf(field)) === newer && (await notice.count()) === 0,
      );
    }
  });

  await s.step("the leaderboard keeps its standings live under an edit and asks before saving over a newer copy", async () => {
    await open("#/overlay", () => page.locator("#leaderboard"));
    const board = page.locator("#leaderboard");
    const title = board.getByLabel("Tiêu đề", { exact: true });
    await title.fill("Bảng của tôi");
    await donations.donate("d1", "Khoai Lang", "₫30.000");
    await board.getByTestId("leaderboard-standings").getByText("Khoai Lang").waitFor({ timeout: STEP_TIMEOUT_MS });
    if ((await board.getByTestId("newer-copy").count()) !== 0) throw new Error("new standings were taken for a newer copy");
    if ((await title.inputValue()) !== "Bảng của tôi") throw new Error("new standings threw the edit away");
    await editors[0].change("TOP cửa sổ khác");
    await board.getByTestId("newer-copy").waitFor({ timeout: STEP_TIMEOUT_MS });
    await board.scrollIntoViewIfNeeded();
    await expectOnlyWords(board, "vi", "leaderboard editor");
    await s.shot(page, "newer-copy-leaderboard");
    const save = board.getByRole("button", { name: "Lưu bảng xếp hạng" });
    const dialog = page.getByRole("dialog");
    await save.click();
    await dialog
      .getByText("Thiết lập này đã được đổi ở nơi khác sau khi bạn bắt đầu sửa.", { exact: false })
      .waitFor({ timeout: STEP_TIMEOUT_MS });
    await s.shot(page, "newer-copy-leaderboard-ask");
    await dialog.getByRole("button", { name: "Hủy" }).click();
    await dialog.waitFor({ state: "hidden", timeout: STEP_TIMEOUT_MS });
    if ((await send("GET", "/api/settings/leaderboard")).title !== "TOP cửa sổ khác")
      throw new Error("a declined save replaced the newer copy");
    await save.click();
    await dialog.getByRole("button", { name: "Lưu đè" }).click();
    await waitFor(
      "the copy saved over the newer one",
      async () => (await send("GET", "/api/settings/leaderboard")).title === "Bảng của tôi",
    );
    await waitFor("the notice gone", async () => (await board.getByTestId("newer-copy").count()) === 0);
  });

  await s.step("the source settings follow a change made elsewhere, and tell of one under an edit", async () => {
    // Last: the comment log moves to an empty folder, so no donation arrives after it.
    const folders = [s.tempDir("korvanel-e2e-log-a-"), s.tempDir("korvanel-e2e-log-b-"), s.tempDir("korvanel-e2e-log-c-")];
    const change = async (oneCommeLogDirectory) =>
      send("PUT", "/api/settings/connectors", { ...(await send("GET", "/api/settings/connectors")).settings, oneCommeLogDirectory });
    const field = () =>
      region("Cấu hình nguồn").getByRole("group", { name: "OneComme" }).getByLabel("Thư mục log bình luận của OneComme", { exact: true });
    await open("#/sources", field);
    await change(folders[0]);
    await waitFor("the form following the change", async () => (await field().inputValue()) === folders[0]);
    await field().fill(folders[1]);
    await change(folders[2]);
    await page.getByTestId("newer-copy").waitFor({ timeout: STEP_TIMEOUT_MS });
    if ((await field().inputValue()) !== folders[1]) throw new Error("the form lost the edit");
    await page.getByTestId("newer-copy").getByRole("button").click();
    await waitFor("the newer copy taken", async () => (await field().inputValue()) === folders[2]);
  });

  await s.step("a change made while the page's socket is down is shown once it is back", async () => {
    const other = await browser.newPage();
    // The page's socket through a relay that can drop it and refuse it for a while.
    let down = false;
    let relayed = null;
    await other.routeWebSocket(/\/ws$/, (ws) => {
      if (down) return ws.close();
      const server = ws.connectToServer();
      relayed = { ws, server };
      ws.onMessage((text) => server.send(text));
      server.onMessage((text) => ws.send(text));
    });
    await other.goto(`${program.base}/#/overlay`);
    const title = other.locator("#leaderboard").getByLabel("Tiêu đề", { exact: true });
    await title.waitFor({ timeout: STEP_TIMEOUT_MS });
    await waitFor("the relayed socket", async () => relayed !== null);
    down = true;
    relayed.server.close();
    relayed.ws.close();
    await editors[0].change("TOP khi mất kết nối");
    await sleep(1_500);
    if ((await title.inputValue()) === "TOP khi mất kết nối") throw new Error("the change reached a page without its socket");
    down = false;
    await waitFor("the change read once the socket is back", async () => (await title.inputValue()) === "TOP khi mất kết nối", 20_000);
    await other.close();
  });

  await s.step("in English the boxes say what they save and the notice is English", async () => {
    await open("#/overlay", () => page.locator("#goals"));
    await chooseLanguage(page, "en");
    const wheel = page.locator("#spinwheel");
    const threshold = wheel.getByLabel("Donation tier (VND)", { exact: true }).first();
    await threshold.waitFor({ timeout: STEP_TIMEOUT_MS });
    if ((await typeVnd(threshold, "70.000")) !== "Saves as 70,000 ₫") throw new Error("the English threshold box does not say 70,000 ₫");
    await wheel.getByRole("button", { name: "Save spin wheel" }).click();
    await waitFor("the English save", async () => (await send("GET", "/api/settings/spinwheel")).wheels[0]?.thresholdVnd === "70000");
    const goals = page.locator("#goals");
    const total = goals.getByLabel("Goal (VND)", { exact: true });
    await total.fill("600.000");
    await editors[1].change("650000");
    const notice = goals.getByTestId("newer-copy");
    await notice.getByText("These settings were just changed elsewhere", { exact: false }).waitFor({ timeout: STEP_TIMEOUT_MS });
    await goals.scrollIntoViewIfNeeded();
    await expectOnlyWords(goals, "en", "goal editor");
    await s.shot(page, "newer-copy-goal-en");
    await notice.getByRole("button", { name: "Load the newer copy (drop my changes)" }).click();
    await waitFor("the English editor taking the newer copy", async () => (await total.inputValue()) === "650000");
    await page.locator("#goals").screenshot({ path: join(s.shotDir, "goal-editor-en.png") });
    donations.close();
  });
}
