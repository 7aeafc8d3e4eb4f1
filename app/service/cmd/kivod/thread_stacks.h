// Stacks of every thread of this process, for hang snapshots.
//
// Each thread is interrupted in turn with a dedicated real-time signal whose
// handler records its own return addresses; the caller then names them
// (module, symbol when exported, offset: enough for addr2line). A thread
// that does not answer within 200 ms (it blocks the signal, or is stopped)
// is listed with its state only. Captures are serialised; the handler is
// installed once and stays.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kivo::kivod {

// Appends at most `limit` bytes to `dump` (cleared first): per thread a line
// "thread <tid> name=<name> state=<letter>" and its frames "  #<i> <where>".
// Returns the number of threads (at least 1).
int CaptureThreadStacks(std::string& dump, size_t limit);

}  // namespace kivo::kivod
