// The preview player frame tells the dashboard its owner id on /ws/music
// (null while disconnected), so the dashboard can name it in a preview.
export const MUSIC_OWNER_MESSAGE = "korvanel.music.owner";

export function readOwnerMessage(data: unknown): { owner: string | null } | null {
  if (typeof data !== "object" || data === null) return null;
  const v = data as Record<string, unknown>;
  if (v.type !== MUSIC_OWNER_MESSAGE) return null;
  if (v.owner === null) return { owner: null };
  return typeof v.owner === "string" ? { owner: v.owner } : null;
}
