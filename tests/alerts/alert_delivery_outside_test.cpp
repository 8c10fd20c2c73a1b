// Alerts through the running program: previews and real events from the
// OneComme bridge reach /ws in order and are spoken, settings are saved as
// a streamer saves them, and the media library takes uploads, renames,
// deletions and opens its folders with the desktop opener (a recorder
// script on PATH here).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "core/async/io_runtime.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "harness/eventually.h"
#include "harness/font_files.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "media_fixtures.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A test drives the running program only from outside: over HTTP through call(), which upload()
// and bridge() wrap, over the dashboard's socket, and by looking at files under the program's
// root. SetUp() starts one program per test, so settings, queue and media begin afresh each time.
// Effects that come after an answer are followed in two ways: wait_for() reads socket messages
// into a Socket's record, while delivered() asks the state route once and is polled with
// eventually() where the effect may still be on its way. A socket has to be opened before the
// request whose messages it should see.
struct Answer {
    // Stays 0 when no response came at all, which is no HTTP status, so a test's comparison with
    // 200 or 400 fails as well.
    long status = 0;
    std::string body;
    std::string content_type;
    // Parses without exceptions: a body that is no JSON gives a discarded value instead of
    // throwing here, so plain-text answers are compared through body.
    Json json() const { return Json::parse(body, nullptr, false); }
};

