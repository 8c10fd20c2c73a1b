import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useI18n } from "../lib/i18n";
import { formatVnd } from "../lib/money";
import { goalLook, type GoalDesign } from "../lib/goalDesigns";
import { goalPercent, type GoalProgress } from "../lib/overlayFeatures";
import type { UiLanguage } from "../lib/types";
import { placeCaptions } from "./goalCaptions";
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

/** An amount that may break only after a group mark, where a narrow page has no room for it on one line. */
function Amount({ text }: { text: string }) {
  return (
    <>
      {text.split(/(?<=[.,])/).map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {part}
        </Fragment>
      ))}
    </>
  );
}

const CAPTION_GAP_PX = 12;
const CAPTION_ROW_GAP_PX = 2;
/** A label given less than this many of its letters' size is left out: the amount alone reads better than "C…". */
const LEAST_LABEL_EM = 2.5;

/**
 * Places the bar's captions (goalCaptions.ts) from their measured sizes
 * whenever what they show changes (`shown`: their texts, reached states and
 * look; not the session total, which changes with every donation and moves
 * no caption), and again when the bar's width changes or a font arrives.
 * The sizes are layout pixels: the OBS page draws the widget scaled.
 */
function useCaptionPlaces(shown: string) {
  const list = useRef<HTMLOListElement | null>(null);
  const placedWidth = useRef(-1);
  const place = useCallback(() => {
    const ol = list.current;
    if (!ol || ol.clientWidth <= 0) return;
    const items = Array.from(ol.children) as HTMLElement[];
    const scale = ol.getBoundingClientRect().width / ol.offsetWidth || 1;
    const layout = (node: Element) => node.getBoundingClientRect().width / scale;
    for (const li of items) {
      li.style.width = "max-content";
      li.dataset.label = "whole";
    }
    const sizes = items.map((li) => {
      const label = li.querySelector(".kv-goal__caption-label");
      const whole = layout(li);
      const written = label ? layout(label) : 0;
      return { at: Number(li.dataset.at), fixed: Math.ceil(whole - written) + 1, label: Math.ceil(written) };
    });
    // A row is as tall as the tallest caption's letters, marks above and below them included.
    let rowHeight = 0;
    const range = document.createRange();
    for (const li of items) {
      range.selectNodeContents(li);
      rowHeight = Math.max(rowHeight, li.offsetHeight, Math.ceil(range.getBoundingClientRect().height / scale));
    }
    const fontPx = parseFloat(getComputedStyle(ol).fontSize) || 16;
    const { places, rows } = placeCaptions(sizes, { width: ol.clientWidth, gap: CAPTION_GAP_PX, leastLabel: LEAST_LABEL_EM * fontPx });
    items.forEach((li, i) => {
      const at = places[i];
      li.style.width = `${at.width}px`;
      li.style.transform = `translateX(${at.left}px)`;
      li.style.top = `${at.row * (rowHeight + CAPTION_ROW_GAP_PX)}px`;
      li.dataset.label = at.label <= 0 ? "hidden" : at.label < sizes[i].label ? "cut" : "whole";
    });
    ol.style.height = `${rows * rowHeight + Math.max(0, rows - 1) * CAPTION_ROW_GAP_PX}px`;
    placedWidth.current = ol.clientWidth;
  }, []);
  useLayoutEffect(place, [place, shown]);
  useEffect(() => {
    const ol = list.current;
    if (!ol) return;
    let frame = 0;
    // Placed on the next frame: placing sets the list's height, which a
    // resize callback must not change in its own turn.
    const later = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(place);
    };
    const observer = new ResizeObserver(() => {
      if (ol.clientWidth !== placedWidth.current) later();
    });
    observer.observe(ol);
    document.fonts?.addEventListener("loadingdone", later);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      document.fonts?.removeEventListener("loadingdone", later);
    };
  }, [place]);
  return list;
}

function ProgressPart({ goal }: { goal: GoalProgress }) {
  const { t, language } = useI18n();
  const theme = goal.progressTheme;
  const look = goalLook(theme, "progress");
  const percent = goalPercent(goal.currentTotalVnd, goal.totalGoalVnd);
  const reached = new Set(goal.checkpointStates.map((s) => s.checkpointId));
  const captions = useCaptionPlaces(JSON.stringify([language, goal.totalGoalVnd, goal.checkpoints, [...reached].sort(), theme]));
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
        <span className="kv-goal__current">
          <Amount text={formatVnd(goal.currentTotalVnd, language)} />
        </span>
        <span className="kv-goal__total">
          / <Amount text={formatVnd(goal.totalGoalVnd, language)} />
        </span>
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
        <ol ref={captions} className="kv-goal__captions" aria-label={t("goalsOverlay.checkpoints")}>
          {goal.checkpoints.map((c) => {
            const at = goalPercent(c.amountVnd, goal.totalGoalVnd);
            return (
              <li
                key={c.id}
                className="kv-goal__caption"
                data-reached={reached.has(c.id)}
                data-at={at}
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
