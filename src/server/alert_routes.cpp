// The alert routes. Documents are answered in their field order; file reads
// run on the blocking pool and open files without following links.
#include "server/alert_routes.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <variant>

#include "alert_media/media.h"
#include "alerts/settings.h"
#include "connectors/connectors.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/atomic_file.h"
#include "platform/open_url.h"
#include "alert_runtime/alert_runtime.h"
#include "alert_runtime/media_index.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "server/blocking.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/multipart.h"
#include "server/refusals.h"
#include "server/embedded_assets.h"
#include "server/state.h"
#include "starter_art/starter_art.h"
#include "store/feature_settings.h"

namespace korvanel::server::alert_routes {

// The starter sounds built into the program, generated from assets/alert-sounds.
bool embedded_starter_sound(std::string_view key, std::string_view& deflated, std::size_t& inflated_size);

namespace {

// The code and the sentence travel separately: error code not_found is shared with the other 404
// answers here, while reason carries the refusal's own code, so a page can tell it apart without
// reading the text.
ApiError media_not_found() {
    ApiError answer = api_error(404, "not_found", std::string(refusals::kMediaNotFound.sentence));
    answer.reason = std::string(refusals::kMediaNotFound.code);
    return answer;
}

// Marks the body no-cache, so a browser may keep it but must revalidate before using it again.
// serve_alert_media sets the header once more with the value chosen for the medium it found.
Response file_response(std::string bytes, std::string_view mime_type) {
    Response response;
    response.body = std::move(bytes);
    response.set_header("content-type", std::string(mime_type));
    response.set_header("cache-control", "no-cache");
    return response;
}

// Looks the full file name up in the generated table and inflates the entry to the size the table
// gives with it. Gives none for a name the table does not hold.
std::optional<std::string> program_starter_sound(const std::string& name) {
    std::string_view deflated;
    std::size_t size = 0;
    if (!embedded_starter_sound(name, deflated, size)) return std::nullopt;
    return inflate_raw(deflated, size);
}

// What the sound route found, decided on the blocking pool.
struct SoundAnswer {
    // Starts as not_found, so the early returns in find_starter_sound_file need to set nothing.
    // invalid means a file was found but failed the media check; failed means reading it went
    // wrong.
    enum class Kind { ok, not_found, invalid, failed } kind = Kind::not_found;
    std::string bytes;
    std::string mime_type;
    // Set together with Kind::failed, for the internal error answer.
    Error error;
};

// Searches in three steps: a copy in the portable folder, the shipped file under the root, then
// the program's own copy. The first copy found settles the answer, even when it turns out
// unusable: an invalid portable copy does not fall through to the shipped one. Runs on the
// blocking pool, since it reads and checks whole files.
SoundAnswer find_starter_sound_file(runtime::AppRuntime& rt, const std::string& name) {
    SoundAnswer answer;
    // The name is joined to a folder path further down, so it must be one plain component: no
    // separators of either kind and neither of the dot names. Such names get the ordinary
    // not_found answer.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        !text::is_valid_utf8(name)) {
        return answer;
    }
    // The last dot splits off the extension: bell.mp3 gives the stem bell and the id starter:bell,
    // and a.b.ogg gives a.b. A name without a dot is its own stem, while .mp3 leaves an empty stem
    // and is not found.
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    if (stem.empty()) return answer;
    const std::string id = "starter:" + stem;
    // Asked before any file is opened: a stem outside the list of starter sounds ends here,
    // whatever files lie in the folders.
    if (!starter_art::find_starter_sound(id)) return answer;

    // A copy in the portable audio folder, indexed under the starter id and
    // named exactly as asked, comes first.
    if (auto portable = runtime::alerts::find_portable_media(rt, id)) {
        const auto& [asset, path] = *portable;
        // The id drops the extension, so two files can share it. If the portable copy is bell.ogg
        // and bell.mp3 was asked for, the names differ and the search goes on to the shipped
        // sounds.
        if (asset.kind == "audio" && asset.file_name == name) {
            auto read = alert_media::read_usable_media(path, "audio");
            if (!read.ok()) {
                answer.kind = SoundAnswer::Kind::failed;
                answer.error = read.error();
                return answer;
            }
            if (read->unusable) {
                answer.kind = SoundAnswer::Kind::invalid;
                return answer;
            }
            answer.kind = SoundAnswer::Kind::ok;
            answer.bytes = std::move(read->bytes);
            // The type comes from the index entry here; for the shipped and built-in copies it is
            // detected from the bytes below.
            answer.mime_type = asset.mime_type;
            return answer;
        }
    }
    // The shipped sounds are judged whole, as every other sound is: a file
    // whose first bytes look right may still break off where it plays.
    auto read = alert_media::read_usable_media(rt.config.root / "assets" / "alert-sounds" / name, "audio");
    std::string bytes;
    if (read.ok()) {
        if (read->unusable) {
            answer.kind = SoundAnswer::Kind::invalid;
            return answer;
        }
        bytes = std::move(read->bytes);
    } else {
        // A root without the shipped sounds (a portable copy moved elsewhere,
        // a fresh KORVANEL_ROOT) would leave every starter chime silent while
        // the dispatcher still waits for its length: the program's own copy
        // answers.
        auto own = program_starter_sound(name);
        // Still not_found at this point, as the answer started.
        if (!own) return answer;
        if (!alert_media::check_named_media(name, *own, "audio").ok()) {
            answer.kind = SoundAnswer::Kind::invalid;
            return answer;
        }
        bytes = std::move(*own);
    }
    // Both branches above have put bytes here that passed the audio check, and the dereference of
    // type below relies on that. A new way of filling bytes has to keep the check in front of this
    // line.
    const auto type = alert_media::detect_media_type(bytes, "audio");
    answer.kind = SoundAnswer::Kind::ok;
    answer.bytes = std::move(bytes);
    answer.mime_type = std::string(type->mime_type);
    return answer;
}

}  // namespace

