#include "internal/clipboardintegration/waylandwire/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/textutil/utf8.h"

namespace kivo::waylandwire {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(1);
constexpr auto kDefaultDeadline = std::chrono::seconds(2);
constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxFdsPerRead = 256 / sizeof(int);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(textutil::TrimSpace(v));
}

Error SocketError(std::string_view what) {
  return Error::New("wayland: " + std::string(what) + ": " + std::strerror(errno));
}

void PutWord(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t w[4];
  std::memcpy(w, &v, 4);
  b.insert(b.end(), w, w + 4);
}

}  // namespace

std::string SocketPath() {
  const std::string display = Env("WAYLAND_DISPLAY");
  if (display.empty()) return "";
  if (display.starts_with("/")) return display;
  const std::string dir = Env("XDG_RUNTIME_DIR");
  if (dir.empty()) return "";
  return dir.ends_with("/") ? dir + display : dir + "/" + display;
}

Args& Args::Uint(uint32_t v) {
  PutWord(b_, v);
  return *this;
}

Args& Args::String(std::string_view s) {
  PutWord(b_, static_cast<uint32_t>(s.size() + 1));
  b_.insert(b_.end(), s.begin(), s.end());
  b_.push_back(0);
  while (b_.size() % 4 != 0) b_.push_back(0);
  return *this;
}

Split SplitMessage(std::span<const uint8_t> buf, Message& out, size_t& size) {
  if (buf.size() < kHeaderSize) return Split::kNeedMore;
  uint32_t w[2];
  std::memcpy(w, buf.data(), sizeof(w));
  const size_t n = w[1] >> 16;
  if (n < kHeaderSize) return Split::kInvalid;
  if (buf.size() < n) return Split::kNeedMore;
  out.object = w[0];
  out.opcode = static_cast<uint16_t>(w[1] & 0xffff);
  out.args = buf.subspan(kHeaderSize, n - kHeaderSize);
  size = n;
  return Split::kMessage;
}

std::optional<uint32_t> DecodeUint(std::span<const uint8_t> args, size_t& offset) {
  if (offset > args.size() || args.size() - offset < 4) return std::nullopt;
  uint32_t v = 0;
  std::memcpy(&v, args.data() + offset, 4);
  offset += 4;
  return v;
}

std::optional<std::string> DecodeString(std::span<const uint8_t> args, size_t& offset) {
  size_t at = offset;
  auto len = DecodeUint(args, at);
  if (!len || *len == 0) return std::nullopt;
  const size_t padded = (static_cast<size_t>(*len) + 3) / 4 * 4;
  if (args.size() - at < padded) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(args.data() + at);
  if (p[*len - 1] != '\0') return std::nullopt;
  std::string s(p, *len - 1);
  // Some compositors pad inside the length; the name ends at the first zero.
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  offset = at + padded;
  return s;
}

std::optional<GlobalEvent> DecodeGlobalEvent(std::span<const uint8_t> args) {
  if (args.size() < 12) return std::nullopt;
  size_t at = 0;
  GlobalEvent g;
  g.name = *DecodeUint(args, at);
  auto iface = DecodeString(args, at);
  if (!iface) return std::nullopt;
  auto version = DecodeUint(args, at);
  if (!version) return std::nullopt;
  g.interface = std::move(*iface);
  g.version = *version;
  return g;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return Fail(Error::New("wayland: invalid socket path"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SocketError("socket"));
  auto c = std::unique_ptr<Conn>(new Conn(fd));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(SocketError("connect"));
    c->deadline_ = Clock::now() + kConnectLimit;
    if (auto st = c->Wait(POLLOUT); !st) return Fail(st.error());
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = err;
      return Fail(SocketError("connect"));
    }
  }
  c->deadline_ = Clock::now() + kDefaultDeadline;
  return c;
}

Conn::~Conn() {
  for (int f : fds_) ::close(f);
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Interrupt() { ::shutdown(fd_, SHUT_RDWR); }

Status Conn::Wait(short events) {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) return Fail(Error::New("wayland: i/o timeout"));
      timeout = static_cast<int>(left);
    }
    pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(p, stop_fd_ >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SocketError("poll"));
    }
    if (stop_fd_ >= 0 && (p[1].revents & POLLIN) != 0) return Fail(Error::New("wayland: interrupted"));
    if (p[0].revents != 0) return Ok();
  }
}

