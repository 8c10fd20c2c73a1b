"""A small house built for real: the build checks read what the compiler
and the linker saw, so their planted trees are configured with CMake and
built with Ninja and g++, as the checkout is. Each library is a folder of
its own with one or two small files; the whole tree builds in a few
seconds."""
import os
import pathlib
import shutil
import subprocess
import textwrap

# korvanel_library as cmake/korvanel.cmake spells it, without the options
# the planted files do not need.
TOP = """
    cmake_minimum_required(VERSION 3.20)
    project(planted CXX)
    set(CMAKE_CXX_STANDARD 20)
    set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
    function(korvanel_library name)
      cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
      add_library(${name} STATIC ${ARG_SOURCES})
      target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
      target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    endfunction()
    add_subdirectory(src)
    """


def tools_missing():
    return [tool for tool in ("cmake", "ninja", "g++", "nm") if shutil.which(tool) is None]


def write(root, files):
    for name, text in files.items():
        path = pathlib.Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")


def build(root, files):
    """Writes files (and the top CMakeLists.txt) under root, configures and
    builds them in root/build; returns the build folder."""
    write(root, {"CMakeLists.txt": TOP, **files})
    out = pathlib.Path(root) / "build"
    env = dict(os.environ, CCACHE_DISABLE="1")
    for command in (["cmake", "-S", str(root), "-B", str(out), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug"],
                    ["cmake", "--build", str(out)]):
        done = subprocess.run(command, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")
    return out
