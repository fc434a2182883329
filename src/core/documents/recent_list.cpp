/*
 * Reads and writes the recent-projects list as a JSON array of path texts.
 */
#include "core/documents/recent_list.h"

#include "core/base/json.h"

namespace qiro {

std::vector<std::string> read_recent_list(std::string_view text) {
  const Value document = json_loads(text);
  std::vector<std::string> paths;
  if (!document.is_list()) return paths;
  for (const Value& item : document.as_list()) {
    // A single non-text item empties the whole list, rather than being skipped the way
    // read_panel_layout skips non-object members.
    if (!item.is_text()) return {};
    paths.push_back(item.as_text());
  }
  return paths;
}

std::string write_recent_list(const std::vector<std::string>& paths) {
  Value list = Value::list();
  for (const std::string& path : paths) list.as_list().emplace_back(path);
  return json_dumps(list, JsonLayout::Indented);
}

}  // namespace qiro
