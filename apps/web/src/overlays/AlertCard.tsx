// One alert card as the streamer set it: the variant's display interface and
// effect palette (from the design tables), the profile's sizes, font, card
// background and the colours of each part of the text, and a picture that
// falls back to the kind's starter image when it does not load. The alert
// page draws its alerts with it, and the alert editor its samples.
import { useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import {
  imageCandidates,
  templatePieces,
  type AlertItem,
  type AlertProfile,
  type AlertVariant,
  type TextPart,
  type TextPiece,
} from "../lib/alerts";
import { fontFamilyCss } from "../lib/overlayFeatures";
import { designFor, hexToRgba, paletteColors, type AlertDesign, type DecorAnchor, type Motion } from "./alertDesigns";
import "./alertCard.css";

/** The look of a card before the settings have arrived: the program's fallback profile. */
const FALLBACK_LOOK: Omit<AlertProfile, "variants"> = {
  enabled: true,
  displaySeconds: 8,
  imageWidthPx: 240,
  imageHeightPx: 240,
  popupWidthPx: 980,
  fontFamily: "Manrope",
  fontSizePx: 38,
  fontWeight: 700,
  fontItalic: false,
  textColor: "#ffffff",
  donorColor: "#9cff57",
  amountColor: "#ffffff",
  methodColor: "#9cff57",
  messageColor: "#e5e7eb",
  backgroundColor: "#090b12",
  backgroundOpacity: 82,
  ttsEngine: "vieneu",
  voiceId: "",
  language: "vi-VN",
  speechRate: 0,
  speechPitch: 0,
  speechVolume: 100,
  chimeVolume: 80,
};

const FALLBACK_TEMPLATE = "<donor_name> <donation_amount>";

const EXIT: Keyframe[] = [{ opacity: 1 }, { opacity: 0, transform: "scale(0.97)" }];
export const EXIT_MS = 320;
/** The shortest pass of a running text, however short the alert. */
const MARQUEE_MIN_MS = 4000;

export interface AlertCardProps {
  item: AlertItem;
  profile: AlertProfile | null;
  variant: AlertVariant | undefined;
  /** Plays the motions again each time it changes (the editor's samples). */
  replay?: number;
  /** The card is on its way out. */
  leaving?: boolean;
}

function partColor(part: TextPart, look: Omit<AlertProfile, "variants">): string {
  switch (part) {
    case "donor":
      return look.donorColor;
    case "amount":
      return look.amountColor;
    case "method":
      return look.methodColor;
    case "message":
      return look.messageColor;
    default:
      return look.textColor;
  }
}

function letters(text: string): string[] {
  const Segmenter = (
    Intl as unknown as {
      Segmenter?: new (l?: string, o?: { granularity: string }) => { segment(t: string): Iterable<{ segment: string }> };
    }
  ).Segmenter;
  if (Segmenter) return Array.from(new Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment);
  return Array.from(text);
}

/**
 * The text of a design that moves every letter: each letter is a box of its
 * own, and a line may break between any two boxes, so the letters of a word
 * are kept in one unbreakable span (across the pieces of colour it spans)
 * and lines break only at the spaces between words.
 */
function letterWords(pieces: TextPiece[], look: Omit<AlertProfile, "variants">): ReactNode[] {
  let word: Array<{ part: TextPart; letters: string[] }> = [];
  const out: ReactNode[] = [];
  let index = 0;
  const flush = () => {
    if (word.length === 0) return;
    const runs = word;
    out.push(
      <span key={`w${index}`} className="kv-alert__word">
        {runs.map((run, r) => (
          <span key={r} data-part={run.part} style={{ color: partColor(run.part, look) }}>
            {run.letters.map((ch) => (
              <span key={index} className="kv-alert__letter" data-letter={index++}>
                {ch}
              </span>
            ))}
          </span>
        ))}
      </span>,
    );
    word = [];
  };
  for (const piece of pieces) {
    for (const ch of letters(piece.text)) {
      if (/^\s+$/u.test(ch)) {
        flush();
        out.push(" ");
        continue;
      }
      const last = word[word.length - 1];
      if (last && last.part === piece.part) last.letters.push(ch);
      else word.push({ part: piece.part, letters: [ch] });
    }
  }
  flush();
  return out;
}

function Decor({ design, anchor }: { design: AlertDesign; anchor: DecorAnchor }) {
  const out: ReactNode[] = [];
  design.decor.forEach((spec, index) => {
    if ((spec.anchor ?? "card") !== anchor) return;
    for (let copy = 0; copy < (spec.count ?? 1); copy += 1) {
      out.push(
        <span
          key={`${index}-${copy}`}
          className="kv-alert__decor"
          data-decor={spec.kind}
          data-decor-index={index}
          data-copy={copy}
          style={spec.style(copy)}
          aria-hidden="true"
        >
          {spec.glyph}
        </span>,
      );
    }
  });
  return <>{out}</>;
}

export function AlertCard({ item, profile, variant, replay = 0, leaving = false }: AlertCardProps) {
  const look = profile ?? FALLBACK_LOOK;
  const name = variant?.displayInterface ?? "clean_center";
  const design = designFor(name);
  const [fx1, fx2, fx3] = paletteColors(variant?.effectPalette, look);
  const pieces = useMemo(() => templatePieces(variant ? variant.visualTemplate : FALLBACK_TEMPLATE, item), [variant, item]);
  const textKey = pieces.map((p) => p.text).join("\u0000");

  const candidates = useMemo(() => imageCandidates(item, variant), [item, variant]);
  const candidateKey = candidates.map((c) => c.url).join(" ");
  const [failed, setFailed] = useState<{ key: string; count: number }>({ key: candidateKey, count: 0 });
  const tried = failed.key === candidateKey ? failed.count : 0;
  const picture = candidates[tried];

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
      const spec = design.decor[Number(el.dataset.decorIndex)];
      for (const motion of spec?.motions?.(Number(el.dataset.copy)) ?? []) play(el, motion);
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

  const cardBg = hexToRgba(look.backgroundColor, look.backgroundOpacity);
  const scale = design.mediaScale ?? 1;
  const vars = {
    "--kv-fx-a": fx1,
    "--kv-fx-b": fx2,
    "--kv-fx-c": fx3,
    "--kv-fx-a-soft": hexToRgba(fx1, 36),
    "--kv-fx-b-soft": hexToRgba(fx2, 36),
    "--kv-fx-c-soft": hexToRgba(fx3, 36),
    "--kv-card-bg": cardBg,
  } as CSSProperties;

  const textNodes = design.letters
    ? letterWords(pieces, look)
    : pieces.map((piece, i) => (
        <span key={i} data-part={piece.part} style={{ color: partColor(piece.part, look) }}>
          {piece.text}
        </span>
      ));

  const media = picture && (
    <div className="kv-alert__media" style={{ ...design.media, width: look.imageWidthPx * scale, height: look.imageHeightPx * scale }}>
      <Decor design={design} anchor="media" />
      <img
        key={picture.url}
        src={picture.url}
        alt=""
        data-testid="alert-image"
        data-source={picture.source}
        onError={() => setFailed({ key: candidateKey, count: tried + 1 })}
      />
    </div>
  );

  return (
    <section
      ref={root}
      className={`kv-alert kv-alert--${design.layout}`}
      data-testid="alert-card"
      data-alert-id={item.id}
      data-kind={item.kind}
      data-interface={name}
      data-palette={variant?.effectPalette ?? "auto"}
      style={{
        ...vars,
        ...design.frame,
        width: look.popupWidthPx,
        fontFamily: fontFamilyCss(look.fontFamily),
        fontSize: look.fontSizePx,
        fontWeight: look.fontWeight,
        fontStyle: look.fontItalic ? "italic" : "normal",
        color: look.textColor,
      }}
    >
      <Decor design={design} anchor="card" />
      {design.layout === "bubble" && media}
      <div className="kv-alert__body" style={{ ...design.body, background: cardBg }}>
        <Decor design={design} anchor="body" />
        {design.layout !== "bubble" && media}
        <p className="kv-alert__text" data-testid="alert-text" style={design.text}>
          {design.marquee ? (
            <span className="kv-alert__marquee">
              <span>{textNodes}</span>
            </span>
          ) : (
            textNodes
          )}
        </p>
      </div>
    </section>
  );
}
