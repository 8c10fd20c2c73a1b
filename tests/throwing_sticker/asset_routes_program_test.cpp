// The asset library's routes through the real program: multipart uploads
// read while they arrive (two at a time, the route's limits in its own
// words), the listing, and the deletes the library refuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/running_program.h"
#include "throwing_sticker/media/image.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

// Starts the program anew for each test and talks to it over loopback HTTP. The call helper sends
// a whole request and parses the JSON reply, while SlowUpload writes to a raw socket and holds
// back half the body until finish is called. Both kinds of upload get their body from form and
// must announce this same boundary in Content-Type, or the server could not find the parts. The
// expected list sizes build on the four samples present at the start.
constexpr std::string_view kBoundary = "kvBoundary42";

// Builds a body with a single part. The empty line ends the part's headers, and the line break
// before the closing boundary belongs to the boundary, so data arrives byte for byte.
std::string form(std::string_view disposition, std::string_view data) {
    std::string body = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; " +
                       std::string(disposition) + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += data;
    body += "\r\n--" + std::string(kBoundary) + "--\r\n";
    return body;
}

std::string png_bytes() {
    throwing_sticker::media::Rgba image{80, 80, std::vector<std::uint8_t>(80 * 80 * 4, 120)};
    return **throwing_sticker::media::encode_png(image);
}

