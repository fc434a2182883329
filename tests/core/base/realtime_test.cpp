#include "core/base/realtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace qiro {
namespace {

// A published value that knows how many of its kind are alive and on which
// thread each one was freed.
struct Tracked {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<int> freed_off_publisher{0};
  static inline std::thread::id publisher;

  explicit Tracked(int v, std::size_t size = 1) : value(v), samples(size, v) { ++alive; }
  Tracked(const Tracked& other) : value(other.value), samples(other.samples) { ++alive; }
  ~Tracked() {
    --alive;
    if (std::this_thread::get_id() != publisher) ++freed_off_publisher;
    value = -1;
  }
  // Whole: every sample carries the value (a torn or freed one would not).
  bool whole() const {
    for (int s : samples)
      if (s != value) return false;
    return value >= 0;
  }

  int value;
  std::vector<int> samples;
};

class RealtimePublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tracked::alive = 0;
    Tracked::freed_off_publisher = 0;
    Tracked::publisher = std::this_thread::get_id();
  }
  using Reader = RealtimePublisher<Tracked>::Reader;
};

TEST_F(RealtimePublisherTest, ReadersSeeNothingBeforeTheFirstPublishThenTheLatestValue) {
  RealtimePublisher<Tracked> publisher;
  EXPECT_EQ(Reader(publisher).get(), nullptr);
  EXPECT_FALSE(publisher.update([](Tracked&) { ADD_FAILURE() << "nothing to edit"; }));

  publisher.publish(Tracked(1));
  EXPECT_EQ(Reader(publisher)->value, 1);
  publisher.publish(Tracked(2));
  EXPECT_TRUE(publisher.update([](Tracked& t) { t.value += 10; }));
  EXPECT_EQ(Reader(publisher)->value, 12);
  EXPECT_EQ(Tracked::alive.load(), 1);  // nothing pinned: every replaced value is gone
  EXPECT_EQ(publisher.retired_count(), 0u);
}

// The retire list keeps only values still pinned, however often one publishes
// meanwhile, and several pins of one value all keep it.
TEST_F(RealtimePublisherTest, RetireListHoldsOnlyPinnedValues) {
  RealtimePublisher<Tracked> publisher(Tracked(0));
  std::optional<Reader> first(std::in_place, publisher);
  std::optional<Reader> second(std::in_place, publisher);
  for (int i = 1; i <= 100; ++i) publisher.publish(Tracked(i));
  EXPECT_EQ(publisher.retired_count(), 1u);
  EXPECT_EQ(Tracked::alive.load(), 2);  // the pinned one and the current one
  EXPECT_EQ((*first)->value, 0);

  first.reset();
  publisher.reclaim();
  EXPECT_EQ(publisher.retired_count(), 1u);  // the second pin still holds it
  EXPECT_EQ((*second)->value, 0);

  second.reset();
  publisher.publish(Tracked(101));
  EXPECT_EQ(publisher.retired_count(), 0u);
  EXPECT_EQ(Tracked::alive.load(), 1);
}

TEST_F(RealtimePublisherTest, DestructorFreesTheCurrentAndTheRetiredValues) {
  {
    RealtimePublisher<Tracked> publisher(Tracked(0));
    {
      const Reader pinned(publisher);
      publisher.publish(Tracked(1));
    }
    EXPECT_EQ(publisher.retired_count(), 1u);  // let go of, but not drained yet
    EXPECT_EQ(Tracked::alive.load(), 2);
  }
  EXPECT_EQ(Tracked::alive.load(), 0);
}

// Several readers pin flat out while values are replaced: none sees a freed
// or half-built value, each sees the values in publishing order, and every
// value is freed on the publishing thread, never on a reader's.
TEST_F(RealtimePublisherTest, SeveralReadersPinSafelyAndNeverFree) {
  constexpr int kReaders = 4;
  constexpr int kPublishes = 2000;
  RealtimePublisher<Tracked> publisher(Tracked(0, 256));
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      for (bool first = true; !done.load(); first = false) {
        const Reader pinned(publisher);
        if (!pinned->whole() || pinned->value < last) ++faults;
        last = pinned->value;
        if (first) ++started;
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();  // every reader is running
  for (int i = 1; i <= kPublishes; ++i) publisher.publish(Tracked(i, 256));
  done = true;
  for (std::thread& reader : readers) reader.join();
  publisher.reclaim();

  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(publisher.retired_count(), 0u);
  EXPECT_EQ(Tracked::alive.load(), 1);
  EXPECT_EQ(Tracked::freed_off_publisher.load(), 0);
}

TEST_F(RealtimePublisherTest, UpdatesFromSeveralThreadsAllApply) {
  RealtimePublisher<Tracked> publisher(Tracked(0));
  auto add = [&] {
    for (int i = 0; i < 500; ++i) publisher.update([](Tracked& t) { ++t.value; });
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(Reader(publisher)->value, 1000);
}

}  // namespace
}  // namespace qiro
