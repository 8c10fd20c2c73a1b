// Music recognition on real recordings that nobody here made: a folder of
// recordings to deny and a folder of unrelated ones, both given on the
// command line and decoded with ffmpeg; nothing of the music is kept. The
// program learns 90 s excerpts as a streamer's refused clips until the store
// is full, then scans cuts of 5, 10 and 20 s, clean and under re-encoding,
// noise, speed change and speech, exactly as the music job does (through
// the clip's WAV file).
//
//   korvanel_music_recognition_real --denied DIR --unrelated DIR --phase P
//
// --shard K/N splits the recall phase over N processes (held recordings
// n % N == K); their result counts add up.
//
// Phases: sizes (failed scans against store size), recall (denied cuts
// against the full store and against a store of their own recording),
// unrelated (false positives and failures over --scans cuts), long (a 600 s
// clip against the full store), learn (every recording learnt whole, alone),
// memory (resident memory added by loading --store-root's file; run it as a
// process of its own). --keep-root DIR keeps the full store there.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "clip_wav.h"
#include "donation_music/acoustic/matching.h"
#include "donation_music/acoustic/transform.h"
#include "donation_music/local_fingerprint/learn_scan.h"
#include "donation_music/local_fingerprint/store.h"

namespace {

namespace fs = std::filesystem;
namespace lf = korvanel::donation_music::local_fingerprint;
namespace acoustic = korvanel::donation_music::acoustic;

// The decode command and the speed filter spell 44100 out as text, so a change of rate has to
// reach those strings as well.
constexpr std::uint32_t kRate = 44'100;
constexpr double kExcerptStart = 30;
// A recording has to run to about 120 s (30 + 90) to give an excerpt. The cuts in kDeniedCuts are
// laid out inside these 90 s, the latest ending at 86.9 s, so a shorter excerpt would leave some
// of them truncated.
constexpr double kExcerptSeconds = 90;

// Interleaved stereo at 44.1 kHz, as the clip decode worker writes YouTube's
// audio.
using Audio = std::vector<std::int16_t>;

// Two values make one stereo frame, so 441,000 values are 220,500 frames, or 5 s.
double seconds_of(const Audio& a) { return static_cast<double>(a.size() / 2) / kRate; }

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs ffmpeg through the shell and collects its raw output from a pipe. Only the path is quoted;
// filter and span go into the command as they are, so they must be shell-ready text. Failure has
// no signal of its own: it shows as empty or short audio, which the folder readers drop by length.
Audio decode(const std::string& path, const std::string& filter = "", const std::string& span = "") {
    // span stands before -i, so ffmpeg applies it to the input: it seeks there and reads no more
    // than the span.
    const std::string cmd = "ffmpeg -nostdin -loglevel error " + span + " -i " + shell_quoted(path) +
                            (filter.empty() ? "" : " -af " + filter) + " -ac 2 -ar 44100 -f s16le -";
    Audio out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    // The bytes are read straight into 16-bit values, which matches s16le on a little-endian
    // machine.
    std::int16_t buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 2, 8192, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    ::pclose(pipe);
    // A stream cut off mid-frame would leave a lone left value; dropping it keeps the left and
    // right values paired for the code that steps by two.
    if (out.size() % 2 != 0) out.pop_back();
    return out;
}

void write_wav(const std::string& path, const Audio& samples) {
    std::ofstream(path, std::ios::binary) << korvanel::bench::clip_wav(samples, kRate, 2);
}

// Copies a stretch given in seconds, clamped to the audio: a start past the end gives an empty
// result, a long stretch a shorter one. The time is cut down to whole frames before doubling, so
// the copy starts on a left value: 1.5 s is frame 66,150, index 132,300.
Audio slice(const Audio& a, double start, double seconds) {
    const auto from = std::min(a.size(), static_cast<std::size_t>(start * kRate) * 2);
    const auto to = std::min(a.size(), from + static_cast<std::size_t>(seconds * kRate) * 2);
    return Audio(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to));
}

// CPU time of the calling thread alone. Time spent in ffmpeg, lame or espeak-ng is not in it, as
// they run as processes of their own.
double cpu_ms_thread() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Resident memory from Linux's status file. stol skips the blanks after the six characters of
// "VmRSS:" and stops before the unit, leaving a number in kB; -1 means the line was not found.
long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The scratch directory. File names in it are fixed and each step overwrites the last one's file,
// so one directory serves one process at a time: recall shards running side by side need a --work
// of their own.
struct Work {
    fs::path dir;
    std::string wav(const std::string& name) const { return (dir / name).string(); }
};

// ---- conditions ------------------------------------------------------------

