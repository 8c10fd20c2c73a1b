// The one way our own code ends the process on a broken invariant: the
// installed fatal hook runs first, on the failing thread (the crash marker
// is written there), then the process aborts without unwinding.
//
//   if (!bytes.ok()) KV_FATAL("secure random source failed while making an id");
//
// A C++ exception that escapes a thread reaches the same hook through the
// terminate handler installed with the hook.
#pragma once

#include <source_location>
#include <string_view>

namespace korvanel {

// What a fatal error hands to the hook. `message` is null when the failure
// carried no text (an escaped exception of an unknown type).
struct FatalError {
    const char* message = nullptr;
    std::source_location location;
};

using FatalHook = void (*)(const FatalError& error);

// Replaces the hook (and installs the terminate handler); returns the previous
// one, so that a new hook can hand the failure on.
FatalHook set_fatal_hook(FatalHook hook);
// Writes "fatal error at file:line:col: message" to standard error.
void default_fatal_hook(const FatalError& error);

[[noreturn]] void fatal_error(std::string_view message, std::source_location location = std::source_location::current());

}  // namespace korvanel

#define KV_FATAL(message) ::korvanel::fatal_error((message), std::source_location::current())
