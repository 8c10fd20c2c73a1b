// An alert card scaled down to fit whole into its page (a browser source
// smaller than the card), and the box sizes it is fitted by.
import { useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";

/** Room kept free at each side of a fitted card, for effects that reach past its frame. */
const FIT_MARGIN_PX = 16;

export interface Size {
  width: number;
  height: number;
}

/** The size of an element's box, followed while it changes. */
export function useBoxSize<T extends HTMLElement>(measure: (element: T) => Size): [RefObject<T | null>, Size | null] {
  const ref = useRef<T | null>(null);
  const [size, setSize] = useState<Size | null>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const update = () => {
      const next = measure(element);
      setSize((old) => (old && old.width === next.width && old.height === next.height ? old : next));
    };
    update();
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => observer.disconnect();
  }, [measure]);
  return [ref, size];
}

export const pageBox = (element: HTMLElement): Size => ({ width: element.clientWidth, height: element.clientHeight });
// Layout sizes: the card's own motions scale it, which must not change the fit.
const cardBox = (element: HTMLElement): Size => {
  const card = element.firstElementChild as HTMLElement | null;
  return { width: card?.offsetWidth ?? 0, height: card?.offsetHeight ?? 0 };
};

/** How much a card of `card` size is shrunk to fit whole into `page`; never enlarged. */
export function fitScale(card: Size, page: Size, margin = FIT_MARGIN_PX): number {
  if (card.width <= 0 || card.height <= 0 || page.width <= 0 || page.height <= 0) return 1;
  return Math.min(1, (page.width - 2 * margin) / card.width, (page.height - 2 * margin) / card.height);
}

export function FittedCard({ page, children }: { page: Size | null; children: ReactNode }) {
  const [inner, card] = useBoxSize<HTMLDivElement>(cardBox);
  const scale = page && card ? Math.max(0.05, fitScale(card, page)) : 1;
  const shrunk = scale < 1 && card !== null;
  return (
    <div
      className="kv-alert-fit"
      data-scale={scale.toFixed(3)}
      style={shrunk ? { width: card.width * scale, height: card.height * scale } : undefined}
    >
      <div ref={inner} className="kv-alert-fit__inner" style={shrunk ? { transform: `scale(${scale})` } : undefined}>
        {children}
      </div>
    </div>
  );
}
