// The machine's processes as /proc lists them, for tests that check which
// browser processes a run left behind.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvanel::testing {

// Each process's pid and its command line, arguments separated by NUL. A
// process that ends while the list is read is left out: reading its
// command line then fails with ESRCH, which a stream would throw.
std::vector<std::pair<int, std::string>> command_lines();

// The command line of `pid`, empty once it has ended.
std::string command_line_of(int pid);

}  // namespace korvanel::testing
