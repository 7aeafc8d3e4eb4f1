#include "internal/clipboardintegration/waylandwire/data_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/thread_name.h"
#include "internal/clipboardintegration/image_error.h"
#include "internal/clipboardintegration/imagecapture/imagecapture.h"

namespace kivo::waylandwire {

namespace {

// Opcodes shared by both protocol variants.
constexpr uint16_t kManagerCreateSource = 0;
constexpr uint16_t kManagerGetDevice = 1;
constexpr uint16_t kDeviceSetSelection = 0;
constexpr uint16_t kDeviceDataOffer = 0;
constexpr uint16_t kDeviceSelection = 1;
constexpr uint16_t kOfferReceive = 0;
constexpr uint16_t kOfferDestroy = 1;
constexpr uint16_t kOfferOffer = 0;
constexpr uint16_t kSourceOffer = 0;
constexpr uint16_t kSourceSend = 0;
constexpr uint16_t kSourceCancelled = 1;
// A reader that takes nothing for this long is given up on, so one stuck
// paste cannot hold the serving task.
constexpr auto kServeIdle = std::chrono::seconds(5);
// A watched selection's types past this many are not kept (only a type
// this client offers itself is looked for among them).
constexpr size_t kMaxOfferTypes = 256;

Error Code(std::string_view code) { return Error::Coded(std::string(code), "wayland clipboard transfer failed"); }
Error Unavailable() { return Code(imagecapture::kUnavailable); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Waits for `events` on `fd` until `deadline`; false at the deadline, on
// `stop_fd` or a poll failure.
bool WaitFd(int fd, short events, int stop_fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(p, stop_fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (stop_fd >= 0 && (p[1].revents & POLLIN) != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

void Signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}

// Binds the manager and the seat and asks for the seat's device.
struct Bound {
  uint32_t manager = 0, seat = 0, device = 0;
};
Result<Bound> BindDevice(Conn& c) {
  auto reg = c.DiscoverGlobals();
  if (!reg) return Fail(reg.error());
  auto m = PickManager(reg->globals);
  if (!m) return Fail(Error::New("wayland: the compositor offers no clipboard data-control"));
  Bound b;
  b.manager = c.AllocateID();
  b.seat = c.AllocateID();
  if (auto st = c.BindGlobal(reg->id, m->global.name, m->interface, std::min<uint32_t>(m->global.version, 2),
                             b.manager);
      !st) {
    return Fail(st.error());
  }
  if (auto st = c.BindGlobal(reg->id, reg->globals.at(std::string(kSeat)).name, kSeat, 1, b.seat); !st) {
    return Fail(st.error());
  }
  b.device = c.AllocateID();
  if (auto st = c.Send(b.manager, kManagerGetDevice, Args().Uint(b.device).Uint(b.seat).bytes()); !st) {
    return Fail(st.error());
  }
  return b;
}

Result<std::unique_ptr<Conn>> DialCompositor() {
  const std::string path = SocketPath();
  if (path.empty()) return Fail(Error::New("wayland: no compositor socket in this session"));
  return Conn::Dial(path);
}

}  // namespace

std::optional<Manager> PickManager(const Globals& g) {
  auto seat = g.find(std::string(kSeat));
  if (seat == g.end() || seat->second.version == 0) return std::nullopt;
  if (auto e = g.find(std::string(kExtManager)); e != g.end() && e->second.version != 0) {
    return Manager{std::string(kExtManager), e->second};
  }
  if (auto w = g.find(std::string(kWlrManager)); w != g.end() && w->second.version >= 2) {
    return Manager{std::string(kWlrManager), w->second};
  }
  return std::nullopt;
}

bool DataControlAvailable() {
  auto c = DialCompositor();
  if (!c) return false;
  auto reg = (*c)->DiscoverGlobals();
  return reg && PickManager(reg->globals).has_value();
}

Result<OfferTable> CollectImageOffers(Conn& c, uint32_t device) {
  OfferTable t;
  auto st = c.Roundtrip([&](const Message& m, const std::function<int()>&) {
    size_t at = 0;
    if (m.object == device && m.opcode == kDeviceDataOffer) {
      if (auto id = DecodeUint(m.args, at)) t.offers[*id];
    } else if (m.object == device && m.opcode == kDeviceSelection) {
      if (auto id = DecodeUint(m.args, at)) t.selection = *id;
    } else if (m.opcode == kOfferOffer) {
      auto it = t.offers.find(m.object);
      if (it == t.offers.end()) return;
      if (auto type = DecodeString(m.args, at); type && !type->empty()) it->second.push_back(std::move(*type));
    }
  });
  if (!st) return Fail(st.error());
  return t;
}

Result<std::unique_ptr<Session>> Session::Open(const runtime::Context& ctx, Clock::time_point deadline) {
  if (ctx.Done()) return Fail(Unavailable());
  if (auto d = ctx.Deadline()) {
    const auto left = *d - std::chrono::system_clock::now();
    deadline = std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(left));
  }
  auto s = std::unique_ptr<Session>(new Session());
  s->ctx_ = ctx;
  s->deadline_ = deadline;
  auto c = DialCompositor();
  if (!c) return Fail(Unavailable());
  s->conn_ = std::move(*c);
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return Fail(Unavailable());
  s->conn_->SetStopFd(stop);
  s->conn_->SetDeadline(deadline);
  // The context's end ends every wait of this session.
  s->stop_ = ctx.OnDone([stop] { Signal(stop); });
  auto b = BindDevice(*s->conn_);
  if (!b) return Fail(Unavailable());
  s->manager_ = b->manager;
  s->device_ = b->device;
  auto t = CollectImageOffers(*s->conn_, b->device);
  if (!t) return Fail(Unavailable());
  s->selection_ = t->selection;
  if (t->selection != 0) {
    auto it = t->offers.find(t->selection);
    if (it == t->offers.end()) return Fail(Unavailable());
    s->types_ = it->second;
  }
  return s;
}

Session::~Session() {
  stop_ = {};
  // The stop descriptor is the session's; the Conn only borrows it.
  if (conn_) {
    const int stop = conn_->stop_fd();
    conn_.reset();
    if (stop >= 0) ::close(stop);
  }
}

Result<std::vector<uint8_t>> Session::Receive(const std::string& type, int64_t limit) {
  if (selection_ == 0 || limit < 0) return Fail(Unavailable());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Unavailable());
  Fd r(p[0]);
  Fd w(p[1]);
  const int fds[1] = {w.fd};
  if (auto st = conn_->Send(selection_, kOfferReceive, Args().String(type).bytes(), fds); !st) {
    return Fail(Unavailable());
  }
  // Our copy of the write end must go, or the end of the data is never
  // seen after the source closes its copy.
  w.reset();
  std::vector<uint8_t> out;
  const size_t cap = static_cast<size_t>(limit) + 1;
  for (;;) {
    if (!WaitFd(r.fd, POLLIN, conn_->stop_fd(), deadline_)) return Fail(Unavailable());
    const size_t want = std::min<size_t>(cap - out.size(), 1 << 16);
    const size_t at = out.size();
    out.resize(at + want);
    const ssize_t n = ::read(r.fd, out.data() + at, want);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Unavailable());
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) return out;
    if (out.size() > static_cast<size_t>(limit)) return Fail(Code(imagecapture::kLimitExceeded));
  }
}

