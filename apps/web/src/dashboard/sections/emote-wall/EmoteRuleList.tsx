// The rules in the order they are tried, the chosen one marked, with the
// buttons that add, copy, move and remove rules.
import { defaultRule, type EmoteWallRule } from "../../../lib/emoteWall";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { MAX_RULES } from "./ruleCheck";

function newRuleId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `rule-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

export function EmoteRuleList({
  rules,
  selected,
  invalidRule,
  onSelect,
  onRules,
}: {
  rules: EmoteWallRule[];
  selected: number;
  /** The rule a problem was found in, marked in the list. */
  invalidRule: number | null | undefined;
  onSelect: (index: number) => void;
  /** The new list of rules and the one to choose in it. */
  onRules: (next: EmoteWallRule[], select: number) => void;
}) {
  const { t } = useI18n();
  const current = rules[selected] as EmoteWallRule | undefined;
  const move = (from: number, to: number) => {
    const next = [...rules];
    const [rule] = next.splice(from, 1);
    next.splice(to, 0, rule);
    onRules(next, to);
  };
  return (
    <div className="kv-emote-rules">
      <h3>{t("emoteWall.rules")}</h3>
      <p className="kv-hint">{rules.length === 0 ? t("emoteWall.noRules") : t("emoteWall.rulesHint")}</p>
      <ol className="kv-emote-rule-list">
        {rules.map((rule, index) => (
          <li key={rule.id}>
            <button
              type="button"
              className={`kv-emote-rule-pick${invalidRule === index ? " kv-emote-field--invalid" : ""}`}
              aria-pressed={index === selected}
              data-testid={`emote-wall-rule-${index}`}
              onClick={() => onSelect(index)}
            >
              <span className="kv-emote-rule-pick__name">{rule.name.trim() || t("emoteWall.ruleNumber", { number: index + 1 })}</span>
              <span className="kv-emote-rule-pick__meta">
                {t(`emoteWall.mode.${rule.mode}` as MessageKey)}
                {rule.enabled ? "" : ` · ${t("emoteWall.ruleOff")}`}
              </span>
            </button>
          </li>
        ))}
      </ol>
      <div className="kv-row">
        <button
          type="button"
          className="kv-btn kv-btn--small"
          disabled={rules.length >= MAX_RULES}
          onClick={() => onRules([...rules, defaultRule(newRuleId())], rules.length)}
        >
          {t("emoteWall.addRule")}
        </button>
        {current && (
          <>
            <button
              type="button"
              className="kv-btn kv-btn--small"
              disabled={rules.length >= MAX_RULES}
              onClick={() => {
                const copy = { ...current, id: newRuleId(), name: t("emoteWall.copyName", { name: current.name }).slice(0, 160) };
                onRules([...rules.slice(0, selected + 1), copy, ...rules.slice(selected + 1)], selected + 1);
              }}
            >
              {t("emoteWall.duplicateRule")}
            </button>
            <button type="button" className="kv-btn kv-btn--small" disabled={selected === 0} onClick={() => move(selected, selected - 1)}>
              {t("emoteWall.moveUp")}
            </button>
            <button
              type="button"
              className="kv-btn kv-btn--small"
              disabled={selected >= rules.length - 1}
              onClick={() => move(selected, selected + 1)}
            >
              {t("emoteWall.moveDown")}
            </button>
            <button
              type="button"
              className="kv-btn kv-btn--small kv-btn--danger"
              onClick={() =>
                onRules(
                  rules.filter((_, i) => i !== selected),
                  selected - 1,
                )
              }
            >
              {t("emoteWall.removeRule")}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
