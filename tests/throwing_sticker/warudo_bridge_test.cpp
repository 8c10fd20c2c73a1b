// The Warudo bridge client against the loopback bridge stand-in: the pairing
// key and the greeting, the status refresh and what it copies into the
// state, throws with their media and by reference, pipelining bounds,
// completion and the watchdog; and the media step of a throw's preparation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/net/websocket_client.h"
#include "state_fixture.h"
#include "store/store.h"
#include "throwing_sticker/contact/outline.h"
#include "throwing_sticker/impact_effect/art.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/warudo/bridge_client.h"
#include "throwing_sticker/warudo/media_job.h"
#include "warudo_stand_in.h"

namespace korvanel::throwing_sticker::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every pixel gets the same colour and the given alpha, so alpha 0 makes a picture with no visible
// pixel at all. The width is widened to size_t before multiplying, which keeps the byte count out
// of 32-bit arithmetic.
media::Rgba blank(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
    media::Rgba image;
    image.width = w;
    image.height = h;
    image.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = 200;
        image.pixels[i + 3] = alpha;
    }
    return image;
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed encode is recorded
// with EXPECT_TRUE and the caller goes on with an empty string.
std::string png(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
    auto encoded = media::encode_png(blank(w, h, alpha));
    EXPECT_TRUE(encoded.ok());
    return encoded.ok() ? **encoded : std::string();
}

class WarudoBridgeTest : public StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        settings_.software = AvatarSoftware::warudo;
        settings_.warudo_port = bridge_.port();
    }

    // Runs one coroutine to its end; the clients live on the fixture's one
    // context between runs.
    template <class F>
    void run(F body) {
        // The flag is set only after body has finished, so a body that is still waiting when the
        // 20 seconds are over fails the assertion below instead of hanging the test. The closure
        // stays in this frame because the coroutine uses its captures while it runs.
        bool done = false;
        auto wrapped = [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        };
        asio::co_spawn(io_, wrapped(), asio::detached);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < until) {
            // An io_context that has run out of work is stopped, and run_one_for would then return
            // at once. Restarting it before each step lets one context serve many run() calls,
            // which connections kept open between calls depend on.
            io_.restart();
            io_.run_one_for(100ms);
        }
        ASSERT_TRUE(done);
    }

    std::string make_key() {
        auto key = warudo::pairing_key(*state_, true);
        EXPECT_TRUE(key.ok());
        bridge_.script([&](auto& s) { s.key = *key; });
        return *key;
    }

    Result<warudo::WarudoClient> connect() {
        // The optional gives the coroutine a place to put its result, since a Result has to be
        // built from an actual outcome. It is moved out because the client inside owns the
        // connection.
        std::optional<Result<warudo::WarudoClient>> out;
        run([&]() -> asio::awaitable<void> {
            auto connecting = warudo::connect(settings_, *state_);
            out.emplace(co_await std::move(connecting));
        });
        return std::move(*out);
    }

    Status refresh(warudo::WarudoClient& client) {
        Status out = ok_status();
        run([&]() -> asio::awaitable<void> {
            auto refreshing = warudo::refresh_status(client, *state_, settings_);
            out = co_await std::move(refreshing);
        });
        return out;
    }

    // Recording the "preparing" stage does not open a flight: the missing-capability test calls
    // this and still finds flight() null. The lock is held while the trace is changed and is
    // released on return, before the request is sent.
    ThrowRequest prepared_request() {
        ThrowRequest r = request();
        auto d = state_->lock();
        preparation::record_stage(d->trace, r, "preparing", "", {}, false, state_->trace_clock());
        return r;
    }

    Status throw_one(warudo::WarudoClient& client, const ThrowRequest& r, std::shared_ptr<const std::string> media,
                     bool mesh = false) {
        Status out = ok_status();
        run([&]() -> asio::awaitable<void> {
            warudo::ThrowMedia given{media, mesh};
            auto sending = warudo::send_throw(client, *state_, r, settings_, std::move(given), true);
            out = co_await std::move(sending);
        });
        return out;
    }

    const Json* flight(std::size_t back = 0) {
        // Counts back from the newest flight: with two flights, back 0 gives index 1 and back 1
        // gives index 0, while back 2 gives null. Take the pointer afresh after each send or
        // refresh, as those can change the list it points into.
        auto& flights = state_->lock()->trace.flights;
        return flights.size() > back ? &flights[flights.size() - 1 - back] : nullptr;
    }

    asio::io_context io_;
    ThrowingStickerSettings settings_;
    korvanel::testing::WarudoStandIn bridge_;
};

