// Named donations for the widget scenarios: the program reads a OneComme
// comment log beside a tiny OneComme stand-in on loopback, so every super
// chat appended to the log arrives with its donor's name, as on stream.
// Also the page helpers those scenarios share: JSON writes under the
// dashboard's origin, and pixels read back from a screenshot.

import { createHash } from "node:crypto";
import { sender } from "./every-layer.mjs";
import { waitFor } from "./kit.mjs";
import { startOneComme, superChatLine, waitForCommentLog } from "./standins.mjs";

/** A goal of 100.000 đ with checkpoints at 20.000, 50.000 and 90.000 đ. */
export const GOAL_WITH_CHECKPOINTS = {
  enabled: true,
  totalGoalVnd: "100000",
  checkpoints: [
    { id: "c1", amountVnd: "20000", label: "Mở quà" },
    { id: "c2", amountVnd: "50000", label: "Hát karaoke" },
    { id: "c3", amountVnd: "90000", label: "Cosplay" },
  ],
};

/**
 * Starts the program reading a comment log; answers { program, donate, send, close }.
 * `donate(id, name, "₫30.000")` appends one super chat and waits until it is accepted.
 */
export async function startWithNamedDonations(s, { prepare } = {}) {
  const oneComme = await startOneComme(s);
  const program = await s.startProgram({ env: oneComme.env, prepare });
  const accepted = async () => {
    const state = await fetch(`${program.base}/api/state`).then((r) => r.json());
    return (state.recentEvents ?? []).filter((e) => e.status === "accepted").length;
  };
  await waitForCommentLog(program);
  const send = sender(program);
  const donate = async (id, name, paid) => {
    const before = await accepted();
    oneComme.append(superChatLine(id, name, paid, "hi"));
    await waitFor(`donation ${id}`, async () => (await accepted()) === before + 1, 20_000);
  };
  return { program, donate, send, close: oneComme.close };
}

/**
 * Pixels of a PNG screenshot, read back in the browser: how many are not
 * fully transparent, and a hash of the image to tell two looks apart.
 */
export async function pixelsOf(browser, png) {
  const page = await browser.newPage();
  try {
    const opaque = await page.evaluate(async (b64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${b64}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 8) count += 1;
      return count;
    }, png.toString("base64"));
    return { opaque, hash: createHash("sha256").update(png).digest("hex") };
  } finally {
    await page.close();
  }
}
