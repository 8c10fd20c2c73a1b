// The goal's checkpoints: each one's amount and label, marked when reached,
// with its delete, and the button that adds one.
import { RuleText } from "../../../components/form/RuleText";
import { GOALS } from "../../../generated/documentRules";
import { useI18n } from "../../../lib/i18n";
import { type GoalProgress } from "../../../lib/overlayFeatures";
import { VndField } from "../../VndField";

type Checkpoint = GoalProgress["checkpoints"][number];

export function GoalCheckpointsFieldset({
  checkpoints,
  reached,
  onChange,
}: {
  checkpoints: Checkpoint[];
  /** The ids of the checkpoints the total has reached. */
  reached: Set<string>;
  onChange: (next: Checkpoint[]) => void;
}) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset">
      <legend>{t("goals.checkpoints")}</legend>
      {checkpoints.map((c, i) => (
        <div key={c.id} className="kv-wheel__item" data-reached={reached.has(c.id)}>
          <VndField
            narrow
            label={t("goals.checkpointAmount")}
            value={c.amountVnd}
            onChange={(text) => onChange(checkpoints.map((x, j) => (j === i ? { ...x, amountVnd: text } : x)))}
          />
          <RuleText
            label={t("goals.checkpointLabel")}
            required
            rule={GOALS.checkpoint.label}
            value={c.label}
            onChange={(label) => onChange(checkpoints.map((x, j) => (j === i ? { ...x, label } : x)))}
          />
          {reached.has(c.id) && <span className="kv-badge">{t("goals.reached")}</span>}
          <button type="button" className="kv-btn" onClick={() => onChange(checkpoints.filter((_, j) => j !== i))}>
            {t("common.delete")}
          </button>
        </div>
      ))}
      <button
        type="button"
        className="kv-btn"
        disabled={checkpoints.length >= GOALS.settings.checkpoints.max}
        onClick={() =>
          onChange([
            ...checkpoints,
            {
              id: `cp-${Date.now().toString(36)}`,
              amountVnd: "100000",
              label: t("goals.newCheckpoint", { index: checkpoints.length + 1 }),
            },
          ])
        }
      >
        {t("goals.addCheckpoint")}
      </button>
    </fieldset>
  );
}
