#include "internal/textutil/utf8.h"
#include "internal/base/thread_name.h"
#include "internal/localapi/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "internal/base/mutex.h"

namespace kivo::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;
using Parser = http::response_parser<http::buffer_body>;

struct Conn {
  explicit Conn(asio::io_context& ioc) : sock(ioc) {}
  Socket sock;
  beast::flat_buffer buf;
  bool reused = false;
};

struct Pool {
  // Asio's reactor, which every socket here needs, takes descriptors of its
  // own when the first socket is made: take them with the client, not in
  // its first call, so that a process short of descriptors later gets each
  // call's failure as a value. What fails here is tried again by that call.
  Pool() {
    try {
      Socket warm(ioc);
    } catch (...) {
    }
  }
  std::string path;
  size_t max_idle = 8;
  asio::io_context ioc;  // never run: every socket operation here is synchronous
  base::Mutex mu;
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);

  void Put(std::unique_ptr<Conn> c) {
    if (c->buf.size() != 0) return;  // stray bytes after a reply: not reusable
    c->reused = true;
    base::MutexLock l(mu);
    if (idle.size() < max_idle) idle.push_back(std::move(c));
  }
  std::unique_ptr<Conn> Take() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        base::MutexLock l(mu);
        if (idle.empty()) return nullptr;
        c = std::move(idle.back());
        idle.pop_back();
      }
      // A service that closed the idle connection (or wrote to it unasked)
      // makes it useless; find out before a request is lost on it.
      char b;
      ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c;
    }
  }
};

// Shuts the socket down when the context ends, which wakes any blocking
// read or write on it. Destroy before the socket.
class CancelHook {
 public:
  CancelHook(const runtime::Context& ctx, int fd)
      : reg_(ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); })) {}

 private:
  runtime::Context::Registration reg_;
};

Error FromBeast(const beast::error_code& ec, std::string_view what) {
  return Error::New(fmt::format("{}: {}", what, ec.message()));
}

class UnixResponse final : public Response {
 public:
  UnixResponse(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<Parser> p,
               runtime::Context ctx, bool poolable)
      : pool_(std::move(pool)), ctx_(std::move(ctx)), conn_(std::move(conn)), p_(std::move(p)),
        poolable_(poolable) {
    hook_ = std::make_unique<CancelHook>(ctx_, conn_->sock.native_handle());
    const auto& msg = p_->get();
    status_ = static_cast<int>(msg.result_int());
    reason_ = std::string(msg.reason());
    for (const auto& f : msg) {
      fields_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    header_count_ = fields_.size();
    if (auto len = p_->content_length()) content_length_ = static_cast<int64_t>(*len);
    if (p_->is_done()) {
      Finish();
    } else if (content_length_ > 0 && !p_->chunked()) {
      // A body of declared length is read straight into the caller's
      // buffer, without passing through the parser.
      remaining_ = content_length_;
    }
  }
  ~UnixResponse() override { Close(); }

  Result<size_t> Read(char* dst, size_t n) override {
    if (ended_) return size_t{0};
    if (!conn_) return Fail(Error::New("read on a closed reply body"));
    if (n == 0) return size_t{0};
    if (remaining_ >= 0) return ReadDirect(dst, n);
    for (;;) {
      if (p_->is_done()) {
        Finish();
        return size_t{0};
      }
      auto& body = p_->get().body();
      body.data = dst;
      body.size = n;
      beast::error_code ec;
      http::read_some(conn_->sock, conn_->buf, *p_, ec);
      size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        Drop();
        if (ctx_.Done()) return Fail(*ctx_.Err());
        if (ec == http::error::partial_message || ec == http::error::end_of_stream) {
          return Fail(Error::New("unexpected EOF"));
        }
        return Fail(FromBeast(ec, "read reply body"));
      }
      if (got > 0) {
        if (p_->is_done()) Finish();
        return got;
      }
    }
  }

  std::optional<std::string> Trailer(std::string_view name) const override {
    for (size_t i = header_count_; i < trailers_.size(); ++i) {
      if (textutil::EqualFoldAscii(trailers_[i].first, name)) return trailers_[i].second;
    }
    return std::nullopt;
  }

