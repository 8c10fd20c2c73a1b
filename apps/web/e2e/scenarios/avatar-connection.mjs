// The throwing sticker's avatar connection on the dashboard: with a
// loopback VTube Studio that refuses the plug-in's token, the page shows the
// guidance for "vts_permission_required" and the reconnect button; the
// button reconnects, and the calibration window opens and closes.

import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { join } from "node:path";
import { waitFor, STEP_TIMEOUT_MS } from "../kit.mjs";

// A plain WebSocket server speaking just enough of the plug-in API: every
// token request is refused as VTube Studio does when the streamer presses Deny.
function refusingVtubeStudio() {
  const server = createServer((_, res) => res.writeHead(404).end());
  let upgrades = 0;
  server.on("upgrade", (req, socket) => {
    upgrades += 1;
    const accept = createHash("sha1").update(`${req.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
    socket.write(
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    let pending = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        if (pending.length < 2) return;
        let length = pending[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (pending.length < 4) return;
          length = pending.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (pending.length < 10) return;
          length = Number(pending.readBigUInt64BE(2));
          offset = 10;
        }
        if (pending.length < offset + 4 + length) return;
        const mask = pending.subarray(offset, offset + 4);
        const payload = Buffer.from(pending.subarray(offset + 4, offset + 4 + length));
        for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
        const opcode = pending[0] & 0x0f;
        pending = pending.subarray(offset + 4 + length);
        if (opcode !== 1) continue;
        const request = JSON.parse(payload.toString("utf8"));
        const answer = JSON.stringify({
          apiName: "VTubeStudioPublicAPI",
          apiVersion: "1.0",
          requestID: request.requestID,
          messageType: "APIError",
          data: { errorID: 50, message: "User has denied API access for your plugin." },
        });
        const body = Buffer.from(answer, "utf8");
        const head = body.length < 126 ? Buffer.from([0x81, body.length]) : Buffer.from([0x81, 126, body.length >> 8, body.length & 0xff]);
        socket.write(Buffer.concat([head, body]));
      }
    });
    socket.on("error", () => {});
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ port: server.address().port, upgrades: () => upgrades, close: () => server.close() })),
  );
}

export default async function run(s) {
  let program;
  let browser;
  let page;
  const vts = await refusingVtubeStudio();

  await s.step("program answers /health", async () => {
    program = await s.startProgram();
  });

  await s.step("VTube Studio is chosen with the stand-in's port", async () => {
    const status = await fetch(`${program.url}/api/throwing-sticker`).then((r) => r.json());
    const settings = { ...status.settings, enabled: true, software: "vtube_studio", vtsPort: vts.port, vtsAutoFollow: false };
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

  await s.step("the refused token shows its guidance and the reconnect button", async () => {
    page = await browser.newPage();
    await page.goto(`${program.base}/#/throwing-sticker`);
    const guidance = page.getByTestId("avatar-guidance");
    await guidance.waitFor({ timeout: STEP_TIMEOUT_MS });
    await waitFor("the permission guidance", async () =>
      (await guidance.innerText()).includes("Chưa được cấp quyền. Kiểm tra Plugin API trong VTube Studio rồi nhấn Kết nối lại."),
    );
    const long = await guidance.innerText();
    if (!long.includes("chọn Allow cho “Korvanel Throwing Sticker”")) throw new Error(`long text missing: ${long}`);
    await page.getByTestId("avatar-retry").waitFor({ timeout: STEP_TIMEOUT_MS });
    await page.locator(".kv-avatar-connection").screenshot({ path: join(s.shotDir, "avatar-connection-permission-required.png") });
  });

  await s.step("the reconnect button asks VTube Studio again", async () => {
    const before = vts.upgrades();
    await page.getByTestId("avatar-retry").click();
    await waitFor("a new connection", async () => vts.upgrades() > before);
  });

  await s.step("the calibration window opens and closes from the dashboard", async () => {
    const settings = await fetch(`${program.url}/api/throwing-sticker`).then((r) => r.json());
    const saved = await fetch(`${program.url}/api/throwing-sticker`, {
      method: "PUT",
      headers: { "Content-Type": "application/json", Origin: program.url },
      body: JSON.stringify({ settings: { ...settings.settings, software: "vsee_face" }, revision: settings.revision }),
    });
    if (saved.status !== 200) throw new Error(`save answered ${saved.status}`);
    await page.reload();
    await page.getByTestId("avatar-calibrate").click();
    await waitFor("the open window", async () =>
      (await page.getByTestId("avatar-calibration-state").innerText()).includes("Đang căn vùng"),
    );
    await page.getByTestId("avatar-region-save").click();
    await waitFor("the saved region", async () =>
      (await page.locator(".kv-avatar-connection").innerText()).includes("Đã lưu vùng avatar."),
    );
    await page.locator(".kv-avatar-connection").screenshot({ path: join(s.shotDir, "avatar-connection-calibrating.png") });
    await page.getByTestId("avatar-calibrate-close").click();
    await waitFor("the closed window", async () =>
      (await page.getByTestId("avatar-calibration-state").innerText()).includes("Không căn vùng."),
    );
  });

  vts.close();
}
