/*
 * Makes a uniquely named folder under the system temp directory and deletes it with its contents
 * on destruction; ScopedTempHome points HOME at one and restores HOME afterwards.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qiro::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qiro-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp rewrites the XXXXXX in place, so it needs this writable, null-terminated copy.
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

ScopedTempHome::ScopedTempHome() {
  if (const char* home = std::getenv("HOME")) old_home_ = home;
  setenv("HOME", dir_.path().c_str(), 1);
}

ScopedTempHome::~ScopedTempHome() {
  if (old_home_)
    setenv("HOME", old_home_->c_str(), 1);
  else
    unsetenv("HOME");
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qiro::testing
