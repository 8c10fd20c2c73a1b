#!/usr/bin/env python3
"""Holds every #include in src/ against the libraries' order and links.

The order is the one the CMake files state: src/CMakeLists.txt adds the
folders one after another, each folder's CMakeLists.txt defines its library
and may add folders of its own. A file belongs to the library of the deepest
folder above it that defines one. An include may name a header of its own
library, or of a library that was added earlier AND that its library links
(directly or through others). Anything else is an arrow that points up or a
library reached without its link, and is listed.

Two passes read the same rule from two sides.

The text pass (always) reads every source of src/ as the preprocessor reads
its directives: line splices joined, comments taken out, the digraph '%:'
read as '#'. An include is held by the file it names, found as the compiler
finds it: a quoted name beside the including file first, then through src/
(the one include folder of ours, cmake/korvanel.cmake); a bracketed name
through src/ only. So "server/server.h", <server/server.h> and
"../server/server.h" are one arrow. Every file an include reaches in src/ is
read in turn, whatever its suffix (.inc, .ipp, none). A name that finds no
file is held where it points: a plain name under src/, since the headers the
build generates sit in binary-dir include folders laid out like src/; a name
through '..' from where its lookup starts. A name that reaches outside src/
(tests/, build/, apps/) is refused: src/ builds from itself and what its
CMake files generate. A name that is neither (<vector>, <boost/asio.hpp>) is
a system or library header. What this pass cannot read it refuses rather
than passes: an include whose file a macro names, and a file of src/ that no
library holds. A header whose first line reads "// Private to src/<folder>"
is that library's own: another library that includes it is refused. It does not evaluate #if: an include under '#if 0' is held
like any other.

The build pass (--build DIR, a Ninja build of this checkout configured with
CMAKE_EXPORT_COMPILE_COMMANDS) reads what the compiler read: every object's
dependency list as the compiler wrote it (ninja -t deps), so a door the text
cannot see (a forced include, a precompiled header, an include folder, a
source compiled into another library, a generated file) still shows the
header it let in; and every compile command of src/'s libraries, whose
doors are refused where CMake opens them: an include folder in the checkout
other than src/ and the build's generated folders of the libraries it may
use, a forced include (-include, -imacros) other than a precompiled-header
list, and a precompiled-header list that names a file of the checkout.

A folder that defines two libraries is refused too: a newcomer who adds a
file must know its library by its folder.

Usage: check_includes.py [ROOT] [--build DIR]   (ROOT is the checkout, by
default the folder above this script). Exit status 1 on any finding.
"""
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

CMAKE_COMMANDS = ("add_subdirectory", "korvanel_library", "add_executable", "target_link_libraries")
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}
# Where the text pass starts; every file an include reaches is read as well.
SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".h++", ".inc", ".inl", ".ipp", ".tcc", ".tpp",
                   ".cpp", ".cc", ".cxx", ".c++", ".c", ".in", ".def"}
# A directive, once splices and comments are gone: '#' or its digraph.
DIRECTIVE = re.compile(r"^[ \t\f\v]*(?:#|%:)[ \t\f\v]*(include_next|include|import)\b(.*)$")
OPERAND = re.compile(r'^\s*(?:"([^"\n]+)"|<([^>\n]+)>)')
RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
LEAVES = "leaves src/ (src/ includes only its own headers and the ones its CMake files generate)"
# The first line of a header a library keeps for its own files.
PRIVATE = re.compile(r"^//\s*Private to src/([\w/]+)\b")
NO_LIBRARY = "belongs to no library (no folder above it defines one)"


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
        self.folder_of = {}    # library name -> folder
        self.links = {}        # library name -> directly linked names
        self.problems = []
        self._private = {}

    @classmethod
    def of(cls, root):
        house = cls(root / "src")
        for name, args in cmake_commands((house.src / "CMakeLists.txt").read_text(encoding="utf-8")):
            if name == "add_subdirectory" and args:
                house.read(args[0])
        house.rank = {folder: i for i, folder in enumerate(house.order)}
        house.reaches = {lib: house.reach(lib) for lib in house.links}
        return house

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
        self.folder_of.setdefault(library, folder)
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

    def verdict(self, here, there):
        """Why library folder `here` may not use `there`, or None."""
        if there == here:
            return None
        if self.rank[there] > self.rank[here]:
            return f"points up ({there} is added after {here} in src/CMakeLists.txt)"
        mine, theirs = self.library_of[here], self.library_of[there]
        if theirs not in self.reaches[mine]:
            return f"{mine} does not link {theirs}"
        return None

    def may_use(self, here, there):
        return there == here or self.verdict(here, there) is None

    def private_to(self, path):
        """The library folder a header keeps for its own files, by its first
        line ("// Private to src/store: ..."), or None."""
        if path not in self._private:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    m = PRIVATE.match(f.readline())
            except OSError:
                m = None
            self._private[path] = m.group(1) if m else None
        return self._private[path]

    def private_verdict(self, here, there, path):
        owner = self.private_to(path)
        if owner is not None and owner != here and there != here:
            return f"is private to {owner} (its first line says so); use {owner}'s front door"
        return None


