// Writes the front end's copy of the stored documents' tables as one
// TypeScript module on standard output: for every field its kind, bounds,
// allowed words and refusal code, and each document's own constants. The web
// build runs it (apps/web/scripts/document-rules.mjs) before type checking
// and bundling, so an editor's bounds always are the program's.
//
// The tool reads only constexpr tables: it compiles from headers alone, with
// nothing to link, so the front end's build needs no build of the program.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "alert_media/library_table.h"
#include "alert_media/picture_limits.h"
// The media check's sentences that name the library's bounds are held to them here too.
#include "alert_media/refusals.h"
#include "alerts/settings_table.h"
#include "chat_effects/settings_table.h"
#include "configuration_package/refusals.h"
#include "system/support_report_rules.h"
#include "donation_music/clip_audio/protocol.h"
#include "donation_music/local_fingerprint/store.h"
#include "donation_music/settings_table.h"
#include "goals/goals_table.h"
#include "leaderboard/leaderboard_table.h"
#include "obs_layout/layout_table.h"
#include "runtime/connectors/settings_table.h"
#include "engine_records/history_texts_table.h"
#include "engine_records/reduction_rule_table.h"
#include "engine_records/timer_rules.h"
#include "runtime/request_limits.h"
#include "spinwheel/settings_table.h"
#include "store/recent_events_table.h"
#include "store/refusals.h"
#include "throwing_sticker/assets/asset_library.h"
#include "throwing_sticker/assets/obj_mesh.h"
#include "throwing_sticker/assets/samples_table.h"
#include "throwing_sticker/refusals.h"
#include "throwing_sticker/settings/settings_table.h"
#include "store/timer_appearance_table.h"
#include "core/document_table.h"

namespace {

using korvanel::document::Field;
using korvanel::document::Kind;
using korvanel::document::Length;
using korvanel::document::Shape;

std::string literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The shortest text that reads back as the same double, as JavaScript
// writes numbers.
std::string number(double value) {
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : "NaN";
}

std::string words(std::span<const std::string_view> list) {
    std::string out = "[";
    for (auto w : list) out += (out.size() > 1 ? ", " : "") + literal(w);
    return out + "]";
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::boolean: return "boolean";
    case Kind::integer: return "integer";
    case Kind::number: return "number";
    case Kind::text: return "text";
    case Kind::word: return "word";
    case Kind::record: return "record";
    case Kind::list: return "list";
    }
    return "boolean";
}

std::string_view shape_name(Shape shape) {
    switch (shape) {
    case Shape::any: return "any";
    case Shape::not_blank: return "not_blank";
    case Shape::hex_color: return "hex_color";
    case Shape::file_name: return "file_name";
    case Shape::identifier: return "identifier";
    }
    return "any";
}

template <class Record>
void table(std::ostream& out, std::string_view name, std::span<const Field<Record>> fields) {
    out << "  " << name << ": {\n";
    for (const auto& f : fields) {
        out << "    " << f.key << ": { kind: " << literal(kind_name(f.kind));
        if (!f.code.empty()) out << ", code: " << literal(f.code);
        if (!f.message.empty()) out << ", message: " << literal(f.message);
        switch (f.kind) {
        case Kind::integer:
        case Kind::number:
        case Kind::text:
            // A field the table does not check has no bounds to give.
            if (!f.code.empty()) out << ", min: " << number(f.min) << ", max: " << number(f.max);
            break;
        case Kind::list: out << ", max: " << number(f.max); break;
        case Kind::word: out << ", words: " << words(f.words); break;
        case Kind::boolean:
        case Kind::record: break;
        }
        if (f.length == Length::code_points) out << ", length: \"code_points\"";
        if (f.trimmed) out << ", trimmed: true";
        if (f.no_control) out << ", noControl: true";
        if (f.shape != Shape::any) out << ", shape: " << literal(shape_name(f.shape));
        if (f.unique) out << ", unique: true";
        if (f.unknown_word_is_first) out << ", unknownIsFirst: true";
        out << " },\n";
    }
    out << "  },\n";
}

