// The save of an editor's form, greyed while a number box breaks its bounds:
// the reason stands beside it in the page's words, and each box says its own.
import { numberProblems, type FieldTable } from "../lib/documentRules";
import type { Translate } from "../lib/i18n";
import type { Action } from "./hooks";
import "./editing.css";

/** Why a draft's save stays greyed: the sentence while a number of these records breaks its table's rule, else null. */
export function numbersBlock(t: Translate, records: readonly (readonly [FieldTable, object])[]): string | null {
  return records.some(([table, record]) => numberProblems(table, record).length > 0) ? t("numberBox.blocked") : null;
}

/**
 * The save, greyed while `blocked` says why the draft cannot be saved, or
 * while the action runs. It submits its form, or runs `onClick` outside one.
 */
export function SaveButton({
  action,
  label,
  blocked = null,
  primary = true,
  onClick,
  testId,
}: {
  action: Action;
  label: string;
  blocked?: string | null;
  primary?: boolean;
  onClick?: () => void;
  testId?: string;
}) {
  return (
    <>
      <button
        type={onClick ? "button" : "submit"}
        className={primary ? "kv-btn kv-btn--primary" : "kv-btn"}
        disabled={action.busy || blocked !== null}
        onClick={onClick}
        data-testid={testId}
      >
        {label}
      </button>
      {blocked !== null && (
        <p className="kv-save-blocked" role="status" data-testid="save-blocked">
          {blocked}
        </p>
      )}
    </>
  );
}
