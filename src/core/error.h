// Errors as values. Every fallible operation returns Result<T>; an Error
// carries a stable snake_case code that callers and tests match on, a message
// for people, and an optional chain of causes. Exceptions never cross a
// module's front door: code that calls a throwing library catches there and
// turns what it caught into an Error.
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvanel {

// A value a refusal names beside its sentence (which item of a file, which
// field), so that a caller can say it in words of its own rather than read
// it out of the sentence.
struct ErrorDetail {
    std::string name;
    std::variant<std::int64_t, std::string> value;

    friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

class Error {
public:
    Error() = default;
    Error(std::string code, std::string message)
        : code_(std::move(code)), message_(std::move(message)) {}
    // An error whose message is its code, for callers that show or match
    // only the code.
    static Error coded(std::string_view code) { return Error(std::string(code), std::string(code)); }

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The operating system's error number (errno) behind this error, when it
    // came from a system call; callers that classify failures read it.
    std::optional<int> os_code() const { return os_code_ != 0 ? std::optional<int>(os_code_) : std::nullopt; }
    Error with_os_code(int code) && {
        os_code_ = code;
        return std::move(*this);
    }
    Error with_os_code(int code) const& {
        Error e = *this;
        e.os_code_ = code;
        return e;
    }
    // What this error names beside its message, in the order added.
    const std::vector<ErrorDetail>& details() const {
        static const std::vector<ErrorDetail> none;
        return details_ ? *details_ : none;
    }
    Error with_detail(std::string name, std::variant<std::int64_t, std::string> value) && {
        auto list = details_ ? std::make_shared<std::vector<ErrorDetail>>(*details_)
                             : std::make_shared<std::vector<ErrorDetail>>();
        list->push_back(ErrorDetail{std::move(name), std::move(value)});
        details_ = std::move(list);
        return std::move(*this);
    }

    // The first operating-system error number in the chain, outer to inner.
    std::optional<int> find_os_code() const {
        const Error* e = find_in_chain([](const Error& x) { return x.os_code_ != 0; });
        return e != nullptr ? e->os_code() : std::nullopt;
    }

    // The first error of the chain, outer to inner, that `accepts` takes;
    // null when none does. Failures are classified by what lies deepest, so
    // callers ask the whole chain rather than the outer error.
    template <class Accepts>
    const Error* find_in_chain(Accepts&& accepts) const {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (accepts(*e)) return e;
        }
        return nullptr;
    }
    // True when an error of the chain has one of the codes.
    bool has_code_in_chain(std::initializer_list<std::string_view> codes) const {
        return find_in_chain([codes](const Error& e) {
                   for (std::string_view code : codes) {
                       if (e.code_ == code) return true;
                   }
                   return false;
               }) != nullptr;
    }

    // Wraps this error as the cause of a new one: the outer error keeps its own
    // code, and full_text() reads outer to inner.
    Error with_cause(Error cause) const& {
        Error e = *this;
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }
    Error with_cause(Error cause) && {
        cause_ = std::make_shared<const Error>(std::move(cause));
        return std::move(*this);
    }
    // Returns a new error with this one as its cause.
    Error context(std::string code, std::string message) const {
        return Error(std::move(code), std::move(message)).with_cause(*this);
    }

    // The messages of the whole chain joined with ": ".
    std::string full_text() const {
        std::string out = message_;
        for (const Error* c = cause(); c != nullptr; c = c->cause()) {
            if (c->message_.empty()) continue;
            if (!out.empty()) out += ": ";
            out += c->message_;
        }
        return out;
    }

    friend bool operator==(const Error& a, const Error& b) {
        return a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    std::string code_;
    std::string message_;
    std::shared_ptr<const Error> cause_;
    // Shared and never changed once made, so an error stays cheap to copy.
    std::shared_ptr<const std::vector<ErrorDetail>> details_;
    int os_code_ = 0;
};

template <typename T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is meaningless");

public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
    template <typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result<T>>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    Result() = default;
    Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT(implicit)

    bool ok() const { return error_ == nullptr; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    const Error& error() const { assert(!ok()); return *error_; }

private:
    std::shared_ptr<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace korvanel

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function (which must return a
// Result of any type).
#define KV_TRY_STATUS(expr)                                       \
    do {                                                          \
        auto&& kv_status_ = (expr);                               \
        if (!kv_status_.ok()) return std::move(kv_status_).error(); \
    } while (0)

// `KV_TRY(auto x, expr)` declares x from the value of expr, or returns its error.
#define KV_TRY(lhs, expr) KV_TRY_IMPL(KV_CONCAT(kv_result_, __LINE__), lhs, expr)
#define KV_TRY_IMPL(tmp, lhs, expr)                \
    auto tmp = (expr);                             \
    if (!tmp.ok()) return std::move(tmp).error();  \
    lhs = std::move(tmp).value()

// Coroutine forms of KV_TRY / KV_TRY_STATUS: a coroutine must co_return.
#define KV_CO_TRY(lhs, expr) KV_CO_TRY_IMPL(KV_CONCAT(kv_co_result_, __LINE__), lhs, expr)
#define KV_CO_TRY_IMPL(tmp, lhs, expr)                \
    auto tmp = (expr);                                \
    if (!tmp.ok()) co_return std::move(tmp).error();  \
    lhs = std::move(tmp).value()
#define KV_CO_TRY_STATUS(expr)                                               \
    do {                                                                     \
        auto&& kv_co_status_ = (expr);                                       \
        if (!kv_co_status_.ok()) co_return std::move(kv_co_status_).error(); \
    } while (0)
