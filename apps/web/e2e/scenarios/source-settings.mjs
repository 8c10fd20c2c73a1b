// The source settings form and the raw-frame list as a streamer uses them:
// one box per address inside its label, grouped by source, with the styled
// save button; a wrong Gank link refused in a sentence naming the box; the
// chat source switched to OneComme (a tiny stand-in on loopback, its comment
// log in a temporary folder) with a Streamlabs link that comes back masked;
// a comment reaching the raw-frame list under the source's name, its data
// opened and replayed; the removal of a saved link asked first; both
// languages, never a code.

import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { startOneComme, superChatLine } from "../standins.mjs";
import { chooseLanguage, expectOnlyWords } from "../screen-words.mjs";

const ALERT_BOX = "https://streamlabs.com/alert-box/v3/abc123";

export default async function run(s) {
  let program;
  let browser;
  let page;
  let oneComme;

  await s.step("a OneComme stand-in listens and the program answers /health", async () => {
    // The program is not pointed at it: the streamer does that in the form.
    oneComme = await startOneComme(s);
    program = await s.startProgram();
  });

  const form = (language = "vi") => page.getByRole("region", { name: language === "vi" ? "Cấu hình nguồn" : "Source settings" });
  const frames = (language = "vi") =>
    page.getByRole("region", { name: language === "vi" ? "Dữ liệu gốc từ nguồn (raw frame)" : "Raw frames" });
  const box = (source, field) => form().getByRole("group", { name: source }).getByLabel(field, { exact: true });
  const save = () => form().getByRole("button", { name: "Lưu cấu hình nguồn" });
  const status = () => form().getByRole("status");

  await s.step("browser starts", async () => {
    // Tall enough for the whole form below the dashboard's sticky header.
    browser = await s.launchBrowser({ viewport: { width: 1400, height: 1800 } });
    page = await browser.newPage();
    await page.goto(`${program.base}/#/sources`);
    await form().getByRole("group", { name: "Gank" }).waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  await s.step("every box sits in its label and the save button is styled like the others", async () => {
    const layout = await form().evaluate((root) => {
      const boxes = [...root.querySelectorAll("input, select")];
      const loose = boxes.filter((b) => !b.closest("label")).map((b) => b.outerHTML);
      const saveButton = root.querySelector('button[type="submit"]');
      return { count: boxes.length, loose, background: getComputedStyle(saveButton).backgroundColor };
    });
    if (layout.count < 10 || layout.loose.length > 0) throw new Error(`boxes outside their labels: ${JSON.stringify(layout)}`);
    const reference = await page
      .getByRole("region", { name: "Dữ liệu gốc từ nguồn (raw frame)" })
      .getByRole("button", { name: "Tải danh sách" })
      .evaluate((b) => getComputedStyle(b).backgroundColor);
    if (layout.background !== reference) throw new Error(`save button ${layout.background}, other cards ${reference}`);
    await expectOnlyWords(form(), "vi", "source settings form");
    await s.shot(form(), "source-settings-form");
  });

  await s.step("a wrong Gank link is refused in a sentence naming the box", async () => {
    await box("Gank", "Link overlay").fill("https://example.com/x");
    await save().click();
    await waitFor("refusal shown", async () =>
      (
        await status()
          .innerText()
          .catch(() => "")
      ).includes("Gank – Link overlay chưa đúng"),
    );
    if ((await box("Gank", "Link overlay").getAttribute("aria-invalid")) !== "true") throw new Error("the box is not marked");
    const focused = await box("Gank", "Link overlay").evaluate((el) => el === document.activeElement);
    if (!focused) throw new Error("the refused box does not hold the focus");
    await expectOnlyWords(form(), "vi", "refused source settings");
    await s.shot(form(), "source-settings-refused");
  });

  await s.step("OneComme with a Streamlabs link is saved and the link comes back masked", async () => {
    await box("Gank", "Link overlay").fill("");
    await form().getByLabel("Nguồn chat").selectOption({ label: "OneComme" });
    await box("OneComme", "Địa chỉ OneComme trên máy này").fill(`http://127.0.0.1:${oneComme.port}`);
    await box("OneComme", "Thư mục log bình luận của OneComme").fill(oneComme.logs);
    await box("Streamlabs", "Link Alert Box").fill(ALERT_BOX);
    await save().click();
    await waitFor(
      "saved",
      async () =>
        (await status()
          .innerText()
          .catch(() => "")) === "Đã lưu cấu hình nguồn.",
    );
    if ((await box("Streamlabs", "Link Alert Box").inputValue()) !== "********") throw new Error("the link is not masked");
    if ((await box("Gank", "Link overlay").getAttribute("aria-invalid")) !== null) throw new Error("the box is still marked");
    await expectOnlyWords(form(), "vi", "saved source settings");
    await s.shot(form(), "source-settings-saved");
  });

  await s.step("a comment reaches the raw-frame list under its source's name", async () => {
    await waitFor(
      "the comment-log reader",
      async () => {
        const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
        return (state.connections ?? []).some((c) => c.source === "onecomme" && typeof c.cursor === "string");
      },
      20_000,
    );
    oneComme.append(superChatLine("e1", "Khoai Lang", "₫30.000", "hi"));
    await frames().getByLabel("Nguồn").selectOption({ label: "OneComme" });
    await waitFor(
      "a row listed",
      async () => {
        await frames().getByRole("button", { name: "Tải danh sách" }).click();
        return (await frames().getByRole("row").count()) > 1;
      },
      20_000,
    );
    const row = frames().getByRole("row").nth(1);
    if (!(await row.innerText()).includes("OneComme")) throw new Error(`source not named: ${await row.innerText()}`);
    await row.getByRole("button", { name: "Xem dữ liệu" }).click();
    if (!(await row.locator("pre").innerText()).includes("Khoai Lang")) throw new Error("the frame's data is not shown");
    await row.getByRole("button", { name: "Xử lý lại" }).click();
    const outcome = frames().getByRole("status");
    await outcome.waitFor({ timeout: STEP_TIMEOUT_MS });
    const text = await outcome.innerText();
    if (!/^(Đã xử lý lại|Sự kiện này đã được ghi nhận trước đó)/.test(text)) throw new Error(`replay outcome: ${text}`);
    await expectOnlyWords(frames(), "vi", "raw-frame list");
    await s.shot(frames(), "source-settings-raw-frames");
  });

  await s.step("a row count out of bounds is told before anything is asked", async () => {
    await frames().getByLabel("Số dòng (1 đến 5.000)").fill("5001");
    await frames().getByRole("button", { name: "Tải danh sách" }).click();
    await waitFor(
      "bound told",
      async () => (await frames().getByRole("status").innerText()) === "Số dòng cần là số nguyên từ 1 đến 5.000.",
    );
    await frames().getByLabel("Số dòng (1 đến 5.000)").fill("200");
  });

  await s.step("removing a saved link asks first", async () => {
    const asked = [];
    page.once("dialog", (dialog) => {
      asked.push(dialog.message());
      void dialog.dismiss();
    });
    await box("Streamlabs", "Link Alert Box").fill("");
    await save().click();
    await waitFor("asked", async () => asked.length === 1);
    if (!asked[0].includes("Streamlabs – Link Alert Box")) throw new Error(`asked: ${asked[0]}`);
    const stored = await fetch(`${program.base}/api/settings/connectors`).then((r) => r.json());
    if (stored.settings.streamlabsAlertBoxUrl === "") throw new Error("removed though the question was declined");
    page.once("dialog", (dialog) => void dialog.accept());
    await save().click();
    await waitFor("removed", async () => {
      const now = await fetch(`${program.base}/api/settings/connectors`).then((r) => r.json());
      return now.settings.streamlabsAlertBoxUrl === "";
    });
    await waitFor(
      "saved",
      async () =>
        (await status()
          .innerText()
          .catch(() => "")) === "Đã lưu cấu hình nguồn.",
    );
  });

  await s.step("the form and the list read in English", async () => {
    await chooseLanguage(page, "en");
    await form("en").getByRole("group", { name: "Gank" }).waitFor({ timeout: STEP_TIMEOUT_MS });
    // The notices already on screen follow the switch.
    const told = [await form("en").getByRole("status").innerText(), await frames("en").getByRole("status").innerText()];
    if (told[0] !== "Source settings saved." || told[1] !== "Rows must be a whole number from 1 to 5,000.") {
      throw new Error(`notices not retold: ${JSON.stringify(told)}`);
    }
    await expectOnlyWords(form("en"), "en", "source settings form");
    await expectOnlyWords(frames("en"), "en", "raw-frame list");
    await s.shot(form("en"), "source-settings-en");
    await s.shot(frames("en"), "source-settings-raw-frames-en");
  });

  await oneComme?.close();
}
