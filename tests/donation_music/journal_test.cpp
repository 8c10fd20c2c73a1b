// The job journal and its audit file: record creation and updates stage by
// stage, the bounds, the strict file and its survival across a restart; the
// resolver's report records it keeps.
#include <gtest/gtest.h>

#include "core/json.h"
#include "donation_music/diagnostics/journal.h"
#include "harness/temp_root.h"

namespace korvanel::donation_music::diagnostics {
namespace {

constexpr const char* kJob = "0b7c5a0e-5a43-4c4e-9d55-2f7a5b8e9c01";

Json request_detail(Json request = {{"videoId", "dQw4w9WgXcQ"}, {"startSeconds", 30}, {"timestampStatus", "valid"}}) {
    return Json{{"occurredAt", "2026-05-01T10:00:00Z"}, {"request", std::move(request)},
                {"preview", false},                  {"tier", {{"copyrightGuard", true}}}};
}

Json audit_of(const MusicJobJournal& j, std::size_t index = 0) {
    const OrderedJson jobs = j.recent_jobs();
    return Json(jobs["entries"].at(index));
}

std::size_t audits(const MusicJobJournal& j) { return j.recent_jobs()["entries"].size(); }

TEST(MusicJournal, RequestOpensARecordThatLaterStagesFill) {
    auto j = new_memory_journal();
    j->record_job_event(kJob, "request", request_detail());
    Json a = audit_of(*j);
    // The record has its full set of 29 fields from the first event; those that no stage has
    // filled yet are null, as completedAt shows.
    EXPECT_EQ(a.size(), 29u);
    EXPECT_EQ(a["jobId"], kJob);
    EXPECT_EQ(a["videoId"], "dQw4w9WgXcQ");
    EXPECT_EQ(a["startSeconds"], 30);
    EXPECT_EQ(a["guardEnabled"], true);
    EXPECT_TRUE(a["completedAt"].is_null());

    j->record_job_event(kJob, "status", {{"code", "music_output_missing"}});
    // A null flag is kept apart from false: youtubeMusicCredits must still be null after this.
    j->record_job_event(kJob, "resolved", {{"risk", {{"rightsNotice", true}, {"derivativeCredit", false},
                                                     {"recordingMetadata", false}, {"youtubeMusicCredits", nullptr}}}});
    j->record_job_event(kJob, "metadata_decision",
                        {{"clip", {{"startMs", 30000}, {"endMs", 35000}}}, {"rights", "no_risk_signal"}, {"guardEnabled", "x"}});
    // A mode other than automatic_local_filter leaves localHits null. That mode, sent further
    // down, sets it to 0, so no count and a count of zero stay distinct.
    j->record_job_event(kJob, "permission_policy", {{"mode", "other"}});
    j->record_job_event(kJob, "stage_sent", {{"stage", "prepare"}});
    j->record_job_event(kJob, "stage_sent", {{"stage", "play"}});
    j->record_job_event(kJob, "stage_result", {{"stage", "play"}, {"ok", false}, {"code", "music_playback_failed"}});
    j->record_job_event(kJob, "browser_reply", {{"stage", "notification"}, {"media", {{"muted", true}, {"volume", 5}}}});
    j->record_job_event(kJob, "browser_reply", {{"stage", "play"}, {"media", {{"muted", false}, {"volume", 80}}}});
    j->record_job_event(kJob, "resolver_cache", {{"hit", true}});
    j->record_job_event(kJob, "completed", {{"spinOk", true}});
    a = audit_of(*j);
    EXPECT_EQ(a["statusCode"], "music_playback_failed");
    EXPECT_EQ(a["rightsNotice"], true);
    EXPECT_TRUE(a["youtubeMusicCredits"].is_null());
    EXPECT_EQ(a["clipStartMs"], 30000);
    EXPECT_EQ(a["decision"], "no_risk_signal");
    EXPECT_EQ(a["guardEnabled"], true);  // a non-boolean leaves it as it was
    EXPECT_TRUE(a["localHits"].is_null());
    EXPECT_FALSE(a["playbackSentAt"].is_null());
    // Play was sent and answered with ok false, which does not count as an acknowledgement.
    EXPECT_TRUE(a["playbackAcknowledgedAt"].is_null());
    EXPECT_EQ(a["browserMuted"], false);
    EXPECT_EQ(a["browserVolume"], 80);
    EXPECT_EQ(a["resolverCacheHit"], true);
    EXPECT_FALSE(a["completedAt"].is_null());

    j->record_job_event(kJob, "permission_policy", {{"mode", "automatic_local_filter"}});
    // An unknown engine revision keeps the report out of the record, yet the same event still
    // turns resolverCacheHit back to false.
    j->record_job_event(kJob, "resolver_finished",
                        {{"engineRevision", "other-1"}, {"attempts", Json::array()}, {"elapsedMs", 5}, {"code", nullptr}});
    a = audit_of(*j);
    EXPECT_EQ(a["localHits"], 0);
    EXPECT_TRUE(a["resolver"].is_null());
    EXPECT_EQ(a["resolverCacheHit"], false);
    // Only the revision differs from the refused report, so it is what lets this one in.
    j->record_job_event(kJob, "resolver_finished",
                        {{"engineRevision", "ytdlp-2026.08.19-deno-2.9.6"}, {"attempts", Json::array()}, {"elapsedMs", 5}, {"code", nullptr}});
    EXPECT_EQ(audit_of(*j)["resolver"]["elapsedMs"], 5);

    // An oversized entry keeps its stage but its detail is replaced, so the
    // flags it would have set are cleared.
    j->record_job_event(kJob, "resolved", {{"risk", {{"rightsNotice", true}}}, {"title", std::string(5000, 'x')}});
    // The first resolved event had set this to true. Losing the detail resets the flag to null
    // instead of leaving the old value to pass for the new result.
    EXPECT_TRUE(audit_of(*j)["rightsNotice"].is_null());
    const OrderedJson events = j->recent_events();
    EXPECT_EQ(events["entries"][0]["stage"], "resolved");
    EXPECT_EQ(events["entries"][0]["detail"], OrderedJson({{"omitted", "entry_size_limit"}}));
}

TEST(MusicJournal, RecordsAreCreatedOnlyForValidRequests) {
    auto j = new_memory_journal();
    const std::string long_id(130, 'a');
    j->record_job_event(long_id, "request", request_detail());
    EXPECT_EQ(audits(*j), 0u);
    // The id is cut to 128 characters for the event list, but a request under it opens no record.
    EXPECT_EQ(j->recent_events()["entries"][0]["jobId"], std::string(128, 'a'));
    // The preview: prefix is accepted in a job id and gives a record of its own, apart from the
    // one kJob gets below.
    j->record_job_event(std::string("preview:") + kJob, "request", request_detail());
    EXPECT_EQ(audits(*j), 1u);
    // 86401 is one second more than a day; the event is logged but no record is opened.
    j->record_job_event(kJob, "request", request_detail({{"videoId", "dQw4w9WgXcQ"}, {"startSeconds", 86401}}));
    EXPECT_EQ(audits(*j), 1u);
    Json bad_time = request_detail();
    bad_time["occurredAt"] = "yesterday";
    j->record_job_event(kJob, "request", bad_time);
    EXPECT_EQ(audits(*j), 1u);
    j->record_job_event("no-record", "status", {{"code", "music_x"}});
    EXPECT_EQ(audits(*j), 1u);
    // The refused requests and the stray status are still listed as events: five calls, five
    // entries, one record.
    EXPECT_EQ(j->recent_events()["entries"].size(), 5u);

    j->record_job_event(kJob, "request", request_detail());
    const std::string first = audit_of(*j)["receivedAt"];
    // Repeating a request for a known job must not add a record: there are still two, the
    // preview's and this one.
    j->record_job_event(kJob, "request", request_detail());
    EXPECT_EQ(audits(*j), 2u);
    EXPECT_GE(std::string(audit_of(*j)["receivedAt"]), first);
}

TEST(MusicJournal, ListsKeepTheirBoundsNewestFirst) {
    auto j = new_memory_journal();
    EXPECT_TRUE(j->recent_jobs()["entries"].empty());
    EXPECT_TRUE(j->recent_events()["entries"].empty());
    EXPECT_TRUE(j->recent_requests().empty());
    // This is one more than the 64 records kept, so job-0 falls out and index 63 is job-1. The
    // request list keeps 8, from job-64 down to job-57.
    for (int i = 0; i < 65; ++i) j->record_job_event("job-" + std::to_string(i), "request", request_detail());
    EXPECT_EQ(audits(*j), 64u);
    EXPECT_EQ(audit_of(*j)["jobId"], "job-64");
    EXPECT_EQ(audit_of(*j, 63)["jobId"], "job-1");
    EXPECT_EQ(j->recent_requests().size(), 8u);
    EXPECT_EQ(j->recent_requests()[7]["jobId"], "job-57");
    // With the 65 requests these make 129 events, one above the bound of 128. The one dropped is
    // job-0's request, which leaves job-1's request as the oldest.
    for (int i = 0; i < 64; ++i) j->record_job_event("job-1", "status", {{"code", "music_x"}});
    EXPECT_EQ(j->recent_events()["entries"].size(), 128u);
    EXPECT_EQ(j->recent_events()["entries"][127]["jobId"], "job-1");
}

TEST(MusicJournal, AuditFileSurvivesARestartAndBadFilesAreIgnored) {
    korvanel::testing::TempRoot root;
    {
        auto j = load_journal(root.path());
        j->record_job_event(kJob, "request", request_detail());
        j->record_job_event(kJob, "completed", {{"spinOk", true}});
    }
    const std::string text = root.read("music-recognition/music-audit.json");
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.front(), '[');
    auto again = load_journal(root.path());
    ASSERT_EQ(audits(*again), 1u);
    EXPECT_FALSE(audit_of(*again)["completedAt"].is_null());
    // Events live in memory alone; the restart brings back the audit records without them.
    EXPECT_TRUE(again->recent_events()["entries"].empty());

