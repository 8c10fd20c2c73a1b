// The emote wall's stage: draws each effect's items along the path of the
// rule's motion style, seeded by the effect's id so every page looks the
// same, and plays the rule's sound. One animation frame loop moves every item
// by transform and opacity only, and runs only while something is on screen.
// Labels only ever reach the page as attributes, never as markup.
import {
  effectPlan,
  MAX_SOUNDS,
  planItems,
  seededRandom,
  shouldPlay,
  SOUND_LIMIT_MS,
  type EmoteWallEffect,
  type EmoteWallRule,
  type PlannedItem,
  type WallView,
} from "../lib/emoteWall";
import { envelope, motionOf, separate, type Body, type PathFn } from "../lib/emoteWallMotion";

type Report = "rendered" | "capacity" | "image_missing" | "image_failed" | "audio_failed";

interface LiveItem {
  el: HTMLImageElement;
  plan: PlannedItem;
  path: PathFn;
  rule: EmoteWallRule;
  /** performance.now() when the effect arrived; the item appears `plan.delayMs` later. */
  born: number;
  /** Where the collision pass has pushed the item away from its path, in pixels. */
  ox: number;
  oy: number;
}

/** Pushed items drift back onto their paths at this rate per second. */
const OFFSET_RELAX = 1.2;

/** Draws the effects it is given on its element and plays their sounds; `report` tells what became of each. */
export class WallStage {
  report: (code: Report) => void = () => undefined;
  private items: LiveItem[] = [];
  private sounds = new Set<HTMLAudioElement>();
  private soundTimers = new Set<ReturnType<typeof setTimeout>>();
  private frameId = 0;
  private last = 0;
  private width: number;
  private height: number;
  private resize: ResizeObserver | null = null;
  view: WallView | null = null;

  constructor(private readonly stage: HTMLDivElement) {
    this.width = stage.clientWidth;
    this.height = stage.clientHeight;
    if (typeof ResizeObserver !== "undefined") {
      this.resize = new ResizeObserver(() => {
        this.width = stage.clientWidth;
        this.height = stage.clientHeight;
      });
      this.resize.observe(stage);
    }
  }

  play(effect: EmoteWallEffect) {
    const view = this.view;
    if (!view || !shouldPlay(effect, view.enabled, Date.now())) return;
    const plan = effectPlan(effect, (id) => view.images.get(id) ?? null);
    if (plan.pictures.length === 0) return this.report("image_missing");
    const room = Math.max(0, view.maxActive - this.items.length);
    const placed = Math.min(plan.count, room);
    if (placed < plan.count) this.report("capacity");
    if (placed === 0) return;
    const rule = effect.rule;
    const path = motionOf(rule.mode);
    const born = performance.now();
    let failed = false;
    const onError = () => {
      if (failed) return;
      failed = true;
      this.report("image_failed");
    };
    planItems(rule, placed, seededRandom(effect.id)).forEach((item, index) => {
      const el = document.createElement("img");
      el.className = "kv-emote-wall__item";
      el.alt = "";
      el.decoding = "async";
      el.src = plan.pictures[index % plan.pictures.length];
      el.style.width = `${item.start.size}px`;
      el.style.height = `${item.start.size}px`;
      el.style.opacity = "0";
      el.dataset.rule = rule.id;
      el.dataset.effect = String(effect.id);
      el.dataset.index = String(index);
      el.addEventListener("error", onError, { once: true });
      this.stage.appendChild(el);
      this.items.push({ el, plan: item, path, rule, born, ox: 0, oy: 0 });
    });
    this.playSound(rule, view);
    this.report("rendered");
    if (!this.frameId) {
      this.last = born;
      this.frameId = requestAnimationFrame(this.frame);
    }
  }

