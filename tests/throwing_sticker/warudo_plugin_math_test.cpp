// The bridge plug-in's contact and reaction arithmetic, which has to run inside
// Warudo and is never compiled against it here: the engine-free classes are cut
// out of the rendered plug-in between their marker comments, compiled with mono's
// C# compiler against nothing but the base library, and run with a check program
// of ours (warudo_plugin_math_check.cs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "harness/temp_root.h"
#include "throwing_sticker/warudo/plugin_install.h"

#ifndef KORVANEL_WARUDO_MATH_CHECK
#error "KORVANEL_WARUDO_MATH_CHECK names the check program"
#endif

namespace korvanel::throwing_sticker::testing {
namespace {

namespace fs = std::filesystem;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Every block between the begin and end markers of one kind, in order.
std::vector<std::string> blocks(std::string_view text, std::string_view kind) {
    const std::string begin = "// ---- " + std::string(kind) + ": begin ----";
    const std::string end = "// ---- " + std::string(kind) + ": end ----";
    std::vector<std::string> out;
    for (auto at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at)) {
        const auto stop = text.find(end, at);
        if (stop == std::string_view::npos) break;
        out.emplace_back(text.substr(at + begin.size(), stop - at - begin.size()));
        at = stop + end.size();
    }
    return out;
}

TEST(WarudoPluginMath, EngineFreeClassesOfTheRenderedPluginPassTheirChecks) {
    if (!have("mcs") || !have("mono")) GTEST_SKIP() << "mono's C# compiler (mcs) or runtime (mono) is not installed";
    auto rendered = warudo::install::render_plugin(std::string(64, 'a'), 19192);
    ASSERT_TRUE(rendered.ok());
    // An installed file at the ownership limit could never be updated again.
    EXPECT_LT(rendered->size(), warudo::install::kOwnedFileLimit);
    const auto top = blocks(*rendered, "engine-free");
    const auto nested = blocks(*rendered, "engine-free nested");
    ASSERT_GE(top.size(), 2u);
    ASSERT_GE(nested.size(), 1u);

    // Only the base library: an engine type in these classes fails the compile.
    std::string source =
        "using System;\nusing System.Collections.Generic;\nusing System.Diagnostics;\nusing System.Threading;\n"
        "namespace Korvanel.Warudo\n{\npublic partial class KorvanelBridge\n{\n";
    for (const auto& b : nested) source += b;
    source += "}\n";
    for (const auto& b : top) source += b;
    source += "}\n";

    korvanel::testing::TempRoot root("korvanel-warudo-math");
    const fs::path extracted = root.write("extracted.cs", source);
    const fs::path program = root.path() / "check.exe";
    const fs::path log = root.path() / "log.txt";
    const std::string compile = "mcs -nologo -out:'" + program.string() + "' '" + extracted.string() + "' '" +
                                KORVANEL_WARUDO_MATH_CHECK + "' >'" + log.string() + "' 2>&1";
    ASSERT_EQ(std::system(compile.c_str()), 0) << root.read("log.txt");
    const std::string run = "mono '" + program.string() + "' >'" + log.string() + "' 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0) << root.read("log.txt");
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
