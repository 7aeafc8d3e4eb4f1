#include "app/service/internal/server/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "app/service/internal/server/fd_stream.h"
#include "app/service/internal/server/hangup_watch.h"
#include "internal/base/thread_name.h"
#include "internal/peerproc/peerproc.h"

namespace kivo::server {
namespace http = boost::beast::http;

namespace {

// The socket of one connection, shared with the timers that may cut it:
// once `closed` is set the descriptor number may belong to another file.
struct ConnSocket {
  base::Mutex mu;
  int fd GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  explicit ConnSocket(int f) : fd(f) {}
  void Cut() {
    base::MutexLock l(mu);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    base::MutexLock l(mu);
    if (!closed) ::close(fd);
    closed = true;
  }
};

// A limit that cuts the socket when it passes unless stopped first. The
// timer is made once and re-armed, as a connection arms it per request.
class Deadline {
 public:
  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { Stop(); }
  void Arm(runtime::Clock& clock, runtime::Duration d, const std::shared_ptr<ConnSocket>& sock) {
    if (timer_) {
      timer_->Reset(d);
      return;
    }
    std::weak_ptr<ConnSocket> weak = sock;
    timer_ = clock.AfterFunc(d, [weak] {
      if (auto s = weak.lock()) s->Cut();
    });
  }
  void Stop() {
    if (timer_) timer_->Stop();
  }

 private:
  std::shared_ptr<runtime::Timer> timer_;
};

// The idle limit of a connection. Arming and stopping a timer around every
// request cost a keep-alive connection more than many of its requests (each
// takes the clock's timer lock and may move its kernel timer), so the timer
// is armed once and a request only stamps when the connection went quiet,
// or that it is busy. When the timer falls due it reads the stamp: a
// connection quiet for the whole limit is cut, one quiet for less is looked
// at again when its limit would pass, and a busy one leaves the timer parked
// (no wake-ups beside a long stream) until its request ends and re-arms it.
class IdleLimit {
 public:
  IdleLimit(runtime::Clock& clock, runtime::Duration limit, const std::shared_ptr<ConnSocket>& sock)
      : state_(std::make_shared<State>(clock, limit, sock)) {
    std::weak_ptr<State> weak = state_;
    base::MutexLock l(state_->mu);
    // Under the lock: a timer that falls due at once waits in Rearm until
    // its handle is here.
    state_->timer = clock.AfterFunc(limit, [weak] {
      if (auto s = weak.lock()) s->Due();
    });
  }
  IdleLimit(const IdleLimit&) = delete;
  IdleLimit& operator=(const IdleLimit&) = delete;
  ~IdleLimit() { Stop(); }

  // The connection waits for its next request from now on (as it does
  // from its start).
  void Quiet() {
    if (state_->stamp.exchange(state_->NowNs(), std::memory_order_relaxed) == kParked) {
      state_->Rearm(state_->limit);
    }
  }
  // A request is read or served: only a Quiet ends it.
  void Busy() { state_->stamp.store(kBusy, std::memory_order_relaxed); }
  // Since when (nanoseconds of the clock) the connection waits for its next
  // request; nothing while a request is read or served.
  std::optional<int64_t> QuietSince() const {
    const int64_t s = state_->stamp.load(std::memory_order_relaxed);
    if (s == kBusy || s == kParked) return std::nullopt;
    return s;
  }
  void Stop() {
    base::MutexLock l(state_->mu);
    state_->stopped = true;
    if (state_->timer) state_->timer->Stop();
  }

 private:
  static constexpr int64_t kBusy = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kParked = kBusy + 1;  // busy, and its timer not armed

  struct State {
    State(runtime::Clock& c, runtime::Duration d, const std::shared_ptr<ConnSocket>& s)
        : clock(c), limit(d), sock(s), stamp(NowNs()) {}
    int64_t NowNs() const {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
    }
    void Rearm(runtime::Duration d) {
      base::MutexLock l(mu);
      if (!stopped && timer) timer->Reset(d);
    }
    void Due() {
      int64_t s = stamp.load(std::memory_order_relaxed);
      while (s == kBusy) {
        // A request that ends meanwhile changes the stamp: look at it again.
        if (stamp.compare_exchange_weak(s, kParked, std::memory_order_relaxed)) return;
      }
      if (s == kParked) return;
      // The stamp is wall-clock time: one set back reads as quiet from now.
      const auto quiet = std::max(runtime::Duration(NowNs() - s), runtime::Duration::zero());
      if (quiet < limit) return Rearm(limit - quiet);
      if (auto k = sock.lock()) k->Cut();
    }

