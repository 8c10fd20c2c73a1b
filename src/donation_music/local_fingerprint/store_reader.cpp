// The denied-recordings file read straight into its records as the parser
// walks it. A full file is half a million landmarks; as a document tree each
// took a few hundred bytes in small nodes (well over 100 MB for a 16 MB file
// and more than a second at start-up), while the records hold 8 bytes each.
//
// The reader keeps the file's rules: every record by member name or as an
// array of its members in declaration order, every member required, none
// unknown and none twice, unsigned numbers within their widths, and each
// bounded list refused as soon as it meets one element too many.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "donation_music/local_fingerprint/store.h"

namespace korvanel::donation_music::local_fingerprint {
namespace {

// Picks a record's field table and tells which type a frame's untyped target is cast to. A new
// value needs a table and a name, and cases in the switches below for the kinds of member it has.
enum class Rec { disk, recording, provenance, window, fingerprint, landmark };
enum class Kind { number, text, record, list };

// Which members count depends on `kind`: `max` for numbers, `rec` for records and lists, `bound`
// and `bound_code` for lists alone.
struct Field {
    std::string_view name;
    Kind kind;
    std::uint64_t max = 0;  // numbers
    Rec rec = Rec::disk;    // records, and the elements of lists
    std::size_t bound = 0;  // lists
    std::string_view bound_code;
};

constexpr Field number_field(std::string_view name, std::uint64_t max) { return {name, Kind::number, max, Rec::disk, 0, {}}; }
constexpr Field text_field(std::string_view name) { return {name, Kind::text, 0, Rec::disk, 0, {}}; }
constexpr Field record_field(std::string_view name, Rec rec) { return {name, Kind::record, 0, rec, 0, {}}; }
constexpr Field list_field(std::string_view name, Rec rec, std::size_t bound, std::string_view code) {
    return {name, Kind::list, 0, rec, bound, code};
}

constexpr std::uint64_t kU16 = 0xFFFF;
constexpr std::uint64_t kU32 = 0xFFFF'FFFF;
constexpr std::uint64_t kU64 = UINT64_MAX;
constexpr std::string_view kReferences = "bounded local fingerprint references";

// The order in this and the following tables is part of the file format: a record given as an
// array is matched by index. The index is also the member's bit in `Frame::seen`, so a table must
// stay below 32 entries.
constexpr std::array kDiskFields = {
    number_field("schema", kU32),
    text_field("algorithmRevision"),
    list_field("recordings", Rec::recording, kMaxRecordings, kStoreLimit),
};
constexpr std::array kRecordingFields = {
    record_field("provenance", Rec::provenance),
    text_field("pcmDigest"),
    number_field("durationMs", kU64),
    number_field("observedAt", kU64),
    list_field("windows", Rec::window, kMaxStoredWindows, kStoreLimit),
};
constexpr std::array kProvenanceFields = {
    text_field("reason"),
    text_field("videoId"),
    number_field("clipStartSeconds", kU32),
    number_field("clipEndSeconds", kU32),
};
constexpr std::array kWindowFields = {
    text_field("digest"),
    number_field("offsetMs", kU64),
    record_field("fingerprint", Rec::fingerprint),
};
constexpr std::array kFingerprintFields = {
    number_field("schema", kU32),
    number_field("duration_ms", kU32),
    list_field("points", Rec::landmark, acoustic::kMaxLandmarksPerFingerprint, "acoustic_landmark_limit"),
};
constexpr std::array kLandmarkFields = {
    number_field("hash", kU32),
    number_field("frame", kU16),
};

// The spans view tables that last as long as the program, so a `Field` pointer taken from them can
// be kept in a frame.
std::span<const Field> fields_of(Rec rec) {
    switch (rec) {
        case Rec::disk: return kDiskFields;
        case Rec::recording: return kRecordingFields;
        case Rec::provenance: return kProvenanceFields;
        case Rec::window: return kWindowFields;
        case Rec::fingerprint: return kFingerprintFields;
        case Rec::landmark: return kLandmarkFields;
    }
    return {};
}

std::string_view name_of(Rec rec) {
    switch (rec) {
        case Rec::disk: return "struct Disk";
        case Rec::recording: return "struct Recording";
        case Rec::provenance: return "struct BlockedReference";
        case Rec::window: return "struct ReferenceWindow";
        case Rec::fingerprint: return "struct AcousticFingerprint";
        case Rec::landmark: return "struct AcousticLandmark";
    }
    return "";
}

// Takes the parser's events one by one and writes each value straight into the `ParsedDisk`. The
// stack tells where the walk stands: opening an object or array pushes a frame, closing pops it,
// and a scalar asks `next_field` which member of the top record it fills. A handler that returns
// false ends the parse.
class DiskReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit DiskReader(ParsedDisk& disk) : disk_(disk) {}

