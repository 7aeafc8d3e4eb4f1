/*
 * Answers STUN binding requests with the sender's own address, from one background thread. Start
 * binds the socket, reads back the port and launches Run, which sleeps in poll on the socket and a
 * wake pipe. The destructor sets stop_ and writes to the pipe to end that sleep. The counters are
 * atomic because Stats may read them while Run counts.
 */
#include "nettrell/stun_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/thread_name.h"
#include "nettrell/stun.h"

namespace kivo::nettrell {

Result<std::unique_ptr<StunServer>> StunServer::Start(const std::string& listen_address, uint16_t port) {
  // Owned from here on, so each failure return below runs the destructor, which closes what was
  // opened and skips descriptors still at -1 and a thread never started.
  std::unique_ptr<StunServer> s(new StunServer());
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  const bool v6 = inet_pton(AF_INET6, listen_address.c_str(), &a6.sin6_addr) == 1;
  if (!v6 && inet_pton(AF_INET, listen_address.c_str(), &a4.sin_addr) != 1)
    return Fail(Error::New(fmt::format("stun server: listen address {} is not numeric", listen_address)));
  s->fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd_ < 0) return Fail(Error::New(fmt::format("stun server: socket: {}", std::strerror(errno))));
  int rc;
  if (v6) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    rc = bind(s->fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  } else {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    rc = bind(s->fd_, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  if (rc != 0) return Fail(Error::New(fmt::format("stun server: bind {}: {}", listen_address, std::strerror(errno))));
  sockaddr_storage bound{};
  socklen_t bl = sizeof bound;
  // With port 0 the system picks the port, so the real one is read back.
  getsockname(s->fd_, reinterpret_cast<sockaddr*>(&bound), &bl);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::New("stun server: pipe failed"));
  // Started last, because Run uses fd_ and wake_ without a lock. The raw pointer stays valid: the
  // destructor joins the thread.
  s->thread_ = std::thread([raw = s.get()] { base::NameThread("stun-server"); raw->Run(); });
  return s;
}

// The order matters: the flag is set before the wakeup so that Run sees it, and the descriptors
// are closed only after the join, when Run no longer uses them.
StunServer::~StunServer() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void StunServer::Run() {
  uint8_t buf[1500];
  while (!stop_.load()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stop_.load()) return;
    // Drains the socket until recvfrom fails, normally because nothing is queued.
    for (;;) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      auto tx = stun::ParseBindingRequest(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!tx) {
        ++ignored_;
        continue;
      }
      // BindingResponse takes an IPv6 form, so an IPv4 sender becomes ::ffff:a.b.c.d. The port is
      // copied in network order.
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      if (from.ss_family == AF_INET) {
        const auto* f4 = reinterpret_cast<const sockaddr_in*>(&from);
        auto* ip = reinterpret_cast<uint8_t*>(&mapped.sin6_addr);
        ip[10] = ip[11] = 0xff;
        std::memcpy(ip + 12, &f4->sin_addr, 4);
        mapped.sin6_port = f4->sin_port;
      } else if (from.ss_family == AF_INET6) {
        const auto* f6 = reinterpret_cast<const sockaddr_in6*>(&from);
        mapped.sin6_addr = f6->sin6_addr;
        mapped.sin6_port = f6->sin6_port;
      } else {
        continue;
      }
      auto resp = stun::BindingResponse(*tx, mapped);
      if (sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<const sockaddr*>(&from), fl) ==
          static_cast<ssize_t>(resp.size()))
        ++answered_;
    }
  }
}

}  // namespace kivo::nettrell