TEST_F(WarudoBridgeTest, WithoutAStoredKeyNoSocketIsOpened) {
    auto client = connect();
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().code(), "warudo_setup_required");
    // Zero connections proves that the missing key was noticed before dialling, and not through a
    // refusal by the bridge.
    EXPECT_EQ(bridge_.connections(), 0u);
}

TEST_F(WarudoBridgeTest, TheKeyIsMadeOnceSealedAndAnUppercaseStoredKeyIsUsedAsItIs) {
    const std::string key = make_key();
    EXPECT_EQ(key.size(), 64u);
    // Asking for creation a second time must return the same key. A new one would no longer match
    // the key already written into an installed plug-in.
    auto again = warudo::pairing_key(*state_, true);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, key);
    auto stored = store::get_setting_text(*store_, warudo::kPairingSettingsKey);
    ASSERT_TRUE(stored.ok() && *stored);
    // The setting must not contain the key in readable form.
    EXPECT_EQ((*stored)->find(key), std::string::npos);

    // The key is sealed and stored by hand, because the generated one cannot be relied on to
    // contain capital letters. Passing false then reads it without asking for a new one, and the
    // comparison shows that the letters are not lowered on the way.
    const std::string upper(64, 'F');
    auto sealed = runtime::connectors::encrypt_stored_token(state_->sealing_key(), upper);
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(store::put_setting_text(*store_, warudo::kPairingSettingsKey, write_sorted(Json(*sealed))).ok());
    auto read = warudo::pairing_key(*state_, false);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, upper);
}

TEST_F(WarudoBridgeTest, ConnectsWithTheBearerKeyAndNoOriginAndReadsTheCapabilities) {
    const std::string key = make_key();
    // The entry is removed, not set to false, to show that a capability the bridge does not
    // mention counts as absent. This has to happen before connect(), which is where the
    // capabilities are read.
    bridge_.script([](auto& s) { s.capabilities.erase("explosionAudio"); });
    auto client = connect();
    ASSERT_TRUE(client.ok()) << client.error().message();
    bool bearer = false, origin = false;
    // All headers are scanned without stopping early, since the absence of Origin can be shown
    // only by looking at every one.
    for (const auto& [name, value] : bridge_.last_headers()) {
        if (name == "Authorization" && value == "Bearer " + key) bearer = true;
        if (name == "Origin") origin = true;
    }
    EXPECT_TRUE(bearer);
    EXPECT_FALSE(origin);
    EXPECT_TRUE(client->capabilities.pipelined_throws);
    EXPECT_TRUE(client->capabilities.body_reaction);
    EXPECT_FALSE(client->capabilities.explosion_audio);

    // A second owner is refused while the first is connected.
    auto second = connect();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code(), "warudo_busy");
}

TEST_F(WarudoBridgeTest, AWrongKeyOrAnotherProtocolIsNotAWorkingBridge) {
    make_key();
    bridge_.script([](auto& s) { s.key = std::string(64, 'b'); });
    auto wrong = connect();
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().code(), "warudo_disconnected");
    // 1008 is the WebSocket close code for a policy violation. Comparing the whole list also
    // checks that one close was sent and no other.
    EXPECT_EQ(bridge_.closes_sent(), std::vector<int>{1008});

    // Puts the right key back first. Otherwise the next connection would fail on the key again and
    // say nothing about the protocol number.
    make_key();
    bridge_.script([](auto& s) { s.protocol = 2; });
    auto other = connect();
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code(), "warudo_setup_required");
}

