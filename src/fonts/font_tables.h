// This folder's own: a font's tables read as a browser reads them
// (font_tables.cpp, the one file that speaks to FreeType).
#pragma once

#include <string_view>

#include "core/error.h"

namespace korvanel::fonts {

// "font_damaged", with the first fault found as the detail "fault".
Status check_font_tables(std::string_view bytes);

}  // namespace korvanel::fonts
