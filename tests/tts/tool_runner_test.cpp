// Contained tool runs with small sh and python3 tools: what they print is
// captured within bounds, what they leave behind ends with the run, and every
// run leaves one recorded step.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "harness/eventually.h"
#include "harness/temp_root.h"
#include "tts/process/process.h"
#include "tts/voices.h"

namespace korvanel::tts::process {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::TempRoot;

// Runs short scripts through run_contained and checks both things a run yields: the returned text
// or error, and the StepReport kept in a DiagnosticsStore. These helpers build the command, with
// PATH as the one variable allowed through. The fixture's store serves tests that look at a single
// run or at two runs in a row; tests that loop over cases make a store for each, so that its one
// record belongs to that case. The last tests feed the parser and the capture directly, without a
// process.
platform::ChildSpawn tool(const std::string& program, std::vector<std::string> args) {
    platform::ChildSpawn s;
    s.program = program;
    s.args = std::move(args);
    s.environment = platform::ChildEnvironment::allow({"PATH"});
    s.limits = {{RLIMIT_CORE, 0, 0}};  // the SIGILL case leaves no core file
    return s;
}
platform::ChildSpawn sh(const std::string& script) { return tool("/bin/sh", {"-c", script}); }
platform::ChildSpawn python(const std::string& code) { return tool("/usr/bin/python3", {"-c", code}); }

std::vector<std::string> lines_of(const OrderedJson& summary) {
    std::vector<std::string> out;
    for (const auto& l : summary["lines"]) out.push_back(l.get<std::string>());
    return out;
}

class ToolRunner : public ::testing::Test {
protected:
    // With no record it returns an empty report, so the caller's checks fail instead of reading
    // past the end. Only fits tests that run one tool, since a second record already fails the
    // count.
    StepReport only_step() {
        const auto d = diagnostics.snapshot();
        EXPECT_EQ(d.records.size(), 1u);
        return d.records.empty() ? StepReport{} : d.records.front();
    }
    TempRoot root;
    // Built from root's path, so root has to stay declared above it.
    DiagnosticsStore diagnostics{root.path() / "ai-vocal-install-diagnostics.json"};
};

TEST_F(ToolRunner, LongOutputKeepsHeadAndTailAndMarksTheGapBetweenWholeLines) {
    // 100 lines of 999 characters and a line feed: 100,000 bytes. The lines
    // are short words, which the redaction keeps (a 999-letter run would be
    // a secret).
    auto out = run_contained(diagnostics, "self_test",
                             python("import sys\nfor i in range(100): sys.stdout.write((chr(97 + i % 10) + ' ') * 499 + chr(97 + i % 10) + '\\n')"));
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    // The returned text is bounded as well: 100,000 - 75,424 = 24,576 bytes, the head and the tail
    // together.
    EXPECT_EQ(out->size(), capture_head_bytes + capture_tail_bytes);
    const auto step = only_step();
    EXPECT_EQ(step.outcome, "success");
    EXPECT_EQ(step.code, "");
    EXPECT_EQ(step.exit_hex, "0x00000000");
    EXPECT_EQ(step.stdout_summary["bytes"], 100000);
    EXPECT_EQ(step.stdout_summary["omittedBytes"], 75424);
    const auto lines = lines_of(step.stdout_summary);
    // The marker is an entry of its own among the lines. It is searched for because its position
    // depends on how many whole lines fit in the head.
    const auto marker = std::find(lines.begin(), lines.end(), "[output omitted: 75424 bytes]");
    ASSERT_NE(marker, lines.end());
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (it != marker) {
            EXPECT_EQ(it->size(), 999u) << "only whole lines around the gap";
        }
    }
    auto words = [](char c) {
        std::string line;
        for (int i = 0; i < 499; ++i) line += std::string(1, c) + " ";
        return line + c;
    };
    EXPECT_EQ(lines.front(), words('a'));
    EXPECT_EQ(lines.back(), words('j'));
}

TEST_F(ToolRunner, ManyLinesKeepTheFirst16AndTheLast48) {
    struct Case {
        int count;
        std::size_t kept;
        const char* marker;
    };
    // 16 + 48 = 64 lines fit without a gap. With 65 one line goes and the marker takes its place,
    // so there are still 65 entries. With 200, 136 go and 64 + 1 entries remain.
    for (const auto& c : {Case{64, 64, nullptr}, Case{65, 65, "[output omitted: 1 lines]"},
                          Case{200, 65, "[output omitted: 136 lines]"}}) {
        DiagnosticsStore d(root.path() / ("d" + std::to_string(c.count) + ".json"));
        ASSERT_TRUE(run_contained(d, "self_test", sh("i=1; while [ $i -le " + std::to_string(c.count) +
                                                     " ]; do echo \"line $i\r\"; i=$((i+1)); done")).ok());
        const auto lines = lines_of(d.snapshot().records.front().stdout_summary);
        ASSERT_EQ(lines.size(), c.kept) << c.count;
        EXPECT_EQ(lines.front(), "line 1") << "one carriage return dropped";
        EXPECT_EQ(lines.back(), "line " + std::to_string(c.count));
        if (c.marker) {
            EXPECT_EQ(lines[15], "line 16");
            EXPECT_EQ(lines[16], c.marker);
            EXPECT_EQ(lines[17], "line " + std::to_string(c.count - 47));
        }
    }
}

