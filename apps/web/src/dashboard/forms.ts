// Checks of the dashboard's forms, bounded as the program's routes bound
// them, so a refusal is a sentence that names its field before anything is
// sent. Each reader gives the value to send or throws that sentence.

import { REQUEST_LIMITS } from "../generated/documentRules";
import { WordedError } from "../lib/api";
import { translator, type Translate } from "../lib/i18n";

const encoder = new TextEncoder();

export function byteLength(text: string): number {
  return encoder.encode(text).length;
}

function refuse(message: string): never {
  throw new Error(message);
}

/**
 * Runs `read` (one of the readers below, with its labels) in the page's
 * language; its refusal is kept as the check it is, and said again in the
 * language of the moment wherever it is shown.
 */
export function readWorded<T>(read: (t: Translate) => T, t: Translate): T {
  try {
    return read(t);
  } catch (first) {
    const said = (language: Parameters<typeof translator>[0]) => {
      try {
        read(translator(language));
      } catch (e) {
        return e instanceof Error ? e.message : String(e);
      }
      return first instanceof Error ? first.message : String(first);
    };
    throw new WordedError(said, { cause: first });
  }
}

/** Reads a whole number typed into a form, or throws the localized refusal. */
export function wholeNumber(text: string, field: string, t: Translate): number {
  const trimmed = String(text).trim();
  if (!/^-?\d+$/.test(trimmed) || !Number.isSafeInteger(Number(trimmed))) {
    refuse(t("form.integerInvalid", { field }));
  }
  return Number(trimmed);
}

export function wholeInRange(text: string, field: string, min: number, max: number, t: Translate): number {
  const value = wholeNumber(text, field, t);
  if (value < min || value > max) refuse(t("dash.form.range", { field, min, max }));
  return value;
}

export function nonNegativeWhole(text: string, field: string, t: Translate): number {
  const value = wholeNumber(text, field, t);
  if (value < 0) refuse(t("dash.form.wholeNonNegative", { field }));
  return value;
}

/**
 * An amount of VND as decimal text. Streamers group thousands with points,
 * commas or blanks ("50.000"), so a text whose every group after the first
 * has three digits is read as grouped; otherwise one point or comma is the
 * decimal mark ("12,5"). A text of neither form ("50k", "50.000,5") is
 * refused as not read, with the plain form the program takes (`whole`: no
 * fraction in the example); an empty box or a sign is asked for the number.
 */
export function vndAmount(text: string, field: string, t: Translate, { positive = true, whole = false } = {}): string {
  const trimmed = String(text).trim();
  const askNumber = t(positive ? "dash.form.decimalPositive" : "dash.form.decimalNonNegative", { field });
  let plain: string;
  if (/^\d{1,3}(?:[.,\s]\d{3})+$/.test(trimmed)) plain = trimmed.replace(/[.,\s]/g, "");
  else if (/^\d+(?:[.,]\d+)?$/.test(trimmed)) plain = trimmed.replace(",", ".");
  else if (trimmed === "" || /^[-+]/.test(trimmed)) refuse(askNumber);
  else refuse(t(whole ? "dash.form.amountUnreadWhole" : "dash.form.amountUnread", { field, text: trimmed }));
  plain = plain.replace(/^0+(?=\d)/, "");
  if (positive && !/[1-9]/.test(plain)) refuse(askNumber);
  if (!whole && plain.length > REQUEST_LIMITS.amountBytes) refuse(t("dash.form.tooManyDigits", { field, max: REQUEST_LIMITS.amountBytes }));
  return plain;
}

/** A whole VND price (membership prices, approvals): within the price limit, above 0, no fraction. */
export function wholeVnd(text: string, field: string, t: Translate): string {
  const amount = vndAmount(text, field, t, { whole: true });
  if (!/^\d+$/.test(amount)) refuse(t("dash.form.wholePositive", { field }));
  if (amount.length > REQUEST_LIMITS.valueVndBytes) refuse(t("dash.form.tooManyDigits", { field, max: REQUEST_LIMITS.valueVndBytes }));
  return amount;
}

/** A factor such as 1.5: a plain decimal, 0 or more (no thousands grouping). */
export function factor(text: string, field: string, t: Translate): string {
  const trimmed = String(text).trim();
  if (!/^\d+(?:[.,]\d+)?$/.test(trimmed)) refuse(t("dash.form.decimalNonNegative", { field }));
  return trimmed.replace(",", ".");
}

/** A trimmed text of `min` to `max` bytes of UTF-8. */
export function boundedText(text: string, field: string, min: number, max: number, t: Translate): string {
  const trimmed = String(text).trim();
  if (trimmed.length < min) refuse(t("dash.form.required", { field }));
  if (byteLength(trimmed) > max) refuse(t("dash.form.tooLong", { field, max }));
  return trimmed;
}

/** A reason as sent (not trimmed): the routes count its bytes as typed. */
export function reasonText(text: string, field: string, t: Translate, { required = false } = {}): string | undefined {
  if (text.trim() === "") {
    if (required) refuse(t("dash.form.required", { field }));
    return undefined;
  }
  if (byteLength(text) > REQUEST_LIMITS.reasonBytes) refuse(t("dash.form.tooLong", { field, max: REQUEST_LIMITS.reasonBytes }));
  return text;
}

/** A currency as the manual donation's route reads it: three letters, any case. */
export function currencyCode(currency: string, t: Translate): string {
  const code = currency.trim().toUpperCase();
  if (!/^[A-Z]{3}$/.test(code)) refuse(t("dash.form.currency"));
  return code;
}

/**
 * The manual donation's amount in the currency `code`. An amount of VND goes
 * through the one VND reader, so the value its box shows is the value
 * recorded ("12,5" đồng is refused, not taken for 125).
 */
export function manualAmount(amount: string, code: string, t: Translate): string {
  if (code === "VND") return wholeVnd(amount, t("manual.amount"), t);
  const text = amount.trim();
  if (text === "" || !/^[\d.,\s]+$/.test(text)) refuse(t("dash.form.amount"));
  if (byteLength(amount) > REQUEST_LIMITS.amountBytes)
    refuse(t("dash.form.tooManyDigits", { field: t("manual.amount"), max: REQUEST_LIMITS.amountBytes }));
  if (!/[1-9]/.test(text)) refuse(t("server.amountPositive"));
  return text;
}

/** The manual donation's amount and currency as the route reads them. */
export function manualDonation(amount: string, currency: string, t: Translate): { amount: string; currency: string } {
  const code = currencyCode(currency, t);
  return { amount: manualAmount(amount, code, t), currency: code };
}
