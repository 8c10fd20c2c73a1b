/*
 * Walks the boxes of an MP4 file through a seekable source and refuses a file whose sizes, counts
 * or offsets contradict each other or pass fixed limits. preflight_source starts walk_top_level,
 * which loads the small metadata boxes and steps over media data; check_mp4 and check_box then
 * recurse through the loaded bytes. Table checks fill a TrackTables as they go, and
 * check_track_tables compares the tables once the whole track has been read. One PreflightBudget
 * carries the file size, the box and track counts and the fragmented flag through the walk, and
 * that flag must be set before the first track is checked.
 */
#include "donation_music/audio/mp4_preflight.h"

#include <array>
#include <cstring>

namespace korvanel::donation_music::audio::mp4_preflight {
namespace {

// These caps bound memory and loop counts before a table is copied, and they keep the sums further
// down inside 64 bits.
constexpr std::uint32_t kMaxEntries = 262'144;
constexpr std::uint32_t kMaxSamples = 1'000'000;
constexpr std::uint32_t kMaxSampleSize = 131'072;

Error failed(std::string why) { return Error(std::string(kDecodeFailed), "audio file layout refused: " + why); }
Error too_large(std::string why) { return Error(std::string(kSourceTooLarge), "audio file too large: " + why); }

// The big-endian readers do no bounds checks, so each caller has to prove the length first.
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::uint32_t be32(Bytes b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}
std::uint64_t be64(Bytes b, std::size_t at) { return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

// The entry count of a full box and a payload that must hold exactly
// `entry_size` bytes per entry after it.
Result<std::uint32_t> counted_entries(Bytes p, std::size_t entry_size, const char* type) {
    if (p.size() < 8) return failed(std::string(type) + " too short");
    const std::uint32_t count = be32(p, 4);
    if (count > kMaxEntries) return failed(std::string(type) + " has too many entries");
    // Demanding an exact size keeps later indexing by entry in range. Three 8-byte entries need a
    // payload of 32 bytes: 4 of version and flags, 4 of count and 24 of entries.
    if (p.size() != 8 + entry_size * count) return failed(std::string(type) + " size does not match its entries");
    return count;
}

// Version 1 boxes use 64-bit times, which moves the later fields, so the caller passes a minimum
// size and a field offset for each version. The field is the timescale in mdhd and mvhd and the
// track id in tkhd, and zero is refused in all three. The minimum must be at least four bytes past
// the offset, or the read below would leave the payload.
Status check_versioned(Bytes p, std::size_t min_v0, std::size_t min_v1, std::size_t at_v0, std::size_t at_v1,
                       const char* type) {
    if (p.empty()) return failed(std::string(type) + " empty");
    std::size_t at = 0;
    if (p[0] == 0) {
        if (p.size() < min_v0) return failed(std::string(type) + " too short");
        at = at_v0;
    } else if (p[0] == 1) {
        if (p.size() < min_v1) return failed(std::string(type) + " too short");
        at = at_v1;
    } else {
        return failed(std::string(type) + " version unknown");
    }
    if (be32(p, at) == 0) return failed(std::string(type) + " value is zero");
    return ok_status();
}

// Adds up the run lengths: entries of 100 and 1 samples give 101, which check_track_tables later
// compares with the number of sample sizes. The running total is tested inside the loop, so it
// stays far below the range of the 32-bit field it is stored in.
Status check_stts(Bytes p, TrackTables& t) {
    if (t.time_to_sample_total) return failed("second stts");
    KV_TRY(const std::uint32_t count, counted_entries(p, 8, "stts"));
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t samples = be32(p, 8 + 8 * i);
        const std::uint32_t delta = be32(p, 12 + 8 * i);
        if (samples == 0 || delta == 0) return failed("stts entry is zero");
        total += samples;
        if (total > kMaxSamples) return failed("stts counts too many samples");
    }
    t.time_to_sample_total = static_cast<std::uint32_t>(total);
    return ok_status();
}

// An entry says that chunks from first_chunk onwards hold samples_per_chunk samples, until the
// next entry takes over. A run can therefore be counted only when its successor arrives: entries
// (1, 4) and (3, 2) close a run of two chunks with 8 samples. The length of the last run depends
// on the number of chunk offsets, so check_track_tables settles it.
Status check_stsc(Bytes p, TrackTables& t) {
    if (t.sample_to_chunk) return failed("second stsc");
    KV_TRY(const std::uint32_t count, counted_entries(p, 12, "stsc"));
    std::vector<StscEntry> entries;
    entries.reserve(count);
    std::uint64_t samples = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        StscEntry e{be32(p, 8 + 12 * i), be32(p, 12 + 12 * i), be32(p, 16 + 12 * i)};
        // Starting from 0 forces the first entry to name chunk 1 or higher, and strict growth
        // keeps the subtraction below from wrapping.
        const std::uint32_t previous = entries.empty() ? 0 : entries.back().first_chunk;
        if (e.first_chunk <= previous) return failed("stsc first chunks not increasing");
        if (e.samples_per_chunk == 0 || e.samples_per_chunk > kMaxSamples) return failed("stsc samples per chunk");
        if (e.description_index != 1) return failed("stsc description index");
        if (!entries.empty()) {
            // The product is formed in 64 bits: a 32-bit chunk distance times at most 1,000,000
            // samples could not fit in 32.
            samples += std::uint64_t{e.first_chunk - previous} * entries.back().samples_per_chunk;
            if (samples > kMaxSamples) return failed("stsc runs hold too many samples");
        }
        entries.push_back(e);
    }
    t.sample_to_chunk = std::move(entries);
    return ok_status();
}

// A non-zero default size applies to the whole track and leaves no room for a table; zero means
// that one size per sample follows. Both forms end up as a full list, so check_track_tables need
// not know which was used.
Status check_stsz(Bytes p, TrackTables& t) {
    if (t.sample_sizes) return failed("second stsz");
    if (p.size() < 12) return failed("stsz too short");
    const std::uint32_t fixed = be32(p, 4);
    const std::uint32_t count = be32(p, 8);
    if (fixed > kMaxSampleSize) return failed("stsz default size");
    // With a default size, a 12-byte box can ask for any count, so this limit alone bounds the
    // list built below, at 1,000,000 entries.
    if (count > kMaxSamples) return failed("stsz sample count");
    std::vector<std::uint32_t> sizes;
    if (fixed == 0) {
        if (p.size() != 12 + std::size_t{4} * count) return failed("stsz size does not match its entries");
        sizes.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t s = be32(p, 12 + 4 * i);
            if (s == 0 || s > kMaxSampleSize) return failed("stsz sample size");
            sizes.push_back(s);
        }
    } else {
        if (p.size() != 12) return failed("stsz with a default size has entries");
        sizes.assign(count, fixed);
    }
    t.sample_sizes = std::move(sizes);
    return ok_status();
}

