// The music overlay page's player: one current command at a time, answered
// at most once, with the audio elements of the clip, the chime and the
// speech. The program's stage timeouts count on these rules: a command the
// page cannot finish is answered "failed" (with the element's diagnostics),
// never left hanging past its own deadline.
import { chimeUrl, type AlertItem, type AlertProfile } from "../lib/alerts";
import {
  AnsweredTokens,
  CLOSING_MS,
  PLAY_START_TOLERANCE_MS,
  PROGRESS_CHECK_MS,
  SEEK_TOLERANCE_MS,
  checkPlay,
  commandTimeout,
  diagnosticsOf,
  validAudioUrl,
  validClip,
  volumeFraction,
  type ClipSpan,
  type MediaPart,
  type StageCommand,
  type StageReply,
} from "./musicOverlayProtocol";

export type MusicView =
  | { phase: "idle" }
  | { phase: "notification"; donor: string; amount: string; message: string }
  | { phase: "playing"; title: string; design: string; progress: number }
  | { phase: "closing"; title: string; design: string };

interface Current {
  command: StageCommand;
  answered: boolean;
  timers: Array<ReturnType<typeof setTimeout>>;
  intervals: Array<ReturnType<typeof setInterval>>;
}

interface Prepared {
  jobId: string;
  clip: ClipSpan | null;
  title: string;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function mediaFailure(error: unknown): string {
  return error instanceof DOMException && error.name === "NotAllowedError" ? "autoplay_blocked" : "audio_unavailable";
}

export class MusicOverlayPlayer {
  private current: Current | null = null;
  private prepared: Prepared | null = null;
  private clip: HTMLAudioElement | null = null;
  private cue: HTMLAudioElement | null = null;
  private readonly answered = new AnsweredTokens();

  constructor(
    private readonly send: (reply: StageReply) => void,
    private readonly onView: (view: MusicView) => void,
  ) {}

  stage(command: StageCommand): void {
    if (this.current?.command.token === command.token) return;
    this.dropCurrent();
    const current: Current = { command, answered: false, timers: [], intervals: [] };
    this.current = current;
    current.timers.push(
      setTimeout(() => this.answer(command.token, { kind: "failed", code: "buffer_timeout" }), commandTimeout(command.timeoutMs)),
    );
    if (command.stage === "prepare") this.prepare(current);
    else if (command.stage === "play") this.play(current);
    else if (command.stage === "notification") void this.notify(current);
    else this.answer(command.token, { kind: "failed" });
  }

  skip(token: string, jobId: string): void {
    const current = this.current;
    if (!current || current.answered || current.command.stage !== "play") return;
    if (current.command.token !== token || current.command.jobId !== jobId) return;
    if (this.clip) {
      this.clip.muted = true;
      this.clip.pause();
    }
    this.finish(current);
  }

  stop(jobId?: string): void {
    if (jobId !== undefined && this.current && this.current.command.jobId !== jobId) return;
    if (jobId !== undefined && !this.current) return;
    this.dropCurrent();
    this.current = null;
    this.reset();
  }

  /** The socket closed: nothing in flight can be answered any more. */
  disconnect(): void {
    this.stop();
  }

  // ---- answers -------------------------------------------------------------------------

  private answer(token: string, reply: Omit<StageReply, "token">, part: MediaPart = "clip", element?: HTMLMediaElement | null): void {
    const current = this.current;
    if (!current || current.command.token !== token || current.answered || this.answered.has(token)) return;
    current.answered = true;
    this.clearTimers(current);
    this.answered.add(token);
    const full: StageReply = { token, ...reply };
    if (!full.media) full.media = diagnosticsOf(element === undefined ? this.clip : element, part);
    this.send(full);
    if (reply.kind === "failed") this.reset();
    else if (current.command.stage !== "prepare") this.onView({ phase: "idle" });
  }

  private clearTimers(current: Current): void {
    for (const t of current.timers) clearTimeout(t);
    for (const i of current.intervals) clearInterval(i);
    current.timers = [];
    current.intervals = [];
  }

  private dropCurrent(): void {
    if (this.current) this.clearTimers(this.current);
    if (this.cue) {
      this.cue.pause();
      this.cue.removeAttribute("src");
      this.cue = null;
    }
  }

  private reset(): void {
    if (this.clip) {
      this.clip.pause();
      this.clip.removeAttribute("src");
      this.clip.load();
      this.clip = null;
    }
    if (this.cue) {
      this.cue.pause();
      this.cue = null;
    }
    this.prepared = null;
    this.onView({ phase: "idle" });
  }

  // ---- prepare -------------------------------------------------------------------------

  private prepare(current: Current): void {
    const { token, jobId, payload } = current.command;
    const durationMs = typeof payload.durationMs === "number" ? payload.durationMs : undefined;
    const title = text(payload.title);
    if (payload.audioUrl === undefined || payload.audioUrl === null) {
      this.prepared = { jobId, clip: null, title };
      this.answer(token, { kind: "ready", durationMs });
      return;
    }
    const clip = validClip(payload.clip);
    if (!clip || !validAudioUrl(payload.audioUrl)) {
      this.answer(token, { kind: "failed", code: "audio_unavailable" });
      return;
    }
    this.reset();
    this.prepared = { jobId, clip, title };
    const audio = new Audio();
    this.clip = audio;
    audio.muted = true;
    audio.preload = "auto";
    let seeked = false;
    const isCurrent = () => this.current === current && this.clip === audio && !current.answered;
    const fail = () => {
      if (isCurrent()) this.answer(token, { kind: "failed", code: "audio_unavailable" });
    };
    const check = () => {
      if (!isCurrent()) return;
      if (!seeked) {
        if (!Number.isFinite(audio.duration) && audio.readyState < HTMLMediaElement.HAVE_METADATA) return;
        if (Number.isFinite(audio.duration) && clip.startMs >= audio.duration * 1000) {
          fail();
          return;
        }
        seeked = true;
        audio.currentTime = clip.startMs / 1000;
        return;
      }
      const position = audio.currentTime * 1000;
      if (Math.abs(position - clip.startMs) <= SEEK_TOLERANCE_MS && audio.readyState >= HTMLMediaElement.HAVE_FUTURE_DATA) {
        this.answer(token, { kind: "ready", durationMs });
      }
    };
    audio.addEventListener("loadedmetadata", check);
    audio.addEventListener("seeked", check);
    audio.addEventListener("canplay", check);
    audio.addEventListener("canplaythrough", check);
    audio.addEventListener("error", fail);
    audio.src = payload.audioUrl;
    audio.load();
  }

