// The look of one part of the goal (its progress bar or its checkpoints):
// template, dark or light, background, accent and grey with their own
// colours, the card, and the type.
import { GOALS } from "../../../generated/documentRules";
import {
  GOAL_ACCENTS,
  GOAL_ACCENT_NAMES,
  GOAL_BACKGROUNDS,
  GOAL_GRAYS,
  GOAL_GRAY_NAMES,
  GOAL_TEMPLATE_NAMES,
} from "../../../lib/goalDesigns";
import { useI18n } from "../../../lib/i18n";
import { type GoalTheme } from "../../../lib/overlayFeatures";
import { Choices, Check, OptionalColor, FontField, ModeAndBackground } from "../../../components/form/featureControls";
import { RuleNumber } from "../../../components/form/NumberBox";

export function GoalThemeEditor({ theme, onChange }: { theme: GoalTheme; onChange: (theme: GoalTheme) => void }) {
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
        options={GOAL_TEMPLATE_NAMES.map((name) => ({
          value: name,
          label: t(`goals.template.${name}`),
          description: t(`goals.template.${name}.description`),
        }))}
        onChange={(v) => set({ template: v })}
      />
      <ModeAndBackground
        mode={theme.mode}
        background={theme.background}
        backgrounds={GOAL_BACKGROUNDS}
        onMode={(v) => set({ mode: v })}
        onBackground={(v) => set({ background: v })}
      />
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
        options={GOAL_GRAY_NAMES.map((name) => ({
          value: name,
          label: t(`goals.gray.${name}`),
          swatch: (light ? GOAL_GRAYS[name].light : GOAL_GRAYS[name].dark).muted,
        }))}
        onChange={(v) => set({ gray: v })}
      />
      <div className="kv-widget-editor__row">
        <OptionalColor
          label={t("goals.accentColor")}
          value={theme.accentColor}
          fallback={accent.solid}
          onChange={(v) => set({ accentColor: v })}
        />
        <OptionalColor
          label={t("goals.grayColor")}
          value={theme.grayColor}
          fallback={(light ? grays.light : grays.dark).muted}
          onChange={(v) => set({ grayColor: v })}
        />
        <OptionalColor
          label={t("goals.backgroundColor")}
          value={theme.backgroundColor}
          fallback={(light ? grays.light : grays.dark).base}
          onChange={(v) => set({ backgroundColor: v })}
        />
      </div>
      <div className="kv-widget-editor__row">
        <Check label={t("widgets.showCard")} checked={theme.showCard} onChange={(v) => set({ showCard: v })} />
      </div>
      <div className="kv-widget-editor__row">
        <FontField
          label={t("widgets.font")}
          rule={GOALS.theme.fontFamily}
          value={theme.fontFamily}
          onChange={(v) => set({ fontFamily: v })}
        />
        <RuleNumber
          label={t("goals.primarySize")}
          rule={GOALS.theme.primaryFontSizePx}
          value={theme.primaryFontSizePx}
          onChange={(v) => set({ primaryFontSizePx: v })}
        />
        <RuleNumber
          label={t("goals.secondarySize")}
          rule={GOALS.theme.secondaryFontSizePx}
          value={theme.secondaryFontSizePx}
          onChange={(v) => set({ secondaryFontSizePx: v })}
        />
      </div>
    </>
  );
}