ImageRead ReadImageFrom(Session& s, const std::vector<std::string>& accepted, int64_t limit) {
  using clipboardintegration::ImageCaptureError;
  ImageRead out;
  if (!s.HasSelection()) return out;
  std::vector<imagecapture::Offer> offers;
  for (const std::string& t : s.Types()) offers.push_back({t});
  const imagecapture::Decision d = imagecapture::Choose(offers, accepted, limit);
  if (d.action == imagecapture::kActionNone) return out;
  if (d.action == imagecapture::kActionReject) {
    out.err = ImageCaptureError(d.code);
    return out;
  }
  auto bytes = s.Receive(d.token, d.max_bytes);
  if (!bytes) {
    out.err = ImageCaptureError(bytes.error().code());
    return out;
  }
  wire::MemoryReader r{std::span<const uint8_t>(*bytes)};
  if (auto code = imagecapture::ValidateComplete(d.mime, r, static_cast<int64_t>(bytes->size())); !code.empty()) {
    out.err = ImageCaptureError(code);
    return out;
  }
  out.mime = d.mime;
  out.bytes = std::move(*bytes);
  out.index = d.index;
  return out;
}

ImageRead ReadImage(const runtime::Context& ctx, const std::vector<std::string>& accepted, int64_t limit) {
  auto s = Session::Open(ctx, Clock::now() + kReadDeadline);
  if (!s) {
    ImageRead out;
    out.err = clipboardintegration::ImageCaptureError(std::string(imagecapture::kUnavailable));
    return out;
  }
  return ReadImageFrom(**s, accepted, limit);
}

