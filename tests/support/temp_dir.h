#pragma once
// Temporary folders for tests, removed when the object goes.

#include <filesystem>
#include <optional>
#include <string>

namespace qiro::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points $HOME at a fresh temporary folder while it lives.
class ScopedTempHome {
 public:
  ScopedTempHome();
  ~ScopedTempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
};

// Writes bytes to a file (test fixtures).
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

}  // namespace qiro::testing