Status Conn::Send(uint32_t object, uint16_t opcode, std::span<const uint8_t> args, std::span<const int> fds) {
  const size_t size = args.size() + kHeaderSize;
  if (size > kMaxMessage) return Fail(Error::New("wayland: message too large"));
  std::vector<uint8_t> msg;
  msg.reserve(size);
  PutWord(msg, object);
  PutWord(msg, static_cast<uint32_t>(size << 16) | opcode);
  msg.insert(msg.end(), args.begin(), args.end());

  iovec iov{msg.data(), msg.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  std::vector<uint8_t> control;
  if (!fds.empty()) {
    control.assign(CMSG_SPACE(fds.size_bytes()), 0);
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size_bytes());
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size_bytes());
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &h, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = Wait(POLLOUT); !st) return st;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SocketError("write"));
    // A partial stream write would leave the compositor with half a
    // message; the connection is unusable afterwards.
    if (static_cast<size_t>(n) != msg.size()) return Fail(Error::New("wayland: short write"));
    return Ok();
  }
}

Status Conn::BindGlobal(uint32_t registry, uint32_t name, std::string_view interface, uint32_t version,
                        uint32_t new_id) {
  Args a;
  a.Uint(name).String(interface).Uint(version).Uint(new_id);
  return Send(registry, 0, a.bytes());
}

Status Conn::ReadMore() {
  for (;;) {
    uint8_t data[kReadChunk];
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(kMaxFdsPerRead * sizeof(int))];
    iovec iov{data, sizeof(data)};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd_, &h, MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = Wait(POLLIN); !st) return st;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SocketError("read"));
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int f = -1;
        std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds_.push_back(f);
      }
    }
    if (n == 0) return Fail(Error::New("wayland: eof"));
    buf_.insert(buf_.end(), data, data + n);
    return Ok();
  }
}

Status Conn::DispatchBuffered(uint32_t callback, const Handler& h, bool& done) {
  const std::function<int()> take = [this] {
    if (fds_.empty()) return -1;
    int f = fds_.front();
    fds_.pop_front();
    return f;
  };
  size_t used = 0;
  Status result = Ok();
  while (!done) {
    Message m;
    size_t size = 0;
    const Split s = SplitMessage(std::span<const uint8_t>(buf_).subspan(used), m, size);
    if (s == Split::kNeedMore) break;
    if (s == Split::kInvalid) {
      result = Fail(Error::New("wayland: invalid message size"));
      break;
    }
    // The handler may not keep `m.args` past the call: the buffer moves.
    used += size;
    if (m.object == kDisplayID && m.opcode == 0) {
      result = Fail(Error::New("wayland: protocol error"));
      break;
    }
    if (callback != 0 && m.object == callback && m.opcode == 0) {
      done = true;
      break;
    }
    if (h) h(m, take);
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
  return result;
}

Status Conn::ReadUntilCallback(uint32_t callback, const Handler& h) {
  bool done = false;
  for (;;) {
    if (auto st = DispatchBuffered(callback, h, done); !st) return st;
    if (done) return Ok();
    if (auto st = ReadMore(); !st) return st;
  }
}

Status Conn::Roundtrip(const Handler& h) {
  const uint32_t cb = AllocateID();
  if (auto st = Send(kDisplayID, 0, Args().Uint(cb).bytes()); !st) return st;
  return ReadUntilCallback(cb, h);
}

Status Conn::DispatchOnce(const Handler& h) {
  bool done = false;
  if (auto st = DispatchBuffered(0, h, done); !st) return st;
  if (auto st = ReadMore(); !st) return st;
  return DispatchBuffered(0, h, done);
}

Result<Conn::Registry> Conn::DiscoverGlobals() {
  Registry r;
  r.id = AllocateID();
  const uint32_t cb = AllocateID();
  if (auto st = Send(kDisplayID, 1, Args().Uint(r.id).bytes()); !st) return Fail(st.error());
  if (auto st = Send(kDisplayID, 0, Args().Uint(cb).bytes()); !st) return Fail(st.error());
  auto st = ReadUntilCallback(cb, [&](const Message& m, const std::function<int()>&) {
    if (m.object != r.id || m.opcode != 0) return;
    if (auto g = DecodeGlobalEvent(m.args)) r.globals[g->interface] = Global{g->name, g->version};
  });
  if (!st) return Fail(st.error());
  return r;
}

}  // namespace kivo::waylandwire