// A record's default values, as a fresh document holds them.
template <class Record>
void defaults(std::ostream& out, std::string_view name, std::span<const Field<Record>> fields) {
    const Record record{};
    out << "  " << name << ": {";
    bool first = true;
    for (const auto& f : fields) {
        std::visit(
            [&](auto member) {
                using M = decltype(member);
                if constexpr (!std::is_same_v<M, std::monostate>) {
                    out << (first ? " " : ", ") << f.key << ": ";
                    first = false;
                    const auto& value = record.*member;
                    using V = std::remove_cvref_t<decltype(value)>;
                    if constexpr (std::is_same_v<V, bool>) out << (value ? "true" : "false");
                    else if constexpr (std::is_same_v<V, std::string>) out << literal(value);
                    else if constexpr (std::is_same_v<V, std::optional<std::string>>) out << (value ? literal(*value) : "null");
                    else out << number(static_cast<double>(value));
                }
            },
            f.member);
    }
    out << " },\n";
}

void list(std::ostream& out, std::string_view name, std::span<const std::string_view> values) {
    out << "  " << name << ": " << words(values) << ",\n";
}

// A document's refusals as its constant's member `refusals`: each sentence under its name.
void refusals(std::ostream& out, std::span<const korvanel::document::Refusal> list) {
    out << "  refusals: {\n";
    for (const auto& refusal : list) out << "    " << refusal.code << ": " << literal(refusal.sentence) << ",\n";
    out << "  },\n";
}

void emote_wall(std::ostream& out) {
    namespace t = korvanel::chat_effects::tables;
    out << "export const EMOTE_WALL = {\n";
    table<korvanel::chat_effects::EmoteWallSettings>(out, "settings", t::kSettings);
    table<korvanel::chat_effects::EmoteWallRule>(out, "rule", t::kRule);
    list(out, "ruleCheckOrder", t::kRuleCheckOrder);
    table<korvanel::chat_effects::EmoteWallArea>(out, "area", t::kArea);
    out << "  areaEdge: " << number(t::kAreaEdge) << ",\n";
    defaults<korvanel::chat_effects::EmoteWallSettings>(out, "settingsDefaults", t::kSettings);
    defaults<korvanel::chat_effects::EmoteWallRule>(out, "ruleDefaults", t::kRule);
    defaults<korvanel::chat_effects::EmoteWallArea>(out, "areaDefaults", t::kArea);
    list(out, "patternTriggers", t::kPatternTriggers);
    out << "} as const;\n";
}

void alerts(std::ostream& out) {
    namespace t = korvanel::alerts::tables;
    out << "export const ALERTS = {\n";
    table<korvanel::alerts::AlertSettings>(out, "settings", t::kSettings);
    table<korvanel::alerts::AlertProfile>(out, "profile", t::kProfile);
    // The fallback profile: the record's defaults with the fallback accent and the default voice.
    defaults<korvanel::alerts::AlertProfile>(out, "profileDefaults", t::kProfile);
    out << "  fallbackAccent: " << literal(korvanel::alerts::kFallbackAccent) << ",\n";
    out << "  defaultVoice: " << literal(korvanel::alerts::kDefaultVoice) << ",\n";
    table<korvanel::alerts::AlertVariant>(out, "variant", t::kVariant);
    out << "  maxKindKeyBytes: " << t::kMaxKindKeyBytes << ",\n";
    out << "  /** The platforms with an alert profile, in the dashboard's order. */\n";
    out << "  platforms: " << words(korvanel::alerts::kSourceKeys) << ",\n";
    out << "} as const;\n";
}

void obs_layout(std::ostream& out) {
    namespace t = korvanel::obs_layout::tables;
    out << "export const OBS_LAYOUT = {\n";
    table<korvanel::obs_layout::Layout>(out, "layout", t::kLayout);
    table<korvanel::obs_layout::Layer>(out, "layer", t::kLayer);
    out << "  /** The code of a frame or zoom that is not a number. */\n";
    out << "  geometryCode: " << literal(t::kGeometryInvalid) << ",\n";
    out << "  canvasEdgeSlack: " << number(t::kCanvasEdgeSlack) << ",\n";
    out << "  presetCanvas: { width: " << number(t::kPresetCanvasWidth)
        << ", height: " << number(t::kPresetCanvasHeight) << " },\n";
    out << "  /** Each source's built-in placement on the preset canvas: x, y, page width, page height, zoom. */\n";
    out << "  presets: {\n";
    for (const auto& row : t::kSources) {
        const auto& p = row.preset;
        out << "    " << literal(row.id) << ": [" << number(p.x) << ", " << number(p.y) << ", "
            << number(p.source_width) << ", " << number(p.source_height) << ", " << number(p.zoom) << "],\n";
    }
    out << "  },\n";
    out << "} as const;\n";
}

