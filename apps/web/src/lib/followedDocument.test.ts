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
});
