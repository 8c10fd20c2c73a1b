#include "chat_effects/engine.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "chat/emoji.h"
#include "core/async/broadcast.h"
#include "core/json.h"
#include "core/text.h"

namespace korvanel::chat_effects {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kRecentMessages = 4096;
constexpr auto kDuplicateWindow = 60s;
constexpr std::size_t kCatalogue = 128;
constexpr std::size_t kCooldownKeys = 8192;
constexpr std::int64_t kCooldownForgetSeconds = 3601;
constexpr std::int64_t kOldestMs = 20'000;
constexpr std::int64_t kNewestMs = -5'000;
constexpr auto kPreviewSpacing = 750ms;
constexpr std::array<std::string_view, 5> kReportKinds = {"rendered", "capacity", "image_missing", "image_failed",
                                                          "audio_failed"};

Json entry_json(const chat::EmoteCatalogEntry& e) {
    return Json{{"id", e.id}, {"label", e.label}, {"url", e.url}, {"member", e.member}, {"aliases", e.aliases}};
}

double seconds_between(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

bool emote_named(const chat::EmoteCatalogEntry& e, const std::string& pattern) {
    if (e.id == pattern || e.label == pattern) return true;
    return std::find(e.aliases.begin(), e.aliases.end(), pattern) != e.aliases.end();
}

bool trigger_matches(const EmoteWallRule& rule, const chat::ChatInput& input, const std::string& text,
                     const std::string& pattern) {
    const auto& t = rule.trigger;
    if (t == "any_message") return true;
    if (t == "any_emoji") return !input.emotes.empty();
    if (t == "member_emoji")
        return std::any_of(input.emotes.begin(), input.emotes.end(), [](const auto& e) { return e.member; });
    if (t == "emoji")
        return std::any_of(input.emotes.begin(), input.emotes.end(),
                           [&](const auto& e) { return emote_named(e, rule.pattern); });
    if (pattern.empty()) return false;
    if (t == "contains") return text.find(pattern) != std::string::npos;
    if (t == "exact") return text == pattern;
    if (t == "starts_with") return text.starts_with(pattern);
    if (t == "word") return matches_as_word(text, pattern);
    return false;
}

bool emote_passes(const EmoteWallRule& rule, const chat::EmoteCatalogEntry& e) {
    if (rule.trigger == "member_emoji") return e.member;
    if (rule.trigger == "emoji") return emote_named(e, rule.pattern);
    return true;
}

}  // namespace

struct EmoteWallState::Impl {
    Impl(std::shared_ptr<store::Store> s, EmoteWallSaved saved, EmoteWallClock c)
        : store(std::move(s)), channel(kEffectChannelCapacity), clock(std::move(c)),
          settings(std::move(saved.settings)), revision(saved.revision) {}

    std::shared_ptr<store::Store> store;
    async::Broadcast<Json> channel;
    EmoteWallClock clock;

    std::mutex mutex;
    EmoteWallSettings settings;
    std::uint64_t revision = 0;
    std::deque<std::pair<std::string, Steady::time_point>> recent;
    std::deque<chat::EmoteCatalogEntry> catalogue;
    std::deque<Steady::time_point> effect_window;
    std::string source;
    std::string connection = "disconnected";
    std::optional<Steady::time_point> last_preview;
    std::unordered_map<std::string, Steady::time_point> cooldowns;
    std::unordered_map<std::string, std::uint64_t> reports;
    std::uint64_t effect_counter = 0;
    std::uint64_t received = 0;
    std::uint64_t matched = 0;
    std::uint64_t limited = 0;

    void send_reset() { channel.send(Json{{"type", "reset"}}); }

    Json reports_json() const {
        Json out = Json::object();
        for (const auto& [kind, n] : reports) out[kind] = n;
        return out;
    }
};

EmoteWallClock EmoteWallClock::system() {
    return {[] { return Steady::now(); }, [] { return std::chrono::system_clock::now(); }};
}

EmoteWallState::EmoteWallState(std::shared_ptr<store::Store> store, EmoteWallSaved saved, EmoteWallClock clock)
    : impl_(std::make_unique<Impl>(std::move(store), std::move(saved), std::move(clock))) {}
EmoteWallState::~EmoteWallState() = default;
async::Broadcast<Json>& EmoteWallState::effect_channel() { return impl_->channel; }

Result<std::shared_ptr<EmoteWallState>> load_settings(std::shared_ptr<store::Store> store, EmoteWallClock clock) {
    KV_TRY(auto stored, get_emote_wall_settings(*store, kEmoteWallSettingsKey));
    EmoteWallSaved saved = stored ? std::move(*stored) : EmoteWallSaved{};
    KV_TRY_STATUS(validate_emote_wall_settings(saved.settings));
    return std::make_shared<EmoteWallState>(std::move(store), std::move(saved), std::move(clock));
}

void handle_chat_message(EmoteWallState& state, std::string_view source_name, const ChatMessageFacts& message,
                         const chat::ChatInput& input) {
    auto& s = state.impl();
    const auto wall_now = s.clock.wall();
    const auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now - message.sent_at).count();
    if (age_ms < kNewestMs || age_ms > kOldestMs) return;

