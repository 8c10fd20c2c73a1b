// The dashboard's editors of the spin wheel, the goal and the leaderboard
// with its ticker. Each reads its document from its route, edits a draft and
// saves the whole document; the program's answer (the normal form) replaces
// the draft, so generated ids and canonical amounts show at once.
import { useCallback, useEffect, useState } from "react";
import { errorMessage, request } from "../../lib/api";
import { useI18n } from "../../lib/i18n";
import { formatVnd } from "../../lib/money";
import type {
  GoalProgress,
  Leaderboard,
  SpinHistoryEntry,
  SpinRecord,
  SpinWheel,
  SpinWheelSettings,
} from "../../lib/overlayFeatures";
import { ActionStatus, Field, useAction } from "../../dashboard/hooks";
import "./overlay-features.css";

const WHEEL_TEMPLATES = ["classic", "neon", "carnival", "kawaii", "cyber", "royal", "glass", "retro"];
const GOAL_TEMPLATES = ["neon", "clean", "ocean", "warm", "forest", "sakura", "cyber", "custom"];
const GOAL_ACCENTS = ["gold", "bronze", "brown", "orange", "tomato", "red", "ruby", "crimson", "pink", "plum", "purple",
  "violet", "iris", "indigo", "blue", "cyan", "teal", "jade", "green", "grass", "sky", "mint", "lime", "yellow", "amber"];
const BOARD_TEMPLATES = ["broadcast", "townhouse", "barn", "storefront", "metro", "modern", "arcade", "royal",
  "scoreboard", "newspaper", "glass", "cyber", "festival", "racing", "constellation", "minimal", "kawaii", "manga",
  "winxp", "magical", "bento", "vhs", "mecha", "shrine"];

/** A document read from its route, with the load error to show instead. */
function useDocument<T>(path: string): [T | null, (doc: T) => void, string | null, () => Promise<void>] {
  const { t } = useI18n();
  const [doc, setDoc] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      setDoc(await request<T>("GET", path));
      setError(null);
    } catch (e) {
      setError(errorMessage(e, t("errors.network")));
    }
  }, [path, t]);
  useEffect(() => {
    void load();
  }, [load]);
  return [doc, setDoc, error, load];
}

function Select({ label, value, options, onChange }: { label: string; value: string; options: string[]; onChange: (v: string) => void }) {
  return (
    <label className="kv-field kv-field--narrow">
      <span>{label}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    </label>
  );
}