TEST_F(WarudoBridgeTest, TheStandInRefusesAnOriginEvenWithTheRightKeyAndDropsASilentOwner) {
    const std::string key = make_key();
    std::optional<int> refused_code;
    run([&]() -> asio::awaitable<void> {
        // The socket is opened directly, because the bridge client sends no Origin. The key is
        // right, so Origin is the one thing left to refuse.
        net::HeaderList headers{{"Authorization", "Bearer " + key}, {"Origin", "http://127.0.0.1"}};
        const std::string url = "ws://127.0.0.1:" + std::to_string(bridge_.port()) + "/korvanel";
        auto opening = net::WebSocketClient::connect(url, std::move(headers), 2s);
        auto opened = co_await std::move(opening);
        if (!opened.ok()) co_return;
        // The refusal may arrive as a close frame after a successful upgrade, so it shows up as a
        // failed read and its code is taken from the close information. If the upgrade itself
        // fails, refused_code stays empty and the expectation below fails.
        auto reading = (*opened)->read(2000ms);
        auto frame = co_await std::move(reading);
        if (!frame.ok()) refused_code = (*opened)->close_info().code;
    });
    EXPECT_EQ(refused_code, 1008);

    bridge_.script([](auto& s) { s.idle_limit = 300ms; });
    auto client = connect();
    ASSERT_TRUE(client.ok());
    std::this_thread::sleep_for(600ms);
    auto lost = refresh(*client);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().code(), "warudo_disconnected");
}

TEST_F(WarudoBridgeTest, RefreshSelectsTheModelAndCopiesWhatTheBridgeReports) {
    make_key();
    auto client = connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(refresh(*client).ok());
    {
        // The inner block releases the lock before the next refresh, which works on the same
        // state.
        auto d = state_->lock();
        EXPECT_EQ(d->state, "ready");
        EXPECT_EQ(d->warudo_expressions, (std::vector<std::string>{"><", "Smile"}));
        EXPECT_EQ(d->warudo_bridge["bridgeVersion"], "1.0.8");
        EXPECT_EQ(d->warudo_bridge["warning"], "");
        EXPECT_EQ(d->warudo_bridge["contactMode"], "render_bones");
    }
    // The first selection of a model gives generation 1, the number that throws carry as
    // modelGeneration.
    EXPECT_EQ(client->model_generation, 1);

    // Two models and none configured; then the only one not humanoid.
    bridge_.script([](auto& s) {
        // A copy with another id is a second model that is equally usable, so the refresh has no
        // ground to choose between them. It still succeeds: having to select a model is a state,
        // not an error.
        Json other = s.models[0];
        other["id"] = "0b9d7f7e-8c1a-4f55-9e0d-3a6b2c1d4e5f";
        s.models.push_back(other);
    });
    ASSERT_TRUE(refresh(*client).ok());
    EXPECT_EQ(state_->lock()->state, "warudo_select_model");
    bridge_.script([](auto& s) {
        // Removing index 1 leaves the original model alone in the list, so the state can change
        // only because of its supported flag.
        s.models.erase(1);
        s.models[0]["supported"] = false;
    });
    ASSERT_TRUE(refresh(*client).ok());
    EXPECT_EQ(state_->lock()->state, "warudo_unsupported_model");

    // 33 models break the protocol.
    bridge_.script([](auto& s) {
        // The flag is restored so that the count is the only thing wrong. The limit lies exactly
        // here, as the next test has 32 models accepted.
        s.models[0]["supported"] = true;
        while (s.models.size() < 33) s.models.push_back(s.models[0]);
    });
    auto broken = refresh(*client);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().code(), "warudo_protocol_error");
}