class AlertDeliveryFromOutside : public ::testing::Test {
protected:
    // The recorder script must be in place and executable before the program starts, because the
    // program gets its PATH only at launch.
    void SetUp() override {
        fs::create_directories(bin_.path());
        const fs::path recorder = bin_.path() / "xdg-open";
        // The shell's printf repeats its format for each argument, so every argument given to the
        // opener becomes a line of its own in opened.txt. The script appends, so an earlier
        // opening stays on record. The stream is a temporary that closes at the end of this
        // statement, so the script is complete before chmod.
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (bin_.path() / "opened.txt").string()
                                << "'\n";
        ::chmod(recorder.c_str(), 0755);
        // May be null when the variable is unset; the fallback directories below then still let
        // the script find its shell tools. The recorder's directory goes in front, so its xdg-open
        // is found before one installed on the machine.
        const char* path = std::getenv("PATH");
        app_ = RunningProgram::start({.args = {"--console"},
                                      .env = {{"YOUTUBE_PROVIDER", "onecomme"},
                                              {"PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}},
                                      .root = root_.path()});
        // A fatal failure in SetUp() makes the test framework skip the test body, so no test runs
        // against a program that never came up. The program's own error output is printed as the
        // cause.
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }

    // Sends one request and waits for its answer. Without a body no Content-Type is sent either. A
    // failed transport is recorded as a test failure and gives an empty Answer, so the caller goes
    // on to its own check. Each call makes its own client and only reads app_, which lets the
    // tests below call it from many threads at once.
    Answer call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                std::string type = "application/json") {
        net::HttpRequest req;
        req.method = method;
        req.url = app_->base_url() + path;
        req.headers = {{"Origin", app_->base_url()}};
        if (body) {
            req.headers.emplace_back("Content-Type", type);
            req.body = *body;
        }
        req.timeout = 30s;
        auto r = net::HttpClient().perform(std::move(req));
        EXPECT_TRUE(r.ok()) << method << " " << path;
        if (!r.ok()) return {};
        return {r->status, r->body, r->header("content-type").value_or("")};
    }

    // A form as `curl -F name=... -F kind=... -F file=@...` sends it.
    Answer upload(const std::string& name, const std::string& kind, const std::string& bytes) {
        // The header names the boundary as it stands here; in the body each use has two more
        // dashes in front, and the last one two more behind. It is not searched for in the bytes
        // sent, so test media must not contain it.
        const std::string b = "------------------------korvanel7d1";
        // The file name and part type are the same for every upload and say nothing about the
        // content. What the program answers about a file's type therefore comes from the bytes and
        // the kind, not from a name or header. Joining std::string values keeps zero bytes in the
        // media intact.
        std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\n" + kind + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           bytes + "\r\n--" + b + "--\r\n";
        return call("POST", "/api/alerts/media", body, "multipart/form-data; boundary=" + b);
    }

    // Wraps one comment as the page's bridge would: args is a list of arguments whose first is
    // itself a list of comments, hence the two nested arrays. Callers pass rising sequence numbers
    // that start at 1 in each test. The 202 they expect comes back before the alert's outcome is
    // known, so that outcome has to be waited for.
    Answer bridge(int sequence, const Json& comment) {
        const Json packet = {{"schemaVersion", 1},
                             {"bridgeInstanceId", "page-1"},
                             {"sequence", sequence},
                             {"action", "comments"},
                             {"args", Json::array({Json::array({comment})})},
                             {"sentAt", "2024-05-01T10:00:02Z"}};
        return call("POST", "/api/integrations/onecomme/bridge", packet.dump());
    }
    // Only the id differs between two of these, so p-1 and p-2 are separate events with equal
    // content. The literals are split after some bytes because a hex escape takes in every hex
    // digit that follows: without the break, the 20 of the amount would become part of the last
    // byte of the currency sign.
    static Json paid_comment(const std::string& id) {
        return {{"service", "youtube"},
                {"data",
                 {{"id", id}, {"giftType", "superchat"}, {"paidText", "\xE2\x82\xAB" "20.000"}, {"userId", "u1"},
                  {"displayName", "An"}, {"timestamp", "2024-05-01T10:00:00Z"}, {"comment", "ch\xC3\xBA" "c m\xE1\xBB\xAB" "ng"}}}};
    }
    // A received gift membership: it carries neither an amount nor a message, and the id is again
    // the only part that varies.
    static Json gift_receipt(const std::string& id) {
        return {{"service", "youtube"},
                {"data",
                 {{"id", id}, {"giftType", "giftreceived"}, {"isSponsorshipGiftReceiver", true}, {"userId", "r1"},
                  {"displayName", "Receiver"}, {"timestamp", "2024-05-01T10:00:00Z"}}}};
    }

    // Asks the program anew on each call, so a poll sees entries added since the last one.
    Json recent_delivery() {
        const Json state = call("GET", "/api/state").json();
        return state["alertRuntime"]["recentDelivery"];
    }
    // An empty reason matches whatever reason the entry has: delivered("triggered") is true for
    // any triggered alert. It looks once and does not wait.
    bool delivered(const std::string& stage, const std::string& reason = "") {
        for (const auto& d : recent_delivery()) {
            if (d["stage"] == stage && (reason.empty() || d["reason"] == reason)) return true;
        }
        return false;
    }

    // The dashboard's socket, recording every envelope it receives.
    struct Socket {
        // Null when the connection failed; tests assert it before they wait on the socket.
        std::unique_ptr<net::WebSocketClient> client;
        // In order of arrival, with the session's snapshot first. Messages passed over while
        // waiting for one type stay here for a later wait on another.
        std::vector<Json> seen;
    };
    Socket open_socket() {
        const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws";
        // Runs the coroutine on the test's own runtime and blocks the test thread until it is
        // done, so the tests can be written as plain sequential code.
        auto c = io_.block_on(net::WebSocketClient::connect(url, {{"Origin", app_->base_url()}}, 5s));
        EXPECT_TRUE(c.ok());
        Socket s{c.ok() ? std::move(*c) : nullptr, {}};
        // The session subscribes before it sends its snapshot: once that is
        // here, nothing published afterwards can pass it by.
        if (s.client) {
            auto first = io_.block_on(s.client->read(20s));
            EXPECT_TRUE(first.ok());
            if (first.ok()) s.seen.push_back(Json::parse(first->data, nullptr, false));
        }
        return s;
    }
    // Returns the first recorded message of the type, reading more until one comes. Each call
    // searches from the start of the record, so a message that arrived during an earlier wait is
    // still found, and waiting twice for one type gives the same message again. Null means that
    // the time ran out or that a read failed.
    const Json* wait_for(Socket& s, const std::string& type, std::chrono::milliseconds limit = 20s) {
        // One deadline for the whole wait: unrelated messages shorten the time left for the next
        // read instead of starting it again.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (std::size_t i = 0;; ++i) {
            for (; i < s.seen.size(); ++i) {
                if (s.seen[i]["type"] == type) return &s.seen[i];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            auto m = io_.block_on(s.client->read(left));
            if (!m.ok()) return nullptr;
            s.seen.push_back(Json::parse(m->data, nullptr, false));
            // Offsets the ++i of the outer loop so that the search resumes at the message just
            // added. With three messages searched, i is 3, the new one is at index 3, and i goes
            // to 2 and back to 3. With none, i wraps below zero and the increment brings it back
            // to 0, which is well defined for an unsigned type.
            --i;
        }
    }

    // Members are destroyed in reverse order, so app_, declared last, goes before the runtime and
    // the two directories its program was started with. Keep it last.
    TempRoot root_{"korvanel-alert-delivery"};
    TempRoot bin_{"korvanel-alert-opener"};
    async::IoRuntime io_{async::IoRuntimeOptions{2, 1}};
    std::unique_ptr<RunningProgram> app_;
};

// Follows one preview from its HTTP answer over the socket to the speech file and the pending
// list. The alert settings are left as they start, in which real events are suppressed as
// disabled, so this also shows that a preview does not depend on that switch.
TEST_F(AlertDeliveryFromOutside, APreviewIsAnsweredQueuedShownAndSpoken) {
    auto socket = open_socket();
    ASSERT_TRUE(socket.client);
    const Answer answer = call("POST", "/api/alerts/youtube/super_chat/preview");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // OrderedJson keeps members as they stood in the text, which the checks on the first key and
    // on the trigger's first six keys need.
    const OrderedJson body = OrderedJson::parse(answer.body);
    EXPECT_EQ(body.begin().key(), "queued");
    EXPECT_EQ(body["queued"], true);
    const OrderedJson& trigger = body["trigger"];
    EXPECT_EQ(trigger["donationAmount"], "50.000\xE2\x82\xAB");
    EXPECT_EQ(trigger["donorName"], "Khoai Lang");
    const std::vector<std::string> first_keys = {"id", "sequence", "platform", "kind", "donorName", "donationAmount"};
    std::vector<std::string> keys;
    // Stops after six keys, so members added behind them do not break the test. A trigger with
    // fewer gives a shorter list and fails the comparison.
    for (auto it = trigger.begin(); it != trigger.end() && keys.size() < first_keys.size(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, first_keys);

    ASSERT_TRUE(wait_for(socket, "alerts.queue_updated"));
    const Json* triggered = wait_for(socket, "alerts.triggered");
    ASSERT_TRUE(triggered);
    const Json& item = (*triggered)["payload"];
    EXPECT_TRUE(std::is_sorted(item.items().begin(), item.items().end(),
                               [](const auto& a, const auto& b) { return a.key() < b.key(); }));
    EXPECT_EQ(item["kind"], "super_chat");
    const Json* ready = wait_for(socket, "alerts.audio_ready");
    ASSERT_TRUE(ready);
    // Falls back to an empty string when the member is absent, so the next line fails with the
    // whole message printed instead of an exception.
    const std::string url = (*ready)["payload"]["event"].value("speechAudioUrl", "");
    ASSERT_FALSE(url.empty()) << ready->dump();
    const Answer wav = call("GET", url);
    EXPECT_EQ(wav.status, 200);
    EXPECT_EQ(wav.content_type, "audio/wav");
    ASSERT_GT(wav.body.size(), 44u + 8000u) << "a second of speech at least";
    // A WAV file begins with RIFF, four bytes of size, then WAVE, hence the offsets 0 and 8.
    EXPECT_EQ(wav.body.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.body.substr(8, 4), "WAVE");
    // Real speech, not silence: 16-bit samples that reach a tenth of full scale.
    const auto data = wav.body.find("data");
    // The data chunk is searched for, as other chunks may stand before it. Its name and its size
    // take four bytes each, so samples begin 8 bytes on: with a plain 44-byte header the name is
    // at 36 and the first sample at 44.
    ASSERT_NE(data, std::string::npos);
    int loudest = 0;
    // Needs both bytes of a sample, so an odd byte at the end is left out instead of read past.
    for (std::size_t i = data + 8; i + 1 < wav.body.size(); i += 2) {
        // Samples are stored low byte first. Both bytes go through unsigned char because a
        // negative char would be sign-extended and fill the upper bits: 0x9C and 0xFF give 0xFF9C,
        // which as a 16-bit value is -100.
        const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(wav.body[i]) |
                                                      (static_cast<unsigned char>(wav.body[i + 1]) << 8));
        // Widened to int before abs, since 32768, the size of the lowest sample, does not fit in
        // 16 bits.
        loudest = std::max(loudest, std::abs(int(sample)));
    }
    // Full scale is 32767, and a tenth of it, cut to a whole number, is 3276.
    EXPECT_GT(loudest, 3276);

    const Json pending = call("GET", "/api/alerts/pending").json();
    ASSERT_EQ(pending["events"].size(), 1u);
    EXPECT_EQ(pending["events"][0]["id"], item["id"]);

    // Path, message and reason. The null in the first case stands for an answer without a reason,
    // because the lookup below gives null for an absent member. The second shows that the platform
    // is matched by exact case: "YouTube" is refused where "youtube" worked above.
    const std::tuple<std::string, std::string, Json> refused[] = {
        {"/api/alerts/youtube/donation/preview", "alert_preview_kind_invalid", nullptr},
        {"/api/alerts/YouTube/super_chat/preview", "Platform notification kh\xC3\xB4ng h\xE1\xBB\xA3p l\xE1\xBB\x87.",
         "alert_platform_invalid"},
    };
    for (const auto& [path, message, reason] : refused) {
        const Answer r = call("POST", path);
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.json()["message"], message) << path;
        EXPECT_EQ(r.json().value("reason", Json()), reason) << path;
    }
}

