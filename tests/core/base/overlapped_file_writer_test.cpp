/*
 * Tests OverlappedFileWriter, which writes chunks on one background thread: the caller takes an
 * empty chunk from a ring, fills it, submits it and finally commits. The tests check that chunks
 * land in submission order, that only the ring's own buffers are handed out, that the thread ends
 * with the writer, and that a write failure reaches the caller as a system_error and leaves no
 * file behind.
 */
#include "core/base/overlapped_file_writer.h"

#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace qiro {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::thread_count;
using testing::thread_count_settled_at;

// assign() reuses the chunk's storage while its capacity suffices, which lets the ring test
// compare data() pointers.
void fill(OverlappedFileWriter::Chunk& chunk, const std::string& text) { chunk.assign(text.begin(), text.end()); }

TEST(OverlappedFileWriter, WritesChunksInOrderAndReusesTheRing) {
  TempDir dir;
  const std::size_t threads_before = thread_count();
  std::string expected;
  {
    // Chunks of at least 16 bytes, with two buffers in the ring.
    OverlappedFileWriter writer(dir / "out.bin", 16, 2);
    // The writer starts exactly one thread of its own.
    EXPECT_EQ(thread_count(), threads_before + 1);
    std::set<const unsigned char*> storages;
    for (int i = 0; i < 50; ++i) {
      OverlappedFileWriter::Chunk chunk = writer.take_empty();
      EXPECT_TRUE(chunk.empty());
      EXPECT_GE(chunk.capacity(), 16u);
      const std::string piece = "chunk " + std::to_string(i) + ";";
      fill(chunk, piece);
      storages.insert(chunk.data());
      expected += piece;
      writer.submit(std::move(chunk));
    }
    EXPECT_LE(storages.size(), 2u);  // the two buffers of the ring, never a new one
    // commit() comes before the writer leaves scope; only then is the file expected to hold every
    // chunk.
    writer.commit();
  }
  // The thread count may fall only after the writer's thread has ended, so the check waits for it
  // to settle.
  EXPECT_EQ(thread_count_settled_at(threads_before), threads_before);
  EXPECT_EQ(read_bytes(dir / "out.bin"), expected);
}

TEST(OverlappedFileWriter, AWriteFailureReachesTheCallerAndLeavesNothing) {
  TempDir dir;
  const std::size_t threads_before = thread_count();
  {
    // Writes fail once 40 bytes are written, which the 16-byte chunks pass on the third chunk, and
    // the failure is reported as no space on the device.
    FileFaultInjector fault({.fail_after_bytes = 40});
    OverlappedFileWriter writer(dir / "out.bin", 16, 2);
    bool failed = false;
    try {
      for (int i = 0; i < 20; ++i) {
        OverlappedFileWriter::Chunk chunk = writer.take_empty();
        fill(chunk, "0123456789abcdef");
        writer.submit(std::move(chunk));
      }
      writer.commit();
    } catch (const std::system_error& e) {
      failed = true;
      EXPECT_EQ(e.code(), std::errc::no_space_on_device);
      // The message starts with "Cannot write" and the file's path.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot write " + (dir / "out.bin").string(), 0), 0u) << e.what();
    }
    EXPECT_TRUE(failed);
  }
  EXPECT_EQ(thread_count_settled_at(threads_before), threads_before);
  // An empty folder shows that the partial output was removed.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace qiro
