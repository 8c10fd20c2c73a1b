/*
 * Keeps a process-wide set of credential strings and replaces them in text. Values are trimmed,
 * checked for length and stored under a mutex, either in a lasting list or in a named slot whose
 * contents are replaced as a whole. Each change that matters rebuilds one immutable list and swaps
 * it in atomically, so scrubbing works from a single consistent snapshot without taking the mutex.
 */
#include "core/known_secrets.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace korvanel::known_secrets {

namespace {

// Readers take the snapshot without a lock: every log line asks for it.
struct Registry {
    std::mutex write_mutex;
    std::vector<std::string> lasting;  // under write_mutex
    std::map<std::string, std::vector<std::string>, std::less<>> slots;  // under write_mutex
    std::atomic<std::shared_ptr<const std::vector<std::string>>> values{
        std::make_shared<const std::vector<std::string>>()};
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: logging may run during static teardown
    return *r;
}

std::string_view trimmed(std::string_view v) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

bool keeps(std::string_view v) { return v.size() >= kMinBytes && v.size() <= kMaxBytes; }

// Under write_mutex: the lasting values and every slot's, distinct, longest first.
void publish(Registry& r) {
    std::vector<std::string> all = r.lasting;
    for (const auto& [slot, values] : r.slots) {
        for (const auto& v : values) {
            if (std::find(all.begin(), all.end(), v) == all.end()) all.push_back(v);
        }
    }
    // With "abcdefgh" replaced before "abcdefghij", the longer value would leave "[redacted]ij"
    // behind.
    std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A reader still holding the previous list keeps it alive through its own shared_ptr.
    r.values.store(std::make_shared<const std::vector<std::string>>(std::move(all)));
}

template <class Range>
void add_all(const Range& values) {
    Registry& r = registry();
    std::lock_guard lock(r.write_mutex);
    bool changed = false;
    for (std::string_view raw : values) {
        const std::string_view v = trimmed(raw);
        if (!keeps(v) || std::find(r.lasting.begin(), r.lasting.end(), v) != r.lasting.end()) continue;
        // The bound counts lasting values only, not slot values; those added before the break are
        // still published below.
        if (r.lasting.size() >= kMaxValues) break;
        r.lasting.emplace_back(v);
        changed = true;
    }
    if (changed) publish(r);
}

}  // namespace

void remember(std::initializer_list<std::string_view> values) { add_all(values); }
void remember(const std::vector<std::string>& values) { add_all(values); }

void remember_in_slot(std::string_view slot, std::initializer_list<std::string_view> values) {
    std::vector<std::string> kept;
    for (std::string_view raw : values) {
        const std::string_view v = trimmed(raw);
        if (keeps(v)) kept.emplace_back(v);
    }
    Registry& r = registry();
    std::lock_guard lock(r.write_mutex);
    auto it = r.slots.find(slot);
    if (it == r.slots.end()) it = r.slots.emplace(std::string(slot), std::vector<std::string>()).first;
    // Also taken when a new slot gets no keepable value. For an existing slot, an empty result
    // clears it, though a value also held elsewhere stays published.
    if (it->second == kept) return;
    it->second = std::move(kept);
    publish(r);
}

std::shared_ptr<const std::vector<std::string>> current() { return registry().values.load(); }

std::string scrub(std::string_view text) {
    const auto values = current();
    std::string out(text);
    for (const std::string& v : *values) {
        // The search resumes after the inserted marker, so a value such as "redacted", which the
        // marker itself contains, cannot match there again and loop forever.
        for (std::size_t at = out.find(v); at != std::string::npos; at = out.find(v, at + kMarker.size())) {
            out.replace(at, v.size(), kMarker);
        }
    }
    return out;
}

void forget_all_for_tests() {
    Registry& r = registry();
    std::lock_guard lock(r.write_mutex);
    r.lasting.clear();
    r.slots.clear();
    publish(r);
}

}  // namespace korvanel::known_secrets
