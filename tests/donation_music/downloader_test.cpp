// The downloader's error-text classification and the checks of its printed
// metadata, as tables.
#include <gtest/gtest.h>

#include "core/json.h"
#include "donation_music/resolver/resolver.h"

namespace korvanel::donation_music::resolver::process {
namespace {

// Some texts fit more than one row and the earlier one must win: the age prompt that also says
// "Read timed out" is a login problem, and "isn't available, try again later" is a rate limit, not
// a missing video. Moving a row in the classifier can change these answers.
TEST(DownloaderErrorText, RowsDecideInOrder) {
    struct Case {
        std::string text;
        const char* outcome;
        const char* code;
        // Empty unless a row gives a number, so rows without a status also check that none was
        // invented.
        std::optional<std::uint16_t> status = std::nullopt;
    };
    // The status is taken from the "HTTP Error" wording in either letter case. "status code 403"
    // decides the outcome but yields no number, 4040 is not read as 404, and of two errors the
    // last counts, 503 over 500.
    const Case cases[] = {
        {"ERROR: HTTP Error 429: Too Many Requests", "rate_limited", "music_audio_rate_limited", 429},
        {"This content isn't available, try again later", "rate_limited", "music_audio_rate_limited"},
        {"Sign in to confirm your age. Read timed out", "login_required", "music_youtube_login_required"},
        {"ERROR: Private video", "video_unavailable", "music_video_unavailable"},
        {"This video is members-only", "video_unavailable", "music_video_unavailable"},
        {"The uploader has not made this video available in your country... not available in your country",
         "region_blocked", "music_video_region_blocked"},
        {"ERROR: HTTP Error 403: Forbidden", "access_denied", "music_audio_access_denied", 403},
        {"got status code 403 from server", "access_denied", "music_audio_access_denied"},
        {"[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed", "tls", "music_audio_tls_failed"},
        {"No supported JavaScript runtime could be found", "challenge", "music_resolver_challenge_failed"},
        {"The read operation timed out", "timeout", "music_audio_timeout"},
        {"[Errno 111] Connection refused", "network", "music_audio_network_blocked"},
        {"Failed to extract any player response", "player_response", "music_resolver_failed"},
        {"Requested format is not available", "format_unavailable", "music_audio_format_unavailable"},
        {"something odd happened", "upstream", "music_resolver_failed"},
        {"HTTP Error 4040 then", "upstream", "music_resolver_failed"},
        {"HTTP Error 404: Not Found", "upstream", "music_resolver_failed", 404},
        {"HTTP Error 500 then HTTP Error 503", "upstream", "music_resolver_failed", 503},
        {"http error 401 unauthorized", "access_denied", "music_audio_access_denied", 401},
    };
    for (const auto& c : cases) {
        // The arguments are the start of the text, its end and its full length. A short text is
        // its own start and end, so it is passed twice and nothing counts as dropped.
        const ErrorText got = classify_error_text(c.text, c.text, c.text.size());
        EXPECT_EQ(to_text(got.outcome), c.outcome) << c.text;
        EXPECT_EQ(got.code, c.code) << c.text;
        EXPECT_EQ(got.http_status, c.status) << c.text;
        EXPECT_FALSE(got.truncated);
    }
    // A match that only the dropped middle of a long text holds is not seen.
    const std::string head(8192, 'a');
    // Start and end hold 8,192 bytes each, 16,384 together, so a text of 20,000 has lost 3,616
    // from its middle. With nothing to match in what remains, the outcome is the general upstream
    // one.
    const ErrorText middle = classify_error_text(head, std::string(8192, 'b'), 20000);
    EXPECT_EQ(middle.outcome, ResolverOutcomeCode::upstream);
    EXPECT_TRUE(middle.truncated);
    // Exactly 16,384 still fits in the two halves. The flag follows the given length, not the size
    // of the pieces, which are one letter here.
    EXPECT_FALSE(classify_error_text("x", "x", 16384).truncated);
}

// Builds downloader output that passes every check and lays the changes over it, so a test row
// names only what it alters. The duration of 212.5 shows that fractions of a second are accepted.
Json printed(Json changes = Json::object()) {
    Json o = {{"id", "dQw4w9WgXcQ"},   {"title", "Song"},  {"duration", 212.5},
              {"url", "https://rr1---sn-abc.googlevideo.com/videoplayback?x=1"},
              {"ext", "m4a"},           {"acodec", "mp4a.40.2"}, {"vcodec", "none"},
              {"protocol", "https"},    {"track", "Song"},  {"artist", "Singer"}};
    for (auto& [k, v] : changes.items()) {
        // Null removes the key instead of storing a null, which is how a row describes a field
        // that wasn't printed.
        if (v.is_null()) {
            o.erase(k);
        } else {
            o[k] = v;
        }
    }
    return o;
}

// Reduces the result to one word, the failure's code or "ok", so that good and bad rows fit in one
// table. The wanted id is fixed; the row with the same letters in capitals fails because ids are
// compared by case.
std::string outcome_of(const std::string& output) {
    auto r = check_printed_metadata(output, "dQw4w9WgXcQ");
    if (const auto* f = std::get_if<Failure>(&r)) return f->code;
    return "ok";
}

TEST(DownloaderMetadata, PrintedObjectPassesItsChecks) {
    // A wrong protocol, extension or audio codec means the format is at fault and gets its own
    // code; the other refusals share music_audio_unavailable, a video track among them. A duration
    // of 86,400 s passes and 86,401 doesn't. The address must be https on a subdomain of
    // googlevideo.com, as the bare domain is refused, with no other port, user name or fragment.
    const std::pair<Json, const char*> cases[] = {
        {Json::object(), "ok"},
        {{{"id", "DQW4W9WGXCQ"}}, "music_audio_unavailable"},
        {{{"vcodec", "avc1"}}, "music_audio_unavailable"},
        {{{"is_live", true}}, "music_audio_unavailable"},
        {{{"live_status", "is_upcoming"}}, "music_audio_unavailable"},
        {{{"duration", 0}}, "music_audio_unavailable"},
        {{{"duration", 86401}}, "music_audio_unavailable"},
        {{{"duration", 86400}}, "ok"},
        {{{"protocol", "m3u8_native"}}, "music_audio_format_unavailable"},
        {{{"protocol", nullptr}}, "ok"},
        {{{"ext", "webm"}}, "music_audio_format_unavailable"},
        {{{"acodec", "opus"}}, "music_audio_format_unavailable"},
        {{{"url", 5}}, "music_audio_unavailable"},
        {{{"url", "https://evil.example/a"}}, "music_audio_unavailable"},
        {{{"url", "https://googlevideo.com/a"}}, "music_audio_unavailable"},
        {{{"url", "http://r1.googlevideo.com/a"}}, "music_audio_unavailable"},
        {{{"url", "https://r1.googlevideo.com:8443/a"}}, "music_audio_unavailable"},
        {{{"url", "https://u@r1.googlevideo.com/a"}}, "music_audio_unavailable"},
        {{{"url", "https://r1.googlevideo.com/a#f"}}, "music_audio_unavailable"},
    };
    for (const auto& [changes, expected] : cases) EXPECT_EQ(outcome_of(write_sorted(printed(changes))), expected) << changes.dump();
    // Valid JSON that isn't an object and text that isn't JSON end in the same code, so a caller
    // sees one kind of unusable output.
    EXPECT_EQ(outcome_of("[1,2]"), "music_audio_unavailable");
    EXPECT_EQ(outcome_of("not json"), "music_audio_unavailable");

    // A missing title is replaced by a fixed one and doesn't refuse the audio. The longest allowed
    // duration also shows the change of unit: 86,400 s become 86,400,000 ms.
    auto ok = check_printed_metadata(write_sorted(printed({{"title", nullptr}, {"duration", 86400}})), "dQw4w9WgXcQ");
    // If the check had failed, std::get would throw here and the test would fail at once instead
    // of reading a result that isn't there.
    const auto& audio = std::get<ResolvedAudio>(ok);
    EXPECT_EQ(audio.title, "YouTube audio");
    EXPECT_EQ(audio.duration_ms, 86400000u);
    EXPECT_EQ(audio.content_type, "audio/mp4");
    EXPECT_EQ(audio.rights_evidence.evidence, risk::RightsEvidenceKind::recording_metadata);
    // One character over the limit is cut away, 301 to 300; a long title is no reason to refuse
    // the audio.
    auto long_title = check_printed_metadata(write_sorted(printed({{"title", std::string(301, 'x')}})), "dQw4w9WgXcQ");
    EXPECT_EQ(std::get<ResolvedAudio>(long_title).title.size(), 300u);
    // The cut description comes under its own key and is read as the description.
    auto cut = check_printed_metadata(
        write_sorted(printed({{"track", nullptr}, {"description.:16385", "cover by Someone"}})), "dQw4w9WgXcQ");
    // With the track erased, the evidence comes from the words "cover by" in the description; had
    // the odd key been ignored, nothing in this object would speak of a derivative.
    EXPECT_EQ(std::get<ResolvedAudio>(cut).rights_evidence.evidence, risk::RightsEvidenceKind::derivative_credit);
}

}  // namespace
}  // namespace korvanel::donation_music::resolver::process

