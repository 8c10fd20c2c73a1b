// The bounded walk of MP4 audio files before decoding: files built here box
// by box, each case changing one thing of a plain AAC file, mapped to the
// code the walk gives; the fragment and index box checks as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "donation_music/audio/mp4_preflight.h"
#include "donation_music/audio/range_source/range_source.h"

namespace korvanel::donation_music::audio::mp4_preflight {
namespace {

using B = std::vector<std::uint8_t>;

B u8(std::uint8_t v) { return {v}; }
B u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
// MP4 integers are big-endian, so these helpers put the high byte first: u32(0x00010203) gives 00
// 01 02 03.
B u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
B u64(std::uint64_t v) {
    B out = u32(static_cast<std::uint32_t>(v >> 32));
    B low = u32(static_cast<std::uint32_t>(v));
    out.insert(out.end(), low.begin(), low.end());
    return out;
}
B zeros(std::size_t n) { return B(n, 0); }
B text(const std::string& s) { return B(s.begin(), s.end()); }
template <typename... Parts>
B cat(const Parts&... parts) {
    B out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}
// The size field counts its own 8 header bytes, so an empty box says 8. The type must have four
// characters, or the size no longer matches the bytes.
B box(const std::string& type, const B& payload) { return cat(u32(static_cast<std::uint32_t>(8 + payload.size())), text(type), payload); }
// A full box starts its payload with one version byte and 24 bits of flags, packed here into a
// single word: version 2 with no flags is 0x02000000.
B full(std::uint8_t version, std::uint32_t flags, const B& rest) { return cat(u32((std::uint32_t{version} << 24) | flags), rest); }
// The length goes in one byte whose top bit would mean that more length bytes follow, so a payload
// must stay below 128 bytes. The largest one here, in esds, has 25.
B descriptor(std::uint8_t tag, const B& payload) { return cat(u8(tag), u8(static_cast<std::uint8_t>(payload.size())), payload); }

// One knob per way a file can go wrong; the defaults make a plain file with
// one AAC track of `samples` samples of 10 bytes in one chunk, mdat last.
struct Layout {
    std::string entry_type = "mp4a";
    // This byte ends up in the esds configuration. The cases below expect 0x40 and 0x67 to pass
    // and 0x68 to be refused.
    std::uint8_t object_type = 0x40;
    bool second_esds = false;
    bool wave_box = false;
    int tracks = 1;
    int nested_udta = 0;
    bool two_moov = false;
    bool mdat_first = false;
    bool fragmented = false;
    bool free_box = false;
    std::int64_t chunk_shift = 0;  // moves the chunk offset against the media data
    std::uint32_t samples = 4;
};

B esds(const Layout& l) {
    const B config = descriptor(4, cat(u8(l.object_type), u8(0x15), zeros(3), u32(128000), u32(128000),
                                       descriptor(5, {0x12, 0x10})));
    return box("esds", full(0, 0, descriptor(3, cat(u16(1), u8(0), config, descriptor(6, {2})))));
}

B sample_entry(const Layout& l) {
    // The rate is a 16.16 fixed-point number. It is shifted as unsigned because the result,
    // 2,890,137,600, does not fit a signed 32-bit int.
    B header = cat(zeros(6), u16(1), u16(0), u16(0), u32(0), u16(2), u16(16), u16(0), u16(0), u32(44100u << 16));
    B children = esds(l);
    if (l.second_esds) children = cat(children, esds(l));
    if (l.wave_box) children = cat(children, box("wave", {}));
    return box(l.entry_type, cat(header, children));
}

B track(const Layout& l, std::uint32_t chunk_offset) {
    // A fragmented file lists no samples in its movie; they come in the moof, so these tables are
    // written with no entries.
    const bool empty = l.fragmented;
    const std::uint32_t n = empty ? 0 : l.samples;
    B sizes;
    for (std::uint32_t i = 0; i < n; ++i) sizes = cat(sizes, u32(10));
    // The tables describe one chunk. With four samples, stts gives 4 times 1024 ticks, stsc puts 4
    // samples in chunk 1, stsz has 0 as the common size and then lists 10 four times, and stco
    // holds the one offset.
    const B stbl = box(
        "stbl",
        cat(box("stsd", full(0, 0, cat(u32(1), sample_entry(l)))),
            box("stts", empty ? full(0, 0, u32(0)) : full(0, 0, cat(u32(1), u32(n), u32(1024)))),
            box("stsc", empty ? full(0, 0, u32(0)) : full(0, 0, cat(u32(1), u32(1), u32(n), u32(1)))),
            box("stsz", full(0, 0, cat(u32(0), u32(n), sizes))),
            box("stco", empty ? full(0, 0, u32(0)) : full(0, 0, cat(u32(1), u32(chunk_offset))))));
    const B mdia = box("mdia", cat(box("mdhd", full(0, 0, cat(zeros(8), u32(44100), u32(n * 1024), u32(0)))),
                                   box("hdlr", full(0, 0, cat(u32(0), text("soun"), zeros(12), u8(0)))),
                                   box("minf", stbl)));
    // Every track is written with id 1. The eight_tracks case still has to pass, so repeated ids
    // are no ground for a refusal.
    return box("trak", cat(box("tkhd", full(0, 7, cat(zeros(8), u32(1), zeros(68)))), mdia));
}

// The chunk offset is a fixed four-byte field, so its value does not change the size of the movie;
// build depends on that.
B moov(const Layout& l, std::uint32_t chunk_offset) {
    B body = box("mvhd", full(0, 0, cat(zeros(8), u32(1000), zeros(84))));
    for (int i = 0; i < l.tracks; ++i) body = cat(body, track(l, chunk_offset));
    if (l.nested_udta > 0) {
        // The chain is built from the inside out: the first round makes an empty udta and each
        // later one wraps it, so 3 gives 24 bytes.
        B chain;
        for (int i = 0; i < l.nested_udta; ++i) chain = box("udta", chain);
        body = cat(body, chain);
    }
    if (l.fragmented) body = cat(body, box("mvex", box("trex", full(0, 0, cat(u32(1), u32(1), u32(1024), u32(10), u32(0))))));
    return box("moov", body);
}

// The trun flags announce a data offset (0x1) and a size per sample (0x200), so after the count
// come one offset word and one size for each sample. The tfhd names track 1, the id that track
// writes.
B moof(std::uint32_t samples) {
    B entries;
    for (std::uint32_t i = 0; i < samples; ++i) entries = cat(entries, u32(10));
    const B traf = box("traf", cat(box("tfhd", full(0, 0x020000, u32(1))), box("tfdt", full(0, 0, u32(0))),
                                   box("trun", full(0, 0x000201, cat(u32(samples), u32(0), entries)))));
    return box("moof", cat(box("mfhd", full(0, 0, u32(1))), traf));
}

B build(const Layout& l) {
    const B ftyp = box("ftyp", cat(text("M4A "), u32(0), text("isom")));
    const B free = l.free_box ? box("free", B(64, 0xEE)) : B{};
    const B media = box("mdat", B(std::size_t{l.samples} * 10, 0xAA));
    if (l.mdat_first) {
        // With the media first, its payload starts after ftyp, the optional free box and the
        // 8-byte mdat header, which is byte 28 when there is no free box.
        const auto offset = static_cast<std::uint32_t>(ftyp.size() + free.size() + 8 + l.chunk_shift);
        return cat(ftyp, free, media, moov(l, offset));
    }
    // The movie holds the chunk offset, and the offset depends on the movie's size. Measuring the
    // movie once with offset 0 breaks the circle.
    const std::size_t moov_size = moov(l, 0).size();
    const B fragment = l.fragmented ? moof(l.samples) : B{};
    const auto offset =
        static_cast<std::uint32_t>(ftyp.size() + free.size() + moov_size + fragment.size() + 8 + l.chunk_shift);
    B file = cat(ftyp, free, moov(l, offset));
    if (l.two_moov) file = cat(file, moov(l, offset));
    return cat(file, fragment, media);
}

// A source over bytes in memory that remembers every byte it was asked for.
class MemorySource : public PreflightSource {
public:
    // A claimed length lets the source report more bytes than it holds, so the size limits can be
    // tested without building a file that large.
    explicit MemorySource(B data, std::optional<std::uint64_t> claimed = std::nullopt)
        : data_(std::move(data)), length_(claimed.value_or(data_.size())) {}
    std::uint64_t byte_length() const override { return length_; }
    Status seek(std::uint64_t position) override {
        if (position > length_) return Error("seek_failed", "seek past the end");
        position_ = position;
        return ok_status();
    }
    Status read_exact(std::span<std::uint8_t> out) override {
        if (fail_reads_with) return Error(*fail_reads_with, "scripted");
        if (position_ + out.size() > data_.size()) return Error("read_failed", "short read");
        std::memcpy(out.data(), data_.data() + position_, out.size());
        // Bytes are noted one by one after a successful read, so touched can answer for a range
        // that cuts through a larger read. Seeks leave no trace.
        for (std::size_t i = 0; i < out.size(); ++i) touched_.push_back(position_ + i);
        position_ += out.size();
        return ok_status();
    }
    void set_not_seekable(bool v) override { not_seekable_ = v; }