    bool null() override { return scalar_refused("null"); }
    bool boolean(bool) override { return scalar_refused("a boolean"); }
    // A number written with a minus sign arrives here, so `-0` comes as 0 and passes while `-1` is
    // refused.
    bool number_integer(number_integer_t v) override {
        if (v < 0) return scalar_refused("a negative number");
        return number(static_cast<std::uint64_t>(v));
    }
    bool number_unsigned(number_unsigned_t v) override { return number(v); }
    // An integer too large for 64 bits also arrives as a float, so 18446744073709551616 is refused
    // here rather than wrapped.
    bool number_float(number_float_t, const string_t&) override { return scalar_refused("a fraction"); }
    bool binary(binary_t&) override { return scalar_refused("binary data"); }
    bool string(string_t& v) override {
        const Field* f = nullptr;
        if (!next_field(f)) return false;
        if (f->kind != Kind::text) return fail("invalid type of `" + std::string(f->name) + "`");
        return set_text(*f, std::move(v));
    }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    // Finds the member and leaves its index in `next` for the value that follows. In a landmark,
    // `frame` has index 1, so `next` becomes 1 and `seen` gains bit 2. Refusing a repeated name
    // also keeps a second list from being appended to the first.
    bool key(string_t& k) override {
        Frame& top = stack_.back();
        const auto all = fields_of(top.rec);
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].name != k) continue;
            if ((top.seen >> i & 1U) != 0) return fail("duplicate field `" + k + "`");
            top.seen |= 1U << i;
            top.next = i;
            return true;
        }
        return fail("unknown field `" + k + "` in " + std::string(name_of(top.rec)));
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Text that is not JSON ends up in the same error slot as a broken record rule.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

    const std::optional<Error>& error() const { return error_; }

