#!/usr/bin/env python3
"""Holds every #include in src/ against the libraries' order and links.

The order is the one the CMake files state: src/CMakeLists.txt adds the
folders one after another, each folder's CMakeLists.txt defines its library
and may add folders of its own. A file belongs to the library of the deepest
folder above it that defines one. An include may name a header of its own
library, or of a library that was added earlier AND that its library links
(directly or through others). Anything else is an arrow that points up or a
library reached without its link, and is listed as file:line.

An include is held by the file it names, found as the compiler finds it: a
quoted name beside the including file first, then through src/ (the one
include folder of ours, cmake/korvanel.cmake); a bracketed name through src/
only. So "server/server.h", <server/server.h> and "../server/server.h" are
one arrow. A name that finds no file is held where it points: a plain name
under src/, since the headers the build generates sit in binary-dir include
folders laid out like src/ (connectors' page scripts); a name through '..'
from where its lookup starts. A name that reaches outside src/ (tests/,
build/, apps/) is refused: src/ builds from itself and what its CMake files
generate. A name that is neither (<vector>, <boost/asio.hpp>) is a system or
library header.

A folder that defines two libraries is refused too: a newcomer who adds a
file must know its library by its folder.

Usage: check_includes.py [ROOT]   (ROOT is the checkout, by default the
folder above this script). Exit status 1 on any finding.
"""
import os
import pathlib
import re
import sys

CMAKE_COMMANDS = ("add_subdirectory", "korvanel_library", "add_executable", "target_link_libraries")
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def cmake_commands(text):
    """(name, [arguments]) of every command, with comments and quoted strings
    removed (a quoted string may hold a '#' or a parenthesis)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
            out.append('""')
            i += 1
        elif c == "#":
            while i < n and text[i] != "\n":
                i += 1
        else:
            out.append(c)
            i += 1
    clean = "".join(out)
    pattern = re.compile(r"\b(" + "|".join(CMAKE_COMMANDS) + r")\s*\(([^()]*)\)")
    return [(m.group(1), m.group(2).split()) for m in pattern.finditer(clean)]


class House:
    def __init__(self, src):
        self.src = src
        self.order = []        # library folders, relative to src, as added
        self.library_of = {}   # folder -> library name
        self.links = {}        # library name -> directly linked names
        self.problems = []

    def read(self, folder):
        path = self.src / folder / "CMakeLists.txt"
        if not path.exists():
            self.problems.append(f"src/{folder}/CMakeLists.txt: added by add_subdirectory but missing")
            return
        for name, args in cmake_commands(path.read_text(encoding="utf-8")):
            if name == "add_subdirectory" and args:
                self.read((pathlib.PurePosixPath(folder) / args[0]).as_posix())
            elif name in ("korvanel_library", "add_executable") and args:
                self.define(folder, args[0], path)
                if name == "korvanel_library" and "DEPS" in args:
                    self.link(args[0], args[args.index("DEPS") + 1:])
            elif name == "target_link_libraries" and args:
                self.link(args[0], args[1:])
        # A folder without a library of its own would hand its files to the
        # folder above it; more likely this reader missed how it was written.
        if folder not in self.library_of:
            self.problems.append(f"src/{folder}: added by add_subdirectory but defines no library")

    def define(self, folder, library, path):
        if folder in self.library_of:
            self.problems.append(
                f"src/{folder}: holds two libraries ({self.library_of[folder]}, {library}) in {path.name}; "
                "give each library a folder of its own")
            return
        self.library_of[folder] = library
        self.links.setdefault(library, set())
        self.order.append(folder)

    def link(self, library, args):
        self.links.setdefault(library, set()).update(
            a for a in args if a.startswith("korvanel_") and a not in LINK_KEYWORDS)

    def reach(self, library):
        seen, todo = set(), [library]
        while todo:
            for dep in self.links.get(todo.pop(), ()):
                if dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        return seen

    def folder_holding(self, relative):
        """The deepest library folder above a path relative to src, or None."""
        parts = pathlib.PurePosixPath(relative).parts[:-1]
        for depth in range(len(parts), 0, -1):
            folder = "/".join(parts[:depth])
            if folder in self.library_of:
                return folder
        return None


def included_file(src, folder, name, quoted):
    """The file an include names, as an absolute path without '.' or '..'.
    Strings, not pathlib: this runs for every include of the tree."""
    bases = (folder, src) if quoted else (src,)
    for base in bases:
        # The system resolves '..' through the folders that exist, as the
        # compiler's open() does, so test the spelled path before folding it.
        spelled = os.path.join(base, name)
        if os.path.isfile(spelled):
            return os.path.realpath(spelled)
    # Not there yet: generated by the build, or meant to be.
    if not any(part in (".", "..") for part in name.split("/")):
        return os.path.join(src, name)
    return os.path.normpath(os.path.join(bases[0], name))


def check(root):
    root = root.resolve()
    src = root / "src"
    house = House(src)
    for name, args in cmake_commands((src / "CMakeLists.txt").read_text(encoding="utf-8")):
        if name == "add_subdirectory" and args:
            house.read(args[0])
    findings = list(house.problems)
    rank = {folder: i for i, folder in enumerate(house.order)}
    reach = {lib: house.reach(lib) for lib in house.links}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        here = house.folder_holding(relative)
        if here is None:
            continue
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            named = included_file(str(src), str(path.parent), m.group(1) or m.group(2), m.group(1) is not None)
            if not named.startswith(f"{src}/"):
                shown = named.removeprefix(f"{root}/")
                findings.append(f"src/{relative}:{number}: {here} -> {shown}: leaves src/ "
                                "(src/ includes only its own headers and the ones its CMake files generate)")
                continue
            there = house.folder_holding(named.removeprefix(f"{src}/"))
            if there is None or there == here:
                continue
            mine, theirs = house.library_of[here], house.library_of[there]
            where = f"src/{relative}:{number}: {here} -> {there}"
            if rank[there] > rank[here]:
                findings.append(f"{where}: points up ({there} is added after {here} in src/CMakeLists.txt)")
            elif theirs not in reach[mine]:
                findings.append(f"{where}: {mine} does not link {theirs}")
    return findings


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    findings = check(root.resolve())
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} include(s) or folder(s) break the libraries' order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
