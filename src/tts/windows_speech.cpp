#include "tts/windows_speech.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "core/crypto.h"
#include "core/text.h"
#include "platform/atomic_file.h"

namespace korvanel::tts {

namespace {

Error worker_stopped() { return Error("windows_tts_worker_stopped", "windows_tts_worker_stopped"); }

bool starts_with_vi(std::string_view language) {
    const std::string l = text::ascii_lower(language);
    return l.size() >= 2 && l.compare(0, 2, "vi") == 0;
}

std::string signed_percent(int value) { return (value >= 0 ? "+" : "") + std::to_string(value) + "%"; }

bool speech_regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

struct SynthesizeRequest {
    std::string text, voice, language;
    int rate = 0, pitch = 0;
    std::promise<Result<std::string>> reply;
};
struct ListVoicesRequest {
    std::promise<Result<std::vector<LocalVoice>>> reply;
};
using Request = std::variant<SynthesizeRequest, ListVoicesRequest>;

}  // namespace

struct SpeechThread::Impl {
    std::unique_ptr<SpeechPlatform> platform;
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Request> queue;
    bool closed = false;
    std::thread thread;

    void run() {
        ::pthread_setname_np(::pthread_self(), "korvanel-speech");
        const Status started = platform->start();
        for (;;) {
            Request request;
            {
                std::unique_lock lk(mu);
                ready.wait(lk, [&] { return closed || !queue.empty(); });
                if (queue.empty()) return;  // closed: the promises left behind break
                request = std::move(queue.front());
                queue.pop_front();
            }
            if (auto* s = std::get_if<SynthesizeRequest>(&request)) {
                s->reply.set_value(started.ok() ? synthesize(*s) : Result<std::string>(started.error()));
            } else {
                auto& l = std::get<ListVoicesRequest>(request);
                l.reply.set_value(started.ok() ? list() : Result<std::vector<LocalVoice>>(started.error()));
            }
        }
    }

    Result<std::vector<LocalVoice>> list() {
        KV_TRY(auto voices, platform->voices());
        sort_windows_voices(voices);
        return voices;
    }

    Result<std::string> synthesize(const SynthesizeRequest& r) {
        KV_TRY(auto installed, platform->voices());
        const std::string voice = choose_windows_voice(installed, r.voice, r.language).value_or("");
        const std::string ssml = windows_speech_ssml(r.text, r.language, r.rate, r.pitch);
        // SSML first; then the plain text in the same voice (no prosody); then
        // the plain text in the default voice.
        Result<std::string> audio = platform->speak_ssml(ssml, voice);
        if (!audio.ok()) audio = platform->speak_text(r.text, voice);
        if (!audio.ok()) audio = platform->speak_text(r.text, "");
        if (!audio.ok()) return audio;
        if (audio->empty() || audio->size() > max_speech_bytes) return Error("tts_output_invalid", "tts_output_invalid");
        return audio;
    }

    template <typename T>
    Result<T> ask(Request request, std::future<Result<T>> answer) {
        {
            std::lock_guard lk(mu);
            if (closed) return worker_stopped();
            queue.push_back(std::move(request));
        }
        ready.notify_one();
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return worker_stopped();  // the thread ended without answering
        }
    }
};

SpeechThread::SpeechThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<SpeechThread>> SpeechThread::start(std::unique_ptr<SpeechPlatform> platform) {
    auto impl = std::make_unique<Impl>();
    impl->platform = std::move(platform);
    try {
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return Error("windows_tts_start_failed", std::string("cannot start the speech thread: ") + e.what());
    }
    return std::shared_ptr<SpeechThread>(new SpeechThread(std::move(impl)));
}

SpeechThread::~SpeechThread() { stop(); }

void SpeechThread::stop() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->closed = true;
    }
    impl_->ready.notify_all();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
    std::lock_guard lk(impl_->mu);
    impl_->queue.clear();  // their promises break: "windows_tts_worker_stopped"
}

