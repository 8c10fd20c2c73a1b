import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MusicOverlayPlayer } from "./musicOverlayPlayer";
import {
  AnsweredTokens,
  checkPlay,
  commandTimeout,
  musicSocketUrl,
  parseMusicMessage,
  validAudioUrl,
  validClip,
  volumeFraction,
  type StageCommand,
  type StageReply,
} from "./musicOverlayProtocol";

const URL_OK = "/api/music/audio/0f8e4c2a-1b3d-4e5f-9a7b-6c5d4e3f2a1b";

describe("music overlay messages and checks", () => {
  it("reads the program's messages and drops anything else", () => {
    expect(parseMusicMessage('{"type":"music.welcome","owner":"o1"}')).toEqual({ type: "music.welcome", owner: "o1" });
    expect(parseMusicMessage('{"type":"ui.language","payload":{"language":"en"},"sentAt":"x"}')).toEqual({
      type: "ui.language",
      language: "en",
    });
    expect(parseMusicMessage('{"type":"music.stop"}')).toEqual({ type: "music.stop" });
    expect(parseMusicMessage('{"type":"music.stop","jobId":"j"}')).toEqual({ type: "music.stop", jobId: "j" });
    for (const bad of ["not json", "[]", '{"type":"ui.language","payload":{"language":"fr"}}', '{"type":"music.skip"}', '{"type":"x"}']) {
      expect(parseMusicMessage(bad)).toBeNull();
    }
  });

  it("connects on its own host, securely when the page is", () => {
    expect(musicSocketUrl({ protocol: "http:", host: "127.0.0.1:3000" }, false)).toBe("ws://127.0.0.1:3000/ws/music?preview=false");
    expect(musicSocketUrl({ protocol: "https:", host: "h" }, true)).toBe("wss://h/ws/music?preview=true");
  });

  it.each([
    [{ startMs: 0, endMs: 5000, durationMs: 5000 }, true],
    [{ startMs: 0, endMs: 600_000, durationMs: 600_000 }, true],
    [{ startMs: 0, endMs: 600_001, durationMs: 600_001 }, false],
    [{ startMs: -1, endMs: 4999, durationMs: 5000 }, false],
    [{ startMs: 0, endMs: 0, durationMs: 0 }, false],
    [{ startMs: 10, endMs: 5000, durationMs: 5000 }, false],
    [{ startMs: 86_000_000, endMs: 86_400_001, durationMs: 400_001 }, false],
    [{ startMs: 0.5, endMs: 5000.5, durationMs: 5000 }, false],
    [null, false],
  ])("checks the clip %j", (clip, ok) => {
    expect(validClip(clip) !== null).toBe(ok);
  });

  it("loads audio only from the program's tokenised route", () => {
    expect(validAudioUrl(URL_OK)).toBe(true);
    expect(validAudioUrl(URL_OK.toUpperCase())).toBe(false);
    expect(validAudioUrl(URL_OK + "0")).toBe(false);
    expect(validAudioUrl("https://evil.example/api/music/audio/0f8e4c2a-1b3d-4e5f-9a7b-6c5d4e3f2a1b")).toBe(false);
    expect(validAudioUrl(null)).toBe(false);
  });

  it("caps timeouts and volumes", () => {
    expect(commandTimeout(20_000)).toBe(20_000);
    expect(commandTimeout(10_000_000)).toBe(650_000);
    expect(volumeFraction(70)).toBe(0.7);
    expect(volumeFraction(250)).toBe(1);
    expect(volumeFraction(-3)).toBe(0);
  });

  it("remembers the last 16 answered tokens", () => {
    const tokens = new AnsweredTokens();
    for (let i = 0; i < 17; i += 1) tokens.add(`t${i}`);
    expect(tokens.size).toBe(16);
    expect(tokens.has("t0")).toBe(false);
    expect(tokens.has("t1")).toBe(true);
    expect(tokens.has("t16")).toBe(true);
  });

  it("finishes at the end, fails on a jump back and on a 15 s stall", () => {
    const p = { startMs: 0, endMs: 5000, furthestMs: 0, lastForwardAt: 0 };
    expect(checkPlay(p, 1000, false, 100)).toBe("playing");
    expect(checkPlay(p, 600, false, 200)).toBe("playing");
    expect(checkPlay(p, 400, false, 300)).toBe("failed_audio");
    expect(checkPlay(p, 1000, false, 15_100)).toBe("playing");
    expect(checkPlay(p, 1000, false, 15_101)).toBe("failed_stall");
    expect(checkPlay(p, 5000, false, 15_200)).toBe("finished");
    expect(checkPlay({ ...p, furthestMs: 0 }, 10, true, 0)).toBe("finished");
  });
});

// ---- The player on a scripted audio element -----------------------------------------

class FakeAudio extends EventTarget {
  static made: FakeAudio[] = [];
  static refusePlay: string | null = null;
  src = "";
  currentTime = 0;
  duration = Number.NaN;
  readyState = 0;
  networkState = 0;
  error: { code: number } | null = null;
  paused = true;
  muted = false;
  volume = 1;
  ended = false;
  preload = "";
  constructor() {
    super();
    FakeAudio.made.push(this);
  }
  load() {}
  pause() {
    this.paused = true;
  }
  play(): Promise<void> {
    if (FakeAudio.refusePlay) return Promise.reject(new DOMException("no", FakeAudio.refusePlay));
    this.paused = false;
    return Promise.resolve();
  }
  removeAttribute() {
    this.src = "";
  }
  canPlayType(type: string) {
    return type === "audio/mp4" ? "maybe" : "";
  }
  // The element has loaded the clip and can seek.
  loaded(durationS: number) {
    this.duration = durationS;
    this.readyState = 1;
    this.dispatchEvent(new Event("loadedmetadata"));
    this.readyState = 4;
    this.dispatchEvent(new Event("seeked"));
  }
}