    std::optional<std::string> fail_reads_with;

    bool not_seekable() const { return not_seekable_; }
    std::uint64_t position() const { return position_; }
    bool touched(std::uint64_t from, std::uint64_t to) const {
        return std::any_of(touched_.begin(), touched_.end(), [&](std::uint64_t p) { return p >= from && p < to; });
    }

private:
    B data_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
    bool not_seekable_ = false;
    std::vector<std::uint64_t> touched_;
};

struct Case {
    const char* name;
    Layout layout;
    const char* code;  // empty: passes
    bool not_seekable = false;
};

// GoogleTest prints a parameter through this function when it finds one; otherwise the struct
// would show up as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Layout with(void (*change)(Layout&)) {
    Layout l;
    change(l);
    return l;
}

// Limits come in pairs, the last value that passes beside the first that fails: 8 and 9 tracks, 12
// and 13 nested boxes. A four-sample chunk takes the last 40 bytes, so a shift of 0 ends exactly
// at the end of the file and a shift of 1 goes one byte past it.
const Case kCases[] = {
    {"plain", {}, ""},
    {"media_data_first_stays_seekable", with([](Layout& l) { l.mdat_first = true; }), ""},
    {"fragmented_is_read_front_to_back", with([](Layout& l) { l.fragmented = true; }), "", true},
    {"video_sample_entry", with([](Layout& l) { l.entry_type = "avc1"; }), "music_recognition_decode_failed"},
    {"second_esds", with([](Layout& l) { l.second_esds = true; }), "music_recognition_decode_failed"},
    {"wave_box", with([](Layout& l) { l.wave_box = true; }), "music_recognition_decode_failed"},
    {"object_type_0x68", with([](Layout& l) { l.object_type = 0x68; }), "music_recognition_decode_failed"},
    {"object_type_0x67", with([](Layout& l) { l.object_type = 0x67; }), ""},
    {"chunk_ends_at_the_end", with([](Layout& l) { l.chunk_shift = 0; }), ""},
    {"chunk_one_byte_past_the_end", with([](Layout& l) { l.chunk_shift = 1; }), "music_recognition_decode_failed"},
    {"two_movies", with([](Layout& l) { l.two_moov = true; }), "music_recognition_decode_failed"},
    {"eight_tracks", with([](Layout& l) { l.tracks = 8; }), ""},
    {"ninth_track", with([](Layout& l) { l.tracks = 9; }), "music_recognition_decode_failed"},
    {"twelve_nested_containers", with([](Layout& l) { l.nested_udta = 12; }), ""},
    {"thirteen_nested_containers", with([](Layout& l) { l.nested_udta = 13; }), "music_recognition_decode_failed"},
    {"free_box_skipped", with([](Layout& l) { l.free_box = true; }), ""},
};

class Mp4PreflightLayouts : public ::testing::TestWithParam<Case> {};

TEST_P(Mp4PreflightLayouts, GiveTheirCodeAndLeaveTheSourceAtTheStart) {
    const Case& c = GetParam();
    MemorySource source(build(c.layout));
    const Status result = preflight_source(source);
    if (std::string(c.code).empty()) {
        ASSERT_TRUE(result.ok()) << result.error().code() << ": " << result.error().message();
        EXPECT_EQ(source.not_seekable(), c.not_seekable);
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), c.code);
    }
    // This holds after a refusal too, so whoever reads the source next starts from byte 0.
    EXPECT_EQ(source.position(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Mp4PreflightLayouts, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4Preflight, NeverReadsMediaDataOrSkippedBoxes) {
    Layout l;
    l.free_box = true;
    const B file = build(l);
    MemorySource source(file);
    ASSERT_TRUE(preflight_source(source).ok());
    // ftyp is 20 bytes; the free box's payload follows its 8-byte header.
    EXPECT_FALSE(source.touched(28, 28 + 64));
    const std::uint64_t media_payload = file.size() - std::size_t{l.samples} * 10;
    EXPECT_FALSE(source.touched(media_payload, file.size()));
}

TEST(Mp4Preflight, RunsOverThePagedSourceAndMarksItNotSeekable) {
    Layout l;
    l.fragmented = true;
    const B file = build(l);
    range_source::PageFetch fetch = [&file](std::uint64_t first, std::uint64_t last,
                                            std::optional<std::uint64_t>) -> Result<range_source::SourcePage> {
        range_source::SourcePage page;
        const std::uint64_t end = std::min<std::uint64_t>(last + 1, file.size());
        page.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(first), file.begin() + static_cast<std::ptrdiff_t>(end));
        page.total = file.size();
        return page;
    };
    range_source::SourceLife life;
    life.opened_at = std::chrono::steady_clock::now();
    life.expires_at = life.opened_at + std::chrono::seconds(60);
    auto source = range_source::open_range_source(fetch, life, std::make_shared<range_source::SourceStats>());
    ASSERT_TRUE(source.ok());
    // The source is moved off 0 first, so the final position of 0 must come from the preflight
    // itself.
    ASSERT_TRUE((*source)->seek(5, range_source::SeekFrom::start).ok());
    ASSERT_TRUE(preflight_source(**source).ok());
    EXPECT_FALSE((*source)->seekable());
    EXPECT_EQ((*source)->position(), 0u);
}