TEST_F(WarudoBridgeTest, AStatusReplyOfTheLargestSizeIsRead) {
    make_key();
    bridge_.script([](auto& s) {
        s.pad_completed = 128;
        s.pad_active = 24;
        Json expressions = Json::array();
        // Each name is 124 letters plus a number from 1000 to 1127, which makes 128 characters and
        // keeps all 128 names different. With quotes and comma that is 131 bytes a name, so 32
        // models with 128 names each come to about 536,000 bytes.
        for (int i = 0; i < 128; ++i) expressions.push_back(std::string(124, 'e') + std::to_string(1000 + i));
        Json model = s.models[0];
        model["expressions"] = expressions;
        s.models = Json::array();
        for (int i = 0; i < 32; ++i) s.models.push_back(model);
        // With 32 models and none configured the state would ask for a choice, as the test above
        // shows. The first model gets the id that the settings name, so its expressions are
        // copied.
        s.models[0]["id"] = "6f1c2a9e-4b7d-4c1e-9a3f-2d8e5b7c1a40";
    });
    settings_.warudo_model_id = "6f1c2a9e-4b7d-4c1e-9a3f-2d8e5b7c1a40";
    auto client = connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(refresh(*client).ok());
    const std::size_t size = bridge_.last_status_text().size();
    // The lower bound makes sure that the reply really is larger than 128 KiB, since a small one
    // would pass the refresh without testing anything. The upper bound keeps it within the
    // client's own message limit.
    EXPECT_GT(size, 131'072u);
    EXPECT_LT(size, warudo::kMessageLimit);
    EXPECT_EQ(state_->lock()->warudo_expressions.size(), 128u);
}

TEST_F(WarudoBridgeTest, TheSamePictureGoesOnceWithItsMediaThenByReferenceAndItsEndIsRead) {
    make_key();
    auto client = connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(refresh(*client).ok());
    auto picture = std::make_shared<const std::string>(png(64, 64));
    bridge_.script([](auto& s) { s.complete_after_polls = 0; });

    const ThrowRequest first = prepared_request();
    ASSERT_TRUE(throw_one(*client, first, picture).ok());
    ASSERT_TRUE(refresh(*client).ok());
    const ThrowRequest second = prepared_request();
    ASSERT_TRUE(throw_one(*client, second, picture).ok());
    ASSERT_TRUE(refresh(*client).ok());

    const auto throws = bridge_.requests_of("throw");
    ASSERT_EQ(throws.size(), 2u);
    EXPECT_EQ(throws[0]["kind"], "image");
    EXPECT_TRUE(throws[0].contains("png"));
    EXPECT_EQ(throws[0]["compactAck"], true);
    EXPECT_EQ(throws[0]["modelGeneration"], 1);
    EXPECT_EQ(throws[0]["bodyForce"], 0.75);
    // The second throw drops both the kind and the picture and names the media by id alone. The
    // bridge must already hold it, which is why the first throw carries everything.
    EXPECT_FALSE(throws[1].contains("kind"));
    EXPECT_FALSE(throws[1].contains("png"));
    EXPECT_EQ(throws[1]["mediaId"], throws[0]["mediaId"]);

    const Json* last = flight();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ((*last)["remoteReference"], true);
    EXPECT_EQ((*last)["stage"], "completed");
    // flight(1) is the first throw, which was sent with its media.
    EXPECT_EQ((*flight(1))["remoteReference"], false);
    EXPECT_EQ(state_->lock()->thrown, 2u);
    // A completed throw has to leave the acknowledged list, or finished throws would go on using
    // up the in-flight limit.
    EXPECT_TRUE(client->acknowledged.empty());
}

TEST_F(WarudoBridgeTest, AMissingCapabilityFailsBeforeAnyFlightIsOpened) {
    make_key();
    bridge_.script([](auto& s) {
        // Set before connecting, because the client takes its capabilities from the connection and
        // not from each throw.
        s.capabilities["bodyReaction"] = false;
        s.capabilities["impactForces"] = false;
    });
    auto client = connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(refresh(*client).ok());
    auto picture = std::make_shared<const std::string>(png(64, 64));
    // A recoil above 0 needs the body reaction, which this bridge lacks.
    settings_.recoil = 0.5;
    auto refused = throw_one(*client, prepared_request(), picture);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), "warudo_updating");
    // No flight exists, so the refusal came before anything was recorded as thrown.
    EXPECT_EQ(flight(), nullptr);

    // Recoil 0, and a burst without force, pass.
    settings_.recoil = 0;
    ThrowRequest burst = prepared_request();
    burst.impact_effect.enabled = true;
    burst.impact_effect.force = 0;
    EXPECT_TRUE(throw_one(*client, burst, picture).ok());
    ASSERT_TRUE(bridge_.wait_for([&] { return !bridge_.requests_of("throw").empty(); }, 5s));
    EXPECT_EQ(bridge_.requests_of("throw").at(0)["bodyForce"], 0.0);
}

