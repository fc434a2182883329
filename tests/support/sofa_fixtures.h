#pragma once
// Crafted SOFA files: tests/data/sofa/marked_values.sofa holds every number a
// test may want to change exactly once (its .cdl lists them), so a crafted
// head is that file with the eight bytes of one double replaced.

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace qiro::testing {

inline std::filesystem::path sofa_fixture(const std::string& name) {
  return std::filesystem::path(QIRO_SOURCE_DIR) / "tests/data/sofa" / name;
}

// The bytes of marked_values.sofa with the double `marker` replaced by `value`.
inline std::string marked_sofa_with(double marker, double value) {
  std::string bytes = read_bytes(sofa_fixture("marked_values.sofa"));
  char from[sizeof(double)];
  char to[sizeof(double)];
  std::memcpy(from, &marker, sizeof from);
  std::memcpy(to, &value, sizeof to);
  const std::string_view pattern(from, sizeof from);
  const std::size_t at = bytes.find(pattern);
  if (at == std::string::npos || bytes.find(pattern, at + 1) != std::string::npos)
    throw std::logic_error("the marker must occur once in marked_values.sofa");
  bytes.replace(at, sizeof to, to, sizeof to);
  return bytes;
}

}  // namespace qiro::testing
