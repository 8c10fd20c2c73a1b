import { describe, expect, it } from "vitest";
import { fileSizeText } from "./fileSize";

describe("fileSizeText", () => {
  it.each([
    [512, "vi", "1 KB"],
    [1536, "en", "2 KB"],
    [655_360, "vi", "640 KB"],
    [1_572_864, "vi", "1,5 MB"],
    [1_572_864, "en", "1.5 MB"],
    [20_971_520, "vi", "20 MB"],
    [268_435_456, "en", "256 MB"],
  ])("%d bytes in %s read %s", (bytes, language, text) => {
    expect(fileSizeText(bytes, language)).toBe(text);
  });
});
