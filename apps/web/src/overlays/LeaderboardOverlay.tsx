import { useI18n } from "../lib/i18n";
import { formatVnd } from "../lib/money";
import { fontFamilyCss, type Leaderboard } from "../lib/overlayFeatures";
import type { UiLanguage } from "../lib/types";
import { useOverlayMember } from "./useOverlayMember";
import "./overlay.css";
import "./overlayFeatures.css";

export interface LeaderboardOverlayProps {
  page: string;
  onLanguage: (language: UiLanguage) => void;
}

function themeText(board: Leaderboard, key: string): string | undefined {
  const value = board.theme[key];
  return typeof value === "string" ? value : undefined;
}
function themeNumber(board: Leaderboard, key: string): number | undefined {
  const value = board.theme[key];
  return typeof value === "number" ? value : undefined;
}

function Board({ board }: { board: Leaderboard }) {
  const { language } = useI18n();
  const background = themeText(board, "background") ?? "subtle";
  return (
    <section
      className={`kv-board kv-board--${themeText(board, "template") ?? "broadcast"} kv-board--${background}${board.theme.showCard ? " kv-board--card" : ""}`}
      data-testid="leaderboard"
      style={{
        ["--kv-board-accent" as string]: themeText(board, "accentColor"),
        ["--kv-board-background" as string]: themeText(board, "backgroundColor"),
        fontFamily: fontFamilyCss(themeText(board, "rowFontFamily")),
      }}
    >
      <h1
        className="kv-board__title"
        style={{
          fontFamily: fontFamilyCss(themeText(board, "titleFontFamily")),
          fontSize: `${themeNumber(board, "titleFontSizePx") ?? 30}px`,
          color: themeText(board, "titleColor"),
          fontWeight: board.theme.titleBold ? 700 : 400,
          fontStyle: board.theme.titleItalic ? "italic" : undefined,
          textDecoration: board.theme.titleUnderline ? "underline" : undefined,
        }}
      >
        {board.title}
      </h1>
      <ol className="kv-board__rows">
        {board.entries.map((entry, index) => (
          <li key={entry.donorKey} className="kv-board__row" data-donor-key={entry.donorKey}>
            <span className="kv-board__rank" style={{ color: themeText(board, "rankColor"), fontSize: `${themeNumber(board, "rankFontSizePx") ?? 17}px` }}>
              {index + 1}
            </span>
            <span className="kv-board__name" style={{ color: themeText(board, "nameColor"), fontSize: `${themeNumber(board, "nameFontSizePx") ?? 18}px` }}>
              {entry.donorName}
            </span>
            <span className="kv-board__amount" style={{ color: themeText(board, "amountColor"), fontSize: `${themeNumber(board, "amountFontSizePx") ?? 16}px` }}>
              {formatVnd(entry.totalVnd, language)}
            </span>
          </li>
        ))}
      </ol>
    </section>
  );
}

function Ticker({ board }: { board: Leaderboard }) {
  const { language } = useI18n();
  const ticker = board.ticker;
  if (!ticker.enabled || board.entries.length === 0) return null;
  // One pass of the strip at the configured speed, then the pause.
  const textLength = board.entries.reduce((n, e) => n + e.donorName.length + 16, ticker.title.length);
  const seconds = Math.max(4, (textLength * ticker.fontSizePx * 0.6 + 1920) / ticker.speedPxPerSecond);
  return (
    <section
      className={`kv-ticker kv-ticker--${ticker.position}${ticker.showBackground ? " kv-ticker--background" : ""}`}
      data-testid="leaderboard-ticker"
      style={{ fontFamily: fontFamilyCss(ticker.fontFamily), fontSize: `${ticker.fontSizePx}px` }}
    >
      <div
        className="kv-ticker__strip"
        style={{ animationDuration: `${seconds}s`, animationDelay: `${ticker.repeatDelaySeconds}s` }}
      >
        <span className="kv-ticker__title" style={{ color: ticker.titleColor }}>
          {ticker.title}
        </span>
        {board.entries.map((entry, index) => (
          <span key={entry.donorKey} className="kv-ticker__entry">
            <span className="kv-ticker__rank" style={{ color: ticker.rankColor }}>
              #{index + 1}
            </span>{" "}
            <span style={{ color: ticker.nameColor }}>{entry.donorName}</span>
            {ticker.showAmounts && <span className="kv-ticker__amount"> {formatVnd(entry.totalVnd, language)}</span>}
          </span>
        ))}
      </div>
    </section>
  );
}

export default function LeaderboardOverlay({ page, onLanguage }: LeaderboardOverlayProps) {
  const board = useOverlayMember<Leaderboard>(page, "leaderboard", "leaderboard.updated", onLanguage);
  const ticker = page.startsWith("/overlay/leaderboard-ticker");
  return (
    <main className="kv-overlay kv-board-page" aria-label={ticker ? "Leaderboard ticker overlay" : "Leaderboard overlay"}>
      {board && (ticker ? <Ticker board={board} /> : <Board board={board} />)}
    </main>
  );
}
