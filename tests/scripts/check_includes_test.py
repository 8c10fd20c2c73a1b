"""The include check on small planted trees: every spelling of an include
that names a file of src/ is held, and each verdict comes out as the exact
finding lines the real tree would print."""
import contextlib
import importlib.util
import io
import pathlib
import sys
import tempfile
import textwrap
import unittest

# Importing the script would otherwise leave a __pycache__ in scripts/ when
# the test is run by hand without -B.
sys.dont_write_bytecode = True
SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_includes.py"
_spec = importlib.util.spec_from_file_location("check_includes", SCRIPT)
check_includes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_includes)

# A house spelled as the real CMake files spell it: core at the bottom with a
# library in a subfolder, platform and goals on core, the server on top
# linking platform (and so core) but not goals.
HOUSE = {
    "src/CMakeLists.txt": """
        # Arrows point down.
        add_subdirectory(core)      # value kit: uses nothing of ours
        add_subdirectory(platform)  # core
        add_subdirectory(goals)     # core
        add_subdirectory(server)    # platform
        """,
    "src/core/CMakeLists.txt": """
        file(GLOB KORVANEL_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
        korvanel_library(korvanel_core
          SOURCES ${KORVANEL_CORE_SOURCES}
          DEPS nlohmann_json::nlohmann_json Threads::Threads)

        add_subdirectory(async)   # io runtime
        """,
    "src/core/async/CMakeLists.txt": """
        korvanel_library(korvanel_async SOURCES io.cpp DEPS korvanel_core Boost::headers)
        """,
    "src/platform/CMakeLists.txt": """
        korvanel_library(korvanel_platform
          SOURCES files_linux.cpp
          DEPS korvanel_core)
        """,
    "src/goals/CMakeLists.txt": """
        korvanel_library(korvanel_goals SOURCES goals.cpp DEPS korvanel_core)
        """,
    "src/server/CMakeLists.txt": """
        korvanel_library(korvanel_server SOURCES server.cpp)
        target_link_libraries(korvanel_server PUBLIC korvanel_platform)
        """,
    "src/core/error.h": "#pragma once\n#include <string>\n",
    "src/core/error.cpp": '#include "core/error.h"\n',
    "src/core/async/io.h": '#pragma once\n#include "core/error.h"\n',
    "src/core/async/io.cpp": '#include "core/async/io.h"\n#include "io.h"\n',
    "src/platform/files.h": '#pragma once\n#include "core/error.h"\n',
    "src/platform/files_linux.cpp": '#include "platform/files.h"\n#include "../core/error.h"\n',
    "src/goals/goals.h": "#pragma once\n",
    "src/goals/goals.cpp": '#include "goals/goals.h"\n#include <core/error.h>\n',
    "src/server/server.h": "#pragma once\n",
    # The server reaches core through platform's link, and names a header
    # the build generates into its binary-dir include folder.
    "src/server/server.cpp": '#include "server/server.h"\n#include "core/error.h"\n#include "platform/files.h"\n'
    '#include "server/generated/routes.h"\n',
    "tests/harness/stand_in.h": "#pragma once\n",
}

UP = "core -> server: points up (server is added after core in src/CMakeLists.txt)"
UNLINKED = "goals -> platform: korvanel_goals does not link korvanel_platform"
LEAVES = "leaves src/ (src/ includes only its own headers and the ones its CMake files generate)"
NO_LIBRARY = "belongs to no library (no folder above it defines one)"
UNREAD = ("the check cannot read which file this names (a macro or an unusual spelling); "
          "spell the file in quotes or brackets")


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")


