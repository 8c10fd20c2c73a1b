// Raw-frame inspector: the latest frames the connectors stored in this
// session, with a replay into the engine for frames that carry money.
import { useState } from "react";
import { errorMessage, request, seg } from "../../lib/api";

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

/** The list query: the source filter and a row limit. */
export function listPath(source: string, limit: number): string {
  const q = new URLSearchParams();
  if (source.trim() !== "") q.set("source", source.trim());
  q.set("limit", String(limit));
  return `/api/debug/raw-logs?${q.toString()}`;
}

export function RawFrameInspector() {
  const [source, setSource] = useState("");
  const [frames, setFrames] = useState<RawFrame[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const load = async () => {
    setNotice(null);
    try {
      setFrames((await request<Listing>("GET", listPath(source, 200))).logs);
    } catch (e) {
      setNotice(errorMessage(e));
    }
  };
  const replay = async (id: string) => {
    try {
      const outcome = await request<{ outcome: string }>("POST", `/api/debug/raw-logs/${seg(id)}/replay`);
      setNotice(`Kết quả: ${outcome.outcome}`);
      await load();
    } catch (e) {
      setNotice(errorMessage(e));
    }
  };

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-raw-frames-heading">
      <h2 id="kv-raw-frames-heading">Raw frame</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void load();
        }}
      >
        <input type="text" placeholder="source" value={source} onChange={(e) => setSource(e.target.value)} />
        <button type="submit">Tải</button>
      </form>
      {notice !== null && <p role="status">{notice}</p>}
      {frames !== null && (
        <div className="kv-scroll">
          <table className="kv-table">
            <tbody>
              {frames.map((f) => (
                <tr key={f.id}>
                  <td className="kv-nowrap">{f.receivedAt}</td>
                  <td>{f.source}</td>
                  <td>{f.eventType ?? "—"}</td>
                  <td>{f.normalized ? "✓" : ""}</td>
                  <td>
                    <button type="button" onClick={() => setOpen(open === f.id ? null : f.id)}>
                      JSON
                    </button>
                    <button type="button" onClick={() => void replay(f.id)}>
                      Replay
                    </button>
                    {open === f.id && <pre>{JSON.stringify(f.payload, null, 2)}</pre>}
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
