#include "nettrell/wg_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::nettrell::wg {
namespace {

Error Errno(std::string_view what) { return Error::New(fmt::format("nettrell: {}: {}", what, std::strerror(errno))); }

bool IsIPv6Packet(std::span<const uint8_t> p) { return p.size() >= 40 && (p[0] >> 4) == 6; }

std::array<uint8_t, 16> Addr16(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, 16);
  return a;
}

bool Allowed(const std::vector<Prefix6>& allowed, const std::array<uint8_t, 16>& ip, int* bits = nullptr) {
  int best = -1;
  for (const auto& pr : allowed)
    if (pr.Contains(ip)) best = std::max(best, pr.bits);
  if (bits != nullptr) *bits = best;
  return best >= 0;
}

}  // namespace

namespace {

// Datagrams gathered by one thread for one device.
struct TxBatch {
  const void* device = nullptr;
  int depth = 0;
  TxRun run;
  bool closed = false;  // a shorter datagram ended the run
};
thread_local TxBatch tx;

constexpr size_t kMaxBatchBytes = 60000;
constexpr size_t kMaxBatchCount = 64;

}  // namespace

Result<sockaddr_in6> ParseEndpoint(std::string_view text) {
  auto bad = [&] { return Error::New(fmt::format("nettrell: invalid endpoint {:?}", std::string(text))); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(bad());
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // getaddrinfo reads the port with strtoul and keeps its low 16 bits, so
  // "+80", " 80" and "65616" would all be port 80; and it reads the host
  // only up to a NUL byte. Only a decimal port in range, and a host without
  // NUL, name what the text says.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) > 65535 || host.find('\0') != std::string::npos) {
    return std::unexpected(bad());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (host.empty() || port.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0)
    return std::unexpected(bad());
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  if (res->ai_family == AF_INET6) {
    std::memcpy(&out, res->ai_addr, sizeof out);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    out.sin6_port = v4->sin_port;
    out.sin6_addr.s6_addr[10] = 0xff;
    out.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&out.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  }
  freeaddrinfo(res);
  return out;
}

std::string EndpointString(const sockaddr_in6& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  uint16_t port = ntohs(a.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port);
}

Device::Device(DeviceOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : runtime::SystemClock()),
      local_(LocalStatic::From(opts_.private_key.Raw32())),
      cookies_(local_.cookie_key),
      load_(opts_.handshake_load_limit),
      real_time_(&clock_ == &runtime::SystemClock()) {}

Result<std::unique_ptr<Device>> Device::Open(DeviceOptions opts) {
  std::unique_ptr<Device> d(new Device(std::move(opts)));
  auto addr = ParseEndpoint(d->opts_.listen_address.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", d->opts_.listen_address, d->opts_.listen_port)
                                : fmt::format("{}:{}", d->opts_.listen_address, d->opts_.listen_port));
  if (!addr) return std::unexpected(addr.error());
  d->fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (d->fd_ < 0) return std::unexpected(Errno("udp socket"));
  int off = 0;
  setsockopt(d->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Large buffers keep a burst of a fast stream from being dropped by our
  // own socket; the FORCE forms pass the system cap where we may.
  int buf = 8 << 20;
  if (setsockopt(d->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(d->fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (setsockopt(d->fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(d->fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (bind(d->fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(Errno("udp bind"));
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  getsockname(d->fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  d->port_ = ntohs(bound.sin6_port);
  // Receive offload: the kernel may hand over several datagrams from one
  // sender as one buffer, with their size in a control message.
  int on = 1;
  setsockopt(d->fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
  // And the count of datagrams dropped for want of buffer, for the stats.
  setsockopt(d->fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (pipe2(d->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(Errno("pipe"));
  d->sender_ = std::thread([dev = d.get()] { dev->RunSender(); });
  d->delivery_ = std::thread([dev = d.get()] { dev->Deliver(); });
  d->thread_ = std::thread([dev = d.get()] { dev->Run(); });
  return d;
}

void Device::Stop() {
  stop_ = true;
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
  }
  {
    // First, so that a receiving thread waiting to hand over lets go (Stop
    // may be called from `receive` itself, on the delivery thread).
    base::MutexLock l(rx_mu_);
    rx_stop_ = true;
    rx_cv_.SignalAll();
  }
  for (std::thread* t : {&thread_, &delivery_})
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

Device::~Device() {
  Stop();
  {
    base::MutexLock l(mu_);
    peers_.clear();  // peers free their indices through this device
  }
  {
    base::MutexLock l(txq_mu_);
    tx_stop_ = true;  // the sending thread sends what is queued, then ends
    txq_cv_.SignalAll();
  }
  if (sender_.joinable()) sender_.join();
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

NodePublic Device::PublicKey() const { return NodePublic::FromRaw32(local_.pub); }

uint32_t Device::Allocate(Peer* p) {
  for (;;) {
    uint32_t i = static_cast<uint32_t>(cryptoutil::RandomUint64());
    if (indices_.emplace(i, p).second) return i;
  }
}

void Device::Free(uint32_t index) { indices_.erase(index); }

Status Device::AddPeer(const PeerConfig& cfg) {
  if (cfg.public_key.Raw32() == local_.pub) return std::unexpected(Error::New("nettrell: a peer cannot have our own key"));
  auto st = PeerStatic::From(local_, cfg.public_key.Raw32(), cfg.preshared_key.Raw32());
  if (!st.valid) return std::unexpected(Error::New("nettrell: invalid peer public key"));
  auto e = std::make_unique<PeerEntry>();
  if (!cfg.endpoint.empty()) {
    auto ep = ParseEndpoint(cfg.endpoint);
    if (!ep) return std::unexpected(ep.error());
    e->endpoint = *ep;
    e->has_endpoint = true;
  }
  e->allowed = cfg.allowed_ips;
  e->key = cfg.public_key;
  PeerEntry* raw = e.get();
  base::MutexLock l(mu_);
  auto it = peers_.find(cfg.public_key.Raw32());
  if (it != peers_.end()) {
    entry_of_.erase(it->second->peer.get());
    peers_.erase(it);
  }
  e->peer = std::make_unique<Peer>(
      local_, st, *this,
      [this, raw](std::span<const uint8_t> d) {
        mu_.AssertHeld();
        TransmitTo(*raw, d);
      },
      [this, raw](size_t size, const Bytes32& key, uint64_t counter) {
        mu_.AssertHeld();
        return DeferSeal(*raw, size, key, counter);
      });
  e->peer->SetPersistentKeepalive(cfg.persistent_keepalive);
  entry_of_[e->peer.get()] = raw;
  peers_[cfg.public_key.Raw32()] = std::move(e);
  return {};
}

bool Device::SetEndpoint(const NodePublic& key, const sockaddr_in6& endpoint) {
  bool moved = false;
  {
    base::MutexLock l(mu_);
    auto it = peers_.find(key.Raw32());
    if (it == peers_.end()) return false;
    PeerEntry& e = *it->second;
    moved = e.has_endpoint && IsRelayAddress(e.endpoint) != IsRelayAddress(endpoint);
    e.endpoint = endpoint;
    e.has_endpoint = true;
    e.keep_direct = !IsRelayAddress(endpoint);
    // The peer's answers follow where our packets come from: tell it at
    // once instead of when our next data happens to go.
    if (moved) e.peer->SendKeepalive(clock_.Now());
  }
  if (moved && opts_.path_changed) opts_.path_changed(key);
  return true;
}

bool Device::Roam(PeerEntry& e, const sockaddr_in6& from) {
  // A direct path that path discovery chose stays until path discovery
  // gives it up: datagrams the peer sent through the relay before it
  // moved too must not pull us back onto the relay.
  if (e.keep_direct && IsRelayAddress(from)) return false;
  bool moved = e.has_endpoint && IsRelayAddress(e.endpoint) != IsRelayAddress(from);
  e.endpoint = from;
  e.has_endpoint = true;
  return moved;
}

bool IsRelayAddress(const sockaddr_in6& a) {
  static constexpr uint8_t kPrefix[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  return a.sin6_family == AF_INET6 && std::memcmp(&a.sin6_addr, kPrefix, 8) == 0;
}

sockaddr_in6 RelayAddress(uint32_t slot) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr.s6_addr[0] = 0x01;
  for (int i = 0; i < 4; ++i) a.sin6_addr.s6_addr[12 + i] = static_cast<uint8_t>(slot >> (24 - 8 * i));
  a.sin6_port = htons(1);
  return a;
}

uint32_t RelaySlot(const sockaddr_in6& a) {
  uint32_t slot = 0;
  for (int i = 0; i < 4; ++i) slot = (slot << 8) | a.sin6_addr.s6_addr[12 + i];
  return slot;
}

void Device::InjectDatagram(std::span<const uint8_t> datagram, const sockaddr_in6& from) {
  if (datagram.size() > 65536) return;
  bool was_empty;
  {
    base::MutexLock l(inj_mu_);
    if (injected_.size() >= kMaxInjected || injected_bytes_ + datagram.size() > kMaxInjectedBytes) return;
    was_empty = injected_.empty();
    injected_.emplace_back(std::vector<uint8_t>(datagram.begin(), datagram.end()), from);
    injected_bytes_ += datagram.size();
  }
  // One wake-up per burst: the receiving thread takes the queue until it
  // is empty, so a datagram queued behind others is seen without one.
  if (was_empty) {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
}

bool Device::RunInjected(RxSet* sets, int& cur) {
  constexpr size_t kBatch = 32;
  for (;;) {
    std::deque<std::pair<std::vector<uint8_t>, sockaddr_in6>> take;
    {
      base::MutexLock l(inj_mu_);
      while (!injected_.empty() && take.size() < kBatch) {
        injected_bytes_ -= injected_.front().first.size();
        take.push_back(std::move(injected_.front()));
        injected_.pop_front();
      }
    }
    if (take.empty()) return true;
    RxSet& set = sets[cur];
    set.packets.clear();
    for (size_t i = 0; i < take.size(); ++i) {
      uint8_t* base = set.bufs.get() + i * 65536;
      std::memcpy(base, take[i].first.data(), take[i].first.size());
      HandleDatagram(std::span<uint8_t>(base, take[i].first.size()), take[i].second, set.packets);
    }
    if (!set.packets.empty()) {
      if (!HandOver(set)) return false;
      cur ^= 1;
    }
  }
}

void Device::SendNow(std::span<const uint8_t> datagram, const sockaddr_in6& to) {
  if (IsRelayAddress(to)) {
    if (opts_.relay_send) opts_.relay_send(datagram, datagram.size(), to);
    return;
  }
  if (opts_.drop_for_tests && opts_.drop_for_tests(to)) return;
  for (;;) {
    ssize_t n =
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) return;
      continue;
    }
    if (errno == ENOBUFS || errno == EAGAIN) {
      // The socket buffer is full: wait for room rather than lose the datagram.
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    return;
  }
}

void Device::SendRun(TxRun& r) {
  // Sealing here, on the sending thread, keeps the cipher out of every
  // caller's locks (the stack's among them).
  for (auto& sl : r.seals) {
    uint8_t* body = r.data.data() + sl.offset + kTransportHeaderSize;
    size_t padded = sl.size - kTransportHeaderSize - kAeadTagSize;
    AeadSeal(body, sl.key, sl.counter, std::span<const uint8_t>(body, padded), {});
    Wipe(sl.key.data(), sl.key.size());
  }
  r.seals.clear();
  if (IsRelayAddress(r.to)) {
    if (opts_.relay_send && !r.data.empty()) opts_.relay_send(r.data, r.segment == 0 ? r.data.size() : r.segment, r.to);
    return;
  }
  if (opts_.drop_for_tests && opts_.drop_for_tests(r.to)) return;
  bool sent = false;
  if (r.count > 1 && gso_) {
    iovec iov{r.data.data(), r.data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = &r.to;
    m.msg_namelen = sizeof r.to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(r.segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    for (;;) {
      ssize_t n = sendmsg(fd_, &m, 0);
      if (n >= 0) {
        sent = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == ENOBUFS || errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
        continue;
      }
      if (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) gso_ = false;
      break;
    }
  }
  if (!sent) {
    for (size_t off = 0; off < r.data.size(); off += r.segment)
      SendNow(std::span<const uint8_t>(r.data.data() + off, std::min(r.segment, r.data.size() - off)), r.to);
  }
}

void Device::Enqueue(TxRun&& r) {
  base::MutexLock l(txq_mu_);
  if (r.count == 1 && txq_.empty() && !sending_) {
    // A lone datagram (an ACK, a handshake message) with nothing ahead of
    // it goes out at once: waking the sending thread would cost more than
    // sealing it here. Under txq_mu_, so nothing queued later overtakes it.
    SendRun(r);
    return;
  }
  // Bounded: a sender faster than the socket waits here (it may hold the
  // stack's and the device's locks; the sending thread needs neither).
  while (txq_.size() >= kMaxQueuedRuns && !tx_stop_) txq_cv_.Wait(txq_mu_);
  txq_.push_back(std::move(r));
  txq_cv_.SignalAll();
}

void Device::RunSender() {
  pthread_setname_np(pthread_self(), "wg-send");
  TxRun r;
  for (;;) {
    {
      base::MutexLock l(txq_mu_);
      sending_ = false;
      if (r.data.capacity() > 0 && spare_.size() < kMaxQueuedRuns) spare_.push_back(std::move(r.data));
      while (txq_.empty() && !tx_stop_) txq_cv_.Wait(txq_mu_);
      if (txq_.empty()) return;  // stopping, and everything went out
      r = std::move(txq_.front());
      txq_.pop_front();
      sending_ = true;
      txq_cv_.SignalAll();
    }
    SendRun(r);
    r.data.clear();  // the buffer is reused, its capacity kept
  }
}

void Device::FlushBatch() {
  if (tx.run.count == 0) return;
  TxRun next;
  {
    base::MutexLock l(txq_mu_);
    if (!spare_.empty()) {
      next.data = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  std::swap(next, tx.run);
  tx.closed = false;
  Enqueue(std::move(next));
}

void Device::BeginBatch() {
  if (tx.depth > 0 && tx.device != this) return;  // another device's batch: this one sends at once
  if (tx.depth++ == 0) tx.device = this;
}

void Device::EndBatch() {
  if (tx.device != this || tx.depth == 0) return;
  if (--tx.depth == 0) {
    FlushBatch();
    tx.device = nullptr;
  }
}

uint8_t* Device::Reserve(PeerEntry& e, size_t size) {
  if (tx.device != this || tx.depth == 0) return nullptr;
  TxRun& r = tx.run;
  bool same_to = std::memcmp(&r.to, &e.endpoint, sizeof r.to) == 0;
  if (r.count > 0 && (tx.closed || !same_to || size > r.segment || r.count >= kMaxBatchCount ||
                      r.data.size() + size > kMaxBatchBytes))
    FlushBatch();
  if (r.count == 0) {
    r.to = e.endpoint;
    r.segment = size;
  }
  size_t at = r.data.size();
  r.data.resize(at + size);
  ++r.count;
  if (size < r.segment) tx.closed = true;
  ++stats_.tx_datagrams;
  return r.data.data() + at;
}

uint8_t* Device::DeferSeal(PeerEntry& e, size_t size, const Bytes32& key, uint64_t counter) {
  if (!e.has_endpoint) return nullptr;
  uint8_t* p = Reserve(e, size);
  if (p != nullptr) tx.run.seals.push_back({static_cast<size_t>(p - tx.run.data.data()), size, key, counter});
  return p;
}

void Device::TransmitTo(PeerEntry& e, std::span<const uint8_t> datagram) {
  if (!e.has_endpoint) return;
  uint8_t* p = Reserve(e, datagram.size());
  if (p == nullptr) {
    // Not in a batch: a run of its own, still behind what is queued, so
    // that datagrams leave in the order they were made.
    ++stats_.tx_datagrams;
    TxRun r;
    r.data.assign(datagram.begin(), datagram.end());
    r.segment = datagram.size();
    r.count = 1;
    r.to = e.endpoint;
    Enqueue(std::move(r));
    return;
  }
  std::memcpy(p, datagram.data(), datagram.size());
}

Status Device::Send(std::span<const uint8_t> packet) {
  if (!IsIPv6Packet(packet)) return std::unexpected(Error::New("nettrell: not an IPv6 packet"));
  auto dst = Addr16(packet.data() + 24);
  base::MutexLock l(mu_);
  PeerEntry* best = nullptr;
  int best_bits = -1;
  for (auto& [k, e] : peers_) {
    int bits = -1;
    if (Allowed(e->allowed, dst, &bits) && bits > best_bits) {
      best = e.get();
      best_bits = bits;
    }
  }
  if (best == nullptr) return std::unexpected(Error::New("nettrell: no peer for the destination address"));
  best->peer->Send(packet, clock_.Now());
  NoteTimers(*best->peer);
  return {};
}

void Device::Tick() {
  base::MutexLock l(mu_);
  auto now = clock_.Now();
  for (auto& [k, e] : peers_) {
    e->peer->Tick(now);
    NoteTimers(*e->peer);
  }
}

std::optional<TimePoint> Device::NextTimer() {
  base::MutexLock l(mu_);
  return NextTimerLocked(clock_.Now());
}

std::optional<TimePoint> Device::NextTimerLocked(TimePoint now) {
  std::optional<TimePoint> due;
  for (auto& [k, e] : peers_) {
    auto t = e->peer->NextTimer(now);
    if (t && (!due || *t < *due)) due = t;
  }
  return due;
}

bool Device::TimersAsleep() {
  base::MutexLock l(mu_);
  return real_time_ && !timers_due_;
}

void Device::NoteTimers(const Peer& p) {
  if (!real_time_) return;
  auto due = p.NextTimer(clock_.Now());
  if (!due || (timers_due_ && *timers_due_ <= *due)) return;
  timers_due_ = due;
  char c = 2;
  (void)!write(wake_[1], &c, 1);
}

int Device::TimersThenTimeout(TimePoint& last_tick) {
  constexpr Duration kTick = 100ms;
  base::MutexLock l(mu_);
  for (;;) {
    const TimePoint now = clock_.Now();
    if (now < last_tick) last_tick = now - kTick;  // the wall clock went back
    std::optional<TimePoint> due = NextTimerLocked(now);
    if (due && *due < last_tick + kTick) due = last_tick + kTick;
    if (due && *due <= now) {
      last_tick = now;
      for (auto& [k, e] : peers_) e->peer->Tick(now);
      continue;
    }
    // Set under mu_, which every caller of NoteTimers holds: a timer armed
    // after this either finds it earlier or writes to the wake-up pipe.
    timers_due_ = due;
    if (!due) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
  }
}

bool Device::RemovePeer(const NodePublic& key) {
  base::MutexLock l(mu_);
  auto it = peers_.find(key.Raw32());
  if (it == peers_.end()) return false;
  entry_of_.erase(it->second->peer.get());
  peers_.erase(it);
  return true;
}

std::optional<PeerActivity> Device::Activity(const NodePublic& key) {
  base::MutexLock l(mu_);
  auto it = peers_.find(key.Raw32());
  if (it == peers_.end()) return std::nullopt;
  const PeerEntry& e = *it->second;
  PeerActivity a{e.peer->HasSession(), e.peer->LastSent(), e.peer->LastReceived(), {}, e.direct_received};
  if (e.has_endpoint) a.endpoint = EndpointString(e.endpoint);
  return a;
}

bool Device::HasSession(const NodePublic& peer) {
  base::MutexLock l(mu_);
  auto it = peers_.find(peer.Raw32());
  return it != peers_.end() && it->second->peer->HasSession();
}

DeviceStats Device::Stats() {
  base::MutexLock l(mu_);
  DeviceStats s = stats_;
  s.rx_socket_overflows = overflows_.load(std::memory_order_relaxed);
  return s;
}

Device::PeerEntry* Device::EntryForIndex(uint32_t index) {
  auto it = indices_.find(index);
  if (it == indices_.end()) return nullptr;
  auto e = entry_of_.find(it->second);
  return e == entry_of_.end() ? nullptr : e->second;
}

bool Device::AdmitHandshake(std::span<const uint8_t> msg, const sockaddr_in6& from) {
  // mac1 first: a message without it is dropped whatever the load, and only
  // messages with it (those that can cost us a DH) count towards the load.
  if (!CheckMac1(local_.mac1_key, msg)) {
    base::MutexLock l(mu_);
    ++stats_.rx_dropped;
    return false;
  }
  // The cookie binds the sender's address and port.
  uint8_t source[18];
  std::memcpy(source, &from.sin6_addr, 16);
  std::memcpy(source + 16, &from.sin6_port, 2);
  auto now = clock_.Now();
  TxRun r;
  {
    base::MutexLock l(mu_);
    if (!load_.Count(now) || cookies_.CheckMac2(msg, source, now)) return true;
    r.data.resize(kCookieReplySize);
    cookies_.CreateReply(r.data.data(), msg, source, now);
    ++stats_.cookie_replies;
    ++stats_.tx_datagrams;
  }
  r.segment = kCookieReplySize;
  r.count = 1;
  r.to = from;
  Enqueue(std::move(r));
  return false;
}

void Device::HandleDatagram(std::span<uint8_t> msg, const sockaddr_in6& from,
                             std::vector<std::span<const uint8_t>>& deliver) {
  // Declared before any lock below, so it runs once the lock is released.
  std::optional<NodePublic> moved;
  struct Notify {
    const DeviceOptions& opts;
    const std::optional<NodePublic>& moved;
    ~Notify() {
      if (moved && opts.path_changed) opts.path_changed(*moved);
    }
  } notify{opts_, moved};
  auto h = DecodeHeader(msg);
  if (!h) {
    if (opts_.other) {
      opts_.other(msg, from);
      return;
    }
    base::MutexLock l(mu_);
    ++stats_.rx_dropped;
    return;
  }
  if ((h->type == MessageType::kInitiation || h->type == MessageType::kResponse) && !AdmitHandshake(msg, from))
    return;
  switch (h->type) {
    case MessageType::kInitiation: {
      // The costly checks run before the lock: they need no peer.
      auto ci = ConsumeInitiation(local_, msg);
      base::MutexLock l(mu_);
      auto it = ci ? peers_.find(ci->remote_static) : peers_.end();
      if (it == peers_.end()) {
        ++stats_.rx_dropped;
        return;
      }
      PeerEntry& e = *it->second;
      sockaddr_in6 old = e.endpoint;
      bool had = e.has_endpoint;
      bool roamed = Roam(e, from);
      if (e.peer->OnInitiation(*ci, clock_.Now())) {
        if (roamed) moved = e.key;
        ++stats_.handshakes;
      } else {
        e.endpoint = old;
        e.has_endpoint = had;
        ++stats_.rx_dropped;
      }
      ci->state.Clear();
      return;
    }
    case MessageType::kResponse: {
      base::MutexLock l(mu_);
      PeerEntry* e = EntryForIndex(h->receiver);
      if (e == nullptr || !e->peer->OnResponse(msg, clock_.Now())) {
        ++stats_.rx_dropped;
        return;
      }
      if (Roam(*e, from)) moved = e->key;
      ++stats_.handshakes;
      return;
    }
    case MessageType::kCookieReply: {
      base::MutexLock l(mu_);
      PeerEntry* e = EntryForIndex(h->receiver);
      if (e == nullptr || !e->peer->OnCookieReply(msg, clock_.Now())) ++stats_.rx_dropped;
      return;
    }
    case MessageType::kTransport: {
      // Opened outside the device lock, so that senders (this device's
      // own delivery thread among them, with its ACKs) are not held up by
      // the cipher; the keypair is looked up again afterwards.
      auto now = clock_.Now();
      Bytes32 key;
      {
        base::MutexLock l(mu_);
        PeerEntry* e = EntryForIndex(h->receiver);
        if (e == nullptr || !e->peer->ReceiveKey(h->receiver, now, key)) {
          ++stats_.rx_dropped;
          return;
        }
      }
      std::span<uint8_t> plain;
      bool opened = Peer::OpenInPlace(msg, key, h->counter, plain);
      base::MutexLock l(mu_);
      PeerEntry* e = opened ? EntryForIndex(h->receiver) : nullptr;
      bool accepted = e != nullptr && e->peer->OnOpened(h->receiver, h->counter, key, plain.empty(), now);
      Wipe(key.data(), key.size());
      if (!accepted) {
        ++stats_.rx_dropped;
        return;
      }
      if (Roam(*e, from)) moved = e->key;
      if (!IsRelayAddress(from)) e->direct_received = now;
      ++stats_.rx_datagrams;
      if (plain.empty()) return;  // keepalive
      // A peer speaks only for its own addresses.
      if (!IsIPv6Packet(plain) || !Allowed(e->allowed, Addr16(plain.data() + 8))) {
        ++stats_.rx_dropped;
        return;
      }
      size_t len = 40 + ((size_t{plain[4]} << 8) | plain[5]);
      if (len > plain.size()) {
        ++stats_.rx_dropped;
        return;
      }
      deliver.push_back(plain.first(len));
      return;
    }
  }
}

void Device::Deliver() {
  pthread_setname_np(pthread_self(), "wg-deliver");  // for profiles and debuggers
  for (;;) {
    RxSet* set = nullptr;
    {
      base::MutexLock l(rx_mu_);
      while (rx_full_ == nullptr && !rx_stop_) rx_cv_.Wait(rx_mu_);
      if (rx_stop_) return;
      set = rx_full_;
    }
    for (auto p : set->packets)
      if (opts_.receive) opts_.receive(p);
    if (opts_.end_of_burst) opts_.end_of_burst();
    base::MutexLock l(rx_mu_);
    rx_full_ = nullptr;
    rx_cv_.SignalAll();
  }
}

bool Device::HandOver(RxSet& set) {
  base::MutexLock l(rx_mu_);
  while (rx_full_ != nullptr && !rx_stop_) rx_cv_.Wait(rx_mu_);
  if (rx_stop_) return false;
  rx_full_ = &set;
  rx_cv_.SignalAll();
  return true;
}

void Device::Run() {
  // Up to kBatch datagrams per system call, into one of two sets of
  // buffers: while the delivery thread hands one set's packets to the
  // stack, this thread receives and opens the next into the other.
  pthread_setname_np(pthread_self(), "wg-receive");
  constexpr int kBatch = 32;
  RxSet* sets = rx_sets_;  // the device's: the delivery thread may still read one after this returns
  for (int i = 0; i < 2; ++i) sets[i].bufs.reset(new uint8_t[size_t{kBatch} * 65536]);
  int cur = 0;
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  std::vector<sockaddr_in6> froms(kBatch);
  constexpr size_t kControl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t));
  std::vector<char> controls(kBatch * kControl);
  auto last_tick = clock_.Now();
  if (real_time_) last_tick -= 100ms;
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(p, 2, real_time_ ? TimersThenTimeout(last_tick) : 100);
    if (stop_) break;
    if (r > 0 && (p[1].revents & POLLIN)) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      if (!RunInjected(sets, cur)) return;
    }
    if (r > 0 && (p[0].revents & POLLIN)) {
      // Drain what is queued (within reason) before looking at the timers again.
      for (int round = 0; round < 8; ++round) {
        RxSet& set = sets[cur];
        set.packets.clear();
        for (int i = 0; i < kBatch; ++i) {
          iovs[i] = {set.bufs.get() + size_t(i) * 65536, 65536};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &froms[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
          msgs[i].msg_hdr.msg_control = controls.data() + size_t(i) * kControl;
          msgs[i].msg_hdr.msg_controllen = kControl;
        }
        int n = recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          if (froms[i].sin6_family != AF_INET6) continue;
          if (opts_.drop_for_tests && opts_.drop_for_tests(froms[i])) continue;
          if (opts_.drop_inbound_for_tests && opts_.drop_inbound_for_tests(froms[i])) continue;
          size_t len = msgs[i].msg_len, seg = len;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int g = 0;
              std::memcpy(&g, CMSG_DATA(c), sizeof g);
              if (g > 0) seg = static_cast<size_t>(g);
            }
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
              uint32_t dropped = 0;  // since the socket opened
              std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
              overflows_.store(dropped, std::memory_order_relaxed);
            }
          }
          uint8_t* base = set.bufs.get() + size_t(i) * 65536;
          for (size_t off = 0; off < len; off += seg)
            HandleDatagram(std::span<uint8_t>(base + off, std::min(seg, len - off)), froms[i], set.packets);
        }
        if (!set.packets.empty()) {
          // Waits until the other set is delivered; when stopping, the
          // delivery thread may still be reading it: touch nothing more.
          if (!HandOver(set)) return;
          cur ^= 1;
        }
        if (n < kBatch) break;
      }
    }
    if (real_time_) continue;  // the timers run before the next poll
    auto now = clock_.Now();
    if (now - last_tick >= 100ms || now < last_tick) {
      last_tick = now;
      Tick();
    }
  }
}

}  // namespace kivo::nettrell::wg
