import { saying } from "../../../lib/routeFailure";
import { useProgramDocument } from "../../documents";
import { RuleText } from "../../../components/form/RuleText";
import { useAction } from "../../hooks";
import { WidgetSample } from "../../WidgetSample";
import { LEADERBOARD } from "../../../generated/documentRules";
import { suggestedColors } from "../../../lib/boardDesigns";
import { keptNumbers } from "../../../lib/documentRules";
import { useI18n, type Translate } from "../../../lib/i18n";
import { type Leaderboard, type LeaderboardEntry } from "../../../lib/overlayFeatures";
import { BoardView, TickerView } from "../../../overlays/LeaderboardOverlay";
import { Check } from "../../../components/form/featureControls";
import { RuleNumber } from "../../../components/form/NumberBox";
import { LeaderboardLookFieldset } from "./LeaderboardLookFieldset";
import { LeaderboardStandings } from "./LeaderboardStandings";
import { LeaderboardTickerFieldset } from "./LeaderboardTickerFieldset";
import { isBoard, FeatureEditor, FeatureLoading } from "./featureEditor";
import { numbersBlock } from "../../SaveButton";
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
  const { t } = useI18n();
  const action = useAction();
  const program = useProgramDocument<Leaderboard>(api.overlay.leaderboard, "leaderboard.updated", {
    accepts: isBoard,
    live: ["entries"],
  });
  const { draft: doc, setDraft: setDoc, loadError: error } = program;
  if (!doc) return <FeatureLoading id="leaderboard" heading={t("leaderboard.heading")} error={error} />;
  const theme = doc.theme;
  const ticker = doc.ticker;
  const setTheme = (patch: Theme) => setDoc({ ...doc, theme: { ...theme, ...patch } });
  const setTicker = (patch: Partial<Leaderboard["ticker"]>) => setDoc({ ...doc, ticker: { ...ticker, ...patch } });
  const save = () =>
    action.run(async () => {
      const { entries: _entries, ...body } = doc;
      if (!(await program.save(() => api.overlay.putLeaderboard(body)))) return;
      return saying("common.saved");
    });
  // The samples draw the saved value of a box being typed in (an emptied
  // speed would stop the ticker's run).
  const saved = program.current ?? doc;
  const drawable: Leaderboard = {
    ...keptNumbers(LEADERBOARD.settings, doc, saved),
    theme: keptNumbers(LEADERBOARD.theme, theme, saved.theme),
    ticker: keptNumbers(LEADERBOARD.ticker, ticker, saved.ticker),
  };
  const sample = doc.entries.length > 0 ? drawable : { ...drawable, entries: sampleEntries(t) };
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
      blocked={numbersBlock(t, [
        [LEADERBOARD.settings, doc],
        [LEADERBOARD.theme, theme],
        [LEADERBOARD.ticker, ticker],
      ])}
      fields={
        <>
          <div className="kv-widget-editor__row">
            <Check label={t("leaderboard.enabled")} checked={doc.enabled} onChange={(v) => setDoc({ ...doc, enabled: v })} />
            <RuleText
              label={t("leaderboard.title")}
              required
              rule={LEADERBOARD.settings.title}
              value={doc.title}
              onChange={(title) => setDoc({ ...doc, title })}
            />
            <RuleNumber
              label={t("leaderboard.topN")}
              rule={LEADERBOARD.settings.topN}
              value={doc.topN}
              onChange={(v) => setDoc({ ...doc, topN: v })}
            />
          </div>
          <LeaderboardLookFieldset theme={theme} onChange={setTheme} onTemplate={takeTemplate} />
          <LeaderboardTickerFieldset ticker={ticker} onChange={setTicker} />
        </>
      }
      samples={
        <div className="kv-widget-editor__samples">
          <WidgetSample testId="leaderboard-sample" note={doc.entries.length === 0 ? t("leaderboard.sampleNote") : undefined}>
            <BoardView board={sample} />
          </WidgetSample>
          <WidgetSample testId="ticker-sample">
            <div className="kv-widget-sample__ticker">
              <TickerView board={{ ...sample, ticker: { ...sample.ticker, position: "bottom" } }} />
            </div>
          </WidgetSample>
        </div>
      }
    >
      <LeaderboardStandings entries={doc.entries} />
    </FeatureEditor>
  );
}
