// The board's look: its template with its description, dark or light, the
// background, its colours, and the type of its title and rows.
import { LEADERBOARD } from "../../../generated/documentRules";
import { BOARD_BACKGROUNDS, BOARD_TEMPLATE_NAMES } from "../../../lib/boardDesigns";
import { useI18n } from "../../../lib/i18n";
import { type Leaderboard } from "../../../lib/overlayFeatures";
import { Select, Check, ColorField, FontField, ModeAndBackground } from "../../../components/form/featureControls";
import { RuleNumber } from "../../../components/form/NumberBox";

type Theme = Leaderboard["theme"];

export function LeaderboardLookFieldset({
  theme,
  onChange: setTheme,
  onTemplate: takeTemplate,
}: {
  theme: Theme;
  onChange: (patch: Theme) => void;
  /** Takes a template and a mode with the colours they bring. */
  onTemplate: (name: string, mode: string) => void;
}) {
  const { t } = useI18n();
  const str = (key: string) => String(theme[key] ?? "");
  const num = (key: string) => Number(theme[key] ?? 0);
  const color = (key: string) => (
    <ColorField key={key} label={t(`leaderboard.${key}`)} value={str(key)} onChange={(v) => setTheme({ [key]: v })} />
  );
  const template = str("template");
  return (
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
          rule={LEADERBOARD.theme.titleFontFamily}
          value={str("titleFontFamily")}
          onChange={(v) => setTheme({ titleFontFamily: v })}
        />
        <RuleNumber
          label={t("leaderboard.titleSize")}
          rule={LEADERBOARD.theme.titleFontSizePx}
          value={num("titleFontSizePx")}
          onChange={(v) => setTheme({ titleFontSizePx: v })}
        />
        <Check label={t("leaderboard.titleBold")} checked={theme.titleBold === true} onChange={(v) => setTheme({ titleBold: v })} />
        <Check label={t("leaderboard.titleItalic")} checked={theme.titleItalic === true} onChange={(v) => setTheme({ titleItalic: v })} />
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
          rule={LEADERBOARD.theme.rowFontFamily}
          value={str("rowFontFamily")}
          onChange={(v) => setTheme({ rowFontFamily: v })}
        />
        <RuleNumber
          label={t("leaderboard.rankSize")}
          rule={LEADERBOARD.theme.rankFontSizePx}
          value={num("rankFontSizePx")}
          onChange={(v) => setTheme({ rankFontSizePx: v })}
        />
        <RuleNumber
          label={t("leaderboard.nameSize")}
          rule={LEADERBOARD.theme.nameFontSizePx}
          value={num("nameFontSizePx")}
          onChange={(v) => setTheme({ nameFontSizePx: v })}
        />
        <RuleNumber
          label={t("leaderboard.amountSize")}
          rule={LEADERBOARD.theme.amountFontSizePx}
          value={num("amountFontSizePx")}
          onChange={(v) => setTheme({ amountFontSizePx: v })}
        />
      </fieldset>
    </fieldset>
  );
}
