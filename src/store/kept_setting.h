// A settings document kept as last read and parsed, for readers on a hot
// road (every donation asks for the alert, music and spin wheel settings):
// while the store's settings generation stands still nothing is read, and
// an unchanged text is not parsed again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/guarded.h"
#include "store/store.h"

namespace korvanel::store {

template <class T>
class KeptSetting {
public:
    explicit KeptSetting(std::string poisoned_message) : memo_(std::move(poisoned_message)) {}

    // The value kept for the session, when nothing may have changed since it
    // was read; null otherwise.
    std::shared_ptr<const T> kept(std::string_view session_id) {
        const std::uint64_t generation = settings_generation();
        auto guard = memo_.lock();
        if (!guard.ok()) return nullptr;
        const Memo& memo = **guard;
        if (memo.value && memo.generation == generation && memo.session_id == session_id) return memo.value;
        return nullptr;
    }

    // A read that follows every write: the generation is taken before the
    // text, and a write raises it only after its statement, so a value kept
    // under a generation never predates a write that generation has not yet
    // counted. load_text() -> Result<std::optional<std::string>>;
    // read(const std::optional<std::string>&) -> Result<T>. A failed read is
    // not kept: it fails again at the next call.
    template <class TextFn, class ReadFn>
    Result<std::shared_ptr<const T>> read(std::string_view session_id, TextFn load_text, ReadFn read) {
        if (auto value = kept(session_id)) return value;
        const std::uint64_t generation = settings_generation();
        KV_TRY(std::optional<std::string> text, load_text());
        std::shared_ptr<const T> value;
        if (auto guard = memo_.lock(); guard.ok()) {
            const Memo& memo = **guard;
            if (memo.value && memo.text == text && memo.session_id == session_id) value = memo.value;
        }
        if (!value) {
            KV_TRY(auto read_value, read(text));
            value = std::make_shared<const T>(std::move(read_value));
        }
        if (auto guard = memo_.lock(); guard.ok()) {
            Memo& memo = **guard;
            memo.generation = generation;
            memo.session_id = std::string(session_id);
            memo.text = std::move(text);
            memo.value = value;
        }
        return value;
    }

private:
    struct Memo {
        std::uint64_t generation = 0;
        std::string session_id;
        std::optional<std::string> text;
        std::shared_ptr<const T> value;
    };
    Guarded<Memo> memo_;
};

}  // namespace korvanel::store
