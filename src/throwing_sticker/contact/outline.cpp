#include "throwing_sticker/contact/outline.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/json.h"

namespace korvanel::throwing_sticker {

namespace {

constexpr const char* kPortraitText = R"({"head":[[50,1],[62,2],[72,6],[79,13],[81,21],[78,30],[71,37],[60,42],[50,44],
[40,42],[29,37],[22,30],[19,21],[21,13],[28,6],[38,2]],"torso":[[38,39],[62,39],[66,47],[83,52],[93,61],[98,75],
[96,97],[91,101],[9,101],[4,97],[2,75],[7,61],[17,52],[34,47]]})";

std::vector<portrait::Point2> outline_polygon(const Json& list) {
    std::vector<portrait::Point2> out;
    for (const auto& p : list) out.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
    return out;
}

// The props' surfaces, sampled on rings of equal height. Only the point
// count, the ranges and the first point of each are fixed; the rings fill
// the rest deterministically within those bounds.
std::vector<world::Vec3> ring_points(world::Vec3 first, std::size_t count, double x_lo, double x_hi, double y_lo,
                                     double y_hi, double z_lo, double z_hi, std::size_t heights) {
    std::vector<world::Vec3> points{first};
    const std::size_t rest = count - 1;
    const std::size_t per_ring = (rest + heights - 1) / heights;
    const double cx = (x_lo + x_hi) / 2, rx = (x_hi - x_lo) / 2;
    const double cz = (z_lo + z_hi) / 2, rz = (z_hi - z_lo) / 2;
    for (std::size_t i = 0; i < rest; ++i) {
        const std::size_t ring = i / per_ring;
        const double v = heights > 1 ? static_cast<double>(ring) / static_cast<double>(heights - 1) : 0.5;
        const double y = y_hi - (y_hi - y_lo) * v;
        const double spread = std::sin(std::numbers::pi * (0.15 + 0.7 * v));
        const double a = 2 * std::numbers::pi * static_cast<double>(i % per_ring) / static_cast<double>(per_ring);
        points.push_back({cx + rx * spread * std::cos(a), y, cz + rz * spread * std::sin(a)});
    }
    return points;
}

double cross(portrait::Point2 o, portrait::Point2 a, portrait::Point2 b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

struct Candidate {
    double t = 0;
    portrait::Point2 n;
    portrait::Point2 p;
    world::Region region = world::Region::none;
};

// The edge's unit perpendicular that points against the motion d.
portrait::Point2 against(portrait::Point2 a, portrait::Point2 b, portrait::Point2 d) {
    portrait::Point2 n{-(b.y - a.y), b.x - a.x};
    const double len = std::max(std::hypot(n.x, n.y), 1e-12);
    n = {n.x / len, n.y / len};
    if (n.x * d.x + n.y * d.y > 0) n = {-n.x, -n.y};
    return n;
}

}  // namespace

const portrait::Shape& portrait::builtin_portrait() {
    static const Shape shape = [] {
        const Json doc = Json::parse(kPortraitText);
        return Shape{outline_polygon(doc.at("head")), outline_polygon(doc.at("torso"))};
    }();
    return shape;
}

const std::map<std::string, std::shared_ptr<const world::ContactProfile>, std::less<>>& contact::builtin_profiles() {
    static const auto profiles = [] {
        std::map<std::string, std::shared_ptr<const world::ContactProfile>, std::less<>> out;
        auto make = [](std::vector<world::Vec3> points) {
            return std::make_shared<const world::ContactProfile>(world::ContactProfile{std::move(points), true});
        };
        out["ball"] = make(ring_points({0, 0.5, 0}, 62, -0.475528, 0.475528, -0.5, 0.5, -0.475528, 0.475528, 24));
        out["pipe"] = make(ring_points({0.473118, 0.426818, 0.041535}, 41, -0.5, 0.5, -0.426818, 0.426818, -0.134409,
                                       0.134409, 18));
        out["bomb"] = make(ring_points({0.215368, 0.496076, 0}, 61, -0.358447, 0.358447, -0.481554, 0.5, -0.358447,
                                       0.358447, 14));
        return out;
    }();
    return profiles;
}

std::shared_ptr<const world::ContactProfile> contact::default_flat_profile() {
    static const auto profile = [] {
        world::ContactProfile p;
        for (int i = 0; i < 24; ++i) {
            const double a = i * 2 * std::numbers::pi / 24;
            p.points.push_back({0.5 * std::cos(a), 0.5 * std::sin(a), 0});
        }
        return std::make_shared<const world::ContactProfile>(std::move(p));
    }();
    return profile;
}

std::pair<bool, double> contact::segment_hit(Point2 o, Point2 d, Point2 s, Point2 e_end) {
    const Point2 e{e_end.x - s.x, e_end.y - s.y};
    const double c = d.x * e.y - e.x * d.y;
    if (std::abs(c) < 1e-12) return {false, 0};
    const double t = (e.y * (s.x - o.x) - e.x * (s.y - o.y)) / c;
    const double u = (d.y * (s.x - o.x) - d.x * (s.y - o.y)) / c;
    const bool hit = t >= 0 && t <= 1 && u >= -0.000000001 && u <= 1.000000001;
    return {hit, t};
}

bool contact::point_in_polygon(Point2 p, const std::vector<Point2>& polygon) {
    bool inside = false;
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point2 a = polygon[i], b = polygon[(i + 1) % n];
        if ((a.y > p.y) != (b.y > p.y)) {
            const double x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
            if (p.x < x) inside = !inside;
        }
    }
    return inside;
}

