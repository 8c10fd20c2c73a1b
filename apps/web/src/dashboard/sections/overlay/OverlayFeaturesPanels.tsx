// The dashboard's editors of the spin wheel, the goal and the leaderboard
// with its ticker. Each reads its document from its route, edits a draft,
// shows the draft drawn by the widget's own renderer, and saves the whole
// document; the program's answer (the normal form) replaces the draft, so
// generated ids and canonical amounts show at once.
import { useCallback, useEffect, useId, useState } from "react";
import { FontPicker } from "../../../components/FontPicker";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
import { readVnd, VndField, vndOrTyped } from "../../VndField";
import { WidgetSample } from "../../WidgetSample";
import { GOALS, LEADERBOARD, SPIN_WHEEL } from "../../../generated/documentRules";
import { request } from "../../../lib/api";
import { bounds } from "../../../lib/documentRules";
import { BOARD_BACKGROUNDS, BOARD_TEMPLATE_NAMES, suggestedColors } from "../../../lib/boardDesigns";
import { GOAL_ACCENTS, GOAL_ACCENT_NAMES, GOAL_BACKGROUNDS, GOAL_GRAYS, GOAL_GRAY_NAMES, GOAL_TEMPLATE_NAMES } from "../../../lib/goalDesigns";
import { useI18n, type Translate } from "../../../lib/i18n";
import { formatVnd } from "../../../lib/money";
import {
  refusalSentence,
  type GoalProgress,
  type GoalTheme,
  type Leaderboard,
  type LeaderboardEntry,
  type SpinHistoryEntry,
  type SpinRecord,
  type SpinWheel,
  type SpinWheelItem,
  type SpinWheelSettings,
} from "../../../lib/overlayFeatures";
import { APPEARANCE_PARTS, WHEEL_TEMPLATE_NAMES } from "../../../lib/wheelDesigns";
import { GoalView, type GoalPart } from "../../../overlays/GoalsOverlay";
import { BoardView, TickerView } from "../../../overlays/LeaderboardOverlay";
import { WheelView } from "../../../overlays/wheelParts";
import "./overlay-features.css";

