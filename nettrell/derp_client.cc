#include "nettrell/derp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/thread_name.h"
#include "internal/urlparse/urlparse.h"
#include "nettrell/derp_frame.h"
#include "nettrell/tls_pipe.h"
#include "nettrell/wg_device.h"

namespace kivo::nettrell {

using namespace std::chrono_literals;

Result<RelayHostPort> RelayTarget(const DERPRegion& region) {
  for (const auto& n : region.Nodes) {
    if (n.STUNOnly) continue;
    RelayHostPort t;
    t.host = !n.IPv4.empty() ? n.IPv4 : !n.IPv6.empty() ? n.IPv6 : n.HostName;
    t.port = n.DERPPort > 0 && n.DERPPort <= 65535 ? static_cast<uint16_t>(n.DERPPort) : 443;
    if (!n.InsecureForTests) {
      t.tls = true;
      t.server_name = !n.CertName.empty() ? n.CertName : n.HostName;
      if (t.server_name.empty())
        return Fail(Error::New(fmt::format("nettrell: relay {}: no name to verify its certificate against", n.Name)));
      return t;
    }
    if (!urlparse::IsLoopbackHost(t.host) && !urlparse::IsLoopbackOrPrivateIP(t.host))
      return Fail(Error::New(fmt::format(
          "nettrell: relay {}: InsecureForTests is allowed only on loopback or private addresses", n.Name)));
    return t;
  }
  return Fail(Error::New(fmt::format("nettrell: DERP region {} has no relay node", region.RegionID)));
}

std::optional<sockaddr_in6> RelayRoutes::AddressFor(const NodePublic& key) {
  base::MutexLock l(mu_);
  auto it = slot_of_.find(key);
  if (it != slot_of_.end()) return wg::RelayAddress(it->second);
  if (key_of_.size() >= kMaxSlots) return std::nullopt;
  key_of_.push_back(key);
  auto slot = static_cast<uint32_t>(key_of_.size());
  slot_of_.emplace(key, slot);
  return wg::RelayAddress(slot);
}

std::optional<NodePublic> RelayRoutes::KeyFor(const sockaddr_in6& addr) {
  if (!wg::IsRelayAddress(addr)) return std::nullopt;
  uint32_t slot = wg::RelaySlot(addr);
  base::MutexLock l(mu_);
  if (slot == 0 || slot > key_of_.size()) return std::nullopt;
  return key_of_[slot - 1];
}

Result<std::unique_ptr<DERPClient>> DERPClient::Open(DERPClientOptions opts) {
  auto target = RelayTarget(opts.region);
  if (!target) return Fail(target.error());
  std::unique_ptr<DERPClient> c(new DERPClient(std::move(opts), *target));
  c->thread_ = std::thread([raw = c.get()] { base::NameThread("derp-read"); raw->Run(); });
  c->writer_ = std::thread([raw = c.get()] { base::NameThread("derp-write"); raw->WriteLoop(); });
  return c;
}

bool DERPClient::Closed() {
  base::MutexLock l(mu_);
  return closed_;
}

DERPClient::~DERPClient() {
  {
    base::MutexLock l(mu_);
    closed_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes the reading thread
    if (dialing_ >= 0) shutdown(dialing_, SHUT_RDWR);  // ends a handshake's wait
    cv_.SignalAll();
  }
  {
    base::MutexLock l(q_mu_);
    q_closed_ = true;
    q_cv_.SignalAll();
  }
  // The writer first: a write it is in gets an error from the shutdown.
  if (writer_.joinable()) writer_.join();
  if (thread_.joinable()) thread_.join();
}

void DERPClient::Log(const std::string& line) const {
  if (opts_.logf) opts_.logf(line);
}

bool DERPClient::WaitConnected(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(mu_);
  while (!connected_.load() && !closed_) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0ms) break;
    cv_.WaitFor(mu_, std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
  }
  return connected_.load();
}

namespace {

// Reads exactly `n` bytes; false at the end of the stream or an error.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, std::span<const uint8_t> d) {
  while (!d.empty()) {
    ssize_t w = send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    d = d.subspan(static_cast<size_t>(w));
  }
  return true;
}

// One frame; false on a broken stream or a frame that does not decode.
bool ReadFrame(int fd, std::vector<uint8_t>& buf, derp::Frame& out) {
  buf.resize(derp::kFrameHeaderSize);
  if (!ReadFull(fd, buf.data(), derp::kFrameHeaderSize)) return false;
  uint32_t len = (uint32_t{buf[1]} << 24) | (uint32_t{buf[2]} << 16) | (uint32_t{buf[3]} << 8) | buf[4];
  if (len > derp::kMaxFramePayload) return false;
  buf.resize(derp::kFrameHeaderSize + len);
  if (!ReadFull(fd, buf.data() + derp::kFrameHeaderSize, len)) return false;
  auto d = derp::DecodeFrame(buf);
  if (!d || !d->frame) return false;
  out = *d->frame;
  return true;
}