Result<std::unique_ptr<Source>> Source::Take(Offers offers, Clock::time_point deadline) {
  auto c = DialCompositor();
  if (!c) return Fail(c.error());
  auto src = std::unique_ptr<Source>(new Source());
  src->conn_ = std::move(*c);
  src->offers_ = std::move(offers);
  Conn& conn = *src->conn_;
  conn.SetDeadline(deadline);
  auto b = BindDevice(conn);
  if (!b) return Fail(b.error());
  src->device_ = b->device;
  src->source_ = conn.AllocateID();
  if (auto st = conn.Send(b->manager, kManagerCreateSource, Args().Uint(src->source_).bytes()); !st) {
    return Fail(st.error());
  }
  for (const auto& [type, bytes] : src->offers_) {
    if (auto st = conn.Send(src->source_, kSourceOffer, Args().String(type).bytes()); !st) return Fail(st.error());
  }
  if (auto st = conn.Send(b->device, kDeviceSetSelection, Args().Uint(src->source_).bytes()); !st) {
    return Fail(st.error());
  }
  // A refused selection shows as a protocol error or a cancel by now.
  bool cancelled = false;
  auto st = conn.Roundtrip([&](const Message& m, const std::function<int()>& take_fd) {
    if (m.object == src->source_ && m.opcode == kSourceCancelled) cancelled = true;
    // A paste asked for before serving starts gets its pipe closed (an
    // empty answer) rather than a descriptor left open.
    if (m.object == src->source_ && m.opcode == kSourceSend) Fd closed{take_fd()};
  });
  if (!st) return Fail(st.error());
  if (cancelled) return Fail(Error::New("wayland: the clipboard selection was taken at once"));
  src->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (src->stop_fd_ < 0) return Fail(Error::New("wayland: cannot start serving the clipboard"));
  conn.SetStopFd(src->stop_fd_);
  conn.SetDeadline(std::nullopt);
  Source* raw = src.get();
  src->thread_ = std::thread([raw] { base::NameThread("wl-source"); raw->Serve(); });
  return src;
}

Source::~Source() {
  if (stop_fd_ >= 0) Signal(stop_fd_);
  if (thread_.joinable()) thread_.join();
  conn_.reset();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Source::Serve() {
  // A reader that goes away mid-transfer must cost a write error, not the
  // process (SIGPIPE is raised on this thread and stays blocked here).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  bool cancelled = false;
  const Conn::Handler h = [&](const Message& m, const std::function<int()>& take_fd) {
    size_t at = 0;
    if (m.object == source_ && m.opcode == kSourceCancelled) {
      cancelled = true;
    } else if (m.object == source_ && m.opcode == kSourceSend) {
      Fd out(take_fd());
      auto type = DecodeString(m.args, at);
      if (out.fd < 0 || !type) return;
      auto it = std::find_if(offers_.begin(), offers_.end(), [&](const auto& o) { return o.first == *type; });
      if (it == offers_.end()) return;
      const int flags = ::fcntl(out.fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(out.fd, F_SETFL, flags | O_NONBLOCK);
      const std::vector<uint8_t>& d = it->second;
      size_t done = 0;
      while (done < d.size()) {
        if (!WaitFd(out.fd, POLLOUT, stop_fd_, Clock::now() + kServeIdle)) return;
        const ssize_t n = ::write(out.fd, d.data() + done, d.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    } else if (m.object == device_ && m.opcode == kDeviceDataOffer) {
      // Our own and later selections' offers are never read here.
      if (auto id = DecodeUint(m.args, at)) (void)conn_->Send(*id, kOfferDestroy, {});
    }
  };
  while (!cancelled) {
    if (!conn_->DispatchOnce(h)) break;
  }
  done_ = true;
}

Status WatchSelection(int stop_fd, const std::function<void()>& connected,
                      const std::function<void(const std::vector<std::string>& types)>& changed) {
  auto c = DialCompositor();
  if (!c) return Fail(c.error());
  Conn& conn = **c;
  conn.SetStopFd(stop_fd);
  auto b = BindDevice(conn);
  if (!b) return Fail(b.error());
  bool first = true;
  // Types of the offers announced since the last selection, and those of
  // each selection seen in the current dispatch, in order.
  std::map<uint32_t, std::vector<std::string>> offers;
  std::vector<std::vector<std::string>> seen;
  const Conn::Handler h = [&](const Message& m, const std::function<int()>&) {
    size_t at = 0;
    if (m.object == b->device && m.opcode == kDeviceDataOffer) {
      // Only the types are kept; the compositor forgets the offer at once
      // (its type events, already sent, still arrive).
      if (auto id = DecodeUint(m.args, at)) {
        offers[*id].clear();
        (void)conn.Send(*id, kOfferDestroy, {});
      }
    } else if (m.object == b->device && m.opcode == kDeviceSelection) {
      auto id = DecodeUint(m.args, at);
      std::vector<std::string> types;
      if (id && *id != 0) {
        if (auto it = offers.find(*id); it != offers.end()) types = std::move(it->second);
      }
      offers.clear();
      if (first) {
        first = false;
      } else {
        seen.push_back(std::move(types));
      }
    } else if (m.opcode == kOfferOffer) {
      auto it = offers.find(m.object);
      if (it == offers.end() || it->second.size() >= kMaxOfferTypes) return;
      if (auto type = DecodeString(m.args, at); type && !type->empty()) it->second.push_back(std::move(*type));
    }
  };
  if (auto st = conn.Roundtrip(h); !st) return st;
  first = false;
  seen.clear();
  connected();
  conn.SetDeadline(std::nullopt);
  for (;;) {
    if (auto st = conn.DispatchOnce(h); !st) return st;
    std::vector<std::vector<std::string>> now;
    now.swap(seen);
    for (const auto& types : now) changed(types);
  }
}

}  // namespace kivo::waylandwire
