// The samples every throw library holds, from the program's own table. The
// library and the command picker both name an object through assetName, so
// a sample reads the same in both and follows the page's language.
import { THROWING_STICKER } from "../../../generated/documentRules";
import type { MessageKey, Translate } from "../../../lib/i18n";

export type SampleId = (typeof THROWING_STICKER.samples)[number]["id"];

/** The samples' ids, in the library's order. */
export const SAMPLE_IDS: readonly SampleId[] = THROWING_STICKER.samples.map((s) => s.id);

/** The samples as the command picker offers them: the picture a new command throws first, then the 3D ones. */
export const PICKER_SAMPLE_IDS: readonly SampleId[] = [
  ...THROWING_STICKER.samples.filter((s) => s.kind === "image"),
  ...THROWING_STICKER.samples.filter((s) => s.kind !== "image"),
].map((s) => s.id);

export function isSample(id: string): id is SampleId {
  return (SAMPLE_IDS as readonly string[]).includes(id);
}

/** An object as the page shows it: a sample by its name in the page's language, an upload as the streamer named it. */
export function assetName(asset: { id: string; name: string }, t: Translate): string {
  return isSample(asset.id) ? t(`throwingAssets.sample.${asset.id}` as MessageKey) : asset.name;
}