class IncludeCheckTest(unittest.TestCase):
    # One house for every case, each case's files planted and taken away
    # again: a tree per case costs more in the file system than the check.
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.folder.name)
        write(cls.root, HOUSE)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    @contextlib.contextmanager
    def planted(self, files):
        write(self.root, files)
        try:
            yield self.root
        finally:
            for name in files:
                if name in HOUSE:
                    write(self.root, {name: HOUSE[name]})
                else:
                    (self.root / name).unlink()

    def check(self, files):
        with self.planted(files) as root:
            return check_includes.check(root)

    def test_the_planted_house_is_clean(self):
        self.assertEqual(self.check({}), [])

    def test_every_spelling_of_an_upward_include_is_held(self):
        cases = [
            ("src/core/uses.cpp", '#include "server/server.h"'),
            ("src/core/uses.cpp", "#include <server/server.h>"),
            ("src/core/uses.cpp", '#include "../server/server.h"'),
            ("src/core/uses.cpp", '#include "./../server/server.h"'),
            ("src/core/uses.cpp", '#include "../../src/server/server.h"'),
            ("src/core/uses.cpp", "#include <core/../server/server.h>"),
            ("src/core/uses.cpp", "  #  include   <server/server.h>  // spaced"),
            ("src/core/uses.cpp", "#include<server/server.h>"),
            ("src/core/uses.h", '#include "server/server.h"'),
            ("src/core/uses.hpp", "#include <server/server.h>"),
            ("src/core/uses.cc", '#include "../server/server.h"'),
            ("src/core/uses.h.in", '#include "server/server.h"'),
            ("src/core/deeper/uses.cpp", '#include "../../server/server.h"'),
            # Generated into the build's include folder, so only its name is
            # in src/'s layout.
            ("src/core/uses.cpp", '#include "server/generated/routes.h"'),
        ]
        for file, line in cases:
            with self.subTest(line=line, file=file):
                self.assertEqual(self.check({file: f"#pragma once\n{line}\n"}), [f"{file}:2: {UP}"])

    def test_a_directive_is_read_as_the_preprocessor_reads_it(self):
        # Splices joined, comments one space, the digraph read as '#': each
        # of these compiles and reads server/server.h. The finding names
        # the line the directive starts on.
        cases = [
            "#include \\\n  \"server/server.h\"",
            "#inc\\\nlude <server/server.h>",
            "#include \"server/ser\\\nver.h\"",
            "# /* a comment */ include <server/server.h>",
            "#/**/include/**/\"server/server.h\"",
            "%:include <server/server.h>",
            "  %:  include \"../server/server.h\"",
            "#include \\   \n<server/server.h>",
        ]
        for line in cases:
            with self.subTest(line=line):
                self.assertEqual(self.check({"src/core/uses.cpp": f"#pragma once\n{line}\n"}),
                                 [f"src/core/uses.cpp:2: {UP}"])

    def test_what_only_looks_like_a_directive_is_passed_over(self):
        text = ('// #include <server/server.h>\n/* #include "server/server.h"\n*/\n'
                'auto s = R"(\n#include <server/server.h>\n)";\nint n = 1\'000;\n'
                'const char* t = "#include <server/server.h>";\n')
        self.assertEqual(self.check({"src/core/uses.cpp": text}), [])

    def test_an_include_whose_file_a_macro_names_is_refused(self):
        cases = [
            "#define HEADER \"server/server.h\"\n#include HEADER",
            "#define HEADER <server/server.h>\n#include HEADER",
            "#define STR(x) #x\n#include STR(server/server.h)",
            "#if __has_include(\"server/server.h\")\n#include HEADER\n#endif",
            "#define HEADER \"core/error.h\"\n#include_next HEADER",
        ]
        for text in cases:
            with self.subTest(text=text):
                found = self.check({"src/core/uses.cpp": f"{text}\n"})
                self.assertEqual(len(found), 1, found)
                self.assertRegex(found[0], r"^src/core/uses\.cpp:\d+: #include(_next)? \S+.*: " + UNREAD.replace("(", r"\(")
                                 .replace(")", r"\)"))

    def test_every_file_an_include_reaches_is_read_whatever_its_suffix(self):
        for name in ("more.inc", "more.ipp", "more.hh", "more.hxx", "more.tcc", "more"):
            with self.subTest(name=name):
                self.assertEqual(
                    self.check({"src/core/uses.cpp": f'#include "{name}"\n',
                                f"src/core/{name}": "// read by uses.cpp\n#include <server/server.h>\n"}),
                    [f"src/core/{name}:2: {UP}"])

    def test_a_file_no_library_holds_is_refused_and_so_is_its_include(self):
        self.assertEqual(
            self.check({"src/stray/bridge.h": "#include <server/server.h>\n",
                        "src/core/uses.cpp": '#include "stray/bridge.h"\n'}),
            [f"src/core/uses.cpp:1: core -> src/stray/bridge.h: {NO_LIBRARY}", f"src/stray/bridge.h: {NO_LIBRARY}"])

    def test_a_header_a_library_keeps_for_its_own_files_is_refused_to_others(self):
        private = "// Private to src/platform: the descriptor kit's own.\n#pragma once\n"
        self.assertEqual(
            self.check({"src/platform/kit.h": private,
                        "src/platform/more_linux.cpp": '#include "platform/kit.h"\n',
                        "src/server/uses.cpp": '#include "platform/kit.h"\n'}),
            ["src/server/uses.cpp:1: server -> platform: is private to platform (its first line says so); "
             "use platform's front door"])

    def test_a_quoted_name_is_found_beside_the_including_file_first(self):
        # "async/io.h" from core/ is core/async/io.h, a library added after
        # core, not a folder of src/ called async.
        self.assertEqual(
            self.check({"src/core/uses.cpp": '#include "async/io.h"\n'}),
            ["src/core/uses.cpp:1: core -> core/async: points up "
             "(core/async is added after core in src/CMakeLists.txt)"])

    def test_a_library_reached_without_its_link_in_every_spelling(self):
        for line in ('#include "platform/files.h"', "#include <platform/files.h>", '#include "../platform/files.h"'):
            with self.subTest(line=line):
                self.assertEqual(self.check({"src/goals/uses.cpp": f"{line}\n"}), [f"src/goals/uses.cpp:1: {UNLINKED}"])

    def test_an_include_that_leaves_src_is_refused(self):
        cases = [
            ('#include "../../tests/harness/stand_in.h"', "tests/harness/stand_in.h"),
            ("#include <../tests/harness/stand_in.h>", "tests/harness/stand_in.h"),
            ('#include "../../build/test/src/server/generated/routes.h"', "build/test/src/server/generated/routes.h"),
            ('#include "../../apps/web/dist/index.h"', "apps/web/dist/index.h"),
        ]
        for line, reached in cases:
            with self.subTest(line=line):
                self.assertEqual(self.check({"src/core/uses.cpp": f"{line}\n"}),
                                 [f"src/core/uses.cpp:1: core -> {reached}: {LEAVES}"])

    def test_system_and_library_headers_are_not_held(self):
        lines = ["#include <vector>", "#include <boost/asio.hpp>", "#include <nlohmann/json.hpp>",
                 '#include "sqlite3.h"', "#include <sys/stat.h>"]
        self.assertEqual(self.check({"src/core/uses.cpp": "\n".join(lines) + "\n"}), [])

    def test_a_folder_the_house_cannot_place_is_refused(self):
        cases = [
            ({"src/goals/CMakeLists.txt": "korvanel_library(korvanel_goals SOURCES goals.cpp DEPS korvanel_core)\n"
              "korvanel_library(korvanel_goal_checks SOURCES checks.cpp DEPS korvanel_goals)\n"},
             ["src/goals: holds two libraries (korvanel_goals, korvanel_goal_checks) in CMakeLists.txt; "
              "give each library a folder of its own"]),
            ({"src/goals/CMakeLists.txt": "# nothing yet\n"},
             ["src/goals: added by add_subdirectory but defines no library",
              f"src/goals/goals.cpp: {NO_LIBRARY}", f"src/goals/goals.h: {NO_LIBRARY}"]),
        ]
        for planted, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(self.check(planted), expected)

    def test_a_finding_is_printed_and_fails_the_run(self):
        def run():
            out, argv = io.StringIO(), sys.argv
            sys.argv = [str(SCRIPT), str(self.root)]
            try:
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                    return check_includes.main(), out.getvalue()
            finally:
                sys.argv = argv

        with self.planted({"src/core/uses.cpp": "#include <server/server.h>\n"}):
            self.assertEqual(run(), (1, f"src/core/uses.cpp:1: {UP}\n"))
        self.assertEqual(run(), (0, ""))


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import planted_build  # noqa: E402