void goals(std::ostream& out) {
    namespace t = korvanel::goals::tables;
    out << "export const GOALS = {\n";
    table<korvanel::goals::GoalSettings>(out, "settings", t::kSettings);
    table<korvanel::goals::GoalTheme>(out, "theme", t::kTheme);
    table<korvanel::goals::GoalCheckpoint>(out, "checkpoint", t::kCheckpoint);
    out << "  /** The largest goal is ten to this power, in VND. */\n";
    out << "  totalGoalMaxPowerOfTen: " << t::kTotalGoalMaxPowerOfTen << ",\n";
    out << "} as const;\n";
}

void leaderboard(std::ostream& out) {
    namespace t = korvanel::leaderboard::tables;
    out << "export const LEADERBOARD = {\n";
    table<korvanel::leaderboard::LeaderboardSettings>(out, "settings", t::kSettings);
    table<korvanel::leaderboard::LeaderboardTheme>(out, "theme", t::kTheme);
    table<korvanel::leaderboard::LeaderboardTickerSettings>(out, "ticker", t::kTicker);
    refusals(out, t::kRefusals);
    out << "} as const;\n";
}

void spin_wheel(std::ostream& out) {
    namespace t = korvanel::spinwheel::tables;
    out << "export const SPIN_WHEEL = {\n";
    table<korvanel::spinwheel::SpinWheelSettings>(out, "settings", t::kSettings);
    table<korvanel::spinwheel::SpinWheelAppearance>(out, "appearance", t::kAppearance);
    table<korvanel::spinwheel::SpinWheel>(out, "wheel", t::kWheel);
    table<korvanel::spinwheel::SpinWheelItem>(out, "item", t::kItem);
    out << "  maxSlots: " << t::kMaxSlots << ",\n";
    out << "  thresholdMaxVnd: " << t::kThresholdMaxVnd << ",\n";
    out << "} as const;\n";
}

void recent_events(std::ostream& out) {
    namespace t = korvanel::store::features::tables;
    out << "export const RECENT_EVENTS = {\n";
    table<t::RecentEventsSettings>(out, "settings", t::kRecentEvents);
    defaults<t::RecentEventsSettings>(out, "defaults", t::kRecentEvents);
    out << "} as const;\n";
}

void timer_appearance(std::ostream& out) {
    namespace t = korvanel::store::features::tables;
    using korvanel::store::features::TimerAppearance;
    out << "export const TIMER_APPEARANCE = {\n";
    table<TimerAppearance>(out, "settings", t::kTimerAppearance);
    defaults<TimerAppearance>(out, "defaults", t::kTimerAppearance);
    out << "} as const;\n";
}

void music(std::ostream& out) {
    namespace t = korvanel::donation_music::tables;
    out << "export const MUSIC = {\n";
    table<korvanel::donation_music::MusicSettings>(out, "settings", t::kSettings);
    table<korvanel::donation_music::MusicTier>(out, "tier", t::kTier);
    table<korvanel::donation_music::ReviewedClip>(out, "clip", t::kClip);
    namespace clip = korvanel::donation_music::clip_audio;
    out << "  /** A prepared clip's longest play and its latest end in the source, in ms. */\n";
    out << "  clipAudio: { maxClipMs: " << clip::kMaxClipMs << ", maxSourceMs: " << clip::kMaxSourceMs << " },\n";
    namespace denied = korvanel::donation_music::local_fingerprint;
    out << "  /** What the list of refused recordings holds before its oldest gives way. */\n";
    out << "  deniedList: { windows: " << denied::kMaxStoredWindows << ", windowSeconds: " << denied::kWindowSeconds
        << ", landmarks: " << denied::kMaxStoredLandmarks << " },\n";
    out << "} as const;\n";
}

void connector_settings(std::ostream& out) {
    namespace t = korvanel::runtime::connectors::tables;
    out << "export const CONNECTOR_SETTINGS = {\n";
    out << "  /** Each address field's refusal, in the order the program checks them. */\n";
    refusals(out, t::kAddressRefusals);
    out << "} as const;\n";
}