function useExplained(): <T>(work: Promise<T>) => Promise<T> {
  const { t } = useI18n();
  return useCallback(
    <T,>(work: Promise<T>) =>
      work.catch((e: unknown) => {
        const sentence = refusalSentence(e, t);
        throw sentence ? new Error(sentence) : e;
      }),
    [t],
  );
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isSpinSettings = (v: unknown): v is SpinWheelSettings => isObject(v) && Array.isArray(v.wheels) && isObject(v.appearance);
const isGoal = (v: unknown): v is GoalProgress => isObject(v) && Array.isArray(v.checkpoints) && typeof v.totalGoalVnd === "string";
const isBoard = (v: unknown): v is Leaderboard => isObject(v) && isObject(v.theme) && isObject(v.ticker) && Array.isArray(v.entries);

interface Option {
  value: string;
  label: string;
  description?: string;
  swatch?: string;
}

function Select({ label, value, options, onChange }: { label: string; value: string; options: Option[]; onChange: (v: string) => void }) {
  const id = useId();
  return (
    <div className="kv-field kv-field--narrow">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

/** A group of radio choices drawn as tiles (with a description) or chips (with a swatch). */
function Choices({ legend, value, options, onChange, kind }: { legend: string; value: string; options: Option[]; onChange: (v: string) => void; kind: "tiles" | "chips" }) {
  const name = useId();
  return (
    <fieldset className={`kv-choices kv-choices--${kind}`}>
      <legend>{legend}</legend>
      {options.map((o) => (
        <label key={o.value} className="kv-choice" data-checked={o.value === value}>
          <input type="radio" name={name} value={o.value} checked={o.value === value} onChange={() => onChange(o.value)} />
          {o.swatch && <span className="kv-choice__swatch" style={{ background: o.swatch }} aria-hidden="true" />}
          <span className="kv-choice__name">{o.label}</span>
          {o.description && <span className="kv-choice__description">{o.description}</span>}
        </label>
      ))}
    </fieldset>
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

function ColorField({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return <Field narrow label={label} type="color" value={value.toLowerCase()} onChange={(e) => onChange(e.target.value)} />;
}

/** A colour that may be left to the palette: unticked, the stored value is empty. */
function OptionalColor({ label, value, fallback, onChange }: { label: string; value: string; fallback: string; onChange: (v: string) => void }) {
  const { t } = useI18n();
  const id = useId();
  return (
    <div className="kv-field kv-field--narrow kv-optional-color">
      <label htmlFor={id}>{label}</label>
      <span className="kv-optional-color__row">
        <input type="checkbox" aria-label={`${label}: ${t("widgets.ownColor")}`} checked={value !== ""} onChange={(e) => onChange(e.target.checked ? fallback : "")} />
        <input id={id} type="color" disabled={value === ""} value={(value || fallback).toLowerCase()} onChange={(e) => onChange(e.target.value)} />
      </span>
    </div>
  );
}

function NumberField({ label, value, min, max, onChange }: { label: string; value: number; min: number; max: number; onChange: (v: number) => void }) {
  return <Field narrow label={label} type="number" required min={min} max={max} step={1} value={value} onChange={(e) => onChange(Number(e.target.value))} />;
}

function FontField({ label, value, maxLength, onChange }: { label: string; value: string; maxLength: number; onChange: (v: string) => void }) {
  const id = useId();
  return (
    <div className="kv-field">
      <label htmlFor={id}>{label}</label>
      <FontPicker id={id} value={value} maxLength={maxLength} onChange={onChange} />
    </div>
  );
}

/** The draft drawn as OBS will draw it, on a checkerboard that stands for the stream behind. */
function OffNote({ on }: { on: boolean }) {
  const { t } = useI18n();
  return on ? null : <p className="kv-hint">{t("widgets.offHint")}</p>;
}

// ---- Spin wheel -------------------------------------------------------------

function newWheel(threshold: string, t: Translate): SpinWheel {
  return {
    id: "",
    enabled: true,
    mergeAdjacentSlots: false,
    thresholdVnd: threshold,
    items: [{ id: "", label: t("spinwheel.samplePrize", { index: 1 }), weight: 1, color: "#FF6B6B" }],
  };
}

const SAMPLE_COLORS = ["#E8590C", "#1C7ED6", "#2F9E44", "#AE3EC9", "#F59F00", "#E03131"];

export function SpinWheelPanel() {
  const { t, language } = useI18n();
  const action = useAction();
  const explained = useExplained();
  const program = useProgramDocument<SpinWheelSettings>(() => request("GET", "/api/settings/spinwheel"), "spinwheel.settings_updated", { accepts: isSpinSettings });
  const { draft: doc, setDraft: setDoc, loadError: error } = program;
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
  const setItem = (index: number, wheel: SpinWheel, i: number, item: Partial<SpinWheelItem>) =>
    setWheel(index, { ...wheel, items: wheel.items.map((it, j) => (j === i ? { ...it, ...item } : it)) });
  const setAppearance = (key: string, word: string) => setDoc({ ...doc, appearance: { ...doc.appearance, [key]: word } });
  const save = () =>
    action.run(async () => {
      // Thresholds are read as the streamer typed them ("50.000"), as their boxes say.
      const body = {
        ...doc,
        wheels: doc.wheels.map((w, i) => ({ ...w, thresholdVnd: readVnd(w.thresholdVnd, "whole", `${t("spinwheel.wheel", { index: i + 1 })} – ${t("spinwheel.threshold")}`, t) })),
      };
      if (!(await program.save(() => explained(request<SpinWheelSettings>("PUT", "/api/settings/spinwheel", { json: body }))))) return;
      return t("common.saved");
    });
  const preview = (id: string) =>
    action.run(async () => {
      const answer = await explained(request<{ trigger: SpinRecord }>("POST", `/api/spinwheel/${encodeURIComponent(id)}/preview`));
      return t("spinwheel.previewed", { label: answer.trigger.selectedItemLabel });
    });
  const first = doc.wheels.find((w) => w.items.length > 0);
  const sampleItems = first?.items ?? SAMPLE_COLORS.slice(0, 4).map((color, i) => ({ id: `s${i}`, label: t("spinwheel.samplePrize", { index: i + 1 }), weight: i === 0 ? 2 : 1, color }));
  const templateOptions = WHEEL_TEMPLATE_NAMES.map((name) => ({
    value: name,
    label: t(`spinwheel.template.${name}`),
    description: t(`spinwheel.template.${name}.description`),
  }));

  return (
    <section className="kv-card kv-card--wide kv-overlay-feature" id="spinwheel" aria-labelledby="kv-spinwheel-heading">
      <h2 id="kv-spinwheel-heading">{t("spinwheel.heading")}</h2>
      <NewerCopyNotice newer={program.newer && !action.busy} onTake={program.takeNewer} />
      <OffNote on={doc.enabled} />
      <form
        className="kv-form kv-widget-editor"
        onSubmit={(e) => {
          e.preventDefault();
          void save().then(loadHistory);
        }}
      >
        <div className="kv-widget-editor__main">
          <div className="kv-widget-editor__row">
            <Check label={t("spinwheel.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
            <Check label={t("spinwheel.sync")} checked={doc.syncWithNotifications} onChange={(v) => setDoc({ ...doc, syncWithNotifications: v })} />
            <NumberField label={t("spinwheel.hold")} {...bounds(SPIN_WHEEL.settings.resultHoldSeconds)} value={doc.resultHoldSeconds} onChange={(v) => setDoc({ ...doc, resultHoldSeconds: v })} />
          </div>
          <Choices kind="tiles" legend={t("spinwheel.template")} value={doc.appearance.template ?? "classic"} options={templateOptions} onChange={(v) => setAppearance("template", v)} />
          <fieldset className="kv-fieldset kv-widget-editor__row">
            <legend>{t("spinwheel.parts")}</legend>
            {APPEARANCE_PARTS.slice(1).map(([key, words]) => (
              <Select
                key={key}
                label={t(`spinwheel.${key}`)}
                value={doc.appearance[key] ?? words[0]}
                options={words.map((w) => ({ value: w, label: t(`spinwheel.${key}.${w}`) }))}
                onChange={(v) => setAppearance(key, v)}
              />
            ))}
          </fieldset>
          {doc.wheels.map((wheel, index) => (
            <fieldset key={wheel.id || `new-${index}`} className="kv-fieldset kv-wheel" data-wheel-id={wheel.id}>
              <legend>{t("spinwheel.wheel", { index: index + 1 })}</legend>
              <div className="kv-widget-editor__row">
                <Check label={t("spinwheel.wheelEnabled")} checked={wheel.enabled} onChange={(v) => setWheel(index, { ...wheel, enabled: v })} />
                <Check label={t("spinwheel.merge")} checked={wheel.mergeAdjacentSlots} onChange={(v) => setWheel(index, { ...wheel, mergeAdjacentSlots: v })} />
                <VndField narrow label={t("spinwheel.threshold")} required value={wheel.thresholdVnd} onChange={(text) => setWheel(index, { ...wheel, thresholdVnd: text })} />
              </div>
              {wheel.items.map((item, i) => (
                <div key={item.id || `item-${i}`} className="kv-wheel__item">
                  <Field label={t("spinwheel.label")} required maxLength={SPIN_WHEEL.item.label.max} value={item.label} onChange={(e) => setItem(index, wheel, i, { label: e.target.value })} />
                  <NumberField label={t("spinwheel.weight")} {...bounds(SPIN_WHEEL.item.weight)} value={item.weight} onChange={(v) => setItem(index, wheel, i, { weight: v })} />
                  <ColorField label={t("spinwheel.color")} value={item.color} onChange={(v) => setItem(index, wheel, i, { color: v })} />
                  <button type="button" className="kv-btn" onClick={() => setWheel(index, { ...wheel, items: wheel.items.filter((_, j) => j !== i) })}>
                    {t("common.delete")}
                  </button>
                </div>
              ))}
              <div className="kv-actions">
                <button
                  type="button"
                  className="kv-btn"
                  disabled={wheel.items.length >= SPIN_WHEEL.wheel.items.max}
                  onClick={() =>
                    setWheel(index, {
                      ...wheel,
                      items: [...wheel.items, { id: "", label: t("spinwheel.samplePrize", { index: wheel.items.length + 1 }), weight: 1, color: SAMPLE_COLORS[wheel.items.length % SAMPLE_COLORS.length] }],
                    })
                  }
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
            <button
              type="button"
              className="kv-btn"
              disabled={doc.wheels.length >= SPIN_WHEEL.settings.wheels.max}
              onClick={() => setDoc({ ...doc, wheels: [...doc.wheels, newWheel(String((doc.wheels.length + 1) * 50000), t)] })}
            >
              {t("spinwheel.addWheel")}
            </button>
            <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
              {t("spinwheel.save")}
            </button>
          </div>
        </div>
        <WidgetSample testId="spinwheel-sample" note={t(first ? "spinwheel.sampleNote" : "spinwheel.sampleNoteDefault")}>
          <div className="kv-widget-sample__wheel">
            <WheelView items={sampleItems} merge={first?.mergeAdjacentSlots ?? false} appearance={doc.appearance} label={t("spinOverlay.wheel")} />
          </div>
        </WidgetSample>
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

function GoalThemeEditor({ theme, onChange }: { theme: GoalTheme; onChange: (theme: GoalTheme) => void }) {
  const { t } = useI18n();
  const set = (patch: Partial<GoalTheme>) => onChange({ ...theme, ...patch });
  const light = theme.mode === "light";
  const grays = GOAL_GRAYS[theme.gray as keyof typeof GOAL_GRAYS] ?? GOAL_GRAYS.mauve;
  const accent = GOAL_ACCENTS[theme.accent as keyof typeof GOAL_ACCENTS] ?? GOAL_ACCENTS.pink;
  return (
    <>
      <Choices
        kind="tiles"
        legend={t("goals.template")}
        value={theme.template}
        options={GOAL_TEMPLATE_NAMES.map((name) => ({ value: name, label: t(`goals.template.${name}`), description: t(`goals.template.${name}.description`) }))}
        onChange={(v) => set({ template: v })}
      />
      <div className="kv-widget-editor__row">
        <Choices kind="chips" legend={t("widgets.mode")} value={theme.mode} options={["dark", "light"].map((m) => ({ value: m, label: t(`widgets.mode.${m}`) }))} onChange={(v) => set({ mode: v })} />
        <Choices kind="chips" legend={t("widgets.background")} value={theme.background} options={GOAL_BACKGROUNDS.map((b) => ({ value: b, label: t(`widgets.background.${b}`) }))} onChange={(v) => set({ background: v })} />
      </div>
      <Choices
        kind="chips"
        legend={t("goals.accent")}
        value={theme.accent}
        options={GOAL_ACCENT_NAMES.map((name) => ({ value: name, label: t(`goals.accent.${name}`), swatch: GOAL_ACCENTS[name].solid }))}
        onChange={(v) => set({ accent: v })}
      />
      <Choices
        kind="chips"
        legend={t("goals.gray")}
        value={theme.gray}
        options={GOAL_GRAY_NAMES.map((name) => ({ value: name, label: t(`goals.gray.${name}`), swatch: (light ? GOAL_GRAYS[name].light : GOAL_GRAYS[name].dark).muted }))}
        onChange={(v) => set({ gray: v })}
      />
      <div className="kv-widget-editor__row">
        <OptionalColor label={t("goals.accentColor")} value={theme.accentColor} fallback={accent.solid} onChange={(v) => set({ accentColor: v })} />
        <OptionalColor label={t("goals.grayColor")} value={theme.grayColor} fallback={(light ? grays.light : grays.dark).muted} onChange={(v) => set({ grayColor: v })} />
        <OptionalColor label={t("goals.backgroundColor")} value={theme.backgroundColor} fallback={(light ? grays.light : grays.dark).base} onChange={(v) => set({ backgroundColor: v })} />
      </div>
      <div className="kv-widget-editor__row">
        <Check label={t("widgets.showCard")} checked={theme.showCard} onChange={(v) => set({ showCard: v })} />
      </div>
      <div className="kv-widget-editor__row">
        <FontField label={t("widgets.font")} maxLength={GOALS.theme.fontFamily.max} value={theme.fontFamily} onChange={(v) => set({ fontFamily: v })} />
        <NumberField label={t("goals.primarySize")} {...bounds(GOALS.theme.primaryFontSizePx)} value={theme.primaryFontSizePx} onChange={(v) => set({ primaryFontSizePx: v })} />
        <NumberField label={t("goals.secondarySize")} {...bounds(GOALS.theme.secondaryFontSizePx)} value={theme.secondaryFontSizePx} onChange={(v) => set({ secondaryFontSizePx: v })} />
      </div>
    </>
  );
}

export function GoalsPanel() {
  const { t, language } = useI18n();
  const action = useAction();
  const explained = useExplained();
  const [part, setPart] = useState<GoalPart>("progress");
  const program = useProgramDocument<GoalProgress>(() => request("GET", "/api/settings/goals"), "goals.updated", {
    accepts: isGoal,
    live: ["currentTotalVnd", "checkpointStates"],
  });
  const { draft: doc, setDraft: setDoc, loadError: error } = program;
  if (!doc) return <section className="kv-card" id="goals"><h2>{t("goals.heading")}</h2>{error && <p className="kv-status__error">{error}</p>}</section>;
  const reached = new Set(doc.checkpointStates.map((s) => s.checkpointId));
  const themeKey = part === "progress" ? "progressTheme" : "checkpointsTheme";
  const otherKey = part === "progress" ? "checkpointsTheme" : "progressTheme";
  const save = () =>
    action.run(async () => {
      const { currentTotalVnd: _total, checkpointStates: _states, ...settings } = doc;
      const body = {
        ...settings,
        totalGoalVnd: readVnd(doc.totalGoalVnd, "whole", t("goals.total"), t),
        checkpoints: doc.checkpoints.map((c, i) => ({ ...c, amountVnd: readVnd(c.amountVnd, "whole", `${t("goals.checkpointNumber", { index: i + 1 })} – ${t("goals.checkpointAmount")}`, t) })),
      };
      if (!(await program.save(() => explained(request<GoalProgress>("PUT", "/api/settings/goals", { json: body }))))) return;
      return t("common.saved");
    });
  return (
    <section className="kv-card kv-card--wide kv-overlay-feature" id="goals" aria-labelledby="kv-goals-heading">
      <h2 id="kv-goals-heading">{t("goals.heading")}</h2>
      <p data-testid="goal-current">{t("goals.current", { amount: formatVnd(doc.currentTotalVnd, language) })}</p>
      <NewerCopyNotice newer={program.newer && !action.busy} onTake={program.takeNewer} />
      <OffNote on={doc.enabled} />
      <form
        className="kv-form kv-widget-editor"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div className="kv-widget-editor__main">
          <div className="kv-widget-editor__row">
            <Check label={t("goals.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
            <VndField narrow label={t("goals.total")} required value={doc.totalGoalVnd} onChange={(text) => setDoc({ ...doc, totalGoalVnd: text })} />
            <NumberField label={t("goals.itemsPerPage")} {...bounds(GOALS.settings.itemsPerPage)} value={doc.itemsPerPage} onChange={(v) => setDoc({ ...doc, itemsPerPage: v })} />
            <NumberField label={t("goals.secondsPerPage")} {...bounds(GOALS.settings.secondsPerPage)} value={doc.secondsPerPage} onChange={(v) => setDoc({ ...doc, secondsPerPage: v })} />
          </div>
          <fieldset className="kv-fieldset">
            <legend>{t("goals.checkpoints")}</legend>
            {doc.checkpoints.map((c, i) => (
              <div key={c.id} className="kv-wheel__item" data-reached={reached.has(c.id)}>
                <VndField
                  narrow
                  label={t("goals.checkpointAmount")}
                  required
                  value={c.amountVnd}
                  onChange={(text) => setDoc({ ...doc, checkpoints: doc.checkpoints.map((x, j) => (j === i ? { ...x, amountVnd: text } : x)) })}
                />
                <Field
                  label={t("goals.checkpointLabel")}
                  required
                  maxLength={GOALS.checkpoint.label.max}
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
              disabled={doc.checkpoints.length >= GOALS.settings.checkpoints.max}
              onClick={() =>
                setDoc({
                  ...doc,
                  checkpoints: [...doc.checkpoints, { id: `cp-${Date.now().toString(36)}`, amountVnd: "100000", label: t("goals.newCheckpoint", { index: doc.checkpoints.length + 1 }) }],
                })
              }
            >
              {t("goals.addCheckpoint")}
            </button>
          </fieldset>
          <fieldset className="kv-fieldset">
            <legend>{t("widgets.look")}</legend>
            <Choices
              kind="chips"
              legend={t("goals.part")}
              value={part}
              options={(["progress", "checkpoints"] as const).map((p) => ({ value: p, label: t(`goals.part.${p}`) }))}
              onChange={(v) => setPart(v === "checkpoints" ? "checkpoints" : "progress")}
            />
            <GoalThemeEditor theme={doc[themeKey]} onChange={(theme) => setDoc({ ...doc, [themeKey]: theme })} />
            <button type="button" className="kv-btn" onClick={() => setDoc({ ...doc, [otherKey]: { ...doc[themeKey] } })}>
              {t("goals.copyTheme")}
            </button>
          </fieldset>
          <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
            {t("goals.save")}
          </button>
        </div>
        <WidgetSample testId="goal-sample">
          <GoalView
            goal={{ ...doc, totalGoalVnd: vndOrTyped(doc.totalGoalVnd, t), checkpoints: doc.checkpoints.map((c) => ({ ...c, amountVnd: vndOrTyped(c.amountVnd, t) })) }}
            part={part}
          />
        </WidgetSample>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}

// ---- Leaderboard and ticker -------------------------------------------------

function sampleEntries(t: Translate): LeaderboardEntry[] {
  return [
    ["sample1", "500000"],
    ["sample2", "250000"],
    ["sample3", "120000"],
  ].map(([key, total], i) => ({
    donorKey: key,
    donorName: t(`leaderboard.${key}`),
    totalVnd: total,
    eventCount: 3 - i,
    sources: ["manual"],
    lastDonationAt: "",
  }));
}

type Theme = Leaderboard["theme"];

export function LeaderboardPanel() {
  const { t, language } = useI18n();
  const action = useAction();
  const explained = useExplained();
  const program = useProgramDocument<Leaderboard>(() => request("GET", "/api/settings/leaderboard"), "leaderboard.updated", {
    accepts: isBoard,
    live: ["entries"],
  });
  const { draft: doc, setDraft: setDoc, loadError: error } = program;
  if (!doc) return <section className="kv-card" id="leaderboard"><h2>{t("leaderboard.heading")}</h2>{error && <p className="kv-status__error">{error}</p>}</section>;
  const theme = doc.theme;
  const ticker = doc.ticker;
  const str = (key: string) => String(theme[key] ?? "");
  const num = (key: string) => Number(theme[key] ?? 0);
  const setTheme = (patch: Theme) => setDoc({ ...doc, theme: { ...theme, ...patch } });
  const setTicker = (patch: Partial<Leaderboard["ticker"]>) => setDoc({ ...doc, ticker: { ...ticker, ...patch } });
  const save = () =>
    action.run(async () => {
      const { entries: _entries, ...body } = doc;
      if (!(await program.save(() => explained(request<Leaderboard>("PUT", "/api/settings/leaderboard", { json: body }))))) return;
      return t("common.saved");
    });
  const sample = doc.entries.length > 0 ? doc : { ...doc, entries: sampleEntries(t) };
  const color = (key: string) => <ColorField key={key} label={t(`leaderboard.${key}`)} value={str(key)} onChange={(v) => setTheme({ [key]: v })} />;
  const template = str("template");
  // A template brings its colours, to the board and to its ticker alike.
  const takeTemplate = (name: string, mode: string) => {
    const colors = suggestedColors(name, mode);
    setDoc({
      ...doc,
      theme: { ...theme, template: name, mode, ...colors },
      ticker: { ...ticker, titleColor: colors.rankColor, rankColor: colors.rankColor, nameColor: colors.nameColor },
    });
  };
  return (
    <section className="kv-card kv-card--wide kv-overlay-feature" id="leaderboard" aria-labelledby="kv-leaderboard-heading">
      <h2 id="kv-leaderboard-heading">{t("leaderboard.heading")}</h2>
      <NewerCopyNotice newer={program.newer && !action.busy} onTake={program.takeNewer} />
      <OffNote on={doc.enabled} />
      <form
        className="kv-form kv-widget-editor"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div className="kv-widget-editor__main">
          <div className="kv-widget-editor__row">
            <Check label={t("leaderboard.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
            <Field label={t("leaderboard.title")} required maxLength={LEADERBOARD.settings.title.max} value={doc.title} onChange={(e) => setDoc({ ...doc, title: e.target.value })} />
            <NumberField label={t("leaderboard.topN")} {...bounds(LEADERBOARD.settings.topN)} value={doc.topN} onChange={(v) => setDoc({ ...doc, topN: v })} />
          </div>
          <fieldset className="kv-fieldset">
            <legend>{t("widgets.look")}</legend>
            <div className="kv-widget-editor__row">
              <Select
                label={t("leaderboard.template")}
                value={template}
                options={BOARD_TEMPLATE_NAMES.map((name) => ({ value: name, label: t(`leaderboard.template.${name}`) }))}
                onChange={(v) => takeTemplate(v, str("mode"))}
              />
              <p className="kv-hint kv-widget-editor__description" data-testid="leaderboard-template-description">
                {t(`leaderboard.template.${template}.description`)}
              </p>
            </div>
            <div className="kv-widget-editor__row">
              <Choices
                kind="chips"
                legend={t("widgets.mode")}
                value={str("mode")}
                options={["dark", "light"].map((m) => ({ value: m, label: t(`widgets.mode.${m}`) }))}
                onChange={(v) => takeTemplate(template, v)}
              />
              <Choices
                kind="chips"
                legend={t("widgets.background")}
                value={str("background")}
                options={BOARD_BACKGROUNDS.map((b) => ({ value: b, label: t(`widgets.background.${b}`) }))}
                onChange={(v) => setTheme({ background: v })}
              />
              <Check label={t("widgets.showCard")} checked={theme.showCard === true} onChange={(v) => setTheme({ showCard: v })} />
            </div>
            <p className="kv-hint">{t("leaderboard.templateHint")}</p>
            <fieldset className="kv-fieldset kv-widget-editor__row">
              <legend>{t("leaderboard.colors")}</legend>
              {["accentColor", "secondaryColor", "grayColor", "backgroundColor", "titleColor", "nameColor", "rankColor", "amountColor"].map(color)}
              <button type="button" className="kv-btn" onClick={() => takeTemplate(template, str("mode"))}>
                {t("leaderboard.useTemplateColors")}
              </button>
            </fieldset>
            <fieldset className="kv-fieldset kv-widget-editor__row">
              <legend>{t("leaderboard.titleStyle")}</legend>
              <FontField label={t("leaderboard.titleFont")} maxLength={LEADERBOARD.theme.titleFontFamily.max} value={str("titleFontFamily")} onChange={(v) => setTheme({ titleFontFamily: v })} />
              <NumberField label={t("leaderboard.titleSize")} {...bounds(LEADERBOARD.theme.titleFontSizePx)} value={num("titleFontSizePx")} onChange={(v) => setTheme({ titleFontSizePx: v })} />
              <Check label={t("leaderboard.titleBold")} checked={theme.titleBold === true} onChange={(v) => setTheme({ titleBold: v })} />
              <Check label={t("leaderboard.titleItalic")} checked={theme.titleItalic === true} onChange={(v) => setTheme({ titleItalic: v })} />
              <Check label={t("leaderboard.titleUnderline")} checked={theme.titleUnderline === true} onChange={(v) => setTheme({ titleUnderline: v })} />
            </fieldset>
            <fieldset className="kv-fieldset kv-widget-editor__row">
              <legend>{t("leaderboard.rows")}</legend>
              <FontField label={t("leaderboard.rowFont")} maxLength={LEADERBOARD.theme.rowFontFamily.max} value={str("rowFontFamily")} onChange={(v) => setTheme({ rowFontFamily: v })} />
              <NumberField label={t("leaderboard.rankSize")} {...bounds(LEADERBOARD.theme.rankFontSizePx)} value={num("rankFontSizePx")} onChange={(v) => setTheme({ rankFontSizePx: v })} />
              <NumberField label={t("leaderboard.nameSize")} {...bounds(LEADERBOARD.theme.nameFontSizePx)} value={num("nameFontSizePx")} onChange={(v) => setTheme({ nameFontSizePx: v })} />
              <NumberField label={t("leaderboard.amountSize")} {...bounds(LEADERBOARD.theme.amountFontSizePx)} value={num("amountFontSizePx")} onChange={(v) => setTheme({ amountFontSizePx: v })} />
            </fieldset>
          </fieldset>
          <fieldset className="kv-fieldset">
            <legend>{t("leaderboard.ticker")}</legend>
            <p className="kv-hint">{t("leaderboard.tickerHint")}</p>
            <div className="kv-widget-editor__row">
              <Check label={t("leaderboard.tickerEnabled")} checked={ticker.enabled} onChange={(v) => setTicker({ enabled: v })} />
              <Field label={t("leaderboard.tickerTitle")} maxLength={LEADERBOARD.ticker.title.max} value={ticker.title} onChange={(e) => setTicker({ title: e.target.value })} />
              <Select
                label={t("leaderboard.tickerPosition")}
                value={ticker.position}
                options={[{ value: "top", label: t("leaderboard.tickerTop") }, { value: "bottom", label: t("leaderboard.tickerBottom") }]}
                onChange={(v) => setTicker({ position: v === "top" ? "top" : "bottom" })}
              />
            </div>
            <div className="kv-widget-editor__row">
              <FontField label={t("leaderboard.tickerFont")} maxLength={LEADERBOARD.ticker.fontFamily.max} value={ticker.fontFamily} onChange={(v) => setTicker({ fontFamily: v })} />
              <NumberField label={t("leaderboard.tickerSize")} {...bounds(LEADERBOARD.ticker.fontSizePx)} value={ticker.fontSizePx} onChange={(v) => setTicker({ fontSizePx: v })} />
              <NumberField label={t("leaderboard.tickerSpeed")} {...bounds(LEADERBOARD.ticker.speedPxPerSecond)} value={ticker.speedPxPerSecond} onChange={(v) => setTicker({ speedPxPerSecond: v })} />
              <NumberField label={t("leaderboard.tickerDelay")} {...bounds(LEADERBOARD.ticker.repeatDelaySeconds)} value={ticker.repeatDelaySeconds} onChange={(v) => setTicker({ repeatDelaySeconds: v })} />
            </div>
            <div className="kv-widget-editor__row">
              <ColorField label={t("leaderboard.tickerTitleColor")} value={ticker.titleColor} onChange={(v) => setTicker({ titleColor: v })} />
              <ColorField label={t("leaderboard.tickerRankColor")} value={ticker.rankColor} onChange={(v) => setTicker({ rankColor: v })} />
              <ColorField label={t("leaderboard.tickerNameColor")} value={ticker.nameColor} onChange={(v) => setTicker({ nameColor: v })} />
              <Check label={t("leaderboard.tickerBand")} checked={ticker.showBackground} onChange={(v) => setTicker({ showBackground: v })} />
              <Check label={t("leaderboard.tickerAmounts")} checked={ticker.showAmounts} onChange={(v) => setTicker({ showAmounts: v })} />
            </div>
          </fieldset>
          <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
            {t("leaderboard.save")}
          </button>
        </div>
        <div className="kv-widget-editor__samples">
          <WidgetSample testId="leaderboard-sample" note={doc.entries.length === 0 ? t("leaderboard.sampleNote") : undefined}>
            <BoardView board={sample} />
          </WidgetSample>
          <WidgetSample testId="ticker-sample">
            <div className="kv-widget-sample__ticker">
              <TickerView board={{ ...sample, ticker: { ...ticker, position: "bottom" } }} />
            </div>
          </WidgetSample>
        </div>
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
