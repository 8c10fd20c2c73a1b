// The program at the limits of what it stores, as the streamer sees them in
// Chromium: pictures damaged in every way are uploaded to the alert media
// library and every one it keeps must draw; and a disk that fills up while
// the dashboard is open is named in its header, in the page's language, for
// as long as it lasts (a small tmpfs; where mounting is not allowed, that
// part says so and is left out).

import { execFileSync } from "node:child_process";
import { closeSync, mkdirSync, openSync, rmSync, writeSync } from "node:fs";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";
import { rgbaPng } from "../media-fixtures.mjs";

const UNREADABLE = "Ảnh bị hỏng hoặc không trọn vẹn nên không hiển thị được; hãy xuất lại ảnh rồi tải lên lần nữa.";

// A GIF of 128 colours whose image data is stored without compression (a
// clear code before every 126 pixels keeps every code at 8 bits), with
// `frames` frames.
function plainGif(width, height, frames) {
  const bytes = [...Buffer.from("GIF89a")];
  const u16 = (v) => [v & 255, v >> 8];
  bytes.push(...u16(width), ...u16(height), 0xf6, 0, 0); // global table of 128 colours
  for (let i = 0; i < 128; i++) bytes.push(i * 2, 255 - i * 2, (i * 5) & 255);
  bytes.push(0x21, 0xff, 11, ...Buffer.from("NETSCAPE2.0"), 3, 1, 0, 0, 0);
  for (let f = 0; f < frames; f++) {
    bytes.push(0x21, 0xf9, 4, 0, 10, 0, 0, 0);
    bytes.push(0x2c, 0, 0, 0, 0, ...u16(width), ...u16(height), 0, 7);
    const codes = [];
    for (let p = 0; p < width * height; p++) {
      if (p % 126 === 0) codes.push(128);
      const x = p % width,
        y = Math.floor(p / width);
      codes.push((x + y + f * 17) % 128);
    }
    codes.push(129);
    for (let at = 0; at < codes.length; at += 255) {
      const block = codes.slice(at, at + 255);
      bytes.push(block.length, ...block);
    }
    bytes.push(0);
  }
  bytes.push(0x3b);
  return Buffer.from(bytes);
}

// Damaged copies: cut at eleven points, and single bits flipped at twelve
// places spread over the file (a fixed walk, so a run is repeatable).
function damagedCopies(name, original) {
  const copies = [];
  for (let k = 1; k <= 11; k++) copies.push([`${name} cut at ${k}/12`, original.subarray(0, Math.floor((original.length * k) / 12))]);
  let seed = original.length;
  for (let k = 0; k < 12; k++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const at = 8 + (seed % (original.length - 8));
    const copy = Buffer.from(original);
    copy[at] ^= 1 << ((seed >>> 28) % 8);
    copies.push([`${name} bit flipped at ${at}`, copy]);
  }
  return copies;
}

function fillDisk(file) {
  const fd = openSync(file, "w");
  for (const size of [1 << 20, 4096, 1]) {
    const block = Buffer.alloc(size, 102);
    for (;;) {
      try {
        if (writeSync(fd, block) < size) break;
      } catch {
        break;
      }
    }
  }
  closeSync(fd);
}

