// The Warudo plug-in on the avatar connection panel: with Warudo chosen and
// a fake Warudo tree below HOME, a folder through a link is refused with its
// sentence, and an empty folder field installs the plug-in found through
// Steam; the update state shows up beside it.

import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

function fakeHome() {
  const home = mkdtempSync(join(tmpdir(), "korvanel-warudo-e2e-"));
  const warudo = join(home, ".steam/steam/steamapps/common/Warudo");
  mkdirSync(join(warudo, "Warudo_Data/Managed"), { recursive: true });
  mkdirSync(join(warudo, "Warudo_Data/StreamingAssets/Playground"), { recursive: true });
  writeFileSync(join(warudo, "Warudo.exe"), "MZ");
  writeFileSync(join(warudo, "Warudo_Data/Managed/Warudo.Core.dll"), "MZ");
  symlinkSync(join(home, ".steam"), join(home, "linked"));
  return { home, warudo, linked: join(home, "linked/steam/steamapps/common/Warudo") };
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  const tree = fakeHome();

  try {
    await s.step("program answers /health", async () => {
      program = await s.startProgram({ env: { HOME: tree.home, XDG_DATA_HOME: join(tree.home, ".local/share") } });
    });

    await s.step("Warudo is chosen", async () => {
      const status = await fetch(`${program.url}/api/throwing-sticker`).then((r) => r.json());
      const settings = { ...status.settings, enabled: true, software: "warudo" };
      const saved = await fetch(`${program.url}/api/throwing-sticker`, {
        method: "PUT",
        headers: { "Content-Type": "application/json", Origin: program.url },
        body: JSON.stringify({ settings, revision: status.revision }),
      });
      if (saved.status !== 200) throw new Error(`save answered ${saved.status}`);
    });

    await s.step("browser starts", async () => {
      browser = await s.launchBrowser();
    });

    await s.step("a folder through a link is refused with its sentence", async () => {
      page = await browser.newPage();
      await page.goto(`${program.base}/#/throwing-sticker`);
      const panel = page.getByTestId("warudo-bridge");
      await panel.waitFor({ timeout: STEP_TIMEOUT_MS });
      await page.getByTestId("warudo-advanced").click();
      await page.getByTestId("warudo-folder").fill(tree.linked);
      await page.getByTestId("warudo-setup").click();
      await waitFor("the refusal", async () =>
        (await panel.innerText()).includes("Chọn thư mục Warudo trên máy, không dùng đường dẫn mạng hoặc liên kết."),
      );
      if (existsSync(join(tree.warudo, "Warudo_Data/StreamingAssets/Playground/KorvanelBridge.cs"))) {
        throw new Error("the plug-in was written through the link");
      }
      await panel.screenshot({ path: join(s.shotDir, "warudo-bridge-refused.png") });
    });

    await s.step("an empty folder installs the plug-in found through Steam", async () => {
      const panel = page.getByTestId("warudo-bridge");
      await page.getByTestId("warudo-folder").fill("");
      await page.getByTestId("warudo-setup").click();
      await waitFor("the installed notice", async () => (await panel.innerText()).includes("Đã cài plug-in."));
      if (!existsSync(join(tree.warudo, "Warudo_Data/StreamingAssets/Playground/KorvanelBridge.cs"))) {
        throw new Error("no plug-in file");
      }
      await panel.screenshot({ path: join(s.shotDir, "warudo-bridge-installed.png") });
    });
  } finally {
    rmSync(tree.home, { recursive: true, force: true });
  }
}
