#include "core/base/cancellation.h"

namespace qiro {

namespace {
thread_local const CancelFlag* current_flag = nullptr;
}  // namespace

CancelScope::CancelScope(const CancelFlag* flag) noexcept : previous_(current_flag) { current_flag = flag; }

CancelScope::~CancelScope() { current_flag = previous_; }

void throw_if_cancelled() {
  if (current_flag != nullptr && current_flag->cancelled()) throw OperationCancelled();
}

}  // namespace qiro
