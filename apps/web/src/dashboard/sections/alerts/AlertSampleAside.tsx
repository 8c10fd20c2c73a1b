// Beside the form: the draft drawn by the overlay's own card (replayed on
// demand), what stops the save, and the save, discard and overlay test.
import { useState } from "react";
import { type AlertItem, type AlertProfile, type AlertVariant } from "../../../lib/alerts";
import { useI18n } from "../../../lib/i18n";
import { AlertCard } from "../../../overlays/AlertCard";
import { ScaledSample } from "../../WidgetSample";
import { ActionStatus, type Action } from "../../hooks";

export function AlertSampleAside({
  sample,
  profile,
  variant,
  problems,
  dirty,
  action,
  onDiscard,
  onPreview,
}: {
  sample: AlertItem;
  profile: AlertProfile;
  variant: AlertVariant | undefined;
  /** Why the draft cannot be saved, one sentence each. */
  problems: string[];
  dirty: boolean;
  action: Action;
  onDiscard: () => void;
  onPreview: () => void;
}) {
  const { t } = useI18n();
  const [replay, setReplay] = useState(0);
  return (
    <aside className="kv-alerts__aside" aria-label={t("alerts.sample")}>
      <h4>{t("alerts.sample")}</h4>
      <div className="kv-alerts__sample" data-testid="alert-sample">
        <ScaledSample width={profile.popupWidthPx}>
          <AlertCard item={sample} profile={profile} variant={variant} replay={replay} />
        </ScaledSample>
      </div>
      <button type="button" onClick={() => setReplay((n) => n + 1)}>
        {t("alerts.replay")}
      </button>
      {problems.length > 0 && (
        <ul className="kv-status__error kv-alerts__problems" role="alert">
          {problems.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      )}
      {dirty && <p className="kv-muted">{t("alerts.unsaved")}</p>}
      <div className="kv-row">
        <button type="submit" disabled={action.busy || problems.length > 0 || !dirty}>
          {t("alerts.save")}
        </button>
        <button type="button" disabled={action.busy || !dirty} onClick={onDiscard}>
          {t("alerts.discard")}
        </button>
      </div>
      <button type="button" disabled={action.busy || problems.length > 0} onClick={onPreview} title={t("alerts.previewHereHint")}>
        {t("alerts.previewHere")}
      </button>
      <ActionStatus action={action} />
    </aside>
  );
}