    std::lock_guard lock(s.mutex);
    const auto now = s.clock.monotonic();
    std::string key = std::string(source_name) + ":" + message.message_id;
    while (!s.recent.empty() && now - s.recent.front().second > kDuplicateWindow) s.recent.pop_front();
    for (const auto& [k, _] : s.recent)
        if (k == key) return;
    if (s.recent.size() >= kRecentMessages) s.recent.pop_front();
    s.recent.emplace_back(std::move(key), now);
    ++s.received;

    for (const auto& emote : input.emotes) {
        std::erase_if(s.catalogue, [&](const auto& e) { return e.id == emote.id; });
        s.catalogue.push_front(emote);
        if (s.catalogue.size() > kCatalogue) s.catalogue.resize(kCatalogue);
    }
    if (!s.settings.enabled) return;

    std::erase_if(s.cooldowns, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second).count() >= kCooldownForgetSeconds;
    });
    while (!s.effect_window.empty() && now - s.effect_window.front() >= 1s) s.effect_window.pop_front();
    if (s.effect_window.size() >= kMaxEffectsPerSecond) {
        ++s.limited;
        return;
    }

    for (const auto& rule : s.settings.rules) {
        if (!rule.enabled) continue;
        if (rule.source != "any" && rule.source != source_name) continue;
        if (rule.audience == "members" && !message.member) continue;
        if (rule.audience == "moderators" && !message.moderator) continue;
        std::string text = text::trim_unicode(input.text);
        std::string pattern = text::trim_unicode(rule.pattern);
        if (!rule.case_sensitive) {
            text = text::to_lower_full(text);
            pattern = text::to_lower_full(pattern);
        }
        if (!trigger_matches(rule, input, text, pattern)) continue;

        const std::string user_key = rule.id + ":" + message.author_id;
        bool limited = false;
        if (!s.cooldowns.empty()) {
            if (auto it = s.cooldowns.find(rule.id);
                it != s.cooldowns.end() && seconds_between(it->second, now) < rule.cooldown)
                limited = true;
            else if (auto ut = s.cooldowns.find(user_key);
                     ut != s.cooldowns.end() && seconds_between(ut->second, now) < rule.user_cooldown)
                limited = true;
        }
        if (s.effect_window.size() >= kMaxEffectsPerSecond || s.cooldowns.size() >= kCooldownKeys) limited = true;
        if (limited) {
            ++s.limited;
            if (s.settings.first_match) return;
            continue;
        }

        Json emotes = Json::array();
        for (const auto& e : input.emotes) {
            if (emotes.size() >= chat::kMaxChatInputEmotes) break;
            if (emote_passes(rule, e)) emotes.push_back(entry_json(e));
        }
        if (rule.content != "image" && emotes.empty()) {
            if (s.settings.first_match) return;
            continue;
        }

        ++s.effect_counter;
        ++s.matched;
        s.effect_window.push_back(now);
        s.cooldowns[rule.id] = now;
        s.cooldowns[user_key] = now;
        const auto at_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
        Json effect = Json::object();
        effect["type"] = "effect";
        effect["id"] = s.effect_counter;
        effect["at"] = at_ms;
        effect["rule"] = Json::parse(write_ordered(to_json(rule)));
        effect["emotes"] = std::move(emotes);
        s.channel.send(std::move(effect));
        if (s.settings.first_match) return;
    }
}

void set_stream_context(EmoteWallState& state, std::string_view source, std::string_view connection) {
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    s.source = source;
    s.connection = connection;
}

void reset_emote_wall(EmoteWallState& state) {
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    s.connection = "waiting";
    s.catalogue.clear();
    s.recent.clear();
    s.cooldowns.clear();
    s.send_reset();
}

Status update_settings(EmoteWallState& state, const EmoteWallSettings& settings, std::uint64_t expected_revision) {
    KV_TRY_STATUS(validate_emote_wall_settings(settings));
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    if (expected_revision != s.revision) return Error("settings_changed", "settings_changed");
    if (s.revision == std::numeric_limits<std::uint64_t>::max())
        return Error("revision_overflow", "revision_overflow");
    EmoteWallSaved next{s.revision + 1, settings};
    // Written under the engine lock so two saves from one revision cannot both land.
    KV_TRY_STATUS(put_emote_wall_settings(*s.store, kEmoteWallSettingsKey, next));
    s.settings = std::move(next.settings);
    s.revision = next.revision;
    s.cooldowns.clear();
    s.send_reset();
    return ok_status();
}