// A client that sends its request head and only part of the body, so the
// upload is still being read while the test looks.
class SlowUpload {
public:
    // Connects and sends the headers with the first half of the body. Content-Length announces the
    // full size, so the server has to keep reading until finish sends what is in rest_.
    SlowUpload(std::uint16_t port, const std::string& body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        rest_ = body.substr(body.size() / 2);
        send("POST /api/throwing-sticker/assets HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
             "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    }
    ~SlowUpload() { ::close(fd_); }
    // MSG_NOSIGNAL makes writing to a closed connection fail the expectation instead of ending the
    // test process with SIGPIPE.
    void send(const std::string& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Sends the rest and answers the reply's text.
    std::string finish() {
        send(rest_);
        std::string reply;
        char buf[4096];
        // An HTTP/1.1 connection may stay open after the reply, so reading until it closes could
        // block. The loop stops once the body has the announced length, or when the peer closes or
        // recv fails.
        for (;;) {
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
            const auto head = reply.find("\r\n\r\n");
            // Header names may come in either case. Lowering single bytes keeps the length, so
            // positions found in the copy also hold in reply.
            std::string lower = reply;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The searched text is 16 characters long, hence the offset below. With the blank line
            // found at 100 and a length of 20, the reply is complete at 100 + 4 + 20 = 124 bytes.
            const auto length = lower.find("content-length: ");
            if (head != std::string::npos && length != std::string::npos &&
                reply.size() >= head + 4 + std::stoul(reply.substr(length + 16))) {
                break;
            }
        }
        return reply;
    }

private:
    int fd_ = -1;
    std::string rest_;
};

class AssetRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = RunningProgram::start({.args = {"--console"}});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }
    // A clean exit with code 0 after SIGINT is part of what each test checks.
    void TearDown() override {
        app_->send_signal(SIGINT);
        EXPECT_EQ(app_->wait_exit(20s), 0);
    }

    // Answers the status and the parsed body. A failed request gives status 0 and a null value; a
    // body that is not JSON gives a discarded value instead of an exception.
    std::pair<long, Json> call(const std::string& method, const std::string& path,
                               std::optional<std::string> multipart = std::nullopt) {
        net::HttpRequest req;
        req.method = method;
        req.url = app_->base_url() + path;
        req.headers = {{"Origin", app_->base_url()}};
        if (multipart) {
            req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
            req.body = *multipart;
        }
        req.timeout = 30s;
        auto response = net::HttpClient().perform(std::move(req));
        EXPECT_TRUE(response.ok()) << path;
        if (!response.ok()) return {0, Json()};
        return {response->status, Json::parse(response->body, nullptr, false)};
    }

    std::unique_ptr<RunningProgram> app_;
};

TEST_F(AssetRoutesTest, UploadsListAndDeletesInTheLibrarysWords) {
    // In a raw string the doubled backslashes are sent as two characters each. The name is still
    // what follows the last one, with its upper-case extension kept.
    auto [code, uploaded] = call("POST", "/api/throwing-sticker/assets",
                                 form(R"(name="file"; filename="C:\\Ảnh\\mèo.PNG")", png_bytes()));
    ASSERT_EQ(code, 200) << uploaded.dump();
    EXPECT_EQ(uploaded["name"], "mèo.PNG");
    EXPECT_EQ(uploaded["kind"], "image");
    EXPECT_EQ(uploaded["id"].get<std::string>().size(), 36u);
    EXPECT_GT(uploaded["bytes"].get<int>(), 0);

    // A browser sends a Windows path's backslashes as they are, unescaped.
    auto [raw_code, raw_path] = call("POST", "/api/throwing-sticker/assets",
                                     form(R"(name="file"; filename="C:\Users\streamer\Pictures\logo.png")", png_bytes()));
    ASSERT_EQ(raw_code, 200) << raw_path.dump();
    EXPECT_EQ(raw_path["name"], "logo.png");

    auto [list_code, list] = call("GET", "/api/throwing-sticker/assets");
    ASSERT_EQ(list_code, 200);
    ASSERT_EQ(list.size(), 6u);
    // Index 4 is the first place after the four samples, and the listing repeats exactly what the
    // upload answered.
    EXPECT_EQ(list[4], uploaded);

    struct Case {
        std::string body;
        std::string message;
    };
    // The upper-case OBJ extension still leads to the mesh reader. The body holding only the
    // closing boundary has no part at all. 4,194,305 bytes is one over 4 MiB and gets the sentence
    // about the asset's size, while 5,300,000 bytes gets the one about the whole file being too
    // large.
    const Case refusals[] = {
        {form(R"(name="file"; filename="cube.OBJ")", "v 0 0 0\nv 1 0 0\nv 0 1 0\n"),
         "OBJ chưa có mặt lưới để hiển thị."},
        // A text field first: its value is the upload, an image named "Vật mới".
        {form(R"(name="note")", "hello"), "image_format_invalid"},
        {"--" + std::string(kBoundary) + "--\r\n", "Chọn một file."},
        {form(R"(name="file"; filename="big.png")", std::string(4'194'305, 'x')),
         "Ảnh tối đa 4 MB; model OBJ tối đa 2 MB."},
        {form(R"(name="file"; filename="huge.png")", std::string(5'300'000, 'x')),
         "File quá lớn. Ảnh tối đa 4 MB, OBJ tối đa 2 MB."},
    };
    for (const auto& r : refusals) {
        auto [c, answer] = call("POST", "/api/throwing-sticker/assets", r.body);
        EXPECT_EQ(c, 400) << r.message;
        EXPECT_EQ(answer["message"], r.message) << answer.dump();
    }

    auto [builtin_code, builtin] = call("DELETE", "/api/throwing-sticker/assets/spark");
    EXPECT_EQ(builtin_code, 400);
    EXPECT_EQ(builtin["message"], "Không thể xóa vật mẫu.");
    auto [gone_code, gone] = call("DELETE", "/api/throwing-sticker/assets/" + uploaded["id"].get<std::string>());
    EXPECT_EQ(gone_code, 200);
    EXPECT_EQ(gone, (Json{{"ok", true}}));
    // Only the second upload is left beside the four samples; none of the refused bodies was
    // stored.
    EXPECT_EQ(call("GET", "/api/throwing-sticker/assets").second.size(), 5u);
}

TEST_F(AssetRoutesTest, AThirdUploadWhileTwoAreReadIsRefusedAtOnce) {
    const std::string body = form(R"(name="file"; filename="a.png")", png_bytes());
    {
        // Both clients live in this inner scope, so their sockets are closed before the last
        // upload is tried.
        SlowUpload first(app_->port(), body);
        SlowUpload second(app_->port(), body);
        std::this_thread::sleep_for(300ms);  // both handlers hold their slot, reading
        auto [code, answer] = call("POST", "/api/throwing-sticker/assets", body);
        EXPECT_EQ(code, 400);
        EXPECT_EQ(answer["message"], "Đang xử lý vật khác. Đợi vài giây rồi thử lại.");
        // The first upload completes while the second is still held half sent, so the two do not
        // wait for each other.
        EXPECT_NE(first.finish().find("\"kind\":\"image\""), std::string::npos);
        const std::string reply = second.finish();
        EXPECT_NE(reply.find("\"kind\":\"image\""), std::string::npos) << reply;
    }
    // Accepted again once the two uploads have finished, which shows that their slots were given
    // back.
    auto [code, answer] = call("POST", "/api/throwing-sticker/assets", body);
    EXPECT_EQ(code, 200) << answer.dump();
    // Four samples and three accepted uploads; the refused one left nothing behind.
    EXPECT_EQ(call("GET", "/api/throwing-sticker/assets").second.size(), 7u);
}

}  // namespace
}  // namespace korvanel::testing
