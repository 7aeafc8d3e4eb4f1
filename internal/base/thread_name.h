// NameThread: gives the calling thread the name of its job, as top -H,
// ps -L, /proc/<pid>/task/<tid>/comm, profilers and debuggers show it.
// Without one every thread carries the program's name and none can be told
// apart. Linux keeps at most 15 bytes; a longer name is cut there.
//
// A thread names itself first thing: a launcher that runs many kinds of
// work (a task pool, a per-request thread) names its threads after itself,
// and the work may name its thread more exactly once it runs.
//
// Thread-safety: changes only the calling thread.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kivo::base {

inline constexpr size_t kMaxThreadName = 15;

inline void NameThread(std::string_view name) {
  char buf[kMaxThreadName + 1] = {};
  std::memcpy(buf, name.data(), std::min(name.size(), kMaxThreadName));
  (void)::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace kivo::base
