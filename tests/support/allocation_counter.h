#pragma once
// Counts what one thread allocates and frees, to prove that a real-time
// callback does neither. Linking allocation_counter_noasan.cpp replaces the C
// allocator (malloc, calloc, realloc, aligned_alloc, memalign, posix_memalign,
// free) and every global operator new and delete by versions that count on a
// thread inside a CountingScope. Only *_noasan_test executables link it: the
// sanitizers replace the allocator themselves.
//
//   reset_allocation_counts();
//   { CountingScope counting; renderer->render_output(block, frames, 0); }
//   EXPECT_EQ(counted_allocations(), 0);
//   EXPECT_EQ(counted_frees(), 0);

namespace qiro::testing {

// Allocations and frees counted since the last reset, on any counting thread.
long counted_allocations();
long counted_frees();
void reset_allocation_counts();

// Counts what the calling thread allocates and frees while it lives.
class CountingScope {
 public:
  CountingScope();
  ~CountingScope();
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;
};

}  // namespace qiro::testing
