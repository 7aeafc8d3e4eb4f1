// Termination signals turned into a call on an ordinary thread: a role
// ends its root context there, which a signal handler could not do
// safely.
//
// A handler (not a blocked mask) catches the signal whichever thread it
// lands on, including threads started before the call, and programs the
// process starts get the default disposition back at exec. The handler
// only writes the signal's number to a pipe; a thread of its own reads it
// and calls `on_signal` once, then ends. That thread is detached: it
// blocks in read for the process's life and owns nothing.
//
// Thread-safety: once per process, before the signals matter (a second
// call takes the signals over for its own `on_signal`).
#pragma once

#include <functional>
#include <initializer_list>

namespace kivo::desktop {

// Calls `on_signal` once, on its own thread, at the first of `signals`;
// false (errno set) when the pipe could not be made, and nothing changes.
bool OnTerminationSignal(std::initializer_list<int> signals, std::function<void()> on_signal);

}  // namespace kivo::desktop
