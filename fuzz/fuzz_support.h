#pragma once
// What every fuzz target shares: the input as text, a check that stops the
// run with a message (a finding), and the rule that a reader's refusal is
// an answer, not a finding, while running out of memory is one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

namespace qiro::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: reported and aborted, so that
// libFuzzer keeps the input.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) finding(what);
}

// Runs `body`; an exception derived from std::exception is the reader's
// answer to bad input, except std::bad_alloc: sizing an allocation from
// input is a fault.
template <class Body>
void run_refusals_allowed(Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    finding("std::bad_alloc: an allocation sized from the input");
  } catch (const std::exception&) {
  }
}

}  // namespace qiro::fuzz
