/*
 * Works out how many VND one unit of a currency is worth and leaves the answer in the memory cache
 * of an FxService. resolve_fx_rate tries sources from cheapest to least certain and stops at the
 * first usable one: fresh memory entry, fresh stored row, configured rate, the three services, the
 * stale row, then the USD default. Configured, fetched and default rates are written to the store
 * before the cache; rates that came from the store go to the cache alone. cached_fx_rate does no
 * resolving, so a currency has to be resolved before it is read.
 */
#include "runtime/fx.h"

#include <cmath>
#include <future>
#include <limits>

#include "core/decimal.h"
#include "core/net/http_client.h"
#include "core/text.h"
#include "runtime/valuation.h"
#include "store/store.h"

namespace korvanel::runtime {

namespace {

using std::chrono::milliseconds;

// Zero or negative hours give a period of 0 ms, which leaves a rate fresh only within the
// millisecond it was fetched or when its time lies ahead. 24 hours give 86400000 ms.
milliseconds cache_period_from_hours(std::int64_t hours) {
    // A period too long for milliseconds is capped rather than wrapped.
    constexpr std::int64_t max_hours = std::numeric_limits<std::int64_t>::max() / 3600000;
    if (hours <= 0) return milliseconds(0);
    return milliseconds(hours > max_hours ? std::numeric_limits<std::int64_t>::max() : hours * 3600000);
}

// The limit is inclusive: with a one-hour period an age of 3600000 ms is still fresh and 3600001
// ms is not. Both times are floored to milliseconds because stored rates are floored the same way,
// so a rate ages alike whether it comes from memory or the store.
bool is_fresh(const FxService& fx, Instant fetched_at, Instant now) {
    if (fetched_at >= now) return true;
    const auto age = std::chrono::floor<milliseconds>(now) - std::chrono::floor<milliseconds>(fetched_at);
    return age <= fx.cache_period();
}

// Replaces whatever entry the code had. The key must already be upper case, since cached_fx_rate
// upper-cases before it looks up.
Status put_in_cache(FxService& fx, const std::string& code, FxRate rate) {
    KV_TRY(auto guard, fx.cache().lock());
    (*guard)[code] = std::move(rate);
    return ok_status();
}

}  // namespace

FxService::FxService(std::shared_ptr<store::Store> store, std::map<std::string, std::string> configured_rates,
                     std::int64_t cache_hours, FxEndpoints endpoints)
    : store_(std::move(store)),
      cache_period_(cache_period_from_hours(cache_hours)),
      endpoints_(std::move(endpoints)),
      http_(std::make_unique<net::HttpClient>()) {
    // Keys are upper-cased to match the normalized codes used for lookup. If two keys differ only
    // in case, the later one in map order wins: "USD" sorts before "usd", so the rate given for
    // "usd" stays.
    for (auto& [code, rate] : configured_rates) {
        std::string upper = code;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        configured_[upper] = rate;
    }
}

// Defined here, where HttpClient is a complete type; the header only forward-declares it, and the
// unique_ptr cannot destroy an incomplete type.
FxService::~FxService() = default;

FxRate offline_default_rate() { return FxRate{"26000", "offline-default", time::now_utc_precise()}; }

// Upper-cases the code but does not trim it. VND gives "rate_missing:VND" after a resolve too,
// because resolve_fx_rate returns for it without adding an entry. The copy is taken while the lock
// is held, so later cache writes cannot touch it.
Result<FxRate> cached_fx_rate(FxService& fx, std::string_view currency) {
    std::string code(currency);
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    KV_TRY(auto guard, fx.cache().lock());
    auto it = guard->find(code);
    if (it == guard->end()) return Error("rate_missing", "rate_missing:" + code);
    return it->second;
}

Result<std::string> parse_fx_rate_value(const Json& value) {
    if (!value.is_number()) return Error::coded("fx_response_invalid");
    Result<Decimal> rate = Decimal();
    // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and
    // reading one above 9223372036854775807 as int64 would change it.
    if (value.is_number_unsigned()) {
        rate = Decimal::parse(std::to_string(value.get<std::uint64_t>()));
    } else if (value.is_number_integer()) {
        rate = Decimal::from_int64(value.get<std::int64_t>());
    } else {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return Error::coded("fx_response_invalid");
        rate = Decimal::from_double(d);
    }
    // Zero and negative rates are refused here for all three services, so neither can become the
    // value of an event.
    if (!rate.ok() || rate->is_negative() || rate->is_zero()) return Error::coded("fx_response_invalid");
    return rate->to_string();
}

Result<FxRate> parse_fx_latest_response(const Json& body, std::string_view label, Instant now) {
    if (!body.is_object()) return Error::coded("fx_response_invalid");
    auto result = body.find("result");
    if (result == body.end() || !result->is_string() || result->get<std::string>() != "success") {
        return Error::coded("fx_response_invalid");
    }
    auto rates = body.find("rates");
    // The contains check must come before the lookup below: operator[] on a const JSON object
    // requires the key to exist.
    if (rates == body.end() || !rates->is_object() || !rates->contains("VND")) {
        return Error::coded("fx_response_invalid");
    }
    KV_TRY(auto rate, parse_fx_rate_value((*rates)["VND"]));
    // The service's own update time replaces now when it is a usable integer, so age counts from
    // the publication of the rate. With a 24-hour period, a rate published 20 hours ago stays
    // fresh for 4 more hours.
    Instant fetched = now;
    auto updated = body.find("time_last_update_unix");
    if (updated != body.end() && updated->is_number_integer()) {
        const std::int64_t seconds = updated->get<std::int64_t>();
        // Valid dates only: years 0000 to 9999.
        if (seconds >= -62167219200 && seconds <= 253402300799) {
            fetched = Instant(std::chrono::seconds(seconds));
        }
    }
    return FxRate{std::move(rate), std::string(label), fetched};
}

// Expects the table under the lower-case code, as in {"usd": {"vnd": 26000}}. No publication time
// is read from this answer, so its age counts from the fetch.
Result<FxRate> parse_fx_currency_response(const Json& body, std::string_view lower_code, std::string_view label,
                                          Instant now) {
    if (!body.is_object()) return Error::coded("fx_response_invalid");
    auto table = body.find(std::string(lower_code));
    if (table == body.end() || !table->is_object() || !table->contains("vnd")) {
        return Error::coded("fx_response_invalid");
    }
    KV_TRY(auto rate, parse_fx_rate_value((*table)["vnd"]));
    return FxRate{std::move(rate), std::string(label), now};
}

Result<Json> fetch_fx_provider(const net::HttpClient& http, std::string url) {
    net::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers = {{"accept", "application/json"}};
    request.user_agent = "korvanel-native/3.0";
    request.timeout = fx_request_timeout;
    request.connect_timeout = fx_request_timeout;
    request.max_body_bytes = fx_max_response_bytes;
    // With redirects off, a 3xx answer fails the 2xx check below and counts as
    // fx_http_unavailable.
    request.follow_redirects = false;
    request.require_https = true;
    auto response = http.perform(std::move(request));
    if (!response.ok()) {
        // Two client errors keep a meaning of their own; the rest, whatever their cause, become
        // fx_transport_unavailable.
        const std::string& code = response.error().code();
        if (code == "response_too_large") return Error::coded("fx_response_too_large");
        if (code == "response_read_failed") return Error::coded("fx_response_invalid");
        return Error::coded("fx_transport_unavailable");
    }
    if (response->status < 200 || response->status > 299) return Error::coded("fx_http_unavailable");
    auto body = parse_json(response->body);
    if (!body.ok()) return Error::coded("fx_response_invalid");
    return std::move(*body);
}

std::array<Result<FxRate>, 3> fetch_fx_all_providers(FxService& fx, std::string_view code) {
    const std::string upper(code);
    const std::string lower = text::ascii_lower(upper);
    const FxEndpoints& ep = fx.endpoints();
    const net::HttpClient& http = fx.http();
    // Holding http by reference works because futures from std::async wait for their task when
    // destroyed, so no request outlives this call, even on an early exit.
    auto ask = [&http](std::string url) { return fetch_fx_provider(http, std::move(url)); };
    // All three at once: the slowest bounds the wait, not the sum.
    auto latest = std::async(std::launch::async, ask, ep.latest_base + "/v6/latest/" + upper);
    auto currency = std::async(std::launch::async, ask, ep.currency_base + "/v1/currencies/" + lower + ".json");
    auto mirror = std::async(std::launch::async, ask, ep.mirror_base + "/v1/currencies/" + lower + ".json");
    auto latest_body = latest.get();
    auto currency_body = currency.get();
    auto mirror_body = mirror.get();
    const Instant now = time::now_utc_precise();
    auto read_latest = [&]() -> Result<FxRate> {
        if (!latest_body.ok()) return latest_body.error();
        return parse_fx_latest_response(*latest_body, ep.latest_label, now);
    };
    auto read_currency = [&](const Result<Json>& body, const std::string& label) -> Result<FxRate> {
        if (!body.ok()) return body.error();
        return parse_fx_currency_response(*body, lower, label, now);
    };
    // The order is a ranking: resolve_fx_rate takes the first usable result, so the mirror counts
    // only when both others failed.
    return {read_latest(), read_currency(currency_body, ep.currency_label), read_currency(mirror_body, ep.mirror_label)};
}

Status resolve_fx_rate(FxService& fx, std::string_view currency) {
    // Only three ASCII letters ever become a cache key or part of a request path.
    auto normalized = normalize_currency_code(currency);
    if (!normalized) return Error("currency_invalid", "currency_invalid");
    const std::string code = *normalized;
    if (code == "VND") return ok_status();
    const Instant now = time::now_utc_precise();

    {
        // The lock ends with this block, so other currencies can be read during the slow store and
        // network steps. Two callers may therefore resolve the same code at once; the later write
        // to the cache stays.
        KV_TRY(auto guard, fx.cache().lock());
        auto it = guard->find(code);
        if (it != guard->end() && is_fresh(fx, it->second.fetched_at, now)) return ok_status();
    }

    std::optional<FxRate> stale;
    {
        KV_TRY(auto row, store::latest_fx_rate(*fx.store(), code));
        if (row) {
            FxRate stored{row->rate, row->provider, Instant(row->fetched_at)};
            // A row whose time could not be read is never fresh, but its rate is still kept as the
            // stale fallback.
            if (row->fetched_at_valid && is_fresh(fx, stored.fetched_at, now)) {
                stored.provider = "cache:" + row->provider;
                return put_in_cache(fx, code, std::move(stored));
            }
            stale = std::move(stored);
        }
    }

    std::optional<FxRate> chosen;
    // A configured rate spares the network but ranks below a fresh cached or stored one, so a
    // changed configuration shows only once those have aged out.
    if (auto it = fx.configured_rates().find(code); it != fx.configured_rates().end()) {
        chosen = FxRate{it->second, "configured", now};
    } else {
        for (auto& answer : fetch_fx_all_providers(fx, code)) {
            if (answer.ok()) {
                chosen = std::move(*answer);
                break;
            }
        }
        if (!chosen) {
            if (stale) {
                // Used for this event only: not stored again, and not fresh,
                // so the next event asks the services once more.
                stale->provider = "stale-cache:" + stale->provider;
                return put_in_cache(fx, code, std::move(*stale));
            }
            // USD alone has a built-in default, and a stale stored rate is preferred to it. For
            // other codes the error leaves the cache as it was.
            if (code != "USD") return Error("fx_unavailable", "fx_unavailable:" + code);
            chosen = offline_default_rate();
        }
    }
    // Stored first: if the insert fails, the error returns and the cache is not updated.
    // Configured and default rates carry the current time, so once stored they count as fresh for
    // a full cache period.
    KV_TRY_STATUS(store::insert_fx_rate(*fx.store(), code, chosen->rate, chosen->provider,
                                        std::chrono::floor<milliseconds>(chosen->fetched_at)));
    return put_in_cache(fx, code, std::move(*chosen));
}

}  // namespace korvanel::runtime