void reduction_rule(std::ostream& out) {
    namespace t = korvanel::runtime::tables;
    using korvanel::runtime::ReductionRuleConfig;
    out << "export const REDUCTION_RULE = {\n";
    table<ReductionRuleConfig>(out, "rule", t::kReductionRule);
    defaults<ReductionRuleConfig>(out, "defaults", t::kReductionRule);
    out << "} as const;\n";
}

void timer_rule(std::ostream& out) {
    out << "export const TIMER_RULE = {\n";
    out << "  starter: { vndPerUnit: " << literal(korvanel::runtime::kStarterVndPerUnit)
        << ", secondsPerUnit: " << korvanel::runtime::kStarterSecondsPerUnit << " },\n";
    out << "} as const;\n";
}

// The dashboard forms' boxes, as the routes and the engine refuse them.
void request_limits(std::ostream& out) {
    namespace l = korvanel::runtime::request_limits;
    out << "export const REQUEST_LIMITS = {\n";
    out << "  reasonBytes: " << l::kReasonBytes << ",\n";
    out << "  amountBytes: " << l::kAmountBytes << ",\n";
    out << "  levelNameBytes: " << l::kLevelNameBytes << ",\n";
    out << "  valueVndBytes: " << l::kValueVndBytes << ",\n";
    out << "  giftCountMin: " << l::kGiftCountMin << ",\n";
    out << "  giftCountMax: " << l::kGiftCountMax << ",\n";
    out << "  rawFramesMax: " << l::kRawFramesMax << ",\n";
    out << "} as const;\n";
}

void throwing_sticker(std::ostream& out) {
    namespace t = korvanel::throwing_sticker::tables;
    out << "export const THROWING_STICKER = {\n";
    table<korvanel::throwing_sticker::ThrowingStickerSettings>(out, "values", t::kValues);
    const auto& chat = t::kChat;
    out << "  /** The chat record's and its commands' bounds; sizes are fractions. */\n";
    out << "  chat: { commandsMax: " << chat.commands_max << ", globalCooldownMax: " << chat.global_cooldown_max
        << ", userCooldownMax: " << chat.user_cooldown_max << ", cooldownMax: " << chat.command_cooldown_max
        << ", countMin: " << int(chat.count_min) << ", countMax: " << int(chat.count_max)
        << ", sizeMin: " << number(chat.size_min) << ", sizeMax: " << number(chat.size_max)
        << ", commandNameMaxChars: " << korvanel::chat::kCommandNameMaxChars << " },\n";
    out << "  /** The saved avatar layouts: how many, and a name's length in code points. */\n";
    out << "  profiles: { max: " << t::kAvatarProfilesMax << ", nameMaxChars: " << t::kProfileNameMaxChars << " },\n";
    out << "  /** The settings check's refusals: each sentence under the code the save answers it with. */\n";
    refusals(out, t::kRefusals);
    out << "  /** The samples every library holds, in its order, with the program's own name of each. */\n";
    out << "  samples: [\n";
    for (const auto& sample : korvanel::throwing_sticker::assets::kSamples)
        out << "    { id: " << literal(sample.id) << ", name: " << literal(sample.name)
            << ", kind: " << literal(sample.kind) << " },\n";
    out << "  ],\n";
    namespace r = korvanel::throwing_sticker::refusals;
    out << "  calibrationIdleSeconds: " << r::kCalibrationIdleSeconds << ",\n";
    out << "  paidStickersMax: " << r::kPaidStickersMax << ",\n";
    out << "  /** What one upload and the whole library may hold; sizes in MB. */\n";
    out << "  assets: { imageMaxMb: " << r::kImageMaxMb << ", meshMaxMb: " << r::kMeshMaxMb
        << ", imageMaxSide: " << r::kImageMaxSide << ", libraryMaxItems: " << r::kLibraryMaxItems
        << ", libraryMaxMb: " << r::kLibraryMaxMb << ", nameMaxChars: " << korvanel::throwing_sticker::assets::kNameMaxChars
        << ", meshMaxVertices: " << korvanel::throwing_sticker::assets::kMaxObjVertices
        << ", meshMaxTriangles: " << korvanel::throwing_sticker::assets::kMaxTriangles << ", libraryFull: " << literal(korvanel::store::throwing_assets::kLibraryFull)
        << " },\n";
    out << "} as const;\n";
}