void SetTimeout(int fd, int opt, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

}  // namespace

Result<int> DERPClient::Dial() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(target_.port);
  if (int rc = getaddrinfo(target_.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(Error::New(fmt::format("derp: resolving {}: {}", target_.host, gai_strerror(rc))));
  std::optional<Error> last;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) continue;
    int rc = connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Up to 5 s, in slices, so that closing the client need not wait for it.
      int err = ETIMEDOUT, ready = 0;
      for (int slice = 0; slice < 50 && ready == 0 && !Closed(); ++slice) {
        pollfd p{s, POLLOUT, 0};
        ready = poll(&p, 1, 100);
      }
      socklen_t el = sizeof err;
      if (ready == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) rc = 0;
      else errno = err != 0 ? err : ETIMEDOUT;
    }
    if (rc != 0) {
      last = Error::New(fmt::format("derp: connecting to {}: {}", target_.host, std::strerror(errno)));
      close(s);
      continue;
    }
    fd = s;
  }
  freeaddrinfo(res);
  if (fd < 0) return Fail(last.value_or(Error::New("derp: no address to connect to")));
  if (target_.tls) {
    // From here the relay's bytes travel through the pipe's plain end.
    auto plain = TlsClientPipe(fd, {target_.server_name, opts_.tls_ca_file}, [this] { return Closed(); });
    if (!plain) return Fail(plain.error());
    fd = *plain;
  }
  {
    base::MutexLock l(mu_);
    if (closed_) {
      close(fd);
      return Fail(Error::New("derp: closed"));
    }
    dialing_ = fd;  // closing the client ends the handshake's waits
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeout(fd, SO_RCVTIMEO, 5000ms);  // the handshake
  SetTimeout(fd, SO_SNDTIMEO, 5000ms);  // a relay that takes nothing for that long is dropped
  std::vector<uint8_t> buf;
  derp::Frame f;
  auto undial = [this] {
    base::MutexLock l(mu_);
    dialing_ = -1;
  };
  auto fail = [fd, &undial](const std::string& why) {
    undial();  // before the close: the number may be reused at once
    close(fd);
    return Fail(Error::New("derp: " + why));
  };
  if (!ReadFrame(fd, buf, f) || f.type != derp::FrameType::kServerHello) return fail("no server hello");
  auto hello = derp::ParseServerHello(f.payload);
  if (!hello) return fail(hello.error().Text());
  std::vector<uint8_t> out;
  derp::AppendFrame(out, derp::FrameType::kClientInfo, derp::BuildClientInfo(opts_.key, *hello));
  if (!WriteFull(fd, out)) return fail("sending client info failed");
  if (!ReadFrame(fd, buf, f) || f.type != derp::FrameType::kServerOk) return fail("not registered");
  // Keep-alives come every 60 s: a relay silent for three of them is gone.
  SetTimeout(fd, SO_RCVTIMEO, 180000ms);
  undial();
  return fd;
}