TEST(Mp4Preflight, SizeLimitsGiveTooLarge) {
    // Seven bytes cannot hold a box header of eight. A file that is too small gets the same code
    // as one that is too large.
    MemorySource seven(B(7, 0));
    EXPECT_EQ(preflight_source(seven).error().code(), kSourceTooLarge);
    MemorySource huge(build({}), kMaxFileSize + 1);
    EXPECT_EQ(preflight_source(huge).error().code(), kSourceTooLarge);
    // Reads past the real bytes fail in this source, so passing with the largest claimed length
    // shows that the walk does not need them.
    MemorySource at_limit(build({}), kMaxFileSize);
    EXPECT_TRUE(preflight_source(at_limit).ok());

    // The payload is one byte over 4 MiB and all of it is present, so the refusal cannot be put
    // down to a truncated box.
    const B big_moov = cat(u32(8 + 4 * 1024 * 1024 + 1), text("moov"), zeros(4 * 1024 * 1024 + 1), box("mdat", {}));
    MemorySource over(big_moov);
    EXPECT_EQ(preflight_source(over).error().code(), kSourceTooLarge);
}

TEST(Mp4Preflight, SourceFailuresAreLayoutFailures) {
    MemorySource source(build({}));
    // The injected code reads like a size refusal. It must not pass through: a source that fails
    // to read is reported as kDecodeFailed, whatever its own code says.
    source.fail_reads_with = "music_recognition_source_too_large";
    EXPECT_EQ(preflight_source(source).error().code(), kDecodeFailed);
    EXPECT_EQ(source.position(), 0u);
}

