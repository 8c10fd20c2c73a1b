import { useEffect, useState } from "react";
import { useI18n } from "../lib/i18n";
import { formatVnd } from "../lib/money";
import { fontFamilyCss, goalPercent, type GoalProgress, type GoalTheme } from "../lib/overlayFeatures";
import type { UiLanguage } from "../lib/types";
import { useOverlayMember } from "./useOverlayMember";
import "./overlay.css";
import "./overlayFeatures.css";

export interface GoalsOverlayProps {
  page: string;
  onLanguage: (language: UiLanguage) => void;
}

/** A few named accents as colours; a theme's own accentColor wins. */
const ACCENTS: Record<string, string> = {
  pink: "#e93d82", gold: "#d4a72c", red: "#e5484d", orange: "#f76b15", blue: "#0090ff", green: "#30a46c",
  purple: "#8e4ec6", cyan: "#00a2c7", teal: "#12a594", amber: "#ffc53d", lime: "#bdee63", mint: "#86ead4",
};

function themeStyle(theme: GoalTheme | undefined): React.CSSProperties {
  if (!theme) return {};
  const accent = theme.accentColor || ACCENTS[theme.accent] || "#e93d82";
  return {
    fontFamily: fontFamilyCss(theme.fontFamily),
    fontSize: `${theme.primaryFontSizePx}px`,
    ["--kv-goal-accent" as string]: accent,
    ["--kv-goal-secondary" as string]: `${theme.secondaryFontSizePx}px`,
    ["--kv-goal-background" as string]: theme.backgroundColor || (theme.mode === "light" ? "#ffffff" : "#111418"),
  };
}

export default function GoalsOverlay({ page, onLanguage }: GoalsOverlayProps) {
  const { t, language } = useI18n();
  const goal = useOverlayMember<GoalProgress>(page, "goals", "goals.updated", onLanguage);
  const part = page.startsWith("/overlay/goals/checkpoints") ? "checkpoints" : "progress";
  const [pageIndex, setPageIndex] = useState(0);
  const perPage = Math.max(1, goal?.itemsPerPage ?? 5);
  const pages = Math.max(1, Math.ceil((goal?.checkpoints.length ?? 0) / perPage));

  useEffect(() => {
    if (part !== "checkpoints" || pages <= 1) return;
    const timer = setInterval(() => setPageIndex((i) => (i + 1) % pages), Math.max(1, goal?.secondsPerPage ?? 10) * 1000);
    return () => clearInterval(timer);
  }, [part, pages, goal?.secondsPerPage]);

  if (!goal) return <main className="kv-overlay kv-goals" aria-label="Goal overlay" />;
  const reached = new Set(goal.checkpointStates.map((s) => s.checkpointId));
  if (part === "progress") {
    const theme = goal.progressTheme;
    const percent = goalPercent(goal.currentTotalVnd, goal.totalGoalVnd);
    return (
      <main className="kv-overlay kv-goals" aria-label="Goal overlay">
        <section
          className={`kv-goal kv-goal--${theme.template} kv-goal--${theme.background}${theme.showCard ? " kv-goal--card" : ""}`}
          data-testid="goal-progress"
          style={themeStyle(theme)}
        >
          <div className="kv-goal__figures">
            <span className="kv-goal__current">{formatVnd(goal.currentTotalVnd, language)}</span>
            <span className="kv-goal__total">/ {formatVnd(goal.totalGoalVnd, language)}</span>
          </div>
          <div className="kv-goal__bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)}>
            <div className="kv-goal__fill" style={{ width: `${percent}%` }} />
            {goal.checkpoints.map((c) => (
              <span
                key={c.id}
                className={reached.has(c.id) ? "kv-goal__mark kv-goal__mark--reached" : "kv-goal__mark"}
                style={{ left: `${goalPercent(c.amountVnd, goal.totalGoalVnd)}%` }}
              />
            ))}
          </div>
          <div className="kv-goal__percent">{t("goalsOverlay.percent", { percent: percent.toFixed(1) })}</div>
        </section>
      </main>
    );
  }
  const theme = goal.checkpointsTheme;
  const shown = goal.checkpoints.slice((pageIndex % pages) * perPage, (pageIndex % pages) * perPage + perPage);
  return (
    <main className="kv-overlay kv-goals" aria-label="Goal checkpoints overlay">
      <section
        className={`kv-goal kv-goal--${theme.template} kv-goal--${theme.background}${theme.showCard ? " kv-goal--card" : ""}`}
        data-testid="goal-checkpoints"
        style={themeStyle(theme)}
      >
        <ol className="kv-goal__list">
          {shown.map((c) => (
            <li key={c.id} className={reached.has(c.id) ? "kv-goal__step kv-goal__step--reached" : "kv-goal__step"} data-reached={reached.has(c.id)}>
              <span className="kv-goal__tick" aria-hidden="true">{reached.has(c.id) ? "✓" : "○"}</span>
              <span className="kv-goal__label">{c.label}</span>
              <span className="kv-goal__amount">{formatVnd(c.amountVnd, language)}</span>
            </li>
          ))}
        </ol>
      </section>
    </main>
  );
}
