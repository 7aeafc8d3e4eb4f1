// Work handed to GTK's main loop from any thread.
//
// Thread-safety: PostToMainLoop may be called from any thread; the work
// runs on the thread that iterates the default main context (GTK's main
// thread), never inline, even when called from that thread.
#pragma once

#include <functional>

namespace kivo::uigtk {

// Queues `work` on the default main context at the default priority; it
// runs once, at the loop's next iteration.
void PostToMainLoop(std::function<void()> work);

}  // namespace kivo::uigtk