Result<std::string> SpeechThread::synthesize(std::string text, std::string voice, std::string language, int rate,
                                             int pitch) {
    SynthesizeRequest r;
    r.text = std::move(text);
    r.voice = std::move(voice);
    r.language = std::move(language);
    r.rate = rate;
    r.pitch = pitch;
    auto answer = r.reply.get_future();
    return impl_->ask<std::string>(Request(std::move(r)), std::move(answer));
}

Result<std::vector<LocalVoice>> SpeechThread::list_voices() {
    ListVoicesRequest r;
    auto answer = r.reply.get_future();
    return impl_->ask<std::vector<LocalVoice>>(Request(std::move(r)), std::move(answer));
}

Result<std::shared_ptr<SpeechThread>> windows_speech_sender() {
    // Started once; neither the thread nor a start failure ever changes.
    static const Result<std::shared_ptr<SpeechThread>> sender = SpeechThread::start(make_system_speech_platform());
    return sender;
}

Result<std::filesystem::path> windows_speech_synthesize(SpeechThread& thread, const std::filesystem::path& cache_dir,
                                                        const std::string& text, const std::string& voice,
                                                        const std::string& language, int rate, int pitch) {
    const auto final_path = cache_dir / windows_speech_cache_name(text, voice, language, rate, pitch);
    if (speech_regular_file(final_path)) return final_path;
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) {
        return Error("tts_cache_unavailable", "cannot create the speech cache " + cache_dir.string() + ": " + ec.message())
            .with_os_code(ec.value());
    }
    KV_TRY(auto bytes, thread.synthesize(text, voice, language, rate, pitch));
    // Two callers with the same key may both synthesise: the second keeps the first file.
    if (speech_regular_file(final_path)) return final_path;
    platform::AtomicWriteOptions o;
    o.mode = 0644;
    KV_TRY_STATUS(platform::write_file_atomically(final_path, bytes, o));
    return final_path;
}

Result<std::filesystem::path> windows_speech_synthesize(const std::filesystem::path& cache_dir, const std::string& text,
                                                        const std::string& voice, const std::string& language,
                                                        int rate, int pitch) {
    KV_TRY(auto thread, windows_speech_sender());
    return windows_speech_synthesize(*thread, cache_dir, text, voice, language, rate, pitch);
}

std::string escape_ssml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string windows_speech_ssml(std::string_view text, std::string_view language, int rate, int pitch) {
    return "<speak version=\"1.0\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"" +
           escape_ssml_text(language) + "\"><prosody rate=\"" + signed_percent(rate) + "\" pitch=\"" +
           signed_percent(pitch) + "\">" + escape_ssml_text(text) + "</prosody></speak>";
}

std::string windows_speech_cache_name(std::string_view text, std::string_view voice, std::string_view language,
                                      int rate, int pitch) {
    const std::string rate_text = std::to_string(rate), pitch_text = std::to_string(pitch);
    std::string key;
    for (const std::string_view part : {std::string_view("windows-v1"), text, voice, language,
                                        std::string_view(rate_text), std::string_view(pitch_text)}) {
        key.append(part);
        key.push_back('\0');
    }
    return crypto::sha256_hex(key) + ".wav";
}

std::optional<std::string> choose_windows_voice(const std::vector<LocalVoice>& installed, std::string_view voice,
                                                std::string_view language) {
    if (!voice.empty()) {
        for (const auto& v : installed) {
            if (v.id == voice) return v.id;
        }
        return std::nullopt;
    }
    const std::string wanted = text::ascii_lower(language);
    for (const auto& v : installed) {
        if (text::ascii_lower(v.language) == wanted || (starts_with_vi(language) && starts_with_vi(v.language))) return v.id;
    }
    return std::nullopt;
}

void sort_windows_voices(std::vector<LocalVoice>& voices) {
    std::stable_sort(voices.begin(), voices.end(), [](const LocalVoice& a, const LocalVoice& b) {
        const bool av = starts_with_vi(a.language), bv = starts_with_vi(b.language);
        if (av != bv) return av;
        return a.display_name < b.display_name;
    });
}

}  // namespace korvanel::tts