// Reads 32-bit offsets from stco and 64-bit ones from co64 into the same list; sharing the slot
// means that a track with both boxes is refused. Only the start of a chunk is tested here, since
// its length is unknown until the size and chunk tables can be combined.
Status check_chunk_offsets(Bytes p, bool wide, const PreflightBudget& budget, TrackTables& t) {
    if (t.chunk_offsets) return failed("second chunk offset table");
    KV_TRY(const std::uint32_t count, counted_entries(p, wide ? 8 : 4, wide ? "co64" : "stco"));
    std::vector<std::uint64_t> offsets;
    offsets.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t o = wide ? be64(p, 8 + 8 * i) : be32(p, 8 + 4 * i);
        if (o >= budget.file_size) return failed("chunk offset past the end");
        offsets.push_back(o);
    }
    t.chunk_offsets = std::move(offsets);
    return ok_status();
}

// The one `mp4a` entry of an `stsd`: a bounded audio sample entry with
// exactly one elementary stream descriptor and no QuickTime `wave` box.
Status check_sample_entry(PreflightBudget& budget, Bytes p) {
    if (p.size() < 28) return failed("mp4a too short");
    const std::uint16_t version = be16(p, 8);
    std::size_t header = 0;
    // Version 1 puts 16 more bytes before the child boxes. A payload between 28 and 44 bytes
    // passes the first length test but is caught below, before the loop starts.
    if (version == 0) header = 28;
    else if (version == 1) header = 44;
    else return failed("mp4a version unknown");
    const std::uint16_t channels = be16(p, 16);
    if (channels < 1 || channels > 8) return failed("mp4a channel count");
    // The rate is a 16.16 fixed-point number, so the upper half holds whole hertz: 0xAC440000
    // gives 44,100.
    if ((be32(p, 24) >> 16) < 8000) return failed("mp4a sample rate");
    if (p.size() <= header) return failed("mp4a without descriptor boxes");
    bool esds_seen = false;
    for (std::size_t pos = header; pos < p.size();) {
        // This loop calls read_box_header directly instead of check_mp4, so it has to count its
        // boxes against the shared limit itself.
        if (++budget.boxes > kMaxBoxes) return failed("too many boxes");
        KV_TRY(BoxHeader box, read_box_header(p, pos));
        if (box.name() == "esds") {
            if (esds_seen) return failed("second esds");
            esds_seen = true;
            KV_TRY_STATUS(check_esds(box.payload));
        } else if (box.name() == "wave") {
            return failed("wave box in mp4a");
        }
        pos = box.next;
    }
    if (!esds_seen) return failed("mp4a without esds");
    return ok_status();
}