  Result<size_t> ReadDirect(char* dst, size_t n) {
    if (remaining_ == 0) {
      Finish();
      return size_t{0};
    }
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_));
    size_t got = 0;
    if (conn_->buf.size() > 0) {
      got = asio::buffer_copy(asio::buffer(dst, n), conn_->buf.data());
      conn_->buf.consume(got);
    } else {
      beast::error_code ec;
      got = conn_->sock.read_some(asio::buffer(dst, n), ec);
      if (ec) {
        Drop();
        if (ctx_.Done()) return Fail(*ctx_.Err());
        if (ec == asio::error::eof) return Fail(Error::New("unexpected EOF"));
        return Fail(FromBeast(ec, "read reply body"));
      }
    }
    remaining_ -= static_cast<int64_t>(got);
    if (remaining_ == 0) Finish();
    return got;
  }

  void Interrupt() override {
    base::MutexLock l(conn_mu_);
    interrupted_ = true;
    if (conn_) ::shutdown(conn_->sock.native_handle(), SHUT_RDWR);
  }

  void Close() override {
    if (!conn_) return;
    if (!ended_) {
      // Reading a small remainder keeps the connection for reuse; a reply
      // that goes on is cut instead.
      char scratch[4096];
      size_t budget = 4096;
      while (!ended_ && budget > 0) {
        if (!(content_length_ >= 0 && content_length_ <= 4096) && remaining_ != 0) break;
        auto r = Read(scratch, sizeof scratch);
        if (!r || *r == 0) break;
        budget -= std::min(budget, *r);
      }
    }
    if (conn_) Drop();
  }

 private:
  void Finish() {
    ended_ = true;
    trailers_.clear();
    for (const auto& f : p_->get()) {
      trailers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    hook_.reset();
    std::unique_ptr<Conn> conn;
    bool keep;
    {
      base::MutexLock l(conn_mu_);
      keep = poolable_ && p_->keep_alive() && !ctx_.Done() && !interrupted_;
      conn = std::move(conn_);
    }
    if (keep) pool_->Put(std::move(conn));
    p_.reset();
  }
  void Drop() {
    hook_.reset();
    std::unique_ptr<Conn> conn;
    {
      base::MutexLock l(conn_mu_);
      conn = std::move(conn_);
    }
    if (conn) {
      beast::error_code ec;
      conn->sock.close(ec);
    }
    ended_ = true;
  }

  std::shared_ptr<Pool> pool_;
  runtime::Context ctx_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> p_;
  std::unique_ptr<CancelHook> hook_;
  bool poolable_;
  bool ended_ = false;
  size_t header_count_ = 0;
  int64_t remaining_ = -1;  // body bytes still to read directly; -1: via the parser
  // Orders Interrupt (any thread) against the release of the connection.
  // conn_ changes only under it; its owner may read it without.
  base::Mutex conn_mu_;
  bool interrupted_ GUARDED_BY(conn_mu_) = false;

  std::vector<std::pair<std::string, std::string>> trailers_;
};

bool Idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS";
}

std::string Serialize(const Request& req) {
  std::string out;
  out.reserve(128 + req.target.size() + (req.body ? req.body->size() : 0));
  out.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\nHost: kivo\r\n");
  for (const auto& [k, v] : req.headers) out.append(k).append(": ").append(v).append("\r\n");
  if (req.body) {
    out.append("Content-Length: ").append(std::to_string(req.body->size())).append("\r\n");
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.append("Content-Length: 0\r\n");
  }
  if (req.own_connection) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (req.body) out.append(*req.body);
  return out;
}

