/*
 * Turns a picture into a 400 by 400 PNG and drives it as an item in VTube Studio: load, move,
 * animate, unload. Loading comes first, because the instance id it returns is what the other
 * requests name. The requests run through await_response on the shared session, whose
 * height_factor scales item sizes and whose image_cache spares repeated resizing. A failed step
 * ends its coroutine with a coded error, and moves are also checked item by item in the answer.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/json.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/vts/vts_connection.h"
#include "throwing_sticker/vts/vts_session.h"

namespace korvanel::throwing_sticker::vts {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kCanvas = 400;


// The Lanczos window with three lobes: sinc(x) times sinc(x/3), zero from 3 outwards. It dips
// below zero between whole numbers, about -0.135 at x = 1.5, so weighted sums can leave the 0 to
// 255 range.
double lanczos3(double x) {
    x = std::abs(x);
    // At zero the formula below is 0/0; its limit is 1.
    if (x < 1e-12) return 1;
    if (x >= 3) return 0;
    const double px = std::numbers::pi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// The weights of one output row or column: source indices and their share.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<double> weights;  // count[i] entries for output i, one after the other
};

// Works out which source pixels feed each output pixel along one axis. From 800 to 400, scale is 2
// and support 6: output 0 is centred at 1.0 and reads sources 0 to 6, the part left of the edge
// being cut off.
Taps taps_for(std::uint32_t in, std::uint32_t out) {
    Taps t;
    const double scale = static_cast<double>(in) / out;
    const double support = 3 * std::max(scale, 1.0);
    // Shrinking widens the kernel so that no source pixel is skipped; enlarging keeps it at its
    // natural width.
    const double stretch = std::max(scale, 1.0);
    for (std::uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
        const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::ceil(centre + support)));
        double total = 0;
        const std::size_t start = t.weights.size();
        for (std::int64_t k = lo; k < hi; ++k) {
            const double w = lanczos3((k + 0.5 - centre) / stretch);
            t.weights.push_back(w);
            total += w;
        }
        // Sampling, and cutting at the edges, leave the sum away from 1. Dividing by it keeps a
        // flat colour flat and the borders as bright as the middle.
        if (total != 0) {
            for (std::size_t k = start; k < t.weights.size(); ++k) t.weights[k] /= total;
        }
        t.first.push_back(static_cast<std::uint32_t>(lo));
        t.count.push_back(static_cast<std::uint32_t>(hi - lo));
    }
    return t;
}

// Rounds and clamps, since the negative lobes overshoot: -3 becomes 0 and 258.6 becomes 255.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Lanczos-3 in two passes on premultiplied colour, so transparent pixels
// lend no colour to their neighbours. The rows are narrowed first, straight
// from the source bytes, so the only buffer between the passes is the
// narrow one.
media::Rgba resize(const media::Rgba& src, std::uint32_t w, std::uint32_t h) {
    const std::uint32_t sw = src.width, sh = src.height;
    const Taps tx = taps_for(sw, w), ty = taps_for(sh, h);
    std::vector<float> mid(std::size_t(w) * sh * 4);
    for (std::uint32_t y = 0; y < sh; ++y) {
        const std::uint8_t* row = &src.pixels[std::size_t(y) * sw * 4];
        // Walks the flat weight list in step with the taps. It restarts for each source row
        // because all rows share the horizontal taps; in the second pass it runs on, as each
        // output row has its own weights.
        std::size_t wi = 0;
        for (std::uint32_t x = 0; x < w; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (std::uint32_t k = 0; k < tx.count[x]; ++k, ++wi) {
                const std::uint8_t* p = row + std::size_t(tx.first[x] + k) * 4;
                const double weight = tx.weights[wi];
                // Colour is summed times alpha. A value of 200 at alpha 128 and weight 0.5 adds
                // 12800 to the colour and 64 to alpha, and the division at the end gives 200 back.
                const double a = p[3] * weight;
                acc[0] += p[0] * a;
                acc[1] += p[1] * a;
                acc[2] += p[2] * a;
                acc[3] += a;
            }
            float* m = &mid[(std::size_t(y) * w + x) * 4];
            for (int c = 0; c < 4; ++c) m[c] = static_cast<float>(acc[c]);
        }
    }
    media::Rgba out;
    out.width = w;
    out.height = h;
    out.pixels.assign(std::size_t(w) * h * 4, 0);
    std::vector<double> acc(std::size_t(w) * 4);
    std::size_t wi = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::uint32_t k = 0; k < ty.count[y]; ++k, ++wi) {
            const float* m = &mid[std::size_t(ty.first[y] + k) * w * 4];
            const double weight = ty.weights[wi];
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += m[i] * weight;
        }
        for (std::uint32_t x = 0; x < w; ++x) {
            const double* a = &acc[std::size_t(x) * 4];
            const double alpha = std::clamp(a[3], 0.0, 255.0);
            std::uint8_t* o = &out.pixels[(std::size_t(y) * w + x) * 4];
            // Dividing by alpha undoes the premultiplying; a fully transparent pixel would divide
            // by zero, so its colour is set to 0.
            for (int c = 0; c < 3; ++c) o[c] = alpha > 0 ? to_byte(a[c] / alpha) : 0;
            o[3] = to_byte(alpha);
        }
    }
    return out;
}

}  // namespace

// Scales the longer side to 400, enlarging small pictures too, and centres the result on a
// transparent square. An 800 by 600 picture becomes 400 by 300 with 50 empty rows above and below.
Result<std::shared_ptr<const std::string>> prepare_item_image(std::string_view image_bytes) {
    KV_TRY(auto image, media::decode_rgba(image_bytes));
    const double g = static_cast<double>(kCanvas) / std::max(image.width, image.height);
    // A very thin picture could round to nothing: 4000 by 3 gives a height of 0.3, which is raised
    // to 1.
    const auto nw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.width * g)));
    const auto nh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.height * g)));
    const media::Rgba scaled = resize(image, std::min(nw, kCanvas), std::min(nh, kCanvas));
    media::Rgba canvas;
    canvas.width = kCanvas;
    canvas.height = kCanvas;
    canvas.pixels.assign(std::size_t(kCanvas) * kCanvas * 4, 0);
    const std::uint32_t ox = (kCanvas - scaled.width) / 2, oy = (kCanvas - scaled.height) / 2;
    for (std::uint32_t y = 0; y < scaled.height; ++y) {
        std::copy_n(&scaled.pixels[std::size_t(y) * scaled.width * 4], std::size_t(scaled.width) * 4,
                    &canvas.pixels[(std::size_t(y + oy) * kCanvas + ox) * 4]);
    }
    KV_TRY(auto png, media::encode_png(canvas));
    // Measured on the encoded canvas, whose size can differ from that of the source bytes.
    if (png->size() > media::kMaxImageBytes) return Error::coded("image_too_large");
    return png;
}

// Picks the highest free layer from an item list answer: spots 3, 12, 31 and 4.5 give 12. Items
// cannot be loaded unless the answer says so with a real boolean, and no usable spot counts as a
// full scene.
Result<int> check_item_spots(const Json& list) {
    const auto can = list.is_object() ? list.find("canLoadItemsRightNow") : list.end();
    if (!list.is_object() || can == list.end() || !can->is_boolean() || !can->get<bool>()) return Error::coded("vts_menu_open");
    int best = -1;
    if (const auto spots = list.find("availableSpots"); spots != list.end() && spots->is_array()) {
        for (const auto& s : *spots) {
            if (!s.is_number()) continue;
            const double v = s.get<double>();
            // Takes whole numbers from 0 to 30, also when written as 7.0; other entries are passed
            // over without failing the answer.
            if (std::floor(v) != v || v < 0 || v > 30) continue;
            best = std::max(best, static_cast<int>(v));
        }
    }
    if (best < 0) return Error::coded("vts_scene_full");
    return best;
}

// Maps s * 30 * height_factor from the range 1 to 80 onto 0 to 1 through a square root, clamping
// outside it. With s = 0.5 and factor 1, 14/79 gives about 0.42.
double item_size(double s, double height_factor) {
    return std::sqrt(std::clamp((s * 30 * height_factor - 1) / 79, 0.0, 1.0));
}

namespace {

// Expects a size already converted by item_size; both the single and the batched move build their
// entries here.
Json move_entry(const std::string& id, double x, double y, double size, double rotation, double seconds,
                std::string_view fade) {
    return Json{{"itemInstanceID", id},          {"timeInSeconds", json_number_or_null(seconds)},
                {"fadeMode", std::string(fade)}, {"positionX", json_number_or_null(x)},
                {"positionY", json_number_or_null(y)}, {"size", json_number_or_null(size)},
                {"rotation", json_number_or_null(rotation)}, {"order", -1000},
                {"setFlip", false},              {"userCanStop", false}};
}
}  // namespace

// Brings the rotation into -180 up to, but not including, 180: 270 becomes -90 and -200 becomes
// 160. fmod keeps the sign of its input, hence the added 360 for negatives.
Json batched_move_entry(const VtsItemMove& move, bool hit, double height_factor) {
    double r = std::fmod(move.rotation + 180, 360);
    if (r < 0) r += 360;
    r -= 180;
    return move_entry(move.instance_id, move.position_x, move.position_y, item_size(move.size, height_factor), r,
                      hit ? 0.0 : 0.025, "linear");
}

// Reads image_bytes only before the first co_await. A burst is sent as it came, neither resized
// nor cached; other pictures are cached under the hash of their source bytes.
asio::awaitable<Result<std::string>> load_item(VtsSession& session, std::string_view image_bytes, double x, double y,
                                               double size, bool burst) {
    std::shared_ptr<const std::string> bytes;
    if (burst) {
        bytes = std::make_shared<const std::string>(image_bytes);
    } else {
        const std::string digest = crypto::sha256(image_bytes);
        for (const auto& [key, png] : session.image_cache) {
            if (key == digest) bytes = png;
        }
        if (!bytes) {
            auto prepared = prepare_item_image(image_bytes);
            if (!prepared.ok()) co_return prepared.error();
            // Drops the entry added first; a cache hit does not move an entry back. The local
            // shared pointer keeps this picture alive whatever happens to the cache.
            if (session.image_cache.size() >= kImageCacheEntries) session.image_cache.pop_front();
            session.image_cache.emplace_back(digest, *prepared);
            bytes = *prepared;
        }
    }
    Json ask = Json{{"includeAvailableSpots", true}, {"includeItemInstancesInScene", false},
                    {"includeAvailableItemFiles", false}};
    // Asked after the picture is ready, so the chosen layer is as fresh as possible. If it is
    // taken in between, failIfOrderTaken makes the load fail.
    KV_CO_TRY(auto list, co_await await_response(session, "ItemListRequest", std::move(ask), 3s));
    KV_CO_TRY(auto layer, check_item_spots(list));
    Json load = Json{{"fileName", burst ? "korvanel-burst.gif" : "korvanel-sticker.png"},
                     {"positionX", json_number_or_null(x)},
                     {"positionY", json_number_or_null(y)},
                     {"size", item_size(size, session.height_factor)},
                     {"rotation", -65},
                     {"fadeTime", 0.0},
                     {"order", layer},
                     {"failIfOrderTaken", true},
                     {"smoothing", 0.0},
                     {"censored", false},
                     {"flipped", false},
                     {"locked", true},
                     {"unloadWhenPluginDisconnects", true},
                     {"customDataBase64", base64_encode(*bytes)},
                     {"customDataAskUserFirst", false}};
    KV_CO_TRY(auto loaded, co_await await_response(session, "ItemLoadRequest", std::move(load), 5s));
    const auto id = loaded.is_object() ? loaded.find("instanceID") : loaded.end();
    if (!loaded.is_object() || id == loaded.end() || !id->is_string()) co_return Error::coded("vts_item_missing");
    const std::string instance = id->get<std::string>();
    // Later requests use this id as their handle, so an empty one or one above 128 bytes is
    // refused here.
    if (instance.empty() || instance.size() > 128) co_return Error::coded("vts_item_missing");
    co_return instance;
}

namespace {
// True when the answer has an entry for this id with success set to true. A missing or oddly typed
// field counts as not moved.
bool moved(const Json& answer, const std::string& id) {
    const auto list = answer.is_object() ? answer.find("movedItems") : answer.end();
    if (!answer.is_object() || list == answer.end() || !list->is_array()) return false;
    for (const auto& m : *list) {
        if (!m.is_object()) continue;
        const auto i = m.find("itemInstanceID"), s = m.find("success");
        if (i != m.end() && i->is_string() && i->get<std::string>() == id && s != m.end() && s->is_boolean() &&
            s->get<bool>()) {
            return true;
        }
    }
    return false;
}
}  // namespace

// Sends the rotation unwrapped, unlike the batched entries, and eases in over the given seconds.
asio::awaitable<Status> move_item(VtsSession& session, const std::string& instance_id, double x, double y,
                                  double size, double rotation, double seconds) {
    Json ask = Json{{"itemsToMove", Json::array({move_entry(instance_id, x, y, item_size(size, session.height_factor),
                                                            rotation, seconds, "easeIn")})}};
    KV_CO_TRY(auto answer, co_await await_response(session, "ItemMoveRequest", std::move(ask), 3s));
    if (!moved(answer, instance_id)) co_return Error::coded("vts_item_move_failed");
    co_return ok_status();
}

// Moves everything in one request, and one hit makes the whole batch jump at once. A single
// unconfirmed item fails the call, though others may already have moved.
asio::awaitable<Status> move_items(VtsSession& session, const std::vector<VtsItemMove>& moves, bool hit) {
    Json entries = Json::array();
    for (const auto& m : moves) entries.push_back(batched_move_entry(m, hit, session.height_factor));
    Json ask = Json{{"itemsToMove", std::move(entries)}};
    KV_CO_TRY(auto answer, co_await await_response(session, "ItemMoveRequest", std::move(ask), 3s));
    for (const auto& m : moves) {
        if (!moved(answer, m.instance_id)) co_return Error::coded("vts_item_move_failed");
    }
    co_return ok_status();
}

// Spreads 18 frames over the duration: 900 ms gives 20 frames per second. A zero duration sends
// null for the rate instead of dividing by zero.
asio::awaitable<Status> control_item_animation(VtsSession& session, const std::string& instance_id,
                                               std::uint64_t duration_ms, bool play) {
    Json ask = Json{{"itemInstanceID", instance_id},
                    {"framerate", duration_ms == 0 ? Json(nullptr) : Json(18000.0 / duration_ms)},
                    {"frame", 0},
                    {"brightness", 1.0},
                    {"opacity", 1.0},
                    {"setAutoStopFrames", true},
                    {"autoStopFrames", Json::array({18})},
                    {"setAnimationPlayState", true},
                    {"animationPlayState", play}};
    KV_CO_TRY(auto answer, co_await await_response(session, "ItemAnimationControlRequest", std::move(ask), 3s));
    (void)answer;
    co_return ok_status();
}

// Names one instance and leaves the broader unload switches off, so other items stay. Success
// means that an answer without an error came back.
asio::awaitable<Status> unload_item(VtsSession& session, const std::string& instance_id) {
    Json ask = Json{{"unloadAllInScene", false},
                    {"unloadAllLoadedByThisPlugin", false},
                    {"allowUnloadingItemsLoadedByUserOrOtherPlugins", false},
                    {"instanceIDs", Json::array({instance_id})},
                    {"fileNames", Json::array()}};
    KV_CO_TRY(auto answer, co_await await_response(session, "ItemUnloadRequest", std::move(ask), 3s));
    (void)answer;
    co_return ok_status();
}

}  // namespace korvanel::throwing_sticker::vts