// Turns a file name into its entry in the starter art list, then fetches the bytes under the
// starter-art/ prefix using the entry's own name, not the caller's text. An unknown name and an
// entry without an embedded file give the same 404. It inflates the file, so the coroutines call
// it from a blocking job.
Reply serve_starter_art(std::string_view file_name) {
    const starter_art::Image* image = starter_art::find_image_for_file_name(file_name);
    if (image == nullptr) return media_not_found();
    auto bytes = lookup_embedded_asset("starter-art/" + image->file_name);
    if (!bytes) return media_not_found();
    return file_response(std::move(*bytes), image->mime_type);
}

// Reads the stored settings as they are, without judging the media folders; only the PUT route
// does that on the way.
Awaitable<Reply> get_alert_settings(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto runtime = state.runtime;
    // The job holds its own copy of the runtime handle, so it does not reach into state from the
    // pool thread.
    auto job = [runtime] { return store::features::load_alert_settings(*runtime->store, runtime->session_id); };
    auto settings = co_await run_blocking(std::move(job));
    if (!settings.ok()) co_return internal_error(settings.error());
    co_return ordered_json_response(alerts::to_ordered_json(*settings));
}

// Syncs the index before answering, so the list is brought up to date by the request itself.
// Nothing is published from here.
Awaitable<Reply> get_alert_media(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto runtime = state.runtime;
    auto job = [runtime] { return runtime::alerts::sync_portable_media_index(*runtime); };
    auto library = co_await run_blocking(std::move(job));
    if (!library.ok()) co_return internal_error(library.error());
    OrderedJson body = alert_media::to_ordered_json(*library);
    // The upload's own bounds, so a page refuses a file before sending it.
    body["limits"] = OrderedJson{{"imageBytes", alert_media::kImageSizeLimit},
                                 {"audioBytes", alert_media::kAudioSizeLimit},
                                 {"audioMs", alert_media::kAudioDurationLimitMs}};
    co_return ordered_json_response(body);
}

// Builds, for each platform, the kinds it can alert on with a fresh variant for each, and beside
// that the plain list of which source sends which kind. It is computed from tables in the program
// and touches neither the store nor the disk, so it needs no blocking job.
Awaitable<Reply> alert_kinds(ServerState& state, Request& request) {
    const auto sources = connectors::source_alert_kinds();
    OrderedJson platforms = OrderedJson::array();
    // Must outlive the loop body's views: the kinds gathered below are string views into this
    // object's variant keys and into sources.
    const alerts::AlertSettings defaults = alerts::AlertSettings::defaults();
    for (const std::string_view platform : alerts::kSourceKeys) {
        // The default profile's kinds, then those only some source sends.
        std::vector<std::string_view> kinds;
        // Dereferenced without a test, so the defaults must have a profile for every key in
        // kSourceKeys. Keep that in step when adding a source key.
        for (const auto& [kind, variant] : defaults.profile_for_source(platform)->variants) kinds.push_back(kind);
        for (const auto& row : sources) {
            // Keeps each kind once, default kinds first. With defaults A and B and source rows B,
            // C, C for the platform, B is already present, the first C is added and the second is
            // skipped, giving A, B, C.
            if (row.platform == platform && std::find(kinds.begin(), kinds.end(), row.kind) == kinds.end()) {
                kinds.push_back(row.kind);
            }
        }
        OrderedJson offered = OrderedJson::array();
        for (const std::string_view kind : kinds) {
            offered.push_back(OrderedJson{{"kind", kind},
                                          {"kept", alerts::kind_is_kept(platform, kind)},
                                          {"variant", alerts::to_ordered_json(alerts::new_kind_variant(platform, kind))}});
        }
        platforms.push_back(OrderedJson{{"platform", platform}, {"kinds", std::move(offered)}});
    }
    // Not merged like the list above: two sources sending the same kind on one platform keep a row
    // each.
    OrderedJson by_source = OrderedJson::array();
    for (const auto& row : sources) {
        by_source.push_back(OrderedJson{{"source", row.source}, {"platform", row.platform}, {"kind", row.kind}});
    }
    OrderedJson body = OrderedJson::object();
    body["platforms"] = std::move(platforms);
    body["sources"] = std::move(by_source);
    co_return ordered_json_response(body);
}

Awaitable<Reply> serve_starter_image(ServerState& state, Request& request) {
    const std::string* file = request.param("file");
    if (file == nullptr) co_return media_not_found();
    // The lookup inflates the embedded file: off the io threads.
    auto job = [name = *file] { return serve_starter_art(name); };
    co_return co_await run_blocking(std::move(job));
}