TEST(Mp4Preflight, TruncatedOrEndlessFilesFail) {
    const B plain = build({});
    MemorySource cut(B(plain.begin(), plain.end() - 3));
    EXPECT_EQ(preflight_source(cut).error().code(), kDecodeFailed);
    // No media data at all: the walk reaches the end without success.
    const B no_media(plain.begin(), plain.end() - 8 - 40);
    // The 8-byte header and the 40-byte payload of mdat are cut off, leaving a file that ends
    // right after its movie.
    MemorySource only_movie(no_media);
    EXPECT_EQ(preflight_source(only_movie).error().code(), kDecodeFailed);
    // 129 top-level boxes before the movie.
    B many;
    for (int i = 0; i < 129; ++i) many = cat(many, box("free", {}));
    MemorySource crowded(cat(many, plain));
    EXPECT_EQ(preflight_source(crowded).error().code(), kDecodeFailed);
}

TEST(Mp4Preflight, BoxHeadersStayInsideTheirSpan) {
    struct HeaderCase {
        B bytes;
        bool ok;
        std::size_t payload;
    };
    // Size 0 means up to the end of the span, and size 1 means that a 64-bit size follows, making
    // the header 16 bytes: 20 leaves a payload of 4, while 15 is less than the header. 7 is below
    // the short header, and 9 runs past the 8 bytes given.
    const HeaderCase cases[] = {
        {cat(u32(8), text("free")), true, 0},
        {cat(u32(0), text("free"), zeros(5)), true, 5},
        {cat(u32(1), text("free"), u64(20), zeros(4)), true, 4},
        {cat(u32(1), text("free"), u64(15)), false, 0},
        {cat(u32(7), text("free")), false, 0},
        {cat(u32(9), text("free")), false, 0},
        {cat(u32(1), text("free")), false, 0},
        {zeros(7), false, 0},
    };
    for (const auto& c : cases) {
        auto h = read_box_header(c.bytes, 0);
        ASSERT_EQ(h.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(h->payload.size(), c.payload);
        }
    }
}

