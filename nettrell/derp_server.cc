/*
 * Runs the relay from one thread that polls its connections, while Start and the destructor set it
 * up and tear it down on the caller's side. A connection begins with a queued hello that carries a
 * random challenge, is registered by its first frame, and then has its packets copied into the out
 * buffer of whichever connection holds the target key. Within a round, connections are accepted,
 * read, written and reaped in that order; the middle steps just mark one dead, so descriptors and
 * map entries stay valid until the round ends. Other threads see the stats alone, under a mutex.
 */
#include "nettrell/derp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "nettrell/derp_frame.h"

namespace kivo::nettrell {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// One accepted socket. The bytes of out before out_off are already sent, so out_off never exceeds
// out.size(); with 100 bytes in out and out_off at 60, Queued() is 40.
struct Conn {
  int fd = -1;
  bool registered = false;
  NodePublic key;
  std::array<uint8_t, derp::kChallengeSize> challenge{};
  SteadyTime opened, last_keepalive;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t out_off = 0;
  bool dead = false;
  size_t Queued() const { return out.size() - out_off; }
};

struct KeyLess {
  bool operator()(const NodePublic& a, const NodePublic& b) const { return a.Less(b); }
};

}  // namespace

struct DERPServer::State {
  std::map<int, Conn> conns;  // by fd; only the server's thread touches these
  // Maps a proven key to the fd of its newest connection. registerKey overwrites the entry, and
  // drop removes it only if it still names the dropped fd, so an older connection cannot
  // unregister its successor.
  std::map<NodePublic, int, KeyLess> by_key;
  size_t queued = 0;          // sum of the connections' Queued()
  mutable base::Mutex mu;
  DERPServerStats stats GUARDED_BY(mu);
};

Result<std::unique_ptr<DERPServer>> DERPServer::Start(DERPServerOptions opts) {
  std::unique_ptr<DERPServer> s(new DERPServer());
  s->opts_ = std::move(opts);
  s->key_ = s->opts_.key.IsZero() ? NodePrivate::Generate() : s->opts_.key;
  s->st_ = std::make_unique<State>();
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  bool v6 = inet_pton(AF_INET6, s->opts_.listen_address.c_str(), &a6.sin6_addr) == 1;
  if (!v6 && inet_pton(AF_INET, s->opts_.listen_address.c_str(), &a4.sin_addr) != 1)
    return Fail(Error::New(fmt::format("derp server: listen address {} is not numeric", s->opts_.listen_address)));
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::New(fmt::format("derp server: socket: {}", std::strerror(errno))));
  int one = 1;
  // Lets a restarted relay bind its former port while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(s->opts_.port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  } else {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(s->opts_.port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  if (rc != 0 || listen(fd, 512) != 0) {
    // The text is built before close, which may change errno.
    auto e = Error::New(fmt::format("derp server: listen on {}: {}", s->opts_.listen_address, std::strerror(errno)));
    close(fd);
    return Fail(e);
  }
  sockaddr_storage bound{};
  socklen_t bl = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bl);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s->listen_fd_ = fd;
  if (pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    return Fail(Error::New("derp server: pipe failed"));
  }
  if (!s->opts_.tls_cert_file.empty()) {
    auto tls = TlsServerContext::Load(s->opts_.tls_cert_file, s->opts_.tls_key_file);
    if (!tls) return Fail(tls.error());  // the destructor closes what was opened
    s->tls_ = std::move(*tls);
  }
  if (s->opts_.serve_stun) {
    auto stun = StunServer::Start(s->opts_.listen_address, s->opts_.stun_port);
    if (!stun) return Fail(stun.error());  // the destructor closes what was opened
    s->stun_ = std::move(*stun);
  }
  // Started last, with the port, TLS context and STUN server in place, since the thread reads
  // members without a lock. The raw pointer stays valid because the destructor joins the thread.
  s->thread_ = std::thread([raw = s.get()] { base::NameThread("derp-server"); raw->Run(); });
  return s;
}

