// The decorations a leaderboard template lays over its card, one drawing per
// ornament of the design table. They are pictures only (aria-hidden); the
// two that carry a word take it from the language tables.

import type { ReactNode } from "react";
import type { BoardOrnament } from "../lib/boardDesigns";
import type { Translate } from "../lib/i18n";

const hidden = { "aria-hidden": true } as const;

function Bunting() {
  const flags = Array.from({ length: 11 }, (_, i) => i);
  return (
    <svg className="kv-orn kv-orn--bunting" viewBox="0 0 220 26" preserveAspectRatio="none" {...hidden}>
      <path d="M0 2 Q110 14 220 2" className="kv-orn__string" />
      {flags.map((i) => {
        const x = i * 20 + 1;
        const sag = 2 + 10 * Math.sin((Math.PI * (x + 9)) / 220);
        return (
          <polygon key={i} points={`${x},${sag} ${x + 18},${sag} ${x + 9},${sag + 14}`} className={`kv-orn__flag kv-orn__flag--${i % 3}`} />
        );
      })}
    </svg>
  );
}

function Torii() {
  return (
    <svg className="kv-orn kv-orn--torii" viewBox="0 0 200 60" preserveAspectRatio="none" {...hidden}>
      <path d="M0 4 Q100 12 200 4 L194 20 Q100 26 6 20 Z" className="kv-orn__beam" />
      <rect x="20" y="32" width="160" height="8" className="kv-orn__beam" />
      <rect x="34" y="20" width="14" height="40" className="kv-orn__beam" />
      <rect x="152" y="20" width="14" height="40" className="kv-orn__beam" />
      <rect x="93" y="22" width="14" height="12" className="kv-orn__plaque" />
    </svg>
  );
}

function Roof() {
  return (
    <svg className="kv-orn kv-orn--roof" viewBox="0 0 200 50" preserveAspectRatio="none" {...hidden}>
      <rect x="146" y="4" width="16" height="30" className="kv-orn__chimney" />
      <polygon points="-6,50 100,2 206,50" className="kv-orn__gable" />
      <polygon points="88,38 100,24 112,38 112,50 88,50" className="kv-orn__attic" />
    </svg>
  );
}

function Crown() {
  return (
    <svg className="kv-orn kv-orn--crown" viewBox="0 0 64 40" {...hidden}>
      <path d="M4 34 L8 10 L22 24 L32 4 L42 24 L56 10 L60 34 Z" className="kv-orn__gold" />
      <rect x="4" y="33" width="56" height="6" rx="2" className="kv-orn__gold" />
      {[8, 32, 56].map((x, i) => (
        <circle key={x} cx={x} cy={i === 1 ? 4 : 10} r="3.5" className="kv-orn__jewel" />
      ))}
    </svg>
  );
}

function Braces() {
  const brace = (side: string) => (
    <svg className={`kv-orn kv-orn--brace kv-orn--${side}`} viewBox="0 0 40 40" {...hidden}>
      <rect x="2" y="2" width="36" height="36" className="kv-orn__trim" />
      <path d="M4 4 L36 36 M36 4 L4 36" className="kv-orn__trim" />
    </svg>
  );
  return (
    <>
      {brace("left")}
      {brace("right")}
    </>
  );
}

function Scatter({ glyph, kind, count }: { glyph: string; kind: string; count: number }) {
  return (
    <>
      {Array.from({ length: count }, (_, i) => (
        <span key={i} className={`kv-orn kv-orn--${kind} kv-orn--at-${i}`} {...hidden}>
          {glyph}
        </span>
      ))}
    </>
  );
}

export const BOARD_ORNAMENTS: Record<BoardOrnament, (t: Translate) => ReactNode> = {
  none: () => null,
  live: (t) => (
    <span className="kv-orn kv-orn--live" {...hidden}>
      <span className="kv-orn__dot" />
      {t("leaderboardOverlay.live")}
    </span>
  ),
  roof: () => <Roof />,
  braces: () => <Braces />,
  awning: () => <span className="kv-orn kv-orn--awning" {...hidden} />,
  crown: () => <Crown />,
  bunting: () => <Bunting />,
  checker: () => <span className="kv-orn kv-orn--checker" {...hidden} />,
  stars: () => <Scatter glyph="✦" kind="star" count={6} />,
  hearts: () => <Scatter glyph="♥" kind="heart" count={4} />,
  window: () => (
    <span className="kv-orn kv-orn--window" {...hidden}>
      <span className="kv-orn__button">_</span>
      <span className="kv-orn__button">□</span>
      <span className="kv-orn__button kv-orn__button--close">✕</span>
    </span>
  ),
  sparkles: () => <Scatter glyph="✦" kind="sparkle" count={5} />,
  tape: (t) => (
    <>
      <span className="kv-orn kv-orn--tape" {...hidden} />
      <span className="kv-orn kv-orn--play" {...hidden}>
        ▶ {t("leaderboardOverlay.play")}
      </span>
    </>
  ),
  hazard: () => (
    <>
      <span className="kv-orn kv-orn--hazard" {...hidden} />
      <Scatter glyph="" kind="bolt" count={4} />
    </>
  ),
  torii: () => <Torii />,
  scan: () => <span className="kv-orn kv-orn--scan" {...hidden} />,
  bubble: () => null,
  blink: () => null,
};
