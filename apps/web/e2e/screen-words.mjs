// The program's own words that must never reach a streamer's screen: error
// and status codes (snake_case, maybe with a ":detail" tail), environment
// variable names, the connectors' internal state words, and, on a
// Vietnamese page, the English state names a panel might print raw. Text a
// panel shows as received on purpose (a raw frame's payload) is marked
// data-raw and left out.

const CODE = /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?::[\w.:-]+)?\b/g;
const ENVIRONMENT_NAME = /\b[A-Z][A-Z0-9]*_[A-Z0-9]+(?:_[A-Z0-9]+)*\b/g;
const PLACEHOLDER = /\{\w+\}/g;
const INTERNAL_WORDS = ["not-configured", "not-selected", "microsoft_store", "Mã lỗi", "Error code"];
// Whole words only: each is a state or stage the program answers with.
const ENGLISH_STATES = [
  "installing",
  "extracting",
  "failed",
  "error",
  "idle",
  "checking",
  "downloading",
  "disabled",
  "pending",
  "rejected",
  "processed",
  "duplicate",
  "stopped",
  "network",
  "timeout",
  "portable",
  "warming",
];

/** Everything the element shows: its rendered text and the texts of its choices, data-raw parts left out. */
export async function shownText(locator) {
  return locator.evaluate((root) => {
    const hidden = [...root.querySelectorAll("[data-raw]")];
    const kept = hidden.map((el) => el.style.display);
    for (const el of hidden) el.style.display = "none";
    const text = root.innerText;
    hidden.forEach((el, i) => (el.style.display = kept[i]));
    const options = [...root.querySelectorAll("option")].map((o) => o.textContent ?? "");
    return [text, ...options].join("\n");
  });
}

/** The offending words of a text, for a page in `language`. */
export function internalWords(text, language) {
  const found = [
    ...(text.match(CODE) ?? []),
    ...(text.match(ENVIRONMENT_NAME) ?? []),
    ...(text.match(PLACEHOLDER) ?? []),
    ...INTERNAL_WORDS.filter((w) => text.includes(w)),
  ];
  if (language === "vi") {
    const words = new Set(text.toLowerCase().split(/[^a-z_-]+/));
    found.push(...ENGLISH_STATES.filter((w) => words.has(w)));
  }
  return found;
}

/** Fails when the element shows any of the program's internal words. */
export async function expectOnlyWords(locator, language, where) {
  const text = await shownText(locator);
  const found = internalWords(text, language);
  if (found.length > 0) throw new Error(`${where} (${language}) shows ${JSON.stringify(found)} in:\n${text}`);
}

/** Switches the dashboard's language by its own button, as a streamer does. */
export async function chooseLanguage(page, language) {
  await page.getByRole("button", { name: language === "en" ? "English" : "Tiếng Việt", exact: true }).click();
}

/**
 * A page that counts the browser's own form checks (each fires an "invalid"
 * event; none may, the page says its checks itself) and lists the writes it
 * sends, on a program holding one switched-off wheel of one prize.
 */
export async function watchedPage(s, send, sent, viewport) {
  await send("PUT", "/api/settings/spinwheel", {
    enabled: false,
    wheels: [{ id: "w1", enabled: true, thresholdVnd: "50000", items: [{ id: "p1", label: "Quà", weight: 1, color: "#FF6B6B" }] }],
  });
  const browser = await s.launchBrowser(viewport ? { viewport } : {});
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__invalid = [];
    document.addEventListener("invalid", (e) => window.__invalid.push(e.target?.id ?? "?"), true);
  });
  page.on("request", (r) => {
    if (r.method() !== "GET") sent.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  return page;
}