std::vector<contact::Point2> contact::silhouette(const world::ThrowBody& body) {
    const auto profile = body.profile ? body.profile : default_flat_profile();
    const double scale = std::clamp(1 + 0.3 * body.position.z, 0.85, 1.15) * body.size;
    const double alpha = body.rotation * 0.017453292519943295, beta = 0.47 * alpha, gamma = 0.31 * alpha;
    std::vector<Point2> points;
    points.reserve(profile->points.size());
    for (const auto& q : profile->points) {
        if (!profile->mesh) {
            points.push_back({(q.x * std::cos(alpha) - q.y * std::sin(alpha)) * scale,
                              (q.x * std::sin(alpha) + q.y * std::cos(alpha)) * scale});
            continue;
        }
        const double x1 = q.x * std::cos(alpha) + q.y * std::sin(alpha);
        const double y1 = q.y * std::cos(alpha) - q.x * std::sin(alpha);
        const double z2 = q.z * std::cos(beta) - x1 * std::sin(beta);
        points.push_back({(q.z * std::sin(beta) + x1 * std::cos(beta)) * scale,
                          -(y1 * std::cos(gamma) - z2 * std::sin(gamma)) * scale});
    }
    std::sort(points.begin(), points.end(), [](Point2 a, Point2 b) {
        if (a.x != b.x) return std::strong_order(a.x, b.x) < 0;
        return std::strong_order(a.y, b.y) < 0;
    });
    points.erase(std::unique(points.begin(), points.end(), [](Point2 a, Point2 b) { return a.x == b.x && a.y == b.y; }),
                 points.end());
    if (points.size() <= 2) return points;
    std::vector<Point2> hull(2 * points.size());
    std::size_t k = 0;
    for (const auto& p : points) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
        hull[k++] = p;
    }
    for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    hull.resize(k - 1);
    return hull;
}

world::AvatarContact contact::sweep_avatar_contact(world::ThrowBody& body, world::Vec3 start, world::AvatarFrame frame) {
    world::AvatarContact none;
    const double w = frame.width, h = frame.height, r = 1.2 * body.radius;
    const auto& pos = body.position;
    const Point2 d{pos.x - start.x, pos.y - start.y};
    if (body.hit_avatar) return none;
    if (std::min(start.x, pos.x) - r > 0.5 * w || std::max(start.x, pos.x) + r < -0.5 * w) return none;
    if (std::min(start.y, pos.y) - r > 0.81 * h || std::max(start.y, pos.y) + r < -0.21 * h) return none;
    if (d.x * d.x + d.y * d.y < 1e-16) return none;

    const auto outline = silhouette(body);
    std::vector<Point2> moving;
    moving.reserve(outline.size());
    for (const auto& v : outline) moving.push_back({v.x + start.x, v.y + start.y});
    const double dl = std::max(std::hypot(d.x, d.y), 1e-12);
    const Point2 back{-d.x / dl, -d.y / dl};

    std::optional<Candidate> best;
    auto offer = [&](double t, Point2 n, Point2 p, world::Region region) {
        if (!best || t < best->t) best = Candidate{t, n, p, region};
    };
    const auto& shape = portrait::builtin_portrait();
    const std::pair<const std::vector<Point2>*, world::Region> regions[] = {{&shape.head, world::Region::head},
                                                                           {&shape.torso, world::Region::torso}};
    for (const auto& [polygon_pct, region] : regions) {
        std::vector<Point2> polygon;
        for (const auto& q : *polygon_pct) polygon.push_back({(q.x / 100 - 0.5) * w, (q.y - 21) / 100 * h});
        const std::size_t n = polygon.size();
        for (const auto& v : moving) {
            if (point_in_polygon(v, polygon)) offer(0, back, v, region);
            for (std::size_t i = 0; i < n; ++i) {
                const auto [hit, t] = segment_hit(v, d, polygon[i], polygon[(i + 1) % n]);
                if (hit) offer(t, against(polygon[i], polygon[(i + 1) % n], d), {v.x + t * d.x, v.y + t * d.y}, region);
            }
        }
        const std::size_t m = outline.size();
        for (const auto& q : polygon) {
            const Point2 offset{q.x - start.x, q.y - start.y};
            if (point_in_polygon(offset, outline)) offer(0, back, q, region);
            if (m < 2) continue;
            for (std::size_t i = 0; i < m; ++i) {
                const auto [hit, t] = segment_hit(offset, {-d.x, -d.y}, outline[i], outline[(i + 1) % m]);
                if (hit) offer(t, against(outline[i], outline[(i + 1) % m], d), q, region);
            }
        }
    }
    if (!best) return none;
    auto& v = body.velocity;
    const double impulse = v.x * best->n.x + v.y * best->n.y;
    if (!(impulse < -0.00001)) return none;
    body.position = {start.x + best->t * (pos.x - start.x), start.y + best->t * (pos.y - start.y),
                     start.z + best->t * (pos.z - start.z)};
    ++body.touches;
    v.x -= 1.24 * impulse * best->n.x;
    v.y -= 1.24 * impulse * best->n.y;
    body.spin = std::clamp(body.spin + 80 * (v.y * best->n.x - v.x * best->n.y), -1000.0, 1000.0);
    body.hit_avatar = true;
    world::AvatarContact out;
    const double k = body.mass * impulse / 3.5;
    out.impulse = {best->n.x * k, best->n.y * k, 0};
    out.point_x = best->p.x;
    out.point_y = best->p.y;
    out.region = best->region;
    return out;
}

}  // namespace korvanel::throwing_sticker
