/*
 * Listens on the host's LAN addresses and builds bundles of pinned TLS connections with a peer, by
 * dialling or by accepting. DialFour and AcceptFour do the work; the forward and reverse
 * operations add a time limit, the endpoint's own lifetime and the bytes that identify the
 * transfer. Blocking steps are ended through contexts: a callback shuts down the socket or wakes
 * the poll. Finished bundles are tracked under close_mu_, so that Close can still reach
 * connections already handed to a caller.
 */
#include "internal/landirect/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/landirect/errors.h"

namespace kivo::landirect {
namespace {

using runtime::Context;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The argument has to have passed IsHexDigit. In ASCII the digits come before the capitals and
// those before the small letters, so two comparisons are enough: 'B' gives 66 - 65 + 10 = 11.
uint8_t HexVal(char c) {
  if (c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// A socket address from an address text without brackets.
bool SockAddr(std::string_view ip, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  std::string s(ip);
  // Only IPv6 text contains a colon, so this chooses the family.
  if (s.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
    // inet_pton takes numeric addresses only, so a host name is refused here and never looked up.
    return inet_pton(AF_INET, s.c_str(), &a->sin_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<uint16_t>(port));
  len = sizeof *a;
  return inet_pton(AF_INET6, s.c_str(), &a->sin6_addr) == 1;
}

std::pair<std::string, int> PeerOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return {buf, ntohs(a->sin_port)};
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return {buf, ntohs(a->sin6_port)};
}

// "ip:port" or "[ip]:port" → address text and port.
std::optional<std::pair<std::string, int>> SplitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  // One to five digits are allowed, so the port is at most 99999 while it is summed and cannot
  // overflow; the range check follows below.
  if (colon == std::string_view::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5) return std::nullopt;
  int port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets an IPv6 address cannot be told apart from its port, as in "fe80::1:80", so
    // it is refused.
    return std::nullopt;
  }
  if (host.empty() || port <= 0 || port > 65535) return std::nullopt;
  return std::pair{std::string(host), port};
}

// An eventfd that wakes the polls of one operation when its context ends.
class Waker {
 public:
  explicit Waker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    reg_ = ctx.OnDone([this] { Wake(); });
  }
  ~Waker() {
    // The callback is removed before the descriptor is closed, so that a late Wake does not write
    // to a number that has been reused.
    reg_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake() {
    uint64_t one = 1;
    // Nobody reads the eventfd, so after one write it stays readable and every poll on it returns
    // at once, including those of several accept loops and those that start later.
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  Context::Registration reg_;
};

// A TCP connection from route.local to route.remote, then the TLS
// handshake; none on any failure or when `ctx` ends first.
std::shared_ptr<TLSConn> DialOne(const Context& ctx, const Route& route, const PinnedTLS& tls) {
  sockaddr_storage local, remote;
  socklen_t llen, rlen;
  // Local port 0 lets the system choose one, while the local address keeps the connection on the
  // network the route was picked for.
  if (!SockAddr(route.local.AddrText(), 0, local, llen) || !SockAddr(route.remote_ip, route.remote_port, remote, rlen)) {
    return nullptr;
  }
  // Non-blocking, so that connect returns at once and the wait can be shared with the waker.
  int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  Waker waker(ctx);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), llen) == 0;
  if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) {
    ok = errno == EINPROGRESS;
    if (ok) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
      // There is no timeout; the end of the context breaks the wait through the waker. A signal
      // merely restarts it.
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      int err = 0;
      socklen_t elen = sizeof err;
      // A socket also becomes writable when its connect has failed, so SO_ERROR has to tell which
      // of the two happened.
      ok = !ctx.Done() && (p[0].revents & POLLOUT) != 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 &&
           err == 0;
    }
  }
  // Clears O_NONBLOCK, as the handshake and the later reads and writes are used as blocking calls.
  if (!ok || ctx.Done() || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<TLSConn> conn = TLSConn::Make(fd, tls);
  if (conn == nullptr) return nullptr;
  // The raw pointer is enough because the registration is dropped before conn can leave this
  // function. Dropping it also means that a context ending later no longer touches the connection.
  auto reg = ctx.OnDone([c = conn.get()] { c->Shutdown(); });
  bool hs = conn->Handshake();
  reg = {};
  // Checked again, since the context may have ended, and shut the connection, just as the
  // handshake succeeded.
  if (!hs || ctx.Done()) return nullptr;
  return conn;
}