export default async function run(s) {
  let program;
  let browser;
  let page;

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });
  await s.step("browser starts", async () => {
    browser = await s.launchBrowser();
    page = await browser.newPage();
    await page.goto(`${program.base}/#/alerts`);
    await page.getByTestId("header-timer").waitFor({ timeout: STEP_TIMEOUT_MS });
  });

  // The pictures Chromium itself encodes, and a PNG and GIFs made here.
  let originals = [];
  await s.step("whole pictures of every format are kept and drawn", async () => {
    const made = await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 48;
      canvas.height = 36;
      const g = canvas.getContext("2d");
      const gradient = g.createLinearGradient(0, 0, 48, 36);
      gradient.addColorStop(0, "#ff9628");
      gradient.addColorStop(1, "#2850ff");
      g.fillStyle = gradient;
      g.fillRect(0, 0, 48, 36);
      const encode = async (type) => {
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, type, 0.8));
        return Array.from(new Uint8Array(await blob.arrayBuffer()));
      };
      return { jpeg: await encode("image/jpeg"), webp: await encode("image/webp") };
    });
    originals = [
      ["png", rgbaPng(48, 36, (x, y) => [x * 5, y * 7, 120, 255])],
      ["jpeg", Buffer.from(made.jpeg)],
      ["webp", Buffer.from(made.webp)],
      ["gif", plainGif(48, 36, 1)],
      ["animated gif", plainGif(48, 36, 3)],
    ];
    const answers = await uploadAndDraw(page, originals);
    const failed = answers.filter((a) => a.status !== 201 || !a.drawn);
    if (failed.length > 0) throw new Error(`whole pictures: ${JSON.stringify(failed)}`);
  });

  await s.step("every damaged picture kept draws; the others are refused in a sentence", async () => {
    const copies = originals.flatMap(([name, bytes]) => damagedCopies(name, bytes));
    const answers = await uploadAndDraw(page, copies);
    const undrawable = answers.filter((a) => a.status === 201 && !a.drawn);
    const odd = answers.filter((a) => a.status !== 201 && a.status !== 400);
    const refused = answers.filter((a) => a.status === 400);
    if (undrawable.length > 0 || odd.length > 0) {
      throw new Error(`kept but not drawn: ${JSON.stringify(undrawable)}; other answers: ${JSON.stringify(odd)}`);
    }
    if (!refused.some((a) => a.message === UNREADABLE)) throw new Error(`no refusal by decoding: ${JSON.stringify(refused.slice(0, 3))}`);
    const library = await fetch(`${program.url}/api/alerts/media`).then((r) => r.json());
    const kept = library.assets.filter((a) => a.source === "upload").length;
    const stored = originals.length + answers.filter((a) => a.status === 201).length;
    if (kept !== stored) throw new Error(`${kept} media listed, ${stored} answered as stored`);
    const undrawableRefused = refused.filter((a) => !a.drawable).length;
    console.log(
      `     ${copies.length} damaged pictures: ${copies.length - refused.length} kept and drawn; ${refused.length} refused, ` +
        `of which Chromium cannot draw ${undrawableRefused} and draws ${refused.length - undrawableRefused}`,
    );
  });
  await s.step("the refusal reads as a sentence on the alerts panel", async () => {
    const form = page.locator(".kv-alerts__upload");
    await form.scrollIntoViewIfNeeded();
    await form.locator("input:not([type])").first().fill("Ảnh hỏng");
    await form
      .locator('input[type="file"]')
      .setInputFiles({ name: "cut.png", mimeType: "image/png", buffer: originals[0][1].subarray(0, 60) });
    await form.locator('button[type="submit"]').click();
    await waitFor("the refusal", async () => (await page.getByText(UNREADABLE).count()) > 0);
    await page.locator(".kv-alerts__library").screenshot({ path: `${s.shotDir}/alerts-damaged-picture-refused.png` });
  });

  // ---- The full disk ----
  let disk;
  await s.step("a small disk for the second program", async () => {
    disk = s.tempDir("korvanel-e2e-disk-");
    try {
      execFileSync("mount", ["-t", "tmpfs", "-o", "size=48m,mode=0700", "tmpfs", disk], { stdio: "pipe" });
    } catch (e) {
      console.log(`     full-disk steps left out: cannot mount a tmpfs here (${String(e.stderr ?? e.message).trim()})`);
      disk = null;
    }
  });
  if (!disk) return;
  try {
    await fullDisk(s, browser, disk);
  } finally {
    execFileSync("umount", ["-l", disk], { stdio: "pipe" });
  }
}