private:
    // A record being filled, or a bounded list of records.
    struct Frame {
        bool list = false;
        bool positional = false;  // a record given as an array of its members
        Rec rec = Rec::disk;      // the record, or the list's elements
        std::size_t next = 0;     // positional: the next member; by name: the member whose value comes
        // Bit i stands for entry i of the record's table; it is set by `key` or, in the positional
        // form, by `next_field`.
        std::uint32_t seen = 0;
        const Field* field = nullptr;  // the list's own field
        std::size_t count = 0;
        // Points into the `ParsedDisk` being built. It stays valid although vectors move their
        // elements as they grow: a list gets a new element only while its own frame is on top,
        // when no frame for an earlier element is left.
        void* target = nullptr;
    };

    // Keeps the first error only, so a later one cannot replace the cause. Returning false lets
    // callers refuse and stop the parse in one statement.
    bool fail(std::string why, std::string_view code = "music_local_fingerprint_parse_failed") {
        if (!error_) error_ = Error(std::string(code), std::move(why));
        return false;
    }

    // Asks for the member first, so that a scalar in a place where no member may come is reported
    // as that and not as a wrong type.
    bool scalar_refused(std::string_view what) {
        const Field* f = nullptr;
        if (!next_field(f)) return false;
        return fail("invalid type: " + std::string(what) + " for `" + std::string(f->name) + "`");
    }

    // The member the next value fills; false (with the error set) when none may come.
    bool next_field(const Field*& out) {
        // No frame exists before the root is opened, so a file that is a bare scalar ends here.
        if (stack_.empty()) return fail("invalid type, expected struct Disk");
        Frame& top = stack_.back();
        // List elements are records, which `open` handles by itself; what reaches this point
        // inside a list is a scalar.
        if (top.list) return fail("invalid type, expected " + std::string(name_of(top.rec)));
        const auto all = fields_of(top.rec);
        if (top.positional) {
            // One value too many: for the landmark `[1, 2, 3]`, `next` is already 2 when the 3
            // arrives, equal to the table's size.
            if (top.next >= all.size()) return fail("invalid length, expected " + std::string(name_of(top.rec)));
            out = &all[top.next++];
            // There is no key in this form, so the value's arrival marks the member as seen.
            top.seen |= 1U << (top.next - 1);
            return true;
        }
        // By name, `key` has just set `next`, and it must not advance here.
        out = &all[top.next];
        return true;
    }

    bool number(std::uint64_t v) {
        const Field* f = nullptr;
        if (!next_field(f)) return false;
        // The range test comes before the narrowing casts below, so they lose nothing: a `frame`
        // of 65535 is stored and 65536 is refused.
        if (f->kind != Kind::number || v > f->max) return fail("invalid value of `" + std::string(f->name) + "`");
        void* t = stack_.back().target;
        switch (stack_.back().rec) {
            case Rec::disk: static_cast<ParsedDisk*>(t)->schema = v; break;
            // The name chooses between two members and everything else falls to the second. A
            // further number in this table would land in `observed_at` unless it gets a branch
            // here; the other two-way choices below work the same way.
            case Rec::recording: {
                auto* r = static_cast<Recording*>(t);
                (f->name == "durationMs" ? r->duration_ms : r->observed_at) = v;
                break;
            }
            case Rec::provenance: {
                auto* p = static_cast<BlockedReference*>(t);
                (f->name == "clipStartSeconds" ? p->clip_start_seconds : p->clip_end_seconds) =
                    static_cast<std::uint32_t>(v);
                break;
            }
            case Rec::window: static_cast<ReferenceWindow*>(t)->offset_ms = v; break;
            case Rec::fingerprint: {
                auto* fp = static_cast<acoustic::AcousticFingerprint*>(t);
                (f->name == "schema" ? fp->schema : fp->duration_ms) = static_cast<std::uint32_t>(v);
                break;
            }
            case Rec::landmark: {
                auto* p = static_cast<acoustic::AcousticLandmark*>(t);
                if (f->name == "hash") p->hash = static_cast<std::uint32_t>(v);
                else p->frame = static_cast<std::uint16_t>(v);
                break;
            }
        }
        return true;
    }

    // The caller has checked that the field is text, so a record with a single text member needs
    // no look at the name.
    bool set_text(const Field& f, std::string v) {
        void* t = stack_.back().target;
        switch (stack_.back().rec) {
            case Rec::disk: static_cast<ParsedDisk*>(t)->algorithm_revision = std::move(v); return true;
            case Rec::recording: static_cast<Recording*>(t)->pcm_digest = std::move(v); return true;
            case Rec::provenance: {
                auto* p = static_cast<BlockedReference*>(t);
                if (f.name == "videoId") {
                    p->video_id = std::move(v);
                    return true;
                }
                // The reason is a closed set; any other word refuses the whole file.
                if (v != "music_credits" && v != "description_credits") return fail("unknown variant of `reason`");
                p->reason = std::move(v);
                return true;
            }
            case Rec::window: static_cast<ReferenceWindow*>(t)->digest = std::move(v); return true;
            default: return fail("invalid type of `" + std::string(f.name) + "`");
        }
    }

    // The target of a record member, or of a list's new element.
    void* child_target(const Frame& parent, const Field& f) {
        void* t = parent.target;
        switch (parent.rec) {
            case Rec::disk: return &static_cast<ParsedDisk*>(t)->recordings;
            // A recording has two members that open a frame, and the kind is enough to tell them
            // apart.
            case Rec::recording:
                if (f.kind == Kind::record) return &static_cast<Recording*>(t)->provenance;
                return &static_cast<Recording*>(t)->windows;
            case Rec::window: return &static_cast<ReferenceWindow*>(t)->fingerprint;
            case Rec::fingerprint: return &static_cast<acoustic::AcousticFingerprint*>(t)->points;
            default: return nullptr;
        }
    }

    // Appends an empty element and fills it in place as its members arrive. A record that fails
    // halfway therefore stays in the list, which does no harm because `parse_disk` drops
    // everything on failure.
    void* new_element(Frame& list) {
        switch (list.rec) {
            case Rec::recording: return &static_cast<std::deque<Recording>*>(list.target)->emplace_back();
            case Rec::window: return &static_cast<std::vector<ReferenceWindow>*>(list.target)->emplace_back();
            case Rec::landmark: return &static_cast<std::vector<acoustic::AcousticLandmark>*>(list.target)->emplace_back();
            default: return nullptr;
        }
    }

    // Handles three places: the root, an element of a list, and a member of a record. Records may
    // come as an object or an array, and `array` then becomes the frame's `positional` flag.
    bool open(bool array) {
        if (stack_.empty()) {
            stack_.push_back({false, array, Rec::disk, 0, 0, nullptr, 0, &disk_});
            return true;
        }
        Frame& top = stack_.back();
        if (top.list) {
            // Tested before the element is made, so a list holds at most `bound` elements and the
            // extra one is never allocated.
            if (top.count == top.field->bound) {
                return fail("list longer than allowed, expected " +
                                std::string(top.rec == Rec::landmark ? "bounded acoustic landmarks" : kReferences),
                            top.field->bound_code);
            }
            top.count += 1;
            void* element = new_element(top);
            const Rec rec = top.rec;
            // Pushing may move the stack's storage, so `top` must not be used after this line.
            stack_.push_back({false, array, rec, 0, 0, nullptr, 0, element});
            return true;
        }
        const Field* f = nullptr;
        // In a positional parent this already steps past the member, so when the child closes the
        // parent goes on with the following one.
        if (!next_field(f)) return false;
        Frame& parent = stack_.back();
        if (f->kind == Kind::record) {
            void* target = child_target(parent, *f);
            stack_.push_back({false, array, f->rec, 0, 0, nullptr, 0, target});
            return true;
        }
        // A list must be written as an array; an object in its place falls through to the type
        // error.
        if (f->kind == Kind::list && array) {
            void* target = child_target(parent, *f);
            stack_.push_back({true, false, f->rec, 0, 0, f, 0, target});
            return true;
        }
        return fail("invalid type of `" + std::string(f->name) + "`");
    }

    bool close() {
        // A copy, because the frame is gone after the pop and its fields are still needed.
        const Frame top = stack_.back();
        stack_.pop_back();
        // A list has no smallest length, so an empty one is accepted.
        if (top.list) return true;
        // One bit for each member: two fields give (1 << 2) - 1 = 3. The landmark `[5]` and the
        // landmark with only `hash` both end with `seen` at 1, so this one test covers both forms.
        const std::uint32_t all = (1U << fields_of(top.rec).size()) - 1;
        if (top.seen != all) {
            return fail((top.positional ? "invalid length, expected " : "missing field in ") + std::string(name_of(top.rec)));
        }
        return true;
    }

    ParsedDisk& disk_;
    // Empty before the root opens and again after it closes. The tables bound its depth to eight
    // frames, from the disk down to a landmark in a fingerprint's points.
    std::vector<Frame> stack_;
    std::optional<Error> error_;
};

}  // namespace

Result<ParsedDisk> parse_disk(std::string_view text) {
    ParsedDisk disk;
    DiskReader reader(disk);
    bool ok = false;
    try {
        // The last argument makes the parser strict: anything but white space after the root value
        // is an error.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return Error("music_local_fingerprint_parse_failed", e.what());
    }
    // The reader's own error is the precise one; the general text serves only if the parse stopped
    // without setting it.
    if (!ok) return reader.error().value_or(Error("music_local_fingerprint_parse_failed", "invalid JSON"));
    return disk;
}

}  // namespace korvanel::donation_music::local_fingerprint
