// The sources whose events would meet no kind of alert, each kind with the
// button that adds it (or the word that it waits for the save).
import { type AlertPlatform, type AlertSettings, type unmatchedKinds } from "../../../lib/alerts";
import { useI18n } from "../../../lib/i18n";
import { sourceName } from "../../../lib/words";
import { kindLabel, platformLabel } from "./alertParts";

export function AlertUnmatched({
  unmatched,
  draft,
  onAdd,
}: {
  unmatched: ReturnType<typeof unmatchedKinds>;
  draft: AlertSettings;
  onAdd: (platform: AlertPlatform, kind: string) => void;
}) {
  const { t } = useI18n();
  if (unmatched.length === 0) return null;
  return (
    <div className="kv-alerts__unmatched" role="status" data-testid="alerts-unmatched">
      <strong>{t("alerts.unmatched.heading")}</strong>
      <ul>
        {unmatched.map((entry) => (
          <li key={`${entry.source}/${entry.platform}`} data-source={entry.source}>
            {t("alerts.unmatched.row", {
              source: sourceName(t, entry.source),
              kinds: entry.kinds.map((k) => `“${kindLabel(k, t)}”`).join(", "),
              platform: platformLabel(entry.platform, t),
            })}{" "}
            {entry.kinds.map((k) =>
              k in draft[entry.platform].variants ? (
                <span key={k} className="kv-muted">
                  {t("alerts.unmatched.unsaved")}
                </span>
              ) : (
                <button
                  type="button"
                  key={k}
                  className="kv-btn kv-btn--small"
                  data-add-kind={`${entry.platform}/${k}`}
                  onClick={() => onAdd(entry.platform, k)}
                >
                  {t("alerts.unmatched.add", { kind: kindLabel(k, t), platform: platformLabel(entry.platform, t) })}
                </button>
              ),
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