TEST(Mp4Preflight, FragmentBoxesFollowTheirRules) {
    struct BoxCase {
        const char* name;
        Status (*check)(Bytes);
        B payload;
        bool ok;
    };
    // The file length is given as 1000, so a base offset of 999 is inside and 1000 is not.
    auto tfhd = [](Bytes p) { return check_tfhd(p, 1000); };
    // The sample size limit is met from both sides: 131072 passes in a trun and 131073 fails as a
    // tfhd default. trun_both_flag_kinds sets 0x4 and 0x400, which exclude each other. In
    // sidx_zero_size the top bit of the word is not part of the size, so 0x80000000 means size 0.
    const BoxCase cases[] = {
        {"tfhd_plain", tfhd, full(0, 0x020000, u32(1)), true},
        {"tfhd_base_offset_inside", tfhd, full(0, 0x1, cat(u32(1), u64(999))), true},
        {"tfhd_base_offset_at_end", tfhd, full(0, 0x1, cat(u32(1), u64(1000))), false},
        {"tfhd_track_zero", tfhd, full(0, 0, u32(0)), false},
        {"tfhd_unknown_flag", tfhd, full(0, 0x4, cat(u32(1), u32(0))), false},
        {"tfhd_description_two", tfhd, full(0, 0x2, cat(u32(1), u32(2))), false},
        {"tfhd_default_size_too_big", tfhd, full(0, 0x10, cat(u32(1), u32(131073))), false},
        {"tfhd_trailing_byte", tfhd, full(0, 0, cat(u32(1), u8(0))), false},
        {"trun_sizes", check_trun, full(0, 0x200, cat(u32(2), u32(10), u32(131072))), true},
        {"trun_size_zero", check_trun, full(0, 0x200, cat(u32(1), u32(0))), false},
        {"trun_duration_zero", check_trun, full(0, 0x100, cat(u32(1), u32(0))), false},
        {"trun_both_flag_kinds", check_trun, full(0, 0x404, cat(u32(0), u32(0))), false},
        {"trun_first_flags_bit_without_durations", check_trun, full(0, 0x4, cat(u32(0), u32(0x4))), false},
        {"trun_short", check_trun, full(0, 0x200, cat(u32(2), u32(10))), false},
        {"trun_version_2", check_trun, full(2, 0, u32(0)), false},
        {"sidx_one_reference", check_sidx, full(0, 0, cat(u32(1), u32(1000), u32(0), u32(0), u16(0), u16(1), u32(50), u32(10), u32(0))), true},
        {"sidx_zero_size", check_sidx, full(0, 0, cat(u32(1), u32(1000), u32(0), u32(0), u16(0), u16(1), u32(0x80000000), u32(10), u32(0))), false},
        {"sidx_zero_timescale", check_sidx, full(0, 0, cat(u32(1), u32(0), u32(0), u32(0), u16(0), u16(0))), false},
        {"sidx_count_mismatch", check_sidx, full(0, 0, cat(u32(1), u32(1000), u32(0), u32(0), u16(0), u16(2), u32(50), u32(10), u32(0))), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.check(c.payload).ok(), c.ok) << c.name;
    }
}

TEST(Mp4Preflight, DescriptorLengthsUseAtMostFourBytes) {
    // Each length byte gives seven bits, and its top bit says that another follows: 0x80 0x80 0x02
    // is a length of 2.
    EXPECT_TRUE(read_descriptor(B{5, 0x80, 0x80, 0x02, 1, 2}, 0).ok());
    EXPECT_EQ(read_descriptor(B{5, 0x80, 0x80, 0x02, 1, 2}, 0)->payload.size(), 2u);
    // The length works out to 1 and one payload byte is there; the descriptor is refused for
    // taking five length bytes.
    EXPECT_FALSE(read_descriptor(B{5, 0x80, 0x80, 0x80, 0x80, 0x01, 0}, 0).ok());
    EXPECT_FALSE(read_descriptor(B{5, 3, 1, 2}, 0).ok());
}

}  // namespace
}  // namespace korvanel::donation_music::audio::mp4_preflight
