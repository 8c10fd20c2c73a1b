import { OverlayLinkStrip } from "../components/OverlayLinks";
import { useI18n } from "../lib/i18n";
import { OVERLAY_PAGES, type SectionId } from "../lib/overlayPages";
import type { StateDocument } from "../lib/types";
import { hrefOf, SECTIONS } from "./sections";

// The overlay section lists every page itself; the others show their own.
export function stripPages(section: SectionId) {
  return section === "overlay" ? [] : OVERLAY_PAGES.filter((page) => page.section === section);
}

/** The section's title, its hint, the links to its panels and the strip of its overlay pages. */
export function SectionHeader({ section, state }: { section: SectionId; state: StateDocument | null }) {
  const { t } = useI18n();
  const def = SECTIONS.find((s) => s.id === section)!;
  return (
    <header className="kv-section-head">
      <h2 className="kv-section-head__title" id="kv-section-title">
        {t(`dash.section.${section}`)}
      </h2>
      <p className="kv-muted kv-section-head__hint">{t(`dash.sectionHint.${section}`)}</p>
      {def.panels.length > 1 && (
        <nav className="kv-toc" aria-label={t("dash.toc")}>
          {def.panels.map((anchor) => (
            <a key={anchor} href={hrefOf(section, anchor)}>
              {t(`dash.panel.${anchor}`)}
            </a>
          ))}
        </nav>
      )}
      <OverlayLinkStrip pages={stripPages(section)} state={state} />
    </header>
  );
}
