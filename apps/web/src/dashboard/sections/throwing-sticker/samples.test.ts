import { describe, expect, it } from "vitest";
import { translator } from "../../../lib/i18n";
import { assetName, PICKER_SAMPLE_IDS, SAMPLE_IDS } from "./samples";

describe("assetName", () => {
  // As the library route lists them: the samples under the program's Vietnamese names.
  const listed = [
    { id: "ball", name: "Bóng" },
    { id: "pipe", name: "Ống" },
    { id: "bomb", name: "Bom đồ chơi" },
    { id: "spark", name: "Ngôi sao" },
    { id: "2f1d6c1e-8a4b-4c3d-9e2f-1a2b3c4d5e6f", name: "Dép tổ ong" },
  ];

  it("names the program's samples in the page's language and an upload as it was named", () => {
    expect(SAMPLE_IDS).toEqual(["ball", "pipe", "bomb", "spark"]);
    expect(PICKER_SAMPLE_IDS).toEqual(["spark", "ball", "pipe", "bomb"]);
    expect(listed.map((a) => assetName(a, translator("en")))).toEqual(["Ball", "Pipe", "Toy bomb", "Star", "Dép tổ ong"]);
    expect(listed.map((a) => assetName(a, translator("vi")))).toEqual(listed.map((a) => a.name));
  });
});
