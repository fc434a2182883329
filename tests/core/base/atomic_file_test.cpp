#include "core/base/atomic_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qiro {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, WritesAndReplaces) {
  TempDir dir;
  const auto target = dir / "project.qiroproject";
  write_file_atomically(target, "first");
  write_file_atomically(target, "second");
  EXPECT_EQ(read_bytes(target), "second");
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

struct FaultCase {
  const char* name;
  FileFaultInjector::Plan plan;
};

TEST(AtomicFile, FailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
  const FaultCase cases[] = {
      {"open", {.fail_open = true}},
      {"midway", {.fail_after_bytes = 3}},
      {"rename", {.fail_rename = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / "layout.json";
    write_bytes(target, "old content");
    {
      FileFaultInjector faults(c.plan);
      EXPECT_THROW(write_file_atomically(target, "new content that is longer"), std::system_error);
    }
    EXPECT_EQ(read_bytes(target), "old content");
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
}

TEST(AtomicFile, ReadErrors) {
  TempDir dir;
  EXPECT_THROW(read_file(dir / "missing"), std::system_error);
  EXPECT_THROW(read_file(dir.path()), std::system_error);  // a folder
  write_bytes(dir / "f", "x");
  FileFaultInjector faults({.fail_read = true});
  try {
    read_file(dir / "f");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
}

}  // namespace
}  // namespace qiro
