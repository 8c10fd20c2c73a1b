import type { UiLanguage } from "./types";

// Amounts arrive as exact decimal text and are only regrouped for display,
// never turned into binary floating point.

export function groupDecimalText(text: string, language: UiLanguage): string {
  const match = /^(-?)(\d+)(?:\.(\d+))?$/.exec(text.trim());
  if (!match) return text;
  const [, sign, whole, fraction] = match;
  const groupMark = language === "vi" ? "." : ",";
  const decimalMark = language === "vi" ? "," : ".";
  const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, groupMark);
  return fraction ? `${sign}${grouped}${decimalMark}${fraction}` : `${sign}${grouped}`;
}

export function formatVnd(text: string | null | undefined, language: UiLanguage): string {
  if (text === null || text === undefined || text === "") return "—";
  return `${groupDecimalText(text, language)} ₫`;
}

export function formatMoney(amount: string | null, currency: string | null, language: UiLanguage): string {
  if (!amount) return "—";
  if (!currency || currency === "VND") return formatVnd(amount, language);
  return `${groupDecimalText(amount, language)} ${currency}`;
}

export function formatTime(text: string | null | undefined, language: UiLanguage): string {
  if (!text) return "—";
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return text;
  return new Date(ms).toLocaleString(language === "vi" ? "vi-VN" : "en-GB", {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    day: "2-digit",
    month: "2-digit",
  });
}
