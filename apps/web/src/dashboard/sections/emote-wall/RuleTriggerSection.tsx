// When a rule runs: its name and switch, the trigger with its words (and the
// emotes lately seen in chat to pick from), who may set it off and from where.
import { useId } from "react";
import {
  AUDIENCES,
  PATTERN_TRIGGERS,
  SOURCES,
  TEXT_TRIGGERS,
  TRIGGERS,
  type EmoteWallEmote,
  type EmoteWallRule,
} from "../../../lib/emoteWall";
import { RuleTextInput } from "../../../components/form/RuleText";
import { EMOTE_WALL } from "../../../generated/documentRules";
import { useI18n } from "../../../lib/i18n";
import { type Problem } from "./ruleCheck";
import { Section, useRuleFields, type Patch } from "./ruleFields";

export function RuleTriggerSection({
  rule,
  problem,
  emotes,
  onChange,
}: {
  rule: EmoteWallRule;
  problem: Problem | null;
  emotes: EmoteWallEmote[];
  onChange: (patch: Patch) => void;
}) {
  const { t } = useI18n();
  const nameId = useId();
  const patternId = useId();
  const { bad, label, choice, check } = useRuleFields(rule, problem, onChange);
  // A refused value stays in sight even where its control would be hidden.
  const needsPattern = PATTERN_TRIGGERS.has(rule.trigger) || bad("pattern");
  return (
    <Section title={t("emoteWall.section.trigger")}>
      <div className="kv-emote-row">
        <div className={`kv-field${bad("name") ? " kv-emote-field--invalid" : ""}`}>
          <label htmlFor={nameId}>{label("name")}</label>
          <RuleTextInput id={nameId} rule={EMOTE_WALL.rule.name} value={rule.name} onChange={(name) => onChange({ name })} />
        </div>
        {check("enabled")}
      </div>
      <div className="kv-emote-row">
        {choice("trigger", TRIGGERS)}
        {needsPattern && (
          <div className={`kv-field${bad("pattern") ? " kv-emote-field--invalid" : ""}`}>
            <label htmlFor={patternId}>{label("pattern")}</label>
            <input
              id={patternId}
              value={rule.pattern}
              aria-invalid={bad("pattern") || undefined}
              onChange={(e) => onChange({ pattern: e.target.value })}
            />
          </div>
        )}
        {TEXT_TRIGGERS.has(rule.trigger) && check("caseSensitive")}
      </div>
      {rule.trigger === "emoji" && (
        <div className="kv-emote-recent-box">
          <span className="kv-emote-media__label">{t("emoteWall.pickEmote")}</span>
          {emotes.length === 0 ? (
            <p className="kv-hint">{t("emoteWall.recentEmpty")}</p>
          ) : (
            <>
              <p className="kv-hint">{t("emoteWall.pickEmoteHint")}</p>
              <ul className="kv-emote-recent">
                {emotes.slice(0, 40).map((emote) => (
                  <li key={emote.id}>
                    <button
                      type="button"
                      className="kv-emote-recent__pick"
                      aria-pressed={rule.pattern === emote.id}
                      onClick={() => onChange({ pattern: emote.id })}
                    >
                      <img src={emote.url} alt="" width={28} height={28} />
                      <span>{emote.label}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
      <div className="kv-emote-row">
        {choice("audience", AUDIENCES)}
        {choice("source", SOURCES)}
      </div>
    </Section>
  );
}
