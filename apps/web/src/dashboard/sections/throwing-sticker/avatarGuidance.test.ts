import { describe, expect, it } from "vitest";
import { translator } from "../../../lib/i18n";
import { avatarGuidance } from "./AvatarConnectionPanel";

describe("avatarGuidance", () => {
  const t = translator("vi");
  it.each([
    ["vts_permission_required", "Chưa được cấp quyền. Kiểm tra Plugin API trong VTube Studio rồi nhấn Kết nối lại."],
    ["vts_disconnected", "VTube Studio mất kết nối. App đang tự nối lại; sticker cũ sẽ không phát lại."],
    ["vmc_waiting", "Chưa nhận được dữ liệu VMC. Trong VSeeFace, bật gửi VMC tới port nhận của Korvanel."],
  ])("gives %s its short line", (state, short) => {
    expect(avatarGuidance(state, 8001, t)?.short).toBe(short);
  });
  it("puts the port into the long text and says nothing for a ready output", () => {
    expect(avatarGuidance("vts_unreachable", 8123, t)?.long).toContain("(8123)");
    expect(avatarGuidance("ready", 8001, t)).toBeNull();
  });
});