Status check_stsd(PreflightBudget& budget, Bytes p, TrackTables& t) {
    if (t.sample_description_seen) return failed("second stsd");
    t.sample_description_seen = true;
    if (p.size() < 8) return failed("stsd too short");
    if (be32(p, 4) != 1) return failed("stsd entry count");
    KV_TRY(BoxHeader entry, read_box_header(p, 8));
    // The single entry must end exactly where the box does, so no bytes are left behind it
    // unexamined.
    if (entry.next != p.size()) return failed("stsd entry does not fill the box");
    if (entry.name() != "mp4a") return failed("sample entry is not mp4a");
    return check_sample_entry(budget, entry.payload);
}

// Holds the defaults that fragments fall back on. The track id, description index and default size
// are tested; the default duration at offset 12 and the default flags at offset 20 may have any
// value.
Status check_trex(Bytes p) {
    if (p.size() != 24) return failed("trex size");
    if (be32(p, 4) == 0) return failed("trex track id");
    if (be32(p, 8) != 1) return failed("trex description index");
    if (be32(p, 16) > kMaxSampleSize) return failed("trex default size");
    return ok_status();
}

// Lists the boxes whose payload is nothing but child boxes. Types that need extra bookkeeping, a
// skipped prefix or item-list handling have their own branches in check_box.
bool is_container(std::string_view type) {
    static constexpr std::array<std::string_view, 7> kContainers = {"edts", "mdia", "minf", "mvex",
                                                                    "traf", "udta", "wave"};
    for (auto c : kContainers) {
        if (type == c) return true;
    }
    return false;
}

