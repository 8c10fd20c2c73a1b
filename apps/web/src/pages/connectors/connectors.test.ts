import { describe, expect, it } from "vitest";
import { MASK, saveBody, TEXT_FIELDS } from "./ConnectorSettingsPanel";
import { listPath } from "./RawFrameInspector";

describe("connector settings form", () => {
  it("sends every field back, masks included, so a masked address is kept", () => {
    const body = saveBody("onecomme", { streamlabsAlertBoxUrl: MASK });
    expect(body.youtubeProvider).toBe("onecomme");
    expect(body.streamlabsAlertBoxUrl).toBe(MASK);
    expect(Object.keys(body)).toHaveLength(TEXT_FIELDS.length + 1);
  });
});

describe("raw-frame list", () => {
  it("filters by the trimmed source and always sends a limit", () => {
    expect(listPath(" wescan ", 200)).toBe("/api/debug/raw-logs?source=wescan&limit=200");
    expect(listPath("", 5)).toBe("/api/debug/raw-logs?limit=5");
  });
});