// The media library's bounds, which the alert pages' sentences name.
void media_library(std::ostream& out) {
    namespace m = korvanel::alert_media;
    out << "export const MEDIA_LIBRARY = {\n";
    out << "  /** A media name's length in code points, without its outer white space. */\n";
    out << "  nameChars: { min: " << m::kNameMinChars << ", max: " << m::kNameMaxChars << " },\n";
    out << "  /** The longest sound a chime may be. */\n";
    out << "  audioMs: " << m::kAudioDurationLimitMs << ",\n";
    out << "  /** The largest picture and sound files, in bytes. */\n";
    out << "  imageBytes: " << m::kImageSizeLimit << ",\n";
    out << "  audioBytes: " << m::kAudioSizeLimit << ",\n";
    out << "  /** The largest picture the whole-file check decodes: a side, and the pixels of all of it. */\n";
    out << "  pictureSide: " << m::kMediaLibraryLimits.max_side << ",\n";
    out << "  picturePixels: " << m::kMediaLibraryLimits.max_decoded_bytes / 4 << ",\n";
    out << "} as const;\n";
}

// A streamer's report's bounds, which the support form's label and check name.
void support(std::ostream& out) {
    namespace r = korvanel::system::support_rules;
    out << "export const SUPPORT = {\n";
    out << "  /** The message's length in code points, without its outer white space. */\n";
    out << "  messageChars: { min: " << r::kMessageMinChars << ", max: " << r::kMessageMaxChars << " },\n";
    out << "} as const;\n";
}

// A configuration package's bounds, which the backup panel's sentences name.
void configuration_package(std::ostream& out) {
    namespace c = korvanel::configuration_package;
    out << "export const CONFIGURATION_PACKAGE = {\n";
    out << "  /** The password: at least this many characters (code points), at most this many bytes. */\n";
    out << "  passwordMinChars: " << c::kPasswordMinChars << ",\n";
    out << "  passwordMaxBytes: " << c::kPasswordMaxBytes << ",\n";
    out << "  /** A .korvanel file, one asset file, and every asset of a package, in bytes; and the assets' count. */\n";
    out << "  fileBytes: " << c::kMaxFileSize << ",\n";
    out << "  assetFileBytes: " << c::kAssetFileLimit << ",\n";
    out << "  assetTotalBytes: " << c::kAssetTotalLimit << ",\n";
    out << "  maxAssets: " << c::kMaxAssets << ",\n";
    out << "} as const;\n";
}

// One constant of the lists' sentences under their names; a name two lists
// share fails the front end's type check.
void refusal_list(std::ostream& out, std::string_view name,
                  std::initializer_list<std::span<const korvanel::document::Refusal>> lists) {
    out << "export const " << name << " = {\n";
    for (auto list : lists)
        for (const auto& refusal : list) out << "  " << refusal.code << ": " << literal(refusal.sentence) << ",\n";
    out << "} as const;\n";
}

// The history import's refusals under their codes, each of which the page has words for.
void history_refusals(std::ostream& out) {
    refusal_list(out, "HISTORY_REFUSALS", {korvanel::store::refusals::kHistory});
}

// The largest history file the import takes, which the history panel checks
// a chosen file against and names when it is larger.
void history_file(std::ostream& out) {
    out << "export const HISTORY_FILE = {\n";
    out << "  maxBytes: " << korvanel::runtime::history_texts::kLongestFileBytes << ",\n";
    out << "} as const;\n";
}
// The throwing sticker's routes' sentences, under the code or reason each answer carries.
void throwing_refusals(std::ostream& out) {
    refusal_list(out, "THROWING_REFUSALS",
                 {korvanel::throwing_sticker::refusals::kAll, korvanel::throwing_sticker::assets::kRefusals,
                  korvanel::throwing_sticker::assets::kObjRefusals});
}

// One writer per stored document or refusal list, each exporting one constant.
constexpr void (*kDocuments[])(std::ostream&) = {emote_wall, alerts, obs_layout, goals, leaderboard, spin_wheel,
                                                 recent_events, timer_appearance, music, media_library,
                                                 connector_settings, timer_rule, reduction_rule, request_limits,
                                                 throwing_sticker, throwing_refusals, support, configuration_package,
                                                 history_refusals, history_file};

}  // namespace

int main() {
    std::cout << "// Generated by src/main/tools/document_rules_ts.cpp from the program's document\n"
                 "// tables when the front end is built or tested; never edited by hand.\n";
    for (auto write : kDocuments) {
        std::cout << "\n";
        write(std::cout);
    }
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}
