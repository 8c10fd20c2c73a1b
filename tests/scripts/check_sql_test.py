"""The SQL check on small planted trees: a statement spelled outside the
store is found in every spelling the compiler reads as one text, and what
only looks like one (a comment, prose, another prepare) is not."""
import contextlib
import importlib.util
import io
import pathlib
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True
SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_sql.py"
_spec = importlib.util.spec_from_file_location("check_sql", SCRIPT)
check_sql = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_sql)

ADVICE = "give the store a function named for what it does"


def finding(file, line, what):
    return f"{file}:{line}: {what}: {ADVICE}"


def statement(file, line, keyword):
    return finding(file, line, f"SQL statement outside src/store ({keyword} ...)")


class SqlCheckTest(unittest.TestCase):
    def check(self, files):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            for name, text in files.items():
                path = root / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")
            return check_sql.check(root)

    def test_every_spelling_of_a_statement_outside_the_store_is_found(self):
        cases = [
            ("src/runtime/review.cpp", 'KV_TRY(auto st, db.prepare("SELECT id FROM donations WHERE id=?"));', "SELECT"),
            # Adjacent literals are one text, whichever of them holds which word.
            ("src/runtime/review.cpp", 'auto st = db.prepare("UPDATE donations "\n'
             '                     /* status */ "SET status=? WHERE id=?");', "UPDATE"),
            ("src/runtime/review.h", 'constexpr const char* kLedger =\n    "INSERT "\n'
             '    "INTO timer_ledger(id,session_id) VALUES(?,?)";', "INSERT"),
            ("src/runtime/review.cpp", 'db.prepare(R"sql(DELETE FROM raw_events\n  WHERE id=?)sql");', "DELETE"),
            ("src/runtime/review.cpp", 'db.prepare(u8"INSERT OR IGNORE INTO links(a) VALUES(?)");', "INSERT"),
            ("src/runtime/review.cpp", 'db.exec("CREATE TEMP TABLE IF NOT EXISTS notes(a TEXT)");', "CREATE"),
            ("src/runtime/review.cpp", 'db.exec("BEGIN IMMEDIATE");', "BEGIN"),
            ("src/runtime/review.cpp", 'db.prepare("SELECT EXISTS(SELECT 1 FROM settings WHERE key=?)");', "SELECT"),
            ("src/throwing_sticker/deeper/startup.cpp", '#define MARKER "SELECT kind FROM throwing_assets"', "SELECT"),
            # A digit separator opens no character literal that would hide the text.
            ("src/runtime/review.cpp", 'const auto n = 1\'000; db.prepare("DELETE FROM t WHERE n=?");', "DELETE"),
        ]
        for file, code, keyword in cases:
            with self.subTest(code=code):
                # The statement's line is where its first literal starts.
                start = 2 + code.split('"', 1)[0].count("\n")
                self.assertEqual(self.check({file: f"#include <string>\n{code}\n"}), [statement(file, start, keyword)])

    def test_sqlite_called_outside_the_store_is_found(self):
        code = "#include <sqlite3.h>\nvoid f(sqlite3* h, const char* sql) {\n    sqlite3_exec(h, sql, 0, 0, 0);\n" \
               "    sqlite3_prepare_v2 (h, sql, -1, nullptr, nullptr);\n}\n"
        self.assertEqual(self.check({"src/server/raw.cpp": code}), [
            finding("src/server/raw.cpp", 1, "SQLite's header included outside src/store"),
            finding("src/server/raw.cpp", 3, "SQLite called outside src/store (sqlite3_exec)"),
            finding("src/server/raw.cpp", 4, "SQLite called outside src/store (sqlite3_prepare_v2)"),
        ])

    def test_statements_in_any_case_or_with_comments_are_found(self):
        cases = [
            ('db.prepare("select id from donations where id=?");', "SELECT"),
            ('db.prepare("Select Id From Donations");', "SELECT"),
            ('db.prepare("insert into timer_ledger(id) values(?)");', "INSERT"),
            ('db.prepare("SELECT /* who */ id -- and why\n FROM donations");', "SELECT"),
            ('db.exec("UPDATE OR IGNORE donations SET status=1");', "UPDATE"),
            ('db.exec("update or replace donations set status = 1");', "UPDATE"),
            ('db.exec("PRAGMA journal_mode=WAL");', "PRAGMA"),
            ('db.exec("pragma user_version = 3");', "PRAGMA"),
            ('db.exec("CREATE VIRTUAL TABLE notes USING fts5(body)");', "CREATE"),
            ('db.exec("delete from raw_events");', "DELETE"),
            ('db.exec("drop table if exists notes");', "DROP"),
        ]
        for code, keyword in cases:
            with self.subTest(code=code):
                self.assertEqual(self.check({"src/runtime/review.cpp": f"{code}\n"}),
                                 [statement("src/runtime/review.cpp", 1, keyword)])

    def test_every_name_of_sqlites_api_is_found(self):
        for name in ("sqlite3_get_table", "sqlite3_open_v2", "sqlite3_blob_open", "sqlite3_step", "sqlite3_exec"):
            for code in (f"{name}(h, 0);", f"auto f = &{name};", f"#define RUN {name}"):
                with self.subTest(code=code):
                    self.assertEqual(self.check({"src/runtime/raw.cpp": f"{code}\n"}),
                                     [finding("src/runtime/raw.cpp", 1, f"SQLite called outside src/store ({name})")])

    def test_an_sql_file_outside_the_store_is_found(self):
        self.assertEqual(self.check({"src/runtime/queries/review.sql": "SELECT id FROM donations;\n"}),
                         [f"src/runtime/queries/review.sql: SQL file outside src/store: {ADVICE}"])

    def test_what_only_looks_like_a_statement_is_not_found(self):
        code = """
            #include "store/update_set.h"
            // "UPDATE donations SET status='ignored' WHERE id=?" runs in the store.
            /* The store's "SELECT id FROM donations
               WHERE id=?" is no statement here. */
            constexpr std::int64_t kMax = 1'000'000'000;
            constexpr char kQuote = '"';  // UPDATE donations SET a=1, were the quote a string's
            const char* next = "x";
            const char* prose = "Select a file from the list, then update the settings.";
            const char* words = "Chọn tệp rồi bấm Lưu";
            auto got = buffer.prepare(beast::read_size(buffer, 65536));
            const Prepared prepared = prepare(o);
            const char* after_quote = "a 'SELECT' word";
            const char* tag = "configuration.restore-commit.v1";
            const char* undo = "rollback";
            const char* key = "the release key is not a valid point";
            const char* more = "select the sound from the list to update it, then set it";
            const char* api = "sqlite3_exec failed";  // sqlite3_exec named in a message or a comment
            const char* drop = "Drop a file here or create one";
            """
        self.assertEqual(self.check({"src/server/serving.cpp": code}), [])

    def test_lines_are_counted_through_comments_and_raw_strings(self):
        code = '/* one\n   two */\nauto a = R"(\n")";\nauto b = "line\\\n continued";\ndb.exec("VACUUM");\n'
        self.assertEqual(self.check({"src/runtime/tidy.cpp": code}), [statement("src/runtime/tidy.cpp", 7, "VACUUM")])

    def test_the_store_may_spell_every_statement(self):
        code = 'db.prepare("SELECT id FROM donations");\ndb.exec("BEGIN IMMEDIATE");\nsqlite3_exec(h, s, 0, 0, 0);\n'
        self.assertEqual(self.check({"src/store/review.cpp": code, "src/store/deeper/notes.h": code}), [])

    def test_a_finding_is_printed_and_fails_the_run(self):
        def run(root):
            out, argv = io.StringIO(), sys.argv
            sys.argv = [str(SCRIPT), str(root)]
            try:
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                    return check_sql.main(), out.getvalue()
            finally:
                sys.argv = argv

        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            planted = root / "src" / "runtime" / "review.cpp"
            planted.parent.mkdir(parents=True)
            planted.write_text('auto st = db.prepare("DELETE FROM donations WHERE id=?");\n', encoding="utf-8")
            self.assertEqual(run(root), (1, statement("src/runtime/review.cpp", 1, "DELETE") + "\n"))
            planted.write_text("auto st = store::remove_donation(store, id);\n", encoding="utf-8")
            self.assertEqual(run(root), (0, ""))


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import planted_build  # noqa: E402

