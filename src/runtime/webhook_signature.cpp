#include "runtime/webhook_signature.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/text.h"

namespace korvanel::runtime {

namespace {

std::vector<std::string> header_items(std::string_view header) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const auto comma = header.find(',', start);
        items.push_back(text::trim_unicode(header.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

// "+12", "-3", "007": optional sign then digits only, within 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed as unsigned magnitude so that the most negative value fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > max_positive + 1) return std::nullopt;
        return magnitude == max_positive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max_positive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// |a - b| <= limit without overflow for any two 64-bit values.
bool within(std::int64_t a, std::int64_t b, std::int64_t limit) {
    const __int128 diff = static_cast<__int128>(a) - static_cast<__int128>(b);
    return (diff < 0 ? -diff : diff) <= static_cast<__int128>(limit);
}

}  // namespace

std::optional<GankSignatureMatch> check_gank_signature(std::string_view body, std::string_view header_value,
                                                       std::string_view secret, std::int64_t tolerance_seconds,
                                                       std::int64_t now_unix_millis) {
    const auto items = header_items(header_value);
    const auto stamp = std::find_if(items.begin(), items.end(), [](const std::string& i) { return i.starts_with("t="); });
    if (stamp == items.end()) return std::nullopt;
    const auto signed_at = signed_decimal(std::string_view(*stamp).substr(2));
    if (!signed_at) return std::nullopt;
    if (!within(now_unix_millis / 1000, *signed_at, tolerance_seconds)) return std::nullopt;

    // The signed text uses the number as it prints, not as the header wrote it.
    std::string signed_text = std::to_string(*signed_at);
    signed_text += '.';
    signed_text.append(body);
    std::string mac = crypto::hmac_sha256(secret, signed_text);

    bool matched = false;
    for (const auto& item : items) {
        if (!item.starts_with("v1=")) continue;
        const std::string_view hex = std::string_view(item).substr(3);
        if (hex.size() != 2 * crypto::sha256_size) continue;
        auto candidate = hex_decode(hex);
        if (!candidate.ok()) continue;
        // Every candidate is compared in full; no early exit on a match either.
        matched = crypto::constant_time_equals(candidate.value(), mac) || matched;
    }
    if (!matched) return std::nullopt;
    return GankSignatureMatch{*signed_at, std::move(mac)};
}

void AcceptedSignatures::expire_locked(std::int64_t tolerance_seconds, std::int64_t now_seconds) {
    // Whether an entry is inside the window changes only with the second, so
    // the whole list is looked at once a second, not at every delivery (a
    // burst of deliveries otherwise walked thousands of entries each).
    if (expired_at_ && expired_at_->first == now_seconds && expired_at_->second == tolerance_seconds) return;
    expired_at_ = std::pair{now_seconds, tolerance_seconds};
    std::erase_if(order_, [&](const Entry& e) {
        if (within(now_seconds, e.signed_at_seconds, tolerance_seconds)) return false;
        macs_.erase(e.mac);
        return true;
    });
}

bool AcceptedSignatures::remember(const GankSignatureMatch& match, std::int64_t tolerance_seconds,
                                  std::int64_t now_unix_millis) {
    std::lock_guard lock(mutex_);
    expire_locked(tolerance_seconds, now_unix_millis / 1000);
    if (macs_.contains(match.mac)) return false;
    if (capacity_ == 0) return true;
    while (order_.size() >= capacity_) {
        macs_.erase(order_.front().mac);
        order_.pop_front();
    }
    order_.push_back(Entry{match.mac, match.signed_at_seconds});
    macs_.insert(match.mac);
    return true;
}

void AcceptedSignatures::forget(const std::string& mac) {
    std::lock_guard lock(mutex_);
    if (macs_.erase(mac) == 0) return;
    std::erase_if(order_, [&](const Entry& e) { return e.mac == mac; });
}

std::size_t AcceptedSignatures::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

}  // namespace korvanel::runtime