    runtime::Clock& clock;
    const runtime::Duration limit;
    const std::weak_ptr<ConnSocket> sock;
    // Nanoseconds of clock.Now() since the connection went quiet, or kBusy
    // or kParked.
    std::atomic<int64_t> stamp;
    base::Mutex mu;
    std::shared_ptr<runtime::Timer> timer GUARDED_BY(mu);
    bool stopped GUARDED_BY(mu) = false;
  };
  const std::shared_ptr<State> state_;
};

// Writes what the socket takes now of `a` then `b`, without waiting;
// returns how many bytes went, or nothing when the connection failed. A
// descriptor that is not a socket takes nothing here (its write waits for
// the connection's thread).
std::optional<size_t> WriteWithoutWaiting(int fd, std::string_view a, std::string_view b) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                           iovec{const_cast<char*>(b.data()), b.size()}};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK) return size_t{0};
    return std::nullopt;
  }
}

bool WriteAll(int fd, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  FdStream s(fd);
  std::array<boost::asio::const_buffer, 3> bufs{boost::asio::buffer(a.data(), a.size()),
                                                boost::asio::buffer(b.data(), b.size()),
                                                boost::asio::buffer(c.data(), c.size())};
  size_t total = a.size() + b.size() + c.size(), done = 0;
  while (done < total) {
    // Skip what was written already.
    size_t skip = done;
    std::array<boost::asio::const_buffer, 3> rest = bufs;
    for (auto& r : rest) {
      size_t cut = std::min(skip, r.size());
      r += cut;
      skip -= cut;
    }
    boost::system::error_code ec;
    size_t n = s.write_some(rest, ec);
    if (ec || n == 0) return false;
    done += n;
  }
  return true;
}

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

class ConnWriter final : public ResponseWriter {
 public:
  // `body_pending(whole)` tells whether the request still has body bytes
  // the route did not read when the reply's header goes out; `whole` says
  // the reply is the whole answer (Send), after which the route reads
  // nothing more.
  ConnWriter(std::shared_ptr<ConnSocket> sock, int fd, runtime::Clock& clock, bool keep_alive,
             bool head, std::function<bool(bool whole)> body_pending)
      : sock_(std::move(sock)),
        fd_(fd),
        clock_(clock),
        keep_alive_(keep_alive),
        head_(head),
        body_pending_(std::move(body_pending)) {}

