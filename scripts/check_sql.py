#!/usr/bin/env python3
"""Holds every SQL statement of src/ to the store.

The store (src/store) is the one room that speaks SQL: every statement sits
behind a function named for what it does, and the rooms above hand it plain
records. A statement spelled anywhere else is listed as file:line, and so is
a call of SQLite's own API, which would prepare one without the store's
helper.

A statement is held by its text, as the compiler reads it: adjacent string
literals are one text (a statement split over lines, comments between),
raw strings are read whole, and comments, character literals and digit
separators (1'000) are passed over, so a statement named in a comment is no
finding. The house writes SQL keywords in capitals: a text is a statement
when it holds one of the forms of STATEMENT in capitals, so prose such as
"Select a file from the list" is not one.

Usage: check_sql.py [ROOT]   (ROOT is the checkout, by default the folder
above this script). Exit status 1 on any finding.
"""
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".in"}
STORE = "store"

STATEMENT = re.compile(
    r"\b(?:SELECT\b[\s\S]*\bFROM\b|SELECT\s+(?:EXISTS|count|coalesce|changes|last_insert_rowid)\s*\("
    r"|INSERT\s+(?:OR\s+[A-Z]+\s+)?INTO\b|REPLACE\s+INTO\b|UPDATE\s+\S+\s+SET\b|DELETE\s+FROM\b"
    r"|(?:CREATE|DROP)\s+(?:TEMP\s+|TEMPORARY\s+|UNIQUE\s+)?(?:TABLE|INDEX|TRIGGER|VIEW)\b|ALTER\s+TABLE\b"
    r"|PRAGMA\s+[a-z_]+|BEGIN\s+(?:IMMEDIATE|EXCLUSIVE|DEFERRED|TRANSACTION)\b|SAVEPOINT\s+\w|RELEASE\s+\w"
    r"|ROLLBACK\b|COMMIT\b|VACUUM\b|ATTACH\s+DATABASE\b)")
SQLITE_API = re.compile(r"\bsqlite3_(?:prepare\w*|exec)\s*\(")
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


def check(root):
    src = root / "src"
    findings = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        if relative.split("/", 1)[0] == STORE:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        found = []
        for number, literal in string_literals(text):
            m = STATEMENT.search(literal)
            if m:
                found.append((number, f"SQL statement outside src/store ({m.group(0).split()[0]} ...)"))
        for m in SQLITE_API.finditer(text):
            found.append((line_of(text, m.start()), f"SQLite called outside src/store ({m.group(0).rstrip('( ')})"))
        for number, what in sorted(found):
            findings.append(f"src/{relative}:{number}: {what}: give the store a function named for what it does")
    return findings


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    findings = check(root.resolve())
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} SQL statement(s) or SQLite call(s) outside the store", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
