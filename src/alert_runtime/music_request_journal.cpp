// Every donation whose message is a "!music" command leaves a "request"
// entry in the music job journal, whether or not it plays; a live one that
// arrives while music is switched off also says so to the dashboard.
#include "alert_runtime/alert_runtime.h"
#include "alerts/settings.h"
#include "core/json.h"
#include "core/text.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/transport/music_transport.h"
#include "runtime/app_runtime.h"
#include "runtime/events.h"

namespace korvanel::runtime::alerts {

namespace {

// Whole characters only: a cut never splits a UTF-8 sequence.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size() && seen < count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so 2 bytes; 0xE2 gives 3
        // and 0xF0 gives 4. A stray continuation byte counts as one character of one byte, so the
        // loop still moves on.
        std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off at the end of the text is clipped to the bytes that exist, which
        // keeps i within the text.
        if (i + width > text.size()) width = text.size() - i;
        i += width;
        ++seen;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

void record_music_request(AppRuntime& rt, std::string_view job_id, const MoneyEvent& event,
                          const std::optional<EventValuation>& valuation, bool preview,
                          const std::optional<MusicPlan>& plan) {
    namespace parsing = donation_music::parsing;
    const auto outcome = parsing::parse_music_request(event.message.value_or(""));
    // An empty outcome means the message is no music command. A command that failed to parse has
    // an outcome too, and is journalled with its error.
    if (!outcome) return;
    // Without a transport there is no journal to write to, but the dashboard message below is
    // still sent.
    if (const auto transport = music_transport_of(rt)) {
        // The outcome holds one alternative, so target and error are not both set; the fields of
        // the absent one are written as null.
        const auto* target = std::get_if<parsing::MusicRequestTarget>(&*outcome);
        const auto* error = std::get_if<parsing::MusicRequestError>(&*outcome);
        Json detail = Json::object();
        detail["occurredAt"] = time::format_rfc3339_shortest(event.occurred_at);
        detail["request"] = target ? Json(parsing::to_ordered_json(*target)) : Json(nullptr);
        detail["canonicalYouTubeUrl"] =
            target ? Json("https://www.youtube.com/watch?v=" + target->video_id) : Json(nullptr);
        detail["parseError"] = error ? Json(std::string(parsing::to_text(*error))) : Json(nullptr);
        detail["platform"] = event.source;
        detail["kind"] = std::string(events::event_kind_name(event));
        detail["preview"] = preview;
        // Donor name and external id come from outside, so both are cut to 128 characters to bound
        // the entry's size.
        detail["donor"] = event.donor.name ? Json(first_characters(*event.donor.name, 128)) : Json(nullptr);
        detail["externalId"] = first_characters(event.external_id, 128);
        detail["amountVnd"] = valuation ? Json(valuation->amount_vnd) : Json(nullptr);
        // Eligible means that the caller passed a plan; nothing is decided here, and the tier is
        // null without one.
        detail["eligible"] = plan.has_value();
        detail["tier"] = plan ? Json(donation_music::to_ordered_json(plan->tier)) : Json(nullptr);
        detail["previewOwnerRequested"] = plan && plan->preview_owner.has_value();
        donation_music::diagnostics::record_job_event(*transport->journal(), job_id, "request", std::move(detail));
    }
    if (preview) return;
    auto enabled = music_enabled(rt);
    // Sent only when the setting was read and is off. A failed read sends nothing, since the state
    // is then unknown.
    if (enabled.ok() && !*enabled) broadcast_music_status(rt, job_id, "music_disabled");
}

}  // namespace korvanel::runtime::alerts
