// A small but complete TrueType font made in memory for the scenarios: every
// printable ASCII character is the same solid block, so a page that uses it
// looks unmistakably different from any system font in a screenshot.

function table(size) {
  const view = new DataView(new ArrayBuffer(size));
  let at = 0;
  const w = {
    u8: (v) => (view.setUint8(at, v), (at += 1), w),
    u16: (v) => (view.setUint16(at, v), (at += 2), w),
    i16: (v) => (view.setInt16(at, v), (at += 2), w),
    u32: (v) => (view.setUint32(at, v >>> 0), (at += 4), w),
    zeros: (n) => ((at += n), w),
    bytes: () => new Uint8Array(view.buffer),
  };
  return w;
}

function checksum(bytes) {
  const padded = new Uint8Array((bytes.length + 3) & ~3);
  padded.set(bytes);
  const view = new DataView(padded.buffer);
  let sum = 0;
  for (let i = 0; i < padded.length; i += 4) sum = (sum + view.getUint32(i)) >>> 0;
  return sum;
}

function utf16be(text) {
  const out = new Uint8Array(text.length * 2);
  for (let i = 0; i < text.length; i++) {
    out[2 * i] = text.charCodeAt(i) >> 8;
    out[2 * i + 1] = text.charCodeAt(i) & 0xff;
  }
  return out;
}