  private playSound(rule: EmoteWallRule, view: WallView) {
    if (!(rule.volume > 0) || !rule.soundId || this.sounds.size >= MAX_SOUNDS) return;
    const url = view.sounds.get(rule.soundId);
    if (!url) return this.report("audio_failed");
    const audio = new Audio(url);
    audio.volume = Math.min(1, rule.volume / 100);
    this.sounds.add(audio);
    let timer: ReturnType<typeof setTimeout> | null = null;
    const done = () => {
      audio.pause();
      audio.removeAttribute("src");
      this.sounds.delete(audio);
      if (timer) this.soundTimers.delete(timer);
    };
    const failed = () => {
      if (!this.sounds.has(audio)) return;
      done();
      this.report("audio_failed");
    };
    audio.addEventListener("ended", done, { once: true });
    audio.addEventListener("error", failed, { once: true });
    audio.play().catch(failed);
    timer = setTimeout(done, SOUND_LIMIT_MS);
    this.soundTimers.add(timer);
  }

  private frame = (now: number) => {
    const dt = Math.min(0.1, Math.max(0, (now - this.last) / 1000));
    this.last = now;
    const W = this.width;
    const H = this.height;
    const relax = Math.exp(-OFFSET_RELAX * dt);
    const bodies: Body[] = [];
    const moving: { item: LiveItem; x: number; y: number; angle: number; scale: number; alpha: number; body?: Body }[] = [];
    let kept = 0;
    for (const item of this.items) {
      const t = (now - item.born - item.plan.delayMs) / 1000;
      if (t * 1000 > item.plan.stayMs) {
        item.el.remove();
        continue;
      }
      this.items[kept++] = item;
      if (t < 0) continue;
      const area = item.rule.area;
      const left = (area.x / 100) * W;
      const top = (area.y / 100) * H;
      const box = { w: (area.w / 100) * W, h: (area.h / 100) * H };
      const pose = item.path(item.plan.start, t * item.rule.speed, box);
      const alpha = pose.alpha * envelope(t, item.plan.stayMs / 1000) * (item.rule.opacity / 100);
      const angle = pose.angle + item.plan.turn * Math.min(1, (t * 1000) / item.plan.stayMs);
      const entry = { item, x: left + pose.x, y: top + pose.y, angle, scale: pose.scale, alpha } as (typeof moving)[number];
      if (item.rule.collisions) {
        item.ox *= relax;
        item.oy *= relax;
        entry.body = {
          x: entry.x + item.ox,
          y: entry.y + item.oy,
          radius: (item.plan.start.size * pose.scale) / 2,
          left,
          top,
          right: left + box.w,
          bottom: top + box.h,
          bounce: item.plan.start.bounce,
        };
        bodies.push(entry.body);
      }
      moving.push(entry);
    }
    this.items.length = kept;
    if (bodies.length > 1) separate(bodies);
    for (const entry of moving) {
      const { item, body } = entry;
      if (body) {
        item.ox = body.x - entry.x;
        item.oy = body.y - entry.y;
        entry.x = body.x;
        entry.y = body.y;
      }
      const half = item.plan.start.size / 2;
      item.el.style.transform =
        `translate3d(${(entry.x - half).toFixed(1)}px, ${(entry.y - half).toFixed(1)}px, 0) ` +
        `rotate(${entry.angle.toFixed(1)}deg) scale(${entry.scale.toFixed(3)})`;
      item.el.style.opacity = entry.alpha.toFixed(3);
    }
    this.frameId = this.items.length > 0 ? requestAnimationFrame(this.frame) : 0;
  };

  clear() {
    if (this.frameId) cancelAnimationFrame(this.frameId);
    this.frameId = 0;
    for (const item of this.items) item.el.remove();
    this.items = [];
    for (const timer of this.soundTimers) clearTimeout(timer);
    this.soundTimers.clear();
    for (const audio of this.sounds) audio.pause();
    this.sounds.clear();
  }

  /** Whether the page's socket is live, for the page's readers (and its tests). */
  showState(state: "waiting" | "live") {
    this.stage.dataset.state = state;
  }

  dispose() {
    this.clear();
    this.resize?.disconnect();
  }
}