TEST_F(WarudoBridgeTest, TheStreamersBodyForceGoesWhenTheBodyReactionIsOn) {
    ThrowRequest r = request();
    // Checks the request alone, without a connection. Recoil 0.9 gives bodyForce 0.75 while no
    // body reaction is set, so recoil acts as a switch and not as the amount. With the reaction on
    // at 1.4 the force is 1.4, and recoil 0 turns it to 0 even then.
    settings_.recoil = 0.9;
    EXPECT_EQ(warudo::throw_request_json(settings_, r, true, "j", "m")["bodyForce"], 0.75);
    settings_.warudo_body_reaction = BodyReaction{true, 1.4};
    EXPECT_EQ(warudo::throw_request_json(settings_, r, true, "j", "m")["bodyForce"], 1.4);
    settings_.recoil = 0;
    EXPECT_EQ(warudo::throw_request_json(settings_, r, true, "j", "m")["bodyForce"], 0.0);
}

TEST_F(WarudoBridgeTest, AThrowWhoseEndIsNeverReportedIsUnconfirmedAfterSixSeconds) {
    make_key();
    bridge_.script([](auto& s) { s.complete_after_polls = -1; });
    auto client = connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(refresh(*client).ok());
    ASSERT_TRUE(throw_one(*client, prepared_request(), std::make_shared<const std::string>(png(64, 64))).ok());
    // The fixture's clock is moved by hand, so no real time passes. 5.9 s is still inside the
    // limit, and the further 200 ms make 6.1 s, just past it. Each advance needs a refresh, as the
    // watchdog acts there.
    clock_->advance(5900ms);
    ASSERT_TRUE(refresh(*client).ok());
    EXPECT_EQ((*flight())["stage"], "created");
    clock_->advance(200ms);
    ASSERT_TRUE(refresh(*client).ok());
    EXPECT_EQ((*flight())["stage"], "unconfirmed");
    EXPECT_EQ((*flight())["reason"], "completion_timeout");
    // Giving up also removes the throw from the list, so a lost end does not hold its place for
    // ever.
    EXPECT_TRUE(client->acknowledged.empty());
}