Audio through(const Work& w, const Audio& cut, const std::string& encoded, const std::string& encode) {
    write_wav(w.wav("codec-in.wav"), cut);
    const std::string out = w.wav(encoded);
    std::string cmd = encode;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"IN", shell_quoted(w.wav("codec-in.wav"))}, {"OUT", shell_quoted(out)}}) {
        // The search is case-sensitive, so the "in" of -nostdin is passed over and the placeholder
        // is the first hit.
        cmd.replace(cmd.find(from), from.size(), to);
    }
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return {};
    return decode(out);
}

// Mean square over both channels, in squared sample units; empty audio counts as 0 so that nothing
// divides by zero.
double power(const Audio& a) {
    double sum = 0;
    for (std::int16_t v : a) sum += static_cast<double>(v) * v;
    return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// Adds a scaled second signal, starting it over when it is shorter than the audio. It must not be
// empty unless the audio is, because its size is the divisor. Sums beyond the 16-bit range are
// held at the limits; a plain cast would wrap them round into loud clicks.
Audio clipped_sum(const Audio& a, const std::vector<double>& add, double gain) {
    Audio out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(a[i] + gain * add[i % add.size()]), -32768L, 32767L));
    }
    return out;
}

// Mixes in noise at a given signal-to-noise ratio. The noise is generated first and its real power
// measured, so the gain is right for white and pink alike. The seed fixes the noise, so a run can
// be repeated with the same standard library.
Audio with_noise(const Audio& cut, double snr_db, bool pink, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0, 1);
    std::vector<double> noise(cut.size());
    // Paul Kellet's pink filter, one per channel.
    double b[2][7] = {};
    for (std::size_t i = 0; i < noise.size(); ++i) {
        const double x = white(rng);
        if (!pink) {
            noise[i] = x;
            continue;
        }
        // Values alternate left and right, so the index's parity picks the channel's own filter
        // state; one shared state would smear the channels into each other.
        double* s = b[i % 2];
        s[0] = 0.99886 * s[0] + x * 0.0555179;
        s[1] = 0.99332 * s[1] + x * 0.0750759;
        s[2] = 0.96900 * s[2] + x * 0.1538520;
        s[3] = 0.86650 * s[3] + x * 0.3104856;
        s[4] = 0.55000 * s[4] + x * 0.5329522;
        s[5] = -0.7616 * s[5] - x * 0.0168980;
        noise[i] = s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + x * 0.5362;
        // Stored after the sum has used the old value, so this term reaches the output one sample
        // late on the same channel.
        s[6] = x * 0.115926;
    }
    double np = 0;
    for (double v : noise) np += v * v;
    np /= static_cast<double>(noise.size());
    // The gain turns the measured noise power into the wanted one. At 10 dB a cut of power
    // 1,000,000 calls for noise of power 100,000; with white noise of power 1 the gain is about
    // 316.
    return clipped_sum(cut, noise, std::sqrt(power(cut) / std::pow(10, snr_db / 10) / np));
}

// One way of altering a cut before it is scanned. The number passed to apply is a seed: the noise
// and speech conditions use it, the others ignore it.
struct Condition {
    std::string name;
    std::function<Audio(const Work&, const Audio&, unsigned)> apply;
};

