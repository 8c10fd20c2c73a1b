#include "core/async/shutdown.h"

#include <utility>

#include "core/async/wait_core.h"

namespace korvanel::async {

struct ShutdownSignal::State {
    std::shared_ptr<WaitCore> core = WaitCore::create();
    bool raised = false;
    std::size_t senders = 0;
};

ShutdownSignal ShutdownSignal::create() { return ShutdownSignal(std::make_shared<State>(), true); }

ShutdownSignal::ShutdownSignal(std::shared_ptr<State> state, bool sender)
    : state_(std::move(state)), sender_(sender) {
    attach();
}

ShutdownSignal::ShutdownSignal(const ShutdownSignal& other) : state_(other.state_), sender_(other.sender_) {
    attach();
}

ShutdownSignal& ShutdownSignal::operator=(const ShutdownSignal& other) {
    if (this == &other) return *this;
    ShutdownSignal copy(other);
    *this = std::move(copy);
    return *this;
}

ShutdownSignal::ShutdownSignal(ShutdownSignal&& other) noexcept
    : state_(std::move(other.state_)), sender_(other.sender_) {
    other.sender_ = false;
}

ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
    if (this == &other) return *this;
    detach();
    state_ = std::move(other.state_);
    sender_ = other.sender_;
    other.sender_ = false;
    return *this;
}

ShutdownSignal::~ShutdownSignal() { detach(); }

void ShutdownSignal::attach() {
    if (!state_ || !sender_) return;
    std::lock_guard lock(state_->core->mutex());
    ++state_->senders;
}

void ShutdownSignal::detach() {
    if (!state_) return;
    if (sender_) {
        std::lock_guard lock(state_->core->mutex());
        if (--state_->senders == 0) state_->core->notify_all_locked();
    }
    state_.reset();
    sender_ = false;
}

ShutdownSignal ShutdownSignal::sender() const {
    if (!state_) return {};
    return ShutdownSignal(state_, true);
}

ShutdownSignal ShutdownSignal::receiver() const {
    if (!state_) return {};
    return ShutdownSignal(state_, false);
}

void ShutdownSignal::raise() const {
    if (!state_) return;
    std::lock_guard lock(state_->core->mutex());
    if (state_->raised) return;
    state_->raised = true;
    state_->core->notify_all_locked();
}

bool ShutdownSignal::is_raised() const {
    if (!state_) return false;
    std::lock_guard lock(state_->core->mutex());
    return state_->raised;
}

asio::awaitable<void> ShutdownSignal::wait() const {
    if (!state_) co_return;
    auto state = state_;  // the handle may be moved while we wait
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(state->core->mutex());
            if (state->raised || state->senders == 0) co_return;
            seen = state->core->generation();
        }
        co_await state->core->changed_since(seen);
    }
}

}  // namespace korvanel::async
