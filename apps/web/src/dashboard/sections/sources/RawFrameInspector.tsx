// Raw-frame inspector: the latest frames the connectors stored in this
// session, with a replay into the engine for frames that carry money. The
// payload and the platform's own event name are shown as received: that is
// what this card is for (marked data-raw).
import { useState } from "react";
import { REQUEST_LIMITS } from "../../../generated/documentRules";
import { useI18n, TABLES, type Translate } from "../../../lib/i18n";
import { formatTime } from "../../../lib/money";
import { saying, sayingFailure, type Said } from "../../../lib/routeFailure";
import { api } from "../../../lib/endpoints";
import "../system/updates.css";
import "./connectors.css";

export interface RawFrame {
  id: string;
  source: string;
  transport: string;
  eventType: string | null;
  externalId: string | null;
  normalized: boolean;
  receivedAt: string;
  payload: unknown;
}
interface Listing {
  logs: RawFrame[];
}
interface ReplayOutcome {
  outcome: "processed" | "needs_review" | "duplicate";
  addedSeconds?: number;
}

/** The route's bounds of the list's length. */
export const LIMIT_MIN = 1;
export const LIMIT_MAX = REQUEST_LIMITS.rawFramesMax;

/** The sources a frame may come from, as the filter offers them. */
export const FRAME_SOURCES = [
  "youtube_web",
  "youtube",
  "streamlabs",
  "streamlabs_tipping",
  "streamlabs_chat",
  "streamelements",
  "onecomme",
  "gank",
  "zypage",
  "wescan",
] as const;

/** A source key by the name the streamer knows it by. */
export function sourceName(t: Translate, source: string): string {
  const key = `connectorSettings.source.${source}`;
  return key in TABLES.vi ? t(key) : t("connectorSettings.source.other");
}

/** The row count typed in the box, when it is a whole number within the route's bounds. */
export function readLimit(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return n >= LIMIT_MIN && n <= LIMIT_MAX ? n : null;
}

export function RawFrameInspector() {
  const { t, language } = useI18n();
  const [source, setSource] = useState("");
  const [limit, setLimit] = useState("200");
  const [frames, setFrames] = useState<RawFrame[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ ok: boolean; say: Said } | null>(null);

  /** Reads the list again; false when it could not (the reason is then shown). */
  const load = async (): Promise<boolean> => {
    const rows = readLimit(limit);
    if (rows === null) {
      setNotice({ ok: false, say: saying("rawFrames.limitInvalid") });
      return false;
    }
    setNotice(null);
    try {
      setFrames((await api.sources.rawFrames<Listing>(source, rows)).logs);
      return true;
    } catch (e) {
      setNotice({ ok: false, say: sayingFailure(e) });
      return false;
    }
  };
  const replay = async (id: string) => {
    try {
      const outcome = await api.sources.replayRawFrame<ReplayOutcome>(id);
      const say = saying(`rawFrames.outcome.${outcome.outcome}`, { seconds: outcome.addedSeconds ?? 0 });
      if (await load()) setNotice({ ok: true, say });
    } catch (e) {
      setNotice({ ok: false, say: sayingFailure(e) });
    }
  };

  return (
    <section className="kv-card kv-card--wide kv-raw-frames" aria-labelledby="kv-raw-frames-heading">
      <h2 id="kv-raw-frames-heading">{t("rawFrames.heading")}</h2>
      <p className="kv-hint">{t("rawFrames.hint")}</p>
      <form
        className="kv-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void load();
        }}
      >
        <label className="kv-field">
          {t("rawFrames.source")}
          <select value={source} onChange={(e) => setSource(e.target.value)}>
            <option value="">{t("rawFrames.allSources")}</option>
            {FRAME_SOURCES.map((s) => (
              <option key={s} value={s}>
                {sourceName(t, s)}
              </option>
            ))}
          </select>
        </label>
        <label className="kv-field kv-field--narrow">
          {t("rawFrames.limit")}
          <input type="number" min={LIMIT_MIN} max={LIMIT_MAX} step={1} value={limit} onChange={(e) => setLimit(e.target.value)} />
        </label>
        <div className="kv-actions">
          <button type="submit" className="kv-btn kv-btn--primary">
            {t("rawFrames.load")}
          </button>
        </div>
      </form>
      {notice !== null && (
        <p role="status" className={notice.ok ? "kv-status__notice" : "kv-status__error"}>
          {notice.say(language)}
        </p>
      )}
      {frames !== null && frames.length === 0 && <p className="kv-empty">{t("rawFrames.empty")}</p>}
      {frames !== null && frames.length > 0 && (
        <div className="kv-scroll">
          <table className="kv-table">
            <thead>
              <tr>
                <th scope="col">{t("rawFrames.time")}</th>
                <th scope="col">{t("rawFrames.source")}</th>
                <th scope="col">{t("rawFrames.eventType")}</th>
                <th scope="col">{t("rawFrames.normalized")}</th>
                <th scope="col">{t("rawFrames.actions")}</th>
              </tr>
            </thead>
            <tbody>
              {frames.map((f) => (
                <tr key={f.id}>
                  <td className="kv-nowrap">{formatTime(f.receivedAt, language)}</td>
                  <td>{sourceName(t, f.source)}</td>
                  <td data-raw>{f.eventType ? <code>{f.eventType}</code> : "—"}</td>
                  <td>{f.normalized ? t("common.yes") : t("common.no")}</td>
                  <td>
                    <div className="kv-actions">
                      <button type="button" className="kv-btn kv-btn--small" onClick={() => setOpen(open === f.id ? null : f.id)}>
                        {open === f.id ? t("rawFrames.hideJson") : t("rawFrames.showJson")}
                      </button>
                      <button type="button" className="kv-btn kv-btn--small" onClick={() => void replay(f.id)}>
                        {t("rawFrames.replay")}
                      </button>
                    </div>
                    {open === f.id && <pre data-raw>{JSON.stringify(f.payload, null, 2)}</pre>}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
