// The bounds of the throwing sticker settings document's single values, with
// the sentence a value out of them is refused with, and every refusal of the
// settings check under its code. The document's own strict reader reads it;
// the validator checks these values through the table, and the throwing
// sticker editor's copy of the bounds and sentences is generated from it.
// The ports, lists and records keep their checks in the validator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/emoji.h"
#include "core/document_table.h"
#include "throwing_sticker/settings/settings.h"

namespace korvanel::throwing_sticker::tables {

using document::Field;
using document::Kind;

// The chat record's and its commands' bounds, inclusive: the chat check
// holds the record to them and the editor's sentences name them.
struct ChatBounds {
    std::size_t commands_max = 64;
    std::uint64_t global_cooldown_max = 30;
    std::uint64_t user_cooldown_max = 600;
    std::uint64_t command_cooldown_max = 600;
    std::uint8_t count_min = 1;
    std::uint8_t count_max = 12;
    // A command's size and the chat emoji's, as a fraction of the canvas.
    double size_min = 0.04;
    double size_max = 0.3;
};
inline constexpr ChatBounds kChat{};

// The saved avatar layouts: how many, and a layout's name in code points.
inline constexpr std::size_t kAvatarProfilesMax = 12;
inline constexpr std::size_t kProfileNameMaxChars = 40;

// The settings check's refusals. Each is answered under its own code, by
// which the editor finds its words in the page's language; the sentence is
// the program's own, the Vietnamese one. The first failing rule decides.
inline constexpr std::string_view kRegionsCode = "throwing_shared_regions_invalid";
inline constexpr std::string_view kObsCalibrationsCode = "throwing_obs_calibrations_invalid";
inline constexpr std::string_view kModelCalibrationsCode = "throwing_model_calibrations_invalid";
inline constexpr std::string_view kTooManyProfilesCode = "throwing_too_many_profiles";
inline constexpr std::string_view kProfileCode = "throwing_profile_invalid";
inline constexpr std::string_view kEmojiSizeCode = "throwing_emoji_size_invalid";
inline constexpr std::string_view kChatLimitsCode = "throwing_chat_limits_invalid";
inline constexpr std::string_view kImpactEffectCode = "throwing_impact_effect_invalid";
inline constexpr std::string_view kCommandNameCode = "throwing_command_name_invalid";
inline constexpr std::string_view kCommandValuesCode = "throwing_command_values_invalid";
inline constexpr std::string_view kCommandAssetCode = "throwing_command_asset_invalid";
inline constexpr std::string_view kPaidEmojiSizeCode = "throwing_paid_emoji_size_invalid";
inline constexpr std::string_view kValuesCode = "throwing_values_invalid";

inline constexpr std::string_view kValuesMessage =
    "Kiểm tra lại giá trị: 1–12 sticker, cỡ 4–30%, các mốc tiền không trùng nhau và hai cổng VMC khác nhau.";
// A chat command's own numbers and colour.
inline constexpr std::string_view kCommandValuesMessage =
    "Kiểm tra kích thước 4–30%, số vật 1–12, màu và thời gian nghỉ 0–600 giây.";
inline constexpr std::string_view kChatLimitsMessage =
    "Tối đa 64 lệnh; nghỉ chung 0–30 giây, mỗi người 0–600 giây (0 = liên tục).";
inline constexpr std::array<std::string_view, 1> kValuesOrder = {kValuesMessage};

// A percentage of the canvas as the sentences write it.
consteval std::int64_t percent(double fraction) { return static_cast<std::int64_t>(fraction * 100 + 0.5); }
static_assert(document::names(kCommandValuesMessage, "kích thước ", percent(kChat.size_min), "–",
                              percent(kChat.size_max), "%"));
static_assert(document::names(kCommandValuesMessage, "số vật ", kChat.count_min, "–", kChat.count_max));
static_assert(document::names(kCommandValuesMessage, "nghỉ 0–", kChat.command_cooldown_max, " giây"));
static_assert(document::names(kChatLimitsMessage, "Tối đa ", kChat.commands_max, " lệnh"));
static_assert(document::names(kChatLimitsMessage, "nghỉ chung 0–", kChat.global_cooldown_max, " giây"));
static_assert(document::names(kChatLimitsMessage, "mỗi người 0–", kChat.user_cooldown_max, " giây"));

inline constexpr document::Refusal kRefusals[] = {
    {kRegionsCode, "Vùng trúng chung không hợp lệ."},
    {kObsCalibrationsCode, "Vùng OBS theo model không hợp lệ."},
    {kModelCalibrationsCode, "Vùng căn theo model không hợp lệ."},
    {kTooManyProfilesCode, "Chỉ lưu tối đa 12 bố cục avatar."},
    {kProfileCode, "Bố cục avatar không hợp lệ. Đặt tên 1–40 ký tự và giữ vùng căn trong khung."},
    {kEmojiSizeCode, "Kích thước emoji phải từ 4–30%."},
    {kChatLimitsCode, kChatLimitsMessage},
    {kImpactEffectCode,
     "Hiệu ứng va chạm: cỡ 50–300%, lực nổ 0–100%, âm lượng 0–100%, thời gian 0,15–1 giây, màu hợp lệ."},
    {kCommandNameCode, "Lệnh phải khác nhau, bắt đầu bằng !, dùng chữ thường, số, _ hoặc - (tối đa 32 ký tự)."},
    {kCommandValuesCode, kCommandValuesMessage},
    {kCommandAssetCode, "Hãy chọn một vật trong thư viện."},
    {kPaidEmojiSizeCode, "Kích thước emoji donation phải từ 4–30%."},
    {kValuesCode, kValuesMessage},
};

// The refusal answered under `code`; the code must be one of the list's.
constexpr std::string_view refusal_sentence(std::string_view code) {
    for (const auto& refusal : kRefusals) {
        if (refusal.code == code) return refusal.sentence;
    }
    return {};
}

static_assert(document::names(refusal_sentence(kTooManyProfilesCode), "tối đa ", kAvatarProfilesMax, " bố cục"));
static_assert(document::names(refusal_sentence(kProfileCode), "tên 1–", kProfileNameMaxChars, " ký tự"));
static_assert(document::names(refusal_sentence(kCommandNameCode), "(tối đa ", korvanel::chat::kCommandNameMaxChars, " ký tự)"));
static_assert(document::names(refusal_sentence(kEmojiSizeCode), "từ ", percent(kChat.size_min), "–",
                              percent(kChat.size_max), "%"));
static_assert(document::names(refusal_sentence(kPaidEmojiSizeCode), "từ ", percent(kChat.size_min), "–",
                              percent(kChat.size_max), "%"));

template <class R, class M>
constexpr Field<R> bounded(std::string_view key, M R::*member, double min, double max) {
    return {.key = key, .kind = Kind::number, .member = member, .code = kValuesCode, .message = kValuesMessage,
            .min = min, .max = max};
}
template <class R, class M>
constexpr Field<R> whole(std::string_view key, M R::*member, double min, double max) {
    return {.key = key, .kind = Kind::integer, .member = member, .code = kValuesCode, .message = kValuesMessage,
            .min = min, .max = max};
}

using S = ThrowingStickerSettings;
inline constexpr std::array<Field<S>, 10> kValues = {{
    whole<S>("pricePerStickerVnd", &S::price_per_sticker_vnd, 1, 1'000'000'000),
    bounded<S>("portraitWidth", &S::portrait_width, 0.12, 0.7),
    bounded<S>("portraitHeight", &S::portrait_height, 0.24, 1.2),
    bounded<S>("size", &S::size, 0.04, 0.3),
    whole<S>("durationMs", &S::duration_ms, 600, 2400),
    whole<S>("count", &S::count, 1, 12),
    bounded<S>("recoil", &S::recoil, 0, 1.8),
    bounded<S>("recoverySeconds", &S::recovery_seconds, 0.4, 3),
    {.key = "expression", .kind = Kind::text, .member = &S::expression, .code = kValuesCode,
     .message = kValuesMessage, .min = 0, .max = 128, .no_control = true},
    bounded<S>("expressionSeconds", &S::expression_seconds, 0.2, 5),
}};
static_assert(document::names(kValuesMessage, document::field<S>(kValues, "count").min, "–",
                              document::field<S>(kValues, "count").max, " sticker"));
static_assert(document::names(kValuesMessage, "cỡ ", percent(document::field<S>(kValues, "size").min), "–",
                              percent(document::field<S>(kValues, "size").max), "%"));

}  // namespace korvanel::throwing_sticker::tables
