#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "engine_fixture.h"
#include "harness/harness.h"
#include "runtime/fx.h"
#include "store/sqlite.h"

namespace korvanel::runtime {
namespace {

using namespace std::chrono_literals;

// Tests fill this by position as status, body, headers, delay, so the order of the fields matters.
struct StandInAnswer {
    int status = 200;
    std::string body;
    net::HeaderList headers;
    std::chrono::milliseconds delay{0};
};

// The three rate services on one loopback HTTPS server, routed by the Host
// header; answers are set per test and every request is remembered.
class TlsStandIn {
public:
    explicit TlsStandIn(const std::vector<std::string>& hosts)
        : hosts_(hosts),
          ca_(root_.path()),
          server_(ca_.issue(hosts), [this](const korvanel::testing::StandInRequest& r) { return serve(r); }) {}

    std::uint16_t port() const { return server_.port(); }
    std::string ca_file() const { return ca_.ca_file().string(); }
    std::string resolve_list() const {
        std::string out;
        for (const auto& h : hosts_) out += (out.empty() ? "" : ",") + h + ":" + std::to_string(port()) + ":127.0.0.1";
        return out;
    }
    // A second answer for the same host and path replaces the first. The key has the form
    // "fx-latest.test /v6/latest/USD", the same as serve() builds from a request.
    void set(const std::string& host, const std::string& path, StandInAnswer a) {
        std::lock_guard lock(mutex_);
        routes_[host + " " + path] = std::move(a);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        routes_.clear();
        seen_.clear();
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Finds the answer by Host header and target. The port is cut from the header, so
    // "fx-latest.test:4433" matches the plain name used in set(). The comparison expects header
    // names in lower case.
    korvanel::testing::StandInResponse serve(const korvanel::testing::StandInRequest& r) {
        std::string host;
        for (const auto& [name, value] : r.headers) {
            if (name == "host") host = value.substr(0, value.find(':'));
        }
        const std::string key = host + " " + r.target;
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so a request without a set answer, which gets a 404, still
        // shows up in requests().
        seen_.push_back(key);
        auto it = routes_.find(key);
        if (it == routes_.end()) return {404, {}, "{}"};
        korvanel::testing::StandInResponse out(it->second.status, it->second.headers, it->second.body);
        out.delay = it->second.delay;
        return out;
    }

    std::vector<std::string> hosts_;
    korvanel::testing::TempRoot root_;
    korvanel::testing::TestCa ca_;
    std::mutex mutex_;
    std::map<std::string, StandInAnswer> routes_;
    std::vector<std::string> seen_;
    // Declared last because members are built in order and destroyed in reverse: the handler uses
    // the mutex, the routes and the log, which must exist before the server starts and until it
    // has gone. It also needs ca_ for its certificate.
    korvanel::testing::HttpsStandIn server_;
};

// The .test ending is reserved and never resolves publicly, so these names lead somewhere only
// through the resolve list.
constexpr const char* kLatest = "fx-latest.test";
constexpr const char* kCurrency = "fx-currency.test";
constexpr const char* kMirror = "fx-mirror.test";

class FxTest : public testing::EngineStoreTest {
protected:
    // The variables must be set before a service makes its first request. The server is made once
    // for the suite, and its port stays the same for all tests in it.
    static void SetUpTestSuite() {
        stand_in_ = new TlsStandIn({kLatest, kCurrency, kMirror});
        ::setenv("KORVANEL_TEST_RESOLVE", stand_in_->resolve_list().c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", stand_in_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete stand_in_;
        stand_in_ = nullptr;
    }
    void SetUp() override {
        EngineStoreTest::SetUp();
        stand_in_->clear();
    }

    // Each call gives a service with nothing in memory over the same store_, so calling it twice
    // in a test acts like a restart. The port is known only at run time and goes into each base
    // address. The mirror's base has a path of its own, which is why its requests start with
    // /npm/currency-api@latest.
    std::unique_ptr<FxService> service(std::map<std::string, std::string> configured = {}) {
        const std::string port = ":" + std::to_string(stand_in_->port());
        FxEndpoints ep;
        ep.latest_base = std::string("https://") + kLatest + port;
        ep.currency_base = std::string("https://") + kCurrency + port;
        ep.mirror_base = std::string("https://") + kMirror + port + "/npm/currency-api@latest";
        return std::make_unique<FxService>(store_, std::move(configured), 6, ep);
    }

    static void answer(const char* host, const std::string& path, StandInAnswer a) { stand_in_->set(host, path, std::move(a)); }
    static StandInAnswer ok(std::string body) { return StandInAnswer{200, std::move(body), {}, {}}; }
    static StandInAnswer failing() { return StandInAnswer{500, "{}", {}, {}}; }

    std::int64_t stored_rows() {
        auto n = store_->connection([](store::Db& db) -> Result<std::int64_t> {
            KV_TRY(auto st, db.prepare("SELECT COUNT(*) FROM fx_rates"));
            KV_TRY(bool row, st.step());
            return row ? st.column_int64(0) : 0;
        });
        // A failed query gives -1, which no expected row count can equal, so the comparison in the
        // test fails.
        return n.ok() ? *n : -1;
    }

    static TlsStandIn* stand_in_;
};

TlsStandIn* FxTest::stand_in_ = nullptr;

TEST_F(FxTest, LatestServiceRateIsCachedUnderTheUpperCaseCode) {
    answer(kLatest, "/v6/latest/USD",
           ok(R"({"result":"success","time_last_update_unix":1735689600,"rates":{"VND":25950.5}})"));
    auto fx = service();
    // The lower-case code is deliberate: the rate must be found under "USD" afterwards.
    ASSERT_TRUE(resolve_fx_rate(*fx, "usd").ok());
    auto rate = cached_fx_rate(*fx, "USD");
    ASSERT_TRUE(rate.ok());
    EXPECT_EQ(rate->rate, "25950.5");
    EXPECT_EQ(rate->provider, fx->endpoints().latest_label);
    // The instant comes from time_last_update_unix in the answer, not from the local clock:
    // 1735689600 is midnight UTC at the start of 2025.
    EXPECT_EQ(format_instant(rate->fetched_at), "2025-01-01T00:00:00Z");
    EXPECT_EQ(stored_rows(), 1);
    auto seen = stand_in_->requests();
    // Sorted because the order of arrival is not part of the check. All three services are asked
    // even though the first has a usable rate; the other two answer 404 here. The latest service
    // gets the code in upper case, the others in lower case.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"fx-currency.test /v1/currencies/usd.json", "fx-latest.test /v6/latest/USD",
                                              "fx-mirror.test /npm/currency-api@latest/v1/currencies/usd.json"}));
}

TEST_F(FxTest, FirstUsableAnswerInServiceOrderWins) {
    // Has a VND rate, but the result is not "success", so the rate of 1 must be passed over. With
    // the second answer unusable too, the mirror's 27000.25 is the first that counts.
    answer(kLatest, "/v6/latest/EUR", ok(R"({"result":"error","rates":{"VND":1}})"));
    answer(kCurrency, "/v1/currencies/eur.json", ok(R"({"eur":{"vnd":"28000"}})"));  // a string: unusable
    answer(kMirror, "/npm/currency-api@latest/v1/currencies/eur.json", ok(R"({"eur":{"vnd":27000.25}})"));
    auto fx = service();
    ASSERT_TRUE(resolve_fx_rate(*fx, "EUR").ok());
    auto rate = cached_fx_rate(*fx, "EUR");
    EXPECT_EQ(rate->rate, "27000.25");
    EXPECT_EQ(rate->provider, fx->endpoints().mirror_label);
}

TEST_F(FxTest, EveryServiceFailingFallsBackByCurrency) {
    // The services fail in three different ways: a redirect, a body of 614402 bytes that holds no
    // rate, and a status 500.
    answer(kLatest, "/v6/latest/USD", StandInAnswer{302, "{}", {{"Location", "https://elsewhere.test/"}}, {}});
    answer(kCurrency, "/v1/currencies/usd.json", ok(std::string(600 * 1024, ' ') + "{}"));
    answer(kMirror, "/npm/currency-api@latest/v1/currencies/usd.json", failing());
    auto fx = service();
    ASSERT_TRUE(resolve_fx_rate(*fx, "USD").ok());
    EXPECT_EQ(cached_fx_rate(*fx, "USD")->provider, "offline-default");
    EXPECT_EQ(cached_fx_rate(*fx, "USD")->rate, "26000");
    EXPECT_EQ(stored_rows(), 1);
    // Empties the request log as well, so the next check sees only what the second resolve sends.
    stand_in_->clear();
    ASSERT_TRUE(resolve_fx_rate(*fx, "USD").ok());
    EXPECT_TRUE(stand_in_->requests().empty()) << "the offline default stays fresh for the cache period";

    // EUR has no offline default, so the resolve itself fails and nothing is cached. The two calls
    // report this with different messages: fx_unavailable from the resolve, rate_missing from the
    // cache read.
    auto eur = resolve_fx_rate(*fx, "EUR");
    ASSERT_FALSE(eur.ok());
    EXPECT_EQ(eur.error().message(), "fx_unavailable:EUR");
    EXPECT_EQ(cached_fx_rate(*fx, "EUR").error().message(), "rate_missing:EUR");
}

TEST_F(FxTest, OldStoredRateIsUsedStaleWhenServicesFail) {
    // Seven hours is past the period in which this service takes a stored rate as fresh, so the
    // services are asked first. No answers are set, they return 404, and the old row is used with
    // "stale-cache:" put before its provider.
    ASSERT_TRUE(store::insert_fx_rate(*store_, "EUR", "27500", "fx-latest.test",
                                      time::now_utc() - std::chrono::hours(7)).ok());
    auto fx = service();
    ASSERT_TRUE(resolve_fx_rate(*fx, "EUR").ok());
    EXPECT_EQ(cached_fx_rate(*fx, "EUR")->provider, "stale-cache:fx-latest.test");
    EXPECT_EQ(stored_rows(), 1) << "a stale rate is not stored again";
    stand_in_->clear();
    ASSERT_TRUE(resolve_fx_rate(*fx, "EUR").ok());
    EXPECT_FALSE(stand_in_->requests().empty()) << "a stale rate is not fresh: the services are asked again";
}

TEST_F(FxTest, ConfiguredRateIsStoredAndComesBackFromTheTable) {
    // The configured key "eur" is matched to EUR whatever its case. This service lives only for
    // the one statement, so the 28000 seen below can come only from the table.
    ASSERT_TRUE(resolve_fx_rate(*service({{"eur", "28000"}}), "EUR").ok());
    EXPECT_TRUE(stand_in_->requests().empty());
    // The stored 28000 wins over the newly configured 29000, and the provider shows both steps:
    // read from the cache, first stored as configured.
    auto restarted = service({{"EUR", "29000"}});
    ASSERT_TRUE(resolve_fx_rate(*restarted, "EUR").ok());
    EXPECT_EQ(cached_fx_rate(*restarted, "EUR")->provider, "cache:configured");
    EXPECT_EQ(cached_fx_rate(*restarted, "EUR")->rate, "28000");
}

TEST_F(FxTest, StalledServiceEndsWithinTheRequestLimit) {
    // The first service holds its answer back for 30 seconds while the second has a usable rate at
    // once. The resolve must give up on the first at the request timeout; the two extra seconds
    // are slack for the remaining work.
    answer(kLatest, "/v6/latest/USD", StandInAnswer{200, "{}", {}, 30s});
    answer(kCurrency, "/v1/currencies/usd.json", ok(R"({"usd":{"vnd":25500}})"));
    auto fx = service();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(resolve_fx_rate(*fx, "USD").ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, fx_request_timeout + 2s);
    EXPECT_EQ(cached_fx_rate(*fx, "USD")->rate, "25500");
}

TEST_F(FxTest, CurrencyCodesOtherThanThreeLettersNeverReachAService) {
    auto fx = service();
    // Three bytes are not enough: "../" has the right length but no letters and would change the
    // request path, and "U D" contains a space. The last code is U with umlaut followed by SD,
    // three characters but four bytes in UTF-8.
    for (const char* code : {"../", "US", "USDT", "U D", "\xC3\x9C" "SD"}) {
        auto st = resolve_fx_rate(*fx, code);
        ASSERT_FALSE(st.ok()) << code;
        EXPECT_EQ(st.error().code(), "currency_invalid");
    }
    EXPECT_TRUE(stand_in_->requests().empty());
    // VND is the currency the rates are expressed in, so it resolves although no service has an
    // answer set.
    EXPECT_TRUE(resolve_fx_rate(*fx, "VND").ok());
}

TEST(FxAnswers, RateValues) {
    // A usable value is a JSON number above zero and comes back as decimal text. 0.1 must stay
    // "0.1" without the digits of its binary form, and 26000 gets no decimal point. The quoted
    // "26000" is a string and is refused, though its digits are fine.
    const struct {
        const char* json;
        const char* rate;  // nullptr: unusable
    } cases[] = {{"25950.5", "25950.5"}, {"26000", "26000"}, {"0", nullptr}, {"-1.5", nullptr},
                 {"\"26000\"", nullptr}, {"null", nullptr},  {"0.1", "0.1"}};
    for (const auto& c : cases) {
        auto rate = parse_fx_rate_value(Json::parse(c.json));
        if (c.rate == nullptr) {
            EXPECT_FALSE(rate.ok()) << c.json;
        } else {
            ASSERT_TRUE(rate.ok()) << c.json;
            EXPECT_EQ(*rate, c.rate);
        }
    }
}

}  // namespace
}  // namespace korvanel::runtime