void record_client_report(EmoteWallState& state, std::string_view kind) {
    if (std::find(kReportKinds.begin(), kReportKinds.end(), kind) == kReportKinds.end()) return;
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    auto& count = s.reports[std::string(kind)];
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

Status run_preview(EmoteWallState& state, const EmoteWallRule& rule) {
    KV_TRY_STATUS(validate_single_rule(rule));
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    if (s.channel.receiver_count() == 0) return Error("emote_wall_no_output", "emote_wall_no_output");
    const auto now = s.clock.monotonic();
    if (s.last_preview && now - *s.last_preview < kPreviewSpacing)
        return Error("emote_wall_preview_wait", "emote_wall_preview_wait");
    s.last_preview = now;
    ++s.effect_counter;

    Json emotes = Json::array();
    for (const auto& e : s.catalogue) {
        if (!emote_passes(rule, e)) continue;
        emotes.push_back(entry_json(e));
        break;
    }
    if (emotes.empty()) {
        // Sparkles stand in when chat has shown nothing this rule would take.
        for (const auto& token : chat::segment_message_text("\u2728").emotes)
            emotes.push_back(entry_json(token));
    }
    Json effect = Json::object();
    effect["type"] = "effect";
    effect["id"] = s.effect_counter;
    effect["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.wall().time_since_epoch()).count();
    effect["rule"] = Json::parse(write_ordered(to_json(rule)));
    effect["emotes"] = std::move(emotes);
    effect["preview"] = true;
    s.channel.send(std::move(effect));
    return ok_status();
}

std::uint64_t current_revision_for_tests(EmoteWallState& state) {
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    return s.revision;
}

bool wall_enabled(EmoteWallState& state) {
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    return s.settings.enabled;
}

Json status_snapshot(EmoteWallState& state) {
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    Json emotes = Json::array();
    for (const auto& e : s.catalogue) emotes.push_back(entry_json(e));
    Json out = Json::object();
    out["revision"] = s.revision;
    out["settings"] = Json::parse(write_ordered(to_json(s.settings)));
    out["emotes"] = std::move(emotes);
    out["source"] = s.source;
    out["connection"] = s.connection;
    out["received"] = s.received;
    out["matched"] = s.matched;
    out["limited"] = s.limited;
    out["outputReports"] = s.reports_json();
    return out;
}

Json diagnostics_summary(EmoteWallState& state) {
    auto& s = state.impl();
    std::lock_guard lock(s.mutex);
    Json out = Json::object();
    out["enabled"] = s.settings.enabled;
    out["ruleCount"] = s.settings.rules.size();
    out["revision"] = s.revision;
    out["received"] = s.received;
    out["matched"] = s.matched;
    out["limited"] = s.limited;
    out["outputs"] = s.channel.receiver_count();
    out["source"] = s.source;
    out["connection"] = s.connection;
    out["outputReports"] = s.reports_json();
    return out;
}

std::size_t output_count(EmoteWallState& state) { return state.impl().channel.receiver_count(); }

bool matches_as_word(std::string_view text, std::string_view pattern) {
    if (pattern.empty() || text.size() < pattern.size()) return false;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !words) {
        utext_close(ut);
        return false;
    }
    words->setText(ut, status);
    std::set<std::int32_t> starts;
    std::set<std::int32_t> ends;
    // With UTF-8 text the iterator's positions are byte offsets.
    for (std::int32_t from = words->first(), to = words->next(); to != icu::BreakIterator::DONE;
         from = to, to = words->next()) {
        bool has_alnum = false;
        for (std::int32_t i = from; i < to && !has_alnum;) {
            UChar32 c;
            U8_NEXT(text.data(), i, to, c);
            has_alnum = c >= 0 && (u_isUAlphabetic(c) || u_isdigit(c));
        }
        if (has_alnum) {
            starts.insert(from);
            ends.insert(to);
        }
    }
    utext_close(ut);
    for (auto pos = text.find(pattern); pos != std::string_view::npos; pos = text.find(pattern, pos + 1)) {
        const auto begin = static_cast<std::int32_t>(pos);
        const auto end = static_cast<std::int32_t>(pos + pattern.size());
        if (starts.count(begin) && ends.count(end)) return true;
    }
    return false;
}

}  // namespace korvanel::chat_effects