TEST_F(WarudoBridgeTest, ANinthPipelinedThrowWaitsAndTimesOutWithoutAnAcknowledgement) {
    make_key();
    auto client = connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(refresh(*client).ok());
    // Throws are silenced only after the refresh has succeeded, and other requests are still
    // answered.
    bridge_.script([](auto& s) { s.silent = {"throw"}; });
    auto picture = std::make_shared<const std::string>(png(64, 64));
    // All eight succeed without an acknowledgement, since a throw is not held back until eight are
    // pending.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(throw_one(*client, prepared_request(), picture).ok());
    EXPECT_EQ(client->pending.size(), 8u);
    // Real time is measured here, not the fixture's clock. At least 1.9 s shows that the ninth
    // throw waited for a place to come free and was not refused at once.
    const auto started = std::chrono::steady_clock::now();
    auto ninth = throw_one(*client, prepared_request(), picture);
    ASSERT_FALSE(ninth.ok());
    EXPECT_EQ(ninth.error().code(), "warudo_timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    // The newest flight belongs to the ninth throw: it was opened before the wait and is closed as
    // failed, so it does not stay open in the trace.
    EXPECT_EQ((*flight())["stage"], "failed");
}

TEST_F(WarudoBridgeTest, SixtyFourThrowsInFlightAreTheLimit) {
    make_key();
    auto client = connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(refresh(*client).ok());
    auto picture = std::make_shared<const std::string>(png(64, 64));
    // 59 acknowledged and 4 pending throws make 63 in flight. The next one is the 64th and passes,
    // and the one after it is refused. Only 5 are pending by then, below the limit of 8, so the
    // error comes from the total and not from the pipelining bound.
    for (int i = 0; i < 59; ++i) client->acknowledged.push_back(warudo::PendingThrow{request(), new_uuid_v4(), clock_->steady});
    for (int i = 0; i < 4; ++i) {
        warudo::PendingThrow p{request(), new_uuid_v4(), clock_->steady, new_uuid_v4()};
        client->pending.push_back(p);
    }
    // Without replies the pending throws stay where they are, so the count cannot fall between the
    // two sends.
    bridge_.script([](auto& s) { s.silent = {"throw"}; });
    EXPECT_TRUE(throw_one(*client, prepared_request(), picture).ok());
    auto over = throw_one(*client, prepared_request(), picture);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code(), "warudo_capacity");
}

TEST_F(WarudoBridgeTest, AClearWithoutAReplyStillForgetsTheOpenThrowsAndDropsTheirLateReplies) {
    make_key();
    auto client = connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(refresh(*client).ok());
    bridge_.script([](auto& s) { s.silent = {"throw", "clear"}; });
    ASSERT_TRUE(throw_one(*client, prepared_request(), std::make_shared<const std::string>(png(64, 64))).ok());
    // The id is copied, because clear() empties the list that holds it.
    const std::string late = client->pending.front().request_id;
    run([&]() -> asio::awaitable<void> {
        auto clearing = warudo::clear(*client, *state_);
        auto reply = co_await std::move(clearing);
        EXPECT_FALSE(reply.has_value());
    });
    EXPECT_TRUE(client->pending.empty());
    // The forgotten throw's id is kept aside so that a late reply to it can be told from one that
    // nobody asked for.
    ASSERT_EQ(client->ignored_ids.size(), 1u);
    const Json ack{{"id", late}, {"ok", true}, {"protocol", 1}};
    // The acknowledgement is handed over directly, in place of one arriving late. The first is
    // accepted and uses up the ignored id, so the same message again matches nothing and breaks
    // the protocol.
    EXPECT_TRUE(warudo::handle_ack(*client, *state_, ack).ok());
    EXPECT_TRUE(client->ignored_ids.empty());
    EXPECT_EQ(warudo::handle_ack(*client, *state_, ack).error().code(), "warudo_protocol_error");
}