// Picks the check for one box by its type; an unrecognised type is accepted without looking
// inside. Containers go back to check_mp4 one level deeper, with the same tables, so that the
// tables found under mdia, minf and stbl gather in one TrackTables. A new container type has to
// pass depth + 1, or the nesting limit would no longer stop the recursion.
Status check_box(PreflightBudget& budget, const BoxHeader& box, int depth, TrackTables& t) {
    const std::string_view type = box.name();
    const Bytes p = box.payload;
    if (is_container(type)) return check_mp4(budget, p, depth + 1, t, false);
    // The children of ilst are items with arbitrary type names, so the flag makes check_mp4
    // descend into each one without choosing a check by name.
    if (type == "ilst") return check_mp4(budget, p, depth + 1, t, true);
    if (type == "meta") {
        if (p.size() < 4) return failed("meta too short");
        // Four bytes of version and flags come before the children and have to be skipped.
        return check_mp4(budget, p.subspan(4), depth + 1, t, false);
    }
    if (type == "stbl") {
        if (t.sample_table_seen) return failed("second stbl");
        t.sample_table_seen = true;
        return check_mp4(budget, p, depth + 1, t, false);
    }
    if (type == "trak") {
        if (++budget.tracks > kMaxTracks) return failed("too many tracks");
        // A fresh TrackTables per track keeps a second track's tables from being taken for
        // duplicates. The cross-check has to wait until the children have been walked, because the
        // tables may come in any order.
        TrackTables track;
        KV_TRY_STATUS(check_mp4(budget, p, depth + 1, track, false));
        return check_track_tables(track, budget.fragmented, budget.file_size);
    }
    if (type == "mdhd") {
        if (t.media_header_seen) return failed("second mdhd");
        t.media_header_seen = true;
        return check_versioned(p, 24, 36, 12, 20, "mdhd");
    }
    if (type == "mvhd") return check_versioned(p, 26, 38, 12, 20, "mvhd");
    if (type == "tkhd") return check_versioned(p, 38, 50, 12, 20, "tkhd");
    if (type == "hdlr") return p.size() >= 24 && p.size() <= 65'536 ? ok_status() : Status(failed("hdlr size"));
    if (type == "data") return p.size() >= 8 ? ok_status() : Status(failed("data too short"));
    if (type == "mean" || type == "name") return p.size() >= 4 ? ok_status() : Status(failed(std::string(type) + " too short"));
    if (type == "stsd") return check_stsd(budget, p, t);
    if (type == "stts") return check_stts(p, t);
    if (type == "stsc") return check_stsc(p, t);
    if (type == "stsz") return check_stsz(p, t);
    if (type == "stco" || type == "co64") return check_chunk_offsets(p, type == "co64", budget, t);
    if (type == "stss") return counted_entries(p, 4, "stss").ok() ? ok_status() : Status(failed("stss"));
    if (type == "ctts") return counted_entries(p, 8, "ctts").ok() ? ok_status() : Status(failed("ctts"));
    if (type == "elst") {
        if (p.empty() || p[0] > 1) return failed("elst version");
        // Version 0 entries take 12 bytes and version 1 entries 20, since the duration and media
        // time grow from 32 to 64 bits.
        KV_TRY(const std::uint32_t count, counted_entries(p, p[0] == 0 ? 12 : 20, "elst"));
        (void)count;
        return ok_status();
    }
    if (type == "esds") return check_esds(p);
    if (type == "sidx") return check_sidx(p);
    if (type == "tfhd") return check_tfhd(p, budget.file_size);
    if (type == "trun") return check_trun(p);
    if (type == "tfdt") {
        // The decode time is 32 bits in version 0 and 64 in version 1, so after the 4 bytes of
        // version and flags the box has to be exactly 8 or 12 bytes.
        const bool fits = !p.empty() && ((p[0] == 0 && p.size() == 8) || (p[0] == 1 && p.size() == 12));
        return fits ? ok_status() : Status(failed("tfdt"));
    }
    if (type == "trex") return check_trex(p);
    return ok_status();
}

// One top-level box as the source describes it: where its payload starts and
// how long it is.
struct TopBox {
    std::string type;
    // Both positions are absolute offsets in the file, unlike BoxHeader::next, which counts from
    // the start of its span.
    std::uint64_t payload_at = 0;
    std::uint64_t payload_size = 0;
    std::uint64_t next = 0;
};

// A read or seek failure of the source is a layout failure to the caller,
// whatever code the source gave it.
Status source_seek(PreflightSource& source, std::uint64_t pos) {
    Status s = source.seek(pos);
    if (!s.ok()) return failed("source seek failed").with_cause(s.error());
    return s;
}

Status source_read(PreflightSource& source, std::span<std::uint8_t> out) {
    Status s = source.read_exact(out);
    if (!s.ok()) return failed("source read failed").with_cause(s.error());
    return s;
}

// The caller guarantees that at least 8 bytes remain at pos. A 24-byte box at offset 0 gives a
// payload of 16 bytes at 8 and a next position of 24.
Result<TopBox> read_top_box(PreflightSource& source, std::uint64_t pos, std::uint64_t size) {
    const std::uint64_t remaining = size - pos;
    std::array<std::uint8_t, 16> head{};
    KV_TRY_STATUS(source_seek(source, pos));
    KV_TRY_STATUS(source_read(source, std::span(head).first(8)));
    const Bytes h(head);
    std::uint64_t box_size = be32(h, 0);
    std::uint64_t header = 8;
    if (box_size == 1) {
        if (remaining < 16) return failed("64-bit box header past the end");
        // There is no second seek: this read relies on the source standing right after the first 8
        // bytes.
        KV_TRY_STATUS(source_read(source, std::span(head).subspan(8, 8)));
        box_size = be64(h, 8);
        header = 16;
    } else if (box_size == 0) {
        // A size of zero means that the box runs to the end of the file.
        box_size = remaining;
    }
    // The lower test keeps the payload size from wrapping and makes next move forward, so the walk
    // must end; the upper one keeps next within the file.
    if (box_size < header || box_size > remaining) return failed("top-level box past the end");
    return TopBox{std::string(reinterpret_cast<const char*>(head.data()) + 4, 4), pos + header, box_size - header,
                  pos + box_size};
}