class UnixTransport final : public Transport {
 public:
  explicit UnixTransport(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Result<std::unique_ptr<Response>> RoundTrip(const runtime::Context& ctx,
                                              const Request& req) override {
    // Asio reports what it cannot get by throwing: the descriptors of its
    // reactor, made with the first socket, when the process has none left;
    // memory. The caller gets a failed call, as for any other failure.
    try {
      return Exchange(ctx, req);
    } catch (const std::exception& e) {
      return Fail(Error::New(fmt::format("local api request: {}", e.what())));
    } catch (...) {
      return Fail(Error::New("local api request failed"));
    }
  }

 private:
  Result<std::unique_ptr<Response>> Exchange(const runtime::Context& ctx, const Request& req) {
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string wire = Serialize(req);
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> conn = req.own_connection || attempt > 0 ? nullptr : pool_->Take();
      if (!conn) {
        conn = std::make_unique<Conn>(pool_->ioc);
        beast::error_code ec;
        // A socket this process cannot have says nothing of the service.
        conn->sock.open(asio::local::stream_protocol(), ec);
        if (ec) return Fail(Error::New(fmt::format("local api request: no socket: {}", ec.message())));
        conn->sock.connect(asio::local::stream_protocol::endpoint(pool_->path), ec);
        if (ec) {
          if (ctx.Done()) return Fail(*ctx.Err());
          return Fail(Error::New(fmt::format("dial unix {}: {}", pool_->path, ec.message()))
                          .WithCause(Error::Of(kDialFailed)));
        }
      }
      bool reused = conn->reused;
      bool got_bytes = false;
      auto parser = std::make_unique<Parser>();
      parser->header_limit(kMaxHeaderBytes);
      parser->body_limit(boost::none);
      beast::error_code ec;
      {
        CancelHook hook(ctx, conn->sock.native_handle());
        asio::write(conn->sock, asio::buffer(wire), ec);
        if (!ec) {
          http::read_header(conn->sock, conn->buf, *parser, ec);
          got_bytes = parser->got_some() || conn->buf.size() > 0;
          // Informational replies (100 Continue and the like) precede the
          // real one; skip a bounded number of them.
          for (int skipped = 0; !ec && skipped < 8; ++skipped) {
            unsigned code = parser->get().result_int();
            if (code < 100 || code >= 200 || code == 101) break;
            parser = std::make_unique<Parser>();
            parser->header_limit(kMaxHeaderBytes);
            parser->body_limit(boost::none);
            http::read_header(conn->sock, conn->buf, *parser, ec);
          }
        }
      }
      if (ec) {
        beast::error_code ignore;
        conn->sock.close(ignore);
        if (ctx.Done()) return Fail(*ctx.Err());
        if (reused && !got_bytes && attempt == 0 && Idempotent(req.method)) continue;
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
          return Fail(Error::New("the service closed the connection before replying"));
        }
        if (ec == http::error::header_limit) {
          return Fail(Error::New("reply header section too large"));
        }
        return Fail(FromBeast(ec, "local api request"));
      }
      return std::unique_ptr<Response>(std::make_unique<UnixResponse>(
          pool_, std::move(conn), std::move(parser), ctx, !req.own_connection));
    }
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::string Response::StatusLine() const {
  if (reason_.empty()) return std::to_string(status_);
  return fmt::format("{} {}", status_, reason_);
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (textutil::EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  if (content_length_ > 0 && static_cast<uint64_t>(content_length_) <= limit) {
    out.reserve(static_cast<size_t>(content_length_));
  }
  char buf[16 << 10];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      Close();
      return Fail(Error::New("reply body too large"));
    }
    out.append(buf, *n);
  }
}

