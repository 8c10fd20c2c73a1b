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
             ["src/goals: added by add_subdirectory but defines no library"]),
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


if __name__ == "__main__":
    unittest.main()
