/*
 * Reads a price from its display text, then uses the optional machine-readable fields only as a
 * cross-check: they can refuse the price but never supply or correct it.
 */
#include "connectors/youtube_web/money.h"

#include "chat/money_text.h"
#include "connectors/youtube_web/text.h"
#include "core/text.h"

namespace korvanel::connectors::youtube_web::money {

namespace {

constexpr std::size_t kMaxShownBytes = 128;

std::optional<std::string> web_currency(std::string_view symbol) {
    return chat::currency_code_of(symbol, chat::MoneyTextSource::youtube_web);
}

}  // namespace

std::optional<Amount> parse_amount(const Json& renderer) {
    const auto shown = message_text(member(&renderer, "purchaseAmountText"));
    if (!shown || shown->size() > kMaxShownBytes) return std::nullopt;
    // The page always shows a symbol or a code: a bare number has no currency.
    const auto parts = chat::split_paid_text(*shown);
    if (!parts || parts->marker.empty()) return std::nullopt;
    auto currency = web_currency(parts->marker);
    if (!currency) return std::nullopt;
    // The currency has to be settled first, because the amount is read under the rules for that
    // currency.
    auto amount = chat::parse_paid_amount(parts->amount_text, *currency);
    if (!amount) return std::nullopt;

    if (const Json* code = member(&renderer, "currency")) {
        if (!code->is_string() || code->get_ref<const std::string&>().size() != 3) return std::nullopt;
        // Both sides go through the same lookup, so resolved codes are compared and not spellings.
        if (web_currency(code->get_ref<const std::string&>()) != currency) return std::nullopt;
    }
    if (const Json* micros = member(&renderer, "amountMicros")) {
        if (!micros->is_string()) return std::nullopt;
        const auto& m = micros->get_ref<const std::string&>();
        if (m.empty() || !text::all_ascii_digits(m)) return std::nullopt;
        // Millionths by moving the point six places: exact, whatever the length.
        std::string padded = std::string(m.size() < 7 ? 7 - m.size() : 0, '0') + m;
        padded.insert(padded.size() - 6, ".");
        const auto from_micros = chat::normalize_positive_amount(padded);
        // This compares texts, so both amounts must be in the same normalized form: "1.990000" has
        // to come back as "1.99" to match.
        if (!from_micros || *from_micros != *amount) return std::nullopt;
    }
    return Amount{std::move(*amount), std::move(*currency)};
}

}  // namespace korvanel::connectors::youtube_web::money
