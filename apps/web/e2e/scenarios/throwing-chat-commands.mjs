// The throwing sticker's chat commands on the dashboard: the three default
// commands are listed, an edited and an added command are saved with the
// settings, and trying a saved command while the feature is off shows the
// program's refusal in its words.

import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

export default async function run(s) {
  let program;
  let browser;
  let page;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
  });

  await s.step("the default commands are listed", async () => {
    page = await browser.newPage();
    await page.goto(`${program.base}/#/throwing-sticker`);
    const box = page.getByTestId("throwing-chat-commands");
    await box.waitFor({ timeout: STEP_TIMEOUT_MS });
    const texts = page.getByTestId("throwing-command-text");
    await waitFor("three commands", async () => (await texts.count()) === 3);
    const values = await texts.evaluateAll((inputs) => inputs.map((i) => i.value));
    for (const name of ["!pipe", "!bomb", "!ball"]) {
      if (!values.includes(name)) throw new Error(`commands read ${values.join(", ")}`);
    }
  });

  await s.step("an edited and an added command are saved", async () => {
    const texts = page.getByTestId("throwing-command-text");
    await texts.first().fill("!bonk");
    await page.getByTestId("throwing-command-add").click();
    await waitFor("four commands", async () => (await texts.count()) === 4);
    await page.getByTestId("throwing-save").click();
    await waitFor("the saved commands", async () => {
      const status = await fetch(`${program.url}/api/throwing-sticker`).then((r) => r.json());
      const names = status.settings.chat.commands.map((c) => c.command);
      return names.length === 4 && names.includes("!bonk") && names.includes("!throw4");
    });
  });

  await s.step("trying a saved command while the feature is off shows the refusal", async () => {
    const tryButtons = page.getByTestId("throwing-command-try");
    await waitFor("an enabled try button", async () => await tryButtons.first().isEnabled());
    await tryButtons.first().click();
    const box = page.locator("#throwing-sticker");
    await waitFor("the refusal", async () => (await box.innerText()).includes("Lưu lệnh, bật tính năng"));
    await page.getByTestId("throwing-chat-commands").scrollIntoViewIfNeeded();
    await page.getByTestId("throwing-chat-commands").screenshot({ path: `${s.shotDir}/throwing-chat-commands.png` });
    await page.getByTestId("throwing-chat-emoji").screenshot({ path: `${s.shotDir}/throwing-chat-emoji.png` });
  });
}