# Every library below the server, each with one door to server/server.h
# that compiles: the build pass must name each from what the compiler read.
DOORS = {
    "src/CMakeLists.txt": "".join(f"add_subdirectory({d})\n" for d in (
        "core", "forced", "pathed", "pch", "outside", "generated", "macro", "digraph", "suffix", "stray_user",
        "server")),
    "src/core/CMakeLists.txt": "korvanel_library(korvanel_core SOURCES core.cpp)\n",
    "src/core/core.h": "#pragma once\ninline int core() { return 1; }\n",
    "src/core/core.cpp": '#include "core/core.h"\n',
    "src/server/CMakeLists.txt": "korvanel_library(korvanel_server SOURCES server.cpp DEPS korvanel_core)\n",
    "src/server/server.h": "#pragma once\ninline int server() { return 2; }\n",
    "src/server/server.cpp": '#include "server/server.h"\n#include "core/core.h"\n',
    # A forced include: no source names the header.
    "src/forced/CMakeLists.txt": "korvanel_library(korvanel_forced SOURCES forced.cpp DEPS korvanel_core)\n"
    "target_compile_options(korvanel_forced PRIVATE -include ${PROJECT_SOURCE_DIR}/src/server/server.h)\n",
    "src/forced/forced.cpp": "int forced() { return server(); }\n",
    # The server's folder on the include path: "server.h" is no file of src/.
    "src/pathed/CMakeLists.txt": "korvanel_library(korvanel_pathed SOURCES pathed.cpp DEPS korvanel_core)\n"
    "target_include_directories(korvanel_pathed PRIVATE ${PROJECT_SOURCE_DIR}/src/server)\n",
    "src/pathed/pathed.cpp": '#include "server.h"\nint pathed() { return server(); }\n',
    # A precompiled-header list.
    "src/pch/CMakeLists.txt": "korvanel_library(korvanel_pch SOURCES pch.cpp DEPS korvanel_core)\n"
    "target_precompile_headers(korvanel_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/server/server.h)\n",
    "src/pch/pch.cpp": "int pch() { return server(); }\n",
    # A source outside src/ built into a library of src/.
    "src/outside/CMakeLists.txt": "korvanel_library(korvanel_outside SOURCES ${PROJECT_SOURCE_DIR}/tests/elsewhere.cpp "
    "DEPS korvanel_core)\n",
    "tests/elsewhere.cpp": '#include "server/server.h"\nint outside() { return server(); }\n',
    # A source the build writes.
    "src/generated/CMakeLists.txt": 'file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/written.cpp "#include <server/server.h>\\n")\n'
    "korvanel_library(korvanel_generated SOURCES ${CMAKE_CURRENT_BINARY_DIR}/written.cpp DEPS korvanel_core)\n",
    # Spellings the text pass refuses or follows; the compiler reads each.
    "src/macro/CMakeLists.txt": "korvanel_library(korvanel_macro SOURCES macro.cpp DEPS korvanel_core)\n",
    "src/macro/macro.cpp": '#define HEADER "server/server.h"\n#include HEADER\n',
    "src/digraph/CMakeLists.txt": "korvanel_library(korvanel_digraph SOURCES digraph.cpp DEPS korvanel_core)\n",
    "src/digraph/digraph.cpp": "%:include <server/server.h>\n",
    "src/suffix/CMakeLists.txt": "korvanel_library(korvanel_suffix SOURCES suffix.cpp DEPS korvanel_core)\n",
    "src/suffix/suffix.cpp": '#include "more.inc"\n',
    "src/suffix/more.inc": "#include <server/server.h>\n",
    # A folder with no library of its own, between a library and the server.
    "src/stray_user/CMakeLists.txt": "korvanel_library(korvanel_stray_user SOURCES user.cpp DEPS korvanel_core)\n",
    "src/stray_user/user.cpp": '#include "stray/bridge.h"\n',
    "src/stray/bridge.h": "#pragma once\n#include <server/server.h>\n",
}


