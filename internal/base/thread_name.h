// NameThread: gives the calling thread the name of its job, as top -H,
// ps -L, /proc/<pid>/task/<tid>/comm, profilers and debuggers show it.
// Without one every thread carries the program's name and none can be told
// apart. Linux keeps at most 15 bytes; a longer name is cut there.
//
// A thread names itself first thing: a launcher that runs many kinds of
// work (a task pool, a per-request thread) names its threads after itself,
// and the work may name its thread more exactly once it runs.
//
// A thread whose name others must see from the moment it exists (a list
// of the threads taken right after it was started) is named by the thread
// that starts it, through its std::thread, before that one goes on.
//
// Thread-safety: the first form changes only the calling thread; the
// second only `t`, which must not be joined or detached meanwhile.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>

namespace kivo::base {

inline constexpr size_t kMaxThreadName = 15;

inline void NameThread(std::string_view name) {
  char buf[kMaxThreadName + 1] = {};
  std::memcpy(buf, name.data(), std::min(name.size(), kMaxThreadName));
  (void)::pthread_setname_np(::pthread_self(), buf);
}

// Fails quietly when `t` has ended already (its name no longer matters).
inline void NameThread(std::thread& t, std::string_view name) {
  char buf[kMaxThreadName + 1] = {};
  std::memcpy(buf, name.data(), std::min(name.size(), kMaxThreadName));
  (void)::pthread_setname_np(t.native_handle(), buf);
}

}  // namespace kivo::base