def raw_string_starts(text, i):
    """Whether the R at i, before a quote, opens a raw string: the word it
    ends is R or one of its encoding prefixes, not some identifier."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] == "_"):
        j -= 1
    return text[j:i + 1] in RAW_PREFIXES


def directives(text):
    """(line, keyword, operand) of every include-like directive, read as the
    preprocessor reads them: a backslash-newline joins two lines first (g++
    also splices a backslash that only white space parts from the newline),
    then a comment is one space, and raw and ordinary string literals hide
    what looks like a directive inside. A directive's line is the physical
    line it starts on."""
    pieces, starts, line = [], [], 1
    position = 0
    for m in re.finditer(r"\\[ \t]*\n|\n", text):
        pieces.append(text[position:m.start()])
        starts.append(line)
        line += 1
        if m.group(0) == "\n":
            pieces.append("\n")
            starts.append(line - 1)
        position = m.end()
    pieces.append(text[position:])
    starts.append(line)
    # Each character of the spliced text, with the physical line it came from.
    spliced = "".join(pieces)
    line_at = []
    for piece, first in zip(pieces, starts):
        line_at.extend([first] * len(piece))
    line_at.append(line)

    out, logical, logical_start = [], [], 0
    i, n = 0, len(spliced)

    def end_line():
        m = DIRECTIVE.match("".join(logical))
        if m:
            out.append((line_at[logical_start], m.group(1), m.group(2)))

    while i < n:
        c = spliced[i]
        if c == "\n":
            end_line()
            logical, logical_start = [], i + 1
            i += 1
        elif spliced.startswith("//", i):
            while i < n and spliced[i] != "\n":
                i += 1
            logical.append(" ")
        elif spliced.startswith("/*", i):
            end = spliced.find("*/", i + 2)
            i = n if end < 0 else end + 2
            logical.append(" ")
        elif c == "R" and spliced.startswith('"', i + 1) and raw_string_starts(spliced, i):
            opening = spliced.find("(", i + 2)
            delimiter = spliced[i + 2:opening] if opening > 0 else ""
            end = spliced.find(")" + delimiter + '"', opening) if opening > 0 else -1
            i = n if end < 0 else end + len(delimiter) + 2
            logical.append('R""')
        elif c == '"' or c == "'":
            # A quote closes on its line; a digit separator (1'000) opens
            # one that the line's end closes, which is all a directive needs.
            j = i + 1
            while j < n and spliced[j] != c and spliced[j] != "\n":
                j += 2 if spliced[j] == "\\" and j + 1 < n and spliced[j + 1] != "\n" else 1
            closed = j < n and spliced[j] == c
            logical.append(spliced[i:j + 1] if closed else spliced[i:j])
            i = j + 1 if closed else j
        else:
            logical.append(c)
            i += 1
    end_line()
    return out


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
    """The text pass: findings as file:line."""
    root = root.resolve()
    src = root / "src"
    house = House.of(root)
    findings = list(house.problems)
    src_text = str(src)
    todo = [p for p in sorted(src.rglob("*")) if p.suffix in SOURCE_SUFFIXES and p.is_file()]
    seen = {str(p) for p in todo}
    while todo:
        path = todo.pop(0)
        relative = path.relative_to(src).as_posix()
        here = house.folder_holding(relative)
        if here is None:
            findings.append(f"src/{relative}: {NO_LIBRARY}")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, keyword, operand in directives(text):
            where = f"src/{relative}:{number}"
            m = OPERAND.match(operand)
            if not m:
                findings.append(f"{where}: #{keyword} {operand.strip()}: the check cannot read which file this "
                                "names (a macro or an unusual spelling); spell the file in quotes or brackets")
                continue
            named = included_file(src_text, str(path.parent), m.group(1) or m.group(2), m.group(1) is not None)
            if not named.startswith(f"{src_text}/"):
                shown = named.removeprefix(f"{root}/")
                findings.append(f"{where}: {here} -> {shown}: {LEAVES}")
                continue
            if os.path.isfile(named) and named not in seen:
                seen.add(named)
                todo.append(pathlib.Path(named))
            there = house.folder_holding(named.removeprefix(f"{src_text}/"))
            if there is None:
                # A name that finds no file and no library is a system header.
                if os.path.isfile(named):
                    findings.append(f"{where}: {here} -> {named.removeprefix(f'{root}/')}: {NO_LIBRARY}")
                continue
            why = house.verdict(here, there) or house.private_verdict(here, there, named)
            if why:
                findings.append(f"{where}: {here} -> {there}: {why}")
    return sorted(set(findings), key=findings.index)


# The build pass ----------------------------------------------------------

OBJECT_TARGET = re.compile(r"(?:^|/)CMakeFiles/([^/]+)\.dir/")


class Build:
    """What the compiler read and was told, for the objects of src/'s
    libraries: built from a Ninja build folder of this checkout."""

    def __init__(self, root, build, house):
        self.root, self.build, self.house = str(root), str(build), house
        self.src = f"{self.root}/src"

    def absolute(self, path, base=None):
        return os.path.realpath(os.path.join(base or self.build, path))

    def folder_of_object(self, output):
        m = OBJECT_TARGET.search(output)
        return self.house.folder_of.get(m.group(1)) if m else None

    def deps(self):
        """{object: (library folder, [files read])} from Ninja's log."""
        try:
            text = subprocess.run(["ninja", "-C", self.build, "-t", "deps"], check=True, capture_output=True,
                                  text=True).stdout
        except (OSError, subprocess.CalledProcessError) as e:
            raise SystemExit(f"{self.build}: cannot read the compiler's dependencies with ninja -t deps: {e}")
        out, current = {}, None
        for line in text.splitlines():
            if line.startswith("    "):
                if current is not None:
                    out[current][1].append(self.absolute(line.strip()))
            elif line.strip():
                output = line.split(": #deps", 1)[0]
                folder = self.folder_of_object(output)
                current = output if folder else None
                if current:
                    out[current] = (folder, [])
        return out

    def place(self, path):
        """('src', folder or None) for a file of src/ or generated in the
        build's mirror of it; ('checkout', path) elsewhere in the checkout;
        ('system', path) outside it."""
        build_src = f"{self.build}/src/"
        if path.startswith(build_src):
            return "src", self.house.folder_holding(path.removeprefix(build_src))
        if path.startswith(f"{self.build}/"):
            return "build", path
        if path.startswith(f"{self.src}/"):
            return "src", self.house.folder_holding(path.removeprefix(f"{self.src}/"))
        if path.startswith(f"{self.root}/"):
            return "checkout", path
        return "system", path

    def shown(self, path):
        return path.removeprefix(f"{self.root}/")

    def read_findings(self, deps):
        findings = []
        for output, (here, files) in sorted(deps.items()):
            for path in files:
                kind, there = self.place(path)
                where = f"{self.shown(self.build)}/{output}: {here} read {self.shown(path)}"
                if kind == "checkout":
                    findings.append(f"{where}: {LEAVES}")
                elif kind == "src" and there is None:
                    findings.append(f"{where}: {NO_LIBRARY}")
                elif kind == "src":
                    why = self.house.verdict(here, there) or self.house.private_verdict(here, there, path)
                    if why:
                        findings.append(f"{where}: {here} -> {there}: {why}")
        return findings

    def commands(self):
        path = os.path.join(self.build, "compile_commands.json")
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError) as e:
            raise SystemExit(f"{path}: cannot read the compile commands (configure with "
                             f"CMAKE_EXPORT_COMPILE_COMMANDS=ON): {e}")

    def door_findings(self, commands):
        findings = []
        for entry in commands:
            args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
            # CMake writes the object's name as "output" from 3.20 on with
            # some generators only; the command always has it.
            output = entry.get("output") or next((args[i + 1] for i, a in enumerate(args[:-1]) if a == "-o"), "")
            here = self.folder_of_object(output)
            if here is None:
                continue
            base = entry.get("directory", self.build)
            where = f"{self.shown(self.build)}/{output}: {here}"
            for flag, value in self.flags(args):
                path = self.absolute(value, base)
                if flag in ("-include", "-imacros"):
                    if os.path.basename(path).startswith("cmake_pch") and path.startswith(f"{self.build}/"):
                        findings += self.pch_findings(where, path)
                    else:
                        findings.append(f"{where} {flag} {self.shown(path)}: a forced include is a door the "
                                        "sources do not show; include the header where it is used")
                    continue
                kind, there = self.place(path + "/x")
                if kind == "system":
                    continue
                if path == self.src:
                    continue
                if kind == "src" and there is not None and path.startswith(f"{self.build}/src/") \
                        and self.house.may_use(here, there):
                    continue  # a generated include folder of a library it may use
                findings.append(f"{where} {flag} {self.shown(path)}: an include folder other than src/ and the "
                                "generated folders of the libraries it may use")
        return findings

    def pch_findings(self, where, path):
        try:
            text = pathlib.Path(path).read_text(encoding="utf-8", errors="replace")
        except OSError:
            return []
        out = []
        for _, _, operand in directives(text):
            m = OPERAND.match(operand)
            if not m:
                continue
            named = m.group(1) or m.group(2)
            if os.path.isabs(named) and self.place(os.path.realpath(named))[0] != "system":
                out.append(f"{where} precompiles {self.shown(path)}, which lists {self.shown(named)}: "
                           "a precompiled-header list holds only system and library headers")
        return out

    @staticmethod
    def flags(args):
        """(flag, folder or file) of every include folder and forced include."""
        takes = ("-I", "-isystem", "-iquote", "-idirafter", "-include", "-imacros", "--include-directory")
        i = 0
        while i < len(args):
            a = args[i]
            for flag in takes:
                if a == flag and i + 1 < len(args):
                    yield ("-I" if flag == "--include-directory" else flag), args[i + 1]
                    i += 1
                    break
                if a.startswith(flag) and len(a) > len(flag) and flag in ("-I", "-isystem", "-iquote", "-idirafter"):
                    yield flag, a[len(flag):]
                    break
                if a.startswith("--include-directory="):
                    yield "-I", a.split("=", 1)[1]
                    break
            i += 1


def check_build(root, build):
    """The build pass: findings from what the compiler read and was told."""
    root = pathlib.Path(root).resolve()
    house = House.of(root)
    b = Build(root, pathlib.Path(build).resolve(), house)
    deps = b.deps()
    if not deps:
        raise SystemExit(f"{build}: the compiler's dependency log names no object of src/; build it first")
    findings = b.read_findings(deps) + b.door_findings(b.commands())
    return sorted(set(findings), key=findings.index)


def main(argv=None):
    args = list(sys.argv[1:] if argv is None else argv)
    build = None
    if "--build" in args:
        at = args.index("--build")
        build = args[at + 1]
        del args[at:at + 2]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent).resolve()
    findings = check_build(root, build) if build else check(root)
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} include(s) or folder(s) break the libraries' order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
