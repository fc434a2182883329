/*
 * Converts the stored panel layout between JSON text and a ValueMap of per-panel records, keeping
 * only members that are objects.
 */
#include "core/documents/panel_layout.h"

#include "core/base/json.h"

namespace qiro {

ValueMap read_panel_layout(std::string_view text) {
  const Value document = json_loads(text);
  ValueMap states;
  if (!document.is_map()) return states;
  for (const auto& [id, record] : document.as_map())
    if (record.is_map()) states.set(id, record);
  return states;
}

std::string write_panel_layout(const ValueMap& states) { return json_dumps(Value(states), JsonLayout::Indented); }

}  // namespace qiro
