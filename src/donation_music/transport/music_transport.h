// The program's side of the music overlay pages: which pages are connected,
// one staged item handed to one page and its answer awaited with a deadline,
// the skip of the playing clip (or of a job still being scanned) and the
// stops. Every step of a stage goes into the music job journal.
//
// One blocking lock over the whole state, held for map updates, queue sends
// that never wait and journal records; never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async/channel.h"
#include "core/error.h"
#include "core/guarded.h"

namespace korvanel::donation_music::diagnostics {
class MusicJobJournal;
}

namespace korvanel::donation_music::transport {

inline constexpr std::size_t kMaxOutputs = 16;
inline constexpr std::size_t kOutputQueue = 8;

enum class StageReplyKind { ready, done, failed };
std::string_view kind_name(StageReplyKind kind);

// The page's media element at a failure; every field required.
struct MediaDiagnostics {
    std::string part;  // "chime", "speech" or "clip"
    std::uint8_t ready_state = 0;
    std::uint8_t network_state = 0;
    std::uint8_t media_error = 0;
    std::uint64_t current_ms = 0;
    bool paused = false;
    bool muted = false;
    std::uint8_t volume = 0;
    bool supports_mp4 = false;
    bool supports_webm = false;
};

struct StageReply {
    std::string token;
    StageReplyKind kind = StageReplyKind::failed;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> code;
    std::optional<MediaDiagnostics> media;
};

// A page's text message as a reply; unknown keys, a missing token or kind
// and incomplete diagnostics are refused.
Result<StageReply> read_stage_reply(std::string_view text);

struct StageRequest {
    std::chrono::milliseconds timeout{0};
    StageReplyKind expect = StageReplyKind::done;
    bool* sent_flag = nullptr;  // set once the item is in the page's queue
    std::shared_ptr<const nlohmann::json> payload;
    std::string owner;
    std::string job_id;
    std::string stage;  // "prepare", "notification", "play"
};

// The failure code of a page's "failed" answer to a stage.
std::string failed_reply_code(const std::optional<std::string>& code, std::string_view stage);

class MusicTransport;

// One queued stage: its answer is awaited with await_stage. Dropping it
// gives the stage up (a later answer with its token is ignored).
struct StageTicket {
    StageTicket() = default;
    StageTicket(const StageTicket&) = delete;
    StageTicket& operator=(const StageTicket&) = delete;
    ~StageTicket();
    std::shared_ptr<MusicTransport> transport;
    std::string token;
    std::string job_id;
    std::string stage;
    std::chrono::milliseconds timeout{0};
    std::chrono::steady_clock::time_point started{};
    async::Receiver<StageReply> reply;
};

// A job in its scan phase, open to a skip until it is dropped.
class RecognitionSkipGuard {
public:
    RecognitionSkipGuard(std::shared_ptr<MusicTransport> transport, std::string job_id);
    RecognitionSkipGuard(RecognitionSkipGuard&& other) noexcept = default;
    RecognitionSkipGuard& operator=(RecognitionSkipGuard&&) = delete;
    ~RecognitionSkipGuard();
    // True once skipped, and also when the entry is gone (a stop) or the
    // lock is unusable: either way the job must not go on scanning.
    bool skip_requested() const;

private:
    std::shared_ptr<MusicTransport> transport_;
    std::string job_id_;
};

struct OutputConnection {
    std::string owner;
    async::Receiver<std::string> queue;  // compact JSON texts for the page
};

class MusicTransport : public std::enable_shared_from_this<MusicTransport> {
public:
    explicit MusicTransport(std::shared_ptr<diagnostics::MusicJobJournal> journal);

    const std::shared_ptr<diagnostics::MusicJobJournal>& journal() const { return journal_; }

    // The accepted reply of the expected kind, or a "music_*" code.
    boost::asio::awaitable<Result<StageReply>> stage_playback(StageRequest request);
    // The two halves of a stage: queued to the page without waiting (or
    // failed at once), then its answer awaited.
    Result<std::shared_ptr<StageTicket>> begin_stage(const StageRequest& request);
    boost::asio::awaitable<Result<StageReply>> await_stage(std::shared_ptr<StageTicket> ticket);
    bool deliver_stage_reply(std::string_view owner, StageReply reply);
    bool request_skip();
    RecognitionSkipGuard register_recognition_job(std::string job_id);
    void stop_for_alerts(const std::string& owner, const std::string& job_id);
    void stop_playback(bool close);
    std::optional<OutputConnection> output_connected(bool preview);
    void output_disconnected(const std::string& owner);
    bool output_is_connected(const std::string& owner);
    // All ones when the lock is unusable, so a job sees a change.
    std::uint64_t stop_generation();
    // True also when the lock is unusable.
    bool is_closed();
    // A preview names its page, which must be a connected preview page; a
    // real donation takes the first live page in owner order.
    std::optional<std::string> find_ready_output(const std::optional<std::string>& owner);
    // {liveOutputs, previewOutputs, closed, pending: [{jobId, stage, skipRequested}]}.
    nlohmann::json transport_snapshot();

private:
    friend class RecognitionSkipGuard;
    friend struct StageTicket;
    struct Output {
        async::Sender<std::string> queue;
        bool preview = false;
    };
    struct Pending {
        std::string owner;
        std::string job_id;
        std::string stage;
        async::Sender<StageReply> reply;
        bool skip_requested = false;
        StageReplyKind expect = StageReplyKind::done;
    };
    struct State {
        std::map<std::string, Output> outputs;
        std::map<std::string, Pending> pending;
        std::uint64_t stop_generation = 0;
        std::map<std::string, bool> recognition_jobs;
        bool closed = false;
    };
    void forget_pending(const std::string& token);
    void record(std::string_view job_id, std::string_view stage, nlohmann::json detail);

    std::shared_ptr<diagnostics::MusicJobJournal> journal_;
    Guarded<State> state_{"music transport lock poisoned"};
};

std::shared_ptr<MusicTransport> new_transport_state(std::shared_ptr<diagnostics::MusicJobJournal> journal);

}  // namespace korvanel::donation_music::transport
