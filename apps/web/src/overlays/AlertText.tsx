// The text of an alert card: each piece in its part's colour, every letter a
// box of its own where the design moves letters, and run across the card
// where the design runs its text.
import { type ReactNode } from "react";
import { type AlertProfile, type TextPart, type TextPiece } from "../lib/alerts";
import { type AlertDesign } from "./alertDesigns";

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

export function AlertText({ design, pieces, look }: { design: AlertDesign; pieces: TextPiece[]; look: Omit<AlertProfile, "variants"> }) {
  const textNodes = design.letters
    ? letterWords(pieces, look)
    : pieces.map((piece, i) => (
        <span key={i} data-part={piece.part} style={{ color: partColor(piece.part, look) }}>
          {piece.text}
        </span>
      ));
  return (
    <p className="kv-alert__text" data-testid="alert-text" style={design.text}>
      {design.marquee ? (
        <span className="kv-alert__marquee">
          <span>{textNodes}</span>
        </span>
      ) : (
        textNodes
      )}
    </p>
  );
}