// Goes through the three outcomes in turn on one program: a repeat, an event while alerts are off,
// and one after they are switched on.
TEST_F(AlertDeliveryFromOutside, RealEventsAreDeduplicatedSuppressedWhileDisabledThenSpoken) {
    ASSERT_EQ(bridge(1, gift_receipt("g-1")).status, 202);
    // A new sequence number with the same comment id: the second packet is accepted like the
    // first, and the repeat is recognised by the event it carries.
    ASSERT_EQ(bridge(2, gift_receipt("g-1")).status, 202);
    ASSERT_TRUE(eventually([&] { return delivered("suppressed", "duplicate"); }, 10s)) << recent_delivery().dump();

    ASSERT_EQ(bridge(3, paid_comment("p-1")).status, 202);
    ASSERT_TRUE(eventually([&] { return delivered("suppressed", "notifications_disabled"); }, 15s))
        << recent_delivery().dump();
    // Checked only after the wait above has shown that p-1 was dealt with; asked earlier, this
    // could pass merely because nothing had happened yet.
    EXPECT_FALSE(delivered("triggered"));

    // Reads the full settings, changes one member and saves the whole, so everything else stays as
    // it was.
    Json settings = call("GET", "/api/settings/alerts").json();
    settings["enabled"] = true;
    const Answer saved = call("PUT", "/api/settings/alerts", settings.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["enabled"], true);
    auto socket = open_socket();
    // A fresh id, so that this event cannot be taken for a repeat of p-1.
    ASSERT_EQ(bridge(4, paid_comment("p-2")).status, 202);
    const Json* ready = wait_for(socket, "alerts.audio_ready", 30s);
    ASSERT_TRUE(ready) << recent_delivery().dump();
    EXPECT_EQ((*ready)["payload"]["event"]["platform"], "youtube");
    EXPECT_TRUE(delivered("triggered"));
}