  // ---- play ----------------------------------------------------------------------------

  private play(current: Current): void {
    const { token, jobId, payload } = current.command;
    const prepared = this.prepared;
    const audio = this.clip;
    if (!prepared || prepared.jobId !== jobId || !prepared.clip || !audio) {
      this.answer(token, { kind: "failed", code: "audio_unavailable" });
      return;
    }
    const clip = prepared.clip;
    if (Math.abs(audio.currentTime * 1000 - clip.startMs) > PLAY_START_TOLERANCE_MS) {
      this.answer(token, { kind: "failed", code: "audio_unavailable" });
      return;
    }
    const title = text(payload.title) || prepared.title;
    const design = text(payload.design) || "studio";
    audio.volume = volumeFraction(payload.volume);
    audio.muted = false;
    this.onView({ phase: "playing", title, design, progress: 0 });
    const started = audio.play();
    started.catch((e: unknown) => {
      if (this.current === current) this.answer(token, { kind: "failed", code: mediaFailure(e) });
    });
    const progress = { startMs: clip.startMs, endMs: clip.endMs, furthestMs: clip.startMs, lastForwardAt: Date.now() };
    let lastShown = -1;
    current.intervals.push(
      setInterval(() => {
        if (this.current !== current || current.answered) return;
        const position = audio.currentTime * 1000;
        const verdict = checkPlay(progress, position, audio.ended, Date.now());
        if (verdict === "finished") this.finish(current);
        else if (verdict === "failed_audio") this.answer(token, { kind: "failed", code: "audio_unavailable" });
        else if (verdict === "failed_stall") this.answer(token, { kind: "failed", code: "buffer_timeout" });
        else {
          const shown = Math.floor(((position - clip.startMs) / clip.durationMs) * 100);
          if (shown !== lastShown) {
            lastShown = shown;
            this.onView({ phase: "playing", title, design, progress: Math.min(100, Math.max(0, shown)) });
          }
        }
      }, PROGRESS_CHECK_MS),
    );
  }

  private finish(current: Current): void {
    for (const i of current.intervals) clearInterval(i);
    current.intervals = [];
    if (this.clip) this.clip.pause();
    const title = this.prepared?.title ?? "";
    const design = text(current.command.payload.design) || "studio";
    this.onView({ phase: "closing", title: text(current.command.payload.title) || title, design });
    current.timers.push(setTimeout(() => this.answer(current.command.token, { kind: "done" }), CLOSING_MS));
  }

  // ---- notification --------------------------------------------------------------------

  private async notify(current: Current): Promise<void> {
    const { token, payload } = current.command;
    const arrived = Date.now();
    const event = payload.event as Partial<AlertItem> | undefined;
    const profile = payload.profile as Partial<AlertProfile> | undefined;
    const variant = event?.kind && profile?.variants ? profile.variants[event.kind] : undefined;
    this.onView({
      phase: "notification",
      donor: text(event?.donorName),
      amount: text(event?.donationAmount),
      message: text(event?.donationMessage),
    });
    const still = () => this.current === current && !current.answered;
    const cues: Array<{ part: MediaPart; url: string; volume: unknown }> = [];
    if (variant?.chimeAssetId) cues.push({ part: "chime", url: chimeUrl(variant.chimeAssetId), volume: profile?.chimeVolume });
    if (variant?.speechEnabled && typeof event?.speechAudioUrl === "string" && event.speechAudioUrl !== "") {
      cues.push({ part: "speech", url: event.speechAudioUrl, volume: profile?.speechVolume });
    }
    for (const cue of cues) {
      const failure = await this.playCue(cue.url, cue.volume);
      if (!still()) return;
      if (failure) {
        this.answer(token, { kind: "failed", code: failure.code }, cue.part, failure.element);
        return;
      }
    }
    const displayMs = typeof event?.durationMs === "number" ? event.durationMs : 0;
    const rest = Math.max(0, arrived + displayMs - Date.now());
    current.timers.push(setTimeout(() => this.answer(token, { kind: "done" }), rest));
  }

  /** Plays one cue to its end; the failure's code and element, or null. */
  private playCue(url: string, volume: unknown): Promise<{ code: string; element: HTMLAudioElement } | null> {
    return new Promise((resolve) => {
      const audio = new Audio();
      this.cue = audio;
      audio.volume = volumeFraction(volume);
      let settled = false;
      const settle = (result: { code: string; element: HTMLAudioElement } | null) => {
        if (settled) return;
        settled = true;
        resolve(result);
      };
      audio.addEventListener("ended", () => settle(null));
      audio.addEventListener("error", () => settle({ code: "audio_unavailable", element: audio }));
      audio.src = url;
      audio.play().catch((e: unknown) => settle({ code: mediaFailure(e), element: audio }));
    });
  }
}