TEST_F(ToolRunner, FailuresAreRecordedStepsWithTheirKindAndText) {
    struct Case {
        const char* name;
        platform::ChildSpawn command;
        const char* outcome;
        const char* code;
        std::optional<std::string> exit_hex;
        std::optional<int> os_error;
        const char* message;
    };
    // 0x84 is 132, the usual 128 plus signal number 4 for SIGILL. The last two tools never start,
    // so they have no exit code but an OS error: 2 for a missing file, 13 for a file without
    // execute permission.
    const Case cases[] = {
        {"non-zero exit", sh("echo 'ModuleNotFoundError: onnxruntime' >&2; exit 3"), "failed", "runtime_dependency",
         "0x00000003", std::nullopt, "self_test: runtime_dependency (exit 0x00000003, OS None)"},
        {"killed by SIGILL", sh("kill -ILL $$"), "failed", "cpu_unsupported", "0x00000084", std::nullopt,
         "self_test: cpu_unsupported (exit 0x00000084, OS None)"},
        {"missing program", tool("/nonexistent/python", {}), "spawn_failed", "process_failed", std::nullopt, 2,
         "self_test: process_failed (OS Some(2))"},
        {"not executable", tool(root.write("tool.sh", "#!/bin/sh\n").string(), {}), "spawn_failed", "access_denied",
         std::nullopt, 13, "self_test: access_denied (OS Some(13))"},
    };
    for (const auto& c : cases) {
        DiagnosticsStore d(root.path() / (std::string(c.name) + ".json"));
        auto r = run_contained(d, "self_test", c.command);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(is_step_failure(r.error()));
        EXPECT_EQ(r.error().code(), c.code) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        const auto step = d.snapshot().records.at(0);
        EXPECT_EQ(step.outcome, c.outcome) << c.name;
        EXPECT_EQ(step.code, c.code) << c.name;
        EXPECT_EQ(step.exit_hex, c.exit_hex) << c.name;
        EXPECT_EQ(step.os_error, c.os_error) << c.name;
        // Already recorded: recording it again does nothing.
        record_failure(d, r.error(), "testing");
        EXPECT_EQ(d.snapshot().records.size(), 1u);
    }
}

TEST_F(ToolRunner, AHungToolIsKilledAtTheLimitWithEverythingItStarted) {
    const auto pid_file = root.path() / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    // setsid moves the sleep into a session of its own, so a signal to the shell's process group
    // would not reach it. Its pid goes to a file because the shell is killed before it could
    // report anything at its end.
    auto r = run_contained(diagnostics, "creating_python",
                           sh("setsid sleep 300 & echo $! > " + pid_file.string() + "; echo working; sleep 300"),
                           {.limit = 500ms});
    // Far below the 300 s of both sleeps, and generous towards the 500 ms limit on a loaded
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "creating_python: timeout (exit unavailable, OS None)");
    const auto step = only_step();
    EXPECT_EQ(step.outcome, "timeout");
    EXPECT_EQ(step.code, "timeout");
    EXPECT_FALSE(step.exit_code);
    // What the tool printed before it was killed is still in the record.
    EXPECT_EQ(lines_of(step.stdout_summary), std::vector<std::string>{"working"});
    EXPECT_EQ(step.stdout_summary["complete"], true);
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    // The entry under /proc stays until the ended process has been reaped, so its absence is
    // polled for.
    EXPECT_TRUE(korvanel::testing::eventually([&] { return !std::filesystem::exists("/proc/" + pid); }, 5s))
        << "the grandchild ended with the run";
}

TEST_F(ToolRunner, AToolThatLeavesAGrandchildBehindLeavesNoProcess) {
    const auto pid_file = root.path() / "grandchild.pid";
    // The grandchild keeps standard output open: the run must not wait for it.
    auto r = run_contained(diagnostics, "installing_sdk", sh("sleep 300 & echo $! > " + pid_file.string() + "; echo done"));
    // A process left behind is ended, but the run itself still counts as a success and its output
    // is returned.
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(*r, "done\n");
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(korvanel::testing::eventually([&] { return !std::filesystem::exists("/proc/" + pid); }, 5s));
}

