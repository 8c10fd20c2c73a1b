# Shared compile settings and the two helpers every folder uses.

add_library(korvanel_options INTERFACE)
target_compile_options(korvanel_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
# CI builds with warnings as errors (scripts/test.sh turns this on), so a new
# warning stops the run instead of scrolling past in the log.
option(KORVANEL_WERROR "Treat compiler warnings as errors" OFF)
if(KORVANEL_WERROR)
  target_compile_options(korvanel_options INTERFACE -Werror)
endif()
# g++ 12's optimiser reports two kinds of fault in the standard library's and
# Asio's own code once it is inlined into ours, both fixed in g++ 13:
# -Wrestrict on a std::string built from a literal and a string (offsets
# near 2^63 that no string can have), and -Wmismatched-new-delete on the
# coroutine frames Asio's operator new takes from aligned_alloc and its
# operator delete gives back with free.
# The sanitizer build checks both at run time (AddressSanitizer reports
# overlapping copies and mismatched frees).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(korvanel_options INTERFACE -Wno-restrict -Wno-mismatched-new-delete)
endif()
target_compile_definitions(korvanel_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_URL_NO_LIB)
if(KORVANEL_TEST_SEAM)
  target_compile_definitions(korvanel_options INTERFACE KORVANEL_TEST_SEAM=1)
endif()
# The undefined-behaviour checks leave out two kinds that the address
# sanitizer or the machine already covers: a null dereference faults and the
# address sanitizer reports it with its stack, and x86-64 loads and stores
# need no alignment. With g++ 12 those two were a quarter of the sanitizer
# build's compile time (a route file of 17.2 CPU-s took 13.0 without them).
if(KORVANEL_SANITIZE)
  target_compile_options(korvanel_options INTERFACE -fsanitize=address,undefined -fno-sanitize=alignment,null
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(korvanel_options INTERFACE -fsanitize=address,undefined -fno-sanitize=alignment,null)
endif()
target_include_directories(korvanel_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

# Test builds (the test seam is on) keep line tables only: sanitizer reports
# and debugger backtraces still name functions, files and lines, and the
# compiler spends far less time writing the full type and variable records.
option(KORVANEL_LINE_TABLES_ONLY "Emit line tables only as debug information" ${KORVANEL_TEST_SEAM})
if(KORVANEL_LINE_TABLES_ONLY)
  target_compile_options(korvanel_options INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

# Test builds link position-dependent executables. A position-independent
# sanitizer test binary carried twelve million relative relocations, and
# resolving them at every start was half of a short test's time (each test
# runs in a process of its own). Product builds stay position-independent.
option(KORVANEL_TEST_NO_PIE "Link executables without position independence (test builds)" ${KORVANEL_TEST_SEAM})
if(KORVANEL_TEST_NO_PIE)
  target_link_options(korvanel_options INTERFACE -no-pie)
endif()

# The test build (the test seam is on) compiles the libraries with -Og: the
# program under test only has to be fast enough for the tests, and benchmarks
# build their own Release folder. Measured with g++ 12 on the HTTP serving
# file: 89 CPU-s at -O2, 56 at -O1; on three unity batches of the server,
# connectors and throwing-sticker libraries, 41.5, 48.5 and 26.3 CPU-s at
# -O1, 29.0, 33.9 and 21.9 at -Og (and 31.8, 40.8 and 18.5 at -O0).
option(KORVANEL_TEST_OG "Compile the libraries with -Og in an optimised test build" ${KORVANEL_TEST_SEAM})
# korvanel_test_opt(TARGET) applies it to one of our own targets; test code
# has its -Og from tests/CMakeLists.txt.
function(korvanel_test_opt target)
  if(KORVANEL_TEST_OG)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  endif()
endfunction()

# lld links the large test binaries several times faster than the default
# linker; without it the default one is used.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KORVANEL_HAS_LLD)
if(KORVANEL_HAS_LLD)
  target_link_options(korvanel_options INTERFACE -fuse-ld=lld)
endif()

# Precompiled headers: the libraries share one precompiled set of the
# heaviest common headers (the standard library, nlohmann/json, and Asio's
# coroutine parts for those that link the async kit), the test binaries a
# second one that adds GoogleTest. Each set is compiled once per build folder
# by a small holder target and reused by the others, so a holder's flags must
# stay those of its users: it links korvanel_options like every library and
# test. Asio's headers refer to its separately compiled error categories, so
# only a target that links korvanel_async may include them.
# Off by default: measured with g++ 12 here, loading the 100-200 MB
# precompiled set costs a small file about as much as parsing the headers
# (a file of 1.6 s took 6.4 s), and in the heavy files code generation, not
# parsing, takes the time, so the sets saved less than they cost.
option(KORVANEL_PCH "Precompile the heaviest common headers" OFF)
# Test code is different: a test file is mostly the headers it includes
# (an exchange-rate test of 10.8 s took 6.7 s with the test set), so CI
# (scripts/test.sh) precompiles the test binaries' set alone.
option(KORVANEL_PCH_TESTS "Precompile the test binaries' common headers" OFF)
set(KORVANEL_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <system_error> <thread> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(KORVANEL_PCH_ASIO
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)
# Every file is compiled with -pthread, which defines _REENTRANT for the C
# library's headers: one precompiled set then fits every file of its kind
# (g++ refuses a set made with other such macros).
target_compile_options(korvanel_options INTERFACE -pthread)
target_link_options(korvanel_options INTERFACE -pthread)
if(KORVANEL_PCH)
  # A precompiled header that cannot be used is otherwise dropped silently.
  # For the test set alone (CI) such a file only parses the headers itself,
  # so it does not stop the build there.
  target_compile_options(korvanel_options INTERFACE -Winvalid-pch)
endif()

# The holders are made on first use, after the outside libraries are found:
# korvanel_pch_lib, korvanel_pch_lib_asio, korvanel_pch_test, korvanel_pch_test_asio.
function(_korvanel_pch_holder holder)
  if(TARGET ${holder})
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/korvanel_pch/${holder}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Compiles the shared precompiled header once.\n")
  endif()
  add_library(${holder} OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(${holder} PRIVATE korvanel_options nlohmann_json::nlohmann_json Boost::headers)
  set(headers ${KORVANEL_PCH_COMMON})
  if(holder MATCHES "_asio$")
    list(APPEND headers ${KORVANEL_PCH_ASIO})
  endif()
  if(holder MATCHES "^korvanel_pch_test")
    target_link_libraries(${holder} PRIVATE GTest::gmock GTest::gtest)
    # The same definitions korvanel_test gives every test binary.
    target_compile_definitions(${holder} PRIVATE
      KORVANEL_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}"
      KORVANEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()

# Whether one of the targets in the list links korvanel_async, directly or
# through the libraries it links.
function(_korvanel_reaches_async out)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo t)
    if(t STREQUAL "korvanel_async")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(t IN_LIST seen OR t MATCHES "[$<>:]" OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# korvanel_use_pch(TARGET KIND DEPS...): compiles TARGET's sources with the
# shared precompiled header of KIND (lib or test) that its DEPS allow.
function(korvanel_use_pch target kind)
  if(NOT (KORVANEL_PCH OR (KORVANEL_PCH_TESTS AND kind STREQUAL "test")))
    return()
  endif()
  set(holder korvanel_pch_${kind})
  _korvanel_reaches_async(asio ${target} ${ARGN})
  if(asio)
    string(APPEND holder _asio)
  endif()
  _korvanel_pch_holder(${holder})
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# Unity builds: the sources of each of our libraries and test binaries are
# compiled a batch at a time as one translation unit, so the heavy common
# headers are parsed, and the templates they share (Asio's coroutines, Beast,
# JSON) instantiated and compiled, once per batch instead of once per file. CI
# (scripts/test.sh) turns it on; the other scripts, and so the product's
# release build, keep one translation unit per file, and the program's own
# executable and the host tools are never batched. File-local names
# (anonymous namespaces, static helpers) must be unique within a target for
# this to hold.
# A library's batch is the whole library (size 0). Measured with g++ 12, the
# sanitizer build's libraries took 18.6 CPU-minutes in batches of 8 files,
# 14.5 in batches of 16 and 12.5 whole, the test build's 14.4 in batches of 8
# and 10.2 whole; the largest batch, the server's, needs 3.2 GB then (1.9 GB
# in batches of 8). Test code keeps batches of 8: its files were written one
# translation unit each (a test file's helper namespace can hide another's),
# and a test binary seldom has more.
option(KORVANEL_UNITY "Compile our libraries and tests as unity batches" OFF)
set(KORVANEL_UNITY_BATCH_SIZE 0 CACHE STRING "Source files per unity batch of a library (0: the whole library)")
set(KORVANEL_UNITY_TEST_BATCH_SIZE 8 CACHE STRING "Source files per unity batch of test code")
# Batches of more files than this compile at most KORVANEL_UNITY_LARGE_JOBS
# at a time (a Ninja pool; scripts/test.sh gives it half the jobs), so on a
# small machine two of the largest never meet in memory; the other jobs go on
# beside them.
set(KORVANEL_UNITY_LARGE 16 CACHE STRING "Batches of more source files than this share a pool")
set(KORVANEL_UNITY_LARGE_JOBS 1 CACHE STRING "How many of the largest batches compile at once")

# korvanel_unity(TARGET [BATCH_SIZE]): batches TARGET's sources when
# KORVANEL_UNITY is on, KORVANEL_UNITY_BATCH_SIZE at a time unless given.
# Generated sources stay alone: the asset tables pull their blobs in with
# .incbin and the embedded texts are large literals with nothing to share.
function(korvanel_unity target)
  if(NOT KORVANEL_UNITY)
    return()
  endif()
  set(size ${KORVANEL_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1)
    set(size ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  # g++ decides -Wsubobject-linkage by whether a class is defined in the file
  # being compiled or in one it includes: the warning is there to catch a
  # header whose class holds a file-local type, which every includer would
  # see differently. In a batch every source is an included file, so each
  # class a source defines over its own file-local types is reported, and
  # g++ 12 reports its own coroutine frames (never seen outside their
  # translation unit) the same way. Nothing of either kind can differ between
  # translation units. Files compiled one at a time (the program, the
  # release build) keep the warning, and with it the check of the headers.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE generated)
    if(generated)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# korvanel_unity_folder(DIR): korvanel_unity for every library and executable
# defined in DIR and below (the tests' harness, stand-ins and helper tools).
function(korvanel_unity_folder dir)
  if(NOT KORVANEL_UNITY)
    return()
  endif()
  _korvanel_collect_targets(${dir} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      korvanel_unity(${t} ${KORVANEL_UNITY_TEST_BATCH_SIZE})
    endif()
  endforeach()
endfunction()

# korvanel_library(NAME SOURCES... DEPS ...): one library per subsystem folder;
# DEPS shows which of our folders it may use.
# A folder whose sources are globbed may hold none yet: its library is then
# an interface that only carries its dependencies.
function(korvanel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC korvanel_options ${ARG_DEPS})
    korvanel_use_pch(${name} lib ${ARG_DEPS})
    korvanel_test_opt(${name})
    korvanel_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE korvanel_options ${ARG_DEPS})
  endif()
endfunction()

# korvanel_test(NAME SOURCES... DEPS ... [LABELS ...] [UNIT] [RUN_BY_OTHERS]):
# a GoogleTest binary registered with CTest. UNIT tests are the ones the
# sanitizer build runs; a build with KORVANEL_SKIP_UNIT leaves them out, since
# running them a second time without sanitizers finds nothing new and their
# links are a large share of a cold build. RUN_BY_OTHERS keeps a unit binary
# there because another test (a desktop run of it) starts it.
#
# A sanitizer run (KORVANEL_UNIT_WHOLE, which scripts/test.sh turns on there)
# runs each unit binary whole, as one test: starting a sanitized binary costs
# about 0.2 s, which one process per case paid 1,780 times, most of that
# phase's time. ONE_PROCESS_PER_CASE keeps a binary's cases apart where they
# act on the whole process (its child processes, its end).
#
# PROGRAM tests drive the real program for the sanitizer run, which watches
# it whole (its start, its work, its stop): a unit-only build keeps them
# (and builds the program), a build without the unit tests leaves them out
# too, and they carry the label "program" and run whole like the unit tests.
option(KORVANEL_UNIT_WHOLE "Run each unit test binary as one test" OFF)
function(korvanel_test name)
  cmake_parse_arguments(ARG "UNIT;PROGRAM;RUN_BY_OTHERS;ONE_PROCESS_PER_CASE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(KORVANEL_UNIT_ONLY AND NOT ARG_UNIT AND NOT ARG_PROGRAM)
    return()
  endif()
  if(KORVANEL_SKIP_UNIT AND (ARG_UNIT OR ARG_PROGRAM) AND NOT ARG_RUN_BY_OTHERS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE korvanel_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  korvanel_use_pch(${name} test ${ARG_DEPS})
  korvanel_unity(${name} ${KORVANEL_UNITY_TEST_BATCH_SIZE})
  set(labels ${ARG_LABELS})
  if(ARG_UNIT)
    list(APPEND labels unit)
  elseif(ARG_PROGRAM)
    list(APPEND labels program)
  else()
    list(APPEND labels integration)
  endif()
  # A parallel run starts the costliest tests first (see KORVANEL_LONG_TESTS in
  # tests/CMakeLists.txt), so a long test does not end the run alone.
  if(name IN_LIST KORVANEL_LONG_TESTS OR "long" IN_LIST labels)
    set(cost 50)
    # "long" only orders the run. Discovery hands the properties on as one
    # flat list, so a second label would be read as a property's name and
    # the properties after it (the cost among them) lost.
    list(REMOVE_ITEM labels long)
  elseif(ARG_UNIT)
    set(cost 1)
  else()
    set(cost 10)
  endif()
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: a discovered test takes one label, not ${labels}")
  endif()
  set(scheduling COST ${cost})
  if(name IN_LIST KORVANEL_BROWSER_TESTS)
    list(APPEND scheduling RESOURCE_GROUPS browser:1)
  endif()
  # A kept unit binary is only started by the test that needs it here.
  if((ARG_UNIT OR ARG_PROGRAM) AND KORVANEL_UNIT_WHOLE AND NOT ARG_ONE_PROCESS_PER_CASE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      ENVIRONMENT "KORVANEL_BINARY_DIR=${PROJECT_BINARY_DIR}" ${scheduling})
  elseif(NOT (ARG_UNIT AND KORVANEL_SKIP_UNIT))
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}"
      ENVIRONMENT "KORVANEL_BINARY_DIR=${PROJECT_BINARY_DIR}"
      ${scheduling})
  endif()
  # A list-valued ENVIRONMENT is split by test discovery, so the source folder
  # travels as a compile definition instead.
  target_compile_definitions(${name} PRIVATE
    KORVANEL_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}"
    KORVANEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# korvanel_trim_unit_build(): in a unit-only build, "all" keeps the unit
# tests and what they link, and no library that no unit test needs. Called
# once at the end of the top CMakeLists.txt. Executables stay: a unit test may
# start one as a helper.
function(_korvanel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _korvanel_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# korvanel_pool_large_batches(): puts every target whose unity batches may
# hold more than KORVANEL_UNITY_LARGE files into the pool. Called once at
# the end of the top CMakeLists.txt, when every target has all its sources.
function(korvanel_pool_large_batches)
  if(NOT KORVANEL_UNITY)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS korvanel_large_batches=${KORVANEL_UNITY_LARGE_JOBS})
  _korvanel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(unity ${t} UNITY_BUILD)
    get_target_property(size ${t} UNITY_BUILD_BATCH_SIZE)
    if(NOT unity OR (size GREATER 0 AND size LESS_EQUAL KORVANEL_UNITY_LARGE))
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(batched 0)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      get_source_file_property(skip ${path} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT skip)
        math(EXPR batched "${batched} + 1")
      endif()
    endforeach()
    if(batched GREATER KORVANEL_UNITY_LARGE)
      set_property(TARGET ${t} PROPERTY JOB_POOL_COMPILE korvanel_large_batches)
    endif()
  endforeach()
endfunction()

function(korvanel_trim_unit_build)
  if(NOT KORVANEL_UNIT_ONLY)
    return()
  endif()
  _korvanel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
endfunction()

# korvanel_embed_folder(<name> <folder> [NAMESPACE ns FUNCTION fn]
#   [DEPENDS files...]): generates <name>_table.cpp (and its blob) from
# <folder> with the asset embedder and sets <name>_SOURCE. Without a
# namespace and function the table is the front end's lookup; with them it is
# that function of that namespace. The embedder is a host tool defined with
# the front-end table (cmake/web.cmake); a command names it by target, so a
# folder added before that one may call this too.
function(korvanel_embed_folder name folder)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${name}_table.cpp)
  set(out_bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  set(named)
  if(ARG_NAMESPACE)
    set(named ${ARG_NAMESPACE} ${ARG_FUNCTION})
  endif()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_bin}
    COMMAND korvanel_embed_assets ${folder} ${out_cpp} ${out_bin} ${named}
    DEPENDS korvanel_embed_assets ${ARG_DEPENDS}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  set(${name}_SOURCE ${out_cpp} PARENT_SCOPE)
endfunction()

# korvanel_write_if_changed(PATH TEXT): writes a generated source at
# configure time only when its text changed, so that a new configure run
# does not make its library compile again.
function(korvanel_write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()