function Check({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="kv-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function newWheel(threshold: string): SpinWheel {
  return {
    id: "",
    enabled: true,
    mergeAdjacentSlots: false,
    thresholdVnd: threshold,
    items: [{ id: "", label: "Quà 1", weight: 1, color: "#FF6B6B" }],
  };
}

// ---- Spin wheel -------------------------------------------------------------

export function SpinWheelPanel() {
  const { t, language } = useI18n();
  const action = useAction();
  const [doc, setDoc, error] = useDocument<SpinWheelSettings>("/api/settings/spinwheel");
  const [history, setHistory] = useState<SpinHistoryEntry[]>([]);
  const loadHistory = useCallback(async () => {
    try {
      setHistory((await request<{ items: SpinHistoryEntry[] }>("GET", "/api/spinwheel/history")).items);
    } catch {
      setHistory([]);
    }
  }, []);
  useEffect(() => {
    void loadHistory();
  }, [loadHistory]);

  if (!doc) return <section className="kv-card" id="spinwheel"><h2>{t("spinwheel.heading")}</h2>{error && <p className="kv-status__error">{error}</p>}</section>;
  const setWheel = (index: number, wheel: SpinWheel) => setDoc({ ...doc, wheels: doc.wheels.map((w, i) => (i === index ? wheel : w)) });
  const save = () =>
    action.run(async () => {
      setDoc(await request<SpinWheelSettings>("PUT", "/api/settings/spinwheel", { json: doc }));
      return t("common.saved");
    });
  const preview = (id: string) =>
    action.run(async () => {
      const answer = await request<{ trigger: SpinRecord }>("POST", `/api/spinwheel/${encodeURIComponent(id)}/preview`);
      return t("spinwheel.previewed", { label: answer.trigger.selectedItemLabel });
    });

  return (
    <section className="kv-card kv-overlay-feature" id="spinwheel" aria-labelledby="kv-spinwheel-heading">
      <h2 id="kv-spinwheel-heading">{t("spinwheel.heading")}</h2>
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save().then(loadHistory);
        }}
      >
        <Check label={t("spinwheel.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
        <Check label={t("spinwheel.sync")} checked={doc.syncWithNotifications} onChange={(v) => setDoc({ ...doc, syncWithNotifications: v })} />
        <Field
          narrow
          label={t("spinwheel.hold")}
          type="number"
          min={1}
          max={30}
          value={doc.resultHoldSeconds}
          onChange={(e) => setDoc({ ...doc, resultHoldSeconds: Number(e.target.value) })}
        />
        <Select
          label={t("spinwheel.template")}
          value={doc.appearance.template ?? "classic"}
          options={WHEEL_TEMPLATES}
          onChange={(v) => setDoc({ ...doc, appearance: { ...doc.appearance, template: v } })}
        />
        {doc.wheels.map((wheel, index) => (
          <fieldset key={wheel.id || `new-${index}`} className="kv-fieldset kv-wheel" data-wheel-id={wheel.id}>
            <legend>{t("spinwheel.wheel", { index: index + 1 })}</legend>
            <Check label={t("spinwheel.wheelEnabled")} checked={wheel.enabled} onChange={(v) => setWheel(index, { ...wheel, enabled: v })} />
            <Field narrow label={t("spinwheel.threshold")} value={wheel.thresholdVnd} onChange={(e) => setWheel(index, { ...wheel, thresholdVnd: e.target.value })} />
            {wheel.items.map((item, i) => (
              <div key={item.id || `item-${i}`} className="kv-wheel__item">
                <Field
                  label={t("spinwheel.label")}
                  maxLength={120}
                  value={item.label}
                  onChange={(e) => setWheel(index, { ...wheel, items: wheel.items.map((it, j) => (j === i ? { ...it, label: e.target.value } : it)) })}
                />
                <Field
                  narrow
                  label={t("spinwheel.weight")}
                  type="number"
                  min={1}
                  max={100}
                  value={item.weight}
                  onChange={(e) => setWheel(index, { ...wheel, items: wheel.items.map((it, j) => (j === i ? { ...it, weight: Number(e.target.value) } : it)) })}
                />
                <Field
                  narrow
                  label={t("spinwheel.color")}
                  type="color"
                  value={item.color.toLowerCase()}
                  onChange={(e) => setWheel(index, { ...wheel, items: wheel.items.map((it, j) => (j === i ? { ...it, color: e.target.value } : it)) })}
                />
                <button type="button" className="kv-btn" onClick={() => setWheel(index, { ...wheel, items: wheel.items.filter((_, j) => j !== i) })}>
                  {t("common.delete")}
                </button>
              </div>
            ))}
            <div className="kv-actions">
              <button
                type="button"
                className="kv-btn"
                onClick={() => setWheel(index, { ...wheel, items: [...wheel.items, { id: "", label: `Quà ${wheel.items.length + 1}`, weight: 1, color: "#4DABF7" }] })}
              >
                {t("spinwheel.addItem")}
              </button>
              {wheel.id && (
                <button type="button" className="kv-btn" data-preview={wheel.id} disabled={action.busy} onClick={() => void preview(wheel.id)}>
                  {t("spinwheel.preview")}
                </button>
              )}
              <button type="button" className="kv-btn" onClick={() => setDoc({ ...doc, wheels: doc.wheels.filter((_, j) => j !== index) })}>
                {t("spinwheel.removeWheel")}
              </button>
            </div>
          </fieldset>
        ))}
        <div className="kv-actions">
          <button type="button" className="kv-btn" onClick={() => setDoc({ ...doc, wheels: [...doc.wheels, newWheel(String((doc.wheels.length + 1) * 50000))] })}>
            {t("spinwheel.addWheel")}
          </button>
          <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
            {t("spinwheel.save")}
          </button>
        </div>
      </form>
      <ActionStatus action={action} />
      <h3>{t("spinwheel.history")}</h3>
      {history.length === 0 ? (
        <p>{t("spinwheel.historyEmpty")}</p>
      ) : (
        <table className="kv-table" data-testid="spin-history">
          <thead>
            <tr>
              <th>{t("spinwheel.when")}</th>
              <th>{t("spinwheel.donor")}</th>
              <th>{t("spinwheel.amount")}</th>
              <th>{t("spinwheel.prize")}</th>
            </tr>
          </thead>
          <tbody>
            {history.map((h) => (
              <tr key={h.id}>
                <td>{new Date(h.createdAt).toLocaleString(language)}</td>
                <td>{h.donorName ?? t("events.anonymous")}</td>
                <td>{formatVnd(h.amountVnd, language)}</td>
                <td>{h.selectedItemLabel}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

// ---- Goals ------------------------------------------------------------------

type GoalDoc = Omit<GoalProgress, "currentTotalVnd" | "checkpointStates">;

export function GoalsPanel() {
  const { t, language } = useI18n();
  const action = useAction();
  const [doc, setDoc, error] = useDocument<GoalProgress>("/api/settings/goals");
  if (!doc) return <section className="kv-card" id="goals"><h2>{t("goals.heading")}</h2>{error && <p className="kv-status__error">{error}</p>}</section>;
  const reached = new Set(doc.checkpointStates.map((s) => s.checkpointId));
  const save = () =>
    action.run(async () => {
      const { currentTotalVnd: _total, checkpointStates: _states, ...body } = doc;
      setDoc(await request<GoalProgress>("PUT", "/api/settings/goals", { json: body as GoalDoc }));
      return t("common.saved");
    });
  return (
    <section className="kv-card kv-overlay-feature" id="goals" aria-labelledby="kv-goals-heading">
      <h2 id="kv-goals-heading">{t("goals.heading")}</h2>
      <p data-testid="goal-current">{t("goals.current", { amount: formatVnd(doc.currentTotalVnd, language) })}</p>
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <Check label={t("goals.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
        <Field narrow label={t("goals.total")} value={doc.totalGoalVnd} onChange={(e) => setDoc({ ...doc, totalGoalVnd: e.target.value })} />
        <Field narrow label={t("goals.itemsPerPage")} type="number" min={1} max={12} value={doc.itemsPerPage} onChange={(e) => setDoc({ ...doc, itemsPerPage: Number(e.target.value) })} />
        <Field narrow label={t("goals.secondsPerPage")} type="number" min={1} max={300} value={doc.secondsPerPage} onChange={(e) => setDoc({ ...doc, secondsPerPage: Number(e.target.value) })} />
        <Select
          label={t("goals.template")}
          value={doc.progressTheme.template}
          options={GOAL_TEMPLATES}
          onChange={(v) => setDoc({ ...doc, progressTheme: { ...doc.progressTheme, template: v }, checkpointsTheme: { ...doc.checkpointsTheme, template: v } })}
        />
        <Select
          label={t("goals.accent")}
          value={doc.progressTheme.accent}
          options={GOAL_ACCENTS}
          onChange={(v) => setDoc({ ...doc, progressTheme: { ...doc.progressTheme, accent: v }, checkpointsTheme: { ...doc.checkpointsTheme, accent: v } })}
        />
        <fieldset className="kv-fieldset">
          <legend>{t("goals.checkpoints")}</legend>
          {doc.checkpoints.map((c, i) => (
            <div key={c.id} className="kv-wheel__item" data-reached={reached.has(c.id)}>
              <Field
                narrow
                label={t("goals.checkpointAmount")}
                value={c.amountVnd}
                onChange={(e) => setDoc({ ...doc, checkpoints: doc.checkpoints.map((x, j) => (j === i ? { ...x, amountVnd: e.target.value } : x)) })}
              />
              <Field
                label={t("goals.checkpointLabel")}
                maxLength={160}
                value={c.label}
                onChange={(e) => setDoc({ ...doc, checkpoints: doc.checkpoints.map((x, j) => (j === i ? { ...x, label: e.target.value } : x)) })}
              />
              {reached.has(c.id) && <span className="kv-badge">{t("goals.reached")}</span>}
              <button type="button" className="kv-btn" onClick={() => setDoc({ ...doc, checkpoints: doc.checkpoints.filter((_, j) => j !== i) })}>
                {t("common.delete")}
              </button>
            </div>
          ))}
          <button
            type="button"
            className="kv-btn"
            onClick={() =>
              setDoc({
                ...doc,
                checkpoints: [...doc.checkpoints, { id: `cp-${Date.now().toString(36)}`, amountVnd: "100000", label: `Mốc ${doc.checkpoints.length + 1}` }],
              })
            }
          >
            {t("goals.addCheckpoint")}
          </button>
        </fieldset>
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("goals.save")}
        </button>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}

// ---- Leaderboard and ticker -------------------------------------------------

export function LeaderboardPanel() {
  const { t, language } = useI18n();
  const action = useAction();
  const [doc, setDoc, error] = useDocument<Leaderboard>("/api/settings/leaderboard");
  if (!doc) return <section className="kv-card" id="leaderboard"><h2>{t("leaderboard.heading")}</h2>{error && <p className="kv-status__error">{error}</p>}</section>;
  const save = () =>
    action.run(async () => {
      const { entries: _entries, ...body } = doc;
      setDoc(await request<Leaderboard>("PUT", "/api/settings/leaderboard", { json: body }));
      return t("common.saved");
    });
  const ticker = doc.ticker;
  return (
    <section className="kv-card kv-overlay-feature" id="leaderboard" aria-labelledby="kv-leaderboard-heading">
      <h2 id="kv-leaderboard-heading">{t("leaderboard.heading")}</h2>
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <Check label={t("leaderboard.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
        <Field label={t("leaderboard.title")} maxLength={80} value={doc.title} onChange={(e) => setDoc({ ...doc, title: e.target.value })} />
        <Field narrow label={t("leaderboard.topN")} type="number" min={3} max={30} value={doc.topN} onChange={(e) => setDoc({ ...doc, topN: Number(e.target.value) })} />
        <Select
          label={t("leaderboard.template")}
          value={String(doc.theme.template)}
          options={BOARD_TEMPLATES}
          onChange={(v) => setDoc({ ...doc, theme: { ...doc.theme, template: v } })}
        />
        <Select label={t("leaderboard.mode")} value={String(doc.theme.mode)} options={["dark", "light"]} onChange={(v) => setDoc({ ...doc, theme: { ...doc.theme, mode: v } })} />
        <fieldset className="kv-fieldset">
          <legend>{t("leaderboard.ticker")}</legend>
          <Check label={t("leaderboard.tickerEnabled")} checked={ticker.enabled} onChange={(v) => setDoc({ ...doc, ticker: { ...ticker, enabled: v } })} />
          <Field label={t("leaderboard.tickerTitle")} maxLength={80} value={ticker.title} onChange={(e) => setDoc({ ...doc, ticker: { ...ticker, title: e.target.value } })} />
          <Select
            label={t("leaderboard.tickerPosition")}
            value={ticker.position}
            options={["top", "bottom"]}
            onChange={(v) => setDoc({ ...doc, ticker: { ...ticker, position: v === "top" ? "top" : "bottom" } })}
          />
          <Field
            narrow
            label={t("leaderboard.tickerSpeed")}
            type="number"
            min={20}
            max={400}
            value={ticker.speedPxPerSecond}
            onChange={(e) => setDoc({ ...doc, ticker: { ...ticker, speedPxPerSecond: Number(e.target.value) } })}
          />
          <Check label={t("leaderboard.tickerAmounts")} checked={ticker.showAmounts} onChange={(v) => setDoc({ ...doc, ticker: { ...ticker, showAmounts: v } })} />
        </fieldset>
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("leaderboard.save")}
        </button>
      </form>
      <ActionStatus action={action} />
      <h3>{t("leaderboard.standings")}</h3>
      {doc.entries.length === 0 ? (
        <p>{t("leaderboard.empty")}</p>
      ) : (
        <ol className="kv-standings" data-testid="leaderboard-standings">
          {doc.entries.map((e) => (
            <li key={e.donorKey}>
              <span>{e.donorName}</span> <strong>{formatVnd(e.totalVnd, language)}</strong> ({e.eventCount})
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
