/*
 * Finds standard emojis in chat text, builds their image addresses and checks command names. Both
 * text scans walk the text one grapheme cluster at a time through an ICU break iterator kept per
 * thread, and look each cluster up, stripped of U+FE0F, in a table parsed once from the embedded
 * key text. The URL list is all or nothing, so too many emojis empty it, while the segmentation
 * keeps the tokens found before its limits. The command-name check shares nothing with the scans.
 */
#include "chat/emoji.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace korvanel::chat {

namespace {

constexpr std::string_view kVariationSelector16 = "\xEF\xB8\x8F";

// A last line without a newline is still read, a line without a TAB is skipped, and of two lines
// with the same sequence the later key wins.
std::unordered_map<std::string, std::string> parse_keys() {
    std::unordered_map<std::string, std::string> table;
    std::string_view rest = standard_emoji_key_text();
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "# " opens a comment; the keycap "#⃣" also begins with "#" and is an emoji.
        if (line.empty() || line.starts_with("# ")) continue;
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        table.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    return table;
}

// Drops U+FE0F wherever it stands, so a heart sent as U+2764 U+FE0F is looked up as U+2764 alone.
std::string without_variation_selector(std::string_view cluster) {
    std::string out;
    out.reserve(cluster.size());
    for (std::size_t at = 0; at < cluster.size();) {
        if (cluster.substr(at, kVariationSelector16.size()) == kVariationSelector16) {
            at += kVariationSelector16.size();
            continue;
        }
        out.push_back(cluster[at++]);
    }
    return out;
}

// Calls `visit(cluster)` for each extended grapheme cluster of `text` in
// order until it answers false. Offsets are UTF-8 byte offsets; malformed
// bytes form clusters of their own and never match the table.
template <class Visit>
void for_each_cluster(std::string_view text, Visit visit) {
    if (text.empty()) return;
    // Creating a break iterator loads ICU's rules: one per thread, reused.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    // A failed creation leaves a null for the life of the thread: each scan there then ends
    // without a visit, as if the text held no emojis.
    if (!iterator) return;
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the caller's bytes in place and counts in bytes, so the boundaries below can
    // cut `text` directly.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    iterator->setText(utext, status);
    if (U_SUCCESS(status)) {
        int32_t start = iterator->first();
        // Each pair of neighbouring boundaries encloses one cluster: a 4-byte emoji followed by
        // "a" has boundaries 0, 4 and 5, giving substr(0, 4) and substr(4, 1).
        for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
            if (!visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))) break;
        }
    }
    // The iterator keeps a shallow copy of the text: detach before closing.
    UErrorCode reset = U_ZERO_ERROR;
    UText* empty = utext_openUTF8(nullptr, "", 0, &reset);
    iterator->setText(empty, reset);
    utext_close(utext);
    utext_close(empty);
}

}  // namespace

const std::unordered_map<std::string, std::string>& standard_emoji_keys() {
    // The language runs this initialiser once even if several threads arrive together, and the map
    // is const afterwards, so lookups need no lock.
    static const auto table = parse_keys();
    return table;
}

std::string standard_emoji_url(std::string_view cluster) {
    const auto& table = standard_emoji_keys();
    const auto it = table.find(without_variation_selector(cluster));
    // The empty string is how both scans learn that a cluster is not a standard emoji.
    if (it == table.end()) return {};
    std::string url(kNotoImageOrigin);
    url += "/s/e/notoemoji/15.1/";
    url += it->second;
    url += "/72.png";
    return url;
}

std::vector<std::string> find_standard_emojis(std::string_view text) {
    std::vector<std::string> out;
    if (text.size() > kMaxScannedTextBytes) return out;
    bool over = false;
    for_each_cluster(text, [&](std::string_view cluster) {
        std::string url = standard_emoji_url(cluster);
        if (url.empty()) return true;
        // Tested only after a successful lookup, so 200 emojis followed by plain words still pass;
        // it takes a 201st emoji to discard the list.
        if (out.size() == kMaxStandardEmojis) {
            over = true;
            return false;
        }
        out.push_back(std::move(url));
        return true;
    });
    if (over) out.clear();
    return out;
}

ChatInput segment_message_text(std::string_view text) {
    ChatInput out;
    if (text.size() > kMaxScannedTextBytes) return out;
    out.text = std::string(text);
    std::size_t clusters = 0;
    for_each_cluster(text, [&](std::string_view cluster) {
        // The 4,097th cluster, or the first one after the 40th token, ends the scan before its
        // lookup; the text copied above stays whole.
        if (++clusters > kMaxSegmentedClusters || out.emotes.size() == kMaxTextTokens) return false;
        std::string url = standard_emoji_url(cluster);
        if (url.empty()) return true;
        const std::string grapheme(cluster);
        out.emotes.push_back(EmoteCatalogEntry{grapheme, grapheme, std::move(url), false, {grapheme}});
        return true;
    });
    return out;
}

bool is_valid_command_name(std::string_view text) {
    // The upper bound is 33 bytes, the "!" and 32 characters. The length tests come first so that
    // front() is not reached on an empty text.
    if (text.size() < 2 || text.size() > kCommandNameMaxChars + 1 || text.front() != '!') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace korvanel::chat