TEST_F(ToolRunner, AParsedResultLineIsReadWholeWhileTheSummaryStaysBounded) {
    // The voice catalog's answer: one marked line with 200 profiles (~60 KB).
    const std::string code =
        "import json\n"
        "voices=[{'id':'voice-%03d'%i,'displayName':'voice-%03d'%i,'language':'vi-VN','gender':'',"
        "'description':'Giọng tùy chỉnh · voice-%03d '%i + 'x'*200,'region':'','engine':'vieneu'} for i in range(200)]\n"
        "print('loading models')\n"
        "print('__KORVANEL_TTS__'+json.dumps({'ok':True,'voices':voices}, ensure_ascii=False))\n";
    auto bounded = run_contained(diagnostics, "voice_catalog", python(code));
    // The run succeeds either way. Only the parsing fails, because the bounded capture drops the
    // middle of the one long line and what is left is no longer valid JSON.
    ASSERT_TRUE(bounded.ok());
    EXPECT_FALSE(parse_marked_output(*bounded).ok()) << "cut in the middle without the larger cap";

    // The same tool with a larger cap on the returned text. The last check shows that this cap
    // does not widen the recorded summary.
    auto whole = run_contained(diagnostics, "voice_catalog", python(code), {.stdout_whole_cap = parsed_output_limit});
    ASSERT_TRUE(whole.ok());
    auto doc = parse_marked_output(*whole);
    ASSERT_TRUE(doc.ok()) << doc.error().full_text();
    auto voices = read_local_voices(*doc, "voices");
    ASSERT_TRUE(voices.ok()) << voices.error().full_text();
    ASSERT_EQ(voices->size(), 200u);
    EXPECT_EQ(voices->back().id, "voice-199");
    EXPECT_EQ(voices->back().engine, "vieneu");
    // Two runs are recorded by now, so only_step() would fail here. Both printed the same output,
    // so either record would serve.
    const auto step = diagnostics.snapshot().records.front();
    EXPECT_GT(step.stdout_summary["omittedBytes"].get<std::uint64_t>(), 0u) << "the recorded summary is still bounded";
}

TEST(MarkedOutput, TheFirstMarkedLineCounts) {
    // The two marked lines disagree, so the value shows which one was taken. The unmarked line
    // before them is skipped, and the carriage return at the end does no harm.
    EXPECT_EQ(parse_marked_output("log\n__KORVANEL_TTS__{\"ok\":true}\r\n__KORVANEL_TTS__{\"ok\":false}\n")->value["ok"], true);
    // No marked line and a marked line with broken JSON give different codes, so a caller can tell
    // silence from a garbled answer.
    EXPECT_EQ(parse_marked_output("log only\n").error().code(), "vieneu_worker_response_missing");
    EXPECT_EQ(parse_marked_output("__KORVANEL_TTS__{").error().code(), "json_invalid");
    // A voice may come as an object or as an array of values in a fixed order, with the region
    // sixth and the engine seventh. The object here leaves out description and engine, which
    // become an empty text and "windows".
    auto doc = parse_json_document(R"({"voices":[{"id":"a","displayName":"A","language":"vi-VN","gender":""},)"
                                   R"(["b","B","vi","Nam","d","Bắc","vieneu"]]})");
    auto voices = read_local_voices(*doc, "voices");
    ASSERT_TRUE(voices.ok()) << voices.error().full_text();
    EXPECT_EQ((*voices)[0].engine, "windows");
    EXPECT_EQ((*voices)[0].description, "");
    EXPECT_EQ((*voices)[1].region, "Bắc");
    // A repeated key is refused, where a plain JSON reader would often keep the last value without
    // a word.
    auto dup = parse_json_document(R"({"voices":[{"id":"a","id":"b","displayName":"A","language":"vi","gender":""}]})");
    EXPECT_FALSE(read_local_voices(*dup, "voices").ok());
}

TEST(CaptureSummary, RedactsAndDecodesLossily) {
    OutputCapture c;
    // The second line starts with two bytes that are not valid UTF-8. Each becomes its own
    // replacement character, so the expected text holds two of them.
    c.append("see https://hf.co/x?token=abc and /home/streamer/secret.txt\n\xff\xfe ok\n");
    c.finish(false);
    const auto lines = lines_of(c.summary());
    // The line feed at the very end does not open a third, empty line.
    ASSERT_EQ(lines.size(), 2u);
    // The blank before a Unix path goes with it.
    EXPECT_EQ(lines[0], "see [url] and[local-path]");
    EXPECT_EQ(lines[1], "\xEF\xBF\xBD\xEF\xBF\xBD ok");
    EXPECT_EQ(c.summary()["complete"], true);
}

}  // namespace
}  // namespace korvanel::tts::process
