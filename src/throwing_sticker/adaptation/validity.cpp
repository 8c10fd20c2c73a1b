#include "throwing_sticker/adaptation/validity.h"

#include <cmath>

#include "core/text.h"

namespace korvanel::throwing_sticker::adaptation {

namespace {

bool point_in_unit(const Point& p) { return within(p.x, 0, 1) && within(p.y, 0, 1); }
bool portrait_ok(double width, double height) { return within(width, 0.12, 0.7) && within(height, 0.24, 1.2); }
bool bounded(double v) { return std::isfinite(v) && std::fabs(v) < 10000; }

}  // namespace

bool frame_is_valid(const Frame& f) {
    return !f.model_id.empty() && f.model_id.size() <= 128 && f.name.size() <= 256 && bounded(f.center.x) &&
           bounded(f.center.y) && bounded(f.rotation) && within(f.height, 0.001, 100) && within(f.width, 0.001, 100) &&
           within(f.aspect, 0.05, 20);
}

bool binding_is_valid(const Binding& b) {
    return frame_is_valid(b.frame) && point_in_unit(b.point) && portrait_ok(b.width, b.height);
}

bool obs_binding_is_valid(const ObsBinding& b) {
    return binding_is_valid(b.native) && within(b.aspect, 0.05, 20) && portrait_ok(b.width, b.height) &&
           point_in_unit(b.point);
}

bool region_is_valid(const Region& r) {
    return !r.model_id.empty() && r.model_id.size() <= 128 && !text::has_control_character(r.model_id) &&
           within(r.aspect, 0.05, 20) && portrait_ok(r.width, r.height) && point_in_unit(r.point);
}

}  // namespace korvanel::throwing_sticker::adaptation