TEST_F(WarudoBridgeTest, MediaIdsAndMeshRequests) {
    ThrowRequest r = request();
    const std::string picture = png(64, 64);
    // The id covers more than the picture's bytes: another colour or the mesh flag gives another
    // id. Otherwise a throw sent by reference could show media prepared for a different look.
    const std::string plain = warudo::sha256_hex(r, picture, false);
    r.color = "#ff0000";
    EXPECT_NE(warudo::sha256_hex(r, picture, false), plain);
    EXPECT_NE(warudo::sha256_hex(r, picture, true), warudo::sha256_hex(r, picture, false));
    EXPECT_EQ(plain.size(), 64u);

    // A known preset travels by name and no positions are sent with it. An unknown name without
    // positions is invalid, as there is nothing to draw.
    auto ball = warudo::media_json(r, settings_, R"({"preset":"ball"})", true, false, "j");
    ASSERT_TRUE(ball.ok());
    EXPECT_EQ((*ball)["preset"], "ball");
    EXPECT_FALSE(ball->contains("positions"));
    auto other = warudo::media_json(r, settings_, R"({"preset":"cube"})", true, false, "j");
    EXPECT_EQ(other.error().code(), "warudo_invalid_media");
    // 2,097,153 bytes is one more than 2 MiB. The text is no picture either, so the error also
    // shows that the size is what gets reported.
    auto large = warudo::media_json(r, settings_, std::string(2'097'153, 'x'), false, false, "j");
    EXPECT_EQ(large.error().code(), "warudo_media_too_large");
}

TEST(WarudoMediaJob, PicturesShrinkToFiveHundredTwelveAndMeshesRoundToFourDecimals) {
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        // The longer side is brought to 512 and the other follows: 2000 by 1000 is scaled by 0.256
        // to 512 by 256. A picture already within 512 keeps its size and is not enlarged.
        std::uint32_t w, h, ew, eh;
    } cases[] = {{2000, 1000, 512, 256}, {300, 200, 300, 200}, {1000, 2000, 256, 512}};
    for (const auto& c : cases) {
        auto job = warudo::prepare_media_job(now, std::make_shared<const std::string>(png(c.w, c.h)), true, false);
        ASSERT_TRUE(job.media.ok()) << c.w;
        auto decoded = media::decode_rgba(*job.media->media);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->width, c.ew);
        EXPECT_EQ(decoded->height, c.eh);
    }
    auto mesh = [&](const std::string& number) {
        std::string positions;
        // 18 numbers are six vertices, or two triangles. Index 5, the z of the second vertex,
        // takes the number under test.
        for (int i = 0; i < 18; ++i) positions += (i ? "," : "") + (i == 5 ? number : std::string("0.5"));
        return warudo::prepare_media_job(now, std::make_shared<const std::string>(R"({"positions":[)" + positions + "]}"),
                                         true, true);
    };
    // 1.00004 would round to 1.0, yet it is refused, so the range is checked on the number as
    // given. 0.99996 is inside the range and becomes 1.0 by rounding.
    EXPECT_EQ(mesh("1.00004").media.error().code(), "warudo_invalid_media");
    auto rounded = mesh("0.99996");
    ASSERT_TRUE(rounded.media.ok());
    auto parsed = parse_json(*rounded.media->media);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["positions"][5], 1.0);
}

