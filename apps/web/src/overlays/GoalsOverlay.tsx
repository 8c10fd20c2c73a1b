import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { useI18n } from "../lib/i18n";
import { formatVnd } from "../lib/money";
import { goalLook, type GoalDesign } from "../lib/goalDesigns";
import { goalPercent, type GoalProgress } from "../lib/overlayFeatures";
import type { UiLanguage } from "../lib/types";
import { useOverlayMember } from "./useOverlayMember";
import "./overlay.css";
import "./overlayFeatures.css";

export interface GoalsOverlayProps {
  page: string;
  onLanguage: (language: UiLanguage) => void;
}

export type GoalPart = "progress" | "checkpoints";

export function goalPartOf(page: string): GoalPart {
  return page.startsWith("/overlay/goals/checkpoints") ? "checkpoints" : "progress";
}

/** Five petals around a small heart, for the corners of a bloom card. */
function Blossom({ className }: { className: string }) {
  return (
    <svg className={className} viewBox="-12 -12 24 24" aria-hidden="true">
      {[0, 72, 144, 216, 288].map((angle) => (
        <ellipse key={angle} cx="0" cy="-6" rx="3.6" ry="6" transform={`rotate(${angle})`} />
      ))}
      <circle r="2.4" className="kv-goal__blossom-heart" />
    </svg>
  );
}

const ORNAMENTS: Record<GoalDesign["ornament"], () => ReactNode> = {
  none: () => null,
  rule: () => <span className="kv-goal__rule" aria-hidden="true" />,
  scan: () => <span className="kv-goal__scan" aria-hidden="true" />,
  petals: () => (
    <>
      <Blossom className="kv-goal__blossom kv-goal__blossom--a" />
      <Blossom className="kv-goal__blossom kv-goal__blossom--b" />
      <Blossom className="kv-goal__blossom kv-goal__blossom--c" />
    </>
  ),
};