Error Unavailable() { return Error::Of(kErrConnectionUnavailable); }

}  // namespace

// Builds the bytes that tie a reverse connection to one transfer: an 8-byte tag, the id as 16
// bytes, the 32-byte secret from offset 24. Two hex digits make one byte, so an id starting "0011"
// gives 0x00 and 0x11 at offsets 8 and 9, and the letter case of the id makes no difference. An id
// of another length, a character that is not hex or a token that does not decode gives none.
std::optional<ReverseBinding> MakeReverseBinding(std::string_view transfer_id, std::string_view token) {
  if (transfer_id.size() != 32) return std::nullopt;
  for (char c : transfer_id) {
    if (!IsHexDigit(c)) return std::nullopt;
  }
  auto secret = DecodeLANSecret(token);
  if (!secret) return std::nullopt;
  ReverseBinding b{};
  std::memcpy(b.data(), "KIVOLAN1", 8);
  for (size_t i = 0; i < 16; i++) b[8 + i] = static_cast<uint8_t>(HexVal(transfer_id[2 * i]) << 4 | HexVal(transfer_id[2 * i + 1]));
  std::memcpy(b.data() + 24, secret->data(), 32);
  return b;
}

Result<std::unique_ptr<Endpoint>> Endpoint::New(EndpointOptions opts) {
  std::unique_ptr<Endpoint> e(new Endpoint());
  e->clock_ = opts.clock != nullptr ? opts.clock : &runtime::SystemClock();
  std::vector<Prefix> prefixes = opts.prefixes ? opts.prefixes() : LocalLANPrefixes();
  if (prefixes.empty()) return Fail(kErrEndpointUnavailable);
  auto cert = MakeEphemeralCert(e->clock_->Now());
  if (!cert) return Fail(Error::Of(kErrEndpointUnavailable).WithCause(cert.error()));
  e->cert_ = *cert;
  std::tie(e->ctx_, e->cancel_) = Context::WithCancel(Context::BackgroundWithClock(*e->clock_));
  for (const auto& p : prefixes) {
    // Counts listeners that were opened, so a prefix that fails below does not use up a place.
    if (e->listeners_.size() == kMaxListeners) break;
    sockaddr_storage ss;
    socklen_t len;
    if (!SockAddr(p.AddrText(), 0, ss, len)) continue;
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Binding to port 0 leaves the choice of port to the system; getsockname then writes it into
    // ss, from where it is stored for Addrs.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd);
      continue;
    }
    e->listeners_.push_back({fd, p, PeerOf(ss).second});
  }
  if (e->listeners_.empty()) {
    e->cancel_();
    return Fail(kErrEndpointUnavailable);
  }
  return e;
}

Endpoint::~Endpoint() {
  Close();
  for (auto& l : listeners_) ::close(l.fd);
}

void Endpoint::Close() {
  std::vector<std::weak_ptr<TLSConn>> conns;
  {
    base::MutexLock l(close_mu_);
    if (closed_) return;
    closed_ = true;
    // The list is taken out under the lock and worked through after it, so no connection is shut
    // down while close_mu_ is held.
    conns.swap(handed_out_);
  }
  // Empty when New gave up before creating the context; the destructor still comes through here.
  if (cancel_) cancel_();
  // The listeners' sockets are closed with the endpoint object itself, so
  // that an accept loop still polling one never sees its number reused.
  for (auto& l : listeners_) ::shutdown(l.fd, SHUT_RDWR);
  for (auto& w : conns) {
    if (auto c = w.lock()) c->Shutdown();
  }
}

