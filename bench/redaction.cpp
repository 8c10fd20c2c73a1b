// The redaction rules on hostile texts and the manual capture's cost.
//
// Each diagnostics rule runs on an adversarial text of 65,536 characters
// built to make it backtrack, and on a benign text of the same length (short
// words), in the same run, with the JIT on and off; the figure is the ratio
// of the two times. The manual capture of a full store capture is timed
// against one compact serialisation of that capture.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "redaction/redaction_engine.h"
#include "system/manual_diagnostics.h"

using namespace korvanel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLength = 65'536;

std::string repeat_to(std::string_view unit) {
    std::string out;
    while (out.size() < kLength) out += unit;
    out.resize(kLength);
    return out;
}

double best_ms(const std::function<void()>& work, int runs = 5) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

Json full_capture() {
    Json raw = Json::array();
    Json recent = Json::array();
    for (int i = 0; i < 100; ++i) {
        raw.push_back({{"source", i % 2 ? "wescan" : "zypage"},
                       {"eventType", "donation"},
                       {"status", "processed"},
                       {"message", "Ủng hộ streamer " + std::to_string(i) + " https://x.test/?token=abc"},
                       {"normalized", {{"amountVnd", "50000"}, {"message", std::string(2000, 'x')}}}});
        recent.push_back({{"source", "zypage"}, {"donorName", "Người " + std::to_string(i)}, {"message", std::string(1500, 'y')}});
    }
    Json ledger = Json::array();
    for (int i = 0; i < 100; ++i) ledger.push_back({{"deltaSeconds", i}, {"reason", "donation"}});
    return Json{{"connections", Json::array({{{"source", "wescan"}, {"status", "error"}, {"lastError", "wescan_socket_closed"}}})},
                {"rawEvents", raw},
                {"recentEvents", recent},
                {"ledger", ledger},
                {"timer", {{"mode", "running"}, {"remainingSeconds", 3600}}},
                {"alerts", {{"enabled", true}, {"apiToken", "secret-token-value"}}}};
}

}  // namespace

int main() {
    using redaction::engine::apply_rule;
    const auto& rules = redaction::engine::diagnostic_rules();
    const char* names[] = {"private key", "vendor token", "url", "credential", "assignment", "path", "email", "long run"};
    const std::string adversarial[] = {
        repeat_to("-----BEGIN PRIVATE KEY-"),
        repeat_to("ghp_abcdefghijklmno "),
        repeat_to("a"),
        repeat_to("bearer "),
        repeat_to("tokenxx-"),
        repeat_to(" /home"),
        repeat_to("a."),
        repeat_to("a-"),
    };
    const std::string benign = repeat_to("chào các bạn ");
    std::printf("%-14s %12s %12s %12s %12s\n", "rule", "jit ratio", "nojit ratio", "jit adv ms", "nojit adv ms");
    for (std::size_t i = 0; i < redaction::engine::rule_count_for_tests(rules); ++i) {
        double figures[4];
        for (int jit = 1; jit >= 0; --jit) {
            const double bad = best_ms([&] { (void)apply_rule(rules, i, adversarial[i], jit == 1); });
            const double good = best_ms([&] { (void)apply_rule(rules, i, benign, jit == 1); });
            figures[jit == 1 ? 0 : 1] = bad / good;
            figures[jit == 1 ? 2 : 3] = bad;
        }
        std::printf("%-14s %12.1f %12.1f %12.2f %12.2f\n", names[i], figures[0], figures[1], figures[2], figures[3]);
    }

    const Json capture = full_capture();
    const Json rows = capture["rawEvents"];
    const double serialise = best_ms([&] { (void)write_sorted(capture); });
    const double manual = best_ms([&] {
        Json provider = {{"youtubeApi", {{"streamTrace", Json::array()}}}};
        (void)system::manual_diagnostics::capture(capture, rows, nullptr, Json::array(), provider);
    });
    std::printf("manual capture %.2f ms, one compact serialisation %.3f ms, ratio %.1f\n", manual, serialise,
                manual / serialise);
    return 0;
}