function stage(token: string, name: string, payload: Record<string, unknown>, jobId = "job-1", timeoutMs = 20_000): StageCommand {
  return { type: "music.stage", token, jobId, stage: name, timeoutMs, payload };
}

const T = (n: number) => `${String(n).padStart(8, "0")}-0000-4000-8000-000000000000`;
const CLIP = { startMs: 0, endMs: 5000, durationMs: 5000 };

describe("music overlay player", () => {
  let replies: StageReply[];
  let player: MusicOverlayPlayer;

  beforeEach(() => {
    vi.useFakeTimers();
    FakeAudio.made = [];
    FakeAudio.refusePlay = null;
    vi.stubGlobal("Audio", FakeAudio);
    vi.stubGlobal("HTMLMediaElement", { HAVE_METADATA: 1, HAVE_FUTURE_DATA: 3 });
    replies = [];
    player = new MusicOverlayPlayer(
      (r) => replies.push(r),
      () => undefined,
    );
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("prepares, plays to the end and answers each token once", async () => {
    player.stage(stage(T(1), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: CLIP }));
    FakeAudio.made[0].loaded(5);
    expect(replies).toMatchObject([{ token: T(1), kind: "ready", durationMs: 5000 }]);
    // The same stage again is the current command: ignored.
    player.stage(stage(T(1), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: CLIP }));
    player.stage(stage(T(2), "play", { volume: 40, title: "<b>x</b>", design: "neon" }, "job-1", 7000));
    await Promise.resolve();
    const audio = FakeAudio.made[0];
    expect(audio.muted).toBe(false);
    expect(audio.volume).toBeCloseTo(0.4);
    audio.currentTime = 5;
    vi.advanceTimersByTime(25);
    expect(replies).toHaveLength(1);
    vi.advanceTimersByTime(450);
    expect(replies[1]).toMatchObject({ token: T(2), kind: "done", media: { part: "clip", supportsMp4: true, supportsWebm: false } });
    vi.advanceTimersByTime(60_000);
    expect(replies).toHaveLength(2);
  });

  it("answers ready at once without audio, and refuses a bad address or clip", () => {
    player.stage(stage(T(1), "prepare", { audioUrl: null, durationMs: 90_000, clip: null }));
    player.stage(stage(T(2), "prepare", { audioUrl: "https://example.com/a.wav", durationMs: 5000, clip: CLIP }));
    player.stage(stage(T(3), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: { ...CLIP, endMs: 4000 } }));
    expect(replies.map((r) => [r.kind, r.code])).toEqual([
      ["ready", undefined],
      ["failed", "audio_unavailable"],
      ["failed", "audio_unavailable"],
    ]);
  });

  it("plays only the clip of the same job", () => {
    player.stage(stage(T(1), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: CLIP }));
    FakeAudio.made[0].loaded(5);
    player.stage(stage(T(2), "play", { volume: 70 }, "job-2"));
    expect(replies[1]).toMatchObject({ kind: "failed", code: "audio_unavailable" });
  });

  it("reports a refused autoplay", async () => {
    FakeAudio.refusePlay = "NotAllowedError";
    player.stage(stage(T(1), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: CLIP }));
    FakeAudio.made[0].loaded(5);
    player.stage(stage(T(2), "play", { volume: 70 }));
    await vi.advanceTimersByTimeAsync(1);
    expect(replies[1]).toMatchObject({ kind: "failed", code: "autoplay_blocked" });
  });

  it("times out an unanswered command, and a skip finishes the playing clip", () => {
    player.stage(stage(T(1), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: CLIP }));
    vi.advanceTimersByTime(20_000);
    expect(replies[0]).toMatchObject({ token: T(1), kind: "failed", code: "buffer_timeout" });

    player.stage(stage(T(2), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: CLIP }));
    FakeAudio.made[1].loaded(5);
    player.stage(stage(T(3), "play", { volume: 70 }));
    player.skip(T(3), "job-other");
    vi.advanceTimersByTime(460);
    expect(replies).toHaveLength(2);
    player.skip(T(3), "job-1");
    expect(FakeAudio.made[1].muted).toBe(true);
    vi.advanceTimersByTime(449);
    expect(replies).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(replies[2]).toMatchObject({ token: T(3), kind: "done" });
  });

  it("drops the current command on a stop for it or for everything, not for another job", () => {
    player.stage(stage(T(1), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: CLIP }));
    player.stop("job-other");
    FakeAudio.made[0].loaded(5);
    expect(replies).toHaveLength(1);
    player.stage(stage(T(2), "prepare", { audioUrl: URL_OK, durationMs: 5000, clip: CLIP }));
    player.stop("job-1");
    vi.advanceTimersByTime(30_000);
    expect(replies).toHaveLength(1);
  });

  it("waits out the notification's display time and answers done", () => {
    const event = { kind: "donation", donorName: "An", donationAmount: "20.000 đ", donationMessage: "hi", durationMs: 6170 };
    player.stage(stage(T(1), "notification", { event, profile: { variants: {} }, media: {} }, "job-1", 26_170));
    vi.advanceTimersByTime(6169);
    expect(replies).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(replies[0]).toMatchObject({ token: T(1), kind: "done" });
  });
});
