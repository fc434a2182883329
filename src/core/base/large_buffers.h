#pragma once
// Large sample vectors filled once (decoded sources). Filling a fresh block
// faults it in one 4 KiB page at a time, and those faults are most of the
// cost of decoding a long file (more so in a virtual machine, and two
// decoding threads contend for them). Asking the kernel for huge pages on
// the block before it is first touched makes that 2 MiB at a time. Only a
// hint: where huge pages are off or unavailable, nothing changes.

#include <cstddef>
#include <vector>

namespace qiro {

// Advises huge pages for the 2 MiB-aligned part of [data, data + bytes).
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// v.reserve(capacity), with a block that has to grow advised.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t capacity) {
  if (capacity <= v.capacity()) return;
  v.reserve(capacity);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// v.resize(size), with a block that has to grow advised first.
template <class T>
void resize_large(std::vector<T>& v, std::size_t size) {
  reserve_large(v, size);
  v.resize(size);
}

}  // namespace qiro