DERPServer::~DERPServer() {
  // stop_ is set before the wake-up byte, so the loop sees it as soon as poll returns and not
  // after the 1 s timeout. The join precedes the closes because the thread uses these descriptors
  // until it ends.
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (st_) {
    for (auto& [fd, c] : st_->conns) close(fd);
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

DERPServerStats DERPServer::Stats() const {
  base::MutexLock l(st_->mu);
  return st_->stats;
}

DERPRegion DERPServer::Region(int64_t id, const std::string& code) const {
  DERPRegion r;
  r.RegionID = id;
  r.RegionCode = code;
  r.RegionName = code;
  DERPNode n;
  n.Name = fmt::format("{}a", id);
  n.RegionID = id;
  if (opts_.listen_address.find(':') != std::string::npos) {
    n.IPv6 = opts_.listen_address;
  } else {
    n.IPv4 = opts_.listen_address;
  }
  n.HostName = opts_.listen_address;
  n.DERPPort = port_;
  n.STUNPort = stun_ ? stun_->Port() : -1;
  n.InsecureForTests = tls_ == nullptr;
  if (tls_) n.CertName = opts_.tls_cert_name;
  r.Nodes.push_back(std::move(n));
  return r;
}

// The server thread's round over its connections: poll, accept, read and
// forward, write, reap. Only that thread runs these steps.
class DERPServer::Loop {
 public:
  explicit Loop(DERPServer& s) : s_(s), st_(*s.st_) {}

  void Run() {
    std::vector<pollfd> fds;
    while (!s_.stop_) {
      count([this](DERPServerStats& s) { s.queued_bytes = st_.queued; });
      pollSet(fds);
      // The 1 s timeout keeps rounds coming on an idle relay, so writeAll can still send
      // keep-alives and enforce the 10 s limit. If poll fails, the revents are still zero from
      // pollSet and nothing is read.
      int n = poll(fds.data(), fds.size(), 1000);
      if (s_.stop_) break;
      auto now = std::chrono::steady_clock::now();
      if (n > 0 && (fds[0].revents & POLLIN)) acceptAll(now);
      readReady(fds);
      // Writes, after every read of this round has queued what it forwards.
      writeAll(now);
      // Comes last: a descriptor closed earlier could be handed out again by accept4 and then be
      // matched with this round's poll results.
      reap();
    }
  }

 private:
  template <class F>
  void count(F fn) {
    base::MutexLock l(st_.mu);
    fn(st_.stats);
  }

  // Appends a frame and adds its size to the total. The bytes leave that total again through sent,
  // or through reap if the connection dies first.
  void queue(Conn& c, derp::FrameType t, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    if (c.out_off > 0 && c.out_off == c.out.size()) {
      c.out.clear();
      c.out_off = 0;
    }
    size_t before = c.out.size();
    derp::AppendFrame(c.out, t, a, b);
    st_.queued += c.out.size() - before;
  }

  void sent(Conn& c, size_t n) {
    c.out_off += n;
    st_.queued -= n;
  }

  // Marks without closing, so callers may go on iterating conns or holding references. A second
  // call does nothing, which keeps the connection count from falling twice.
  void drop(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    if (c.registered) {
      auto it = st_.by_key.find(c.key);
      if (it != st_.by_key.end() && it->second == c.fd) {
        st_.by_key.erase(it);
        count([](DERPServerStats& s) { --s.connections; });
      }
    }
  }

  void pollSet(std::vector<pollfd>& fds) {
    fds.clear();
    fds.push_back({s_.listen_fd_, POLLIN, 0});
    fds.push_back({s_.wake_[0], POLLIN, 0});
    for (auto& [fd, c] : st_.conns) {
      short ev = POLLIN;
      // POLLOUT is requested only with bytes waiting; an idle socket is usually writable and would
      // make poll return at once in each round.
      if (c.Queued() > 0) ev |= POLLOUT;
      // A reader whose own queue is full is not read from until it drains.
      fds.push_back({fd, ev, 0});
    }
  }

  void acceptAll(SteadyTime now) {
    for (;;) {
      int cfd = accept4(s_.listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) break;
      if (st_.conns.size() >= s_.opts_.max_connections) {
        close(cfd);
        count([](DERPServerStats& s) { ++s.refused; });
        continue;
      }
      int one = 1;
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (s_.tls_) {
        // The handshake runs on the pipe's thread; the hello waits in the pipe.
        auto plain = TlsServerPipe(cfd, s_.tls_);
        if (!plain) continue;
        cfd = *plain;
        fcntl(cfd, F_SETFL, fcntl(cfd, F_GETFL) | O_NONBLOCK);
      }
      Conn c;
      c.fd = cfd;
      c.opened = c.last_keepalive = now;
      cryptoutil::RandomBytes(std::span<uint8_t>(c.challenge));
      derp::ServerHello h{s_.key_.Public(), c.challenge};
      queue(c, derp::FrameType::kServerHello, derp::BuildServerHello(h));
      st_.conns.emplace(cfd, std::move(c));
    }
  }

  void readReady(const std::vector<pollfd>& fds) {
    for (size_t i = 2; i < fds.size(); ++i) {
      auto it = st_.conns.find(fds[i].fd);
      if (it == st_.conns.end()) continue;
      Conn& c = it->second;
      if (c.dead) continue;
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        if (!(fds[i].revents & POLLIN)) drop(c);
      }
      if (!c.dead && (fds[i].revents & POLLIN)) read(c);
    }
  }

  void read(Conn& c) {
    for (;;) {
      ssize_t r = recv(c.fd, buf_.data(), buf_.size(), 0);
      if (r > 0) {
        c.in.insert(c.in.end(), buf_.begin(), buf_.begin() + r);
        if (!handle(c)) {
          drop(c);
          break;
        }
        if (static_cast<size_t>(r) < buf_.size()) break;
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) drop(c);
      break;
    }
  }

  // Handles the whole frames in c.in; false when the connection must close.
  bool handle(Conn& c) {
    size_t off = 0;
    bool ok = true;
    while (ok) {
      auto d = derp::DecodeFrame(std::span<const uint8_t>(c.in).subspan(off));
      if (!d) {
        ok = false;
        break;
      }
      if (!d->frame) break;
      off += d->consumed;
      // Registration is checked anew for each frame, so packets that arrive in one read right
      // behind the client info are already forwarded.
      ok = c.registered ? forward(c, *d->frame) : registerKey(c, *d->frame);
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(off));
    return ok;
  }

  // A connection's first frame names its key, sealed to the hello's challenge.
  bool registerKey(Conn& c, const derp::Frame& f) {
    if (f.type != derp::FrameType::kClientInfo) return false;
    auto key = derp::OpenClientInfo(f.payload, s_.key_, c.challenge);
    if (!key) return false;
    c.registered = true;
    c.key = *key;
    if (auto old = st_.by_key.find(c.key); old != st_.by_key.end()) {
      // The newest connection of a key wins; the older one goes.
      auto oc = st_.conns.find(old->second);
      if (oc != st_.conns.end()) {
        // Set directly and not through drop, which would lower the count: a key with an old and a
        // new connection still counts as one, and its entry is overwritten below.
        oc->second.dead = true;
      }
    } else {
      count([](DERPServerStats& s) { ++s.connections; });
    }
    st_.by_key[c.key] = c.fd;
    queue(c, derp::FrameType::kServerOk, {});
    return true;
  }

  // A packet goes to its peer's queue unless the peer is away or either
  // queue is full; then it is dropped and counted.
  bool forward(Conn& c, const derp::Frame& f) {
    if (f.type != derp::FrameType::kSendPacket) return false;
    auto pk = derp::SplitPacket(f.payload);
    if (!pk) return false;
    auto to = st_.by_key.find(pk->first);
    Conn* dst = nullptr;
    if (to != st_.by_key.end()) {
      auto it = st_.conns.find(to->second);
      if (it != st_.conns.end() && !it->second.dead) dst = &it->second;
    }
    if (dst == nullptr) {
      // Returning true keeps the sender connected, as a lost datagram is normal. A wrong frame
      // type or a malformed packet returns false and closes the connection.
      count([](DERPServerStats& s) { ++s.dropped_no_peer; });
      return true;
    }
    // The size on the wire: 5 bytes of header, 32 of sender key, then the payload, so a 60000-byte
    // datagram takes 60037. It is checked before queueing, so no packet pushes a queue past its
    // limit.
    const size_t frame = derp::kFrameHeaderSize + 32 + pk->second.size();
    if (dst->Queued() + frame > s_.opts_.max_queued_bytes || st_.queued + frame > s_.opts_.max_total_queued_bytes) {
      count([](DERPServerStats& s) { ++s.dropped_queue_full; });
      return true;
    }
    queue(*dst, derp::FrameType::kRecvPacket, c.key.Raw32(), pk->second);
    count([](DERPServerStats& s) { ++s.forwarded; });
    return true;
  }

  void writeAll(SteadyTime now) {
    for (auto& [fd, c] : st_.conns) {
      if (c.dead) continue;
      if (c.registered && now - c.last_keepalive >= 60s) {
        c.last_keepalive = now;
        queue(c, derp::FrameType::kKeepAlive, {});
      }
      if (!c.registered && now - c.opened >= 10s) {
        drop(c);
        continue;
      }
      while (c.Queued() > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process. On EAGAIN the rest waits for POLLOUT.
        ssize_t w = send(fd, c.out.data() + c.out_off, c.Queued(), MSG_NOSIGNAL);
        if (w > 0) {
          sent(c, static_cast<size_t>(w));
          continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
        drop(c);
        break;
      }
      if (c.out_off == c.out.size()) {
        c.out.clear();
        c.out_off = 0;
      }
    }
  }

  void reap() {
    for (auto it = st_.conns.begin(); it != st_.conns.end();) {
      if (it->second.dead) {
        drop(it->second);
        // Bytes that were never sent leave the total here; otherwise each closed slow reader would
        // permanently shrink the room under max_total_queued_bytes.
        st_.queued -= it->second.Queued();
        close(it->first);
        it = st_.conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  DERPServer& s_;
  State& st_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(256 << 10);
};

void DERPServer::Run() { Loop(*this).Run(); }

}  // namespace kivo::nettrell