  Fields& headers() override { return headers_; }
  bool Send(int status, std::string_view body) override {
    if (started_) return false;
    started_ = true;
    std::string head = Head(status, true);
    head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    std::string_view payload = head_ ? std::string_view() : body;
    complete_ = true;
    if (write_all_later_) {
      rest_.assign(head).append(payload);
      return true;
    }
    if (!write_rest_later_) {
      ok_ = WriteAll(fd_, head, payload);
      return ok_;
    }
    auto sent = WriteWithoutWaiting(fd_, head, payload);
    if (!sent) {
      ok_ = false;
      return false;
    }
    // Keeps only what the socket did not take.
    if (*sent < head.size()) {
      rest_.assign(head, *sent).append(payload);
    } else {
      rest_.assign(payload.substr(*sent - head.size()));
    }
    return true;
  }
  bool StartStream(int status, std::optional<uint64_t> length) override {
    if (started_) return false;
    started_ = true;
    std::string head = Head(status, false);
    if (length) {
      head += fmt::format("Content-Length: {}\r\n", *length);
      remaining_ = *length;
    } else {
      head += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
    }
    head += "\r\n";
    ok_ = WriteAll(fd_, head);
    return ok_;
  }
  bool Write(std::string_view data) override {
    if (!started_ || !ok_ || complete_) return false;
    if (data.empty()) return true;
    if (chunked_) {
      std::string size = fmt::format("{:x}\r\n", data.size());
      ok_ = WriteAll(fd_, size, data, "\r\n");
    } else {
      if (data.size() > remaining_) {
        ok_ = false;
        return false;
      }
      ok_ = WriteAll(fd_, data);
      remaining_ -= data.size();
    }
    return ok_;
  }
  bool Finish(const std::vector<std::pair<std::string, std::string>>& trailers) override {
    if (!started_ || complete_) return ok_;
    complete_ = true;
    if (!ok_) return false;
    if (chunked_) {
      std::string tail = "0\r\n";
      for (const auto& [k, v] : trailers) tail += k + ": " + v + "\r\n";
      tail += "\r\n";
      ok_ = WriteAll(fd_, tail);
    } else if (remaining_ != 0) {
      ok_ = false;  // a short body: the connection cannot carry another reply
    }
    return ok_;
  }
  void CloseAfter() override { keep_alive_ = false; }
  void WriteRestLater() override { write_rest_later_ = true; }
  void WriteAllLater() override { write_all_later_ = true; }
  // Writes what a reply left for this thread (WriteRestLater,
  // WriteAllLater), waiting for the client as any write does.
  void WriteRest() {
    if (rest_.empty()) return;
    ok_ = ok_ && WriteAll(fd_, rest_);
    rest_.clear();
  }
  void SetWriteDeadline(runtime::Duration d) override {
    if (d <= runtime::Duration::zero()) {
      write_deadline_.Stop();
    } else {
      write_deadline_.Arm(clock_, d, sock_);
    }
  }
  bool started() const override { return started_; }
  int ChunkedStreamFd() const override { return started_ && chunked_ && ok_ && !complete_ ? fd_ : -1; }

  // The connection may carry another request.
  bool Reusable() const { return keep_alive_ && ok_ && complete_; }

 private:
  std::string Head(int status, bool whole) {
    // A reply given before the body was read (a refusal: 429, 413, a bad
    // header) ends the connection, since the unread bytes cannot be told
    // from the next request: say so, so the client does not try to reuse it.
    if (keep_alive_ && body_pending_ && body_pending_(whole)) keep_alive_ = false;
    std::string h = StatusLine(status);
    for (const auto& f : headers_) {
      auto n = f.name_string();
      auto v = f.value();
      h.append(n.data(), n.size()).append(": ").append(v.data(), v.size()).append("\r\n");
    }
    if (!keep_alive_) h += "Connection: close\r\n";
    return h;
  }

  std::shared_ptr<ConnSocket> sock_;
  int fd_;
  runtime::Clock& clock_;
  bool keep_alive_;
  bool head_;
  Fields headers_;
  std::function<bool(bool)> body_pending_;
  bool started_ = false, complete_ = false, ok_ = true, chunked_ = false;
  bool write_rest_later_ = false, write_all_later_ = false;
  std::string rest_;  // of a whole reply, for WriteRest
  uint64_t remaining_ = 0;
  Deadline write_deadline_;
};

// Reads the body of the request whose header `hp` holds, on demand.
class ConnBody final : public BodySource {
 public:
  ConnBody(FdStream& s, boost::beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
           Deadline& request_deadline, bool expect_continue)
      : s_(s), buf_(buf), hp_(hp), deadline_(request_deadline), expect_continue_(expect_continue) {}

  Result<std::string> ReadBody(size_t cap) override {
    if (read_) return Fail(Error::New("request body already read"));
    read_ = true;
    if (hp_.is_done()) {
      deadline_.Stop();
      consumed_ = true;
      return std::string();
    }
    // A declared length past the cap is refused before anything is read.
    if (auto len = hp_.content_length(); len && *len > cap) {
      return TooLarge(cap);
    }
    if (expect_continue_ && !WriteAll(s_.fd(), "HTTP/1.1 100 Continue\r\n\r\n")) {
      return Fail(Error::New("connection lost"));
    }
    http::request_parser<http::string_body> bp(std::move(hp_));
    bp.body_limit(cap);
    boost::system::error_code ec;
    http::read(s_, buf_, bp, ec);
    deadline_.Stop();
    if (ec == http::error::body_limit) return TooLarge(cap);
    if (ec) return Fail(Error::New("request body: " + ec.message()));
    consumed_ = true;
    return std::move(bp.get().body());
  }