    Json record = audit_of(*again);
    // No event here has set this field, so reading 7 back shows that the record came from the
    // file.
    record["catalogMatches"] = 7;
    auto file_with = [&](const Json& array) { root.write("music-recognition/music-audit.json", write_sorted(array)); };
    file_with(Json::array({record}));
    EXPECT_EQ(audit_of(*load_journal(root.path()))["catalogMatches"], 7);

    std::string padded = write_sorted(Json::array({record}));
    // Spaces go in before the closing bracket until the text is exactly kAuditFileLimit bytes
    // long, which still loads. The extra space put after the opening bracket below is valid JSON
    // too, so the length alone gets that file refused.
    padded.insert(padded.size() - 1, std::string(kAuditFileLimit - padded.size(), ' '));
    root.write("music-recognition/music-audit.json", padded);
    EXPECT_EQ(audits(*load_journal(root.path())), 1u);
    padded.insert(1, " ");
    root.write("music-recognition/music-audit.json", padded);
    EXPECT_EQ(audits(*load_journal(root.path())), 0u);

    Json volume100 = record;
    volume100["browserVolume"] = 100;
    file_with(Json::array({volume100}));
    EXPECT_EQ(audits(*load_journal(root.path())), 1u);
    // Each call overwrites the file and loads a fresh journal. The expected result is an empty
    // list, never a repaired or shortened one.
    const auto ignored = [&](const std::string& why, const std::string& text_of_file) {
        root.write("music-recognition/music-audit.json", text_of_file);
        EXPECT_EQ(audits(*load_journal(root.path())), 0u) << why;
    };
    Json volume101 = record;
    volume101["browserVolume"] = 101;
    ignored("volume 101", write_sorted(Json::array({volume101})));
    Json extra = record;
    extra["extra"] = 1;
    ignored("extra key", write_sorted(Json::array({extra})));
    Json no_preview = record;
    no_preview.erase("preview");
    ignored("missing preview", write_sorted(Json::array({no_preview})));
    ignored("65 records", write_sorted(Json(std::vector<Json>(65, record))));
    ignored("text after the array", write_sorted(Json::array({record})) + "x");
    ignored("repeated key", R"([{"jobId":"a","jobId":"b","receivedAt":"2026-01-01T00:00:00Z","preview":false}])");
    ignored("not json", "[{");
    EXPECT_EQ(audits(*load_journal(root.path() / "none")), 0u);
}

TEST(ResolverRecords, ReadBackStrictlyInBothForms) {
    AttemptReport a;
    a.number = 1;
    a.elapsed_ms = 1200;
    a.reason = ResolverOutcomeCode::network;
    a.code = "music_audio_network_blocked";
    const OrderedJson written = to_ordered_json(a);
    // Unset optionals are written as null and the keys come in a fixed order; comparing the whole
    // string pins both.
    EXPECT_EQ(write_ordered(written),
              R"({"number":1,"elapsedMs":1200,"exitCode":null,"httpStatus":null,"reason":"network",)"
              R"("code":"music_audio_network_blocked","stderrTruncated":false,"metadataBytes":0})");
    Json without = Json(written);
    without.erase("exitCode");
    without.erase("httpStatus");
    // Leaving out the two null keys must read back equal to the report that wrote them.
    auto back = read_attempt_report(without);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, a);
    Json odd = Json(written);
    odd["reason"] = "weather";
    EXPECT_EQ(read_attempt_report(odd).error().code(), "json_unknown_variant");

