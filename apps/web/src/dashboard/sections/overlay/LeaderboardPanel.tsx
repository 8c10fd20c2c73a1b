import { useProgramDocument } from "../../documents";
import { Field } from "../../../components/form/Field";
import { useAction } from "../../hooks";
import { WidgetSample } from "../../WidgetSample";
import { LEADERBOARD } from "../../../generated/documentRules";
import { bounds } from "../../../lib/documentRules";
import { BOARD_BACKGROUNDS, BOARD_TEMPLATE_NAMES, suggestedColors } from "../../../lib/boardDesigns";
import { useI18n, type Translate } from "../../../lib/i18n";
import { formatVnd } from "../../../lib/money";
import { type Leaderboard, type LeaderboardEntry } from "../../../lib/overlayFeatures";
import { BoardView, TickerView } from "../../../overlays/LeaderboardOverlay";
import { Select, Check, ColorField, NumberField, FontField, ModeAndBackground } from "../../../components/form/featureControls";
import { useExplained, isBoard, FeatureEditor, FeatureLoading } from "./featureEditor";
import { api } from "../../../lib/endpoints";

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
  const program = useProgramDocument<Leaderboard>(api.overlay.leaderboard, "leaderboard.updated", {
    accepts: isBoard,
    live: ["entries"],
  });
  const { draft: doc, setDraft: setDoc, loadError: error } = program;
  if (!doc) return <FeatureLoading id="leaderboard" heading={t("leaderboard.heading")} error={error} />;
  const theme = doc.theme;
  const ticker = doc.ticker;
  const str = (key: string) => String(theme[key] ?? "");
  const num = (key: string) => Number(theme[key] ?? 0);
  const setTheme = (patch: Theme) => setDoc({ ...doc, theme: { ...theme, ...patch } });
  const setTicker = (patch: Partial<Leaderboard["ticker"]>) => setDoc({ ...doc, ticker: { ...ticker, ...patch } });
  const save = () =>
    action.run(async () => {
      const { entries: _entries, ...body } = doc;
      if (!(await program.save(() => explained(api.overlay.putLeaderboard(body))))) return;
      return t("common.saved");
    });
  const sample = doc.entries.length > 0 ? doc : { ...doc, entries: sampleEntries(t) };
  const color = (key: string) => (
    <ColorField key={key} label={t(`leaderboard.${key}`)} value={str(key)} onChange={(v) => setTheme({ [key]: v })} />
  );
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
    <FeatureEditor
      id="leaderboard"
      heading={t("leaderboard.heading")}
      program={program}
      action={action}
      on={doc.enabled}
      onSubmit={() => void save()}
      saveLabel={t("leaderboard.save")}
      fields={
        <>
          <div className="kv-widget-editor__row">
            <Check label={t("leaderboard.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
            <Field
              label={t("leaderboard.title")}
              required
              maxLength={LEADERBOARD.settings.title.max}
              value={doc.title}
              onChange={(e) => setDoc({ ...doc, title: e.target.value })}
            />
            <NumberField
              label={t("leaderboard.topN")}
              {...bounds(LEADERBOARD.settings.topN)}
              value={doc.topN}
              onChange={(v) => setDoc({ ...doc, topN: v })}
            />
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
            <ModeAndBackground
              mode={str("mode")}
              background={str("background")}
              backgrounds={BOARD_BACKGROUNDS}
              onMode={(v) => takeTemplate(template, v)}
              onBackground={(v) => setTheme({ background: v })}
            >
              <Check label={t("widgets.showCard")} checked={theme.showCard === true} onChange={(v) => setTheme({ showCard: v })} />
            </ModeAndBackground>
            <p className="kv-hint">{t("leaderboard.templateHint")}</p>
            <fieldset className="kv-fieldset kv-widget-editor__row">
              <legend>{t("leaderboard.colors")}</legend>
              {["accentColor", "secondaryColor", "grayColor", "backgroundColor", "titleColor", "nameColor", "rankColor", "amountColor"].map(
                color,
              )}
              <button type="button" className="kv-btn" onClick={() => takeTemplate(template, str("mode"))}>
                {t("leaderboard.useTemplateColors")}
              </button>
            </fieldset>
            <fieldset className="kv-fieldset kv-widget-editor__row">
              <legend>{t("leaderboard.titleStyle")}</legend>
              <FontField
                label={t("leaderboard.titleFont")}
                maxLength={LEADERBOARD.theme.titleFontFamily.max}
                value={str("titleFontFamily")}
                onChange={(v) => setTheme({ titleFontFamily: v })}
              />
              <NumberField
                label={t("leaderboard.titleSize")}
                {...bounds(LEADERBOARD.theme.titleFontSizePx)}
                value={num("titleFontSizePx")}
                onChange={(v) => setTheme({ titleFontSizePx: v })}
              />
              <Check label={t("leaderboard.titleBold")} checked={theme.titleBold === true} onChange={(v) => setTheme({ titleBold: v })} />
              <Check
                label={t("leaderboard.titleItalic")}
                checked={theme.titleItalic === true}
                onChange={(v) => setTheme({ titleItalic: v })}
              />
              <Check
                label={t("leaderboard.titleUnderline")}
                checked={theme.titleUnderline === true}
                onChange={(v) => setTheme({ titleUnderline: v })}
              />
            </fieldset>
            <fieldset className="kv-fieldset kv-widget-editor__row">
              <legend>{t("leaderboard.rows")}</legend>
              <FontField
                label={t("leaderboard.rowFont")}
                maxLength={LEADERBOARD.theme.rowFontFamily.max}
                value={str("rowFontFamily")}
                onChange={(v) => setTheme({ rowFontFamily: v })}
              />
              <NumberField
                label={t("leaderboard.rankSize")}
                {...bounds(LEADERBOARD.theme.rankFontSizePx)}
                value={num("rankFontSizePx")}
                onChange={(v) => setTheme({ rankFontSizePx: v })}
              />
              <NumberField
                label={t("leaderboard.nameSize")}
                {...bounds(LEADERBOARD.theme.nameFontSizePx)}
                value={num("nameFontSizePx")}
                onChange={(v) => setTheme({ nameFontSizePx: v })}
              />
              <NumberField
                label={t("leaderboard.amountSize")}
                {...bounds(LEADERBOARD.theme.amountFontSizePx)}
                value={num("amountFontSizePx")}
                onChange={(v) => setTheme({ amountFontSizePx: v })}
              />
            </fieldset>
          </fieldset>
          <fieldset className="kv-fieldset">
            <legend>{t("leaderboard.ticker")}</legend>
            <p className="kv-hint">{t("leaderboard.tickerHint")}</p>
            <div className="kv-widget-editor__row">
              <Check label={t("leaderboard.tickerEnabled")} checked={ticker.enabled} onChange={(v) => setTicker({ enabled: v })} />
              <Field
                label={t("leaderboard.tickerTitle")}
                maxLength={LEADERBOARD.ticker.title.max}
                value={ticker.title}
                onChange={(e) => setTicker({ title: e.target.value })}
              />
              <Select
                label={t("leaderboard.tickerPosition")}
                value={ticker.position}
                options={[
                  { value: "top", label: t("leaderboard.tickerTop") },
                  { value: "bottom", label: t("leaderboard.tickerBottom") },
                ]}
                onChange={(v) => setTicker({ position: v === "top" ? "top" : "bottom" })}
              />
            </div>
            <div className="kv-widget-editor__row">
              <FontField
                label={t("leaderboard.tickerFont")}
                maxLength={LEADERBOARD.ticker.fontFamily.max}
                value={ticker.fontFamily}
                onChange={(v) => setTicker({ fontFamily: v })}
              />
              <NumberField
                label={t("leaderboard.tickerSize")}
                {...bounds(LEADERBOARD.ticker.fontSizePx)}
                value={ticker.fontSizePx}
                onChange={(v) => setTicker({ fontSizePx: v })}
              />
              <NumberField
                label={t("leaderboard.tickerSpeed")}
                {...bounds(LEADERBOARD.ticker.speedPxPerSecond)}
                value={ticker.speedPxPerSecond}
                onChange={(v) => setTicker({ speedPxPerSecond: v })}
              />
              <NumberField
                label={t("leaderboard.tickerDelay")}
                {...bounds(LEADERBOARD.ticker.repeatDelaySeconds)}
                value={ticker.repeatDelaySeconds}
                onChange={(v) => setTicker({ repeatDelaySeconds: v })}
              />
            </div>
            <div className="kv-widget-editor__row">
              <ColorField
                label={t("leaderboard.tickerTitleColor")}
                value={ticker.titleColor}
                onChange={(v) => setTicker({ titleColor: v })}
              />
              <ColorField label={t("leaderboard.tickerRankColor")} value={ticker.rankColor} onChange={(v) => setTicker({ rankColor: v })} />
              <ColorField label={t("leaderboard.tickerNameColor")} value={ticker.nameColor} onChange={(v) => setTicker({ nameColor: v })} />
              <Check
                label={t("leaderboard.tickerBand")}
                checked={ticker.showBackground}
                onChange={(v) => setTicker({ showBackground: v })}
              />
              <Check label={t("leaderboard.tickerAmounts")} checked={ticker.showAmounts} onChange={(v) => setTicker({ showAmounts: v })} />
            </div>
          </fieldset>
        </>
      }
      samples={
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
      }
    >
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
    </FeatureEditor>
  );
}