void Endpoint::Track(Bundle& b) {
  base::MutexLock l(close_mu_);
  for (auto& c : b.conns) {
    // Covers a bundle completed while the endpoint was closing. Both sides use close_mu_, so
    // either Close finds the connections in the list or they are shut here.
    if (closed_) c->Shutdown();
    // Stored as weak pointers, so tracking does not keep a connection alive after its owner has
    // dropped it.
    handed_out_.push_back(c);
  }
}

std::vector<std::string> Endpoint::Addrs() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) {
    std::string ip = l.prefix.AddrText();
    out.push_back((l.prefix.v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(l.port));
  }
  return out;
}

// The returned context ends with the caller's or with the endpoint, whichever is first. The caller
// runs the returned function when the operation is over: it removes the link to the endpoint, then
// cancels the child. The registration is shared because std::function needs a callable that can be
// copied.
std::pair<Context, std::function<void()>> Endpoint::TransferContext(const Context& ctx) {
  auto [child, cancel] = Context::WithCancel(ctx);
  auto reg = std::make_shared<Context::Registration>(ctx_.OnDone(cancel));
  return {child, [reg, cancel] {
            *reg = {};
            cancel();
          }};
}

std::vector<Route> Endpoint::Routes(const std::vector<std::string>& peer_addrs) const {
  std::vector<Route> out;
  // The address limit counts positions in the list, so malformed and repeated entries use it up;
  // the route limit counts usable results only.
  for (size_t i = 0; i < peer_addrs.size() && i < kMaxPeerAddrs && out.size() < kMaxRoutes; i++) {
    auto hp = SplitHostPort(peer_addrs[i]);
    if (!hp) continue;
    sockaddr_storage ss;
    socklen_t len;
    if (!SockAddr(hp->first, hp->second, ss, len)) continue;
    auto canon = PeerOf(ss);  // one spelling per address
    bool dup = std::any_of(out.begin(), out.end(), [&](const Route& r) {
      return r.remote_ip == canon.first && r.remote_port == canon.second;
    });
    if (dup) continue;
    // The first listener whose prefix reaches the peer directly supplies the local address. An
    // address that no listener reaches gives no route.
    for (const auto& l : listeners_) {
      if (DirectLANPeer(l.prefix, canon.first, canon.second)) {
        out.push_back({l.prefix, canon.first, canon.second});
        break;
      }
    }
  }
  return out;
}

Result<Bundle> Endpoint::DialFour(const Context& ctx, const std::vector<std::string>& peer_addrs,
                                  std::string_view peer_pin) {
  std::shared_ptr<const PinnedTLS> tls = PinnedTLS::Make(cert_, peer_pin, false, *clock_);
  if (tls == nullptr) return Fail(Unavailable());
  std::vector<Route> routes = Routes(peer_addrs);
  if (routes.empty()) return Fail(Unavailable());

  // First dial: every route at once; the first connection wins and ends the
  // others, and any later success is closed.
  auto [race, cancel_race] = Context::WithCancel(ctx);
  base::Mutex mu;
  base::CondVar cv;
  size_t arrived = 0;
  std::shared_ptr<TLSConn> winner;
  size_t winner_route = 0;
  std::vector<std::thread> dials;
  for (size_t i = 0; i < routes.size(); i++) {
    dials.emplace_back([&, i, race = race] {
      base::NameThread("lan-dial");
      auto c = DialOne(race, routes[i], *tls);
      base::MutexLock l(mu);
      if (c != nullptr && winner == nullptr) {
        winner = std::move(c);
        winner_route = i;
        // This does not hurt the winner: DialOne dropped its callback on the context before
        // returning.
        cancel_race();
      }
      // Failed dials count too, so the wait below ends once every route has an outcome.
      arrived++;
      cv.SignalAll();
    });
  }
  {
    base::MutexLock l(mu);
    while (arrived < routes.size()) cv.Wait(mu);
  }
  for (auto& t : dials) t.join();
  cancel_race();
  if (winner == nullptr) return Fail(Unavailable());

  // Three more on the winning route.
  Bundle b{tls, {winner}};
  std::vector<std::shared_ptr<TLSConn>> more(kBundleSize - 1);
  std::vector<std::thread> rest;
  for (size_t i = 0; i + 1 < kBundleSize; i++) {
    // Uses ctx, since the race context is already cancelled by now.
    rest.emplace_back([&, i] { base::NameThread("lan-dial-more"); more[i] = DialOne(ctx, routes[winner_route], *tls); });
  }
  for (auto& t : rest) t.join();
  for (auto& c : more) {
    if (c == nullptr) return Fail(Unavailable());  // every connection obtained closes with `b` and `more`
    b.conns.push_back(c);
  }
  Track(b);
  return b;
}

