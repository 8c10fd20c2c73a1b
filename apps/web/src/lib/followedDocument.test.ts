import { describe, expect, it } from "vitest";
import { createReadOrder } from "./followedDocument";

describe("read order", () => {
  it("keeps a read's answer only while no envelope was heard after the read began", () => {
    const order = createReadOrder();
    const before = order.begin();
    expect(before()).toBe(true);
    order.heard();
    expect(before()).toBe(false);
    // A read begun after the envelope is as new as it, or newer.
    const after = order.begin();
    expect(after()).toBe(true);
    expect(before()).toBe(false);
  });

  it("drops the answer of a read begun before one already taken (two reads again on a timer, answered out of order)", () => {
    const order = createReadOrder();
    const first = order.begin();
    const second = order.begin();
    expect(second()).toBe(true);
    expect(first()).toBe(false);
    // In order, both are taken.
    const third = order.begin();
    const fourth = order.begin();
    expect(third()).toBe(true);
    expect(fourth()).toBe(true);
  });
});
