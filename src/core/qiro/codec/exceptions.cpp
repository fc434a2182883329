#include "core/qiro/codec/exceptions.h"

// The error classes are header-only; this unit keeps one .cpp per component.
