#pragma once
// The message of the error a call throws, or "<no error>".

#include <exception>
#include <string>

namespace qiro::testing {

template <class Fn>
std::string message_of(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace qiro::testing