// Builds the 20 conditions in the order the recall table prints them: clean, six encodings, eight
// noise levels, four speeds and speech. Names double as keys of the result maps, so two conditions
// with one name would have their counts merged.
std::vector<Condition> conditions(const Audio& speech) {
    std::vector<Condition> out;
    out.push_back({"clean", [](const Work&, const Audio& a, unsigned) { return a; }});
    for (int kbps : {128, 64, 32}) {
        out.push_back({"aac " + std::to_string(kbps) + "k", [kbps](const Work& w, const Audio& a, unsigned) {
                           // The -y lets ffmpeg overwrite the file the previous cut left; without
                           // it, and with no stdin to answer on, it would refuse.
                           return through(w, a, "codec.m4a",
                                          "ffmpeg -nostdin -y -i IN -c:a aac -b:a " + std::to_string(kbps) + "k OUT");
                       }});
    }
    for (int kbps : {128, 64, 32}) {
        out.push_back({"mp3 " + std::to_string(kbps) + "k", [kbps](const Work& w, const Audio& a, unsigned) {
                           return through(w, a, "codec.mp3", "lame --quiet -b " + std::to_string(kbps) + " IN OUT");
                       }});
    }
    for (bool pink : {false, true}) {
        for (int snr : {20, 10, 5, 0}) {
            out.push_back({std::string(pink ? "pink" : "white") + " noise " + std::to_string(snr) + " dB",
                           [pink, snr](const Work&, const Audio& a, unsigned seed) {
                               return with_noise(a, snr, pink, seed);
                           }});
        }
    }
    for (double speed : {0.98, 0.99, 1.01, 1.02}) {
        char label[32];
        std::snprintf(label, sizeof label, "speed x%.2f", speed);
        out.push_back({label, [speed](const Work& w, const Audio& a, unsigned) {
                           write_wav(w.wav("speed-in.wav"), a);
                           char filter[96];
                           // asetrate relabels the samples and aresample brings them back to 44.1
                           // kHz, so pitch and length change together, as on a tape. At x0.98 the
                           // rate is 43,218 and a 5 s cut lasts about 5.1 s.
                           std::snprintf(filter, sizeof filter, "asetrate=%.2f,aresample=44100", kRate * speed);
                           return decode(w.wav("speed-in.wav"), filter);
                       }});
    }
    // The lambda holds its own copy of the speech, so the conditions do not depend on the caller's
    // buffer staying alive.
    out.push_back({"speech 0 dB", [speech](const Work&, const Audio& a, unsigned seed) {
                       // Recall seeds are held * 100 + c, and 100 is a multiple of 20, so the
                       // offset comes out as c: cut 7 meets the speech from its 7th second,
                       // whichever recording it comes from.
                       const Audio part = slice(speech, static_cast<double>(seed % 20), seconds_of(a));
                       std::vector<double> voice(part.begin(), part.end());
                       // With no speech at that offset, or none synthesized at all, the cut goes
                       // through unchanged and the row measures clean audio.
                       if (voice.empty()) return a;
                       // Equal power means 0 dB: a cut of power 4,000,000 over speech of power
                       // 1,000,000 gives a gain of 2. The lower bound of 1 keeps a silent stretch
                       // from dividing by zero.
                       return clipped_sum(a, voice, std::sqrt(power(a) / std::max(1.0, power(part))));
                   }});
    return out;
}

// Synthesizes the voice laid over cuts. The text is fixed, so runs with the same espeak-ng compare
// like with like; a failed call gives empty audio. Decoding brings the voice to the same stereo
// layout as the cuts.
Audio make_speech(const Work& w) {
    const std::string text =
        "Cảm ơn bạn đã ủng hộ kênh, chúc mọi người buổi tối vui vẻ. Hôm nay chúng ta sẽ chơi đến sáng nhé. "
        "Thank you so much for the donation, let's keep the marathon going. Ai muốn nghe bài tiếp theo thì "
        "gửi yêu cầu nhé, mình đọc hết tin nhắn. ";
    std::string all;
    for (int i = 0; i < 4; ++i) all += text;
    const std::string path = w.wav("speech.wav");
    const std::string cmd = "espeak-ng -v vi -s 165 -w " + shell_quoted(path) + " " + shell_quoted(all) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return decode(path);
}

// ---- the store --------------------------------------------------------------

struct Track {
    std::string name;
    Audio audio;
};

