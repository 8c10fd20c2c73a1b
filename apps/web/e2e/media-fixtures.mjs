// Small media files made on the spot for the scenarios: a round picture
// (PNG, transparent around a disc, so its drawn shape is its circle) and a
// short tone (16-bit mono WAV), plus their upload into the alert media library.

import { deflateSync } from "node:zlib";

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** An RGBA PNG of `width` × `height` whose pixel at (x, y) is `pixel(x, y)` ([r, g, b, a]). */
export function rgbaPng(width, height, pixel) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 4);
    for (let x = 0; x < width; x++) row.set(pixel(x, y), 1 + x * 4);
    rows.push(row);
  }
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([signature, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0))]);
}

/** A disc of `rgb` with a dark rim and a white spot, on a transparent square. */
export function discPng(rgb = [255, 150, 40], side = 128) {
  const c = (side - 1) / 2;
  return rgbaPng(side, side, (x, y) => {
    const d = Math.hypot(x - c, y - c) / (side / 2);
    const spot = Math.hypot(x - c * 0.7, y - c * 0.7) / (side / 2) < 0.18;
    if (d < 0.86) return spot ? [255, 255, 255, 255] : [...rgb, 255];
    return d < 1 ? [30, 20, 10, 255] : [0, 0, 0, 0];
  });
}

/** A quiet tone of `seconds` at `hz`. */
export function toneWav(seconds = 0.4, rate = 22050, hz = 660) {
  const samples = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + samples * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) out.writeInt16LE(Math.round(Math.sin((i / rate) * 2 * Math.PI * hz) * 3000), 44 + i * 2);
  return out;
}

/** Uploads a file into the alert media library as the dashboard does; answers the asset. */
export async function uploadAlertMedia(program, { name, kind, fileName, type, bytes }) {
  const form = new FormData();
  form.append("name", name);
  form.append("kind", kind);
  form.append("file", new Blob([bytes], { type }), fileName);
  const response = await fetch(`${program.base}/api/alerts/media`, { method: "POST", headers: { Origin: program.base }, body: form });
  if (response.status !== 201) throw new Error(`media upload answered ${response.status}: ${await response.text()}`);
  return response.json();
}