// Unlike the image route, this one needs the runtime, because the sound may come from the portable
// folder or the configured root. Without a runtime it answers not found.
Awaitable<Reply> serve_starter_sound(ServerState& state, Request& request) {
    const std::string* file = request.param("file");
    if (file == nullptr || !state.runtime) co_return media_not_found();
    auto runtime = state.runtime;
    auto job = [runtime, name = *file] { return find_starter_sound_file(*runtime, name); };
    auto answer = co_await run_blocking(std::move(job));
    // An invalid file is a 404 with its own sentence, so it can be told from a missing one; a read
    // failure is an internal error.
    switch (answer.kind) {
        case SoundAnswer::Kind::ok:
            co_return file_response(std::move(answer.bytes), answer.mime_type);
        case SoundAnswer::Kind::invalid:
            co_return api_error(404, "not_found", "Media không hợp lệ.");
        case SoundAnswer::Kind::failed:
            co_return internal_error(answer.error);
        case SoundAnswer::Kind::not_found:
            break;
    }
    co_return media_not_found();
}

}  // namespace korvanel::server::alert_routes

// ---- Settings, previews, queue and pending alerts ------------------------------------

namespace korvanel::server::alert_routes {

namespace {

// The folders judged again when they changed since the last scan, as the
// folder watch does it: the library then, and the settings when reconciling
// them with it changed them. Both none when no folder changed. A route that
// takes a change in first makes the watch see none: the route publishes it.
struct FoldersJudged {
    std::optional<alert_media::AlertMediaLibrary> library;
    std::optional<alerts::AlertSettings> settings;
};

// The settings are reconciled only when the rescan returned a library, so settings set implies
// library set. An error from either step comes back at once, and what was judged up to then is
// dropped with it.
Result<FoldersJudged> judge_changed_folders(runtime::AppRuntime& rt) {
    FoldersJudged judged;
    KV_TRY(judged.library, runtime::alerts::rescan_media_if_roots_changed(rt));
    if (judged.library) { KV_TRY(judged.settings, runtime::alerts::refresh_media_library(rt, *judged.library)); }
    return judged;
}

// Sends only what is set, so passing a FoldersJudged with both none is a quiet no-op and callers
// need not test it first.
void publish(runtime::AppRuntime& rt, const FoldersJudged& judged) {
    if (judged.settings) runtime::publish_alert_settings(rt, alerts::to_json(*judged.settings));
    if (judged.library) runtime::publish_alert_media(rt, alert_media::to_json(*judged.library));
}

// A save's outcome, and what it found changed in the folders on the way.
struct SettingsAnswer {
    // Default construction picks the settings alternative, which would read as a successful save.
    // save_settings therefore assigns the outcome on every path before returning.
    std::variant<alerts::AlertSettings, ApiError> outcome;
    FoldersJudged folders;
};

// The kind must match as well as the id: an audio asset's id placed where a picture belongs does
// not count as present.
bool has_asset(const std::vector<alert_media::AlertMediaAsset>& assets, std::string_view id, std::string_view kind) {
    return std::any_of(assets.begin(), assets.end(),
                       [&](const alert_media::AlertMediaAsset& a) { return a.id == id && a.kind == kind; });
}

// The first folder file that failed its check and a variant names.
const alert_media::UnusableMedia* unusable_reference(const alerts::AlertSettings& settings,
                                                     const std::vector<alert_media::UnusableMedia>& unusable) {
    // for_each_profile offers no way to stop early, so the walk runs on to the end and the null
    // test below keeps the first match from being replaced by later ones.
    const alert_media::UnusableMedia* found = nullptr;
    alerts::for_each_profile(settings, [&](std::string_view, const alerts::AlertProfile& profile) {
        for (const auto& [key, variant] : profile.variants) {
            for (const auto& u : unusable) {
                if (found == nullptr && (variant.media_asset_id == u.file.id || variant.chime_asset_id == u.file.id)) {
                    found = &u;
                }
            }
        }
    });
    return found;
}

// The media named are judged as they are now: a file changed since the
// last scan is judged again before the save takes or refuses it.
std::variant<alerts::AlertSettings, ApiError> save_settings_judged(runtime::AppRuntime& rt, alerts::AlertSettings next,
                                                                   bool keep_stored_wescan,
                                                                   const FoldersJudged& folders) {
    // A body without the wescan member would otherwise overwrite the stored part with whatever the
    // reader filled in. The stored value is put in before the media check and the save, so the
    // saved document is whole.
    if (keep_stored_wescan) {
        auto stored = store::features::load_alert_settings(*rt.store, rt.session_id);
        if (!stored.ok()) return internal_error(stored.error());
        next.wescan = stored->wescan;
    }
    // When the folders were just judged, that same library decides the references, so the save and
    // the later publish agree on one view. It is copied, not moved, because the caller still has
    // to publish it.
    auto library = folders.library ? Result<alert_media::AlertMediaLibrary>(*folders.library)
                                   : runtime::alerts::sync_portable_media_index(rt);
    if (!library.ok()) return internal_error(library.error());
    if (!media_references_resolve(next, library->assets)) {
        // A file the judgement refused is named as the library shows it, by
        // its own reason; the page names the kinds that hold it by the code.
        if (const auto* unusable = unusable_reference(next, library->unusable)) {
            ApiError refused = api_error(400, std::string(refusals::kMediaGoneCode), unusable->message);
            refused.details = {{"file", unusable->file.name}, {"check", unusable->code}};
            return refused;
        }
        return api_error(400, std::string(refusals::kMediaGoneCode), std::string(refusals::kMediaGone));
    }
    // The store's refusal is answered as a bad request with its own message, unlike the load
    // above, whose failure is an internal error. From here on the saved form is used, not the one
    // sent, since the store hands back its own result.
    auto saved = store::features::save_alert_settings(*rt.store, rt.session_id, std::move(next));
    if (!saved.ok()) return bad_request_from_error(saved.error());
    runtime::alerts::prewarm_speech_for_settings(rt, *saved);
    return std::move(*saved);
}

// Folders first, then the save. What the folders showed stays in the answer even if the save is
// refused, because the rescan has already taken the change in and only the route can still
// announce it. If the folders cannot be judged, nothing is saved.
SettingsAnswer save_settings(runtime::AppRuntime& rt, alerts::AlertSettings next, bool keep_stored_wescan) {
    SettingsAnswer answer;
    auto folders = judge_changed_folders(rt);
    if (!folders.ok()) {
        answer.outcome = internal_error(folders.error());
        return answer;
    }
    answer.folders = std::move(*folders);
    answer.outcome = save_settings_judged(rt, std::move(next), keep_stored_wescan, answer.folders);
    return answer;
}

}  // namespace

// The one rule for names of uploaded files, used when writing, serving and deleting. Under root,
// a1b2.png gives root/a1b2.png; a/b.png, an empty name and the two dot names give none. It checks
// the text only and does not ask whether the file exists.
std::optional<std::filesystem::path> stored_media_path(const std::filesystem::path& root, std::string_view name) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    for (const char c : name) {
        // isalnum is undefined for negative values other than EOF, and a plain char holding a
        // non-ASCII byte can be negative.
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '-' || c == '.' || c == '_')) return std::nullopt;
    }
    return root / std::string(name);
}

