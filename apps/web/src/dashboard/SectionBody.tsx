import { Component, lazy, Suspense, useEffect, type ComponentType, type LazyExoticComponent, type ReactNode } from "react";
import { errorMessage } from "../lib/api";
import { useI18n } from "../lib/i18n";
import type { SectionId } from "../lib/overlayPages";
import type { StateDocument } from "../lib/types";
import { anchorId, SECTIONS, type Route, type SectionProps } from "./sections";

const SECTION_VIEWS = Object.fromEntries(SECTIONS.map((s) => [s.id, lazy(s.load)])) as Record<
  SectionId,
  LazyExoticComponent<ComponentType<SectionProps>>
>;

interface SectionBodyProps {
  route: Route;
  state: StateDocument | null;
  loadError: unknown;
  props: Omit<SectionProps, "state">;
}

/**
 * The open section's panels, loaded with the section's own chunk; while the
 * state document is first read, a notice, and a failed section a way to
 * reload instead of a blank page.
 */
export function SectionBody({ route, state, loadError, props }: SectionBodyProps) {
  const { t } = useI18n();
  return (
    <div className="kv-grid">
      {loadError !== null && <LoadingNotice error={loadError} />}
      {state === null ? (
        loadError === null && <LoadingNotice error={null} />
      ) : (
        <SectionBoundary key={route.section}>
          <Suspense fallback={<p className="kv-loading">{t("dash.sectionLoading")}</p>}>
            <SectionOutlet route={route} props={{ ...props, state }} />
          </Suspense>
        </SectionBoundary>
      )}
    </div>
  );
}

/** The section's panels, then a scroll to the panel the address names. */
function SectionOutlet({ route, props }: { route: Route; props: SectionProps }) {
  const View = SECTION_VIEWS[route.section];
  return (
    <>
      <View {...props} />
      <ScrollToAnchor route={route} />
    </>
  );
}

function ScrollToAnchor({ route }: { route: Route }) {
  useEffect(() => {
    if (!route.anchor) {
      window.scrollTo({ top: 0 });
      return;
    }
    // Panels above the target may still grow while their own data loads, so
    // the scroll is repeated a few times unless the streamer scrolls first.
    let moved = false;
    const stop = () => {
      moved = true;
    };
    window.addEventListener("wheel", stop, { passive: true });
    window.addEventListener("touchmove", stop, { passive: true });
    const scroll = () => {
      if (moved) return;
      const slot = document.getElementById(anchorId(route.anchor!));
      const target = (slot?.firstElementChild as HTMLElement | null) ?? slot;
      target?.scrollIntoView({ block: "start" });
    };
    const timers = [0, 250, 800, 1600].map((ms) => setTimeout(scroll, ms));
    return () => {
      timers.forEach(clearTimeout);
      window.removeEventListener("wheel", stop);
      window.removeEventListener("touchmove", stop);
    };
  }, [route.section, route.anchor]);
  return null;
}

class SectionBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? <SectionFailed /> : this.props.children;
  }
}

function SectionFailed() {
  const { t } = useI18n();
  return (
    <div className="kv-card kv-card--wide" role="alert">
      <p>{t("dash.sectionFailed")}</p>
      <button type="button" className="kv-btn kv-btn--primary" onClick={() => location.reload()}>
        {t("dash.reload")}
      </button>
    </div>
  );
}

function LoadingNotice({ error }: { error: unknown }) {
  const { t } = useI18n();
  if (!error) return <p className="kv-loading">{t("app.loading")}</p>;
  const message = errorMessage(error, t("errors.network"));
  return (
    <p className="kv-loading kv-status__error" role="alert">
      {message}
    </p>
  );
}
