// The settings document and its records: what reads, what is refused at
// reading, what the validation refuses, and the stored text.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "throwing_sticker/adaptation/validity.h"
#include "throwing_sticker/settings/records.h"
#include "throwing_sticker/settings/settings.h"
#include "throwing_sticker/settings/settings_table.h"
#include "throwing_sticker/settings/validate.h"

namespace korvanel::throwing_sticker {
namespace {

using settings::read_settings_text;

const std::string kValues =
    "Kiểm tra lại giá trị: 1–12 sticker, cỡ 4–30%, các mốc tiền không trùng nhau và hai cổng VMC khác nhau.";

TEST(SettingsDocument, EmptyObjectIsTheDefaultDocumentWrittenCompactInStoredOrder) {
    auto read = read_settings_text("{}");
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, ThrowingStickerSettings{});
    EXPECT_TRUE(settings::validate(*read).ok());
    const std::string text = read->to_json_text();
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_TRUE(text.starts_with(
        R"({"sharedObs":false,"sharedObsRegions":[],"enabled":false,"superStickerEnabled":true,"donationEnabled":true,)"))
        << text;
    const OrderedJson written = OrderedJson::parse(text);
    EXPECT_EQ(written.size(), 35u);
    EXPECT_FALSE(written.contains("vmcExpressionPort"));
    // Read back, the text is the same document.
    auto again = read_settings_text(text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *read);
}

TEST(SettingsDocument, ValueFormListsKeysInByteOrder) {
    const Json value = settings::to_value(ThrowingStickerSettings{});
    ASSERT_EQ(value.size(), 35u);
    EXPECT_EQ(value.begin().key(), "amountRules");
    EXPECT_EQ(std::prev(value.end()).key(), "warudoPort");
    EXPECT_EQ(write_sorted(value["vtsTarget"]), R"({"x":0.5,"y":0.35})");
}

struct ReadCase {
    const char* name;
    const char* text;
    bool reads;
};

class SettingsReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReading, ReadsOrRefusesTheWholeDocument) {
    const auto& c = GetParam();
    auto read = read_settings_text(c.text);
    EXPECT_EQ(read.ok(), c.reads) << c.text << (read.ok() ? "" : " -> " + read.error().message());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReading,
    ::testing::Values(
        ReadCase{"unknown_key", R"({"theme":"dark"})", false},
        ReadCase{"key_twice", R"({"count":2,"count":3})", false},
        ReadCase{"count_too_wide", R"({"count":256})", false},
        ReadCase{"count_fraction", R"({"count":3.0})", false},
        ReadCase{"count_negative", R"({"count":-1})", false},
        ReadCase{"count_zero_reads", R"({"count":0})", true},
        ReadCase{"port_too_wide", R"({"vtsPort":65536})", false},
        ReadCase{"port_low_reads", R"({"vtsPort":80})", true},
        ReadCase{"size_as_text", R"({"size":"0.2"})", false},
        ReadCase{"size_integer_reads", R"({"size":1})", true},
        ReadCase{"direction_as_map", R"({"direction":{"left":null}})", true},
        ReadCase{"direction_capitals", R"({"direction":"LEFT"})", false},
        ReadCase{"direction_map_value", R"({"direction":{"left":1}})", false},
        ReadCase{"direction_two_members", R"({"direction":{"left":null,"right":null}})", false},
        ReadCase{"null_for_plain_key", R"({"warudoModelId":null})", false},
        ReadCase{"null_for_nullable_key", R"({"modelCalibrations":null,"vmcExpressionPort":null})", true},
        ReadCase{"expression_port_too_wide", R"({"vmcExpressionPort":70000})", false},
        ReadCase{"profile_missing_key",
                 R"({"avatarProfiles":[{"id":"a","name":"A","software":"vtube_studio","vtsTarget":{"x":0,"y":0},)"
                 R"("obsTarget":{"x":0,"y":0},"portraitWidth":0.3}]})",
                 false},
        ReadCase{"array_with_one_value", R"([true])", true},
        ReadCase{"array_too_long",
                 "[false,[],false,true,true,{},1000,{},\"vtube_studio\",8001,19192,\"\",true,{},{\"x\":0.5,\"y\":0.5},"
                 "{\"x\":0.5,\"y\":0.5},0.28,0.52,null,true,null,null,0.13,700,1,\"both\",[],{},0.9,1.0,\"\",0.5,"
                 "false,39540,39541,null,1]",
                 false},
        ReadCase{"trailing_text", R"({} {})", false},
        ReadCase{"command_without_colour",
                 R"({"chat":{"commands":[{"command":"!a","asset":"ball","size":0.1,"count":1,"cooldownSeconds":0,)"
                 R"("audience":"everyone","enabled":true}]}})",
                 false},
        ReadCase{"command_foreign_key",
                 R"({"chat":{"commands":[{"command":"!a","asset":"ball","size":0.1,"count":1,"cooldownSeconds":0,)"
                 R"("audience":"everyone","enabled":true,"color":"#ffffff","cooldown":3}]}})",
                 false},
        ReadCase{"command_count_300",
                 R"({"chat":{"commands":[{"command":"!a","asset":"ball","size":0.1,"count":300,"cooldownSeconds":0,)"
                 R"("audience":"everyone","enabled":true,"color":"#ffffff"}]}})",
                 false},
        ReadCase{"audience_unknown",
                 R"({"chat":{"commands":[{"command":"!a","asset":"ball","size":0.1,"count":1,"cooldownSeconds":0,)"
                 R"("audience":"vips","enabled":true,"color":"#ffffff"}]}})",
                 false},
        ReadCase{"impact_effect_misspelt",
                 R"({"chat":{"commands":[{"impactEffect":{"duration":300},"command":"!a","asset":"ball","size":0.1,)"
                 R"("count":1,"cooldownSeconds":0,"audience":"everyone","enabled":true,"color":"#ffffff"}]}})",
                 false},
        ReadCase{"preset_unknown", R"({"impactSound":{"preset":"explosion"}})", false},
        ReadCase{"region_foreign_key",
                 R"({"sharedObsRegions":[{"modelId":"m","point":{"x":0.5,"y":0.5},"width":0.3,"height":0.5,)"
                 R"("aspect":1.7,"extra":1}]})",
                 false},
        ReadCase{"binding_frame_null",
                 R"({"modelCalibrations":[{"frame":null,"point":{"x":0.5,"y":0.5},"width":0.3,"height":0.5}]})",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsDocument, NullableKeysKeepAbsentApartFromNull) {
    auto absent = read_settings_text("{}");
    auto nulls = read_settings_text(R"({"warudoAutoExpression":null,"avatarProfiles":null})");
    auto empty = read_settings_text(R"({"avatarProfiles":[]})");
    ASSERT_TRUE(absent.ok() && nulls.ok() && empty.ok());
    EXPECT_EQ(absent->warudo_auto_expression, std::optional<bool>(true));
    EXPECT_EQ(nulls->warudo_auto_expression, std::nullopt);
    const OrderedJson written = OrderedJson::parse(nulls->to_json_text());
    EXPECT_TRUE(written["warudoAutoExpression"].is_null());
    EXPECT_TRUE(written["avatarProfiles"].is_null());
    EXPECT_EQ(OrderedJson::parse(empty->to_json_text())["avatarProfiles"], OrderedJson::array());
}

TEST(SettingsDocument, ExpressionPortIsKeptInMemoryButNeverWritten) {
    auto read = read_settings_text(R"({"vmcExpressionPort":40000})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->vmc_expression_port, std::optional<std::uint16_t>(40000));
    EXPECT_EQ(read->to_json_text().find("vmcExpressionPort"), std::string::npos);
}

TEST(SettingsDocument, ChatWithoutCommandsGetsTheThreeDefaultsAndAnEmptyListStaysEmpty) {
    auto defaults = read_settings_text(R"({"chat":{}})");
    auto none = read_settings_text(R"({"chat":{"commands":[]}})");
    ASSERT_TRUE(defaults.ok() && none.ok());
    ASSERT_EQ(defaults->chat.commands.size(), 3u);
    EXPECT_EQ(defaults->chat.commands[0].command, "!pipe");
    EXPECT_EQ(defaults->chat.commands[1].command, "!bomb");
    EXPECT_TRUE(defaults->chat.commands[1].impact_effect.enabled);
    EXPECT_EQ(defaults->chat.commands[2].command, "!ball");
    EXPECT_TRUE(none->chat.commands.empty());
}

TEST(SettingsDocument, ReaderErrorsNameTheKeyAndItsPath) {
    auto unknown = read_settings_text(R"({"chat":{"emoji":{"huge":true}}})");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code(), "json_unknown_field");
    EXPECT_NE(unknown.error().message().find("chat.emoji"), std::string::npos) << unknown.error().message();
    EXPECT_NE(unknown.error().message().find("`huge`"), std::string::npos);
    EXPECT_NE(unknown.error().message().find("`membersOnly`"), std::string::npos);
    auto twice = read_settings_text(R"({"chat":{"enabled":true,"enabled":false}})");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().code(), "json_duplicate_field");
}

// A count is one byte in the record, but 256 is as much a count out of its
// bounds as 13: both are refused with the settings check's sentence.
TEST(SettingsDocument, CountTooWideForItsByteIsRefusedAsOutOfItsBounds) {
    const std::string command_values = "Kiểm tra kích thước 4–30%, số vật 1–12, màu và thời gian nghỉ 0–600 giây.";
    const auto command = [](const char* count) {
        return std::string(R"({"chat":{"commands":[{"command":"!a","asset":"ball","size":0.1,"count":)") + count +
               R"(,"cooldownSeconds":0,"audience":"everyone","enabled":true,"color":"#ffffff"}]}})";
    };
    const struct {
        std::string text;
        std::string code;
        std::string sentence;
    } cases[] = {
        {R"({"count":256})", "throwing_values_invalid", kValues},
        {R"({"count":18446744073709551615})", "throwing_values_invalid", kValues},
        {command("256"), "throwing_command_values_invalid", command_values},
        {command("300"), "throwing_command_values_invalid", command_values},
        {R"({"amountRules":[{"amountVnd":20000,"count":1000,"size":0.1}]})", "throwing_values_invalid", kValues},
    };
    for (const auto& c : cases) {
        auto read = read_settings_text(c.text);
        ASSERT_FALSE(read.ok()) << c.text;
        EXPECT_EQ(read.error().code(), c.code) << c.text;
        EXPECT_EQ(read.error().message(), c.sentence) << c.text;
    }
    // Through the save body too, and 255 still reads for the check to refuse.
    auto body = settings::read_settings_update(R"({"settings":{"count":256},"revision":1})");
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().code(), "throwing_values_invalid");
    auto widest = read_settings_text(R"({"count":255})");
    ASSERT_TRUE(widest.ok());
    EXPECT_EQ(settings::validate(*widest).error().code(), "throwing_values_invalid");
    // What is no count at all stays the reader's own refusal.
    EXPECT_EQ(read_settings_text(R"({"count":-1})").error().code(), "json_out_of_range");
    EXPECT_EQ(read_settings_text(R"({"count":3.0})").error().code(), "json_wrong_type");
    EXPECT_EQ(read_settings_text(command("\"2\"")).error().code(), "json_wrong_type");
}

