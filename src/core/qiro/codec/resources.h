#pragma once
// Process-wide encoding resources: a pool of large single-precision buffers
// that the mixer and the room effects borrow instead of allocating
// (memory_pool.h), an encoder that encodes several layers at once on worker
// threads (parallel_encoder.h), and a streaming encoder that encodes long
// layers in overlapping windowed chunks (streaming_encoder.h). Each is
// created on first use of its accessor and shared afterwards.

#include "core/qiro/codec/memory_pool.h"
#include "core/qiro/codec/parallel_encoder.h"
#include "core/qiro/codec/streaming_encoder.h"
