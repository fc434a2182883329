#pragma once
// The panel layout as stored in ~/.qiro_studio/panel_layout.json: an
// indented JSON object from panel id to that panel's state record
// ({"visible", "x", "y", "width", "height"}).

#include <string>
#include <string_view>

#include "core/base/value.h"

namespace qiro {

// The state records of a stored layout, by panel id. A document that is not
// an object reads as no records, and members that are not objects are
// skipped; text that is not JSON (nested too deep, for one) throws
// JsonParseError.
ValueMap read_panel_layout(std::string_view text);

// The stored form of the records.
std::string write_panel_layout(const ValueMap& states);

}  // namespace qiro
