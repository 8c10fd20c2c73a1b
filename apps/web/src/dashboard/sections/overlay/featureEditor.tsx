// The frame the editors of the spin wheel, the goal and the leaderboard with
// its ticker share. Each editor reads its document from its route, edits a
// draft, shows the draft drawn by the widget's own renderer, and saves the
// whole document; the program's answer (the normal form) replaces the draft,
// so generated ids and canonical amounts show at once. A number outside its
// bounds greys the save until it is mended, and the boxes say why.
import { type ReactNode } from "react";
import { NewerCopyNotice, type ProgramDocument } from "../../documents";
import { ActionStatus, type Action } from "../../hooks";
import { SaveButton } from "../../SaveButton";
import { isObject } from "../../../lib/envelope";
import { useI18n } from "../../../lib/i18n";
import { type GoalProgress, type Leaderboard, type SpinWheelSettings } from "../../../lib/overlayFeatures";
import "./overlay-features.css";

export const isSpinSettings = (v: unknown): v is SpinWheelSettings => isObject(v) && Array.isArray(v.wheels) && isObject(v.appearance);
export const isGoal = (v: unknown): v is GoalProgress => isObject(v) && Array.isArray(v.checkpoints) && typeof v.totalGoalVnd === "string";
export const isBoard = (v: unknown): v is Leaderboard => isObject(v) && isObject(v.theme) && isObject(v.ticker) && Array.isArray(v.entries);

/** The card before its document has come: the heading, and why it did not come. */
export function FeatureLoading({ id, heading, error }: { id: string; heading: string; error: string | null | undefined }) {
  return (
    <section className="kv-card" id={id}>
      <h2>{heading}</h2>
      {error && <p className="kv-status__error">{error}</p>}
    </section>
  );
}

/**
 * The card of a widget's editor: the heading, what it reports above the form,
 * the notice of a newer copy, the hint when the widget is off, the fields with
 * the save button, the samples beside them, the save's answer, and what the
 * card shows below.
 */
export function FeatureEditor<T>({
  id,
  heading,
  lead,
  program,
  action,
  on,
  onSubmit,
  saveLabel,
  blocked = null,
  fields,
  samples,
  children,
}: {
  id: string;
  heading: string;
  lead?: ReactNode;
  program: ProgramDocument<T>;
  action: Action;
  on: boolean;
  onSubmit: () => void;
  /** Left out where the fields place the save button among other buttons. */
  saveLabel?: string;
  /** Why the save is greyed (a number box outside its bounds), or null. */
  blocked?: string | null;
  fields: ReactNode;
  samples: ReactNode;
  children?: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <section className="kv-card kv-card--wide kv-overlay-feature" id={id} aria-labelledby={`kv-${id}-heading`}>
      <h2 id={`kv-${id}-heading`}>{heading}</h2>
      {lead}
      <NewerCopyNotice newer={program.newer && !action.busy} onTake={program.takeNewer} />
      {on ? null : <p className="kv-hint">{t("widgets.offHint")}</p>}
      <form
        className="kv-form kv-widget-editor"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (blocked === null) onSubmit();
        }}
      >
        <div className="kv-widget-editor__main">
          {fields}
          {saveLabel && <SaveButton action={action} label={saveLabel} blocked={blocked} />}
        </div>
        {samples}
      </form>
      <ActionStatus action={action} />
      {children}
    </section>
  );
}