TEST(SettingsUpdateBody, StrictTwoKeysOrTwoValues) {
    EXPECT_TRUE(settings::read_settings_update(R"({"settings":{},"revision":7})").ok());
    EXPECT_TRUE(settings::read_settings_update(R"([{},7])").ok());
    EXPECT_FALSE(settings::read_settings_update(R"([{}])").ok());
    EXPECT_FALSE(settings::read_settings_update(R"({"settings":{},"revision":7,"why":1})").ok());
    EXPECT_FALSE(settings::read_settings_update(R"({"settings":{}})").ok());
    EXPECT_FALSE(settings::read_settings_update(R"({"settings":{},"revision":-1})").ok());
    EXPECT_FALSE(settings::read_settings_update(R"({"settings":{},"revision":1.5})").ok());
    auto nested = settings::read_settings_update(R"({"settings":{"count":"x"},"revision":1})");
    ASSERT_FALSE(nested.ok());
    EXPECT_TRUE(nested.error().message().starts_with("settings.count")) << nested.error().message();
}

// The records are read as members of the settings document, as the program
// reads them.
Result<ThrowingStickerSettings> document_with(const std::string& members) {
    return settings::read_settings_text("{" + members + "}");
}

TEST(CalibrationRecords, PointSkipsForeignKeysAndOtherRecordsRefuseThem) {
    auto point = document_with(R"("vtsTarget":{"y":0.4,"x":0.5,"extra":[1]})");
    ASSERT_TRUE(point.ok()) << point.error().message();
    EXPECT_EQ(point->vts_target, (Point{0.5, 0.4}));
    EXPECT_TRUE(document_with(R"("vtsTarget":[0.5,0.4])").ok());
    auto short_point = document_with(R"("vtsTarget":[0.5])");
    ASSERT_FALSE(short_point.ok());
    EXPECT_NE(short_point.error().message().find("struct Point with 2 elements"), std::string::npos);
    EXPECT_FALSE(document_with(R"("vtsTarget":[0.5,0.4,1])").ok());
    const std::string region = R"({"modelId":"m","point":[0,0],"width":1,"height":1,"aspect":1)";
    EXPECT_TRUE(document_with(R"("sharedObsRegions":[)" + region + "}]").ok());
    EXPECT_FALSE(document_with(R"("sharedObsRegions":[)" + region + R"(,"x":1}])").ok());
}

