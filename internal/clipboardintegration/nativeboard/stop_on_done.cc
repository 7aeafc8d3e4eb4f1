/*
 * Turns a context's end into a readable eventfd: the callback registered by the constructor writes
 * to it, and nothing here reads it back, so later polls return at once too.
 */
#include "internal/clipboardintegration/nativeboard/stop_on_done.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kivo::nativeboard {

StopOnDone::StopOnDone(const runtime::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (fd_ < 0) return;
  const int fd = fd_;
  reg_ = ctx.OnDone([fd] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  });
}

StopOnDone::~StopOnDone() {
  reg_ = {};  // waits for a callback that is writing right now
  if (fd_ >= 0) ::close(fd_);
}

void StopOnDone::WaitFor(std::chrono::milliseconds d) const {
  // Without a descriptor this returns at once instead of sleeping for `d`.
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(d.count()));
}

}  // namespace kivo::nativeboard