/** The bytes of a TrueType font whose family is `family`. */
export function blockFont(family, weight = 700) {
  const first = 0x20;
  const last = 0x7e;
  const numGlyphs = 1 + (last - first + 1);

  // One box glyph: one contour of four on-curve points.
  const box = table(36)
    .i16(1)
    .i16(50)
    .i16(0)
    .i16(550)
    .i16(700)
    .u16(3)
    .u16(0)
    .u8(1)
    .u8(1)
    .u8(1)
    .u8(1)
    .i16(50)
    .i16(0)
    .i16(500)
    .i16(0)
    .i16(0)
    .i16(700)
    .i16(0)
    .i16(-700)
    .bytes();
  const glyf = new Uint8Array(box.length * (numGlyphs - 1));
  for (let g = 1; g < numGlyphs; g++) glyf.set(box, (g - 1) * box.length);
  const loca = table(4 * (numGlyphs + 1));
  loca.u32(0);
  for (let g = 1; g <= numGlyphs; g++) loca.u32((g - 1) * box.length);
  const hmtx = table(4 * numGlyphs);
  for (let g = 0; g < numGlyphs; g++) hmtx.u16(600).i16(g === 0 ? 0 : 50);

  const head = table(54)
    .u32(0x00010000)
    .u32(0x00010000)
    .u32(0)
    .u32(0x5f0f3cf5)
    .u16(0x000b)
    .u16(1000)
    .zeros(16)
    .i16(0)
    .i16(0)
    .i16(600)
    .i16(700)
    .u16(weight >= 700 ? 1 : 0)
    .u16(8)
    .i16(2)
    .i16(1)
    .i16(0);
  const hhea = table(36)
    .u32(0x00010000)
    .i16(800)
    .i16(-200)
    .i16(0)
    .u16(600)
    .i16(0)
    .i16(50)
    .i16(550)
    .i16(1)
    .i16(0)
    .i16(0)
    .zeros(8)
    .i16(0)
    .u16(numGlyphs);
  const maxp = table(32).u32(0x00010000).u16(numGlyphs).u16(4).u16(1).zeros(4).u16(2).zeros(16);
  const post = table(32).u32(0x00030000).u32(0).i16(-100).i16(50).u32(0).zeros(16);
  const os2 = table(96)
    .u16(4)
    .i16(600)
    .u16(weight)
    .u16(5)
    .u16(0)
    .i16(650)
    .i16(700)
    .i16(0)
    .i16(140)
    .i16(650)
    .i16(700)
    .i16(0)
    .i16(480)
    .i16(50)
    .i16(250)
    .i16(0)
    .zeros(10)
    .u32(1)
    .u32(0)
    .u32(0)
    .u32(0)
    .u8(0x4e)
    .u8(0x4f)
    .u8(0x4e)
    .u8(0x45)
    .u16(weight >= 700 ? 0x20 : 0x40)
    .u16(first)
    .u16(last)
    .i16(800)
    .i16(-200)
    .i16(0)
    .u16(800)
    .u16(200)
    .u32(1)
    .u32(0)
    .i16(500)
    .i16(700)
    .u16(0)
    .u16(0x20)
    .u16(1);

  const segments = [
    [first, last, (1 - first) & 0xffff],
    [0xffff, 0xffff, 1],
  ];
  const sub = table(16 + 8 * segments.length);
  sub
    .u16(4)
    .u16(16 + 8 * segments.length)
    .u16(0)
    .u16(2 * segments.length)
    .u16(4)
    .u16(1)
    .u16(0);
  for (const s of segments) sub.u16(s[1]);
  sub.u16(0);
  for (const s of segments) sub.u16(s[0]);
  for (const s of segments) sub.u16(s[2]);
  for (const _ of segments) sub.u16(0);
  const subBytes = sub.bytes();
  const cmap = new Uint8Array(12 + subBytes.length);
  cmap.set(table(12).u16(0).u16(1).u16(3).u16(1).u32(12).bytes());
  cmap.set(subBytes, 12);

  const names = [
    [1, family],
    [2, weight >= 700 ? "Bold" : "Regular"],
    [4, `${family} ${weight >= 700 ? "Bold" : "Regular"}`],
    [6, `${family.replace(/[^A-Za-z0-9]/g, "")}-${weight >= 700 ? "Bold" : "Regular"}`],
  ].map(([id, text]) => [id, utf16be(text)]);
  const nameHeader = 6 + 12 * names.length;
  const nameSize = nameHeader + names.reduce((n, [, b]) => n + b.length, 0);
  const name = table(nameSize).u16(0).u16(names.length).u16(nameHeader);
  let stringAt = 0;
  for (const [id, b] of names) {
    name.u16(3).u16(1).u16(0x409).u16(id).u16(b.length).u16(stringAt);
    stringAt += b.length;
  }
  const nameBytes = name.bytes();
  let offset = nameHeader;
  for (const [, b] of names) {
    nameBytes.set(b, offset);
    offset += b.length;
  }

  const tables = [
    ["OS/2", os2.bytes()],
    ["cmap", cmap],
    ["glyf", glyf],
    ["head", head.bytes()],
    ["hhea", hhea.bytes()],
    ["hmtx", hmtx.bytes()],
    ["loca", loca.bytes()],
    ["maxp", maxp.bytes()],
    ["name", nameBytes],
    ["post", post.bytes()],
  ];
  const headerSize = 12 + 16 * tables.length;
  let total = headerSize;
  for (const [, b] of tables) total += (b.length + 3) & ~3;
  const font = new Uint8Array(total);
  const dir = new DataView(font.buffer);
  dir.setUint32(0, 0x00010000);
  dir.setUint16(4, tables.length);
  dir.setUint16(6, 128);
  dir.setUint16(8, 3);
  dir.setUint16(10, tables.length * 16 - 128);
  let at = headerSize;
  let headAt = 0;
  tables.forEach(([tag, bytes], i) => {
    const rec = 12 + 16 * i;
    for (let k = 0; k < 4; k++) dir.setUint8(rec + k, tag.charCodeAt(k));
    dir.setUint32(rec + 4, checksum(bytes));
    dir.setUint32(rec + 8, at);
    dir.setUint32(rec + 12, bytes.length);
    font.set(bytes, at);
    if (tag === "head") headAt = at;
    at += (bytes.length + 3) & ~3;
  });
  dir.setUint32(headAt + 8, (0xb1b0afba - checksum(font)) >>> 0);
  return Buffer.from(font);
}
