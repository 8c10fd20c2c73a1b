import { useEffect, useRef, type CSSProperties } from "react";
import { boardLook, RANK_FORMATS } from "../lib/boardDesigns";
import { useI18n } from "../lib/i18n";
import { formatVnd } from "../lib/money";
import { fontFamilyCss, type Leaderboard } from "../lib/overlayFeatures";
import type { UiLanguage } from "../lib/types";
import { readableOn } from "../lib/widgetColors";
import { BOARD_ORNAMENTS } from "./boardOrnaments";
import { useOverlayMember } from "./useOverlayMember";
import "./overlay.css";
import "./overlayFeatures.css";

export interface LeaderboardOverlayProps {
  page: string;
  onLanguage: (language: UiLanguage) => void;
}

export function isTickerPage(page: string): boolean {
  return page.startsWith("/overlay/leaderboard-ticker");
}

/** The board drawn from a document: the page and the dashboard's sample both use it. */
export function BoardView({ board }: { board: Leaderboard }) {
  const { t, language } = useI18n();
  const theme = board.theme;
  const look = boardLook(theme);
  const { design } = look;
  const card = theme.showCard !== false;
  const format = RANK_FORMATS[design.rank.format];
  return (
    <section
      className="kv-board"
      data-testid="leaderboard"
      data-template={String(theme.template)}
      data-rows={design.rows}
      data-ornament={design.ornament}
      data-card={card}
      data-background={String(theme.background)}
      style={{ ...look.style, fontFamily: look.rowFont }}
    >
      {card && BOARD_ORNAMENTS[design.ornament](t)}
      <header className="kv-board__head">
        <h1
          className="kv-board__title"
          style={{
            fontFamily: look.titleFont,
            fontWeight: theme.titleBold ? 800 : 400,
            fontStyle: theme.titleItalic ? "italic" : "normal",
            textDecoration: theme.titleUnderline ? "underline" : "none",
          }}
        >
          {board.title}
        </h1>
      </header>
      {board.entries.length === 0 ? (
        <p className="kv-board__empty">{t("leaderboardOverlay.empty")}</p>
      ) : (
        <ol className="kv-board__rows">
          {board.entries.map((entry, index) => (
            <li key={entry.donorKey} className="kv-board__row" data-rank={index + 1} data-donor-key={entry.donorKey}>
              <span className="kv-board__rank" data-shape={design.rank.shape}>
                {format(index + 1)}
              </span>
              <span className="kv-board__name">{entry.donorName}</span>
              <span className="kv-board__amount">{formatVnd(entry.totalVnd, language)}</span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

/**
 * Runs the strip across its lane at `speed` pixels a second, then leaves it
 * still for `pauseSeconds` before the next pass. A pass ends where the
 * strip's own width (a percentage) puts it, so a donor added mid-pass still
 * runs out of view; each pass measures again for its duration. New
 * standings never restart a pass: on a busy stream they arrive every second.
 */
function useTickerRun(
  lane: React.RefObject<HTMLDivElement | null>,
  strip: React.RefObject<HTMLDivElement | null>,
  speed: number,
  pauseSeconds: number,
) {
  useEffect(() => {
    const laneNode = lane.current;
    const stripNode = strip.current;
    if (!laneNode || !stripNode || typeof stripNode.animate !== "function") return;
    let stopped = false;
    let pass: Animation | null = null;
    let pause: ReturnType<typeof setTimeout> | null = null;
    const run = () => {
      if (stopped) return;
      const from = laneNode.clientWidth;
      const seconds = (from + stripNode.scrollWidth) / Math.max(1, speed);
      pass = stripNode.animate([{ transform: `translateX(${from}px)` }, { transform: "translateX(-100%)" }], {
        duration: seconds * 1000,
        easing: "linear",
        fill: "forwards",
      });
      pass.onfinish = () => {
        pause = setTimeout(run, Math.max(0, pauseSeconds) * 1000);
      };
    };
    run();
    return () => {
      stopped = true;
      pass?.cancel();
      if (pause) clearTimeout(pause);
    };
  }, [lane, strip, speed, pauseSeconds]);
}

/** The ticker drawn from a document: a band with its title and the standings running through it. */
export function TickerView({ board }: { board: Leaderboard }) {
  const { t, language } = useI18n();
  const ticker = board.ticker;
  const look = boardLook(board.theme);
  const { design } = look;
  const lane = useRef<HTMLDivElement>(null);
  const strip = useRef<HTMLDivElement>(null);
  useTickerRun(lane, strip, ticker.speedPxPerSecond, ticker.repeatDelaySeconds);
  const style = {
    ...look.style,
    "--t-title": readableOn(ticker.titleColor, look.base, "var(--b-ink)"),
    "--t-rank": readableOn(ticker.rankColor, look.base, "var(--b-rank)"),
    "--t-name": readableOn(ticker.nameColor, look.base, "var(--b-ink)"),
    fontFamily: fontFamilyCss(ticker.fontFamily, design.fonts) ?? design.fonts,
    fontSize: `${ticker.fontSizePx}px`,
  } as CSSProperties;
  const format = RANK_FORMATS[design.rank.format];
  return (
    <section
      className="kv-ticker"
      data-testid="leaderboard-ticker"
      data-template={String(board.theme.template)}
      data-position={ticker.position}
      data-band={ticker.showBackground}
      style={style}
    >
      {ticker.title.trim() !== "" && <span className="kv-ticker__chip">{ticker.title}</span>}
      <div className="kv-ticker__lane" ref={lane}>
        <div className="kv-ticker__strip" ref={strip} data-testid="ticker-strip">
          {board.entries.length === 0 ? (
            <span className="kv-ticker__entry">{t("leaderboardOverlay.tickerEmpty")}</span>
          ) : (
            board.entries.map((entry, index) => (
              <span key={entry.donorKey} className="kv-ticker__entry">
                {index > 0 && (
                  <span className="kv-ticker__glyph" aria-hidden="true">
                    {design.glyph}
                  </span>
                )}
                <span className="kv-ticker__rank">{format(index + 1)}</span>
                <span className="kv-ticker__name">{entry.donorName}</span>
                {ticker.showAmounts && <span className="kv-ticker__amount">{formatVnd(entry.totalVnd, language)}</span>}
              </span>
            ))
          )}
        </div>
      </div>
    </section>
  );
}

/** The board or its ticker, whichever the page names, while it is switched on. */
export function LeaderboardLayer({ page, onLanguage }: LeaderboardOverlayProps) {
  const board = useOverlayMember<Leaderboard>(page, "leaderboard", "leaderboard.updated", onLanguage);
  const ticker = isTickerPage(page);
  const on = board !== null && (ticker ? board.ticker.enabled : board.enabled);
  return (
    <div className={ticker ? "kv-overlay__layer kv-ticker-layer" : "kv-overlay__layer kv-board-layer"} data-enabled={on}>
      {on && board && (ticker ? <TickerView board={board} /> : <BoardView board={board} />)}
    </div>
  );
}

export default function LeaderboardOverlay(props: LeaderboardOverlayProps) {
  const { t } = useI18n();
  const ticker = isTickerPage(props.page);
  return (
    <main className="kv-overlay kv-board-page" aria-label={t(ticker ? "leaderboardOverlay.tickerPage" : "leaderboardOverlay.page")}>
      <LeaderboardLayer {...props} />
    </main>
  );
}