function ProgressPart({ goal }: { goal: GoalProgress }) {
  const { t, language } = useI18n();
  const theme = goal.progressTheme;
  const look = goalLook(theme, "progress");
  const percent = goalPercent(goal.currentTotalVnd, goal.totalGoalVnd);
  const reached = new Set(goal.checkpointStates.map((s) => s.checkpointId));
  return (
    <section
      className={`kv-goal kv-goal--progress${theme.showCard ? " kv-goal--card" : ""}`}
      data-template={theme.template}
      data-background={theme.background}
      data-ornament={look.design.ornament}
      data-testid="goal-progress"
      style={look.style}
    >
      {ORNAMENTS[look.design.ornament]()}
      <div className="kv-goal__head">
        <span className="kv-goal__current">{formatVnd(goal.currentTotalVnd, language)}</span>
        <span className="kv-goal__total">/ {formatVnd(goal.totalGoalVnd, language)}</span>
        <span className="kv-goal__percent">{t("goalsOverlay.percent", { percent: percent.toFixed(percent >= 100 ? 0 : 1) })}</span>
      </div>
      <div className="kv-goal__bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)}>
        <div className="kv-goal__track">
          <div className="kv-goal__fill" style={{ width: `${percent}%` }} />
        </div>
        {goal.checkpoints.map((c) => (
          <span
            key={c.id}
            className="kv-goal__mark"
            data-reached={reached.has(c.id)}
            style={{ left: `${goalPercent(c.amountVnd, goal.totalGoalVnd)}%` }}
          />
        ))}
      </div>
      {goal.checkpoints.length > 0 && (
        <ol className="kv-goal__captions" aria-label={t("goalsOverlay.checkpoints")}>
          {goal.checkpoints.map((c, index) => {
            const at = goalPercent(c.amountVnd, goal.totalGoalVnd);
            return (
              <li
                key={c.id}
                className="kv-goal__caption"
                data-reached={reached.has(c.id)}
                data-row={index % 2}
                style={{ "--at": at } as CSSProperties}
              >
                <span className="kv-goal__caption-mark" aria-hidden="true">
                  {reached.has(c.id) ? look.design.markReached : look.design.markPending}
                </span>
                <span className="kv-goal__caption-label">{c.label}</span>
                <span className="kv-goal__caption-amount">{formatVnd(c.amountVnd, language)}</span>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

function CheckpointsPart({ goal, pageIndex }: { goal: GoalProgress; pageIndex: number }) {
  const { t, language } = useI18n();
  const theme = goal.checkpointsTheme;
  const look = goalLook(theme, "checkpoints");
  const reached = new Set(goal.checkpointStates.map((s) => s.checkpointId));
  const perPage = Math.max(1, goal.itemsPerPage);
  const pages = Math.max(1, Math.ceil(goal.checkpoints.length / perPage));
  const current = pageIndex % pages;
  const shown = goal.checkpoints.slice(current * perPage, current * perPage + perPage);
  return (
    <section
      className={`kv-goal kv-goal--checkpoints${theme.showCard ? " kv-goal--card" : ""}`}
      data-template={theme.template}
      data-background={theme.background}
      data-ornament={look.design.ornament}
      data-testid="goal-checkpoints"
      style={look.style}
    >
      {ORNAMENTS[look.design.ornament]()}
      {shown.length === 0 ? (
        <p className="kv-goal__empty">{t("goalsOverlay.noCheckpoints")}</p>
      ) : (
        <ol className="kv-goal__list">
          {shown.map((c) => (
            <li key={c.id} className="kv-goal__step" data-reached={reached.has(c.id)}>
              <span className="kv-goal__tick" aria-hidden="true">
                {reached.has(c.id) ? look.design.markReached : look.design.markPending}
              </span>
              <span className="kv-goal__label">{c.label}</span>
              <span className="kv-goal__amount">{formatVnd(c.amountVnd, language)}</span>
            </li>
          ))}
        </ol>
      )}
      {pages > 1 && (
        <div className="kv-goal__pages" aria-label={t("goalsOverlay.page", { page: current + 1, pages })}>
          {Array.from({ length: pages }, (_, i) => (
            <span key={i} className="kv-goal__dot" data-current={i === current} />
          ))}
        </div>
      )}
    </section>
  );
}

/** The goal widget drawn from a document: the page and the dashboard's sample both use it. */
export function GoalView({ goal, part }: { goal: GoalProgress; part: GoalPart }) {
  const [pageIndex, setPageIndex] = useState(0);
  const pages = Math.max(1, Math.ceil(goal.checkpoints.length / Math.max(1, goal.itemsPerPage)));
  useEffect(() => {
    if (part !== "checkpoints" || pages <= 1) return;
    const timer = setInterval(() => setPageIndex((i) => (i + 1) % pages), Math.max(1, goal.secondsPerPage) * 1000);
    return () => clearInterval(timer);
  }, [part, pages, goal.secondsPerPage]);
  return part === "progress" ? <ProgressPart goal={goal} /> : <CheckpointsPart goal={goal} pageIndex={pageIndex} />;
}

/** The goal part a page names, or nothing while the goal is switched off. */
export function GoalsLayer({ page, onLanguage }: GoalsOverlayProps) {
  const goal = useOverlayMember<GoalProgress>(page, "goals", "goals.updated", onLanguage);
  return (
    <div className="kv-overlay__layer kv-goals-layer" data-enabled={goal?.enabled ?? false}>
      {goal?.enabled && <GoalView goal={goal} part={goalPartOf(page)} />}
    </div>
  );
}

export default function GoalsOverlay(props: GoalsOverlayProps) {
  const { t } = useI18n();
  const part = goalPartOf(props.page);
  return (
    <main
      className="kv-overlay kv-goals"
      aria-label={t(part === "progress" ? "goalsOverlay.progressPage" : "goalsOverlay.checkpointsPage")}
    >
      <GoalsLayer {...props} />
    </main>
  );
}
