import { OverlayLinkTable } from "../../../components/OverlayLinks";
import { useI18n } from "../../../lib/i18n";
import { OVERLAY_PAGES } from "../../../lib/overlayPages";
import type { StateDocument } from "../../../lib/types";

/**
 * Every overlay page the program serves. Addresses use the dashboard origin
 * the program recorded: its sockets accept only that origin, so the links
 * use it even when this page was opened under another local name.
 */
export function OverlayLinksPanel({ state }: { state: StateDocument | null }) {
  const { t } = useI18n();
  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-overlays-heading">
      <h2 id="kv-overlays-heading">{t("overlays.heading")}</h2>
      <p className="kv-muted">
        {t("overlays.hint")} {t("dash.links.sizeHint")}
      </p>
      <OverlayLinkTable pages={OVERLAY_PAGES} state={state} />
      <p className="kv-hint">{t("dash.links.sharedNote")}</p>
    </section>
  );
}
