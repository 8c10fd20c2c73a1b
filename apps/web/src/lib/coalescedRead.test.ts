import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { coalescedRead, READ_GAP_MS } from "./coalescedRead";

/** A read answering after `latencyMs` with the number of the read, and every read's start. */
function counter(latencyMs: number, failing: Set<number> = new Set()) {
  const starts: number[] = [];
  const read = () => {
    const n = starts.length;
    starts.push(Date.now());
    return new Promise<number>((resolve, reject) => setTimeout(() => (failing.has(n) ? reject(new Error("down")) : resolve(n)), latencyMs));
  };
  return { starts, read };
}

describe("a document read again after changes", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  it("costs a bounded number of reads for a burst, and reads once more after its last change", async () => {
    // [asks, ms between them, read latency]: 200 at 20 a second, a slow program, a flood.
    const cases: [number, number, number][] = [
      [200, 50, 5],
      [200, 50, 1500],
      [1000, 1, 5],
    ];
    for (const [asks, every, latency] of cases) {
      vi.setSystemTime(0);
      const { starts, read } = counter(latency);
      const taken: number[] = [];
      const list = coalescedRead(read, (n) => taken.push(n));
      for (let i = 0; i < asks; i += 1) {
        list.ask();
        await vi.advanceTimersByTimeAsync(every);
      }
      const lastAsk = Date.now() - every;
      await vi.advanceTimersByTimeAsync(READ_GAP_MS + 2 * latency);
      const burstMs = (asks - 1) * every;
      const label = `${asks} asks ${every} ms apart, reads of ${latency} ms`;
      expect(starts.length, label).toBeLessThanOrEqual(2 + Math.floor(burstMs / READ_GAP_MS));
      expect(starts[starts.length - 1], label).toBeGreaterThanOrEqual(lastAsk);
      // One at a time, in order, every answer handed on.
      for (let i = 1; i < starts.length; i += 1)
        expect(starts[i] - starts[i - 1], label).toBeGreaterThanOrEqual(Math.max(READ_GAP_MS, latency));
      expect(taken, label).toEqual(starts.map((_, i) => i));
      list.stop();
    }
  });

  it("reads at once after a quiet while, and not at all without a change", async () => {
    const { starts, read } = counter(5);
    const list = coalescedRead(read, () => undefined);
    await vi.advanceTimersByTimeAsync(5000);
    expect(starts).toEqual([]);
    vi.setSystemTime(10_000);
    list.ask();
    expect(starts).toEqual([10_000]);
    await vi.advanceTimersByTimeAsync(3000);
    list.ask();
    expect(starts).toEqual([10_000, 13_000]);
    list.stop();
  });

  it("still reads after a failed read, and hands nothing on once stopped", async () => {
    const { starts, read } = counter(10, new Set([0]));
    const taken: number[] = [];
    const list = coalescedRead(read, (n) => taken.push(n));
    list.ask();
    list.ask();
    await vi.advanceTimersByTimeAsync(READ_GAP_MS + 20);
    expect(starts).toHaveLength(2);
    expect(taken).toEqual([1]);
    list.ask();
    // Stopped while the third read is on its way.
    await vi.advanceTimersByTimeAsync(READ_GAP_MS - 15);
    expect(starts).toHaveLength(3);
    list.stop();
    list.ask();
    await vi.advanceTimersByTimeAsync(READ_GAP_MS * 3);
    expect(starts).toHaveLength(3);
    expect(taken).toEqual([1]);
  });
});