// For the other outputs a mesh's profile is its own 64 support points (a
// built-in preset's where it names one), and a mesh that is not whole
// triangles within the prop is refused.
TEST(WarudoMediaJob, AMeshTakesTheSupportPointsOfItsVertices) {
    const auto now = std::chrono::steady_clock::now();
    const auto job = [&](const std::string& description) {
        return warudo::prepare_media_job(now, std::make_shared<const std::string>(description), false, true);
    };
    const std::vector<world::Vec3> vertices = {
        {0, 0.5, 0}, {0.4, -0.3, 0.1}, {-0.4, -0.3, -0.1}, {0, 0.5, 0}, {0.4, -0.3, 0.1}, {0, -0.3, 0.45}};
    std::string positions;
    // dump() writes a double so that it reads back as the same value. The exact comparisons of the
    // support points below depend on that.
    for (const auto& v : vertices)
        for (double c : {v.x, v.y, v.z}) positions += (positions.empty() ? "" : ",") + Json(c).dump();
    // An unknown preset name does not spoil a mesh that brings its own positions: both
    // descriptions must give the same profile.
    for (const std::string& description :
         {R"({"positions":[)" + positions + "]}", R"({"preset":"no-such-preset","positions":[)" + positions + "]}"}) {
        const auto mesh = job(description);
        ASSERT_TRUE(mesh.media.ok()) << description;
        const auto& profile = *mesh.media->profile;
        EXPECT_TRUE(profile.mesh);
        ASSERT_EQ(profile.points.size(), 64u);
        EXPECT_DOUBLE_EQ(profile.points[0].y, 0.5);  // the first direction points almost straight up
        const auto expected = contact::support_points(vertices, 0, 64);
        for (std::size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(profile.points[i].x, expected[i].x) << i;
            EXPECT_EQ(profile.points[i].z, expected[i].z) << i;
        }
    }
    const auto ball = job(R"({"preset":"ball"})");
    ASSERT_TRUE(ball.media.ok());
    EXPECT_EQ(ball.media->profile, contact::builtin_profiles().at("ball"));

    const std::string nine = "0,0,0,0.1,0,0,0,0.1,0";
    // A triangle takes nine numbers. The first list has eight and the second ten, so neither is
    // made of whole triangles. Positions that are an object, and an unknown preset without
    // positions, are refused with the same code.
    for (const std::string& refused : {std::string(R"({"positions":[0,0,0,0.1,0,0,0,0.1]})"),
                                       R"({"positions":[)" + nine + ",0]}", R"({"positions":[)" + nine.substr(0, 16) + "0.502]}",
                                       R"({"positions":[)" + nine.substr(0, 16) + "\"0\"]}", std::string(R"({"positions":{}})"),
                                       std::string(R"({"preset":"no-such-preset"})")})
        EXPECT_EQ(job(refused).media.error().code(), "invalid_mesh") << refused;
}

TEST(WarudoMediaJob, TheOutlineOfAPictureIsItsOpaquePixels) {
    const auto now = std::chrono::steady_clock::now();
    auto empty = warudo::prepare_media_job(now, std::make_shared<const std::string>(png(64, 64, 0)), false, false);
    EXPECT_EQ(empty.media.error().code(), "image_empty");

    media::Rgba one = blank(96, 96, 0);
    // Makes one pixel opaque, at column 20 and row 10. Its index is 10 * 96 + 20 = 980, times 4
    // bytes, plus 3 for the alpha.
    one.pixels[(10 * 96 + 20) * 4 + 3] = 255;
    auto encoded = media::encode_png(one);
    ASSERT_TRUE(encoded.ok());
    auto job = warudo::prepare_media_job(now, *encoded, false, false);
    ASSERT_TRUE(job.media.ok());
    const auto& points = job.media->profile->points;
    // With one opaque pixel each of the 32 directions finds the same point, the pixel's centre: x
    // is (20.5 - 48) / 96, about -0.286, and y is (10.5 - 48) / 96, about -0.391. The origin is
    // the picture's middle, and y grows downwards with the rows.
    ASSERT_EQ(points.size(), 32u);
    for (const auto& p : points) {
        EXPECT_DOUBLE_EQ(p.x, (20 + 0.5 - 48) / 96);
        EXPECT_DOUBLE_EQ(p.y, (10 + 0.5 - 48) / 96);
    }
    // The picture is passed on as it came, without being encoded again.
    EXPECT_EQ(job.media->media, *encoded);

    // A full square: the outline reaches its corners and edges.
    auto full = warudo::prepare_media_job(now, std::make_shared<const std::string>(png(64, 64)), false, false);
    ASSERT_TRUE(full.media.ok());
    // The divisor stays 96 for a 64-pixel picture, so the outline is measured on a 96 by 96 grid.
    // Its last column, 95, gives (95.5 - 48) / 96, about 0.495.
    EXPECT_DOUBLE_EQ(full.media->profile->points[0].x, (95 + 0.5 - 48) / 96);
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
