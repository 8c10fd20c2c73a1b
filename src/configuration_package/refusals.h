// A configuration package's bounds and the sentences it is refused with,
// under their codes. The package's reader, writer and checks and the
// configuration routes use these constants; the dashboard's copy of the
// bounds (its form's labels and its own check) is generated from here, and
// every sentence that names a bound is held to it where it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/document_table.h"

namespace korvanel::configuration_package {

inline constexpr std::uint64_t kMebibyte = 1'048'576;
// A ".korvanel" file as uploaded, sealed header and tag included.
inline constexpr std::size_t kMaxFileSize = 268'435'456;
// One file of an asset folder, and what a package holds in all.
inline constexpr std::uint64_t kAssetFileLimit = 67'108'864;
inline constexpr std::size_t kMaxAssets = 4096;
inline constexpr std::uint64_t kAssetTotalLimit = 536'870'912;
// The password: at least this many characters (code points), at most this
// many bytes.
inline constexpr std::size_t kPasswordMinChars = 8;
inline constexpr std::size_t kPasswordMaxBytes = 1024;

namespace refusals {

// The export refuses these with their own sentence, under their own code
// (configuration_package.h).
inline constexpr std::string_view kPassword = "Mật khẩu cần ít nhất 8 ký tự (tối đa 1.024 byte).";
static_assert(document::names(kPassword, "ít nhất ", kPasswordMinChars, " ký tự"));
static_assert(document::names(kPassword, "tối đa ", document::grouped(kPasswordMaxBytes), " byte"));
// After the file's package path and ": ".
inline constexpr std::string_view kAssetTooLarge = "Một tài nguyên vượt 64 MB; hãy giảm dung lượng trước khi sao lưu.";
static_assert(document::names(kAssetTooLarge, "vượt ", kAssetFileLimit / kMebibyte, " MB"));
inline constexpr std::string_view kPackageTooLarge = "Gói vượt giới hạn 4.096 tài nguyên / 512 MB.";
static_assert(document::names(kPackageTooLarge, document::grouped(kMaxAssets), " tài nguyên / ",
                              kAssetTotalLimit / kMebibyte, " MB"));
// The packed archive must fit the file with its sealed header and tag.
inline constexpr std::string_view kPackedTooLarge = "Gói nén vượt 256 MB.";
static_assert(document::names(kPackedTooLarge, "vượt ", kMaxFileSize / kMebibyte, " MB"));

// The configuration routes' answers: 409 "configuration_busy" and
// "configuration_live_busy", 400 "configuration_invalid", and the refusals
// answered as "invalid_request" with their code as the reason.
inline constexpr std::string_view kBusy = "Đang xử lý một gói khác. Hãy đợi hoàn tất rồi thử lại.";
inline constexpr std::string_view kLiveBusy =
    "Tạm dừng timer và chờ notification, audio, vật ném chạy xong; ẩn marker rồi khôi phục lại. Gói vẫn được giữ "
    "để bạn thử lại.";
inline constexpr std::string_view kUnreadable =
    "Không đọc được gói: kiểm tra mật khẩu, file đầy đủ và phiên bản app. Dữ liệu hiện tại chưa thay đổi.";
inline constexpr document::Refusal kExportFailed{
    "configuration_export_failed",
    "Chưa xuất được gói. Mật khẩu cần ít nhất 8 ký tự; kiểm tra tài nguyên còn đầy đủ, không phải shortcut và tổng "
    "dung lượng dưới 512 MB."};
static_assert(document::names(kExportFailed.sentence, "ít nhất ", kPasswordMinChars, " ký tự"));
static_assert(document::names(kExportFailed.sentence, "dưới ", kAssetTotalLimit / kMebibyte, " MB"));
// Either form field over its limit, the password's too.
inline constexpr document::Refusal kFileTooLarge{"configuration_file_too_large", "File .korvanel tối đa 256 MB."};
static_assert(document::names(kFileTooLarge.sentence, "tối đa ", kMaxFileSize / kMebibyte, " MB"));
inline constexpr document::Refusal kExpired{"configuration_package_expired",
                                            "Gói đã hết hạn hoặc thuộc tab khác. Hãy chọn file lại."};
// The list of files an export left out, asked for after a later export
// replaced it (a second tab), or after a restart.
inline constexpr document::Refusal kLeftOutGone{"configuration_left_out_gone",
                                                "Danh sách file bị bỏ ra thuộc một lần xuất khác. Hãy xuất gói lại."};
inline constexpr document::Refusal kStagingFailed{
    "configuration_staging_failed",
    "Chưa chuẩn bị được khôi phục. Kiểm tra dung lượng trống và quyền ghi thư mục Korvanel."};
inline constexpr document::Refusal kStatusUnreadable{"configuration_status_unreadable",
                                                     "Chưa đọc được trạng thái khôi phục."};

inline constexpr document::Refusal kRouteRefusals[] = {kExportFailed,  kFileTooLarge,     kExpired,
                                                        kLeftOutGone,   kStagingFailed,    kStatusUnreadable};

// Sizes that add up beyond what a count holds (never a streamer's to mend).
inline constexpr std::string_view kAssetSizeOverflow = "asset size overflow";
inline constexpr std::string_view kSizeOverflow = "size overflow";

}  // namespace refusals

}  // namespace korvanel::configuration_package
