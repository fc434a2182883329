#pragma once
// File names and folders as the program's messages and rules treat them.

#include <filesystem>
#include <string>
#include <string_view>

namespace qiro {

// The user's home folder: $HOME, else the password database entry.
std::filesystem::path home_folder();
// ~/.qiro_studio
std::filesystem::path user_data_folder();

// The last path component of a path given as text ("a/b/drums.wav" -> "drums.wav").
std::string file_name_of(std::string_view path);
// The last extension of a file name, with its dot: what follows the last dot,
// unless the name starts or ends with that dot ("take." and ".wav" have none).
std::string last_extension(std::string_view file_name);
// The file name without its last extension ("drums.take2.wav" -> "drums.take2").
std::string stem_of(std::string_view file_name);

}  // namespace qiro