// Clears both roles in every profile without asking the asset's kind, as the id may be named in
// either. Changes the object in memory only; delete_stored saves it afterwards.
void clear_media_references(alerts::AlertSettings& settings, std::string_view id) {
    alerts::for_each_profile(settings, [&](std::string_view, alerts::AlertProfile& profile) {
        for (auto& [key, variant] : profile.variants) {
            if (variant.media_asset_id == id) variant.media_asset_id.reset();
            if (variant.chime_asset_id == id) variant.chime_asset_id.reset();
        }
    });
}

// An unset reference is fine, and a built-in starter picture or sound needs no library entry.
// Anything else must be in assets with the right kind, so a variant whose picture is a known
// starter image and whose chime was deleted makes the whole answer false.
bool media_references_resolve(const alerts::AlertSettings& settings,
                              const std::vector<alert_media::AlertMediaAsset>& assets) {
    bool ok = true;
    alerts::for_each_profile(settings, [&](std::string_view, const alerts::AlertProfile& profile) {
        for (const auto& [key, variant] : profile.variants) {
            if (variant.media_asset_id && !starter_art::is_known_starter_image_id(*variant.media_asset_id) &&
                !has_asset(assets, *variant.media_asset_id, "image")) {
                ok = false;
            }
            if (variant.chime_asset_id && !starter_art::find_starter_sound(*variant.chime_asset_id) &&
                !has_asset(assets, *variant.chime_asset_id, "audio")) {
                ok = false;
            }
        }
    });
    return ok;
}

// A body that cannot be read as JSON is refused before the guards run; the document's own rules
// are checked after them. The save then runs as one blocking job, and publishing follows back in
// the coroutine.
Awaitable<Reply> put_alert_settings(ServerState& state, Request& request) {
    auto read = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto document = alerts::read_alert_settings(request.body);
    if (!document.ok()) co_return bad_request_from_error(document.error());
    const Json& value = *std::get<0>(read);
    // Absent is what counts, not empty: a body with wescan set to null contains the member, so the
    // stored value is not kept. A body that is not an object counts as leaving it out.
    const bool keep_stored_wescan = !value.is_object() || !value.contains("wescan");
    auto runtime = state.runtime;
    // The lambda is mutable so that the settings it captured can be moved on into the save instead
    // of copied.
    auto job = [runtime, next = std::move(*document), keep_stored_wescan]() mutable {
        return save_settings(*runtime, std::move(next), keep_stored_wescan);
    };
    auto answer = co_await run_blocking(std::move(job));
    // Before the refusal test on purpose: a folder change found on the way must reach the pages
    // even when the save is refused, since the folder watch will no longer see it.
    publish(*runtime, answer.folders);
    if (auto* refused = std::get_if<ApiError>(&answer.outcome)) co_return std::move(*refused);
    const auto& saved = std::get<alerts::AlertSettings>(answer.outcome);
    // After the folder results, which may carry settings reconciled before this save. In this
    // order the last settings message is the one that was saved.
    runtime::publish_alert_settings(*runtime, alerts::to_json(saved));
    co_return ordered_json_response(alerts::to_ordered_json(saved));
}

