#pragma once
// The recent-projects list as stored in ~/.qiro_studio/recent_projects.json:
// an indented JSON array of path texts, most recent first.

#include <string>
#include <string_view>
#include <vector>

namespace qiro {

// The paths of a stored list. Content that is not an array of texts reads as
// an empty list; text that is not JSON (nested too deep, for one) throws
// JsonParseError.
std::vector<std::string> read_recent_list(std::string_view text);

// The stored form of a list.
std::string write_recent_list(const std::vector<std::string>& paths);

}  // namespace qiro