@unittest.skipIf(planted_build.tools_missing(), f"needs {planted_build.tools_missing()}")
class BuildPassTest(unittest.TestCase):
    """The build pass on a planted house built for real."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.folder.name)
        cls.build = planted_build.build(cls.root, DOORS)
        cls.findings = check_includes.check_build(cls.root, cls.build)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def found(self, folder):
        """The findings of one library, without the object each came from."""
        rests = (f.split(": ", 1)[1] for f in self.findings)
        return [rest for rest in rests if rest.startswith(f"{folder} ")]

    def test_every_door_is_named_by_what_it_let_in(self):
        up = "points up (server is added after {0} in src/CMakeLists.txt)"
        for folder in ("forced", "pathed", "pch", "outside", "generated", "macro", "digraph", "suffix", "stray_user"):
            with self.subTest(folder=folder):
                found = self.found(folder)
                self.assertIn(f"{folder} read src/server/server.h: {folder} -> server: {up.format(folder)}", found)

    def test_the_doors_cmake_opens_are_named_where_it_opens_them(self):
        expected = {
            "forced": "forced -include src/server/server.h: a forced include is a door the sources do not show; "
                      "include the header where it is used",
            "pathed": "pathed -I src/server: an include folder other than src/ and the generated folders of the "
                      "libraries it may use",
            "outside": f"outside read tests/elsewhere.cpp: {LEAVES}",
            "stray_user": f"stray_user read src/stray/bridge.h: {NO_LIBRARY}",
        }
        for folder, finding in expected.items():
            with self.subTest(folder=folder):
                self.assertIn(finding, self.found(folder))
        pch = [f for f in self.found("pch") if "precompiles" in f]
        self.assertTrue(pch and all("which lists src/server/server.h: a precompiled-header list holds only system and "
                                    "library headers" in f for f in pch), self.findings)

    def test_the_libraries_without_a_door_are_clean(self):
        for folder in ("core", "server"):
            with self.subTest(folder=folder):
                self.assertEqual(self.found(folder), [])


if __name__ == "__main__":
    unittest.main()
