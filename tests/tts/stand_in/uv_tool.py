#!/usr/bin/python3
"""A stand-in for the uv tool, served inside the uv release archive.

"venv" makes the portable Python home (its python3 is Debian's) and an
environment whose interpreter is the stand-in voice worker named by
KORVANEL_TEST_STAND_IN_WORKER; "python install" makes the home again; "pip
install" checks that every requirement carries a digest. Each call appends
its arguments as one line to "stand-in-uv-calls" in the working folder (the
engine root). The file "stand-in-uv-mode" there may hold module_not_found:
"pip install" then fails as a missing module does.
"""
import os
import shutil
import sys


def make_home():
    home = os.path.join(os.environ["UV_PYTHON_INSTALL_DIR"], "cpython-3.12.11-linux-x86_64-gnu")
    os.makedirs(os.path.join(home, "bin"), exist_ok=True)
    link = os.path.join(home, "bin", "python3")
    if not os.path.lexists(link):
        os.symlink("/usr/bin/python3", link)
    return home


def main():
    args = sys.argv[1:]
    with open("stand-in-uv-calls", "a") as f:
        f.write(" ".join(args) + "\n")
    mode = open("stand-in-uv-mode").read().strip() if os.path.exists("stand-in-uv-mode") else ""
    if args[:2] == ["python", "install"]:
        make_home()
        return 0
    if args and args[0] == "venv":
        make_home()
        venv = args[1]
        if "--clear" in args and os.path.exists(venv):
            shutil.rmtree(venv)
        os.makedirs(os.path.join(venv, "bin"))
        target = os.path.join(venv, "bin", "python")
        shutil.copy(os.environ["KORVANEL_TEST_STAND_IN_WORKER"], target)
        os.chmod(target, 0o755)
        os.symlink("/nowhere/python3", os.path.join(venv, "bin", "python3"))
        with open(os.path.join(venv, "pyvenv.cfg"), "w") as f:
            f.write("home = /nowhere\nrelocatable = true\n")
        return 0
    if args[:2] == ["pip", "install"]:
        if "--require-hashes" not in args:
            print("error: hashes required", file=sys.stderr)
            return 2
        lines = [l for l in open(args[args.index("-r") + 1]).read().splitlines() if l.strip()]
        if len(lines) != 10 or any("--hash=sha256:" not in l for l in lines):
            print("error: a requirement without its digest", file=sys.stderr)
            return 2
        if mode == "module_not_found":
            print("ModuleNotFoundError: No module named 'soxr'", file=sys.stderr)
            return 1
        return 0
    print("unknown command", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