// Counts on the difference between the alert being played and those waiting: one has left the
// channel, 1024 fill it, and the next must be refused. The test only holds while the first alert
// is still playing, so its chime and text are made as long as they are.
TEST_F(AlertDeliveryFromOutside, WithTheChannelFullTheNextPreviewOverflowsAndIsTakenBack) {
    // In sequential mode a 10 s chime and about a minute of speech hold the
    // dispatcher on the first alert while the channel fills behind it.
    const Answer chime = upload("Chu\xC3\xB4ng", "audio", media::wav(10000));
    // Ten seconds is the longest chime the library accepts; the media test below has one of eleven
    // refused.
    ASSERT_EQ(chime.status, 201) << chime.body;
    Json settings = call("GET", "/api/settings/alerts").json();
    settings["queueMode"] = "sequential";
    // Grows by whole sentences until it has at least 900 bytes. A sentence is 41 bytes in UTF-8,
    // so 21 give 861 and the 22nd ends the loop at 902.
    std::string long_text;
    while (long_text.size() < 900) long_text += "M\xE1\xBB\x99t hai ba b\xE1\xBB\x91n n\xC4\x83m s\xC3\xA1u b\xE1\xBA\xA3y t\xC3\xA1m. ";
    settings["youtube"]["variants"]["super_chat"]["chimeAssetId"] = chime.json()["id"];
    settings["youtube"]["variants"]["super_chat"]["speechEnabled"] = true;
    settings["youtube"]["variants"]["super_chat"]["spokenTemplate"] = long_text;
    ASSERT_EQ(call("PUT", "/api/settings/alerts", settings.dump()).status, 200);
    const std::string preview = "/api/alerts/youtube/super_chat/preview";
    ASSERT_EQ(call("POST", preview).status, 200);
    // The first alert must have left the channel before the filling starts. Were it still waiting
    // there, it would take one of the 1024 places and one of the previews below would already be
    // refused.
    ASSERT_TRUE(eventually([&] { return call("GET", "/api/alerts/queue").json()["items"][0]["status"] == "playing"; }, 20s));

    // next hands out tickets: fetch_add returns the value before the increment, so exactly the
    // tickets 0 to 1023 lead to a request, however the threads interleave. Each of the eight
    // threads then draws one ticket too many and ends.
    std::atomic<int> next{0}, answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&] {
            while (next.fetch_add(1) < 1024) answered += call("POST", preview).status == 200;
        });
    }
    // The threads use next, answered and preview by reference, so they must have ended before the
    // counts are read or the test returns.
    for (auto& t : senders) t.join();
    ASSERT_EQ(answered.load(), 1024);
    const Json full = call("GET", "/api/alerts/queue").json();
    // The 200 answers alone do not prove that the previews were queued, since a refused preview
    // gets 200 too. The total does: 1 playing and 1024 waiting make 1025.
    ASSERT_EQ(full["total"], 1025) << "the first alert's hold ended before the channel was full";

    EXPECT_EQ(full["capacity"], 1024);

    // Opened only once the channel is full, so the messages of the 1024 previews need not be read
    // through and the refused one is published after the snapshot.
    auto socket = open_socket();
    ASSERT_TRUE(socket.client);
    const Answer refused = call("POST", preview);
    EXPECT_EQ(refused.status, 200) << "a preview is answered even when the queue refuses it";
    const Json* overflow = wait_for(socket, "alerts.queue_overflow");
    ASSERT_TRUE(overflow);
    EXPECT_EQ((*overflow)["payload"], (Json{{"error", "no available capacity"}}));
    EXPECT_TRUE(delivered("queue_failed", "queue_full_or_closed")) << recent_delivery().dump();
    // Still 1025 and not 1026, so the entry of the refused preview no longer counts.
    EXPECT_EQ(call("GET", "/api/alerts/queue").json()["total"], 1025) << "the refused entry is taken back";
}

