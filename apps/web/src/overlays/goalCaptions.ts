// Where the goal bar's captions stand under it. A caption is its mark, its
// label and its amount, and stands as near under its checkpoint's mark as the
// others let it. The amount is what viewers read: no caption is ever
// narrower than its mark and amount, and none covers another. The label gives
// way: it takes what room its row has left, ends in an ellipsis when that is
// less than it needs, and is left out when that is too little to read.

/** One caption as measured: where its mark is (percent of the bar) and its parts' widths in px. */
export interface CaptionSize {
  at: number;
  /** The mark and the amount with their spacing: never shortened. */
  fixed: number;
  /** The label as long as it is written. */
  label: number;
}

export interface CaptionRoom {
  /** The bar's width in px. */
  width: number;
  /** The least space between two captions of a row. */
  gap: number;
  /** A label given less than this is left out rather than cut to a letter or two. */
  leastLabel: number;
}

export interface CaptionPlace {
  left: number;
  width: number;
  row: number;
  /** The width the label is given; 0 when it is left out. */
  label: number;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(high, value));

/**
 * The lefts of a row's captions of `widths`, each as near as it can to
 * centred on its mark at `marks` (px), none overlapping another and all
 * within [0, width]: overlapping neighbours join into one run centred on the
 * mean of their marks, and a run that then meets the one before joins it.
 * The row's widths and gaps must fit its width.
 */
export function arrangeRow(marks: readonly number[], widths: readonly number[], width: number, gap: number): number[] {
  interface Run {
    first: number;
    last: number;
    span: number;
    /** Sum over the run of (the caption's ideal left minus its offset in the run). */
    wanted: number;
    left: number;
  }
  const runs: Run[] = [];
  // Each caption's distance from the left of its run.
  const offset = widths.map(() => 0);
  widths.forEach((w, i) => {
    let run: Run = { first: i, last: i, span: w, wanted: marks[i] - w / 2, left: 0 };
    for (;;) {
      run.left = clamp(run.wanted / (run.last - run.first + 1), 0, Math.max(0, width - run.span));
      const before = runs[runs.length - 1];
      if (!before || before.left + before.span + gap <= run.left + 1e-9) break;
      runs.pop();
      const shift = before.span + gap;
      for (let k = run.first; k <= run.last; k += 1) offset[k] += shift;
      run = {
        first: before.first,
        last: run.last,
        span: before.span + gap + run.span,
        wanted: before.wanted + run.wanted - shift * (run.last - run.first + 1),
        left: 0,
      };
    }
    runs.push(run);
  });
  const lefts = widths.map(() => 0);
  for (const run of runs) for (let k = run.first; k <= run.last; k += 1) lefts[k] = run.left + offset[k];
  return lefts;
}

/**
 * The labels' widths in one row whose captions have `room` px left between
 * and beside their fixed parts: each label as long as it is when all fit,
 * else all cut to one length, the longest first; a label that would be cut
 * below `least` is left out and its share goes to the others.
 */
export function shareLabels(labels: readonly number[], room: number, least: number): number[] {
  const given = labels.map((l) => l);
  const out = new Set<number>();
  for (;;) {
    const shown = labels.map((_, i) => i).filter((i) => !out.has(i));
    const total = shown.reduce((sum, i) => sum + labels[i], 0);
    if (total <= room) {
      for (const i of shown) given[i] = labels[i];
      break;
    }
    // One length for every label longer than it, so the cut ones are cut alike.
    const sorted = shown.map((i) => labels[i]).sort((a, b) => a - b);
    let left = Math.max(0, room);
    let cap = 0;
    for (const [k, l] of sorted.entries()) {
      const share = left / (sorted.length - k);
      if (l > share) {
        cap = share;
        break;
      }
      left -= l;
    }
    const tooShort = shown.filter((i) => labels[i] > cap && cap < least);
    if (tooShort.length === 0) {
      for (const i of shown) given[i] = Math.min(labels[i], cap);
      break;
    }
    // The longest of those goes first: the others may then have enough.
    const longest = tooShort.reduce((a, b) => (labels[b] > labels[a] ? b : a));
    out.add(longest);
  }
  for (const i of out) given[i] = 0;
  return given;
}

/**
 * Every caption's place: one row when each fits whole at its mark beside the
 * others; otherwise as few rows as hold every caption's fixed part, the
 * captions dealt to them in turn so neighbours stand on different rows.
 */
export function placeCaptions(sizes: readonly CaptionSize[], room: CaptionRoom): { places: CaptionPlace[]; rows: number } {
  const n = sizes.length;
  if (n === 0 || room.width <= 0) return { places: [], rows: 0 };
  const { width, gap, leastLabel } = room;
  const marks = sizes.map((s) => (clamp(s.at, 0, 100) / 100) * width);
  const fixed = sizes.map((s) => Math.min(s.fixed, width));

  const whole = sizes.map((s, i) => Math.min(fixed[i] + s.label, width));
  const ideal = whole.map((w, i) => clamp(marks[i] - w / 2, 0, width - w));
  const apart = ideal.every((left, i) => i === 0 || ideal[i - 1] + whole[i - 1] + gap <= left);
  if (apart) return { places: ideal.map((left, i) => ({ left, width: whole[i], row: 0, label: whole[i] - fixed[i] })), rows: 1 };

  const fits = (rows: number) =>
    Array.from({ length: rows }, (_, r) => fixed.filter((_, i) => i % rows === r)).every(
      (row) => row.reduce((sum, w) => sum + w, 0) + gap * (row.length - 1) <= width,
    );
  let rows = Math.min(2, n);
  while (rows < n && !fits(rows)) rows += 1;

  const places: CaptionPlace[] = sizes.map(() => ({ left: 0, width: 0, row: 0, label: 0 }));
  for (let r = 0; r < rows; r += 1) {
    const members = sizes.map((_, i) => i).filter((i) => i % rows === r);
    const taken = members.reduce((sum, i) => sum + fixed[i], 0) + gap * (members.length - 1);
    const labels = shareLabels(
      members.map((i) => sizes[i].label),
      width - taken,
      leastLabel,
    );
    const widths = members.map((i, k) => fixed[i] + labels[k]);
    const lefts = arrangeRow(
      members.map((i) => marks[i]),
      widths,
      width,
      gap,
    );
    members.forEach((i, k) => (places[i] = { left: lefts[k], width: widths[k], row: r, label: labels[k] }));
  }
  return { places, rows };
}