TEST(CalibrationRecords, FrameWritesHeightBeforeWidthAndItsValueInByteOrder) {
    auto read = document_with(
        R"("modelCalibrations":[{"frame":{"width":2,"aspect":1.5,"rotation":0,"height":3,"center":{"x":0,"y":0},)"
        R"("name":"n","modelId":"m"},"point":[0.5,0.5],"width":0.3,"height":0.5}])");
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_TRUE(read->model_calibrations && read->model_calibrations->size() == 1);
    const Frame& frame = read->model_calibrations->front().frame;
    EXPECT_EQ(frame.width, 2.0);
    EXPECT_EQ(to_text(frame),
              R"({"modelId":"m","name":"n","center":{"x":0.0,"y":0.0},"height":3.0,"width":2.0,"rotation":0.0,"aspect":1.5})");
    EXPECT_EQ(write_sorted(to_value(frame)),
              R"({"aspect":1.5,"center":{"x":0.0,"y":0.0},"height":3.0,"modelId":"m","name":"n","rotation":0.0,"width":2.0})");
    auto missing = document_with(R"("modelCalibrations":[{"point":[0.5,0.5],"width":0.3,"height":0.5}])");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), "json_missing_field");
    EXPECT_NE(missing.error().message().find("`frame`"), std::string::npos);
}

