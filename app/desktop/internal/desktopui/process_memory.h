// How a desktop process's heap gives memory back.
//
// A picture read passes buffers of megabytes through its read task's
// thread (a thumbnail's block means and filter columns, a staged read's
// copy, a full-size raster). glibc raises its mmap threshold each time such
// a buffer is freed, so the next ones come from that thread's arena, and
// every arena kept a few megabytes free once its reads were done (the
// history bench's 300 photos: 31 MB over eleven arenas, a fifth of the
// process). A fixed threshold of 1 MiB puts every buffer that large in a
// mapping of its own, given back when it is freed; smaller ones, as a
// frame allocates, are still reused from the heap.
//
// Thread-safety: call once, first in main, before other threads start.
#pragma once

#include <malloc.h>

namespace kivo::desktopui {

inline void keepLargeBuffersMapped() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace kivo::desktopui
