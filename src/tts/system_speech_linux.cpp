// The machine's voices on Linux: espeak-ng (GPL, so it is run as a program,
// never linked). Each request is one run: the text or SSML on standard input,
// the WAV on standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/process_job.h"
#include "tts/windows_speech.h"

namespace korvanel::tts {

namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = "/usr/bin/espeak-ng";
// A sentence takes espeak-ng well under a second; a run this long is stuck.
constexpr auto kRunLimit = 120s;
constexpr std::size_t kStderrKept = 4096;

struct RunResult {
    std::string out, err;
    platform::ChildExit exit;
};

Error espeak_error(const std::string& what) { return Error("espeak_failed", what); }

// Feeds `input` and drains both outputs together, so neither side can block
// the other on a full pipe. Standard output is read up to `out_cap` bytes.
Result<RunResult> run(const std::vector<std::string>& args, const std::string& input, std::size_t out_cap) {
    KV_TRY(auto job, platform::ProcessJob::create());
    platform::ChildSpawn spawn;
    spawn.program = kProgram;
    spawn.args = args;
    spawn.environment = platform::ChildEnvironment::allow({"ESPEAK_DATA_PATH"});
    spawn.stdin_mode = platform::ChildStream::pipe;
    KV_TRY(auto child, job->spawn(spawn));
    for (int fd : {child.stdin_pipe.get(), child.stdout_pipe.get(), child.stderr_pipe.get()}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    RunResult r;
    std::size_t written = 0;
    if (input.empty()) child.stdin_pipe.reset();
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    char buf[65536];
    while (child.stdout_pipe || child.stderr_pipe) {
        std::vector<pollfd> fds;
        if (child.stdin_pipe) fds.push_back({child.stdin_pipe.get(), POLLOUT, 0});
        if (child.stdout_pipe) fds.push_back({child.stdout_pipe.get(), POLLIN, 0});
        if (child.stderr_pipe) fds.push_back({child.stderr_pipe.get(), POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return espeak_error("espeak-ng did not finish in time");
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return espeak_error(std::string("cannot wait for espeak-ng: ") + std::strerror(errno));
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == child.stdin_pipe.get()) {
                const ssize_t w = ::write(p.fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) child.stdin_pipe.reset();
                continue;
            }
            const bool is_out = p.fd == child.stdout_pipe.get();
            const ssize_t got = ::read(p.fd, buf, sizeof buf);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                (is_out ? child.stdout_pipe : child.stderr_pipe).reset();
                continue;
            }
            std::string& sink = is_out ? r.out : r.err;
            const std::size_t cap = is_out ? out_cap : kStderrKept;
            sink.append(buf, std::min(static_cast<std::size_t>(got), cap - std::min(cap, sink.size())));
            // Past the cap the answer is refused anyway: stop the run.
            if (is_out && sink.size() >= out_cap) {
                (void)job->send_signal(child.pid, SIGKILL);
                child.stdout_pipe.reset();
                child.stderr_pipe.reset();
            }
        }
    }
    KV_TRY(auto exit, job->wait(child.pid, 5s));
    if (!exit) return espeak_error("espeak-ng did not end");
    r.exit = *exit;
    return r;
}

std::uint32_t read_le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

void write_le32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Written to a pipe, espeak-ng cannot go back to fill in the RIFF and data
// sizes and leaves placeholders; players that trust them see no audio. The
// data chunk is the last one, so both sizes follow from the length.
void complete_streamed_wav(std::string& wav) {
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return;
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        const std::uint32_t size = read_le32(wav, at + 4);
        if (wav.compare(at, 4, "data") == 0) {
            write_le32(wav, at + 4, static_cast<std::uint32_t>(wav.size() - at - 8));
            write_le32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
            return;
        }
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
}

// The root element's xml:lang attribute removed; the rest byte for byte.
std::string without_document_language(std::string ssml) {
    const auto root_end = ssml.find('>');
    const auto at = ssml.find(" xml:lang=\"");
    if (at == std::string::npos || root_end == std::string::npos || at > root_end) return ssml;
    const auto close = ssml.find('"', at + 11);
    if (close == std::string::npos || close > root_end) return ssml;
    ssml.erase(at, close + 1 - at);
    return ssml;
}

std::string display_name(std::string name) {
    // The listing writes blanks in names as underscores.
    for (auto& c : name) {
        if (c == '_') c = ' ';
    }
    return name;
}

class EspeakPlatform final : public SpeechPlatform {
public:
    Status start() override {
        if (::access(kProgram, X_OK) != 0) {
            return Error("espeak_not_installed", "espeak-ng is not installed (" + std::string(kProgram) + ")");
        }
        return ok_status();
    }

    Result<std::vector<LocalVoice>> voices() override {
        // Installed voices change only with the packages: listed once per run.
        if (voices_) return *voices_;
        KV_TRY(auto r, run({"--voices"}, "", 1 << 20));
        if (!r.exit.success()) return espeak_error("espeak-ng --voices failed: " + r.err);
        std::vector<LocalVoice> out;
        std::istringstream lines(r.out);
        std::string line;
        std::getline(lines, line);  // "Pty Language Age/Gender VoiceName File Other Languages"
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string pty, language, age_gender, name, file;
            if (!(fields >> pty >> language >> age_gender >> name >> file)) continue;
            LocalVoice v;
            v.id = file;
            v.display_name = display_name(name);
            v.language = language;
            v.gender = age_gender.ends_with("/F") ? "VoiceGender(1)" : "VoiceGender(0)";
            v.engine = "windows";
            out.push_back(std::move(v));
        }
        voices_ = out;
        return out;
    }

    Result<std::string> speak_ssml(const std::string& ssml, const std::string& voice_id) override {
        // espeak-ng lets the document's xml:lang choose a voice of its own over
        // "-v": with a voice chosen, the language attribute goes, or every
        // Vietnamese profile would speak in the one voice of "vi-VN".
        return speak({"-m"}, voice_id.empty() ? ssml : without_document_language(ssml), voice_id);
    }

    Result<std::string> speak_text(const std::string& text, const std::string& voice_id) override {
        return speak({}, text, voice_id);
    }

private:
    Result<std::string> speak(std::vector<std::string> args, const std::string& input, const std::string& voice_id) {
        if (!voice_id.empty()) {
            args.push_back("-v");
            args.push_back(voice_id);
        }
        args.push_back("--stdout");
        args.push_back("--stdin");
        // One byte over the limit is enough to refuse the answer.
        KV_TRY(auto r, run(args, input, max_speech_bytes + 1));
        if (r.out.size() <= max_speech_bytes && !r.exit.success()) {
            return espeak_error("espeak-ng failed (exit " + std::to_string(r.exit.shell_code()) + "): " + r.err);
        }
        complete_streamed_wav(r.out);
        return std::move(r.out);
    }

    std::optional<std::vector<LocalVoice>> voices_;
};

}  // namespace

std::unique_ptr<SpeechPlatform> make_system_speech_platform() { return std::make_unique<EspeakPlatform>(); }

}  // namespace korvanel::tts
