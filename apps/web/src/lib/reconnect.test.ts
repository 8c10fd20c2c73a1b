import { describe, expect, it } from "vitest";
import { FEATURE_SOCKET_BACKOFF, REALTIME_BACKOFF, reconnectDelayMs, type Backoff } from "./reconnect";
import { MUSIC_BACKOFF } from "../overlays/musicOverlayProtocol";

describe("reconnect back-off", () => {
  const failures = [0, 1, 2, 3, 4, 5, 9, 1_000];
  it.each<[string, Backoff, number[]]>([
    ["the page socket, before jitter", REALTIME_BACKOFF, [1_000, 2_000, 4_000, 8_000, 10_000, 10_000, 10_000, 10_000]],
    ["the emote wall and throwing sticker", FEATURE_SOCKET_BACKOFF, [500, 1_000, 2_000, 4_000, 8_000, 10_000, 10_000, 10_000]],
    ["the music player", MUSIC_BACKOFF, [2_000, 2_000, 2_000, 2_000, 2_000, 2_000, 2_000, 2_000]],
  ])("%s", (_, backoff, delays) => {
    expect(failures.map((n) => reconnectDelayMs(backoff, n, () => 0))).toEqual(delays);
  });

  it("adds jitter below its bound only where the socket asks for it", () => {
    expect(reconnectDelayMs(REALTIME_BACKOFF, 0, () => 0.999)).toBe(1_299);
    expect(reconnectDelayMs(REALTIME_BACKOFF, 9, () => 0.5)).toBe(10_150);
    expect(reconnectDelayMs(FEATURE_SOCKET_BACKOFF, 0, () => 0.999)).toBe(500);
  });
});