// Only the platform is checked here. An unknown or unsuitable kind is left to build_alert_preview,
// whose error message becomes the text of the bad request.
Awaitable<Reply> preview_alert(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string* platform = request.param("platform");
    const std::string* kind = request.param("kind");
    if (platform == nullptr || kind == nullptr || !runtime::alerts::is_preview_platform(*platform)) {
        co_return bad_request(refusals::kPlatform);
    }
    auto runtime = state.runtime;
    // The queue reads the music settings: off the io threads.
    auto job = [runtime, platform = *platform, kind = *kind] {
        return runtime::alerts::build_alert_preview(*runtime, platform, kind);
    };
    auto item = co_await run_blocking(std::move(job));
    if (!item.ok()) co_return bad_request(item.error().message());
    OrderedJson body = OrderedJson::object();
    body["queued"] = true;
    body["trigger"] = alerts::to_ordered_json(*item);
    co_return ordered_json_response(body);
}

// Keeps the order list_pending_alerts returns and wraps the items in an object under events.
Awaitable<Reply> pending_alerts(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    OrderedJson events = OrderedJson::array();
    for (const auto& item : runtime::alerts::list_pending_alerts(*state.runtime)) {
        events.push_back(alerts::to_ordered_json(item));
    }
    OrderedJson body = OrderedJson::object();
    body["events"] = std::move(events);
    co_return ordered_json_response(body);
}

Awaitable<Reply> alert_queue(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    co_return ordered_json_response(runtime::alerts::to_ordered_json(runtime::alerts::queue_snapshot(*state.runtime)));
}

}  // namespace korvanel::server::alert_routes

// ---- The media library ---------------------------------------------------------------

