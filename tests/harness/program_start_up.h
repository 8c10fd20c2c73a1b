// What the from-outside tests of the real program share: its start on a
// root of the test's until it answers, its stop as a streamer's Ctrl+C, the
// test seam's environment for stand-ins under a test CA, and the dashboard's
// calls with the program's own Origin.
//
//   auto env = seam_environment({{"www.youtube.com", site_->port()}}, *ca_);
//   ASSERT_TRUE(start_until_healthy(app_, {.env = env, .root = root_.path()}));
//   auto [status, body] = dashboard_call(*app_, "GET", "/api/emote-wall");
//   EXPECT_EQ(stop_program(*app_), 0);
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/running_program.h"
#include "harness/test_ca.h"

namespace korvanel::testing {

// The seam's variables: each host name, on port 443, reached at its
// stand-in's loopback port ("KORVANEL_TEST_RESOLVE"), and the test CA
// trusted ("KORVANEL_TEST_CA_FILE").
std::map<std::string, std::string> seam_environment(
    std::initializer_list<std::pair<std::string_view, std::uint16_t>> hosts, const TestCa& ca);

// Starts the program, in the console unless `options` name other arguments,
// and waits until /health answers; the failure carries its error output.
::testing::AssertionResult start_until_healthy(std::unique_ptr<RunningProgram>& app, ProgramOptions options,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));

// SIGINT, then its exit code (nullopt while it still runs after `limit`).
std::optional<int> stop_program(RunningProgram& app, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A call as the dashboard makes it: the program's own Origin, and with a
// body its content type (JSON unless an upload names its own).
Result<net::HttpResponse> dashboard_request(const RunningProgram& app, const std::string& method,
                                            const std::string& path, std::optional<std::string> body,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                            std::string content_type = "application/json");

// The same, expected to be answered: the status and the parsed body (0 and
// a discarded value without an answer). `text`, when given, gets the body.
std::pair<long, Json> dashboard_call(const RunningProgram& app, const std::string& method, const std::string& path,
                                     std::optional<std::string> json_body = std::nullopt,
                                     std::string* text = nullptr);

}  // namespace korvanel::testing
