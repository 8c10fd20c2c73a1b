// The throwing sticker's asset library on the dashboard: a PNG chosen in the
// file picker is uploaded, listed after the samples with its size, and a
// sample has no delete button; a refused picture is told in a sentence, never
// by the decoder's code, and a model the reader cannot draw in the page's
// own language; deleting an upload asks first.

import { sleep, waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { rgbaPng } from "../media-fixtures.mjs";
import { chooseLanguage } from "../screen-words.mjs";

// A 96 x 96 orange square (or width x height).
const orangePng = (width = 96, height = width) => rgbaPng(width, height, () => [255, 150, 40, 255]);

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

  await s.step("the library lists the four samples without delete buttons", async () => {
    page = await browser.newPage();
    await page.goto(`${program.base}/#/throwing-sticker`);
    const list = page.getByTestId("throwing-asset-list");
    await list.waitFor({ timeout: STEP_TIMEOUT_MS });
    await waitFor("four samples", async () => (await list.locator("li").count()) === 4);
    if ((await list.getByRole("button").count()) !== 0) throw new Error("a sample can be deleted");
  });

  await s.step("a PNG is uploaded and listed with its size", async () => {
    await page.getByTestId("throwing-asset-file").setInputFiles({ name: "mèo cam.png", mimeType: "image/png", buffer: orangePng() });
    await page.getByTestId("throwing-asset-upload").click();
    const row = page.getByTestId("throwing-asset-upload-row");
    await waitFor("the uploaded row", async () => (await row.count()) === 1);
    const text = await row.innerText();
    if (!text.includes("mèo cam.png") || !/\d+(\.\d)? (B|KB)/.test(text)) throw new Error(`row reads ${text}`);
    const listed = await fetch(`${program.url}/api/throwing-sticker/assets`).then((r) => r.json());
    const stored = listed.find((a) => a.name === "mèo cam.png");
    if (!stored || stored.kind !== "image" || !(stored.bytes > 0)) throw new Error(`listed ${JSON.stringify(listed)}`);
    await page.getByTestId("throwing-asset-list").scrollIntoViewIfNeeded();
    await page.locator(".kv-throwing-assets").screenshot({ path: `${s.shotDir}/throwing-assets-uploaded.png` });
  });

  // The picture checks answer codes; the card shows their sentences.
  const refusals = [
    ["a file that is not a picture", "notes.png", Buffer.from("not a picture"), "File này không phải ảnh PNG, JPG, GIF hoặc WebP."],
    ["a picture wider than 2048 pixels", "banner.png", orangePng(4096, 16), "Ảnh quá lớn: tối đa 2048 × 2048 điểm ảnh."],
  ];
  for (const [what, name, buffer, sentence] of refusals) {
    await s.step(`${what} is refused in a sentence`, async () => {
      await page.getByTestId("throwing-asset-file").setInputFiles({ name, mimeType: "image/png", buffer });
      await page.getByTestId("throwing-asset-upload").click();
      const alert = page.locator(".kv-throwing-assets").getByRole("alert");
      await waitFor(`the refusal of ${name}`, async () => (await alert.count()) > 0 && (await alert.first().innerText()) === sentence);
      if ((await page.getByTestId("throwing-asset-upload-row").count()) !== 1) throw new Error(`${name} was listed`);
    });
  }
  await s.step("a model without faces is refused in the page's own words, in both languages", async () => {
    const alert = page.locator(".kv-throwing-assets").getByRole("alert");
    for (const [language, sentence] of [
      ["vi", "OBJ chưa có mặt lưới để hiển thị."],
      ["en", "The OBJ file has no faces to show."],
    ]) {
      if (language === "en") await chooseLanguage(page, "en");
      await page
        .getByTestId("throwing-asset-file")
        .setInputFiles({ name: "chua-co-mat.obj", mimeType: "model/obj", buffer: Buffer.from("v 0 0 0\nv 1 0 0\n") });
      await page.getByTestId("throwing-asset-upload").click();
      await waitFor(
        `the model's refusal (${language})`,
        async () => (await alert.count()) > 0 && (await alert.first().innerText()) === sentence,
      );
      await page.locator(".kv-throwing-assets").screenshot({ path: `${s.shotDir}/throwing-assets-model-refused-${language}.png` });
    }
    await chooseLanguage(page, "vi");
  });

  await s.step("the refusal is kept as a screenshot", async () => {
    await page.locator(".kv-throwing-assets").screenshot({ path: `${s.shotDir}/throwing-assets-refused.png` });
  });

  await s.step("deleting an upload asks first; cancelling keeps it", async () => {
    const row = page.getByTestId("throwing-asset-upload-row");
    const dialog = page.getByRole("dialog");
    await row.getByRole("button", { name: "Xóa" }).click();
    await dialog.waitFor({ timeout: STEP_TIMEOUT_MS });
    if (!(await dialog.innerText()).includes("mèo cam.png")) throw new Error(`asked: ${await dialog.innerText()}`);
    await s.shot(page, "throwing-assets-delete-asks");
    await dialog.getByRole("button", { name: "Hủy" }).click();
    await sleep(300);
    if ((await row.count()) !== 1) throw new Error("deleted although cancelled");
    await row.getByRole("button", { name: "Xóa" }).click();
    await dialog.getByRole("button", { name: "Xóa" }).click();
    await waitFor("the upload gone", async () => (await row.count()) === 0);
  });
}