TEST(CalibrationRecords, GeometryTargetAndRevisionAreStrict) {
    const std::string tail = R"(,"point":[0.5,0.5],"width":0.3,"height":0.5,"commit":true)";
    EXPECT_TRUE(read_geometry_text(R"({"target":{"vts":null},"calibrationRevision":3)" + tail + "}").ok());
    EXPECT_FALSE(read_geometry_text(R"({"target":"OBS","calibrationRevision":3)" + tail + "}").ok());
    EXPECT_FALSE(read_geometry_text(R"({"target":{"vts":0},"calibrationRevision":3)" + tail + "}").ok());
    EXPECT_FALSE(read_geometry_text(R"({"target":{"vts":null,"obs":null},"calibrationRevision":3)" + tail + "}").ok());
    EXPECT_FALSE(read_geometry_text(R"({"target":"obs","calibrationRevision":3.5)" + tail + "}").ok());
    EXPECT_FALSE(read_geometry_text(R"({"target":"obs","calibrationRevision":-1)" + tail + "}").ok());
    EXPECT_FALSE(read_geometry_text(R"(["obs",[0.5,0.5],0.3,0.5,3])").ok());
}

TEST(ImpactRecords, MissingKeysTakeTheirDefaults) {
    auto command_with = [](const std::string& effect) {
        return document_with(R"("chat":{"commands":[{"impactEffect":)" + effect +
                             R"(,"command":"!x","asset":"pipe","size":1,"count":1,"cooldownSeconds":0,)"
                             R"("audience":"everyone","enabled":true,"color":""}]})");
    };
    auto effect = command_with(R"({"enabled":true})");
    ASSERT_TRUE(effect.ok()) << effect.error().message();
    ImpactEffect expected;
    expected.enabled = true;
    EXPECT_EQ(effect->chat.commands.at(0).impact_effect, expected);
    EXPECT_EQ(OrderedJson::parse(to_text(effect->chat.commands.at(0).impact_effect)).size(), 6u);
    EXPECT_EQ(command_with("[]").value().chat.commands.at(0).impact_effect, ImpactEffect{});
    EXPECT_FALSE(command_with(R"({"durationMs":450.5})").ok());
    auto sound_and_reaction = document_with(R"("impactSound":{},"warudoBodyReaction":{})");
    ASSERT_TRUE(sound_and_reaction.ok()) << sound_and_reaction.error().message();
    EXPECT_EQ(sound_and_reaction->impact_sound, ImpactSound{});
    EXPECT_EQ(sound_and_reaction->warudo_body_reaction, BodyReaction{});
}

