// The motions of an alert card: its design's entrance, loops and running
// text, and its exit.
import { useLayoutEffect, useRef, type RefObject } from "react";
import { type AlertItem } from "../lib/alerts";
import { type AlertDesign, type Motion } from "./alertDesigns";

const EXIT: Keyframe[] = [{ opacity: 1 }, { opacity: 0, transform: "scale(0.97)" }];
export const EXIT_MS = 320;
/** The shortest pass of a running text, however short the alert. */
const MARQUEE_MIN_MS = 4000;

/**
 * Plays the motions of the card the returned ref is put on; `replay` and
 * `textKey` start them again when they change, as a new alert or another
 * design does.
 */
export function useAlertMotions(
  design: AlertDesign,
  item: AlertItem,
  replay: number,
  textKey: string,
  leaving: boolean,
): RefObject<HTMLElement | null> {
  const root = useRef<HTMLElement | null>(null);
  // The motions of the design, started again for a new alert, another design,
  // other text or a replay. The entrance and every one-off motion play at
  // once; the loops (the panel's, the decorations', the letters', the running
  // text) only once the entrance is over. While a loop runs its element is
  // drawn on its own, and a card fading in over such elements is drawn twice
  // a frame by a browser source without a GPU.
  useLayoutEffect(() => {
    const card = root.current;
    if (!card || typeof card.animate !== "function") return;
    const running: Animation[] = [];
    const loops: Array<[Element, Motion]> = [];
    const play = (el: Element | null, motion: Motion | undefined) => {
      if (!el || !motion) return;
      if (motion.options.iterations === Infinity) loops.push([el, motion]);
      else running.push(el.animate(motion.keyframes, motion.options));
    };
    const enter = card.animate(design.enter.keyframes, design.enter.options);
    running.push(enter);
    play(card.querySelector(".kv-alert__body"), design.idle);
    card.querySelectorAll<HTMLElement>("[data-decor-index]").forEach((el) => {
      const decor = design.decor[Number(el.dataset.decorIndex)];
      for (const motion of decor?.motions?.(Number(el.dataset.copy)) ?? []) play(el, motion);
    });
    play(card.querySelector(".kv-alert__text"), design.textEnter);
    if (design.marquee) {
      // The running text passes once in the time the alert has after its entrance.
      const entrance = Number(design.enter.options.duration ?? 0) + Number(design.enter.options.delay ?? 0);
      const duration = Math.max(MARQUEE_MIN_MS, item.durationMs - entrance - EXIT_MS);
      play(card.querySelector(".kv-alert__marquee > span"), { ...design.marquee, options: { ...design.marquee.options, duration } });
    }
    if (design.letters) {
      card.querySelectorAll<HTMLElement>("[data-letter]").forEach((el) => play(el, design.letters?.(Number(el.dataset.letter))));
    }
    let stopped = false;
    enter.finished
      .then(() => {
        if (stopped) return;
        for (const [el, motion] of loops) running.push(el.animate(motion.keyframes, motion.options));
      })
      .catch(() => undefined);
    return () => {
      stopped = true;
      running.forEach((a) => a.cancel());
    };
  }, [design, item.id, item.durationMs, replay, textKey]);

  // Leaving, the loops stop where they are (kept as the elements' own style),
  // so the fade draws the card as one picture.
  useLayoutEffect(() => {
    const card = root.current;
    if (!leaving || !card || typeof card.animate !== "function") return;
    for (const animation of card.getAnimations({ subtree: true })) {
      try {
        animation.commitStyles();
      } catch {
        // An element no longer drawn keeps nothing.
      }
      animation.cancel();
    }
    const exit = card.animate(EXIT, { duration: EXIT_MS, easing: "ease-in", fill: "forwards" });
    return () => exit.cancel();
  }, [leaving]);
  return root;
}