// Alerts have to be switched on first, as this is a real event and not a preview.
TEST_F(AlertDeliveryFromOutside, AMusicRequestsLinkIsNeitherShownNorSpoken) {
    Json settings = call("GET", "/api/settings/alerts").json();
    settings["enabled"] = true;
    ASSERT_EQ(call("PUT", "/api/settings/alerts", settings.dump()).status, 200);
    auto socket = open_socket();
    Json comment = paid_comment("p-music");
    // Command, link and start time are to go, and only the words after them remain: "thanks a
    // lot". The rest of the paid comment is kept, so it still raises an alert.
    comment["data"]["comment"] = "!music https://youtu.be/dQw4w9WgXcQ 1:30 thanks a lot";
    ASSERT_EQ(bridge(1, comment).status, 202);
    const Json* ready = wait_for(socket, "alerts.audio_ready", 30s);
    ASSERT_TRUE(ready) << recent_delivery().dump();
    EXPECT_EQ((*ready)["payload"]["event"]["donationMessage"], "thanks a lot") << ready->dump();
}

// Runs as one story on one program: the chime uploaded first is renamed, used by a setting and
// deleted, and later counts rely on what earlier steps left behind.
TEST_F(AlertDeliveryFromOutside, TheMediaLibraryTakesUploadsRenamesDeletionsAndOpensFolders) {
    const Answer chime = upload("Chu\xC3\xB4ng", "audio", media::wav(1000));
    ASSERT_EQ(chime.status, 201) << chime.body;
    const std::string id = chime.json()["id"];
    // The id is 32 lower-case hex digits. It is also the stem of the stored file's name, which the
    // check after the deletion uses.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Each with its sentence and the reason the page finds its words by.
    const std::tuple<Answer, std::string, std::string> refusals[] = {
        {upload("png", "audio", media::png()), "\xC3\x82m thanh chu\xC3\xB4ng ph\xE1\xBA\xA3i l\xC3\xA0 WAV ho\xE1\xBA\xB7" "c MP3.",
         "media_type"},
        {upload("long", "audio", media::wav(11000)),
         "\xC3\x82m thanh chu\xC3\xB4ng ph\xE1\xBA\xA3i d\xC3\xA0i t\xE1\xBB\x91i \xC4\x91" "a 10 gi\xC3\xA2y.", "sound_too_long"},
        {upload("   ", "image", media::png()), "T\xC3\xAAn ho\xE1\xBA\xB7" "c lo\xE1\xBA\xA1i media kh\xC3\xB4ng h\xE1\xBB\xA3p l\xE1\xBB\x87.",
         "media_name_or_kind_invalid"},
        // Its first bytes are a PNG's; the rest is cut off.
        {upload("cut", "image", media::picture_png().substr(0, 60)),
         "Ảnh bị hỏng hoặc không trọn vẹn nên không hiển thị được; hãy xuất lại ảnh rồi tải lên lần nữa.", "picture_damaged"},
        {upload("wav", "image", media::wav(1000)), "Chỉ nhận PNG, JPG, GIF hoặc WebP.", "media_type"},
        {upload("empty", "image", ""), "File media rỗng hoặc vượt giới hạn dung lượng.", "media_size"},
        {call("PUT", "/api/alerts/media/" + id, R"({"name":")" + std::string(81, 'n') + R"("})"),
         "Tên media không hợp lệ.", "media_name_invalid"},
        {call("POST", "/api/alerts/media/folder/video"), "Loại folder media không hợp lệ.", "media_folder_invalid"},
    };
    // The eight requests were already sent, in order, while the array was being built; this loop
    // only compares their answers.
    for (const auto& [answer, message, reason] : refusals) {
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(answer.json()["message"], message);
        EXPECT_EQ(answer.json()["error"], "invalid_request");
        EXPECT_EQ(answer.json()["reason"], reason) << answer.body;
    }
    // A file of another type names the kind it was sent as, whose types the page lists.
    EXPECT_EQ(std::get<0>(refusals[0]).json()["kind"], "audio");
    // Positions 0 and 4 are the PNG sent as a sound and the WAV sent as a picture. A case inserted
    // before them moves these indexes.
    EXPECT_EQ(std::get<0>(refusals[4]).json()["kind"], "image");
    // Well formed but never given out, so the 404 is about an unknown medium and not about a
    // malformed id.
    const Answer gone = call("GET", "/api/alerts/media/00000000000000000000000000000000");
    EXPECT_EQ(gone.status, 404) << gone.body;
    EXPECT_EQ(gone.json()["reason"], "media_not_found") << gone.body;
    // Nothing refused is kept: the chime is the only file.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_.path() / "media" / "alerts")) ++files;
    EXPECT_EQ(files, 1u);
    const Answer no_boundary = call("POST", "/api/alerts/media", "x", "multipart/form-data");
    EXPECT_EQ(no_boundary.status, 400);
    // This refusal is plain text and not the JSON of the others, so the body is compared as it
    // stands.
    EXPECT_EQ(no_boundary.body, "Invalid `boundary` for `multipart/form-data` request");

    const Answer served = call("GET", "/api/alerts/media/" + id);
    EXPECT_EQ(served.status, 200);
    // Sent as application/octet-stream, yet served under the type of its content.
    EXPECT_EQ(served.content_type, "audio/wav");
    // The spaces around the new name are trimmed before it is stored.
    const Answer renamed = call("PUT", "/api/alerts/media/" + id, R"({"name":"  Bell  "})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(renamed.json()["name"], "Bell");

    // Puts the chime to use in a saved setting, so that the deletion has a reference to clear.
    Json settings = call("GET", "/api/settings/alerts").json();
    settings["gank"]["variants"]["donation"]["chimeAssetId"] = id;
    ASSERT_EQ(call("PUT", "/api/settings/alerts", settings.dump()).status, 200);
    ASSERT_EQ(call("DELETE", "/api/alerts/media/" + id).status, 204);
    // Read back from the program: deleting the medium set the setting that used it to null and
    // removed the file.
    const Json cleaned = call("GET", "/api/settings/alerts").json();
    EXPECT_TRUE(cleaned["gank"]["variants"]["donation"]["chimeAssetId"].is_null());
    EXPECT_FALSE(fs::exists(root_.path() / "media" / "alerts" / (id + ".wav")));
    // The local copy still holds the deleted id, just as an editor opened before the deletion
    // would.
    const Answer stale = call("PUT", "/api/settings/alerts", settings.dump());
    EXPECT_EQ(stale.status, 400);
    // Under its own code, by which the editor says it and names the kind.
    EXPECT_EQ(stale.json()["error"], "alert_media_missing");
    EXPECT_EQ(stale.json()["message"],
              "Media notification \xC4\x91\xC3\xA3 b\xE1\xBB\x8B x\xC3\xB3" "a ho\xE1\xBA\xB7" "c kh\xC3\xB4ng t\xE1\xBB\x93n t\xE1\xBA\xA1i.");
    EXPECT_EQ(call("GET", "/api/settings/alerts").json(), cleaned) << "a refused save stores nothing";

    // Twenty uploads at once: every one is listed afterwards.
    std::vector<std::future<long>> uploads;
    // std::launch::async forces a thread for each upload; the default policy may put the work off
    // until get() and run the uploads one after another. Sizes from 16 to 35 make every picture
    // different. i is captured by value because the loop goes on changing it.
    for (int i = 0; i < 20; ++i) {
        uploads.push_back(std::async(std::launch::async, [this, i] {
            return upload("image " + std::to_string(i), "image", media::picture_png(16 + i)).status;
        }));
    }
    // Waits for all twenty before the library is read; listing earlier could miss some.
    for (auto& u : uploads) EXPECT_EQ(u.get(), 201);
    std::size_t uploaded = 0;
    const Json library = call("GET", "/api/alerts/media").json();
    // Counts by source, so assets from elsewhere do not matter. The chime has been deleted, which
    // leaves 20 and not 21.
    for (const auto& a : library["assets"]) uploaded += a["source"] == "upload";
    EXPECT_EQ(uploaded, 20u);

    EXPECT_EQ(call("POST", "/api/alerts/media/folder/image").status, 204);
    EXPECT_EQ(call("POST", "/api/alerts/media/folder/video").status, 400);
    // The recorder only appends, so its first line belongs to the first folder ever opened. That
    // it is the stickers folder, which serves the image kind, also shows that the video folder
    // refused earlier started no opener.
    std::ifstream opened(bin_.path() / "opened.txt");
    std::string line;
    std::getline(opened, line);
    EXPECT_EQ(fs::path(line), fs::absolute(root_.path() / "media" / "stickers"));
}

// Files dropped into the media folders meet the upload's own check: what
// fails is listed with its reason, never served, never taken by a save and
// left out of an export, which says so.
TEST_F(AlertDeliveryFromOutside, DamagedFolderMediaIsListedUnusableNeverServedSavedOrExported) {
    // The files are written straight into the folders of the running program, past the upload
    // route, and the same set is then followed through listing, serving, saving and export. The
    // counts below depend on exactly these files.
    const fs::path stickers = root_.path() / "media" / "stickers";
    const fs::path sounds = root_.path() / "media" / "sounds";
    const std::string png = media::made_by_ffmpeg(stickers / "good.png", "-f lavfi -i testsrc=s=48x32", "-frames:v 1");
    // Lies in the root itself, outside the media folders, so it only supplies bytes and appears
    // neither in the library nor in the export.
    const std::string mp3 = media::made_by_ffmpeg(root_.path() / "tone.mp3", "-f lavfi -i sine=duration=1", "-c:a libmp3lame");
    ASSERT_FALSE(png.empty() || mp3.empty());
    std::ofstream(stickers / "cut.png", std::ios::binary) << media::cut(png);
    // Has no pixel data at all, yet is later reported as too large and not as damaged: the size it
    // declares is judged first.
    std::ofstream(stickers / "huge.png", std::ios::binary) << media::png_header_only(20'000, 20'000);
    std::ofstream(sounds / "cut.mp3", std::ios::binary) << media::cut(mp3);
    // A font whose table directory points past its end, as a cut copy's does.
    fs::create_directories(root_.path() / "fonts");
    std::ofstream(root_.path() / "fonts" / "Cut-Bold.ttf", std::ios::binary) << font_file("true").substr(0, 30);
    // Comes after all the files are written, so that the listing read next covers them.
    const Answer refreshed = call("POST", "/api/alerts/media/refresh");
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;

    const Json library = call("GET", "/api/alerts/media").json();
    std::vector<std::string> usable;
    for (const auto& a : library["assets"]) usable.push_back(a["name"]);
    EXPECT_EQ(usable, std::vector<std::string>{"good.png"}) << library.dump();
    std::map<std::string, std::pair<std::string, std::string>> unusable;  // name -> id, code
    for (const auto& u : library["unusable"]) {
        unusable[u["name"]] = {u["id"], u["reason"]["code"]};
        EXPECT_FALSE(u["reason"]["message"].get<std::string>().empty());
    }
    // Three and not four: the cut font is no medium and shows up only in the export's list.
    ASSERT_EQ(unusable.size(), 3u) << library.dump();
    EXPECT_EQ(unusable["cut.png"].second, "picture_damaged");
    EXPECT_EQ(unusable["huge.png"].second, "picture_too_large");
    EXPECT_EQ(unusable["cut.mp3"].second, "sound_damaged");
    // Unusable files are listed with an id, but that id fetches nothing.
    for (const auto& [name, file] : unusable) EXPECT_EQ(call("GET", "/api/alerts/media/" + file.first).status, 404) << name;
    // The sounds were decoded by the program's worker: the decoder's
    // libraries never entered the program itself.
    const std::string maps = media::read_file("/proc/" + std::to_string(app_->pid()) + "/maps");
    // Guards the next check: a search in an empty text would find nothing either and pass without
    // having looked at the process.
    EXPECT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("libavcodec"), std::string::npos);

    const Answer saved = call("PUT", "/api/settings/alerts",
                              R"({"enabled":true,"gank":{"variants":{"donation":{"mediaAssetId":")" +
                                  unusable["cut.png"].first + R"("}}}})");
    EXPECT_EQ(saved.status, 400) << saved.body;
    EXPECT_EQ(saved.json()["message"],
              "Ảnh bị hỏng hoặc không trọn vẹn nên không hiển thị được; hãy xuất lại ảnh rồi tải lên lần nữa.");

    // A whole picture over the decoder's limits is refused by its limit, not as damaged.
    const std::string big = media::made_by_ffmpeg(root_.path() / "big.png", "-f lavfi -i color=c=gray:s=8192x8192",
                                                  "-frames:v 1 -pix_fmt gray");
    // Each side is exactly at its limit of 8192, but the whole is 67,108,864 pixels, twice the
    // 8192 × 4096 allowed, so it is the total that refuses this picture.
    const Answer too_large = upload("big", "image", big);
    EXPECT_EQ(too_large.status, 400);
    EXPECT_EQ(too_large.json()["message"], "Ảnh quá lớn để hiển thị: mỗi cạnh tối đa 8192 px và cả ảnh tối đa 8192 × 4096 px.");
    const Answer cut_sound = upload("cut", "audio", media::cut(mp3));
    EXPECT_EQ(cut_sound.status, 400);
    EXPECT_EQ(cut_sound.json()["message"],
              "Âm thanh bị hỏng hoặc không trọn vẹn nên không phát được; hãy xuất lại file rồi tải lên lần nữa.");

    // The export's refusals each say their own cause.
    const Answer short_password = call("POST", "/api/configuration/export", R"({"password":"1234567"})");
    // Seven characters, one short of the least allowed.
    EXPECT_EQ(short_password.status, 400);
    EXPECT_EQ(short_password.json()["error"], "configuration_password_invalid") << short_password.body;
    EXPECT_EQ(short_password.json()["message"], "Mật khẩu cần ít nhất 8 ký tự (tối đa 1.024 byte).");

    // Built by hand because the export reports in response headers, of which call() keeps only the
    // content type. It is also given twice the usual time.
    net::HttpRequest req;
    req.method = "POST";
    req.url = app_->base_url() + "/api/configuration/export";
    req.headers = {{"Origin", app_->base_url()}, {"Content-Type", "application/json"}};
    req.body = R"({"password":"mật khẩu dài"})";
    req.timeout = 60s;
    auto exported = net::HttpClient().perform(std::move(req));
    ASSERT_TRUE(exported.ok());
    ASSERT_EQ(exported->status, 200) << exported->body;
    // Damaged folder files do not stop an export. The four are the three unusable media and the
    // cut font.
    EXPECT_EQ(exported->header("x-korvanel-left-out-count"), std::optional<std::string>("4"));
    // Names this export, so that its list of left-out files can be fetched in a separate request.
    const auto id = exported->header("x-korvanel-export-id");
    ASSERT_TRUE(id.has_value());
    const Answer listed = call("GET", "/api/configuration/export/left-out/" + *id);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const Json list = listed.json();
    std::map<std::string, std::string> left_out;
    for (const auto& f : list["leftOut"]) left_out[f["path"]] = f["code"];
    // Named as the library shows them, a font by its path in the font folder.
    EXPECT_EQ(left_out, (std::map<std::string, std::string>{{"Cut-Bold.ttf", "font_damaged"},
                                                            {"cut.mp3", "sound_damaged"},
                                                            {"cut.png", "picture_damaged"},
                                                            {"huge.png", "picture_too_large"}}));

    // The package holds the one good file.
    const std::string b = "------------------------korvanel7d2";
    // Sends the exported bytes back as the package, with the password they were exported under.
    // The boundary follows the same rule as in upload().
    const std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"package\"; filename=\"p.korvanel\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" + exported->body + "\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nmật khẩu dài\r\n--" + b + "--\r\n";
    const Answer preview = call("POST", "/api/configuration/preview", form, "multipart/form-data; boundary=" + b);
    ASSERT_EQ(preview.status, 200) << preview.body;
    // That one is good.png, the only usable medium there is.
    EXPECT_EQ(preview.json()["assets"], 1) << preview.body;
    // Ends the preview under the id it was given, so it is not left open during the steps below.
    // The answer is not checked.
    call("POST", "/api/configuration/cancel", R"({"id":")" + preview.json().value("id", "") + R"("})");

    // An uploaded medium the package must carry, damaged on disk since: the
    // export names it as the library does instead of leaving it out.
    const Answer uploaded = upload("logo", "image", png);
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    const std::string file_name = uploaded.json()["fileName"];
    // Overwritten after the upload passed its check and without a refresh, so the export has to
    // notice the damage by itself.
    std::ofstream(root_.path() / "media" / "alerts" / file_name, std::ios::binary | std::ios::trunc) << media::cut(png);
    const Answer named = call("POST", "/api/configuration/export", R"({"password":"mật khẩu dài"})");
    EXPECT_EQ(named.status, 400);
    EXPECT_EQ(named.json()["error"], "configuration_media_unusable") << named.body;
    // rfind with position 0 matches only at the start, so the message must begin with the
    // library's name for the medium, followed by the cause.
    EXPECT_EQ(named.json()["message"].get<std::string>().rfind("logo: Ảnh bị hỏng", 0), 0u) << named.body;
    // Removed so that the next export is not refused because of this medium.
    ASSERT_EQ(call("DELETE", "/api/alerts/media/" + uploaded.json()["id"].get<std::string>()).status, 204);

    // A folder that is a link: the export says so, in its own words.
    fs::rename(root_.path() / "media" / "sounds", root_.path() / "real-sounds");
    // The link stands at the folder's old place and leads to the same files, so the folder being a
    // link is the only thing that has changed.
    fs::create_directory_symlink(root_.path() / "real-sounds", root_.path() / "media" / "sounds");
    const Answer linked = call("POST", "/api/configuration/export", R"({"password":"mật khẩu dài"})");
    // Unlike the damaged files, which are left out, a linked folder refuses the whole export.
    EXPECT_EQ(linked.status, 400);
    EXPECT_EQ(linked.json()["error"], "configuration_asset_linked") << linked.body;
    EXPECT_EQ(linked.json()["message"], "Không hỗ trợ thư mục/tài nguyên liên kết. Hãy dùng file local thực.");
}

}  // namespace
}  // namespace korvanel::testing