// A directory is listed in no particular order. Sorting fixes which recording gets which index,
// and with it the learning order, the video ids and the seeds, so runs and shards over the same
// folder agree.
std::vector<fs::path> files_of(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Whole recordings of at least `min_seconds`.
std::vector<Track> read_folder(const fs::path& dir, double min_seconds) {
    std::vector<Track> out;
    for (const auto& f : files_of(dir)) {
        Audio a = decode(f.string());
        if (seconds_of(a) >= min_seconds) out.push_back({f.filename().string(), std::move(a)});
    }
    return out;
}

// The 90 s excerpt of every recording long enough to have one.
std::vector<Track> read_excerpts(const fs::path& dir) {
    std::vector<Track> out;
    char span[64];
    // Gives "-ss 30 -t 90", so ffmpeg hands over just the excerpt and whole recordings are not
    // held in memory.
    std::snprintf(span, sizeof span, "-ss %.0f -t %.0f", kExcerptStart, kExcerptSeconds);
    for (const auto& f : files_of(dir)) {
        Audio a = decode(f.string(), "", span);
        // Decoding may end a few samples short of 90 s, so up to 0.01 s may be lacking. The resize
        // then trims or pads with silence to exactly 7,938,000 values.
        if (seconds_of(a) >= kExcerptSeconds - 0.01) {
            a.resize(static_cast<std::size_t>(kExcerptSeconds) * kRate * 2);
            out.push_back({f.filename().string(), std::move(a)});
        }
    }
    return out;
}

// An eleven-character id that carries the track's index: 12 becomes denied00012. fill reads the
// number back from position 6, so the prefix must stay six letters long. Indexes above 99,999 do
// not fit, as the padding length would go below zero.
std::string video_id(std::size_t n) {
    std::string digits = std::to_string(n);
    return "denied" + std::string(5 - digits.size(), '0') + digits;
}

// What one learn call came to. The eviction count is filled in only when the clip was learned.
struct LearnOutcome {
    std::string code;  // "" learned, "unusable", or the error
    std::uint64_t evicted = 0;
    double cpu_ms = 0;
};

// Learns a clip by way of a WAV file, as the job does. The file is written before the clock
// starts, so cpu_ms covers the library call alone. The provenance's end is the start plus the clip
// length rounded to whole seconds: an excerpt runs from 30 to 120.
LearnOutcome learn(lf::LocalFingerprintStore& store, const Work& w, const Audio& clip, const std::string& id,
                   std::uint32_t start_s) {
    write_wav(w.wav("learn.wav"), clip);
    const auto seconds = static_cast<std::uint32_t>(std::lround(seconds_of(clip)));
    const lf::BlockedReference provenance{"music_credits", id, start_s, start_s + seconds};
    const double before = cpu_ms_thread();
    auto r = lf::learn_reference(store, w.wav("learn.wav"), provenance, nullptr);
    LearnOutcome out;
    out.cpu_ms = cpu_ms_thread() - before;
    if (!r) out.code = r.error().code();
    else if (!r->learned) out.code = "unusable";
    else out.evicted = r->evicted;
    return out;
}

// What one scan came to. The video is set only when the result carries a match.
struct ScanOutcome {
    std::string result;  // "positive", "not_observed", "empty", or the error code
    std::string video;
    double cpu_ms = 0;
};

// Scans a cut by way of a WAV file, timed like learn: writing the file stays outside cpu_ms, while
// the library's reading of it counts.
ScanOutcome scan(lf::LocalFingerprintStore& store, const Work& w, const Audio& cut) {
    write_wav(w.wav("scan.wav"), cut);
    const double before = cpu_ms_thread();
    auto r = lf::fingerprint_and_match(store, w.wav("scan.wav"), nullptr);
    ScanOutcome out;
    out.cpu_ms = cpu_ms_thread() - before;
    if (!r) {
        out.result = r.error().code();
    } else {
        out.result = r->status;
        if (r->match) out.video = r->match->source_video_id;
    }
    return out;
}

// Deletes the root with everything under it before loading, so the store starts empty. A directory
// given as --keep-root is wiped the same way and should hold nothing else.
std::shared_ptr<lf::LocalFingerprintStore> fresh_store(const fs::path& root) {
    fs::remove_all(root);
    fs::create_directories(root);
    return lf::load_denied_recordings(root);
}

// The denied excerpts learnt oldest first into one store; which of them the
// store still holds once it is full.
struct Filled {
    std::shared_ptr<lf::LocalFingerprintStore> store;
    std::vector<std::size_t> held;  // indexes into the tracks
};

// Learns the first count tracks, or fewer if there are not that many, into an emptied store, using
// the track index as video id. report prints a line for each clip and a summary.
Filled fill(const fs::path& root, const Work& w, const std::vector<Track>& tracks, std::size_t count, bool report) {
    Filled f{fresh_store(root), {}};
    for (std::size_t i = 0; i < count && i < tracks.size(); ++i) {
        const auto out = learn(*f.store, w, tracks[i].audio, video_id(i), static_cast<std::uint32_t>(kExcerptStart));
        if (report) {
            std::printf("learn %-28s %s evicted=%llu cpu_ms=%.0f\n", tracks[i].name.c_str(),
                        out.code.empty() ? "learned" : out.code.c_str(), static_cast<unsigned long long>(out.evicted),
                        out.cpu_ms);
        }
    }
    // What is held is asked of the store, not taken from the learn results, since a clip learned
    // early can be evicted by a later one. The number after "denied" leads back to the track.
    for (const auto& r : f.store->state.recordings) {
        f.held.push_back(static_cast<std::size_t>(std::stoul(r.provenance.video_id.substr(6))));
    }
    const auto s = lf::store_snapshot(*f.store);
    if (report) {
        std::printf("store recordings=%llu windows=%llu landmarks=%llu evicted=%llu\n",
                    static_cast<unsigned long long>(s.recordings), static_cast<unsigned long long>(s.reference_windows),
                    static_cast<unsigned long long>(s.landmarks), static_cast<unsigned long long>(s.evicted_recordings));
    }
    return f;
}

// Cuts of a held excerpt, placed off the learning windows' starts.
struct Cut {
    double start;  // in the excerpt
    double seconds;
};
// Four places for each length. The last 20 s cut starts at 66.9 and not 70.9, because 70.9 + 20 =
// 90.9 would run past the 90 s excerpt.
const Cut kDeniedCuts[] = {{3.7, 5}, {27.3, 5}, {51.1, 5}, {70.9, 5},   {3.7, 10}, {27.3, 10},
                           {51.1, 10}, {70.9, 10}, {3.7, 20}, {27.3, 20}, {51.1, 20}, {66.9, 20}};

Audio denied_cut(const Track& t, const Cut& c) { return slice(t.audio, c.start, c.seconds); }

// Sums scans by result text, with the CPU time and the seconds of audio they covered, so a cost
// per second of audio can be worked out.
struct Tally {
    std::map<std::string, std::uint64_t> results;
    std::uint64_t scans = 0;
    double cpu_ms = 0;
    double audio_s = 0;
    void add(const ScanOutcome& s, double seconds) {
        results[s.result] += 1;
        scans += 1;
        cpu_ms += s.cpu_ms;
        audio_s += seconds;
    }
    // Counts as failed whatever is not one of the three regular outcomes, which takes in error
    // codes without a list of them. A new regular status has to be added here or it is counted as
    // a failure.
    std::uint64_t failed() const {
        std::uint64_t n = 0;
        for (const auto& [k, v] : results) {
            if (k != "positive" && k != "not_observed" && k != "empty") n += v;
        }
        return n;
    }
    std::string text() const {
        std::string s;
        for (const auto& [k, v] : results) s += " " + k + "=" + std::to_string(v);
        return s;
    }
};

// Draws cuts of 5 to 20 whole seconds at random places; a cut longer than its recording is drawn
// again. The tracks must not be empty and one must last at least 5 s, or no cut can be found. main
// reads the unrelated folder with a 20 s minimum, so there the longest cut fits too.
std::vector<std::pair<std::size_t, Cut>> random_cuts(const std::vector<Track>& tracks, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<std::size_t, Cut>> out;
    while (out.size() < n) {
        const std::size_t t = rng() % tracks.size();
        const double seconds = 5 + static_cast<double>(rng() % 16);
        const double room = seconds_of(tracks[t].audio) - seconds;
        if (room < 0) continue;
        const double start = std::uniform_real_distribution<double>(0, room)(rng);
        out.push_back({t, {start, seconds}});
    }
    return out;
}

// ---- phases -------------------------------------------------------------------

struct Options {
    fs::path denied;
    fs::path unrelated;
    fs::path work = fs::temp_directory_path() / "korvanel-recognition-real";
    fs::path keep_root;
    fs::path store_root;
    std::string phase = "all";
    std::size_t scans = 3000;
    std::size_t learnt = 27;  // excerpts offered to the full store
    std::size_t shard = 0;    // recall: this process takes held recordings n % shards == shard
    std::size_t shards = 1;
};

// Fills a new store for each size and scans the same 120 unrelated cuts against each, so
// differences between rows come from the store. With 27 recordings held, a row has 120 + 27 * 12 =
// 444 scans.
void phase_sizes(const Options& o, const Work& w, const std::vector<Track>& denied, const std::vector<Track>& unrelated) {
    const auto cuts = random_cuts(unrelated, 120, 7);
    std::printf("\n# failed scans against store size (clean cuts: 120 unrelated and every held denied cut)\n");
    for (std::size_t size : {1, 2, 3, 5, 7, 10, 13, 27}) {
        Filled f = fill(o.work / "sizes", w, denied, size, false);
        const auto s = lf::store_snapshot(*f.store);
        Tally t;
        // The unrelated cuts again on their own, so their failure rate is not mixed with that of
        // the denied cuts.
        Tally innocent;
        for (const auto& [track, cut] : cuts) {
            const auto r = scan(*f.store, w, slice(unrelated[track].audio, cut.start, cut.seconds));
            t.add(r, cut.seconds);
            innocent.add(r, cut.seconds);
        }
        for (std::size_t held : f.held) {
            for (const Cut& c : kDeniedCuts) t.add(scan(*f.store, w, denied_cut(denied[held], c)), c.seconds);
        }
        std::printf("offered=%zu recordings=%llu windows=%llu landmarks=%llu scans=%llu failed=%.1f%% "
                    "unrelated_failed=%.1f%% |%s\n",
                    size, static_cast<unsigned long long>(s.recordings), static_cast<unsigned long long>(s.reference_windows),
                    static_cast<unsigned long long>(s.landmarks), static_cast<unsigned long long>(t.scans),
                    100.0 * static_cast<double>(t.failed()) / static_cast<double>(t.scans),
                    100.0 * static_cast<double>(innocent.failed()) / static_cast<double>(innocent.scans), t.text().c_str());
        // Pushes the finished row out at once, so a long run can be followed when the output goes
        // to a file.
        std::fflush(stdout);
    }
}

// Scans each altered cut against the full store and against one holding its recording alone. The
// gap between the columns is then what the other recordings cost, since both scans get the same
// samples. A held recording takes 12 cuts under 20 conditions, or 480 scans.
void phase_recall(const Options& o, const Work& w, const std::vector<Track>& denied) {
    Filled full = fill(o.keep_root.empty() ? o.work / "full" : o.keep_root, w, denied, o.learnt, true);
    const Audio speech = make_speech(w);
    const auto conds = conditions(speech);
    std::map<std::string, Tally> in_full;
    std::map<std::string, Tally> in_own;
    for (std::size_t n = 0; n < full.held.size(); ++n) {
        // Each shard fills the same full store and then takes its share: with --shard 1/3, held
        // recordings 1, 4, 7 and so on.
        if (n % o.shards != o.shard) continue;
        const std::size_t held = full.held[n];
        Filled own = fill(o.work / "own", w, {denied[held]}, 1, false);
        // The own store names its only recording denied00000.
        for (std::size_t c = 0; c < std::size(kDeniedCuts); ++c) {
            const Audio cut = denied_cut(denied[held], kDeniedCuts[c]);
            for (const Condition& cond : conds) {
                // Built from the track index and the cut, not from the loop's position in the
                // shard, so splitting the work does not change the noise. The 12 cuts stay below
                // 100, so no two pairs share a seed.
                const auto seed = static_cast<unsigned>(held * 100 + c);
                const Audio changed = cond.apply(w, cut, seed);
                auto a = scan(*full.store, w, changed);
                // A hit on the wrong recording gets a name of its own and so stays out of the
                // recall share, which counts "positive" alone.
                if (a.result == "positive" && a.video != video_id(held)) a.result = "positive_other";
                in_full[cond.name].add(a, kDeniedCuts[c].seconds);
                in_own[cond.name].add(scan(*own.store, w, changed), kDeniedCuts[c].seconds);
            }
        }
        // Progress goes to stderr, leaving the table on stdout clean.
        std::fprintf(stderr, "recall: %s done\n", denied[held].name.c_str());
    }
    std::printf("\n# recall of denied cuts (5, 10, 20 s; %zu held recordings x %zu cuts)\n", full.held.size(),
                std::size(kDeniedCuts));
    std::printf("%-18s %12s %12s  %s\n", "condition", "full store", "own only", "full store results");
    for (const Condition& cond : conds) {
        const Tally& a = in_full[cond.name];
        const Tally& b = in_own[cond.name];
        // Looks the key up with find because the tally is const; a condition with no hit has no
        // "positive" entry and counts as 0.
        const auto share = [](const Tally& t) {
            const auto it = t.results.find("positive");
            return 100.0 * static_cast<double>(it == t.results.end() ? 0 : it->second) / static_cast<double>(t.scans);
        };
        std::printf("%-18s %11.1f%% %11.1f%% %s | own:%s\n", cond.name.c_str(), share(a), share(b), a.text().c_str(),
                    b.text().c_str());
    }
}

// The work of matching a cut's first 6 s window, as the scan mixes it.
acoustic::MatchWork first_window_work(const lf::LocalFingerprintStore& store, const Audio& cut) {
    const Audio six = slice(cut, 0, 6);
    std::vector<std::int16_t> mono(six.size() / 2);
    // The sum is done in int, so two loud channels do not overflow before halving: 32,767 twice
    // gives 65,534 and then 32,767.
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<std::int16_t>((six[2 * i] + six[2 * i + 1]) / 2);
    const lf::WorkBudget budget{nullptr, std::chrono::steady_clock::now()};
    acoustic::MatchWork work;
    auto fp = acoustic::compute_fingerprint(mono, kRate, budget);
    // If the fingerprint fails, no match is run and the work goes back as it was created.
    if (fp) (void)acoustic::match_fingerprint(*fp, *store.state.index, budget, &work);
    return work;
}

// Here any positive is a false one and is printed with its place, so the cut can be listened to
// again. The fixed seed gives the same cuts for the same folder and --scans.
void phase_unrelated(const Options& o, const Work& w, const std::vector<Track>& denied, const std::vector<Track>& unrelated) {
    Filled full = fill(o.work / "full", w, denied, o.learnt, false);
    Tally t;
    std::map<int, Tally> by_length;
    std::vector<std::uint64_t> visits;
    std::uint64_t most_keys = 0;
    for (const auto& [track, cut] : random_cuts(unrelated, o.scans, 11)) {
        const Audio audio = slice(unrelated[track].audio, cut.start, cut.seconds);
        // A separate match made just to read its counters, outside the timing of the scan below.
        const auto work = first_window_work(*full.store, audio);
        visits.push_back(work.visits);
        most_keys = std::max(most_keys, work.vote_keys);
        const auto r = scan(*full.store, w, audio);
        if (r.result == "positive") {
            std::printf("false positive: %s at %.1f s for %.0f s matched %s\n", unrelated[track].name.c_str(), cut.start,
                        cut.seconds, r.video.c_str());
        }
        t.add(r, cut.seconds);
        // Lengths are whole seconds, so the groups are 5 to 9, 10 to 14 and 15 to 20; each is
        // keyed by its lower end.
        by_length[cut.seconds <= 9 ? 5 : cut.seconds <= 14 ? 10 : 15].add(r, cut.seconds);
    }
    std::printf("\n# unrelated clean cuts of 5 to 20 s against the full store\n");
    std::printf("scans=%llu failed=%llu |%s\n", static_cast<unsigned long long>(t.scans),
                static_cast<unsigned long long>(t.failed()), t.text().c_str());
    for (const auto& [len, lt] : by_length) {
        std::printf("  cuts %d s and up: scans=%llu failed=%llu |%s\n", len, static_cast<unsigned long long>(lt.scans),
                    static_cast<unsigned long long>(lt.failed()), lt.text().c_str());
    }
    std::printf("cpu per second of audio: %.2f ms (%.0f ms over %.0f s)\n", t.cpu_ms / t.audio_s, t.cpu_ms, t.audio_s);
    std::sort(visits.begin(), visits.end());
    if (!visits.empty()) {
        std::printf("first-window match work: visits median=%llu p99=%llu max=%llu, vote keys max=%llu\n",
                    static_cast<unsigned long long>(visits[visits.size() / 2]),
                    static_cast<unsigned long long>(visits[visits.size() * 99 / 100]),
                    static_cast<unsigned long long>(visits.back()), static_cast<unsigned long long>(most_keys));
    }
}

// Joins unrelated recordings into one long clip and compares a full scan with the bare cost of
// fingerprinting its windows. If the folder holds less than 600 s, the clip is as long as what
// there is.
void phase_long(const Options& o, const Work& w, const std::vector<Track>& denied, const std::vector<Track>& unrelated) {
    Filled full = fill(o.work / "full", w, denied, o.learnt, false);
    Audio clip;
    for (const Track& t : unrelated) {
        clip.insert(clip.end(), t.audio.begin(), t.audio.end());
        if (seconds_of(clip) >= 600) break;
    }
    clip.resize(std::min(clip.size(), std::size_t{600} * kRate * 2));
    // The floor: the same 6 s windows every 3 s mixed and fingerprinted, no
    // clip digest, no file and no match.
    std::vector<std::int16_t> mono(clip.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<std::int16_t>((clip[2 * i] + clip[2 * i + 1]) / 2);
    const double floor_start = cpu_ms_thread();
    std::size_t windows = 0;
    // Only whole windows count, so 600 s give starts from 0 to 594 s in steps of 3, or 199
    // windows. Each gets a new budget, so time spent on earlier windows is not charged to it.
    for (std::size_t at = 0; at + 6 * kRate <= mono.size(); at += 3 * kRate, ++windows) {
        const lf::WorkBudget budget{nullptr, std::chrono::steady_clock::now()};
        (void)acoustic::compute_fingerprint(std::span<const std::int16_t>(mono).subspan(at, 6 * kRate), kRate, budget);
    }
    std::printf("floor: %zu windows fingerprinted alone cpu_ms=%.0f\n", windows, cpu_ms_thread() - floor_start);
    for (int run = 0; run < 3; ++run) {
        // The wall clock starts before scan writes the WAV file, so wall_ms includes that write
        // and cpu_ms does not.
        const auto wall = std::chrono::steady_clock::now();
        const auto r = scan(*full.store, w, clip);
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
        std::printf("600 s unrelated clip against the full store: %s cpu_ms=%.0f wall_ms=%.0f (%.2f ms per s)\n",
                    r.result.c_str(), r.cpu_ms, wall_ms, r.cpu_ms / seconds_of(clip));
    }
}

void phase_learn(const Options& o, const Work& w) {
    std::printf("\n# every recording learnt whole (at most 600 s), each into a store of its own\n");
    std::map<std::string, int> outcomes;
    const auto files = files_of(o.denied);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto store = fresh_store(o.work / "learn");
        const Audio whole = decode(files[i].string());
        // Cut to whole seconds, so the rounded end in the provenance is exactly the clip's length:
        // 215.8 s becomes 215.
        const Audio clip = slice(whole, 0, std::min(600.0, std::floor(seconds_of(whole))));
        if (seconds_of(clip) < 1) continue;
        const std::string name = files[i].filename().string();
        const auto out = learn(*store, w, clip, video_id(i), 0);
        const auto s = lf::store_snapshot(*store);
        std::printf("learn %-28s %6.1f s %s windows=%llu landmarks=%llu cpu_ms=%.0f\n", name.c_str(),
                    seconds_of(clip), out.code.empty() ? "learned" : out.code.c_str(),
                    static_cast<unsigned long long>(s.reference_windows), static_cast<unsigned long long>(s.landmarks),
                    out.cpu_ms);
        outcomes[out.code.empty() ? "learned" : out.code] += 1;
        // Past 500 s the latest cut, 431.7 + 20 = 451.7 s, lies inside the clip, so all twelve can
        // be taken whole. They are scanned against the store that has just learned this clip.
        if (seconds_of(clip) > 500) {
            int failed = 0;
            int found = 0;
            for (const double len : {5.0, 10.0, 20.0}) {
                for (const double at : {17.3, 141.9, 288.1, 431.7}) {
                    const auto r = scan(*store, w, slice(clip, at, len));
                    found += r.result == "positive";
                    // Unlike Tally::failed, "empty" counts as a failure here.
                    failed += r.result != "positive" && r.result != "not_observed";
                }
            }
            std::printf("  12 cuts of itself: found=%d failed=%d\n", found, failed);
        }
    }
    for (const auto& [k, v] : outcomes) std::printf("  %s: %d\n", k.c_str(), v);
}

// Reads resident memory on both sides of the load while the store is still alive, so the
// difference is what it occupies. An earlier phase in the same process could leave freed memory
// for the load to reuse and make the figure too small.
void phase_memory(const Options& o) {
    const long before = rss_kb();
    const double cpu = cpu_ms_thread();
    const auto wall = std::chrono::steady_clock::now();
    auto store = lf::load_denied_recordings(o.store_root);
    const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    const double load_cpu = cpu_ms_thread() - cpu;
    const long after = rss_kb();
    const auto s = lf::store_snapshot(*store);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("load %s: status=%s recordings=%llu windows=%llu landmarks=%llu file=%llu bytes\n",
                o.store_root.c_str(), s.load_status.c_str(), static_cast<unsigned long long>(s.recordings),
                static_cast<unsigned long long>(s.reference_windows), static_cast<unsigned long long>(s.landmarks),
                static_cast<unsigned long long>(fs::file_size(o.store_root / std::string(lf::kStoreRelativePath))));
    // Linux gives ru_maxrss in kB, the same unit as rss_kb, so dividing by 1024 yields MB for
    // both.
    std::printf("resident before=%ld kB after=%ld kB added=%.1f MB peak=%.1f MB load cpu_ms=%.0f wall_ms=%.0f\n", before,
                after, static_cast<double>(after - before) / 1024, static_cast<double>(usage.ru_maxrss) / 1024, load_cpu,
                load_ms);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Options come in pairs of name and value; a last name without a value is not read. Numbers go
    // through stoul, which throws on text that is not a number.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--denied") o.denied = value;
        else if (key == "--unrelated") o.unrelated = value;
        else if (key == "--phase") o.phase = value;
        else if (key == "--work") o.work = value;
        else if (key == "--keep-root") o.keep_root = value;
        else if (key == "--store-root") o.store_root = value;
        else if (key == "--scans") o.scans = std::stoul(value);
        else if (key == "--learnt") o.learnt = std::stoul(value);
        else if (key == "--shard") {
            // K/N is split at the slash: 2/4 gives shard 2 of 4, counted from 0.
            o.shard = std::stoul(value.substr(0, value.find('/')));
            o.shards = std::stoul(value.substr(value.find('/') + 1));
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    // Handled before the folder check because it needs only --store-root, and before any audio is
    // read, which would swell the resident memory it measures. It is not part of "all".
    if (o.phase == "memory") {
        phase_memory(o);
        return 0;
    }
    if (o.denied.empty() || o.unrelated.empty()) {
        std::fprintf(stderr, "usage: %s --denied DIR --unrelated DIR [--phase P] [--scans N] [--keep-root DIR]\n", argv[0]);
        return 2;
    }
    fs::create_directories(o.work);
    const Work w{o.work};
    const bool all = o.phase == "all";
    // Runs before the excerpts are read, since it decodes whole files one by one and does not use
    // them.
    if (all || o.phase == "learn") phase_learn(o, w);
    if (o.phase == "learn") return 0;
    const auto denied = read_excerpts(o.denied);
    // Recall uses no unrelated audio, so the folder is not decoded, though --unrelated must still
    // be given.
    const auto unrelated = o.phase == "recall" ? std::vector<Track>{} : read_folder(o.unrelated, 20);
    std::printf("denied excerpts: %zu, unrelated recordings: %zu\n", denied.size(), unrelated.size());
    if (all || o.phase == "sizes") phase_sizes(o, w, denied, unrelated);
    if (all || o.phase == "recall") phase_recall(o, w, denied);
    if (all || o.phase == "unrelated") phase_unrelated(o, w, denied, unrelated);
    if (all || o.phase == "long") phase_long(o, w, denied, unrelated);
    return 0;
}