// No value means that the payload is not loaded at all, and walk_top_level steps over the box.
std::optional<std::uint64_t> payload_limit(const std::string& type) {
    if (type == "ftyp") return 4096;
    if (type == "meta" || type == "moof" || type == "sidx") return 256 * 1024;
    if (type == "moov") return 4 * 1024 * 1024;
    return std::nullopt;
}

// Stops as soon as a moov and an mdat have both been met, in either order, so boxes behind the
// later of the two are not examined. The media data itself is not read, just its header.
Status walk_top_level(PreflightSource& source, PreflightBudget& budget) {
    const std::uint64_t size = budget.file_size;
    std::uint64_t pos = 0;
    std::uint32_t top_boxes = 0;
    std::uint64_t payload_total = 0;
    bool moov_seen = false;
    bool mdat_seen = false;
    bool mdat_after_moov = false;
    while (!(moov_seen && mdat_seen)) {
        if (size - pos < 8) return failed("file ends before a movie and its media data");
        if (++top_boxes > kMaxTopLevelBoxes) return failed("too many top-level boxes");
        KV_TRY(TopBox box, read_top_box(source, pos, size));
        pos = box.next;
        if (box.type == "mdat") {
            // Only the first mdat decides the order; a later one must not turn a file with leading
            // media data into one that counts as movie first.
            if (!mdat_seen) mdat_after_moov = moov_seen;
            mdat_seen = true;
            continue;
        }
        const auto limit = payload_limit(box.type);
        if (!limit) continue;
        if (box.payload_size > *limit) return too_large(box.type + " payload");
        payload_total += box.payload_size;
        // Both limits are tested before the allocation, so a declared size cannot reserve more
        // than its type and the running total allow.
        if (payload_total > kMaxPayloadTotal) return too_large("box payloads");
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(box.payload_size));
        KV_TRY_STATUS(source_seek(source, box.payload_at));
        KV_TRY_STATUS(source_read(source, payload));
        const Bytes p(payload);
        TrackTables tables;
        if (box.type == "ftyp") {
            if (p.size() < 8 || p.size() % 4 != 0) return failed("ftyp size");
        } else if (box.type == "meta") {
            if (p.size() < 4) return failed("meta too short");
            KV_TRY_STATUS(check_mp4(budget, p.subspan(4), 0, tables, false));
        } else if (box.type == "moov") {
            if (moov_seen) return failed("second moov");
            moov_seen = true;
            // Looks ahead for mvex among the direct children. A trak may come before mvex, and
            // check_box needs the fragmented flag at the end of each trak to decide whether empty
            // sample tables are acceptable.
            for (std::size_t at = 0; at < p.size();) {
                KV_TRY(BoxHeader child, read_box_header(p, at));
                if (child.name() == "mvex") budget.fragmented = true;
                at = child.next;
            }
            KV_TRY_STATUS(check_mp4(budget, p, 0, tables, false));
            if (budget.tracks == 0) return failed("movie without a track");
        } else if (box.type == "moof") {
            KV_TRY_STATUS(check_mp4(budget, p, 0, tables, false));
        } else if (box.type == "sidx") {
            KV_TRY_STATUS(check_sidx(p));
        }
    }
    // A fragmented file whose media data follows the movie is read front to
    // back, so the demuxer never seeks for fragments it has not met yet.
    source.set_not_seekable(budget.fragmented && mdat_after_moov);
    return ok_status();
}

}  // namespace

// Parses one header inside bytes already loaded, with the size rules of read_top_box. On success
// next is at least 8 bytes past position and at most the end of the span, which is what makes the
// callers' loops finish. A 16-byte box at position 8 yields an 8-byte payload starting at 16 and a
// next of 24.
Result<BoxHeader> read_box_header(Bytes span, std::size_t position) {
    // The first half of the test guards the subtraction in the second, so the order matters.
    if (position > span.size() || span.size() - position < 8) return failed("box header past the end");
    const std::size_t remaining = span.size() - position;
    std::uint64_t size = be32(span, position);
    std::size_t header = 8;
    if (size == 1) {
        if (remaining < 16) return failed("64-bit box header past the end");
        size = be64(span, position + 8);
        header = 16;
    } else if (size == 0) {
        size = remaining;
    }
    if (size < header || size > remaining) return failed("box past the end of its parent");
    BoxHeader box;
    std::memcpy(box.type.data(), span.data() + position + 4, 4);
    box.payload = span.subspan(position + header, static_cast<std::size_t>(size) - header);
    box.next = position + static_cast<std::size_t>(size);
    return box;
}