#include "donation_music/resolver/watch_page.h"
#include "watch_page_fixture.h"

namespace korvanel::donation_music::resolver::music_credits {
namespace {

namespace pages = donation_music::testing_pages;
// The video every page is asked about; a page whose player names another id must not answer for
// it.
constexpr const char* kId = "dQw4w9WgXcQ";

TEST(WatchPageCredits, PagesAnswerPresentAbsentOrUndetermined) {
    // A row that announces music but names no song or artist. It proves neither presence nor
    // absence, so the expected answer is undecided.
    const Json header_only = Json::array({Json{{"metadataRowHeaderRenderer", {{"content", {{"simpleText", "Music"}}}}}}});
    // The metadata rows are left empty, so a "shown" answer can only come from the description's
    // music section. The lambda is called on the spot, which lets the finished object be const.
    const Json with_section = [] {
        Json d = pages::data(kId, Json::array());
        d["engagementPanels"] = Json::array({Json{{"engagementPanelSectionListRenderer",
            {{"content", {{"structuredDescriptionContentRenderer",
              {{"items", Json::array({Json{{"videoDescriptionMusicSectionRenderer",
                {{"carouselLockups", Json::array({Json{{"carouselLockupRenderer",
                  {{"infoRows", Json::array({Json{{"infoRowRenderer",
                    {{"title", {{"simpleText", "Artist"}}}, {"defaultMetadata", {{"simpleText", "Singer"}}}}}}})}}}}})}}}}})}}}}}}}}});
        return d;
    }();
    struct Case {
        const char* name;
        std::string body;
        WatchPageCredits expected;
    };
    // "Not shown" is a positive finding that needs a readable page for the right video with a
    // player that is OK; whatever leaves doubt is undecided. A second ytInitialData is such a
    // doubt, but ytInitialDataX is merely a longer name and must not count as one. An object
    // followed by "+ x" is an expression, not plain data, and the byte 0xff can't occur in UTF-8.
    const Case cases[] = {
        {"song row", pages::page(pages::data(kId, Json::array({pages::song_row()})), pages::player(kId)), WatchPageCredits::shown},
        {"no rows", pages::page(pages::data(kId, Json::array()), pages::player(kId)), WatchPageCredits::not_shown},
        {"music header only", pages::page(pages::data(kId, header_only), pages::player(kId)), WatchPageCredits::undecided},
        {"description music section", pages::page(with_section, pages::player(kId)), WatchPageCredits::shown},
        {"player not OK", pages::page(pages::data(kId, Json::array()), pages::player(kId, "ERROR")), WatchPageCredits::undecided},
        {"other video", pages::page(pages::data(kId, Json::array()), pages::player("aaaaaaaaaaa")), WatchPageCredits::undecided},
        {"data twice", pages::page(pages::data(kId, Json::array()), pages::player(kId),
                                   "<script>var ytInitialData = {};</script>"), WatchPageCredits::undecided},
        {"longer name passed over", pages::page(pages::data(kId, Json::array()), pages::player(kId),
                                                "<script>var ytInitialDataX = {};</script>"), WatchPageCredits::not_shown},
        {"malformed assignment", pages::page(pages::data(kId, Json::array()), pages::player(kId),
                                             "<script>var ytInitialPlayerResponse = {\"a\":1} + x;</script>"), WatchPageCredits::undecided},
        {"unclosed comment", "<!-- never closed <script>", WatchPageCredits::undecided},
        {"not utf-8", std::string("<html>\xff</html>"), WatchPageCredits::undecided},
        {"empty", "", WatchPageCredits::undecided},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_watch_page(kId, c.body), c.expected) << c.name;
    // The same good page is padded with spaces to one byte over the limit and then cut back to
    // exactly the limit. Its content never changes, so the two answers differ by size alone, and
    // the limit itself is allowed.
    std::string big = pages::page(pages::data(kId, Json::array()), pages::player(kId));
    big.resize(kMaxPageBytes + 1, ' ');
    EXPECT_EQ(parse_watch_page(kId, big), WatchPageCredits::undecided);
    big.resize(kMaxPageBytes);
    EXPECT_EQ(parse_watch_page(kId, big), WatchPageCredits::not_shown);
}

TEST(WatchPageCredits, CreditTextsAreTrimmedAndBounded) {
    // Text that is blank after trimming counts as unusable, the same as text that is too long.
    const std::string spaces(4, ' ');
    EXPECT_EQ(credit_text(Json{{"simpleText", "  Song  "}}), "Song");
    // A simpleText that cannot be used answers nothing even beside usable runs.
    EXPECT_EQ(credit_text(Json{{"simpleText", spaces}, {"runs", Json::array({Json{{"text", "A"}}})}}), std::nullopt);
    // An overlong text is refused whole; a cut credit would look like a real one.
    EXPECT_EQ(credit_text(Json{{"simpleText", std::string(4097, 'a')}}), std::nullopt);
    // The runs are joined first and trimmed as one text: "A" and " B" give "A B", where trimming
    // each run would give "AB".
    EXPECT_EQ(credit_text(Json{{"runs", Json::array({Json{{"text", "A"}}, Json{{"text", " B"}}})}}), "A B");
    Json runs = Json::array();
    // 65 runs of one letter are far from long as text, so it is their number that is refused,
    // again without keeping the first ones.
    for (int i = 0; i < 65; ++i) runs.push_back(Json{{"text", "x"}});
    EXPECT_EQ(credit_text(Json{{"runs", runs}}), std::nullopt);
    // One run without text spoils the whole credit, since leaving it out would silently change
    // what the page shows.
    EXPECT_EQ(credit_text(Json{{"runs", Json::array({Json{{"text", "A"}}, Json{{"emoji", Json::object()}}})}}), std::nullopt);
    // A bare string is not a text object, even though its content would do.
    EXPECT_EQ(credit_text(Json("Song")), std::nullopt);
}

TEST(WatchPageCredits, DescriptionPanelsAnswerByTheirShape) {
    // Wraps a description in the two outer levels that a panel has, so each case can concentrate
    // on the part that decides. The argument is taken by value and moved in, which spares a copy
    // of the nested JSON.
    auto panel = [](Json description) {
        return Json{{"engagementPanelSectionListRenderer",
                     {{"content", {{"structuredDescriptionContentRenderer", std::move(description)}}}}}};
    };
    // Gives the complete page data for one panel with these items; the reader takes that outer
    // object, not a panel.
    auto with_items = [&](Json items) { return Json{{"engagementPanels", Json::array({panel(Json{{"items", std::move(items)}})})}}; };
    // The three texts vary separately because a song card is recognised by its list header and its
    // dialog title, while the card's own title supplies the credit.
    auto card_list = [](const char* header, const char* title, const char* dialog) {
        return Json{{"horizontalCardListRenderer",
                     {{"header", {{"richListHeaderRenderer", {{"title", {{"simpleText", header}}}}}}},
                      {"cards", Json::array({Json{{"videoAttributeViewModel",
                          {{"title", title},
                           {"overflowMenuOnTap", {{"innertubeCommand", {{"confirmDialogEndpoint",
                               {{"content", {{"confirmDialogRenderer", {{"title", {{"simpleText", dialog}}}}}}}}}}}}}}}}})}}}};
    };
    // Holds a single row, so the answer for the section is the answer for that row.
    auto section_row = [](Json row) {
        return Json{{"videoDescriptionMusicSectionRenderer",
                     {{"carouselLockups", Json::array({Json{{"carouselLockupRenderer",
                         {{"infoRows", Json::array({Json{{"infoRowRenderer", std::move(row)}}})}}}}})}}}};
    };
    // The panels are empty objects, so the undecided answer expected for 257 of them can't come
    // from a description inside.
    Json many = Json::array();
    for (int i = 0; i < 257; ++i) many.push_back(Json::object());
    struct Case {
        const char* name;
        Json data;
        WatchPageCredits expected;
    };
    // An absent or empty list is a plain "not shown", but a list of the wrong type is undecided.
    // Once a music form is present, a value that can't be used also gives undecided: a blank song
    // title, or a section holding the number 1. Labels are compared without case or outer spaces,
    // as "MUSIC" and " artist " show. "Artists" counts only with its expand key, and a blank
    // default value gives way to the expanded one.
    const Case cases[] = {
        {"no panels", Json::object(), WatchPageCredits::not_shown},
        {"empty panels", Json{{"engagementPanels", Json::array()}}, WatchPageCredits::not_shown},
        {"panels object", Json{{"engagementPanels", Json::object()}}, WatchPageCredits::undecided},
        {"257 panels", Json{{"engagementPanels", many}}, WatchPageCredits::undecided},
        {"description without items", Json{{"engagementPanels", Json::array({panel(Json::object())})}}, WatchPageCredits::undecided},
        {"empty items change nothing", with_items(Json::array()), WatchPageCredits::not_shown},
        {"no music forms", with_items(Json::array({Json{{"videoDescriptionHeaderRenderer", Json::object()}}})),
         WatchPageCredits::not_shown},
        {"song card", with_items(Json::array({card_list("MUSIC", "Song A", "song credits")})), WatchPageCredits::shown},
        {"blank song card", with_items(Json::array({card_list("Music", "  ", "Song credits")})), WatchPageCredits::undecided},
        {"artist row", with_items(Json::array({section_row(Json{{"title", {{"simpleText", " artist "}}},
                                                                 {"defaultMetadata", {{"simpleText", "Some Artist"}}}})})),
         WatchPageCredits::shown},
        {"artists row without key", with_items(Json::array({section_row(Json{{"title", {{"simpleText", "Artists"}}},
                                                                              {"defaultMetadata", {{"simpleText", "X"}}}})})),
         WatchPageCredits::undecided},
        {"artists row with key",
         with_items(Json::array({section_row(Json{{"title", {{"simpleText", "Artists"}}},
                                                  {"infoRowExpandStatusKey", "structured-description-music-section-artists-row-state-id"},
                                                  {"defaultMetadata", {{"simpleText", "X"}}}})})),
         WatchPageCredits::shown},
        {"expanded value", with_items(Json::array({section_row(Json{{"title", {{"simpleText", "Song"}}},
                                                                    {"defaultMetadata", {{"simpleText", " "}}},
                                                                    {"expandedMetadata", {{"simpleText", "X"}}}})})),
         WatchPageCredits::shown},
        {"section of any value", with_items(Json::array({Json{{"videoDescriptionMusicSectionRenderer", 1}}})),
         WatchPageCredits::undecided},
    };
    for (const auto& c : cases) EXPECT_EQ(read_description_panels(c.data), c.expected) << c.name;
    // A card list that is not music does not hide a music section in the same item.
    Json both = card_list("Places", "Song A", "Song credits");
    // The two forms have different keys, so update leaves both in one item. A reader that stopped
    // at the card list, whose header is "Places", would miss the song row beside it.
    both.update(section_row(Json{{"title", {{"simpleText", "Song"}}}, {"defaultMetadata", {{"simpleText", "X"}}}}));
    EXPECT_EQ(read_description_panels(with_items(Json::array({both}))), WatchPageCredits::shown);
    // A description without items is only undecided while no later panel shows credits.
    Json later = with_items(Json::array({card_list("Music", "Song A", "Song credits")}));
    // Inserted at the front, so the doubtful panel is read before the good one. Returning
    // undecided at the first doubt would fail here: credits found later outweigh it.
    later["engagementPanels"].insert(later["engagementPanels"].begin(), panel(Json::object()));
    EXPECT_EQ(read_description_panels(later), WatchPageCredits::shown);
}

}  // namespace
}  // namespace korvanel::donation_music::resolver::music_credits
