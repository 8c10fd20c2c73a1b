// The ticker's own switch, title, place, type, speed and colours.
import { RuleText } from "../../../components/form/RuleText";
import { LEADERBOARD } from "../../../generated/documentRules";
import { useI18n } from "../../../lib/i18n";
import { type Leaderboard } from "../../../lib/overlayFeatures";
import { Select, Check, ColorField, FontField } from "../../../components/form/featureControls";
import { RuleNumber } from "../../../components/form/NumberBox";

type Ticker = Leaderboard["ticker"];

export function LeaderboardTickerFieldset({ ticker, onChange: setTicker }: { ticker: Ticker; onChange: (patch: Partial<Ticker>) => void }) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset">
      <legend>{t("leaderboard.ticker")}</legend>
      <p className="kv-hint">{t("leaderboard.tickerHint")}</p>
      <div className="kv-widget-editor__row">
        <Check label={t("leaderboard.tickerEnabled")} checked={ticker.enabled} onChange={(v) => setTicker({ enabled: v })} />
        <RuleText
          label={t("leaderboard.tickerTitle")}
          rule={LEADERBOARD.ticker.title}
          value={ticker.title}
          onChange={(title) => setTicker({ title })}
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
          rule={LEADERBOARD.ticker.fontFamily}
          value={ticker.fontFamily}
          onChange={(v) => setTicker({ fontFamily: v })}
        />
        <RuleNumber
          label={t("leaderboard.tickerSize")}
          rule={LEADERBOARD.ticker.fontSizePx}
          value={ticker.fontSizePx}
          onChange={(v) => setTicker({ fontSizePx: v })}
        />
        <RuleNumber
          label={t("leaderboard.tickerSpeed")}
          rule={LEADERBOARD.ticker.speedPxPerSecond}
          value={ticker.speedPxPerSecond}
          onChange={(v) => setTicker({ speedPxPerSecond: v })}
        />
        <RuleNumber
          label={t("leaderboard.tickerDelay")}
          rule={LEADERBOARD.ticker.repeatDelaySeconds}
          value={ticker.repeatDelaySeconds}
          onChange={(v) => setTicker({ repeatDelaySeconds: v })}
        />
      </div>
      <div className="kv-widget-editor__row">
        <ColorField label={t("leaderboard.tickerTitleColor")} value={ticker.titleColor} onChange={(v) => setTicker({ titleColor: v })} />
        <ColorField label={t("leaderboard.tickerRankColor")} value={ticker.rankColor} onChange={(v) => setTicker({ rankColor: v })} />
        <ColorField label={t("leaderboard.tickerNameColor")} value={ticker.nameColor} onChange={(v) => setTicker({ nameColor: v })} />
        <Check label={t("leaderboard.tickerBand")} checked={ticker.showBackground} onChange={(v) => setTicker({ showBackground: v })} />
        <Check label={t("leaderboard.tickerAmounts")} checked={ticker.showAmounts} onChange={(v) => setTicker({ showAmounts: v })} />
      </div>
    </fieldset>
  );
}