// Reads a tag byte, a length and a payload. The length comes in groups of 7 bits, highest first,
// with the top bit set while more follow: 0x81 0x02 gives 1 × 128 + 2 = 130. At most four bytes
// are accepted, so the value stays within 28 bits and the shift loses nothing.
Result<Descriptor> read_descriptor(Bytes span, std::size_t position) {
    if (position >= span.size()) return failed("descriptor past the end");
    Descriptor d;
    d.tag = span[position];
    std::size_t at = position + 1;
    std::uint32_t length = 0;
    for (int i = 0;; ++i) {
        if (i == 4) return failed("descriptor length too long");
        if (at >= span.size()) return failed("descriptor length past the end");
        const std::uint8_t b = span[at++];
        length = (length << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    // Comparing with what is left, instead of adding length to at, leaves no sum to overflow; the
    // next position therefore stays inside the span.
    if (length > span.size() - at) return failed("descriptor past the end of its parent");
    d.payload = span.subspan(at, length);
    d.next = at + length;
    return d;
}

// Descends three levels: the stream descriptor (tag 3), the decoder configuration (4) inside it,
// and the decoder-specific information (5) inside that. Exactly one of each is required, along
// with one sync layer configuration (6). Other tags are stepped over, though their lengths must
// still fit.
Status check_esds(Bytes payload) {
    if (payload.size() < 4) return failed("esds too short");
    bool es_seen = false;
    for (std::size_t pos = 4; pos < payload.size();) {
        KV_TRY(Descriptor es, read_descriptor(payload, pos));
        pos = es.next;
        if (es.tag != 3) continue;
        if (es_seen) return failed("second elementary stream descriptor");
        const Bytes e = es.payload;
        if (e.size() < 4) return failed("elementary stream descriptor too short");
        // The upper three bits announce optional fields that would sit before the nested
        // descriptors. Refusing them is what allows the loop below to start at offset 3.
        if (e[2] > 0x1F) return failed("elementary stream flags");
        bool config_seen = false;
        bool sync_seen = false;
        for (std::size_t at = 3; at < e.size();) {
            KV_TRY(Descriptor sub, read_descriptor(e, at));
            at = sub.next;
            if (sub.tag == 4) {
                if (config_seen) return failed("second decoder configuration");
                config_seen = true;
                const Bytes c = sub.payload;
                // Thirteen fixed bytes come before the nested descriptors, so a fourteenth is the
                // least that can hold the start of one.
                if (c.size() < 14) return failed("decoder configuration too short");
                if (c[0] != 0x40 && c[0] != 0x66 && c[0] != 0x67) return failed("object type is not AAC");
                int specific = 0;
                for (std::size_t k = 13; k < c.size();) {
                    KV_TRY(Descriptor info, read_descriptor(c, k));
                    k = info.next;
                    if (info.tag != 5) continue;
                    if (++specific > 1) return failed("second decoder-specific information");
                    if (info.payload.size() < 2 || info.payload.size() > 1024) {
                        return failed("decoder-specific information size");
                    }
                }
                if (specific != 1) return failed("decoder-specific information missing");
            } else if (sub.tag == 6) {
                if (sync_seen) return failed("second sync layer configuration");
                sync_seen = true;
                if (sub.payload.size() != 1 || sub.payload[0] != 2) return failed("sync layer configuration");
            }
        }
        if (!config_seen || !sync_seen) return failed("elementary stream descriptor incomplete");
        es_seen = true;
    }
    if (!es_seen) return failed("esds without elementary stream descriptor");
    return ok_status();
}

// Version 1 widens two time and offset fields to 64 bits, which moves the end of the header from
// 24 to 32. The reference count fills the last two header bytes, at 22 or 30. With two references
// a version 0 box has to be exactly 24 + 2 × 12 = 48 bytes.
Status check_sidx(Bytes p) {
    if (p.empty() || p[0] > 1) return failed("sidx version");
    const std::size_t header = p[0] == 0 ? 24 : 32;
    if (p.size() < header) return failed("sidx too short");
    if (be32(p, 8) == 0) return failed("sidx timescale");
    const std::uint16_t count = be16(p, header - 2);
    if (count > 4096) return failed("sidx reference count");
    if (p.size() != header + std::size_t{12} * count) return failed("sidx size does not match its references");
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = header + 12 * i;
        // The top bit of the first word is the reference type, so it is masked off before the
        // 31-bit size is tested; the second word is the duration.
        if ((be32(p, at) & 0x7FFF'FFFF) == 0 || be32(p, at + 4) == 0) return failed("sidx reference");
    }
    return ok_status();
}

// The flags say which optional fields follow, and these are consumed in ascending bit order, which
// is their order in the box. Flags 0x18 mean a default duration and a default size, so the box
// must be 8 + 4 + 4 = 16 bytes. The two high bits in the mask are allowed but bring no field with
// them.
Status check_tfhd(Bytes p, std::uint64_t file_size) {
    if (p.size() < 8 || p[0] != 0) return failed("tfhd version or size");
    const std::uint32_t flags = be32(p, 0) & 0xFF'FFFF;
    if ((flags & ~std::uint32_t{0x03'003B}) != 0) return failed("tfhd flags");
    if (be32(p, 4) == 0) return failed("tfhd track id");
    std::size_t at = 8;
    // Moves past n bytes if they are there. Since at cannot pass the end, the subtraction does not
    // wrap, and a field just taken is read at at - n.
    auto take = [&](std::size_t n) -> bool {
        if (p.size() - at < n) return false;
        at += n;
        return true;
    };
    if (flags & 0x1) {
        if (!take(8) || be64(p, at - 8) >= file_size) return failed("tfhd base data offset");
    }
    if (flags & 0x2) {
        if (!take(4) || be32(p, at - 4) != 1) return failed("tfhd description index");
    }
    if ((flags & 0x8) && !take(4)) return failed("tfhd default duration");
    if (flags & 0x10) {
        if (!take(4) || be32(p, at - 4) > kMaxSampleSize) return failed("tfhd default size");
    }
    if ((flags & 0x20) && !take(4)) return failed("tfhd default flags");
    if (at != p.size()) return failed("tfhd size");
    return ok_status();
}

// Works out the expected size from the flags before reading any sample entry. Flags 0x301 with
// three samples mean a 12-byte header, including the data offset, and 8 bytes per sample, so 36
// bytes in all.
Status check_trun(Bytes p) {
    if (p.size() < 8 || p[0] > 1) return failed("trun version or size");
    const std::uint32_t flags = be32(p, 0) & 0xFF'FFFF;
    if ((flags & ~std::uint32_t{0x0F05}) != 0) return failed("trun flags");
    // The two flags are exclusive: sample flags are given either for the first sample alone or for
    // each one.
    if ((flags & 0x4) && (flags & 0x400)) return failed("trun first-sample and per-sample flags");
    const std::uint32_t count = be32(p, 4);
    if (count > kMaxEntries) return failed("trun sample count");
    std::size_t start = 8;
    if (flags & 0x1) start += 4;
    if (flags & 0x4) {
        if (p.size() < start + 4) return failed("trun too short");
        const std::uint32_t first = be32(p, start);
        if (!(flags & 0x100) && (first & 0x4)) return failed("trun first-sample flags");
        if (!(flags & 0x200) && (first & 0x200)) return failed("trun first-sample flags");
        start += 4;
    }
    std::size_t entry = 0;
    for (std::uint32_t f : {0x100u, 0x200u, 0x400u, 0x800u}) {
        if (flags & f) entry += 4;
    }
    if (p.size() != start + entry * count) return failed("trun size does not match its samples");
    for (std::uint32_t i = 0; i < count; ++i) {
        // Per-sample fields stand in flag order, so a size comes after the duration if there is
        // one. Flags and composition offsets count towards the entry size but are not inspected.
        std::size_t at = start + entry * i;
        if (flags & 0x100) {
            if (be32(p, at) == 0) return failed("trun sample duration");
            at += 4;
        }
        if (flags & 0x200) {
            const std::uint32_t s = be32(p, at);
            if (s == 0 || s > kMaxSampleSize) return failed("trun sample size");
        }
    }
    return ok_status();
}

// Compares what the single-table checks could not see alone: all tables are present, the sample
// counts agree, and each chunk lies inside the file. It expects tables that have passed those
// checks, because the loop below relies on increasing first chunks and bounded sizes.
Status check_track_tables(const TrackTables& t, bool fragmented, std::uint64_t file_size) {
    if (!t.sample_description_seen || !t.media_header_seen || !t.sample_table_seen || !t.sample_sizes ||
        !t.time_to_sample_total || !t.sample_to_chunk || !t.chunk_offsets) {
        return failed("track tables incomplete");
    }
    const auto& sizes = *t.sample_sizes;
    const auto& entries = *t.sample_to_chunk;
    const auto& offsets = *t.chunk_offsets;
    // A fragmented file may keep its samples in later fragments and leave the movie's tables
    // empty. That is accepted only if all of them are empty; a partly filled set is refused.
    if (fragmented && sizes.empty()) {
        if (*t.time_to_sample_total == 0 && entries.empty() && offsets.empty()) return ok_status();
        return failed("fragmented track with sample tables but no samples");
    }
    if (*t.time_to_sample_total != sizes.size() || sizes.empty()) return failed("sample counts disagree");
    if (entries.empty() || offsets.empty() || entries.front().first_chunk != 1) return failed("chunk tables");
    // Hands out samples to chunks in file order. With entries (1, 4) and (3, 2) and four offsets,
    // the chunks take 4, 4, 2 and 2 samples, so the size table must list exactly 12.
    std::size_t placed = 0;
    std::size_t entry = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::uint64_t chunk = i + 1;
        while (entry + 1 < entries.size() && entries[entry + 1].first_chunk <= chunk) ++entry;
        const std::uint32_t samples = entries[entry].samples_per_chunk;
        // Testing this first keeps the index placed + k inside the size table.
        if (samples > sizes.size() - placed) return failed("chunks hold more samples than the track");
        std::uint64_t length = 0;
        for (std::uint32_t k = 0; k < samples; ++k) length += sizes[placed + k];  // at most 1e6 × 131,072: no overflow
        placed += samples;
        // Written as a subtraction after the offset test, so a large offset plus a length cannot
        // overflow and slip through.
        if (offsets[i] >= file_size || length > file_size - offsets[i]) return failed("chunk past the end of the file");
    }
    if (placed != sizes.size()) return failed("samples left outside every chunk");
    if (entries.back().first_chunk > offsets.size()) return failed("sample-to-chunk entry past the last chunk");
    return ok_status();
}

// Steps through sibling boxes, and with check_box forms a recursion bounded twice: by depth along
// one branch and by the box count over the whole file. Results land in the caller's tables, so
// this function does not judge whether a track is complete. An empty span is accepted.
Status check_mp4(PreflightBudget& budget, Bytes span, int depth, TrackTables& tables, bool item_list) {
    if (depth > kMaxDepth) return failed("boxes nested too deep");
    for (std::size_t pos = 0; pos < span.size();) {
        if (++budget.boxes > kMaxBoxes) return failed("too many boxes");
        KV_TRY(BoxHeader box, read_box_header(span, pos));
        pos = box.next;
        if (item_list) {
            KV_TRY_STATUS(check_mp4(budget, box.payload, depth + 1, tables, false));
        } else {
            KV_TRY_STATUS(check_box(budget, box, depth, tables));
        }
    }
    return ok_status();
}

Status preflight_source(PreflightSource& source) {
    PreflightBudget budget;
    budget.file_size = source.byte_length();
    Status result;
    if (budget.file_size < kMinFileSize || budget.file_size > kMaxFileSize) {
        result = too_large("file size out of bounds");
    } else {
        result = walk_top_level(source, budget);
    }
    // The source goes back to the start after a refusal as well as a success, so the next reader
    // finds it at offset 0. If the seek fails after a refusal, the earlier error is kept, because
    // it says more about the file.
    if (Status back = source.seek(0); !back.ok()) {
        if (result.ok()) return failed("source could not seek back").with_cause(back.error());
    }
    return result;
}

}  // namespace korvanel::donation_music::audio::mp4_preflight
