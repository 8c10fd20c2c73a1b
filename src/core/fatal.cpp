#include "core/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace korvanel {

namespace {

std::atomic<FatalHook> g_hook{&default_fatal_hook};

// A second failure while the hook runs (the hook itself broke) must not loop.
std::atomic<bool> g_in_fatal{false};

[[noreturn]] void run_hook_and_abort(const FatalError& error) {
    if (!g_in_fatal.exchange(true)) {
        FatalHook hook = g_hook.load();
        if (hook != nullptr) hook(error);
    }
    std::abort();
}

[[noreturn]] void on_terminate() {
    // The escaped exception's text when it has one; otherwise no text, which
    // the hook reports as an unknown failure.
    std::string text;
    bool has_text = false;
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text = e.what();
            has_text = true;
        } catch (...) {
        }
    }
    FatalError error{has_text ? text.c_str() : nullptr, std::source_location::current()};
    run_hook_and_abort(error);
}

}  // namespace

FatalHook set_fatal_hook(FatalHook hook) {
    std::set_terminate(&on_terminate);
    return g_hook.exchange(hook);
}

void default_fatal_hook(const FatalError& error) {
    const char* file = error.location.file_name();
    std::fprintf(stderr, "fatal error at %s:%u:%u: %s\n", file != nullptr ? file : "source",
                 static_cast<unsigned>(error.location.line()), static_cast<unsigned>(error.location.column()),
                 error.message != nullptr ? error.message : "(no message)");
    std::fflush(stderr);
}

void fatal_error(std::string_view message, std::source_location location) {
    const std::string text(message);
    run_hook_and_abort(FatalError{text.c_str(), location});
}

}  // namespace korvanel
