// The words a widget draws, as boxes on the screen: each text's glyph boxes
// (Range.getClientRects) cut to what the boxes around it let show (an
// ellipsis, a frame of the OBS page), so a scenario can tell whether two
// texts meet, whether a text leaves its page, and whether one that must be
// whole (an amount, a percent) was cut.

/** Runs in the page: every shown text under `root`, its element's classes, and its boxes whole and as shown. */
function boxesIn({ root, page }) {
  const top = document.querySelector(root);
  if (!top) return null;
  const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  const cut = (a, b) => ({
    left: Math.max(a.left, b.left),
    top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right),
    bottom: Math.min(a.bottom, b.bottom),
  });
  const pageBox = page
    ? box(document.querySelector(page).getBoundingClientRect())
    : { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const texts = [];
  const walker = document.createTreeWalker(top, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.textContent.trim() === "") continue;
    const element = node.parentElement;
    if (getComputedStyle(element).visibility !== "visible") continue;
    const clips = [];
    // The page's own box is the viewport's: the body clips nothing fixed or absolute to it.
    for (let a = element; a && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") clips.push(box(a.getBoundingClientRect()));
    }
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) {
      if (r.width < 0.5 || r.height < 0.5) continue;
      let shown = box(r);
      for (const c of clips) shown = cut(shown, c);
      const empty = shown.right - shown.left < 0.5 || shown.bottom - shown.top < 0.5;
      texts.push({ text: node.textContent, element, whole: box(r), shown: empty ? null : shown });
    }
  }
  // Texts of one element (an amount broken into pieces) are one word.
  const elements = [...new Set(texts.map((t) => t.element))];
  return {
    page: pageBox,
    words: texts.map(({ element, ...t }) => ({ ...t, owner: elements.indexOf(element), classes: element.className })),
  };
}

/** The boxes of the words under `root`; `page` names the box they must lie inside (the viewport when absent). */
export function wordBoxes(page, root, frame = null) {
  return page.evaluate(boxesIn, { root, page: frame });
}

const meet = (a, b) =>
  Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
const cutBy = (whole, shown) =>
  !shown ||
  shown.left - whole.left > 0.5 ||
  whole.right - shown.right > 0.5 ||
  shown.top - whole.top > 0.5 ||
  whole.bottom - shown.bottom > 0.5;

/**
 * What is wrong with the words as drawn: two words that meet, a word shown
 * outside its page, and a word whose classes match `whole` (a RegExp) that
 * is cut. Empty when all is well.
 */
export function wordFaults(boxes, whole) {
  const faults = [];
  const { page, words } = boxes;
  for (const w of words) {
    if (whole.test(w.classes) && cutBy(w.whole, w.shown)) faults.push(`“${w.text}” (${w.classes}) is cut`);
    if (
      w.shown &&
      (w.shown.left < page.left - 0.5 ||
        w.shown.right > page.right + 0.5 ||
        w.shown.top < page.top - 0.5 ||
        w.shown.bottom > page.bottom + 0.5)
    )
      faults.push(`“${w.text}” leaves the page: ${JSON.stringify(w.shown)} outside ${JSON.stringify(page)}`);
  }
  for (const [i, a] of words.entries()) {
    for (const b of words.slice(i + 1)) {
      if (a.owner !== b.owner && a.shown && b.shown && meet(a.shown, b.shown)) faults.push(`“${a.text}” meets “${b.text}”`);
    }
  }
  return faults;
}
