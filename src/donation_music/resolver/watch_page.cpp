/*
 * Downloads a video's watch page and tells from the JSON held in its scripts whether the page
 * shows music credits. The fetch can refuse a response by its head, gathers the body up to a size
 * limit and hands it to the parser. The parser walks the script tags, takes out two assigned
 * objects, checks that both belong to the requested video and then asks two readers, one for the
 * metadata rows and one for the description panels. "Shown" needs a readable credit in either
 * place, "not shown" needs both readers to find no trace of a music section, and anything else is
 * undecided.
 */
#include "donation_music/resolver/watch_page.h"

#include <algorithm>

#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/text.h"

namespace korvanel::donation_music::resolver::music_credits {

namespace {

constexpr std::string_view kWatchHost = "www.youtube.com";
// Going over either limit makes the page or list count as unreadable. Nothing is cut down to the
// limit, because a credit in the dropped part would then be reported as absent.
constexpr std::size_t kMaxScripts = 256;
constexpr std::size_t kMaxItems = 256;

// `at` must not lie past the end of `text`: the subtraction is unsigned and would wrap to a huge
// length. Both callers pass a position inside the text.
bool istarts_at(std::string_view text, std::size_t at, std::string_view word) {
    return text.size() - at >= word.size() && text::ascii_iequals(text.substr(at, word.size()), word);
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
    // The bound is written as a sum so that a text shorter than the word ends the loop at once; a
    // subtraction would wrap.
    for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
        if (istarts_at(text, i, word)) return i;
    }
    return std::string_view::npos;
}

// The ">" that closes a tag, outside single or double quotes.
std::size_t tag_end(std::string_view text, std::size_t from) {
    // Holds the quote character that opened the value, so the other kind inside it is plain text.
    // In `<script a="it's > b">` the apostrophe changes nothing and the first ">" is passed over.
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// Follows a path of object keys such as "/a/b" and returns a pointer into `v`, or null as soon as
// a key is missing or a step is not an object. Array indexes and escaped characters in the path
// are not handled. The result is usable only while `v` lives unchanged.
const Json* at(const Json& v, std::string_view pointer) {
    const Json* cur = &v;
    // Starts at 1 to step over the leading slash; an empty path skips the loop and gives `v`
    // itself.
    std::size_t start = 1;
    while (start <= pointer.size()) {
        const auto slash = pointer.find('/', start);
        const std::string key(pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (!cur->is_object()) return nullptr;
        const auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return cur;
}

// Compares the whole trimmed text, ignoring ASCII case: "music" matches "Music", while "Music
// videos" does not. Null is accepted, so the result of `at` can be passed in directly.
bool text_is(const Json* v, std::initializer_list<std::string_view> names) {
    if (v == nullptr) return false;
    const auto t = credit_text(*v);
    return t && std::any_of(names.begin(), names.end(), [&](std::string_view n) { return text::ascii_iequals(*t, n); });
}

// An empty array fails too, so callers may take a passing list to have at least one entry.
bool array_within(const Json* v, std::size_t max) { return v != nullptr && v->is_array() && !v->empty() && v->size() <= max; }

// Where a JSON object that starts at `from` ends (one past its "}"), by
// its brackets outside strings; npos when the text ends first.
std::size_t object_end(std::string_view s, std::size_t from) {
    // Counts both bracket kinds in one depth without pairing them, because the JSON parser run on
    // the cut-out text rejects a mismatch. For `{"a":"}"};` the brace inside the string is ignored
    // and the result is 9, just before the semicolon.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' || s.front() == '\f')) {
        s.remove_prefix(1);
    }
    return s;
}

// Tells whether a character would continue a script identifier, which keeps a search for
// `ytInitialData` from matching `ytInitialData2`.
bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

}  // namespace

std::optional<bool> to_optional(WatchPageCredits presence) {
    if (presence == WatchPageCredits::shown) return true;
    if (presence == WatchPageCredits::not_shown) return false;
    return std::nullopt;
}

std::optional<std::string> credit_text(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // A string here settles the answer alone, even when it is blank or too long. The size limit
    // applies to the raw text, before trimming.
    if (const auto it = value.find("simpleText"); it != value.end() && it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        std::string trimmed = text::trim_unicode(s);
        if (trimmed.empty() || s.size() > 4096) return std::nullopt;
        return trimmed;
    }
    const auto runs = value.find("runs");
    if (runs == value.end() || !array_within(&*runs, 64)) return std::nullopt;
    std::string joined;
    for (const auto& run : *runs) {
        const auto t = run.is_object() ? run.find("text") : run.end();
        // One unusable run voids the whole text, so a credit is never put together from only some
        // of its parts.
        if (!run.is_object() || t == run.end() || !t->is_string()) return std::nullopt;
        joined += t->get_ref<const std::string&>();
        // Checked inside the loop so that the joined text stops growing soon after it passes the
        // limit.
        if (joined.size() > 4096) return std::nullopt;
    }
    std::string trimmed = text::trim_unicode(joined);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Looks only at the start of the script, after white space and one declaration keyword. `absent`
// means the script begins with something else and can be passed over; `malformed` means the name
// was there but its value could not be used, which makes the page parser give up. `out` is written
// only on `found`.
Assignment find_script_assignment(std::string_view script, std::string_view name, Json& out) {
    std::string_view s = trim_start(script);
    for (const std::string_view keyword : {"var ", "let ", "const "}) {
        if (s.starts_with(keyword)) {
            s.remove_prefix(keyword.size());
            break;
        }
    }
    const std::string forms[] = {"window[\"" + std::string(name) + "\"]", "window['" + std::string(name) + "']",
                                 "window." + std::string(name), std::string(name)};
    bool matched = false;
    for (const auto& form : forms) {
        if (!s.starts_with(form)) continue;
        const std::string_view rest = s.substr(form.size());
        // The name must end here; otherwise this is a longer identifier and the next form is
        // tried.
        if (!rest.empty() && name_char(rest.front())) continue;
        s = rest;
        matched = true;
        break;
    }
    if (!matched) return Assignment::absent;
    s = trim_start(s);
    if (s.empty() || s.front() != '=') return Assignment::malformed;
    s = trim_start(s.substr(1));
    if (s.empty() || s.front() != '{') return Assignment::malformed;
    // The object is cut out first because the JSON parser gets only the object, while the script
    // may go on after it.
    const std::size_t end = object_end(s, 0);
    if (end == std::string_view::npos) return Assignment::malformed;
    auto parsed = parse_json(s.substr(0, end), 128);
    if (!parsed.ok() || !parsed->is_object()) return Assignment::malformed;
    const std::string_view after = trim_start(s.substr(end));
    // Only the end of the script or a semicolon may follow. With `x = {} || y` the object is not
    // the whole value, so it is not taken as the assigned data.
    if (!after.empty() && after.front() != ';') return Assignment::malformed;
    out = std::move(*parsed);
    return Assignment::found;
}

WatchPageCredits read_music_section(const Json& items) {
    // Set once something looks like a music section, or rows cannot be read. It turns the final
    // "not shown" into undecided: a "Music" header without a readable Song or Artist row is no
    // proof that credits are absent.
    bool seen = false;
    if (!items.is_array()) return WatchPageCredits::undecided;
    for (const auto& item : items) {
        if (!item.is_object() || !item.contains("videoSecondaryInfoRenderer")) continue;
        const Json* container = at(item, "/videoSecondaryInfoRenderer/metadataRowContainer/metadataRowContainerRenderer");
        if (container == nullptr || !container->is_object() || !container->contains("rows")) continue;
        const Json& rows = (*container)["rows"];
        if (!rows.is_array() || rows.size() > kMaxItems) {
            seen = true;
            continue;
        }
        for (const auto& row : rows) {
            if (text_is(at(row, "/metadataRowHeaderRenderer/content"), {"Music", "Music in this video"})) seen = true;
            const Json* renderer = at(row, "/metadataRowRenderer");
            if (renderer == nullptr || !renderer->is_object()) continue;
            if (!text_is(at(*renderer, "/title"), {"Song", "Artist", "Album", "Licensed to YouTube by"})) continue;
            const Json* contents = at(*renderer, "/contents");
            // One readable value under a known label is enough. A label with no usable value falls
            // through and only marks the section as seen.
            if (array_within(contents, kMaxItems) &&
                std::any_of(contents->begin(), contents->end(), [](const Json& c) { return credit_text(c).has_value(); })) {
                return WatchPageCredits::shown;
            }
            seen = true;
        }
    }
    return seen ? WatchPageCredits::undecided : WatchPageCredits::not_shown;
}

WatchPageCredits read_description_panels(const Json& data) {
    const Json* panels = at(data, "/engagementPanels");
    // A missing or empty panel list is a plain "not shown", while a list of the wrong type or size
    // leaves the question open.
    if (panels == nullptr || (panels->is_array() && panels->empty())) return WatchPageCredits::not_shown;
    if (!panels->is_array() || panels->size() > kMaxItems) return WatchPageCredits::undecided;
    bool seen = false;
    // Accepts a title given as a plain string or as an object with a `content` string; this
    // differs from the shapes `credit_text` reads.
    auto title_text = [](const Json* v) -> std::optional<std::string> {
        if (v == nullptr) return std::nullopt;
        if (v->is_string()) return v->get<std::string>();
        if (v->is_object() && v->contains("content") && (*v)["content"].is_string()) return (*v)["content"].get<std::string>();
        return std::nullopt;
    };
    auto card_list_shows = [&](const Json& item) {
        const auto it = item.find("horizontalCardListRenderer");
        // A card list under another heading is left alone and does not set `seen`, so unrelated
        // cards cannot make the answer undecided.
        if (it == item.end() || !text_is(at(*it, "/header/richListHeaderRenderer/title"), {"Music"})) return false;
        seen = true;
        const Json* cards = at(*it, "/cards");
        if (!array_within(cards, kMaxItems)) return false;
        for (const auto& card : *cards) {
            if (!card.is_object() || !card.contains("videoAttributeViewModel")) continue;
            const Json& model = card["videoAttributeViewModel"];
            const auto title = title_text(at(model, "/title"));
            const bool titled = title && !text::trim_unicode(*title).empty() && title->size() <= 4096;
            const Json* dialog =
                at(model, "/overflowMenuOnTap/innertubeCommand/confirmDialogEndpoint/content/confirmDialogRenderer/title");
            // A title alone does not prove a credit; the card's menu must also open a dialog
            // titled "Song credits". Without it the section stays seen but unproven.
            if (titled && text_is(dialog, {"Song credits"})) return true;
        }
        return false;
    };
    auto music_section_shows = [&](const Json& item) {
        const auto it = item.find("videoDescriptionMusicSectionRenderer");
        if (it == item.end()) return false;
        seen = true;
        const Json* lockups = it->is_object() ? at(*it, "/carouselLockups") : nullptr;
        if (!array_within(lockups, kMaxItems)) return false;
        for (const auto& lockup : *lockups) {
            const Json* rows = at(lockup, "/carouselLockupRenderer/infoRows");
            if (!array_within(rows, kMaxItems)) continue;
            for (const auto& row : *rows) {
                const Json* info = at(row, "/infoRowRenderer");
                if (info == nullptr || !info->is_object()) continue;
                const Json* key = at(*info, "/infoRowExpandStatusKey");
                // A row is recognised by its visible label or by its state key, so a row with an
                // unfamiliar label can still count.
                const bool named =
                    text_is(at(*info, "/title"), {"Song", "Track", "Artist", "Album", "Licenses", "Writers"}) ||
                    (key != nullptr && key->is_string() &&
                     (*key == "structured-description-music-section-artists-row-state-id" ||
                      *key == "structured-description-music-section-licenses-row-state-id" ||
                      *key == "structured-description-music-section-writers-row-state-id"));
                if (!named) continue;
                const Json* value = at(*info, "/defaultMetadata");
                const Json* expanded = at(*info, "/expandedMetadata");
                // Either the short or the expanded text will do; a recognised row with neither is
                // passed over and the search goes on.
                if ((value && credit_text(*value)) || (expanded && credit_text(*expanded))) return true;
            }
        }
        return false;
    };
    for (const auto& panel : *panels) {
        const Json* description =
            at(panel, "/engagementPanelSectionListRenderer/content/structuredDescriptionContentRenderer");
        if (description == nullptr) continue;
        const Json* items = description->is_object() ? at(*description, "/items") : nullptr;
        // The description exists but its items cannot be read, so they may hold credits: this
        // counts as seen.
        if (items == nullptr || !items->is_array() || items->size() > kMaxItems) {
            seen = true;
            continue;
        }
        for (const auto& item : *items) {
            if (!item.is_object()) continue;
            // Both forms may sit in one item: the card list is read first.
            if (card_list_shows(item) || music_section_shows(item)) return WatchPageCredits::shown;
        }
    }
    return seen ? WatchPageCredits::undecided : WatchPageCredits::not_shown;
}

// Scans the page for script tags without building a document tree. Whatever prevents a full
// reading gives undecided, so "not shown" comes only from a page whose data was found, matched to
// the video and read.
WatchPageCredits parse_watch_page(std::string_view video_id, std::string_view body) {
    constexpr auto kUndetermined = WatchPageCredits::undecided;
    if (!is_youtube_video_id(video_id) || body.empty() || body.size() > kMaxPageBytes || !text::is_valid_utf8(body)) {
        return kUndetermined;
    }
    std::optional<Json> data, player;
    std::size_t scripts = 0;
    std::size_t pos = 0;
    while ((pos = body.find('<', pos)) != std::string_view::npos) {
        // Comments are skipped whole, so a script tag inside one is not read as part of the page.
        if (body.compare(pos, 4, "<!--") == 0) {
            const auto end = body.find("-->", pos + 4);
            if (end == std::string_view::npos) return kUndetermined;
            pos = end + 3;
            continue;
        }
        if (!istarts_at(body, pos, "<script")) {
            ++pos;
            continue;
        }
        // Counts each tag whose name begins with "script", before the name is checked to its end:
        // 256 are accepted and the next one ends the scan.
        if (++scripts > kMaxScripts) return kUndetermined;
        const std::size_t after = pos + 7;
        if (after >= body.size()) return kUndetermined;
        const char next = body[after];
        // The name must end after "<script"; a longer tag name is stepped over as ordinary markup.
        if (next != '\t' && next != '\n' && next != '\f' && next != '\r' && next != ' ' && next != '>') {
            pos = after;
            continue;
        }
        const std::size_t open_end = tag_end(body, after);
        if (open_end == std::string_view::npos) return kUndetermined;
        // The first closing tag ends the script even inside a script string, as in HTML. The scan
        // resumes after that tag, so a "<" within the script text is not taken for markup.
        const std::size_t close = ifind(body, "</script", open_end + 1);
        if (close == std::string_view::npos || body.size() - (open_end + 1) < 8) return kUndetermined;
        const std::string_view content = body.substr(open_end + 1, close - open_end - 1);
        for (auto [name, slot] : {std::pair{std::string_view("ytInitialData"), &data},
                                  std::pair{std::string_view("ytInitialPlayerResponse"), &player}}) {
            Json value;
            const Assignment a = find_script_assignment(content, name, value);
            if (a == Assignment::malformed) return kUndetermined;
            if (a == Assignment::found) {
                // A second assignment of the same name leaves no way to tell which one the page
                // uses.
                if (slot->has_value()) return kUndetermined;
                *slot = std::move(value);
            }
        }
        const std::size_t close_end = tag_end(body, close + 8);
        if (close_end == std::string_view::npos) return kUndetermined;
        pos = close_end + 1;
    }
    if (!data || !player) return kUndetermined;
    const Json* player_id = at(*player, "/videoDetails/videoId");
    const Json* playable = at(*player, "/playabilityStatus/status");
    const Json* data_id = at(*data, "/currentVideoEndpoint/watchEndpoint/videoId");
    const Json* items = at(*data, "/contents/twoColumnWatchNextResults/results/results/contents");
    // Both objects must name the requested video and the player must report "OK". Otherwise an
    // error page or another video's data could supply the answer. A value that is not a string
    // compares unequal and is refused as well.
    if (player_id == nullptr || *player_id != video_id || playable == nullptr || *playable != "OK" ||
        data_id == nullptr || *data_id != video_id || !array_within(items, kMaxItems)) {
        return kUndetermined;
    }
    // The metadata rows live under this entry. If no item has it, finding no rows would prove
    // nothing, so the page is undecided and not "not shown".
    if (std::none_of(items->begin(), items->end(), [](const Json& i) {
            return i.is_object() && i.contains("videoSecondaryInfoRenderer") && i["videoSecondaryInfoRenderer"].is_object();
        })) {
        return kUndetermined;
    }
    const WatchPageCredits rows = read_music_section(*items);
    const WatchPageCredits section = read_description_panels(*data);
    // The order matters: one proven credit outweighs an unreadable other part, but an unreadable
    // part outweighs a "not shown".
    if (rows == WatchPageCredits::shown || section == WatchPageCredits::shown) return WatchPageCredits::shown;
    if (rows == kUndetermined || section == kUndetermined) return kUndetermined;
    return WatchPageCredits::not_shown;
}

WatchPageCredits fetch_watch_page_credits(std::string_view video_id, const CancelFlag& cancel) {
    constexpr auto kUndetermined = WatchPageCredits::undecided;
    // An empty flag means that the call cannot be cancelled.
    auto is_cancelled = [&] { return cancel && cancel->load(); };
    if (!is_youtube_video_id(video_id) || is_cancelled()) return kUndetermined;
    const net::HttpClient client;
    net::HttpRequest request;
    // The id was checked above, before it goes into the address. English is requested here and in
    // the accept-language header because the readers compare labels such as "Song" and "Artist" in
    // English.
    request.url = "https://" + std::string(kWatchHost) + "/watch?v=" + std::string(video_id) + "&hl=en";
    request.require_https = true;
    // A redirect therefore arrives as a status other than 200 and is refused by the head check.
    request.follow_redirects = false;
    request.use_env_proxy = false;
    request.connect_timeout = std::chrono::seconds(2);
    request.timeout = std::chrono::seconds(5);
    request.user_agent = "Korvanel/MusicCreditsInspection";
    request.headers = {{"accept", "text/html"}, {"accept-language", "en-US,en;q=0.9"}};
    std::string body;
    request.on_response_head = [](long status, const net::HeaderList& headers) -> Status {
        const Error refused("watch_page_refused", "watch_page_refused");
        if (status != 200) return refused;
        std::optional<std::string> type;
        for (const auto& [name, value] : headers) {
            if (name == "content-length") {
                std::uint64_t length = 0;
                for (const char c : value) {
                    // Testing the limit before each multiplication keeps the number from
                    // overflowing. For "41943040" the value reaches 4194304 after seven digits,
                    // still allowed; the eighth makes it 41943040, which the check after the loop
                    // refuses.
                    if (c < '0' || c > '9' || length > kMaxPageBytes) return refused;
                    length = length * 10 + static_cast<std::uint64_t>(c - '0');
                }
                if (length > kMaxPageBytes) return refused;
            }
            if (name == "content-type" && !type) type = value;
        }
        if (!type || !std::all_of(type->begin(), type->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); })) {
            return refused;
        }
        // Parameters are dropped before comparing: "text/html; charset=utf-8" becomes "text/html".
        const std::string media = text::trim_unicode(std::string_view(*type).substr(0, type->find(';')));
        if (!text::ascii_iequals(media, "text/html")) return refused;
        return ok_status();
    };
    request.on_body_chunk = [&](std::string_view chunk) -> Status {
        // The size is counted again as data arrives, because the length header may be missing.
        // This is also where a cancellation takes effect during the transfer.
        if (is_cancelled() || body.size() + chunk.size() > kMaxPageBytes) return Error("watch_page_refused", "watch_page_refused");
        body.append(chunk);
        return ok_status();
    };
    auto response = client.perform(std::move(request));
    // A body that arrived only in part is not parsed when the request failed, and a late
    // cancellation also gives undecided.
    if (!response.ok() || is_cancelled()) return kUndetermined;
    return parse_watch_page(video_id, body);
}

}  // namespace korvanel::donation_music::resolver::music_credits
