// The throwing sticker's limits a streamer is told of, and the sentences its
// routes refuse a request with, each under the name the answer carries (its
// code, or its reason where one code carries several sentences). The routes
// answer these sentences; the dashboard's hints and translations are
// generated from here, and a sentence that names a bound is held to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/document_table.h"
#include "picture/picture.h"
#include "store/throwing_assets.h"
#include "throwing_sticker/assets/obj_mesh.h"

namespace korvanel::throwing_sticker::refusals {

inline constexpr std::size_t kMebibyte = 1'048'576;

// What one upload and the whole library may hold.
inline constexpr std::size_t kImageMaxBytes = picture::kMaxImageBytes;
inline constexpr std::uint32_t kImageMaxSide = picture::kMaxSide;
inline constexpr std::size_t kMeshMaxBytes = assets::kMaxObjBytes;
inline constexpr std::size_t kLibraryMaxItems = store::throwing_assets::kMaxAssets;
inline constexpr std::int64_t kLibraryMaxBytes = store::throwing_assets::kMaxTotalBytes;
// The sentences say sizes in whole MB.
static_assert(kImageMaxBytes % kMebibyte == 0 && kMeshMaxBytes % kMebibyte == 0 && kLibraryMaxBytes % kMebibyte == 0);
inline constexpr std::size_t kImageMaxMb = kImageMaxBytes / kMebibyte;
inline constexpr std::size_t kMeshMaxMb = kMeshMaxBytes / kMebibyte;
inline constexpr std::size_t kLibraryMaxMb = kLibraryMaxBytes / kMebibyte;

// The most objects one donation throws, however large.
inline constexpr std::uint16_t kPaidStickersMax = 100;

// A calibration left this long without a change closes by itself.
inline constexpr std::uint32_t kCalibrationIdleSeconds = 120;

static_assert(document::names(store::throwing_assets::kLibraryFull, "(", kLibraryMaxItems, " vật / ", kLibraryMaxMb,
                              " MB)"));

// A save or a region drag from a tab whose copy is older than the program's,
// answered as "settings_changed" and "calibration_changed": the emote wall
// answers the first code too, with its own sentence, so these are reasons.
inline constexpr document::Refusal kSettingsChanged{
    "throwing_settings_changed", "Thiết lập đã đổi ở tab khác. Trang đã tải lại; hãy thử thao tác lần nữa."};
inline constexpr document::Refusal kRegionChanged{"throwing_calibration_changed",
                                                  "Vùng avatar đã đổi ở nơi khác. Thả chuột rồi kéo lại."};
// The test throw's two answers under "throw_not_ready".
inline constexpr document::Refusal kEnableFirst{"throwing_disabled", "Bật Throwing Sticker trước khi thử."};
inline constexpr document::Refusal kNotReadyYet{
    "throwing_not_ready", "Chưa sẵn sàng. Hãy kết nối phần mềm hoặc Browser Source OBS, rồi kết thúc căn điểm."};
// A chat command tried from the dashboard.
inline constexpr document::Refusal kSampleNotReady{
    "throwing_sample_not_ready", "Chưa sẵn sàng. Lưu lệnh, bật tính năng, kết nối avatar/OBS rồi kết thúc căn điểm."};
inline constexpr document::Refusal kMeshNeedsOverlay{
    "throwing_mesh_needs_overlay", "Vật 3D cần Browser Source OBS. Copy URL và thêm nguồn trước khi thử."};
inline constexpr document::Refusal kQueueFull{"throwing_queue_full", "Hàng đợi đầy. Đợi vài giây rồi thử lại."};
inline constexpr document::Refusal kEnableBeforeCalibrating{"throwing_calibration_disabled",
                                                            "Bật tính năng trước khi căn điểm."};
inline constexpr document::Refusal kRegionNotSaved{"throwing_region_not_saved",
                                                   "Chưa lưu được vùng avatar. Mở lại Căn vùng avatar rồi thử lại."};
// An upload, before the library looks at what it holds.
inline constexpr document::Refusal kUploadBusy{"throwing_upload_busy", "Đang xử lý vật khác. Đợi vài giây rồi thử lại."};
inline constexpr document::Refusal kUploadUnreadable{"throwing_upload_unreadable", "Không đọc được file."};
inline constexpr document::Refusal kUploadMissing{"throwing_upload_missing", "Chọn một file."};
inline constexpr document::Refusal kUploadSlow{"throwing_upload_slow", "Tải file quá lâu. Thử lại với file nhỏ hơn."};
inline constexpr document::Refusal kUploadTooLarge{"throwing_upload_too_large",
                                                   "File quá lớn. Ảnh tối đa 4 MB, OBJ tối đa 2 MB."};
static_assert(document::names(kUploadTooLarge.sentence, "Ảnh tối đa ", kImageMaxMb, " MB, OBJ tối đa ", kMeshMaxMb,
                              " MB."));
inline constexpr document::Refusal kUploadPartTooLarge{"throwing_upload_part_too_large",
                                                       "Ảnh tối đa 4 MB; model OBJ tối đa 2 MB."};
static_assert(document::names(kUploadPartTooLarge.sentence, "Ảnh tối đa ", kImageMaxMb, " MB; model OBJ tối đa ",
                              kMeshMaxMb, " MB."));

inline constexpr document::Refusal kAll[] = {
    kSettingsChanged, kRegionChanged,    kEnableFirst, kNotReadyYet, kSampleNotReady, kMeshNeedsOverlay,
    kQueueFull,       kEnableBeforeCalibrating, kRegionNotSaved, kUploadBusy, kUploadUnreadable, kUploadMissing,
    kUploadSlow,      kUploadTooLarge,   kUploadPartTooLarge};

}  // namespace korvanel::throwing_sticker::refusals