  Result<size_t> ReadSome(std::span<char> out, size_t cap) override {
    if (!stream_) {
      if (read_) return Fail(Error::New("request body already read"));
      read_ = true;
      if (hp_.is_done()) {
        deadline_.Stop();
        consumed_ = true;
        return size_t{0};
      }
      if (auto len = hp_.content_length(); len && *len > cap) return TooLarge(cap);
      if (expect_continue_ && !WriteAll(s_.fd(), "HTTP/1.1 100 Continue\r\n\r\n")) {
        return Fail(Error::New("connection lost"));
      }
      stream_.emplace(std::move(hp_));
      stream_->body_limit(cap);
      cap_ = cap;
    }
    if (stream_->is_done() || out.empty()) {
      if (stream_->is_done()) {
        deadline_.Stop();
        consumed_ = true;
      }
      return size_t{0};
    }
    auto& body = stream_->get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    http::read(s_, buf_, *stream_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return TooLarge(cap_);
    if (ec) return Fail(Error::New("request body: " + ec.message()));
    size_t n = out.size() - body.size;
    if (stream_->is_done()) {
      deadline_.Stop();
      consumed_ = true;
    }
    return n;
  }

  // The body was read to its end (or there was none).
  bool consumed() const { return consumed_ || (!read_ && hp_.is_done()); }

  // A body the route left unread that came whole with its header (its
  // declared length already buffered) is dropped, so an answer given
  // without reading it (a refusal) keeps the connection: the next request
  // starts right after it. A body still on its way, chunked, or awaiting
  // "100 Continue" is left, and the connection ends as before. True when
  // nothing of the body is left unread.
  bool DropBuffered() {
    if (consumed()) return true;
    if (read_ || expect_continue_ || hp_.chunked()) return false;
    const auto len = hp_.content_length();
    if (!len || buf_.size() < *len) return false;
    buf_.consume(static_cast<size_t>(*len));
    read_ = consumed_ = true;
    deadline_.Stop();
    return true;
  }

 private:
  static std::unexpected<Error> TooLarge(size_t cap) {
    return Fail(Error::Of(kBodyTooLarge).Wrap(fmt::format("request body exceeds {} bytes", cap)));
  }

  FdStream& s_;
  boost::beast::flat_buffer& buf_;
  http::request_parser<http::empty_body>& hp_;
  Deadline& deadline_;
  bool expect_continue_;
  bool read_ = false, consumed_ = false;
  std::optional<http::request_parser<http::buffer_body>> stream_;
  size_t cap_ = 0;
};

bool SamePeerUid(int fd) {
  auto c = peerproc::PeerCredentials(fd);
  return c && c->uid == ::geteuid();
}

// The peer's process id on a Unix socket; 0 on any other.
int PeerPid(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_UNIX) return 0;
  auto c = peerproc::PeerCredentials(fd);
  return c ? static_cast<int>(c->pid) : 0;
}

// How many connections past the bound may still be ending after they were
// closed to make room. They end at once (each was waiting to read), but a
// burst on a loaded machine can get ahead of their threads.
constexpr size_t kEvictionMargin = 16;
// How long the acceptor waits for those to end before it turns a newcomer away.
constexpr auto kEvictionWait = std::chrono::seconds(1);
// Connections turned away that are still being read to their end, and for
// how long at most.
constexpr size_t kRefusedKept = 64;
constexpr auto kRefusedLinger = std::chrono::seconds(1);

// The whole answer to a connection turned away at the bound.
const std::string& RefusalReply() {
  static const std::string reply = [] {
    const std::string body = R"({"error":"too many connections","reason":"unavailable"})"
                             "\n";
    return StatusLine(503) +
           fmt::format("Content-Type: application/json\r\nConnection: close\r\nContent-Length: {}\r\n\r\n",
                       body.size()) +
           body;
  }();
  return reply;
}

// Reads and drops what the peer sent, without waiting and at most 64 KiB
// at a time (a client that keeps sending must not hold the acceptor);
// false once the connection has ended (or failed).
bool DropPending(int fd) {
  std::array<char, 4096> scratch;
  for (int reads = 0; reads < 16;) {
    ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ++reads;
  }
  return true;
}