Result<Bundle> Endpoint::AcceptFour(const Context& ctx, std::string_view peer_pin, std::span<const uint8_t> expected) {
  std::shared_ptr<const PinnedTLS> tls = PinnedTLS::Make(cert_, peer_pin, true, *clock_);
  if (tls == nullptr) return Fail(Unavailable());
  // Two calls at once would poll the same listeners and take each other's connections, so they run
  // one after another.
  base::MutexLock accept_lock(accept_mu_);
  auto [c, cancel] = Context::WithCancel(ctx);
  Waker waker(c);
  const std::vector<uint8_t> want(expected.begin(), expected.end());

  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::shared_ptr<TLSConn>> held;
  size_t slots = 0;        // authentications running
  size_t loops_alive = 0;  // accept loops still accepting
  std::vector<std::thread> auths;

  auto authenticate = [&, c = c](std::shared_ptr<TLSConn> conn) {
    // The 1.5 s run from acceptance; the end of C shuts the connection
    // until it is handed over.
    auto timer = clock_->AfterFunc(kAuthLimit, [conn] { conn->Shutdown(); });
    auto reg = c.OnDone([conn] { conn->Shutdown(); });
    // Exactly the expected number of bytes is read, leaving whatever follows in the stream to the
    // next layer.
    std::vector<uint8_t> got(want.size());
    bool ok = conn->Handshake() && conn->ReadFull(got) && cryptoutil::ConstantTimeEqual(got, want);
    bool in_time = timer->Stop();
    // Dropped before the connection is held, because the collector cancels this context once it
    // has four and would otherwise shut them all.
    reg = {};
    base::MutexLock l(mu);
    // A fifth connection that authenticates in the meantime is not kept. An expired timer counts
    // as failure even if the bytes matched.
    if (ok && in_time && !conn->Broken() && !c.Done() && held.size() < kBundleSize) held.push_back(conn);
    slots--;
    cv.SignalAll();
  };

  std::vector<std::thread> loops;
  for (const auto& lst : listeners_) {
    {
      base::MutexLock l(mu);
      // Counted before the thread starts; otherwise the collector could see no loops and give up
      // too early.
      loops_alive++;
    }
    loops.emplace_back([&, lst, c = c] {
      base::NameThread("lan-accept");
      while (!c.Done()) {
        pollfd p[2] = {{lst.fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (c.Done() || (p[1].revents & POLLIN) != 0) break;
        // Close shuts the listeners down, which poll reports here, and the loop ends.
        if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = ::accept4(lst.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
          // A peer that left while still queued is no reason to stop accepting.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          break;
        }
        auto [ip, port] = PeerOf(ss);
        // Peers that are not directly on this listener's network are dropped before any TLS work.
        if (!DirectLANPeer(lst.prefix, ip, port)) {
          ::close(fd);
          continue;
        }
        base::MutexLock l(mu);
        // Limits the authentications running at once. Connections beyond the limit are closed
        // rather than queued, and a slot is free again when authenticate ends.
        if (slots >= kAuthSlots) {
          ::close(fd);
          continue;
        }
        auto conn = std::shared_ptr<TLSConn>(TLSConn::Make(fd, *tls));
        if (conn == nullptr) continue;
        // The slot is taken under the same lock that guards the list of threads, so the collector
        // does not miss an authentication about to start.
        slots++;
        auths.emplace_back(authenticate, conn);
      }
      base::MutexLock l(mu);
      loops_alive--;
      cv.SignalAll();
    });
  }
  // The end of C must wake the collector too.
  auto wake_collector = c.OnDone([&] {
    base::MutexLock l(mu);
    cv.SignalAll();
  });

  bool complete;
  {
    // Waits for four connections, the end of the context, or the point where no loop and no
    // running authentication is left to supply another.
    base::MutexLock l(mu);
    while (held.size() < kBundleSize && !c.Done() && (loops_alive > 0 || slots > 0)) cv.Wait(mu);
    complete = held.size() == kBundleSize;
  }
  // Stops the accept loops and shuts connections still authenticating, so that the joins below end
  // soon.
  cancel();
  waker.Wake();
  for (auto& t : loops) t.join();
  // No accept loop adds an authentication any more.
  std::vector<std::thread> joining;
  {
    base::MutexLock l(mu);
    // Joined outside the lock, since each authentication needs mu to finish.
    joining.swap(auths);
  }
  for (auto& t : joining) t.join();
  // The callback uses the local mutex and condition variable, so it goes before they do.
  wake_collector = {};
  if (!complete) return Fail(Unavailable());
  Bundle b{tls, std::move(held)};
  Track(b);
  return b;
}

Result<Bundle> Endpoint::AcceptForward(const Context& ctx, std::string_view peer_pin, std::string_view transfer_id,
                                       std::string_view token) {
  // Only checks that the id and token are well formed; the binding itself is discarded, because a
  // forward connection opens with the HTTP/2 preface.
  if (!MakeReverseBinding(transfer_id, token)) return Fail(Unavailable());
  auto [t, release] = TransferContext(ctx);
  auto [limited, cancel_limit] = Context::WithTimeout(t, kForwardAcceptLimit, clock_);
  auto preface = std::span(reinterpret_cast<const uint8_t*>(kH2Preface.data()), kH2Preface.size());
  auto r = AcceptFour(limited, peer_pin, preface);
  cancel_limit();
  release();
  return r;
}

Result<Bundle> Endpoint::DialForward(const Context& ctx, const std::vector<std::string>& peer_addrs,
                                     std::string_view peer_pin) {
  auto [t, release] = TransferContext(ctx);
  auto [d, cancel_d] = Context::WithTimeout(t, kDialLimit, clock_);
  auto r = DialFour(d, peer_addrs, peer_pin);
  cancel_d();
  release();
  return r;
}

Result<Bundle> Endpoint::DialReverse(const Context& ctx, const std::vector<std::string>& peer_addrs,
                                     std::string_view peer_pin, std::string_view transfer_id, std::string_view token) {
  auto binding = MakeReverseBinding(transfer_id, token);
  if (!binding) return Fail(Unavailable());
  auto [t, release] = TransferContext(ctx);
  auto [d, cancel_d] = Context::WithTimeout(t, kDialLimit, clock_);
  auto r = DialFour(d, peer_addrs, peer_pin);
  if (r) {
    // The writes share the dial's limit: D's end shuts the connections.
    for (auto& conn : r->conns) {
      auto reg = d.OnDone([c = conn.get()] { c->Shutdown(); });
      bool ok = conn->WriteAll(*binding) && !d.Done();
      reg = {};
      if (!ok) {
        // One failed write gives up the whole bundle, including connections that already sent
        // their binding.
        for (auto& other : r->conns) other->Shutdown();
        // Replacing r destroys the bundle being iterated, so the loop has to be left at once.
        r = Fail(Unavailable());
        break;
      }
    }
  }
  cancel_d();
  release();
  return r;
}

Result<Bundle> Endpoint::AcceptReverse(const Context& ctx, std::string_view peer_pin, std::string_view transfer_id,
                                       std::string_view token) {
  auto binding = MakeReverseBinding(transfer_id, token);
  if (!binding) return Fail(Unavailable());
  auto [t, release] = TransferContext(ctx);
  auto [d, cancel_d] = Context::WithTimeout(t, kDialLimit, clock_);
  // The mirror of DialReverse: only connections that open with these same bytes are collected.
  auto r = AcceptFour(d, peer_pin, *binding);
  cancel_d();
  release();
  return r;
}

}  // namespace kivo::landirect
