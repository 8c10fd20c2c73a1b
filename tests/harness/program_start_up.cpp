#include "harness/program_start_up.h"

#include <csignal>

namespace korvanel::testing {

std::map<std::string, std::string> seam_environment(
    std::initializer_list<std::pair<std::string_view, std::uint16_t>> hosts, const TestCa& ca) {
    std::string resolve;
    for (const auto& [name, port] : hosts) {
        if (!resolve.empty()) resolve += ',';
        resolve += std::string(name) + ":443:127.0.0.1:" + std::to_string(port);
    }
    return {{"KORVANEL_TEST_RESOLVE", resolve}, {"KORVANEL_TEST_CA_FILE", ca.ca_file().string()}};
}

::testing::AssertionResult start_until_healthy(std::unique_ptr<RunningProgram>& app, ProgramOptions options,
                                               std::chrono::milliseconds limit) {
    if (options.args.empty()) options.args = {"--console"};
    app = RunningProgram::start(std::move(options));
    if (app->wait_for_health(limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no health answer within " << limit.count() << " ms\n"
                                         << app->stderr_text();
}

std::optional<int> stop_program(RunningProgram& app, std::chrono::milliseconds limit) {
    app.send_signal(SIGINT);
    return app.wait_exit(limit);
}

Result<net::HttpResponse> dashboard_request(const RunningProgram& app, const std::string& method,
                                            const std::string& path, std::optional<std::string> body,
                                            std::chrono::milliseconds timeout, std::string content_type) {
    net::HttpRequest req;
    req.method = method;
    req.url = app.base_url() + path;
    req.headers = {{"Origin", app.base_url()}};
    if (body) {
        req.headers.emplace_back("Content-Type", std::move(content_type));
        req.body = std::move(*body);
    }
    req.timeout = timeout;
    return net::HttpClient().perform(std::move(req));
}

std::pair<long, Json> dashboard_call(const RunningProgram& app, const std::string& method, const std::string& path,
                                     std::optional<std::string> json_body, std::string* text) {
    auto response = dashboard_request(app, method, path, std::move(json_body));
    EXPECT_TRUE(response.ok()) << method << " " << path << ": "
                               << (response.ok() ? std::string() : response.error().full_text());
    if (!response.ok()) return {0, Json()};
    if (text) *text = response->body;
    return {response->status, Json::parse(response->body, nullptr, false)};
}

}  // namespace korvanel::testing
