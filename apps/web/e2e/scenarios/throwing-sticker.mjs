// The dashboard's throwing-sticker page: a saved change moves the stored
// settings on by one revision (the page shows no bare revision number); a tab
// holding an edit is told of the newer settings, its save from the older
// revision is refused, the tab loads the newer settings, and its next save
// goes through. The editor's sample throws at the page's own stage. An
// unsaved edit outlives a switch of the page's language.

import { join } from "node:path";
import { waitFor, sleep, STEP_TIMEOUT_MS } from "../kit.mjs";
import { chooseLanguage } from "../screen-words.mjs";

export default async function run(s) {
  let program;
  let browser;
  let first;
  let second;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
  });

  const stored = () => fetch(`${program.url}/api/throwing-sticker`).then((r) => r.json());
  const panel = (page) => page.locator("#throwing-sticker");

  let revision = 0;
  await s.step("two dashboards show the throwing sticker, without its bare revision", async () => {
    first = await browser.newPage();
    await first.goto(`${program.base}/#/throwing-sticker`);
    await first.getByTestId("throwing-count").waitFor({ timeout: STEP_TIMEOUT_MS });
    revision = (await stored()).revision;
    if (!(revision > 0)) throw new Error(`stored revision ${revision}`);
    const text = await panel(first).innerText();
    if (text.includes(String(revision)) || /Phiên bản cài đặt/.test(text)) throw new Error("the panel shows the revision number");
    second = await browser.newPage();
    await second.goto(`${program.base}/#/throwing-sticker`);
    await second.getByTestId("throwing-count").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("the editor's sample throws at the page's own stage and bursts", async () => {
    const page = await browser.newPage();
    await page.goto(`${program.base}/#/throwing-sticker`);
    const sample = page.getByTestId("throwing-sample");
    await sample.scrollIntoViewIfNeeded();
    const stage = sample.locator('[data-testid="throwing-sticker-layer"] canvas.kv-overlay__canvas[data-testid="throwing-sticker-canvas"]');
    // Read in the page, frame by frame: a sample throw is in view for about a
    // second. The frames stop once it is seen, so the shot shows the hit.
    const drawn = await stage.evaluate(
      (canvas) =>
        new Promise((resolve) => {
          const until = performance.now() + 10_000;
          const look = () => {
            const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
            let painted = 0;
            for (let i = 3; i < data.length; i += 4) if (data[i] > 0) painted += 1;
            const box = Math.round(canvas.getBoundingClientRect().width);
            if ((painted >= 50 && canvas.dataset.bursts === "1") || performance.now() > until) {
              window.requestAnimationFrame = () => 0;
              resolve({ painted, width: canvas.width, box });
            } else requestAnimationFrame(look);
          };
          look();
        }),
    );
    await sample.screenshot({ path: join(s.shotDir, "throwing-sticker-sample.png") });
    await page.close();
    if (drawn.painted < 50 || drawn.width !== drawn.box) throw new Error(`the sample drew ${JSON.stringify(drawn)}`);
  });

  await s.step("saving a change moves the stored revision on", async () => {
    // The second tab starts its own edit on the revision both read.
    await second.getByTestId("throwing-count").fill("5");
    await first.getByTestId("throwing-count").fill("3");
    await first.getByTestId("throwing-save").click();
    await waitFor("the saved notice", async () =>
      (await panel(first).getByRole("status").allInnerTexts()).some((x) => x.includes("Đã lưu")),
    );
    const after = await stored();
    if (after.revision !== revision + 1 || after.settings.count !== 3)
      throw new Error(`stored revision ${after.revision}, count ${after.settings.count}`);
    await panel(first).screenshot({ path: join(s.shotDir, "throwing-sticker-saved.png") });
  });

  await s.step("a tab holding an edit is told, refused, reloads, and then saves", async () => {
    await panel(second).getByTestId("newer-copy").waitFor({ timeout: STEP_TIMEOUT_MS });
    await second.getByTestId("throwing-save").click();
    await waitFor("the refusal", async () => (await panel(second).getByRole("alert").innerText()).includes("Thiết lập đã đổi ở tab khác"));
    await waitFor("the newer settings", async () => (await second.getByTestId("throwing-count").inputValue()) === "3");
    await panel(second).screenshot({ path: join(s.shotDir, "throwing-sticker-refused.png") });
    await second.getByTestId("throwing-count").fill("5");
    await second.getByTestId("throwing-save").click();
    await waitFor("the second tab's save", async () => (await stored()).settings.count === 5);
    if ((await stored()).revision !== revision + 2) throw new Error("the second save did not go on from the newer revision");
  });

  await s.step("an unsaved edit outlives a switch of the page's language", async () => {
    const count = first.getByTestId("throwing-count");
    await waitFor("the first tab on the stored count", async () => (await count.inputValue()) === "5");
    await count.fill("7");
    await chooseLanguage(first, "en");
    await waitFor("the page in English", async () => (await first.getByTestId("throwing-save").innerText()) === "Save settings");
    // Longer than the status's own refresh, which leaves an edited form alone.
    await sleep(3_500);
    if ((await count.inputValue()) !== "7") throw new Error(`the edit became ${await count.inputValue()} with the language`);
    await chooseLanguage(first, "vi");
    await waitFor("the page in Vietnamese", async () => (await first.getByTestId("throwing-save").innerText()) === "Lưu cài đặt");
    await sleep(1_000);
    if ((await count.inputValue()) !== "7") throw new Error(`the edit became ${await count.inputValue()} going back`);
    if ((await stored()).settings.count !== 5) throw new Error("switching the language saved the edit");
  });
}