# The store may call SQLite; every other library's way to it compiles, and
# none spells a statement the text pass could read.
CALLS = {
    "src/CMakeLists.txt": "add_subdirectory(core)\nadd_subdirectory(store)\nadd_subdirectory(runtime)\n"
                          "add_subdirectory(server)\n",
    "src/core/CMakeLists.txt": "korvanel_library(korvanel_core SOURCES core.cpp)\n",
    "src/core/core.cpp": "int core() { return 1; }\n",
    "src/store/CMakeLists.txt": "korvanel_library(korvanel_store SOURCES store.cpp DEPS korvanel_core)\n",
    "src/store/store.cpp": "#include <sqlite3.h>\nint store(sqlite3* h) { return sqlite3_exec(h, \"VACUUM\", 0, 0, 0); }\n",
    "src/runtime/CMakeLists.txt": "korvanel_library(korvanel_runtime SOURCES built.cpp macro.cpp pointer.cpp "
                                  "DEPS korvanel_core)\n",
    # A statement put together at run time.
    "src/runtime/built.cpp": "#include <sqlite3.h>\n#include <string>\n"
                             "int built(sqlite3* h, const std::string& t) {\n"
                             "  std::string q = std::string(\"del\") + \"ete fr\" + \"om \" + t;\n"
                             "  return sqlite3_exec(h, q.c_str(), 0, 0, 0); }\n",
    # Through a macro, and through a pointer handed in from elsewhere.
    "src/runtime/macro.cpp": "#include <sqlite3.h>\n#define CAT(a, b) a##b\n"
                             "int macro(sqlite3_stmt* s) { return CAT(sqlite3_, step)(s); }\n",
    "src/runtime/pointer.cpp": "#include <sqlite3.h>\nusing Open = int (*)(const char*, sqlite3**, int, const char*);\n"
                               "Open opener() { return &sqlite3_open_v2; }\n",
    # The header alone, through a file of its own.
    "src/server/CMakeLists.txt": "korvanel_library(korvanel_server SOURCES server.cpp DEPS korvanel_core)\n",
    "src/server/server.cpp": '#include "server/kept.h"\nint server() { return 2; }\n',
    "src/server/kept.h": "#pragma once\n#include <sqlite3.h>\n",
}


@unittest.skipIf(planted_build.tools_missing(), f"needs {planted_build.tools_missing()}")
class BuildPassTest(unittest.TestCase):
    def test_every_way_to_sqlite_outside_the_store_is_found_in_the_objects(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            build = planted_build.build(root, CALLS)
            found = [f.split(": ", 1)[1] for f in check_sql.check_build(root, build)]
        only = "only the store uses SQLite"
        for expected in (f"runtime calls SQLite (sqlite3_exec): {only}", f"runtime calls SQLite (sqlite3_step): {only}",
                         f"runtime calls SQLite (sqlite3_open_v2): {only}",
                         f"server read SQLite's header /usr/include/sqlite3.h: {only}"):
            with self.subTest(expected=expected):
                self.assertIn(expected, found)
        self.assertEqual([f for f in found if f.startswith("store ")], [])


if __name__ == "__main__":
    unittest.main()