namespace korvanel::server::alert_routes {

namespace {

// Stable by the Unicode-lowercased name, as the library lists them.
void sort_by_name(std::vector<alert_media::AlertMediaAsset>& assets) {
    // Names that differ only in case compare equal and keep their present order: Bell, alpha, bell
    // becomes alpha, Bell, bell.
    std::stable_sort(assets.begin(), assets.end(), [](const auto& a, const auto& b) {
        return text::to_lower_full(a.name) < text::to_lower_full(b.name);
    });
}

// The error code overload is used so that a file already gone, or one that cannot be removed, does
// not throw out of a cleanup path that has its own answer to give.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

struct UploadForm {
    // Each field stays none when the form did not send it, which lets the upload route tell a
    // missing file from an empty one.
    std::optional<std::string> name;
    std::optional<std::string> kind;
    std::optional<std::string> file;
};

// Later fields of the same name replace earlier ones; others are skipped.
std::optional<UploadForm> read_upload_form(const std::vector<multipart::Part>& parts) {
    UploadForm form;
    for (const auto& part : parts) {
        if (part.name == "file") {
            form.file = part.data;
        } else if (part.name == "name" || part.name == "kind") {
            // A name or kind that cannot be read as text refuses the whole form instead of
            // counting as missing.
            auto value = multipart::text_value(part);
            if (!value.ok()) return std::nullopt;
            (part.name == "name" ? form.name : form.kind) = std::move(*value);
        }
    }
    return form;
}

// A version 4 UUID is 36 characters with 4 hyphens, so the id is 32 hex digits. It also becomes
// the stem of the stored file name, and these characters pass stored_media_path.
std::string asset_id_from_uuid() {
    std::string id = new_uuid_v4();
    std::erase(id, '-');
    return id;
}

// The folders judged again after the uploads' folder changed: an upload
// just written, or removed, is the library's at once, not at the next watch.
// The library, and the settings when reconciling changed them.
Result<FoldersJudged> after_upload_folder_changed(runtime::AppRuntime& rt) {
    // The rescan gives no library when it sees no change, for instance because the folder watch
    // got there first. The sync below then supplies it, so a successful result always holds a
    // library.
    KV_TRY(auto judged, judge_changed_folders(rt));
    if (!judged.library) { KV_TRY(judged.library, runtime::alerts::sync_portable_media_index(rt)); }
    return judged;
}

using UploadAnswer = std::variant<std::pair<alert_media::AlertMediaAsset, FoldersJudged>, ApiError>;

// The whole-file check, then the steps that change the stored document,
// under its lock: the written file goes again when the document cannot be
// read or stored.
UploadAnswer store_upload(runtime::AppRuntime& rt, alert_media::AlertMediaAsset asset, const std::string& bytes) {
    // Done before the lock is taken: decoding a whole medium can be slow and needs nothing from
    // the stored document.
    auto checked = alert_media::check_media(bytes, asset.kind);
    if (!checked.ok()) return bad_request_from_error(checked.error());
    // Named from the id and the type found in the bytes, not from anything the client called the
    // file: id a1b2 with a detected png becomes a1b2.png.
    asset.file_name = asset.id + "." + std::string(checked->type.extension);
    asset.mime_type = std::string(checked->type.mime_type);
    asset.duration_ms = checked->duration_ms;
    const auto path = stored_media_path(rt.config.alert_media_root, asset.file_name);
    if (!path) return internal_error("media filename invalid");
    {
        // Covers the file write and the whole read, change and store of the document. Two uploads
        // that each loaded the list before either stored it would lose one entry. The block ends
        // before the folders are judged.
        std::lock_guard lock(runtime::alerts::media_document_lock());
        // Through a temporary file: a write the disk refuses halfway leaves
        // nothing behind under the medium's name.
        if (Status written = platform::write_file_atomically(*path, bytes); !written.ok()) {
            return internal_error(written.error());
        }
        auto stored = store::features::load_alert_media(*rt.store);
        if (!stored.ok()) {
            // The document does not list the file yet, so leaving it would strand a file no entry
            // points to. The same holds for the failed store below.
            remove_quietly(*path);
            return internal_error(stored.error());
        }
        stored->assets.push_back(asset);
        sort_by_name(stored->assets);
        if (Status put = store::put_alert_media(*rt.store, *stored); !put.ok()) {
            remove_quietly(*path);
            return internal_error(put.error());
        }
    }
    auto judged = after_upload_folder_changed(rt);
    if (!judged.ok()) return internal_error(judged.error());
    return std::make_pair(std::move(asset), std::move(*judged));
}

using RenameAnswer = std::variant<std::pair<alert_media::AlertMediaAsset, alert_media::AlertMediaLibrary>, ApiError>;

// Changes the display name only. The id and the file name stay, so settings that refer to the
// medium keep working and no file is moved. Only entries of the stored document can be renamed;
// any other id is not found.
RenameAnswer rename_stored(runtime::AppRuntime& rt, const std::string& id, const std::string& name) {
    alert_media::AlertMediaAsset changed;
    {
        std::lock_guard lock(runtime::alerts::media_document_lock());
        auto stored = store::features::load_alert_media(*rt.store);
        if (!stored.ok()) return internal_error(stored.error());
        auto it = std::find_if(stored->assets.begin(), stored->assets.end(),
                               [&](const alert_media::AlertMediaAsset& a) { return a.id == id; });
        if (it == stored->assets.end()) return media_not_found();
        it->name = name;
        // Copied before the sort, which moves elements about: renaming alpha to zulu shifts it to
        // the end, and the iterator would then point at a different asset.
        changed = *it;
        sort_by_name(stored->assets);
        if (Status put = store::put_alert_media(*rt.store, *stored); !put.ok()) return internal_error(put.error());
    }
    // The pages are shown the merged library, not just the stored document, so it is built again
    // after the rename.
    auto merged = runtime::alerts::sync_portable_media_index(rt);
    if (!merged.ok()) return internal_error(merged.error());
    return std::make_pair(std::move(changed), std::move(*merged));
}

using DeleteAnswer = std::variant<FoldersJudged, ApiError>;

// Takes the medium out of the settings, then out of the document, then off the disk, and finally
// judges the folders again. The order keeps the settings from naming a medium the document has
// already lost when a step in between fails.
DeleteAnswer delete_stored(runtime::AppRuntime& rt, const std::string& id) {
    alerts::AlertSettings cleaned;
    {
        std::lock_guard lock(runtime::alerts::media_document_lock());
        auto stored = store::features::load_alert_media(*rt.store);
        if (!stored.ok()) return internal_error(stored.error());
        auto it = std::find_if(stored->assets.begin(), stored->assets.end(),
                               [&](const alert_media::AlertMediaAsset& a) { return a.id == id; });
        if (it == stored->assets.end()) return media_not_found();
        // A copy, because the erase on the next line ends the life of the element, and the file
        // name is still needed once the document is stored.
        const alert_media::AlertMediaAsset removed = *it;
        stored->assets.erase(it);
        auto settings = store::features::load_alert_settings(*rt.store, rt.session_id);
        if (!settings.ok()) return internal_error(settings.error());
        clear_media_references(*settings, id);
        // Saved even if no variant named the medium. The result is kept as the settings to
        // publish, unless the folder judgement produces newer ones.
        auto saved = store::features::save_alert_settings(*rt.store, rt.session_id, std::move(*settings));
        if (!saved.ok()) return internal_error(saved.error());
        cleaned = std::move(*saved);
        if (Status put = store::put_alert_media(*rt.store, *stored); !put.ok()) return internal_error(put.error());
        // Last, after the document without the entry has been stored: had storing failed, the
        // listed medium would still have its file. A file that cannot be removed does not fail the
        // delete.
        if (auto path = stored_media_path(rt.config.alert_media_root, removed.file_name)) {
            remove_quietly(*path);
        } else {
            // The entry is already gone from the document; a name outside the allowed characters
            // just means no path is built and no file is touched.
            log::warn("server::alert_routes", "refused unsafe stored media filename during delete",
                      {{"asset_id", removed.id}});
        }
    }
    auto judged = after_upload_folder_changed(rt);
    if (!judged.ok()) return internal_error(judged.error());
    // Settings from the reconciliation were made after the references were cleared, so they win.
    // Otherwise the cleaned ones go in, and a successful delete always publishes settings.
    if (!judged->settings) judged->settings = std::move(cleaned);
    return std::move(*judged);
}

using RefreshAnswer =
    std::variant<std::pair<std::optional<alerts::AlertSettings>, alert_media::AlertMediaLibrary>, ApiError>;

// The explicit refresh. Unlike judge_changed_folders, it reconciles the settings with the library
// even when no folder changed, and it always returns a library.
RefreshAnswer refresh_library(runtime::AppRuntime& rt) {
    auto rescanned = runtime::alerts::rescan_media_if_roots_changed(rt);
    if (!rescanned.ok()) return internal_error(rescanned.error());
    auto current = runtime::alerts::sync_portable_media_index(rt);
    if (!current.ok()) return internal_error(current.error());
    // The rescan's outer result was tested above; the inner optional says whether a folder
    // changed. If it did, its library is used, otherwise the synced one.
    alert_media::AlertMediaLibrary library = *rescanned ? std::move(**rescanned) : std::move(*current);
    auto reconciled = runtime::alerts::refresh_media_library(rt, library);
    if (!reconciled.ok()) return internal_error(reconciled.error());
    return std::make_pair(std::move(*reconciled), std::move(library));
}

// What GET of one medium found, decided on the blocking pool.
struct MediaFile {
    enum class Kind { ok, not_found, unusable, failed } kind = Kind::not_found;
    std::string bytes;
    std::string mime_type;
    // Set for a medium that is served; the other kinds leave it empty.
    std::string cache_control;
    // For failed the error goes into an internal error; for unusable its message and code are
    // shown to the client.
    Error error;
    std::string name;  // as the library shows it
};

// Tries the portable folders first and the uploads second, so a portable medium wins if both hold
// the id. Whichever is found is read and checked again before its bytes are returned. An id in
// neither leaves the default, not_found.
MediaFile find_media_file(runtime::AppRuntime& rt, const std::string& id) {
    MediaFile out;
    auto fail = [&out](Error e) {
        out.kind = MediaFile::Kind::failed;
        out.error = std::move(e);
        return out;
    };
    // What is served is what the judgement passes at this moment: a file
    // replaced or damaged since the last scan is judged again.
    auto unusable = [&out](Error why) {
        out.kind = MediaFile::Kind::unusable;
        out.error = std::move(why);
        return out;
    };
    auto serve = [&](const std::filesystem::path& path, const alert_media::AlertMediaAsset& asset,
                     std::string cache_control) {
        auto read = alert_media::read_usable_media(path, asset.kind);
        if (!read.ok()) return fail(read.error());
        // Set before the check's verdict is looked at, because the unusable answer has to name the
        // file.
        out.name = asset.name;
        if (read->unusable) return unusable(std::move(*read->unusable));
        out = MediaFile{MediaFile::Kind::ok, std::move(read->bytes), asset.mime_type, std::move(cache_control), {},
                        asset.name};
        return out;
    };
    if (auto portable = runtime::alerts::find_portable_media(rt, id)) {
        // A file in these folders can be replaced while its id stays the same, so the browser has
        // to ask again each time.
        return serve(portable->second, portable->first, "no-cache");
    }
    auto stored = store::features::load_alert_media(*rt.store);
    if (!stored.ok()) return fail(stored.error());
    for (const auto& asset : stored->assets) {
        if (asset.id != id) continue;
        const auto path = stored_media_path(rt.config.alert_media_root, asset.file_name);
        if (!path) return fail(Error("media_filename_invalid", "media filename invalid"));
        // 31536000 seconds is 365 days. The long life fits uploads: every upload gets a new id,
        // and a rename changes the display name only, so no route here writes new bytes under an
        // old id.
        return serve(*path, asset, "public,max-age=31536000,immutable");
    }
    return out;
}

}  // namespace

// Refuses in steps: a missing boundary before the guards, then the guards, then the form's shape,
// the file, and the name and kind. Only a form that passes all of them costs a decode on the
// blocking pool.
Awaitable<Reply> upload_alert_media(ServerState& state, Request& request) {
    const auto boundary = multipart::boundary_of(request);
    if (!boundary) co_return multipart::boundary_refusal();
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto parts = multipart::read_parts(request.body, *boundary);
    if (!parts.ok()) co_return bad_request(multipart::kParseError);
    auto form = read_upload_form(*parts);
    if (!form) co_return bad_request(multipart::kParseError);
    if (!form->file) co_return bad_request(refusals::kNoFile);
    // Trimmed before it is counted, and counted in code points, not bytes: a name of two spaces,
    // Ting and two spaces counts 4, and the precomposed Đàn counts 3 although it takes 5 bytes in
    // UTF-8.
    const std::string name = text::trim_unicode(form->name.value_or(""));
    const std::string kind = form->kind.value_or("");
    const std::size_t name_length = text::code_point_count(name);
    if ((kind != "image" && kind != "audio") || name_length < alert_media::kNameMinChars ||
        name_length > alert_media::kNameMaxChars) {
        co_return bad_request(refusals::kNameOrKind);
    }
    // Filled only as far as the form can tell. The file name, the type and the duration are left
    // to store_upload, which learns them from the bytes.
    alert_media::AlertMediaAsset asset;
    asset.id = asset_id_from_uuid();
    asset.name = name;
    asset.kind = kind;
    // Must come before the job below is built, which moves the file's data out of the form.
    asset.size_bytes = form->file->size();
    asset.created_at = time::format_rfc3339_millis(time::now_utc());
    asset.source = "upload";
    auto runtime = state.runtime;
    // The whole-file check decodes the medium: off the io threads.
    auto job = [runtime, asset, data = std::move(form->file).value()] { return store_upload(*runtime, asset, data); };
    UploadAnswer answer;
    // An exception that leaves the job surfaces at the co_await and becomes an internal error
    // answer here.
    try {
        answer = co_await run_blocking(std::move(job));
    } catch (const std::exception&) {
        co_return internal_error("background task failed");
    }
    if (auto* refused = std::get_if<ApiError>(&answer)) co_return std::move(*refused);
    // These are references into answer, which has to stay alive until the response is built.
    const auto& [stored, folders] = std::get<0>(answer);
    publish(*runtime, folders);
    auto response = ordered_json_response(alert_media::to_ordered_json(stored));
    response.status = 201;
    co_return response;
}

// A starter picture asked for by its id is answered from the program itself, ahead of any lookup
// in the folders or the store. Everything else goes through find_media_file, and the switch turns
// its outcome into a response.
Awaitable<Reply> serve_alert_media(ServerState& state, Request& request) {
    const std::string* id = request.param("id");
    if (id == nullptr || !state.runtime) co_return media_not_found();
    if (const starter_art::Image* image = starter_art::find_embedded_asset(*id)) {
        auto job = [name = image->file_name] { return serve_starter_art(name); };
        co_return co_await run_blocking(std::move(job));
    }
    auto runtime = state.runtime;
    auto job = [runtime, id = *id] { return find_media_file(*runtime, id); };
    auto file = co_await run_blocking(std::move(job));
    switch (file.kind) {
        case MediaFile::Kind::ok: {
            Response response = file_response(std::move(file.bytes), file.mime_type);
            // Replaces the no-cache that file_response set, as an upload may be cached for long.
            response.set_header("cache-control", file.cache_control);
            co_return response;
        }
        case MediaFile::Kind::failed:
            co_return internal_error(file.error);
        case MediaFile::Kind::unusable: {
            // Not found as a medium, with the judgement's own reason, naming the file.
            ApiError refused = api_error(404, "not_found", file.error.message());
            refused.details = {{"file", file.name}, {"check", file.error.code()}};
            co_return refused;
        }
        case MediaFile::Kind::not_found:
            break;
    }
    co_return media_not_found();
}

// The body's shape is checked before the guards, the name's length after them. The name is trimmed
// first, so the limits apply to what will be stored.
Awaitable<Reply> rename_alert_media(ServerState& state, Request& request) {
    auto read = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    const Json& body = *std::get<0>(read);
    if (!body.is_object() || !body.contains("name")) co_return json_shape_refusal("missing field `name`");
    if (!body["name"].is_string()) co_return json_shape_refusal("name: invalid type, expected a string");
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string name = text::trim_unicode(body["name"].get<std::string>());
    const std::size_t length = text::code_point_count(name);
    if (length < alert_media::kNameMinChars || length > alert_media::kNameMaxChars) {
        co_return bad_request(refusals::kRename);
    }
    const std::string* id = request.param("id");
    if (id == nullptr) co_return media_not_found();
    auto runtime = state.runtime;
    auto job = [runtime, id = *id, name] { return rename_stored(*runtime, id, name); };
    auto answer = co_await run_blocking(std::move(job));
    if (auto* refused = std::get_if<ApiError>(&answer)) co_return std::move(*refused);
    // Both come from the same job, so the library sent to the pages already shows the name
    // returned to the caller.
    auto& [asset, library] = std::get<0>(answer);
    runtime::publish_alert_media(*runtime, alert_media::to_json(library));
    co_return ordered_json_response(alert_media::to_ordered_json(asset));
}

// Answers 204 with no body. The pages learn of the change from the publish, which after a
// successful delete carries both the settings and the library.
Awaitable<Reply> delete_alert_media(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string* id = request.param("id");
    if (id == nullptr) co_return media_not_found();
    auto runtime = state.runtime;
    auto job = [runtime, id = *id] { return delete_stored(*runtime, id); };
    auto answer = co_await run_blocking(std::move(job));
    if (auto* refused = std::get_if<ApiError>(&answer)) co_return std::move(*refused);
    publish(*runtime, std::get<FoldersJudged>(answer));
    Response response;
    response.status = 204;
    co_return response;
}

// Publishes the library each time, even if nothing changed, and the settings only when reconciling
// altered them. The caller gets the same library as its response.
Awaitable<Reply> refresh_alert_media(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto runtime = state.runtime;
    auto job = [runtime] { return refresh_library(*runtime); };
    RefreshAnswer answer;
    try {
        answer = co_await run_blocking(std::move(job));
    } catch (const std::exception&) {
        co_return internal_error("background task failed");
    }
    if (auto* refused = std::get_if<ApiError>(&answer)) co_return std::move(*refused);
    auto& [settings, library] = std::get<0>(answer);
    if (settings) runtime::publish_alert_settings(*runtime, alerts::to_json(*settings));
    runtime::publish_alert_media(*runtime, alert_media::to_json(library));
    co_return ordered_json_response(alert_media::to_ordered_json(library));
}

// The client picks between two configured folders by kind and cannot pass a path. A missing kind
// is refused like an unknown one.
Awaitable<Reply> open_alert_media_folder(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string* kind = request.param("kind");
    std::filesystem::path folder;
    if (kind != nullptr && *kind == "image") folder = state.runtime->config.sticker_media_dir;
    else if (kind != nullptr && *kind == "audio") folder = state.runtime->config.sound_media_dir;
    else co_return bad_request(refusals::kFolder);
    // The opener's verdict is waited for: off the io threads.
    auto job = [folder = std::filesystem::absolute(folder)] { return platform::open_folder(folder); };
    auto opened = co_await run_blocking(std::move(job));
    if (!opened.ok()) co_return internal_error(opened.error());
    Response response;
    response.status = 204;
    co_return response;
}

}  // namespace korvanel::server::alert_routes
