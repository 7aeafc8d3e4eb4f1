#include "app/service/cmd/kivod/serve_api.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::kivod {

bool LocalAPIServed() { return false; }

Status ServeLocalAPI(const ServeParams& params, const std::function<void()>& ready) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Error::New("serve: eventfd"));
  auto reg = params.ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  ready();
  while (!params.ctx.Done()) {
    struct pollfd fds[2] = {{params.listener->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(params.listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  }
  reg = {};
  ::close(wake);
  return Ok();
}

}  // namespace kivo::kivod