Result<std::string> Response::ReadPrefix(size_t limit) {
  std::string out(limit, '\0');
  size_t have = 0;
  while (have < limit) {
    auto n = Read(out.data() + have, limit - have);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

namespace {
// Large enough that a stream costs few system calls per megabyte.
constexpr size_t kCopyBuffer = 1 << 20;
}  // namespace

namespace {

// Receives on a helper thread into a few fixed buffers while the calling
// thread hands them to the sink, so that the socket and the sink (usually
// a file) work at the same time; memory stays at kBuffers buffers.
Result<int64_t> OverlappedCopy(Response& r, ByteSink& sink) {
  constexpr int kBuffers = 4;
  struct Shared {
    base::Mutex mu;
    base::CondVar cv;
    std::deque<std::pair<std::unique_ptr<char[]>, size_t>> full GUARDED_BY(mu);
    std::vector<std::unique_ptr<char[]>> free GUARDED_BY(mu);
    bool reader_done GUARDED_BY(mu) = false;
    bool stop GUARDED_BY(mu) = false;
    std::optional<Error> read_error GUARDED_BY(mu);
  } sh;
  {
    base::MutexLock l(sh.mu);
    for (int i = 0; i < kBuffers; ++i) sh.free.emplace_back(new char[kCopyBuffer]);
  }
  std::thread reader([&] {
    base::NameThread("api-response");
    for (;;) {
      std::unique_ptr<char[]> buf;
      {
        base::MutexLock l(sh.mu);
        while (sh.free.empty() && !sh.stop) sh.cv.Wait(sh.mu);
        if (sh.stop) break;
        buf = std::move(sh.free.back());
        sh.free.pop_back();
      }
      size_t have = 0;
      bool end = false;
      std::optional<Error> err;
      while (have < kCopyBuffer) {
        auto n = r.Read(buf.get() + have, kCopyBuffer - have);
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        have += *n;
      }
      base::MutexLock l(sh.mu);
      if (have > 0) sh.full.emplace_back(std::move(buf), have);
      if (err) sh.read_error = std::move(err);
      sh.cv.SignalAll();
      if (end || sh.read_error) break;
    }
    base::MutexLock l(sh.mu);
    sh.reader_done = true;
    sh.cv.SignalAll();
  });
  int64_t total = 0;
  std::optional<Error> write_error;
  for (;;) {
    std::pair<std::unique_ptr<char[]>, size_t> chunk;
    {
      base::MutexLock l(sh.mu);
      while (sh.full.empty() && !sh.reader_done) sh.cv.Wait(sh.mu);
      if (sh.full.empty()) break;
      chunk = std::move(sh.full.front());
      sh.full.pop_front();
    }
    auto st = sink.Write(std::string_view(chunk.first.get(), chunk.second));
    base::MutexLock l(sh.mu);
    sh.free.push_back(std::move(chunk.first));
    if (!st) {
      write_error = st.error();
      sh.stop = true;
    } else {
      total += static_cast<int64_t>(chunk.second);
    }
    sh.cv.SignalAll();
    if (write_error) break;
  }
  // A reader still waiting on the service must not hold the caller.
  if (write_error) r.Interrupt();
  reader.join();
  if (write_error) return Fail(*write_error);
  base::MutexLock l(sh.mu);
  if (sh.read_error) return Fail(*sh.read_error);
  return total;
}

}  // namespace

Result<int64_t> Response::CopyTo(ByteSink& sink, int64_t max) {
  if (max < 0 && content_length_ >= static_cast<int64_t>(8 * kCopyBuffer)) {
    try {
      return OverlappedCopy(*this, sink);
    } catch (const std::system_error&) {
      // No thread to be had (it is made before anything is read): the copy
      // runs on this one.
    }
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t total = 0;
  for (;;) {
    size_t want = kCopyBuffer;
    if (max >= 0) {
      if (total >= max) return total;
      want = static_cast<size_t>(std::min<int64_t>(want, max - total));
    }
    // Fill the buffer before writing: one large write costs the sink less
    // than many socket-sized ones.
    size_t have = 0;
    bool end = false;
    while (have < want) {
      auto n = Read(buf.get() + have, want - have);
      if (!n) {
        if (have > 0) (void)sink.Write(std::string_view(buf.get(), have));
        return Fail(n.error());
      }
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    if (have > 0) {
      if (auto st = sink.Write(std::string_view(buf.get(), have)); !st) return Fail(st.error());
      total += static_cast<int64_t>(have);
    }
    if (end) return total;
  }
}

std::shared_ptr<Transport> NewUnixTransport(std::string socket_path, size_t max_idle) {
  auto pool = std::make_shared<Pool>();
  pool->path = std::move(socket_path);
  pool->max_idle = max_idle;
  return std::make_shared<UnixTransport>(std::move(pool));
}

}  // namespace kivo::api
