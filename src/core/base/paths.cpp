/*
 * Finds the home folder, falling back step by step, and splits path text into name, extension and
 * stem, treating only '/' as a separator.
 */
#include "core/base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qiro {

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  // Used only when $HOME is unset or empty and there is no password entry with a home folder.
  return std::filesystem::current_path();
}

std::filesystem::path user_data_folder() { return home_folder() / ".qiro_studio"; }

std::string file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string last_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

std::string stem_of(std::string_view name) {
  const std::string ext = last_extension(name);
  // Exactly the extension's length is cut, so a name with no extension comes back whole.
  return std::string(name.substr(0, name.size() - ext.size()));
}

}  // namespace qiro
