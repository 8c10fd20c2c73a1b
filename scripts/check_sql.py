#!/usr/bin/env python3
"""Holds every SQL statement of src/ to the store.

The store (src/store) is the one room that speaks SQL: every statement sits
behind a function named for what it does, and the rooms above hand it plain
records. Its connection and statement types are its own (store/sqlite.h is
private to it), so the rooms above cannot run a statement through it; what
is left is SQLite itself, and this check holds both roads.

The text pass (always) is the fast first one. A statement is held by its
text, as the compiler reads it: adjacent string literals are one text (a
statement split over lines, comments between), raw strings are read whole,
and comments, character literals and digit separators (1'000) are passed
over, so a statement named in a comment is no finding; SQL's own comments
inside a statement are passed over too. A text is a statement when it holds
one of the SHAPED forms in any case (their shape is no prose's: "select id
from donations" is SQL, "select a file from the list" is not), or one of
the WORDS in capitals (COMMIT, RELEASE x, SELECT ... FROM), as the house
writes SQL. Every name of SQLite's API (a call, a pointer to one, a type)
and every include of its header is listed, and so is any .sql file. It
cannot read a statement put together at run time (joined pieces, snprintf,
a macro that pastes words): the build pass holds those by the call that
would run them.

The build pass (--build DIR, a Ninja build of this checkout) lists every
object of a library other than the store that read SQLite's header or
references a symbol of SQLite's library, from the compiler's dependency
log and nm. A function looked up by name at run time (dlsym) is the one
road neither pass sees.

Usage: check_sql.py [ROOT] [--build DIR]   (ROOT is the checkout, by
default the folder above this script). Exit status 1 on any finding.
"""
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".in"}
STORE = "store"

# Shapes no prose takes, read in any case: "select a file from the list"
# is prose, "select id from donations" is not, and neither spelling hides.
SHAPED = re.compile(
    r"\b(?:SELECT\s+(?:DISTINCT\s+|ALL\s+)?(?:\*|[\w.]+(?:\s*\([^()]*\))?(?:\s+AS\s+\w+)?"
    r"(?:\s*,\s*[\w.*]+(?:\s*\([^()]*\))?(?:\s+AS\s+\w+)?)*)\s+FROM\s+\w+(?:\s*$|\s+(?:WHERE|ORDER|GROUP|LIMIT|JOIN"
    r"|LEFT|INNER|AS|\w+\s+(?:WHERE|JOIN))\b|\s*[;)])"
    r"|SELECT\s+(?:EXISTS|count|coalesce|changes|last_insert_rowid|sum|max|min|total)\s*\("
    r"|INSERT\s+(?:OR\s+[A-Z]+\s+)?INTO\s+[\w.]+|REPLACE\s+INTO\s+[\w.]+"
    r"|UPDATE\s+(?:OR\s+[A-Z]+\s+)?[\w.]+\s+SET\s+\w+\s*=|DELETE\s+FROM\s+[\w.]+"
    r"|(?:CREATE|DROP)\s+(?:TEMP\s+|TEMPORARY\s+|UNIQUE\s+|VIRTUAL\s+)?(?:TABLE|INDEX|TRIGGER|VIEW)\s+"
    r"(?:IF\s+(?:NOT\s+)?EXISTS\s+)?[\w.]+|ALTER\s+TABLE\s+[\w.]+|PRAGMA\s+[\w.]+\s*(?:=|\(|;|$)"
    r"|BEGIN\s+(?:IMMEDIATE|EXCLUSIVE|DEFERRED)\b|BEGIN\s+TRANSACTION\b|ATTACH\s+DATABASE\b|WITH\s+RECURSIVE\b)",
    re.IGNORECASE)
# Words that are English too: a statement only when written in capitals,
# as the house writes SQL.
WORDS = re.compile(r"\b(?:PRAGMA\s+[a-z_]+|SAVEPOINT\s+\w|RELEASE\s+\w|ROLLBACK\b|COMMIT\b|VACUUM\b"
                   r"|SELECT\b[\s\S]*\bFROM\b|UPDATE\s+\S+\s+SET\b)")
# SQL's own comments, which may sit between any two words of a statement.
SQL_COMMENT = re.compile(r"/\*[\s\S]*?\*/|--[^\n]*")
# Any name of SQLite's API: a call, a pointer to one, or one of its types.
SQLITE_API = re.compile(r"\bsqlite3_\w+")
SQLITE_HEADER = re.compile(r"^\s*(?:#|%:)\s*include\s*[<\"](?:[^>\"]*/)?sqlite3(?:ext)?\.h[>\"]", re.MULTILINE)
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
STRING_PREFIXES = {"u8", "u", "U", "L"}


