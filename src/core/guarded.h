// A value behind a mutex that remembers a failure inside its lock. When a
// scope that held the lock ended by an exception, or marked itself failed with
// poison(), the value may be half-changed, so every later lock() answers the
// error "lock_poisoned" with the owner's message ("database lock poisoned",
// "fx lock poisoned") instead of handing out the value.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.h"

namespace korvanel {

template <typename T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_ = true;
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& value() const { return owner_->value_; }

        // Marks the guarded value as possibly inconsistent: every later lock()
        // fails.
        void poison() const { owner_->poisoned_ = true; }

    private:
        friend class Guarded;
        explicit Guard(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    template <typename... Args>
    explicit Guarded(std::string poisoned_message, Args&&... args)
        : poisoned_message_(std::move(poisoned_message)), value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Result<Guard> lock() {
        Guard guard(*this);
        if (poisoned_) return Error("lock_poisoned", poisoned_message_);
        return Result<Guard>(std::move(guard));
    }

    // Runs fn(T&) under the lock and passes its Result on; an exception out of
    // fn poisons the lock and comes back as the "lock_poisoned" error.
    template <typename F>
    auto with(F&& fn) -> decltype(fn(std::declval<T&>())) {
        using R = decltype(fn(std::declval<T&>()));
        auto guard = lock();
        if (!guard.ok()) return R(std::move(guard).error());
        try {
            return fn(**guard);
        } catch (...) {
            poisoned_ = true;
            return R(Error("lock_poisoned", poisoned_message_));
        }
    }

    // Test hooks: the poison mark as it stands, and taking it off again.
    bool is_poisoned_for_tests() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return poisoned_;
    }
    void clear_poison_for_tests() {
        std::lock_guard<std::mutex> hold(mutex_);
        poisoned_ = false;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;  // written only with mutex_ held
    std::string poisoned_message_;
    T value_;
};

}  // namespace korvanel
