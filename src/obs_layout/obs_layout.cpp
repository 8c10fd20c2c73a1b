/*
 * Reads, checks, upgrades and writes the layout document. Text and JSON values meet in one reading
 * path that settles key names, types and integer widths. Bounds, duplicate layers and the layer
 * count are left to validate_layout, so a layout that was read without error can still be refused
 * there. upgrade_layout then brings the older zoom form and the 14-layer list to the current
 * shape, and both writers share one template. No state is kept between calls; the limits come from
 * the constant tables.
 */
#include "obs_layout/obs_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unordered_set>

#include "core/document_table_json.h"
#include "core/json.h"
#include "obs_layout/layout_table.h"

namespace korvanel::obs_layout {

namespace {

constexpr std::string_view kEmoteWall = "emote-wall";

using tables::SourceRow;
using tables::kSources;

// Null for an id outside the table; otherwise a pointer into the static table, which the caller
// may keep.
const SourceRow* row_for(std::string_view id) {
    for (const auto& row : kSources) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

Error invalid(std::string_view code, std::string_view message) { return Error(std::string(code), std::string(message)); }

// The same row the validation reads, so a finite zoom clamped here (0.25 to 3) also passes the
// zoom check there.
constexpr auto& kZoom = document::field<Layer>(tables::kLayer, "zoom");
double clamp_zoom(double zoom) { return std::clamp(zoom, kZoom.min, kZoom.max); }

// Refuses a positional array and any key the record does not declare.
template <class Record>
Status only_declared(const JsonReader& reader, document::Table<Record> table) {
    // The type is tested before the keys are walked, because items() on an array would yield its
    // indices as keys.
    const Json& value = reader.value();
    const std::string prefix = reader.path().empty() ? "" : reader.path() + ": ";
    if (!value.is_object()) return Error("json_wrong_type", prefix + "invalid type: " + std::string(json_type_name(value)) + ", expected a map");
    for (const auto& [key, member] : value.items()) {
        if (std::none_of(table.begin(), table.end(), [&](const auto& f) { return f.key == key; })) {
            return Error("json_unknown_field", prefix + "unknown field `" + key + "`");
        }
    }
    return ok_status();
}

// Reads into 64 bits first and narrows afterwards, so a value too large is refused, not wrapped: a
// transformVersion of 258 cast straight to 8 bits would become 2 and pass for the current form.
template <class T>
Status bounded(JsonReader& r, std::string_view key, T& out, bool required) {
    std::uint64_t wide = out;
    if (required) {
        KV_TRY_STATUS(r.required(key, wide));
    } else {
        KV_TRY_STATUS(r.optional(key, wide));
    }
    if (wide > std::numeric_limits<T>::max()) {
        return r.field_error(key, "json_wrong_type", "invalid value: integer `" + std::to_string(wide) + "`, expected u" +
                                                         std::to_string(sizeof(T) * 8));
    }
    out = static_cast<T>(wide);
    return ok_status();
}

// Undeclared keys are refused before a field is read, then the first missing or mistyped field
// ends the reading. All seven keys are required, so the defaults in Layer do not stand in for an
// absent one.
Result<Layer> read_layer(JsonReader& r) {
    KV_TRY_STATUS(only_declared<Layer>(r, tables::kLayer));
    Layer layer;
    KV_TRY_STATUS(r.required("id", layer.id));
    KV_TRY_STATUS(r.required("enabled", layer.enabled));
    KV_TRY_STATUS(r.required("x", layer.x));
    KV_TRY_STATUS(r.required("y", layer.y));
    KV_TRY_STATUS(r.required("width", layer.width));
    KV_TRY_STATUS(r.required("height", layer.height));
    KV_TRY_STATUS(r.required("zoom", layer.zoom));
    return layer;
}

Result<Layout> read_from(JsonReader r) {
    r.refuse_null();
    KV_TRY_STATUS(only_declared<Layout>(r, tables::kLayout));
    Layout layout;
    // The one key that may be absent. The revision below needs no narrowing, being 64 bits wide
    // already.
    KV_TRY_STATUS(bounded(r, "transformVersion", layout.transform_version, false));
    KV_TRY_STATUS(r.required("revision", layout.revision));
    KV_TRY_STATUS(bounded(r, "width", layout.width, true));
    KV_TRY_STATUS(bounded(r, "height", layout.height, true));
    KV_TRY(auto layers, r.record_list("layers", "Layer", true));
    for (auto& lr : layers) {
        KV_TRY(auto layer, read_layer(lr));
        layout.layers.push_back(std::move(layer));
    }
    return layout;
}

// Non-finite numbers have no JSON form; they never pass the validation, so
// they are written as null rather than as a number that reads back finite.
template <class J>
J number(double value) {
    return std::isfinite(value) ? J(value) : J(nullptr);
}

// With OrderedJson the order of these assignments is the key order of the stored text, so moving a
// line changes that text; Json sorts its keys and is unaffected.
template <class J>
J layout_value(const Layout& layout) {
    J out = J::object();
    out["transformVersion"] = layout.transform_version;
    out["revision"] = layout.revision;
    out["width"] = layout.width;
    out["height"] = layout.height;
    J layers = J::array();
    for (const auto& l : layout.layers) {
        J layer = J::object();
        layer["id"] = l.id;
        layer["enabled"] = l.enabled;
        layer["x"] = number<J>(l.x);
        layer["y"] = number<J>(l.y);
        layer["width"] = number<J>(l.width);
        layer["height"] = number<J>(l.height);
        layer["zoom"] = number<J>(l.zoom);
        layers.push_back(std::move(layer));
    }
    out["layers"] = std::move(layers);
    return out;
}

}  // namespace

bool is_source_id(std::string_view id) {
    return std::find(SOURCE_IDS.begin(), SOURCE_IDS.end(), id) != SOURCE_IDS.end();
}

bool has_layer(const Layout& layout, std::string_view id) {
    return std::any_of(layout.layers.begin(), layout.layers.end(), [&](const Layer& l) { return l.id == id; });
}

// A preset gives the size of the source page, while a layer's frame is that size after zoom: the
// timer's 1120 x 320 at 0.65 becomes a frame of 728 x 208.
Layout build_default_layout() {
    Layout layout;
    layout.transform_version = 2;
    layout.width = static_cast<std::uint32_t>(tables::kPresetCanvasWidth);
    layout.height = static_cast<std::uint32_t>(tables::kPresetCanvasHeight);
    for (const auto& row : kSources) {
        const Preset& p = row.preset;
        layout.layers.push_back(Layer{std::string(row.id), row.enabled, p.x, p.y, p.source_width * p.zoom,
                                      p.source_height * p.zoom, p.zoom});
    }
    return layout;
}

Status validate_layout(const Layout& layout) {
    using document::check_field;
    using document::field;
    using tables::kLayer;
    using tables::kLayout;
    if (layout.transform_version != 0 && layout.transform_version != 2) {
        return invalid(tables::kTransformVersionInvalid, "Invalid OBS transform version");
    }
    KV_TRY_STATUS(check_field(field<Layout>(kLayout, "width"), layout));
    KV_TRY_STATUS(check_field(field<Layout>(kLayout, "height"), layout));
    KV_TRY_STATUS(check_field(field<Layout>(kLayout, "revision"), layout));
    const std::size_t count = layout.layers.size();
    // Together with the known and unique ids demanded below, 15 layers means each source exactly
    // once, and 14 means each source but the emote wall.
    if (!(count == 15 || (count == 14 && !has_layer(layout, kEmoteWall)))) {
        return invalid(tables::kLayerCountInvalid, "Invalid layer count");
    }
    // Frames are measured against this canvas. On a width of 1920, x 1192 with width 728 ends at
    // the edge and fits; x 1192.02 ends at 1920.02, past the slack of 0.01, and is refused.
    const double canvas_w = layout.width;
    const double canvas_h = layout.height;
    constexpr auto& kId = field<Layer>(kLayer, "id");
    // The views point into the layer ids of the layout, which outlives the set.
    std::unordered_set<std::string_view> ids;
    for (const Layer& l : layout.layers) {
        if (!document::within_bounds(kId, l) || !ids.insert(l.id).second) return document::refusal(kId);
        // Runs before the bounds, whose upper limit for a frame is infinity, so that NaN and
        // infinity get the geometry code.
        for (const double v : {l.x, l.y, l.width, l.height, l.zoom}) {
            if (!std::isfinite(v)) return invalid(tables::kGeometryInvalid, "Invalid geometry");
        }
        for (const auto& f : kLayer) {
            // The shared code picks out the x, y, width and height rows; id and zoom are checked
            // apart.
            if (f.code == tables::kFrameInvalid) KV_TRY_STATUS(check_field(f, l));
        }
        // The canvas is the upper bound of a frame.
        if (l.x + l.width > canvas_w + tables::kCanvasEdgeSlack || l.y + l.height > canvas_h + tables::kCanvasEdgeSlack)
            return invalid(tables::kFrameInvalid, tables::kFrameRefusal);
        KV_TRY_STATUS(check_field(field<Layer>(kLayer, "zoom"), l));
    }
    return ok_status();
}

// A layout already at version 2 with an emote wall comes back unchanged, so a second call does no
// harm.
Layout upgrade_layout(Layout layout) {
    if (layout.transform_version == 0) {
        for (auto& l : layout.layers) {
            const SourceRow* row = row_for(l.id);
            // An id outside the table is measured against 900 x 600.
            const double w = row != nullptr ? row->legacy_width : 900;
            const double h = row != nullptr ? row->legacy_height : 600;
            if (w == 0 || h == 0) {
                l.zoom = clamp_zoom(l.zoom);
                continue;
            }
            const double qw = l.width / w;
            const double qh = l.height / h;
            // The tighter side decides: a timer frame of 600 x 320 against 1200 x 320 gives 0.5
            // and 1, so its zoom is halved. A NaN quotient yields to the other one, since std::min
            // with a NaN depends on the argument order.
            const double factor = std::isnan(qw) ? qh : std::isnan(qh) ? qw : std::min(qw, qh);
            l.zoom = clamp_zoom(factor * l.zoom);
        }
        // Keeps a later call from scaling the zooms again.
        layout.transform_version = 2;
    }
    // Outside the version branch, because a version 2 layout may lack this layer too.
    if (!has_layer(layout, kEmoteWall)) {
        layout.layers.push_back(Layer{std::string(kEmoteWall), false, 0, 0, static_cast<double>(layout.width),
                                      static_cast<double>(layout.height), 1});
    }
    return layout;
}

Result<Layout> read_layout(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto r, JsonReader::open(doc, "Layout"));
    return read_from(std::move(r));
}

// A repeated key cannot be noticed here: a JSON object already holds each key once.
Result<Layout> read_layout_value(const Json& value) {
    KV_TRY(auto r, JsonReader::open(value, "Layout"));
    return read_from(std::move(r));
}

std::string to_text(const Layout& layout) { return write_ordered(layout_value<OrderedJson>(layout)); }

Json to_json(const Layout& layout) { return layout_value<Json>(layout); }

}  // namespace korvanel::obs_layout
