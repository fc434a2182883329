/*
 * Tests atomic file replacement and reading in temporary directories. One test forces failures at
 * the open, write or rename step through fault plans, and the old content must survive with no
 * temporary file left. Temporary files are named from the target and the writer's process id.
 * Forked children supply a writer killed mid-write and a process id that has ended. The tests
 * check which leftover siblings a new writer removes: those of an ended writer, or those without
 * an id that are more than a day old.
 */
#include "core/base/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace qiro {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Counts directory entries. A count of 1 means only the target exists and no temporary file was
// left.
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

// Each plan fails at a different step: opening, after 3 bytes written, or renaming.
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
      // The failure surfaces as std::system_error.
      EXPECT_THROW(write_file_atomically(target, "new content that is longer"), std::system_error);
    }
    EXPECT_EQ(read_bytes(target), "old content");
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A process id that no longer exists: a child that has ended and been reaped.
pid_t ended_process() {
  // The child exits at once and is reaped, so its id names no running process when it is returned.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A writer killed before it could clean up (kill -9, or the power going)
// leaves its temporary file; the next write to the same target removes it.
TEST(AtomicFile, TheNextWriteRemovesTheTemporaryFileOfAKilledWriter) {
  TempDir dir;
  const auto target = dir / "out.qiro";
  write_bytes(target, "previous");
  // The child is killed with SIGKILL mid-write, so no destructor or cleanup runs and its temporary
  // file stays behind.
  const pid_t child = ::fork();
  if (child == 0) {
    AtomicFileWriter writer(target);
    writer.write("half of a file");
    ::raise(SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string left = ".out.qiro.tmp-" + std::to_string(child) + "-";
  ASSERT_EQ(names_in(dir.path()).size(), 2u);
  // '.' sorts before 'o', so the temporary file is the first name in the set and "out.qiro" the
  // second.
  EXPECT_EQ(names_in(dir.path()).begin()->rfind(left, 0), 0u) << "the temporary name carries the writer's id";
  EXPECT_EQ(read_bytes(target), "previous");

  // The next write to this target removes the dead writer's file.
  write_file_atomically(target, "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.qiro"});
  EXPECT_EQ(read_bytes(target), "new");
}

TEST(AtomicFile, OnlyTemporaryFilesOfThisTargetWhoseWriterIsGoneAreRemoved) {
  TempDir dir;
  const std::string gone = std::to_string(ended_process());
  const std::string alive = std::to_string(::getpid());
  // 25 hours, just past the one-day limit for names without a process id.
  const auto day_and_more_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
  struct Sibling {
    std::string name;
    bool removed;
    bool old = false;
  };
  const Sibling siblings[] = {
      {".out.qiro.tmp-" + gone + "-a1B2c3", true},
      {".out.qiro.tmp-" + alive + "-a1B2c3", false},   // a writer at work (this process)
      {".other.qiro.tmp-" + gone + "-a1B2c3", false},  // another target's
      {".out.qiro.tmp-Xy12Zq", true, true},            // without a process id, unwritten for a day
      {".out.qiro.tmp-Xy12Zr", false},                 // without a process id, recent
      {".out.qiro.tmp-" + gone, false},                // not a name this writer makes
      {"out.qiro.tmp-" + gone + "-a1B2c3", false},
  };
  for (const auto& sibling : siblings) {
    write_bytes(dir / sibling.name, "x");
    if (sibling.old) std::filesystem::last_write_time(dir / sibling.name, day_and_more_ago);
  }

  // Constructing the writer is enough to trigger the cleanup. Its own temporary name carries this
  // process's id.
  AtomicFileWriter writer(dir / "out.qiro");
  EXPECT_EQ(writer.temporary_path().filename().string().rfind(".out.qiro.tmp-" + alive + "-", 0), 0u);
  for (const auto& sibling : siblings) {
    SCOPED_TRACE(sibling.name);
    EXPECT_EQ(std::filesystem::exists(dir / sibling.name), !sibling.removed);
  }
}

TEST(AtomicFile, ReadErrors) {
  TempDir dir;
  EXPECT_THROW(read_file(dir / "missing"), std::system_error);
  // Reading a directory throws as well.
  EXPECT_THROW(read_file(dir.path()), std::system_error);  // a folder
  write_bytes(dir / "f", "x");
  // The injected read failure reports permission_denied.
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