// The bytes a peer sent that nobody read yet: a connection with some is about
// to start a request, not idle.
bool HasPending(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Connections turned away at the bound. Each has its answer and our side is
// shut for writing; what the client still sends is read and dropped until it
// hangs up or a short limit passes, because closing a socket with unread
// bytes resets the connection and the client could lose the answer.
class RefusedConns {
 public:
  ~RefusedConns() {
    for (const auto& r : conns_) ::close(r.fd);
  }
  bool empty() const { return conns_.empty(); }
  // Answers `fd` and takes it.
  void Add(int fd) noexcept {
    (void)WriteWithoutWaiting(fd, RefusalReply(), {});
    ::shutdown(fd, SHUT_WR);
    if (!DropPending(fd)) {
      ::close(fd);
      return;
    }
    if (conns_.size() >= kRefusedKept) {
      ::close(conns_.front().fd);
      conns_.pop_front();
    }
    try {
      conns_.push_back({fd, std::chrono::steady_clock::now() + kRefusedLinger});
    } catch (...) {
      ::close(fd);
    }
  }
  // Waits until the listening socket `listen_fd` has a connection or one of
  // these needs reading or closing, and does that; true when the listening
  // socket is ready.
  bool Poll(int listen_fd) {
    std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
    for (const auto& r : conns_) fds.push_back({r.fd, POLLIN, 0});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(conns_.front().until -
                                                                      std::chrono::steady_clock::now());
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0) + 1));
    if (n < 0) return false;
    const auto now = std::chrono::steady_clock::now();
    std::deque<Entry> kept;
    for (size_t i = 0; i < conns_.size(); ++i) {
      const Entry& r = conns_[i];
      const bool ended = fds[i + 1].revents != 0 && !DropPending(r.fd);
      if (ended || now >= r.until) {
        ::close(r.fd);
      } else {
        kept.push_back(r);
      }
    }
    conns_ = std::move(kept);
    return fds[0].revents != 0;
  }

 private:
  struct Entry {
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  std::deque<Entry> conns_;
};

}  // namespace

// A served connection: what its thread and the acceptor share.
struct HttpServer::Conn {
  Conn(int f, runtime::Clock& clock, runtime::Duration idle_limit)
      : fd(f), sock(std::make_shared<ConnSocket>(f)), idle(clock, idle_limit, sock) {}
  const int fd;
  const std::shared_ptr<ConnSocket> sock;
  IdleLimit idle;
  bool evicted = false;  // under the server's mu_
};

HttpServer::HttpServer(int listen_fd, Handler handler, HttpServerOptions opts)
    : listen_fd_(listen_fd),
      handler_(std::move(handler)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : runtime::SystemClock()),
      hangups_(std::make_unique<HangupWatch>()),
      ctx_(runtime::Context::Background()) {
  auto [ctx, cancel] = runtime::Context::WithCancel(opts_.base);
  ctx_ = ctx;
  cancel_ = cancel;
}

HttpServer::~HttpServer() {
  Close();
  ::close(listen_fd_);
}

void HttpServer::Start() {
  base::MutexLock l(mu_);
  if (closed_ || acceptor_.joinable()) return;
  acceptor_ = std::thread([this] {
    base::NameThread("http-accept");
    // AcceptLoop returns when the server closes; what it throws (no memory)
    // costs the connection in hand, and accepting goes on.
    for (;;) {
      try {
        AcceptLoop();
        return;
      } catch (...) {
      }
    }
  });
}

size_t HttpServer::Connections() const {
  base::MutexLock l(mu_);
  return conns_.size();
}

