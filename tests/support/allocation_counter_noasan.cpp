// Counting replacements of the C allocator and of the global operators new
// and delete; see allocation_counter.h. They forward to glibc's own entry
// points, so counting never recurses.
#include "support/allocation_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

// glibc's own allocator entry points, which the replacements call.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// A plain thread_local bool needs no initialisation call, so the allocator may
// read it on any thread at any time.
thread_local bool t_counting = false;
// Totals shared by every counting thread; relaxed increments suffice because only the sums are
// read, and reset stores zero without changing any thread's t_counting.
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};

// Counted before the call, so a request the allocator fails still adds one allocation.
void note_allocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
// A null pointer frees nothing, so free(nullptr) and deleting a null pointer leave the total
// unchanged.
void note_free(void* p) {
  if (t_counting && p) g_frees.fetch_add(1, std::memory_order_relaxed);
}

// Gives the throwing operators new their required behaviour: a null from glibc becomes
// std::bad_alloc rather than a null return.
void* checked(void* p) {
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace qiro::testing {

long counted_allocations() { return g_allocations.load(); }
long counted_frees() { return g_frees.load(); }
void reset_allocation_counts() {
  g_allocations = 0;
  g_frees = 0;
}

// Scopes do not nest: the destructor sets the flag false, so an inner scope ending stops counting
// in the outer one.
CountingScope::CountingScope() { t_counting = true; }
CountingScope::~CountingScope() { t_counting = false; }

}  // namespace qiro::testing

extern "C" {
void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
// Counts as one allocation whatever the sizes; the old block it releases is not counted as a free.
void* realloc(void* p, std::size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
// Reports failure through its return value, ENOMEM, as posix_memalign must; *out is set to null
// then.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note_allocation();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
}

// A zero size becomes one byte so the call still yields a unique non-null pointer, which operator
// new must return.
void* operator new(std::size_t size) {
  note_allocation();
  return checked(__libc_malloc(size ? size : 1));
}
void* operator new[](std::size_t size) {
  note_allocation();
  return checked(__libc_malloc(size ? size : 1));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  note_allocation();
  return checked(__libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  note_allocation();
  return checked(__libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1));
}
// The nothrow forms skip checked and hand a null result back to the caller.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return __libc_malloc(size ? size : 1);
}
void operator delete(void* p) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  note_free(p);
  __libc_free(p);
}
// Every delete ignores its size and alignment arguments; glibc's free releases blocks from
// memalign as well as malloc.
void operator delete(void* p, std::align_val_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  note_free(p);
  __libc_free(p);
}
