// The recent events overlay settings document's table: its eight keys in the
// order they are written, with the defaults of a fresh session, the bounds
// and the sentences the streamer sees when a value is refused. The store's
// reader, writer and validator walk it, and the recent events editor's copy
// is generated from it. The document itself travels as its JSON value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/document_table.h"

namespace korvanel::store::features::tables {

using document::Field;
using document::Kind;
using document::Length;
using document::Shape;

// The document's members, for the table's reader and writer.
struct RecentEventsSettings {
    std::int64_t schema_version = 1;
    bool enabled = false;
    std::int64_t top_n = 6;
    std::string title = "Event g\xE1\xBA\xA7n \xC4\x91\xC3\xA2y";
    bool show_platform = true;
    bool show_timer_change = true;
    bool show_real_events_only = false;
    std::int64_t font_size = 10;
};

inline constexpr std::string_view kRecentEventsInvalid = "recent_events_settings_invalid";

using R = RecentEventsSettings;
inline constexpr std::array<Field<R>, 8> kRecentEvents = {{
    {.key = "schemaVersion", .kind = Kind::integer, .member = &R::schema_version, .code = kRecentEventsInvalid,
     .message = "Recent Events schemaVersion kh\xC3\xB4ng \xC4\x91\xC6\xB0\xE1\xBB\xA3" "c h\xE1\xBB\x97 tr\xE1\xBB\xA3",
     .min = 1, .max = 1, .required = true},
    {.key = "enabled", .kind = Kind::boolean, .member = &R::enabled, .required = true},
    {.key = "topN", .kind = Kind::integer, .member = &R::top_n, .code = kRecentEventsInvalid,
     .message = "S\xE1\xBB\x91 event ph\xE1\xBA\xA3i n\xE1\xBA\xB1m trong kho\xE1\xBA\xA3ng 1\xE2\x80\x93" "30", .min = 1,
     .max = 30, .required = true},
    // Trimmed before it is counted and stored.
    {.key = "title", .kind = Kind::text, .member = &R::title, .code = kRecentEventsInvalid,
     .message = "Ti\xC3\xAAu \xC4\x91\xE1\xBB\x81 Event g\xE1\xBA\xA7n \xC4\x91\xC3\xA2y ph\xE1\xBA\xA3i c\xC3\xB3 1\xE2\x80\x93" "80 k\xC3\xBD t\xE1\xBB\xB1",
     .min = 1, .max = 80, .length = Length::code_points, .trimmed = true, .required = true},
    {.key = "showPlatform", .kind = Kind::boolean, .member = &R::show_platform, .required = true},
    {.key = "showTimerChange", .kind = Kind::boolean, .member = &R::show_timer_change, .required = true},
    {.key = "showRealEventsOnly", .kind = Kind::boolean, .member = &R::show_real_events_only},
    {.key = "fontSize", .kind = Kind::integer, .member = &R::font_size, .code = kRecentEventsInvalid,
     .message = "C\xE1\xBB\xA1 ch\xE1\xBB\xAF t\xE1\xBB\x95ng th\xE1\xBB\x83 ph\xE1\xBA\xA3i n\xE1\xBA\xB1m trong kho\xE1\xBA\xA3ng 7\xE2\x80\x93" "14",
     .min = 7, .max = 14},
}};

}  // namespace korvanel::store::features::tables
