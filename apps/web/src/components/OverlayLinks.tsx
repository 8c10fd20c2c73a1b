// The addresses a streamer pastes into OBS: one row per overlay page with its
// full address, a copy button, the browser-source size and whether a page of
// that kind is open now. The same rows make the overlay section's full list
// and each feature section's short strip.
import { useRef, useState } from "react";
import { useI18n } from "../lib/i18n";
import { isObsLayout, type ObsLayout } from "../lib/overlayLayout";
import { pageSize, pageUrl, presenceOf, type OverlayPage, type Presence } from "../lib/overlayPages";
import { useFollowedDocument } from "../lib/followedDocument";
import type { StateDocument } from "../lib/types";
import { api } from "../lib/endpoints";

async function copyText(text: string, input: HTMLInputElement | null): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Clipboard access can be refused; a selected text copies the old way.
    input?.focus();
    input?.select();
    return document.execCommand?.("copy") ?? false;
  }
}

function PresenceText({ presence }: { presence: Presence }) {
  const { t } = useI18n();
  const text =
    presence.state === "open"
      ? t("dash.presence.open", { count: presence.count })
      : presence.state === "shared"
        ? t("dash.presence.shared", { count: presence.count })
        : presence.state === "closed"
          ? t("dash.presence.closed")
          : t("dash.presence.unknown");
  return (
    <span className={`kv-presence kv-presence--${presence.state}`} data-presence={presence.state}>
      <span className="kv-presence__dot" aria-hidden="true" />
      {text}
    </span>
  );
}

const layersOn = (layout: ObsLayout): ReadonlySet<string> => new Set(layout.layers.filter((l) => l.enabled).map((l) => l.id));

/**
 * The sources the stored OBS layout has on, read while an OBS page is open
 * (an open one shows them in their pages' stead) and followed as it is saved.
 */
function useObsLayersOn(state: StateDocument | null): ReadonlySet<string> | undefined {
  const open = (state?.alertRuntime?.connectedPages?.["overlay-obs"] ?? 0) > 0;
  const [layers, setLayers] = useState<ReadonlySet<string>>();
  useFollowedDocument(api.overlay.layout, "obs.layout", isObsLayout, (layout) => setLayers(layersOn(layout)), open);
  return layers;
}

interface RowsProps {
  pages: OverlayPage[];
  state: StateDocument | null;
}

/** Full rows with address, copy, size and presence, as a table. */
export function OverlayLinkTable({ pages, state }: RowsProps) {
  const { t } = useI18n();
  const obsLayers = useObsLayersOn(state);
  return (
    <div className="kv-scroll">
      <table className="kv-table kv-links" data-testid="overlay-links">
        <thead>
          <tr>
            <th scope="col">{t("dash.links.page")}</th>
            <th scope="col">{t("dash.links.address")}</th>
            <th scope="col">{t("dash.links.size")}</th>
            <th scope="col">{t("dash.links.status")}</th>
          </tr>
        </thead>
        <tbody>
          {pages.map((page) => (
            <OverlayLinkRow key={page.id} page={page} state={state} obsLayers={obsLayers} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

function OverlayLinkRow({ page, state, obsLayers }: { page: OverlayPage; state: StateDocument | null; obsLayers?: ReadonlySet<string> }) {
  const { t } = useI18n();
  const url = pageUrl(page.path, state?.alertRuntime?.origin, location.origin);
  const name = t(page.label);
  return (
    <tr data-page={page.id} data-path={page.path}>
      <th scope="row">{name}</th>
      <td>
        <CopyAddress url={url} name={name} />
      </td>
      <td className="kv-num" data-testid="overlay-size">
        {t("dash.links.sizeValue", pageSize(page, state))}
      </td>
      <td>
        <PresenceText presence={presenceOf(page.presence, state, obsLayers)} />
      </td>
    </tr>
  );
}

/** An address with its copy and open buttons; the copy says when it worked. */
export function CopyAddress({ url, name }: { url: string; name: string }) {
  const { t } = useI18n();
  const input = useRef<HTMLInputElement>(null);
  const [copied, setCopied] = useState<"yes" | "no" | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const copy = async () => {
    const ok = await copyText(url, input.current);
    setCopied(ok ? "yes" : "no");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(null), 2500);
  };
  return (
    <div className="kv-copy">
      <input
        ref={input}
        readOnly
        value={url}
        aria-label={`${t("dash.links.address")}: ${name}`}
        onFocus={(e) => e.currentTarget.select()}
      />
      <button type="button" className="kv-btn kv-btn--small" data-testid="overlay-copy" onClick={() => void copy()}>
        {copied === "yes" ? t("common.copied") : t("common.copy")}
      </button>
      <a
        className="kv-btn kv-btn--ghost kv-btn--small"
        href={url}
        target="_blank"
        rel="noreferrer"
        title={t("dash.links.open", { page: name })}
      >
        ↗<span className="kv-sr">{t("dash.links.open", { page: name })}</span>
      </a>
      {copied === "no" && (
        <span className="kv-status__error" role="alert">
          {t("dash.links.copyFailed")}
        </span>
      )}
    </div>
  );
}

/** A section's own pages, as a short strip at its top. */
export function OverlayLinkStrip({ pages, state }: RowsProps) {
  const { t } = useI18n();
  const obsLayers = useObsLayersOn(state);
  if (pages.length === 0) return null;
  return (
    <aside className="kv-strip" aria-label={t("dash.links.strip")} data-testid="section-links">
      <span className="kv-strip__title">{t("dash.links.strip")}</span>
      <ul className="kv-strip__list">
        {pages.map((page) => {
          const url = pageUrl(page.path, state?.alertRuntime?.origin, location.origin);
          const name = t(page.label);
          return (
            <li key={page.id} className="kv-strip__item" data-page={page.id}>
              <span className="kv-strip__name">{name}</span>
              <CopyAddress url={url} name={name} />
              <span className="kv-muted kv-num" data-testid="strip-size">
                {t("dash.links.sizeValue", pageSize(page, state))}
              </span>
              <PresenceText presence={presenceOf(page.presence, state, obsLayers)} />
            </li>
          );
        })}
      </ul>
    </aside>
  );
}
