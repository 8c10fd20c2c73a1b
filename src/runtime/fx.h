// Exchange rates against VND: a memory cache in the runtime, the stored rates
// of fx_rates, the rates configured in FX_RATES_JSON, three public rate
// services asked over HTTPS, a stale stored rate as a last resort and an
// offline default for USD. resolve_fx_rate fills the cache for one currency
// before an event is valued; the valuation only reads the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/guarded.h"
#include "core/time.h"
#include "engine_records/money_event.h"

namespace korvanel::net {
class HttpClient;
}
namespace korvanel::store {
class Store;
}

namespace korvanel::runtime {

struct FxRate {
    std::string rate;      // VND for one unit, decimal text
    std::string provider;  // a service label, "configured", "cache:...", "stale-cache:...", "offline-default"
    Instant fetched_at{};
};

// Where the three rate services live. The defaults are the public services;
// tests point them at a loopback stand-in.
struct FxEndpoints {
    std::string latest_base = "https://open.er-api.com";             // + "/v6/latest/" + CUR
    std::string currency_base = "https://latest.currency-api.pages.dev";  // + "/v1/currencies/" + cur + ".json"
    std::string mirror_base = "https://cdn.jsdelivr.net/npm/@fawazahmed0/currency-api@latest";  // + "/v1/currencies/..."
    std::string latest_label = "open.er-api.com";
    std::string currency_label = "currency-api.pages.dev";
    std::string mirror_label = "cdn.jsdelivr.net";
};

// Answers larger than this are refused.
inline constexpr std::size_t fx_max_response_bytes = 524288;
// Whole-request limit for one service.
inline constexpr std::chrono::seconds fx_request_timeout{4};

class FxService {
public:
    FxService(std::shared_ptr<store::Store> store, std::map<std::string, std::string> configured_rates,
              std::int64_t cache_hours, FxEndpoints endpoints = {});
    ~FxService();
    FxService(const FxService&) = delete;
    FxService& operator=(const FxService&) = delete;

    const std::shared_ptr<store::Store>& store() const { return store_; }
    Guarded<std::map<std::string, FxRate>>& cache() { return cache_; }
    const std::map<std::string, std::string>& configured_rates() const { return configured_; }
    std::chrono::milliseconds cache_period() const { return cache_period_; }
    const FxEndpoints& endpoints() const { return endpoints_; }
    net::HttpClient& http() { return *http_; }

private:
    std::shared_ptr<store::Store> store_;
    Guarded<std::map<std::string, FxRate>> cache_{"fx lock poisoned"};
    std::map<std::string, std::string> configured_;
    std::chrono::milliseconds cache_period_;
    FxEndpoints endpoints_;
    std::unique_ptr<net::HttpClient> http_;
};

// Brings the memory cache up to date for one currency (nothing for VND).
// Blocking (store reads and up to three HTTPS requests of at most 4 s, asked
// at the same time): callers on the io threads run it on the blocking pool.
// Errors: "currency_invalid" (not three ASCII letters after trimming), the
// store's, or "fx_unavailable:" followed by the code.
Status resolve_fx_rate(FxService& fx, std::string_view currency);

// A copy of the cached rate for the upper-cased code, whatever its age.
// Errors: "fx lock poisoned", "rate_missing:" followed by the code.
Result<FxRate> cached_fx_rate(FxService& fx, std::string_view currency);

// {"26000", "offline-default", now}.
FxRate offline_default_rate();

// The three services asked at the same time, in the order latest-rates,
// currency service, mirror; each result is a rate or the service's error.
std::array<Result<FxRate>, 3> fetch_fx_all_providers(FxService& fx, std::string_view code);

// One service's answer: its JSON, or "fx_transport_unavailable",
// "fx_http_unavailable", "fx_response_too_large", "fx_response_invalid".
Result<Json> fetch_fx_provider(const net::HttpClient& http, std::string url);

// Readers of the answers; "fx_response_invalid" when unusable.
Result<FxRate> parse_fx_latest_response(const Json& body, std::string_view label, Instant now);
Result<FxRate> parse_fx_currency_response(const Json& body, std::string_view lower_code,
                                          std::string_view label, Instant now);
// A finite JSON number above 0 as the nearest short decimal text.
Result<std::string> parse_fx_rate_value(const Json& value);

}  // namespace korvanel::runtime
