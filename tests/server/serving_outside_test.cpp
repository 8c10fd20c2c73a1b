// The running program's HTTP serving seen from outside: every answer is
// dated, a request it cannot read is answered 400 before the close, a
// request whose body's framing or expectation it does not take is refused
// without what follows it being served, and a crowd of slow connections
// past its open-file limit leaves the dashboard, the overlay pages and
// donations served.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "harness/db_probe.h"
#include "harness/eventually.h"
#include "harness/running_program.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

// The value of every `name` header of an answer's head (name in any case).
std::vector<std::string> header_values(const std::string& head, const std::string& name) {
    // Collects repeats instead of stopping at the first match, so a caller can demand exactly one
    // header by comparing the size or the whole vector. The result is empty when the name is
    // absent.
    std::vector<std::string> values;
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        // The colon must sit exactly at the name's length: for "Date" it must be at index 4. That
        // drops the status line, which has no colon, and longer names that merely begin the same
        // way, so the comparison below is a match of the full name.
        if (colon == std::string::npos || colon != name.size()) continue;
        if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        values.push_back(value);
    }
    return values;
}

// A plain blocking socket to the program, for what an HTTP library will not send.
class RawConnection {
public:
    // A failed socket() leaves fd_ at -1. The connect below then fails too, and connected()
    // reports it, so tests check that before sending.
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The ten seconds bound one recv, not a whole read. A silent peer makes recv fail, which
        // ends the read loops below instead of hanging the test.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close the same number a second time,
    // perhaps after it had been given to another connection.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    // True only when a single send took the whole text. MSG_NOSIGNAL turns a write to a connection
    // the program already closed into a false result, where SIGPIPE would end the test process.
    bool send(const std::string& text) const {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Up to the end of an answer's head.
    std::string read_head() const {
        // Reads byte by byte so that nothing past the blank line is taken from the socket. The
        // body, the next answer or a first WebSocket frame stays there for the next read. On a
        // timeout or a close the partial head is returned.
        std::string got;
        char byte;
        while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &byte, 1, 0) == 1) got.push_back(byte);
        return got;
    }
    // One answer with its Content-Length body, for a kept-alive connection.
    std::string read_answer() const {
        // The head and the body come back joined in one string. A head without Content-Length
        // counts as having no body, and a body cut short by a timeout or a close is returned as
        // far as it came.
        std::string got = read_head();
        const auto lengths = header_values(got, "Content-Length");
        std::size_t left = lengths.empty() ? 0 : std::stoul(lengths[0]);
        char byte;
        while (left > 0 && ::recv(fd_, &byte, 1, 0) == 1) {
            got.push_back(byte);
            --left;
        }
        return got;
    }
    // Up to the peer's close; empty when it did not close in time.
    std::optional<std::string> read_to_close() const {
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return got;
            // A reset counts as a close, because a peer that closes while input is still unread in
            // its socket sends a reset in place of an orderly end. Other failures, the receive
            // timeout among them, give nullopt, which tells "still open" apart from "closed
            // without a word".
            if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(got) : std::nullopt;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool closed_by_peer() const {
        // With a zero timeout poll only asks about the present moment. No event means the
        // connection is open and quiet, and the answer is false without waiting.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        char byte;
        // The socket is readable or in error here. Zero bytes is the peer's end of stream and a
        // negative result an error such as a reset. A waiting byte counts as open, and peeking
        // leaves it for a later read.
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Ends in its own CRLF, so it goes into a head as a complete line with nothing added after it.
std::string host_header(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// One Date, in the IMF-fixdate form, naming a moment near now.
void expect_dated(const std::string& head) {
    // The ASSERT macros return from this helper only. The calling test goes on, marked as failed.
    const auto dates = header_values(head, "Date");
    ASSERT_EQ(dates.size(), 1u) << head;
    // The pattern is checked before strptime, which is looser: it would take a one-digit day or
    // names in another case.
    static const std::regex fixdate(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT)");
    ASSERT_TRUE(std::regex_match(dates[0], fixdate)) << dates[0];
    std::tm tm{};
    ASSERT_NE(::strptime(dates[0].c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
    // timegm reads the fields as UTC, as the GMT in the text demands. mktime would shift the
    // moment by the test machine's time zone.
    const auto stated = std::chrono::system_clock::from_time_t(::timegm(&tm));
    // The absolute difference allows a clock up to five minutes off in either direction.
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - stated), 5min) << dates[0];
}

// Text without a CRLF comes back whole, since substr accepts npos as a length. An empty answer
// gives an empty line, which then fails the comparison in the caller.
std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// --- every answer is dated ---------------------------------------------------

class ProgramAnswers : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture, so the tests of one suite share a running
    // program and whatever state earlier tests left in it. Checks on stored data must therefore
    // compare before and after.
    static void SetUpTestSuite() {
        ProgramOptions options;
        options.args = {"--console"};
        // The suite owns the program through a raw static pointer from here on, and
        // TearDownTestSuite deletes it.
        app_ = RunningProgram::start(std::move(options)).release();
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }
    static void TearDownTestSuite() {
        delete app_;
        // Derived suites use this same static, so it is cleared before the next one starts its own
        // program.
        app_ = nullptr;
    }
    static RunningProgram* app_;
};
RunningProgram* ProgramAnswers::app_ = nullptr;

// A build without the front end answers its pages 503 instead.
constexpr int kPage = -1;

// One row of the table below. The options go into a shell command as they stand, so they carry
// their own quotes, and "@BODY" in them is replaced by the path of a generated file.
struct CurlCase {
    const char* name;
    const char* options;  // curl's own, before the address
    const char* path;
    int status;  // or kPage
};

// Asks the program itself what a page answers, which gives kPage rows an expected status with or
// without the front end. A failed request gives 0, which no status line matches.
int page_status(const RunningProgram& app, const std::string& path) {
    auto r = http_get(app.base_url() + path, {}, 20s);
    return r.ok() ? static_cast<int>(r->status) : 0;
}

class DatedAnswers : public ProgramAnswers, public ::testing::WithParamInterface<CurlCase> {};

// curl as the outside client: the head of its answer as it printed it.
TEST_P(DatedAnswers, AnswerCarriesOneFixdate) {
    const CurlCase& c = GetParam();
    // Written for each case, though just the row with "@BODY" sends it. The JSON is 6 + 5000 + 2 =
    // 5008 bytes. The test-output directory must already exist, as ofstream does not create it.
    const std::string body_file = (app_->root() / "test-output" / "big-body.json").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before curl opens it.
    std::ofstream(body_file) << "{\"x\":\"" << std::string(5000, 'a') << "\"}";
    // The body is thrown away and the head goes to standard output, where popen picks it up.
    // Without a fail option curl exits 0 on a 4xx or 5xx answer as well, so its exit code speaks
    // for the transfer alone.
    std::string command = "curl -sS -o /dev/null -D - --max-time 20 " + std::string(c.options);
    const auto at = command.find("@BODY");
    if (at != std::string::npos) command.replace(at, 5, "@" + body_file);
    command += " 'http://127.0.0.1:" + std::to_string(app_->port()) + c.path + "'";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string head;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) head.append(buffer, n);
    // Nonzero means curl itself failed, for instance by running out of its 20 seconds, so the head
    // is not worth judging.
    ASSERT_EQ(::pclose(out), 0) << command;
    const int status = c.status == kPage ? page_status(*app_, c.path) : c.status;
    EXPECT_TRUE(status_line(head).starts_with("HTTP/1.1 " + std::to_string(status))) << command << "\n" << head;
    expect_dated(head);
}

// The rows reach answers given at different points: pages, a bodiless HEAD, an unknown route, a
// wrong method, a body over a route's limit, a foreign Host and a refused upgrade. The last one
// sends the same upgrade headers as the test after this table but no Origin, and so expects 403
// where that test expects 101.
INSTANTIATE_TEST_SUITE_P(
    EveryKindOfAnswer, DatedAnswers,
    ::testing::Values(CurlCase{"FrontEndPage", "", "/", kPage},
                      CurlCase{"OverlayPage", "", "/overlay/timer", kPage},
                      CurlCase{"HeadOfHealth", "-I", "/health", 200},
                      CurlCase{"UnknownApi", "", "/api/no-such-route", 404},
                      CurlCase{"UnroutedMethod", "-X DELETE", "/api/rules", 405},
                      CurlCase{"BodyOverTheLimit", "-H 'Content-Type: application/json' --data-binary @BODY",
                               "/api/system/support/diagnostics", 413},
                      CurlCase{"ForeignHost", "-H 'Host: evil.example'", "/", 403},
                      CurlCase{"UpgradeWithoutOrigin",
                               "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                               "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='",
                               "/ws", 403}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a raw socket because the connection stays open after a 101. read_head stops at the blank
// line and does not wait for an end that would not come.
TEST_F(ProgramAnswers, WebSocketUpgradeAnswerIsDated) {
    RawConnection page(app_->port());
    ASSERT_TRUE(page.connected());
    ASSERT_TRUE(page.send("GET /ws HTTP/1.1\r\n" + host_header(app_->port()) + "Origin: " + app_->base_url() +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const std::string head = page.read_head();
    EXPECT_TRUE(status_line(head).starts_with("HTTP/1.1 101")) << head;
    expect_dated(head);
}

// --- a request the program cannot read ----------------------------------------

struct MalformedCase {
    // The name becomes the test's name through the generator at the end of the table, so it must
    // be unique and made of letters, digits or underscores.
    const char* name;
    std::string request;  // "{host}" stands for the Host line
    int status;
};

class MalformedRequests : public ProgramAnswers, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRequests, AreAnsweredBeforeTheClose) {
    std::string request = GetParam().request;
    const auto at = request.find("{host}");
    // Replaces a single "{host}", which suffices as no row below has more than one. The 6 is the
    // length of the marker.
    if (at != std::string::npos) request.replace(at, 6, host_header(app_->port()));
    RawConnection client(app_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request));
    const auto answer = client.read_to_close();
    // nullopt means the connection was still open when a read timed out, so an answer without a
    // close fails here.
    ASSERT_TRUE(answer.has_value()) << "the program closes after its answer";
    EXPECT_TRUE(status_line(*answer).starts_with("HTTP/1.1 " + std::to_string(GetParam().status))) << *answer;
    // Keeps the blank line in the head. If there is none, npos + 4 wraps round to 3 and the head
    // shrinks to three characters, so the header checks below fail rather than pass by accident.
    const auto head = answer->substr(0, answer->find("\r\n\r\n") + 4);
    expect_dated(head);
    // Comparing whole vectors demands exactly one such header with exactly this value. A missing
    // or repeated one fails too.
    EXPECT_EQ(header_values(head, "Connection"), std::vector<std::string>{"close"});
    EXPECT_EQ(header_values(head, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
}

// In most rows the head itself is at fault. The chunk-size row has a sound head and goes wrong in
// its body, where "zz" is no hexadecimal number. The last row pads one header with 70 * 1024 =
// 71680 bytes and expects 431 instead of 400.
INSTANTIATE_TEST_SUITE_P(
    WhatTheParserRefuses, MalformedRequests,
    ::testing::Values(
        MalformedCase{"MethodWithAForbiddenCharacter", "G@T / HTTP/1.1\r\n{host}\r\n", 400},
        MalformedCase{"VersionThatIsNoNumber", "GET / HTTP/one\r\n{host}\r\n", 400},
        MalformedCase{"FieldWithoutColon", "GET / HTTP/1.1\r\n{host}no colon in this line\r\n\r\n", 400},
        MalformedCase{"LengthThatIsNoNumber", "PUT /api/rules HTTP/1.1\r\n{host}Content-Length: ten\r\n\r\n", 400},
        MalformedCase{"TwoDifferentLengths",
                      "PUT /api/rules HTTP/1.1\r\n{host}Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        MalformedCase{"ChunkSizeThatIsNoNumber",
                      "PUT /api/rules HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n"
                      "Content-Type: application/json\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
                      400},
        MalformedCase{"HeaderOverItsLimit",
                      "GET / HTTP/1.1\r\n{host}X-Padding: " + std::string(70 * 1024, 'p') + "\r\n\r\n", 431}),
    [](const auto& info) { return std::string(info.param.name); });

// --- how a request's body is framed ---------------------------------------------

// One answer of several read up to the close: its head and its body.
struct Answer {
    std::string head;
    std::string body;
};

// Every answer in what the program sent, each framed by its Content-Length.
std::vector<Answer> split_answers(const std::string& sent) {
    // Walks the bytes as a client would. A 100-byte head with Content-Length 20 puts the next
    // answer at byte 120. Bytes after the last complete head are dropped, so a head cut off midway
    // yields no answer.
    std::vector<Answer> answers;
    std::size_t at = 0;
    while (at < sent.size()) {
        const auto end = sent.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        Answer answer{sent.substr(at, end + 4 - at), {}};
        const auto lengths = header_values(answer.head, "Content-Length");
        const std::size_t length = lengths.empty() ? 0 : std::stoul(lengths[0]);
        // substr stops at the end of the text, so a truncated body comes back short. The step
        // below then lands past the end and the loop finishes.
        answer.body = sent.substr(end + 4, length);
        at = end + 4 + length;
        answers.push_back(std::move(answer));
    }
    return answers;
}

int status_of(const std::string& head) {
    const std::string line = status_line(head);
    // In "HTTP/1.1 201 Created" the status starts at index 9 and is three digits long, hence at
    // least 12 characters. A shorter line, as from an empty answer, gives 0.
    return line.size() >= 12 ? std::atoi(line.substr(9, 3).c_str()) : 0;
}

void replace_all(std::string& text, const std::string& name, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contained its own marker would
    // not be expanded for ever.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
    }
}

// A row states the whole outcome: the answers, the refusal, the fate of the connection and the
// effect on the database. A request smuggled in behind a refused body would show up in the
// statuses and in the donation count.
struct FramingCase {
    const char* name;
    // "{host}" the Host line, "{donation}" a donation's JSON, "{length}" its
    // length, "{chunked}" it as a chunked body, "{next}" a whole request for
    // another donation: sent after a body the program should not take, it
    // would be a second answer and a second donation; "{origin}" the
    // dashboard's origin.
    std::string request;
    // Must not be empty for a connection that stays open: the last status decides whether the test
    // goes on with a WebSocket frame or another request.
    std::vector<int> statuses;  // every answer, in order
    const char* code;           // the refusal's error code; "" when nothing is refused
    bool closes;                // the program closes after its answers
    int donations;              // donations recorded
};

// Named by its case, not by its bytes, in the test list and in failures.
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class FramingRequests : public ProgramAnswers, public ::testing::WithParamInterface<FramingCase> {};

std::string donation_count(const RunningProgram& app) {
    // Reads the program's database directly, so the count does not depend on the HTTP serving
    // under test.
    return DbProbe(database_of(app.root())).one("SELECT COUNT(*) FROM donations");
}

TEST_P(FramingRequests, AreAnsweredByTheirFraming) {
    const FramingCase& c = GetParam();
    const std::string donation = R"({"amount":"20000","currency":"VND"})";
    std::string request = c.request;
    // Must come first: the inserted request holds {host}, {length} and {donation} markers of its
    // own, which the later replacements fill in.
    replace_all(request, "{next}",
                "POST /api/events/manual HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                "Content-Length: {length}\r\n\r\n{donation}");
    // Two chunks: "a" is 10 in hexadecimal, and the other 25 of the donation's 35 bytes are
    // announced as "19". The text stops after the zero chunk's line, so a row must add the closing
    // blank line itself, or trailer fields and then the blank line.
    replace_all(request, "{chunked}", "a\r\n" + donation.substr(0, 10) + "\r\n" + [&] {
        std::ostringstream rest;
        rest << std::hex << donation.size() - 10 << "\r\n" << donation.substr(10) << "\r\n0\r\n";
        return rest.str();
    }());
    replace_all(request, "{length}", std::to_string(donation.size()));
    replace_all(request, "{donation}", donation);
    replace_all(request, "{host}", host_header(app_->port()));
    replace_all(request, "{origin}", app_->base_url());
    // The cases share one program and its database, so only the difference from this count belongs
    // to the case.
    const int before = std::stoi(donation_count(*app_));

    RawConnection client(app_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request));
    std::vector<Answer> answers;
    if (c.closes) {
        // Reading up to the close, not just one answer, is what brings a second, unwanted answer
        // to light.
        const auto sent = client.read_to_close();
        ASSERT_TRUE(sent.has_value()) << "the program closes after its answer";
        answers = split_answers(*sent);
    } else {
        // Reads as many answers as the row expects, because the connection stays open. Here the
        // head member holds the body as well and the body member is empty. That does no harm,
        // since rows with an error code all close and take the other branch.
        for (std::size_t i = 0; i < c.statuses.size(); ++i) answers.push_back(Answer{client.read_answer(), {}});
    }
    std::vector<int> statuses;
    for (const auto& answer : answers) statuses.push_back(status_of(answer.head));
    EXPECT_EQ(statuses, c.statuses) << request;
    // Counted after the answers were read, so a donation answered 201 must already be stored by
    // then.
    EXPECT_EQ(std::stoi(donation_count(*app_)) - before, c.donations);

    if (*c.code != '\0' && !answers.empty()) {
        // The refusal is the last answer, as the program closes after it.
        const Answer& refused = answers.back();
        // Parsing without exceptions turns text that is no JSON into a discarded value, which the
        // is_object check then reports.
        const Json body = Json::parse(refused.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << refused.body;
        EXPECT_EQ(body.value("error", ""), c.code) << refused.body;
        EXPECT_EQ(header_values(refused.head, "Content-Type"), std::vector<std::string>{"application/json"});
        EXPECT_EQ(header_values(refused.head, "Connection"), std::vector<std::string>{"close"});
        EXPECT_EQ(header_values(refused.head, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
        EXPECT_EQ(header_values(refused.head, "Cache-Control"), std::vector<std::string>{"no-store"});
        expect_dated(refused.head);
    }
    // Rows that close are finished here. What follows needs a connection that is still open.
    if (c.closes) return;
    if (c.statuses.back() == 101) {
        // The page's first message follows the upgrade: a text frame.
        char first = 0;
        ASSERT_EQ(::recv(client.fd(), &first, 1, 0), 1);
        // 0x81 is the final-fragment bit 0x80 plus opcode 1, text. The byte is still in the socket
        // because read_head took nothing past the upgrade's blank line.
        EXPECT_EQ(static_cast<unsigned char>(first), 0x81);
        return;
    }
    // Kept alive and in step: the next request gets the next answer.
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n" + host_header(app_->port()) + "Connection: close\r\n\r\n"));
    const auto rest = client.read_to_close();
    ASSERT_TRUE(rest.has_value());
    const auto more = split_answers(*rest);
    // Exactly one answer shows that the earlier body was consumed to its last byte. Leftover bytes
    // would be read as the start of a request and spoil this one.
    ASSERT_EQ(more.size(), 1u) << *rest;
    EXPECT_EQ(status_of(more[0].head), 200);
}

// Stops before the end of the head, so it is not a complete request by itself.
constexpr const char* kManual = "POST /api/events/manual HTTP/1.1\r\n{host}Content-Type: application/json\r\n";

// Each field passed in must end in CRLF. The one added here is the blank line that closes the
// head.
std::string manual(const std::string& fields, const std::string& body) { return kManual + fields + "\r\n" + body; }

// Refused rows mostly put {next} behind the body, so serving it would give two statuses and a
// donation instead of one status and none. The two refused 100-continue rows announce 30 and 5000
// bytes but send none: a program waiting for the body would not answer, and the read would time
// out. Where the body comes along with 100-continue, the row lists 201 alone, so an interim 100
// would fail it.
INSTANTIATE_TEST_SUITE_P(
    WhatTheRfcAsks, FramingRequests,
    ::testing::Values(
        // Transfer-Encoding whose final coding is not chunked, or chunked twice.
        FramingCase{"CodingThatIsNotChunked", manual("Transfer-Encoding: gzip\r\n", "{next}"), {400},
                    "transfer_encoding_not_chunked", true, 0},
        FramingCase{"IdentityCoding", manual("Transfer-Encoding: identity\r\n", "{next}"), {400},
                    "transfer_encoding_not_chunked", true, 0},
        FramingCase{"EmptyCodingList", manual("Transfer-Encoding: ,\r\n", "{next}"), {400},
                    "transfer_encoding_not_chunked", true, 0},
        FramingCase{"ChunkedThenAnotherCoding", manual("Transfer-Encoding: chunked, gzip\r\n", "{chunked}\r\n{next}"),
                    {400}, "transfer_encoding_not_chunked", true, 0},
        FramingCase{"ChunkedTwice", manual("Transfer-Encoding: chunked, chunked\r\n", "{chunked}\r\n{next}"), {400},
                    "transfer_encoding_not_chunked", true, 0},
        FramingCase{"ChunkedInTwoFields",
                    manual("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "{chunked}\r\n{next}"),
                    {400}, "transfer_encoding_not_chunked", true, 0},
        FramingCase{"ChunkedWithAParameter", manual("Transfer-Encoding: chunked;x=1\r\n", "{chunked}\r\n{next}"),
                    {400}, "transfer_encoding_not_chunked", true, 0},
        FramingCase{"UploadWithCodingThatIsNotChunked",
                    "POST /api/throwing-sticker/assets HTTP/1.1\r\n{host}Content-Type: multipart/form-data; "
                    "boundary=b\r\nTransfer-Encoding: gzip\r\n\r\n{next}",
                    {400}, "transfer_encoding_not_chunked", true, 0},
        // A coding the program does not decode, before the chunked one.
        FramingCase{"CodingBeforeChunked", manual("Transfer-Encoding: gzip, chunked\r\n", "{chunked}\r\n{next}"),
                    {501}, "transfer_coding_not_implemented", true, 0},
        FramingCase{"CodingBeforeChunkedInTwoFields",
                    manual("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "{chunked}\r\n{next}"), {501},
                    "transfer_coding_not_implemented", true, 0},
        // Transfer-Encoding with Content-Length, in either order.
        FramingCase{"CodingWithLength",
                    manual("Transfer-Encoding: gzip\r\nContent-Length: {length}\r\n", "{donation}{next}"), {400},
                    "transfer_encoding_with_content_length", true, 0},
        FramingCase{"ChunkedWithLength",
                    manual("Transfer-Encoding: chunked\r\nContent-Length: {length}\r\n", "{chunked}\r\n{next}"),
                    {400}, "transfer_encoding_with_content_length", true, 0},
        FramingCase{"LengthWithChunked",
                    manual("Content-Length: {length}\r\nTransfer-Encoding: chunked\r\n", "{chunked}\r\n{next}"),
                    {400}, "transfer_encoding_with_content_length", true, 0},
        FramingCase{"ChunkedInHttp10",
                    "POST /api/events/manual HTTP/1.0\r\n{host}Content-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n{chunked}\r\n{next}",
                    {400}, "transfer_encoding_in_http10", true, 0},
        // Content-Length: one field, one number.
        FramingCase{"TwoEqualLengths",
                    manual("Content-Length: {length}\r\nContent-Length: {length}\r\n", "{donation}{next}"), {400},
                    "content_length_repeated", true, 0},
        FramingCase{"TwoDifferentLengths", manual("Content-Length: {length}\r\nContent-Length: 2\r\n", "{donation}"),
                    {400}, "content_length_repeated", true, 0},
        FramingCase{"ListOfEqualLengths", manual("Content-Length: {length}, {length}\r\n", "{donation}{next}"), {400},
                    "content_length_repeated", true, 0},
        FramingCase{"LengthWithASign", manual("Content-Length: +{length}\r\n", "{donation}{next}"), {400},
                    "content_length_invalid", true, 0},
        // Obsolete line folding, in any field.
        FramingCase{"FoldedLine", manual("Content-Length: {length}\r\nX-Note: one\r\n two\r\n", "{donation}{next}"),
                    {400}, "obsolete_line_folding", true, 0},
        FramingCase{"FoldedLineAfterATab",
                    manual("Content-Length: {length}\r\nX-Note: one\r\n\ttwo\r\n", "{donation}{next}"), {400},
                    "obsolete_line_folding", true, 0},
        FramingCase{"FoldedCodingList", manual("Transfer-Encoding: gzip,\r\n chunked\r\n", "{chunked}\r\n{next}"),
                    {400}, "obsolete_line_folding", true, 0},
        // An HTTP/1.1 request names its host; an HTTP/1.0 one need not.
        FramingCase{"NoHostInHttp11", "POST /api/events/manual HTTP/1.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: {length}\r\n\r\n{donation}{next}", {400}, "host_missing", true, 0},
        FramingCase{"NoHostInHttp10",
                    "POST /api/events/manual HTTP/1.0\r\nContent-Type: application/json\r\n"
                    "Content-Length: {length}\r\n\r\n{donation}",
                    {201}, "", true, 1},
        // Expect: only 100-continue is known; a client waiting for leave to
        // send its body is refused from the head when the head decides.
        FramingCase{"UnknownExpectation", manual("Expect: teapot\r\nContent-Length: {length}\r\n", "{donation}{next}"),
                    {417}, "expectation_unsupported", true, 0},
        FramingCase{"ContinueWithAParameter",
                    manual("Expect: 100-continue;x=1\r\nContent-Length: {length}\r\n", "{donation}{next}"), {417},
                    "expectation_unsupported", true, 0},
        FramingCase{"ContinueRefusedByTheRoutesGuard",
                    "POST /api/configuration/export HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                    "Expect: 100-continue\r\nContent-Length: 30\r\n\r\n",
                    {403}, "origin_required", true, 0},
        FramingCase{"ContinueOverTheLimit",
                    "POST /api/system/support/diagnostics HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                    "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
                    {413}, "body_too_large", true, 0},
        FramingCase{"ContinueInHttp10",
                    "POST /api/events/manual HTTP/1.0\r\n{host}Content-Type: application/json\r\n"
                    "Expect: 100-continue\r\nContent-Length: {length}\r\n\r\n{donation}",
                    {201}, "", true, 1},
        FramingCase{"ContinueWithTheBodyAlreadySent",
                    manual("Expect: 100-Continue\r\nContent-Length: {length}\r\n", "{donation}"), {201}, "", false, 1},
        // What keeps working.
        FramingCase{"LengthBody", manual("Content-Length: {length}\r\n", "{donation}"), {201}, "", false, 1},
        FramingCase{"ChunkedBody", manual("Transfer-Encoding: chunked\r\n", "{chunked}\r\n"), {201}, "", false, 1},
        FramingCase{"ChunkedBodyWithTrailers",
                    manual("Transfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n", "{chunked}X-Checksum: 1\r\n\r\n"),
                    {201}, "", false, 1},
        FramingCase{"ChunkedInCapitals", manual("Transfer-Encoding: Chunked\r\n", "{chunked}\r\n"), {201}, "", false,
                    1},
        FramingCase{"TwoRequestsKeptAlive",
                    manual("Content-Length: {length}\r\n", "{donation}") + "GET /health HTTP/1.1\r\n{host}\r\n",
                    {201, 200}, "", false, 1},
        FramingCase{"LengthInHttp10",
                    "POST /api/events/manual HTTP/1.0\r\n{host}Content-Type: application/json\r\n"
                    "Content-Length: {length}\r\n\r\n{donation}",
                    {201}, "", true, 1},
        FramingCase{"WebSocketUpgrade",
                    "GET /ws HTTP/1.1\r\n{host}Origin: {origin}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                    {101}, "", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a crowd past the open-file limit ------------------------------------------

// CPU seconds the process has used (user and system), from /proc.
double cpu_seconds_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the process name in parentheses and may itself hold spaces or
    // parentheses, so the text is cut after the last ")" and the space behind it. The process must
    // still be running.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // The first field left after the cut is number 3 of the stat line, so counting from 3 makes 14
    // and 15 the user and system times.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    // The times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string limits_line(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    // Reads the limits the kernel holds for the process, not what the program says of them. The
    // result is empty when the line is not found.
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Max open files")) return line;
    }
    return {};
}

// Started with a soft limit of 128 under a hard one of 256 (prlimit sets
// them and runs the program in its place): 256 once raised, which leaves
// room for 192 connections.
TEST(CrowdedProgram, SlowConnectionsPastTheLimitLeaveTheDashboardPagesAndDonationsServed) {
    ProgramOptions options;
    options.program = "/usr/bin/prlimit";
    // The limits come first, then the program that prlimit is to run, then that program's own
    // argument.
    options.args = {"--nofile=128:256", RunningProgram::binary_path().string(), "--console"};
    auto app = RunningProgram::start(std::move(options));
    ASSERT_TRUE(app->wait_for_health(30s)) << app->stderr_text();
    // Soft and hard limit must both read 256, which shows the soft one was raised from 128. The
    // spaces in the pattern keep a longer number ending in 256 from matching.
    EXPECT_TRUE(std::regex_search(limits_line(app->pid()), std::regex(R"(\s256\s+256\s)"))) << limits_line(app->pid());

    // What the pages answer without a crowd (200, or 503 without the front end).
    const int page = page_status(*app, "/");
    // Taken before the crowd arrives and compared again later, so a 503 caused by the crowd is not
    // mistaken for a build without pages when the first answer was 200.
    ASSERT_TRUE(page == 200 || page == 503) << page;

    async::IoRuntime io(async::IoRuntimeOptions{1, 1});
    const std::string ws_url = "ws://127.0.0.1:" + std::to_string(app->port()) + "/ws";
    auto connected = io.block_on(net::WebSocketClient::connect(ws_url, {{"Origin", app->base_url()}}, 10s));
    ASSERT_TRUE(connected.ok()) << connected.error().full_text();
    auto dashboard = std::move(*connected);
    // Takes the first message off the socket, which also proves that the connection is fully set
    // up before the crowd comes.
    auto snapshot = io.block_on(dashboard->read(10s));
    ASSERT_TRUE(snapshot.ok());

    // This client and the dashboard are older than the whole crowd. Closing purely by age would
    // hit them first, and the checks at the end show that both survive.
    RawConnection kept(app->port());
    const std::string health = "GET /health HTTP/1.1\r\n" + host_header(app->port()) + "\r\n";
    ASSERT_TRUE(kept.send(health));
    ASSERT_TRUE(status_line(kept.read_answer()).starts_with("HTTP/1.1 200"));

    // Each sends the start of a header and never the rest.
    constexpr int kSlow = 300;
    // Held by pointer because a RawConnection can be neither copied nor moved, which a growing
    // vector would need. The test process keeps 300 descriptors open here, so its own limit must
    // allow for them.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawConnection>(app->port()));
        ASSERT_TRUE(slow.back()->connected());
        // The head has no closing blank line, so the program cannot answer it and has to keep
        // waiting for the rest.
        ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\n" + host_header(app->port()) + "X-Slow: "));
    }
    auto closed_count = [&] {
        int closed = 0;
        for (const auto& c : slow) closed += c->closed_by_peer();
        return closed;
    };
    // 302 past a limit of 192: at least 110 went, the oldest first.
    ASSERT_TRUE(eventually([&] { return closed_count() >= kSlow + 2 - 192; }, 20s)) << closed_count();
    const int closed = closed_count();
    // The closed ones must form an unbroken run from the start: with 110 closed, numbers 0 to 109
    // are gone and 110 to 299 are open.
    for (int i = 0; i < kSlow; ++i) EXPECT_EQ(slow[i]->closed_by_peer(), i < closed) << "slow connection " << i;

    // The crowd stays; the program does not spin on it.
    const double cpu_before = cpu_seconds_of(app->pid());
    std::this_thread::sleep_for(2s);
    // A thread spinning through the two seconds would use about two seconds of CPU, well above the
    // one allowed here.
    EXPECT_LT(cpu_seconds_of(app->pid()) - cpu_before, 1.0);

    // A fresh dashboard and an overlay page load, and a donation is taken.
    for (const char* path : {"/", "/overlay/timer"}) {
        // Comes in as a new connection while the crowd is still held, so it succeeds only if the
        // program can still accept at its limit.
        auto r = http_get(app->base_url() + path, {}, 20s);
        ASSERT_TRUE(r.ok()) << path << ": " << r.error().full_text();
        EXPECT_EQ(r->status, page) << path;
    }
    net::HttpRequest donation;
    donation.method = "POST";
    donation.url = app->base_url() + "/api/events/manual";
    donation.headers = {{"Origin", app->base_url()}, {"Content-Type", "application/json"}};
    donation.body = R"({"amount":"20000","currency":"VND"})";
    donation.timeout = 20s;
    auto taken = net::HttpClient().perform(std::move(donation));
    ASSERT_TRUE(taken.ok()) << taken.error().full_text();
    ASSERT_EQ(taken->status, 201) << taken->body;
    const std::string donation_id = Json::parse(taken->body).value("donationId", "");
    // Looks the donation up by its returned id, so the 201 is matched against a stored row and not
    // just believed.
    EXPECT_EQ(DbProbe(database_of(app->root())).one("SELECT COUNT(*) FROM donations WHERE id = ?", {donation_id}), "1");

    // The page that was open all along sees it; the kept-alive client is
    // still served on its connection.
    bool seen = false;
    // Other messages may arrive before the expected one, so up to 50 are read until it turns up.
    for (int i = 0; i < 50 && !seen; ++i) {
        auto m = io.block_on(dashboard->read(20s));
        ASSERT_TRUE(m.ok()) << "the dashboard's socket stayed open";
        const Json e = Json::parse(m->data, nullptr, false);
        // The type is tested first, so the payload is looked into only for the event expected to
        // carry one. Matching the id ties the event to this donation.
        seen = e.value("type", "") == "event.processed" && e["payload"].value("donationId", "") == donation_id;
    }
    EXPECT_TRUE(seen);
    // Uses the connection from before the crowd, so a new connection cannot stand in for one that
    // was dropped.
    ASSERT_TRUE(kept.send(health));
    EXPECT_TRUE(status_line(kept.read_answer()).starts_with("HTTP/1.1 200"));
    // The requests made since the crowd formed needed places too, and this shows they were not
    // found by closing the newest slow connection.
    EXPECT_FALSE(slow.back()->closed_by_peer()) << "the youngest slow connection is still held";
}

}  // namespace
}  // namespace korvanel::testing
