import { useI18n } from "../lib/i18n";
import type { SectionId } from "../lib/overlayPages";
import { hrefOf, SECTIONS } from "./sections";

export function SectionNav({ current }: { current: SectionId }) {
  const { t } = useI18n();
  return (
    <nav className="kv-nav" aria-label={t("dash.nav.label")}>
      <ul>
        {SECTIONS.map((section) => (
          <li key={section.id}>
            <a href={hrefOf(section.id)} aria-current={section.id === current ? "page" : undefined} data-section={section.id}>
              {t(`dash.section.${section.id}`)}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}