void HttpServer::Close() {
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (const auto& [fd, c] : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  conns_cv_.SignalAll();
  cancel_();
  if (acceptor_.joinable()) acceptor_.join();
  conns_wg_.Wait();
}

HttpServer::Admission HttpServer::Admit(const std::shared_ptr<Conn>& c) {
  base::MutexLock l(mu_);
  if (closed_) return Admission::kClosed;
  const size_t cap = opts_.max_connections;
  if (cap != 0 && conns_.size() - evicting_ >= cap) {
    // Make room: close the connection that has waited longest for its next
    // request. One whose next request is already here is not idle.
    std::set<int> passed;
    for (;;) {
      Conn* oldest = nullptr;
      int64_t since = 0;
      for (const auto& [fd, other] : conns_) {
        if (other->evicted || passed.count(fd) != 0) continue;
        auto q = other->idle.QuietSince();
        if (q && (oldest == nullptr || *q < since)) {
          oldest = other.get();
          since = *q;
        }
      }
      if (oldest == nullptr) return Admission::kRefuse;
      if (HasPending(oldest->fd)) {
        passed.insert(oldest->fd);
        continue;
      }
      oldest->evicted = true;
      ++evicting_;
      oldest->sock->Cut();
      break;
    }
    const auto until = std::chrono::steady_clock::now() + kEvictionWait;
    while (!closed_ && conns_.size() >= cap + kEvictionMargin) {
      if (!conns_cv_.WaitUntil(mu_, until) && conns_.size() >= cap + kEvictionMargin) return Admission::kRefuse;
    }
    if (closed_) return Admission::kClosed;
  }
  conns_.emplace(c->fd, c);
  return Admission::kServe;
}

void HttpServer::Forget(int fd) {
  {
    base::MutexLock l(mu_);
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    if (it->second->evicted) --evicting_;
    conns_.erase(it);
  }
  conns_cv_.SignalAll();
}

void HttpServer::AcceptLoop() {
  RefusedConns refused;
  for (;;) {
    if (!refused.empty() && !refused.Poll(listen_fd_)) {
      base::MutexLock l(mu_);
      if (closed_) return;
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int err = errno;
      {
        base::MutexLock l(mu_);
        if (closed_) return;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: back off briefly instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    // Replies go out in a few writes (header, body pieces); without this a
    // TCP peer's delayed acknowledgement holds each small reply back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts_.require_same_uid && !SamePeerUid(fd)) {
      ::close(fd);
      continue;
    }
    // A fault here (no memory, no thread to be had) costs this connection,
    // never the acceptor.
    std::shared_ptr<Conn> c;
    Admission admission = Admission::kRefuse;
    try {
      c = std::make_shared<Conn>(fd, clock_, opts_.idle_timeout);
      admission = Admit(c);
    } catch (...) {
      Forget(fd);
      ::close(fd);
      continue;
    }
    if (admission == Admission::kClosed) {
      ::close(fd);
      return;
    }
    if (admission == Admission::kRefuse) {
      refused.Add(fd);
      continue;
    }
    conns_wg_.Add();
    try {
      // Counted in conns_wg_: Close shuts every connection down and waits for the count.
      std::thread([this, c] {
        base::NameThread("http-conn");
        try {
          ServeConn(c);
        } catch (...) {
          // ServeConn's guard has let the connection go; the service goes on.
        }
        conns_wg_.Done();
      }).detach();
    } catch (...) {
      conns_wg_.Done();
      Forget(fd);
      refused.Add(fd);
    }
  }
}

// Closing a socket whose receive queue still holds the client's body
// resets the connection (TCP), and a client still sending sees a broken
// pipe, often before it read the reply, which is then lost. So the reply
// is finished first: our side is shut for writing (the client reads the
// reply, then the end), and what the client still sends is read and
// dropped until it closes its side, up to a bound in bytes (above every
// route's body cap) and in time (the request limit).
namespace {
void Linger(int fd, FdStream& s, const std::shared_ptr<ConnSocket>& sock, runtime::Clock& clock,
            runtime::Duration bound, const runtime::Context& ctx) {
  constexpr size_t kLingerBytes = size_t{128} << 20;
  ::shutdown(fd, SHUT_WR);
  Deadline limit;
  limit.Arm(clock, bound, sock);
  std::array<char, 64 << 10> scratch;
  size_t dropped = 0;
  while (dropped < kLingerBytes && !ctx.Done()) {
    boost::system::error_code ec;
    size_t n = s.read_some(boost::asio::buffer(scratch), ec);
    if (ec || n == 0) break;
    dropped += n;
  }
  limit.Stop();
}
}  // namespace

void HttpServer::ServeConn(const std::shared_ptr<Conn>& c) {
  const int fd = c->fd;
  const std::shared_ptr<ConnSocket>& sock = c->sock;
  IdleLimit& idle = c->idle;
  const uint64_t watch = hangups_->Watch(fd);
  // Each request's context hangs from the connection's, not from the
  // server's: every connection thread registering and dropping a request on
  // that one context queued them all on its lock, and a thread that waits
  // for it waits again for a core when it is let go.
  auto [conn_ctx, conn_cancel] = runtime::Context::WithCancel(ctx_);
  // However the connection ends, a fault included, it leaves the server's
  // books and its descriptor is closed.
  struct End {
    HttpServer& srv;
    const std::shared_ptr<Conn>& c;
    uint64_t watch;
    runtime::CancelFunc& cancel;
    ~End() {
      srv.hangups_->Unwatch(c->fd, watch);
      cancel();
      c->idle.Stop();
      srv.Forget(c->fd);
      c->sock->Close();
    }
  } end{*this, c, watch, conn_cancel};
  FdStream s(fd);
  boost::beast::flat_buffer buf;
  Deadline header, request;
  const int peer_pid = PeerPid(fd);
  for (;;) {
    if (ctx_.Done()) break;
    // Wait for the first byte of the next request under the idle limit
    // (quiet since the connection came or its last answer went).
    if (buf.size() == 0) {
      boost::system::error_code ec;
      size_t n = s.read_some(buf.prepare(4096), ec);
      idle.Busy();
      if (ec || n == 0) break;
      buf.commit(n);
    }
    // A header that arrived whole needs no header limit, and a request
    // without a body none for its body: most requests arm no timer here.
    bool header_in = std::string_view(static_cast<const char*>(buf.data().data()), buf.size())
                         .find("\r\n\r\n") != std::string_view::npos;
    if (!header_in) {
      header.Arm(clock_, opts_.header_timeout, sock);
      request.Arm(clock_, opts_.request_timeout, sock);
    }
    http::request_parser<http::empty_body> hp;
    hp.header_limit(static_cast<uint32_t>(opts_.max_header_bytes));
    hp.body_limit(boost::none);  // each route reads its body under its own cap
    boost::system::error_code ec;
    http::read_header(s, buf, hp, ec);
    header.Stop();
    if (ec) {
      request.Stop();
      if (ec == http::error::header_limit) {
        WriteAll(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                     "Content-Length: 0\r\n\r\n");
      } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof) {
        WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      }
      break;
    }
    auto& h = hp.get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    size_t qpos = req.target.find('?');
    req.path = req.target.substr(0, qpos);
    if (qpos != std::string::npos) req.query = req.target.substr(qpos + 1);
    for (const auto& f : h) req.headers.insert(f.name_string(), f.value());
    req.has_body = !hp.is_done();
    if (!req.has_body) {
      request.Stop();
    } else if (header_in) {
      request.Arm(clock_, opts_.request_timeout, sock);
    }
    bool expect_continue = false;
    if (auto it = h.find(http::field::expect); it != h.end()) {
      expect_continue = boost::beast::iequals(it->value(), "100-continue");
    }
    ConnBody body(s, buf, hp, request, expect_continue);
    req.body = &body;
    req.peer_pid = peer_pid;
    auto [rctx, rcancel] = runtime::Context::WithCancel(conn_ctx);
    req.ctx = rctx;
    ConnWriter w(sock, fd, clock_, h.keep_alive(), req.method == "HEAD",
                 [&body](bool whole) { return whole ? !body.DropBuffered() : !body.consumed(); });
    hangups_->Arm(watch, rcancel);
    try {
      handler_(req, w);
      if (!w.started()) w.Send(500, "");
    } catch (...) {
      // A handler fault (of any type) costs its connection only; an answer
      // given before it still goes out whole.
      if (!w.started()) {
        w.CloseAfter();
        w.Send(500, "");
      }
      w.WriteRest();
      hangups_->Disarm(watch);
      rcancel();
      break;
    }
    hangups_->Disarm(watch);
    rcancel();
    request.Stop();
    w.WriteRest();
    w.Finish({});
    // An unread body would be taken for the next request: close instead,
    // but only once the client has the answer (see Linger).
    if (!body.consumed()) {
      Linger(fd, s, sock, clock_, opts_.request_timeout, ctx_);
      break;
    }
    if (!w.Reusable()) break;
    // A request already read in part is busy still.
    if (buf.size() == 0) idle.Quiet();
  }
}

}  // namespace kivo::server