def string_literals(text):
    """(line, text) of every string literal, adjacent ones joined."""
    out = []
    i, n, line = 0, len(text), 1
    joined, joined_line, last_end = None, 0, -1

    def close():
        nonlocal joined
        if joined is not None:
            out.append((joined_line, joined))
            joined = None

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "#" and re.match(r"#\s*include\b", text[i:i + 40]):
            while i < n and text[i] != "\n":
                i += 1
        elif c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            # A number, with its digit separators and exponent signs.
            i += 1
            while i < n and (text[i].isalnum() or text[i] in "_.'" or
                             (text[i] in "+-" and text[i - 1] in "eEpP")):
                i += 1
            close()
        elif IDENTIFIER.match(c):
            m = IDENTIFIER.match(text, i)
            word, after = m.group(0), m.end()
            raw = word.endswith("R") and (word[:-1] in STRING_PREFIXES or word == "R")
            if after < n and text[after] == '"' and (raw or word in STRING_PREFIXES):
                i = after
                if raw:
                    opening = text.find("(", i)
                    delimiter = text[i + 1:opening]
                    end = text.find(")" + delimiter + '"', opening)
                    end = n if end < 0 else end
                    body = text[opening + 1:end]
                    start_line = line
                    line += text.count("\n", i, end)
                    i = min(n, end + len(delimiter) + 2)
                    if joined is None:
                        joined, joined_line = "", start_line
                    joined += body
                    continue
                continue  # the quote is read next as an ordinary string
            if after < n and text[after] == "'" and word in STRING_PREFIXES:
                i = after
                continue
            i = after
            close()
        elif c == '"':
            start_line = line
            i += 1
            body = []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    if text[i + 1] == "\n":
                        line += 1
                    body.append(text[i:i + 2])
                    i += 2
                    continue
                if text[i] == "\n":
                    line += 1
                body.append(text[i])
                i += 1
            i += 1
            if joined is None:
                joined, joined_line = "", start_line
            joined += "".join(body)
        elif c == "'":
            i += 1
            while i < n and text[i] != "'" and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            i += 1
            close()
        else:
            i += 1
            close()
    close()
    return out


def line_of(text, index):
    return text.count("\n", 0, index) + 1


def statement_in(literal):
    """The first words of a statement the literal holds, or None."""
    text = SQL_COMMENT.sub(" ", literal)
    m = SHAPED.search(text) or WORDS.search(text)
    return m.group(0).split()[0].upper() if m else None


def check(root):
    src = root / "src"
    findings = []
    for path in sorted(src.rglob("*")):
        if not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        if relative.split("/", 1)[0] == STORE:
            continue
        if path.suffix == ".sql":
            findings.append(f"src/{relative}: SQL file outside src/store: give the store a function named for what "
                            "it does")
            continue
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        found = []
        for number, literal in string_literals(text):
            keyword = statement_in(literal)
            if keyword:
                found.append((number, f"SQL statement outside src/store ({keyword} ...)"))
        code = code_only(text)
        for m in SQLITE_API.finditer(code):
            found.append((line_of(code, m.start()), f"SQLite called outside src/store ({m.group(0)})"))
        for m in SQLITE_HEADER.finditer(code):
            found.append((line_of(code, m.start()), "SQLite's header included outside src/store"))
        for number, what in sorted(set(found)):
            findings.append(f"src/{relative}:{number}: {what}: give the store a function named for what it does")
    return findings


def code_only(text):
    """The text with comments and the bodies of string literals blanked and
    every newline kept, so a name in prose or in a message is no call."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text[i] == '"' and not (i > 0 and text[i - 1] == "'"):
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append('"' + " " * (min(j, n) - i - 1) + ('"' if j < n and text[j] == '"' else ""))
            i = j + 1 if j < n and text[j] == '"' else j
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def includes_check():
    """The include check's reader of the house and of the build, so both
    checks place an object in its library by one rule."""
    spec = importlib.util.spec_from_file_location("check_includes", pathlib.Path(__file__).with_name("check_includes.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check_build(root, build):
    """The build pass: every object of a library other than the store that
    read SQLite's header or references a symbol of SQLite's library, as the
    compiler and nm saw them. A statement built at run time, through a
    macro or a pointer, still needs SQLite to run, so this holds what the
    text pass cannot read. A call resolved at run time by name (dlsym) is
    the one road it does not see."""
    kit = includes_check()
    root = pathlib.Path(root).resolve()
    b = kit.Build(root, pathlib.Path(build).resolve(), kit.House.of(root))
    deps = b.deps()
    if not deps:
        raise SystemExit(f"{build}: the compiler's dependency log names no object of src/; build it first")
    findings, objects = [], []
    for output, (folder, files) in sorted(deps.items()):
        if folder.split("/", 1)[0] == STORE:
            continue
        where = f"{b.shown(str(b.build))}/{output}: {folder}"
        for path in files:
            if os.path.basename(path) in ("sqlite3.h", "sqlite3ext.h"):
                findings.append(f"{where} read SQLite's header {b.shown(path)}: only the store uses SQLite")
        if output.endswith(".o"):
            objects.append(output)
    if objects:
        listed = subprocess.run(["nm", "-A", "-u", "-P", *objects], cwd=b.build, capture_output=True, text=True)
        for line in listed.stdout.splitlines():
            # "object: symbol U": an archive's member shows as archive[member].
            name, _, rest = line.partition(": ")
            symbol = rest.split(" ", 1)[0]
            if symbol.startswith("sqlite3_"):
                folder = deps[name][0] if name in deps else "?"
                findings.append(f"{b.shown(str(b.build))}/{name}: {folder} calls SQLite ({symbol}): only the store "
                                "uses SQLite")
    return sorted(set(findings), key=findings.index)


def main():
    args = sys.argv[1:]
    build = None
    if "--build" in args:
        at = args.index("--build")
        build = args[at + 1]
        del args[at:at + 2]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    findings = check_build(root.resolve(), build) if build else check(root.resolve())
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} SQL statement(s) or SQLite call(s) outside the store", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