void DERPClient::ReadLoop(int fd) {
  // Whole bursts of frames per read: one system call for many datagrams.
  std::vector<uint8_t> buf(derp::kFrameHeaderSize + derp::kMaxFramePayload + (256 << 10));
  size_t have = 0;
  for (;;) {
    ssize_t r = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    have += static_cast<size_t>(r);
    size_t off = 0;
    for (;;) {
      auto d = derp::DecodeFrame(std::span<const uint8_t>(buf.data() + off, have - off));
      if (!d) return;  // a relay that speaks something else: reconnect
      if (!d->frame) break;
      off += d->consumed;
      if (d->frame->type != derp::FrameType::kRecvPacket) continue;  // keep-alives and what later versions add
      auto pk = derp::SplitPacket(d->frame->payload);
      if (pk && opts_.recv) opts_.recv(pk->first, pk->second);
    }
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
}

void DERPClient::Run() {
  auto backoff = 100ms;
  for (;;) {
    {
      base::MutexLock l(mu_);
      if (closed_) return;
    }
    auto fd = Dial();
    if (fd) {
      {
        base::MutexLock l(mu_);
        if (closed_) {
          close(*fd);
          return;
        }
        fd_ = *fd;
        // Counted before anyone waiting can see the connection, so a
        // waiter that wakes on it reads the count that includes it.
        ++connects_;
        connected_.store(true);
        cv_.SignalAll();
      }
      backoff = 100ms;
      Log(fmt::format("derp: connected to region {}", opts_.region.RegionID));
      ReadLoop(*fd);
      {
        base::MutexLock wl(write_mu_);  // no Send is writing to the socket we close
        base::MutexLock l(mu_);
        connected_.store(false);
        fd_ = -1;
        close(*fd);
      }
      Log(fmt::format("derp: connection to region {} lost", opts_.region.RegionID));
    } else {
      Log(fd.error().Text());
    }
    base::MutexLock l(mu_);
    if (closed_) return;
    cv_.WaitFor(mu_, backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 5000ms);
  }
}

base::Status DERPClient::Send(const NodePublic& to, std::span<const uint8_t> datagram) {
  return SendRun(to, datagram, datagram.size());
}

base::Status DERPClient::SendRun(const NodePublic& to, std::span<const uint8_t> run, size_t segment) {
  if (segment > derp::kMaxPacketSize) return Fail(Error::New("derp: datagram too long"));
  if (segment == 0) segment = std::max<size_t>(run.size(), 1);
  if (!connected_.load()) return Fail(Error::New("derp: not connected"));
  size_t frames = run.empty() ? 1 : (run.size() + segment - 1) / segment;
  size_t bytes = run.size() + frames * (derp::kFrameHeaderSize + 32);
  base::MutexLock l(q_mu_);
  if (queue_.size() + bytes > opts_.max_queued_bytes) {
    // Dropped whole, like datagrams a full socket buffer refuses: the
    // tunnel's own protocols resend what matters.
    dropped_ += frames;
    return Ok();
  }
  if (run.empty()) derp::AppendFrame(queue_, derp::FrameType::kSendPacket, to.Raw32(), {});
  for (size_t off = 0; off < run.size(); off += segment)
    derp::AppendFrame(queue_, derp::FrameType::kSendPacket, to.Raw32(),
                      run.subspan(off, std::min(segment, run.size() - off)));
  queued_frames_ += frames;
  if (writing_) return Ok();  // whoever writes now takes these next
  // The stream is idle: write from this thread, sparing the writing
  // thread's wake-up per burst, without ever blocking the caller; what
  // the socket does not take now goes to the writing thread.
  writing_ = true;
  std::vector<uint8_t> batch;
  batch.swap(inline_);
  batch.swap(queue_);  // queue_ keeps the spare buffer's room
  const size_t taken = queued_frames_;
  queued_frames_ = 0;
  size_t done = 0;
  bool lost = false;
  {
    q_mu_.Unlock();
    {
      base::MutexLock wl(write_mu_);
      int fd;
      {
        base::MutexLock ml(mu_);
        fd = fd_;
      }
      lost = fd < 0;
      while (!lost && done < batch.size()) {
        ssize_t w = send(fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          lost = true;
          shutdown(fd, SHUT_RDWR);  // the reading thread reconnects
        }
      }
    }
    q_mu_.Lock();
  }
  if (lost) {
    dropped_ += taken;
  } else if (done < batch.size()) {
    // The rest goes first, ahead of what others queued meanwhile.
    queue_.insert(queue_.begin(), batch.begin() + static_cast<ptrdiff_t>(done), batch.end());
    queued_frames_ += taken;  // counted whole: only drops on loss read it
  }
  batch.clear();
  inline_.swap(batch);
  writing_ = false;
  if (!queue_.empty()) q_cv_.Signal();
  return Ok();
}

void DERPClient::WriteLoop() {
  std::vector<uint8_t> batch;
  for (;;) {
    size_t frames;
    {
      base::MutexLock l(q_mu_);
      while ((queue_.empty() || writing_) && !q_closed_) q_cv_.Wait(q_mu_);
      if (q_closed_) {
        dropped_ += queued_frames_;
        return;
      }
      batch.clear();
      batch.swap(queue_);  // the senders go on filling the other buffer
      frames = queued_frames_;
      queued_frames_ = 0;
      writing_ = true;
    }
    base::MutexLock wl(write_mu_);  // the reading thread closes no socket we write to
    int fd;
    {
      base::MutexLock l(mu_);
      fd = fd_;
    }
    if (fd < 0) {
      dropped_ += frames;  // lost with the connection they were queued for
      continue;
    }
    if (!WriteFull(fd, batch)) {
      dropped_ += frames;
      shutdown(fd, SHUT_RDWR);  // the reading thread reconnects
    }
    if (batch.capacity() > 4 * opts_.max_queued_bytes) std::vector<uint8_t>().swap(batch);  // after a burst
    base::MutexLock l(q_mu_);
    writing_ = false;
  }
}

}  // namespace kivo::nettrell