async function fullDisk(s, browser, disk) {
  let program;
  let page;
  const root = join(disk, "root");
  const dataFolder = join(root, "data");
  const donate = (amount) =>
    fetch(`${program.url}/api/events/manual`, {
      method: "POST",
      headers: { Origin: program.base, "Content-Type": "application/json" },
      body: JSON.stringify({ amount: String(amount), currency: "VND" }),
    });
  const notice = () => page.getByTestId("storage-full");
  const acknowledged = [];

  await s.step("a program on the small disk, its dashboard open in English", async () => {
    mkdirSync(root);
    program = await s.startProgram({ root });
    page = await browser.newPage();
    await page.goto(`${program.base}/#/timer`);
    await page.getByTestId("lang-en").click();
    await waitFor("English", async () => (await page.locator("html").getAttribute("lang")) === "en");
    if ((await notice().count()) !== 0) throw new Error("the notice shows before the disk is full");
  });

  const fillAndRefuse = async () => {
    fillDisk(join(disk, "filler"));
    for (let i = 0; i < 400; i++) {
      const response = await donate(20_000 + i);
      if (response.status === 201) {
        acknowledged.push(20_000 + i);
        continue;
      }
      const body = await response.json();
      if (response.status !== 507 || body.error !== "storage_full" || !body.message.includes(dataFolder)) {
        throw new Error(`answered ${response.status} ${JSON.stringify(body)}`);
      }
      return;
    }
    throw new Error("the full disk never refused a donation");
  };
  const freeDisk = async () => {
    rmSync(join(disk, "filler"));
    await waitFor("the notice to go", async () => (await notice().count()) === 0, 20_000);
    const amount = 30_000 + acknowledged.length;
    const response = await donate(amount);
    if (response.status !== 201) throw new Error(`after the disk has room: ${response.status}`);
    acknowledged.push(amount);
  };

  await s.step("the full disk is named in the header, in English", async () => {
    await fillAndRefuse();
    await notice().waitFor({ timeout: STEP_TIMEOUT_MS });
    const text = await notice().innerText();
    if (!text.startsWith("The disk holding the data folder ") || !text.includes(dataFolder)) throw new Error(`the notice reads ${text}`);
    const colour = await notice().evaluate((e) => getComputedStyle(e).backgroundColor);
    if (colour !== "rgb(74, 22, 32)") throw new Error(`notice background ${colour}`);
    await s.shot(page, "dashboard-disk-full-en");
  });
  await s.step("it goes once the disk has room, and donations are taken again", freeDisk);

  await s.step("in Vietnamese, a donation from the panel tells why it was not saved", async () => {
    await page.getByTestId("lang-vi").click();
    await waitFor("Vietnamese", async () => (await page.locator("html").getAttribute("lang")) === "vi");
    await fillAndRefuse();
    await notice().waitFor({ timeout: STEP_TIMEOUT_MS });
    const text = await notice().innerText();
    if (!text.startsWith(`Ổ đĩa chứa thư mục dữ liệu ${dataFolder} đã đầy`)) throw new Error(`the notice reads ${text}`);
    await page.getByTestId("manual-amount").fill("50000");
    await page.getByTestId("manual-submit").click();
    await waitFor(
      "the panel's refusal",
      async () =>
        (await page.getByText("Ổ đĩa chứa thư mục dữ liệu của Korvanel đã đầy nên thay đổi này chưa được lưu.", { exact: false }).count()) >
        0,
    );
    await s.shot(page, "dashboard-disk-full-vi");
  });
  await s.step("again it goes once the disk has room; nothing acknowledged was lost", async () => {
    await freeDisk();
    const state = await fetch(`${program.url}/api/state`).then((r) => r.json());
    const total = Number(state.totals?.totalVnd);
    const sum = acknowledged.reduce((a, b) => a + b, 0);
    if (total !== sum) throw new Error(`total ${JSON.stringify(state.totals)}, acknowledged ${sum} over ${acknowledged.length}`);
  });
  await s.step("the program stops cleanly", async () => {
    await program.stop();
    if (program.exited()?.code !== 0) throw new Error(`exit ${JSON.stringify(program.exited())}`);
  });
}

// Uploads each picture as the dashboard does, and for each one kept draws
// what the program serves in an <img>: { name, status, message, drawn }.
async function uploadAndDraw(page, pictures) {
  return page.evaluate(
    async (items) => {
      const out = [];
      for (const [name, bytes] of items) {
        const form = new FormData();
        form.append("name", name.slice(0, 80));
        form.append("kind", "image");
        form.append("file", new Blob([new Uint8Array(bytes)]), "picture");
        const response = await fetch("/api/alerts/media", { method: "POST", body: form });
        const body = await response.json().catch(() => ({}));
        const draws = async (src) => {
          const img = new Image();
          img.src = src;
          return img.decode().then(
            () => img.naturalWidth > 0,
            () => false,
          );
        };
        const drawn = response.status === 201 ? await draws(`/api/alerts/media/${body.id}`) : false;
        // What the browser makes of the bytes themselves, kept or not.
        const url = URL.createObjectURL(new Blob([new Uint8Array(bytes)]));
        const drawable = await draws(url);
        URL.revokeObjectURL(url);
        out.push({ name, status: response.status, message: body.message, drawn, drawable });
      }
      return out;
    },
    pictures.map(([name, bytes]) => [name, Array.from(bytes)]),
  );
}