// Validation: each case changes the default document once.
struct ValidationCase {
    const char* name;
    std::function<void(ThrowingStickerSettings&)> change;
    std::string message;  // empty: accepted
};

class SettingsValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(SettingsValidation, FirstFailingRuleGivesItsSentence) {
    ThrowingStickerSettings s;
    GetParam().change(s);
    const Status outcome = settings::validate(s);
    if (GetParam().message.empty()) {
        EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    } else {
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().message(), GetParam().message);
        // Each refusal is answered under its own code, which names this sentence.
        EXPECT_EQ(tables::refusal_sentence(outcome.error().code()), GetParam().message) << outcome.error().code();
    }
}

Region region(std::string model) { return Region{std::move(model), {0.5, 0.5}, 0.3, 0.5, 1.7}; }
AvatarProfile profile(std::string id, std::string name) {
    return AvatarProfile{std::move(id), std::move(name), AvatarSoftware::vtube_studio, {0.5, 0.5}, {0.5, 0.5}, 0.3, 0.5};
}
Command command(std::string name) {
    Command c = default_commands()[0];
    c.command = std::move(name);
    return c;
}

const std::string kProfile = "Bố cục avatar không hợp lệ. Đặt tên 1–40 ký tự và giữ vùng căn trong khung.";
const std::string kNames = "Lệnh phải khác nhau, bắt đầu bằng !, dùng chữ thường, số, _ hoặc - (tối đa 32 ký tự).";
const std::string kCommandValues = "Kiểm tra kích thước 4–30%, số vật 1–12, màu và thời gian nghỉ 0–600 giây.";
const std::string kImpact =
    "Hiệu ứng va chạm: cỡ 50–300%, lực nổ 0–100%, âm lượng 0–100%, thời gian 0,15–1 giây, màu hợp lệ.";

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsValidation,
    ::testing::Values(
        ValidationCase{"count_0", [](auto& s) { s.count = 0; }, kValues},
        ValidationCase{"count_13", [](auto& s) { s.count = 13; }, kValues},
        ValidationCase{"count_12", [](auto& s) { s.count = 12; }, ""},
        ValidationCase{"size_031", [](auto& s) { s.size = 0.31; }, kValues},
        ValidationCase{"size_004", [](auto& s) { s.size = 0.04; }, ""},
        ValidationCase{"size_nan", [](auto& s) { s.size = std::nan(""); }, kValues},
        ValidationCase{"duration_599", [](auto& s) { s.duration_ms = 599; }, kValues},
        ValidationCase{"duration_2400", [](auto& s) { s.duration_ms = 2400; }, ""},
        ValidationCase{"price_0", [](auto& s) { s.price_per_sticker_vnd = 0; }, kValues},
        ValidationCase{"price_max", [](auto& s) { s.price_per_sticker_vnd = 1'000'000'000; }, ""},
        ValidationCase{"vts_port_1023", [](auto& s) { s.vts_port = 1023; }, kValues},
        ValidationCase{"vmc_ports_equal", [](auto& s) { s.vmc_send_port = s.vmc_receive_port; }, kValues},
        ValidationCase{"warudo_model_abc", [](auto& s) { s.warudo_model_id = "abc"; }, kValues},
        ValidationCase{"warudo_model_uuid",
                       [](auto& s) { s.warudo_model_id = "3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c"; }, ""},
        ValidationCase{"warudo_model_braced",
                       [](auto& s) { s.warudo_model_id = "{3F2B8C1E-9A4D-4E7B-8C21-0D5E6F7A8B9C}"; }, ""},
        ValidationCase{"expression_129_bytes", [](auto& s) { s.expression = std::string(129, 'a'); }, kValues},
        ValidationCase{"expression_tab", [](auto& s) { s.expression = "smile\t"; }, kValues},
        ValidationCase{"amount_rules_same_amount",
                       [](auto& s) { s.amount_rules = {{20000, 1, 0.1}, {20000, 2, 0.1}}; }, kValues},
        ValidationCase{"amount_rule_zero", [](auto& s) { s.amount_rules = {{0, 1, 0.1}}; }, ""},
        ValidationCase{"paid_emoji_size", [](auto& s) { s.paid_emoji.size = 0.5; },
                       "Kích thước emoji donation phải từ 4–30%."},
        ValidationCase{"thirteen_profiles",
                       [](auto& s) {
                           s.avatar_profiles.emplace();
                           for (int i = 0; i < 13; ++i) s.avatar_profiles->push_back(profile("p" + std::to_string(i), "A"));
                       },
                       "Chỉ lưu tối đa 12 bố cục avatar."},
        ValidationCase{"profile_underscore_id", [](auto& s) { s.avatar_profiles = {{profile("a_b", "A")}}; }, kProfile},
        ValidationCase{"profile_blank_name", [](auto& s) { s.avatar_profiles = {{profile("a", "   ")}}; }, kProfile},
        ValidationCase{"profile_41_chars", [](auto& s) { s.avatar_profiles = {{profile("a", std::string(41, 'x'))}}; },
                       kProfile},
        ValidationCase{"profile_40_chars", [](auto& s) { s.avatar_profiles = {{profile("a", std::string(40, 'x'))}}; },
                       ""},
        ValidationCase{"profile_vietnamese_name", [](auto& s) {
                           // 3 characters, 7 bytes.
                           s.avatar_profiles = {{profile("a", "Ánh" + std::string(37, 'x'))}};
                       }, ""},
        ValidationCase{"profiles_same_id", [](auto& s) { s.avatar_profiles = {{profile("a", "A"), profile("a", "B")}}; },
                       kProfile},
        ValidationCase{"regions_same_model",
                       [](auto& s) { s.shared_obs_regions = {region("m"), region("m")}; }, "Vùng trúng chung không hợp lệ."},
        ValidationCase{"region_control_char", [](auto& s) { s.shared_obs_regions = {region("m\x7f")}; },
                       "Vùng trúng chung không hợp lệ."},
        ValidationCase{"region_and_value_both_fail",
                       [](auto& s) {
                           s.shared_obs_regions = {region("")};
                           s.count = 0;
                       },
                       "Vùng trúng chung không hợp lệ."},
        ValidationCase{"calibrations_same_model",
                       [](auto& s) {
                           Binding b{Frame{"m", "n", {0, 0}, 1, 1, 0, 1.5}, {0.5, 0.5}, 0.3, 0.5};
                           s.model_calibrations = {{b, b}};
                       },
                       "Vùng căn theo model không hợp lệ."},
        ValidationCase{"obs_calibration_wide",
                       [](auto& s) {
                           Binding b{Frame{"m", "n", {0, 0}, 1, 1, 0, 1.5}, {0.5, 0.5}, 0.3, 0.5};
                           s.model_obs_calibrations = {{ObsBinding{b, {0.5, 0.5}, 0.8, 0.5, 1.7}}};
                       },
                       "Vùng OBS theo model không hợp lệ."},
        ValidationCase{"emoji_size", [](auto& s) { s.chat.emoji.size = 0.039; }, "Kích thước emoji phải từ 4–30%."},
        ValidationCase{"global_cooldown_31", [](auto& s) { s.chat.global_cooldown_seconds = 31; },
                       "Tối đa 64 lệnh; nghỉ chung 0–30 giây, mỗi người 0–600 giây (0 = liên tục)."},
        ValidationCase{"cooldowns_at_limit",
                       [](auto& s) {
                           s.chat.global_cooldown_seconds = 30;
                           s.chat.user_cooldown_seconds = 600;
                       },
                       ""},
        ValidationCase{"command_uppercase", [](auto& s) { s.chat.commands = {command("!Bomb")}; }, kNames},
        ValidationCase{"command_lone_mark", [](auto& s) { s.chat.commands = {command("!")}; }, kNames},
        ValidationCase{"command_33_letters", [](auto& s) { s.chat.commands = {command("!" + std::string(33, 'a'))}; },
                       kNames},
        ValidationCase{"command_twice_one_disabled",
                       [](auto& s) {
                           auto second = command("!pipe");
                           second.enabled = false;
                           s.chat.commands = {command("!pipe"), second};
                       },
                       kNames},
        ValidationCase{"command_symbols_ok", [](auto& s) { s.chat.commands = {command("!a-b_9")}; }, ""},
        ValidationCase{"command_count_13",
                       [](auto& s) {
                           s.chat.commands = {command("!a")};
                           s.chat.commands[0].count = 13;
                       },
                       kCommandValues},
        ValidationCase{"command_colour_five_digits",
                       [](auto& s) {
                           s.chat.commands = {command("!a")};
                           s.chat.commands[0].color = "#12345";
                       },
                       kCommandValues},
        ValidationCase{"command_asset_star",
                       [](auto& s) {
                           s.chat.commands = {command("!a")};
                           s.chat.commands[0].asset = "star";
                       },
                       "Hãy chọn một vật trong thư viện."},
        ValidationCase{"command_asset_upper_uuid",
                       [](auto& s) {
                           s.chat.commands = {command("!a")};
                           s.chat.commands[0].asset = "3F2B8C1E-9A4D-4E7B-8C21-0D5E6F7A8B9C";
                       },
                       "Hãy chọn một vật trong thư viện."},
        ValidationCase{"command_asset_uuid",
                       [](auto& s) {
                           s.chat.commands = {command("!a")};
                           s.chat.commands[0].asset = "3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c";
                       },
                       ""},
        ValidationCase{"impact_force_201",
                       [](auto& s) { s.chat.commands[0].impact_effect.force = 2.01; }, kImpact},
        ValidationCase{"impact_upper_colour",
                       [](auto& s) {
                           s.chat.commands[0].impact_effect.color = "#FFB347";
                           s.chat.commands[0].impact_effect.force = 2;
                           s.chat.commands[0].impact_effect.duration_ms = 1000;
                       },
                       ""},
        ValidationCase{"impact_duration_149",
                       [](auto& s) { s.chat.commands[0].impact_effect.duration_ms = 149; }, kImpact}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Validity, FrameBindingAndRegionRanges) {
    Frame f{"m", "n", {0, 0}, 1, 1, 0, 1.5};
    EXPECT_TRUE(adaptation::frame_is_valid(f));
    Frame long_id = f;
    long_id.model_id = std::string(129, 'm');
    EXPECT_FALSE(adaptation::frame_is_valid(long_id));
    Binding wide{f, {0.5, 0.5}, 0.8, 0.5};
    EXPECT_FALSE(adaptation::binding_is_valid(wide));
    EXPECT_TRUE(adaptation::region_is_valid(region("m")));
    EXPECT_FALSE(adaptation::region_is_valid(region("m\xc2\x85")));  // U+0085
}


}  // namespace
}  // namespace korvanel::throwing_sticker