    Report r{"ytdlp-2026.08.19-deno-2.9.6", {a}, 1300, std::nullopt};
    // The positional form holds the fields in order without names: revision, attempts, elapsed
    // milliseconds, code. The attempt inside is still an object, so the two forms may be mixed.
    const Json positional = Json::array({r.engine_revision, Json::array({Json(to_ordered_json(a))}), 1300, nullptr});
    auto from_array = read_report(positional);
    ASSERT_TRUE(from_array.ok()) << from_array.error().message();
    EXPECT_EQ(*from_array, r);
    Json five = positional;
    five.push_back(1);
    auto refused = read_report(five);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("struct Report with 4 elements"), std::string::npos);
    Json extra = Json(to_ordered_json(r));
    extra["more"] = true;
    EXPECT_EQ(read_report(extra).error().code(), "json_unknown_field");
    EXPECT_TRUE(report_is_valid(r));
    r.attempts.assign(3, a);
    EXPECT_FALSE(report_is_valid(r));

    // The loop runs from 0 to cancelled, so the codes must be numbered without gaps and cancelled
    // must stay last; a code placed after it would go unchecked.
    for (int i = 0; i <= static_cast<int>(ResolverOutcomeCode::cancelled); ++i) {
        const auto code = static_cast<ResolverOutcomeCode>(i);
        EXPECT_EQ(outcome_from_text(to_text(code)), code);
    }
    EXPECT_TRUE(is_retried(ResolverOutcomeCode::network));
    EXPECT_FALSE(is_retried(ResolverOutcomeCode::rate_limited));
    EXPECT_EQ(failure_code(ResolverOutcomeCode::rate_limited), "music_audio_rate_limited");
}

}  // namespace
}  // namespace korvanel::donation_music::diagnostics
