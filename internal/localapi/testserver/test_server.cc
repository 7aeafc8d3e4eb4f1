/*
 * Runs an HTTP/1.1 server on a Unix socket whose replies are raw bytes chosen by a handler. An
 * accept thread gives each registered connection a thread of its own, which parses a request,
 * records it, calls the handler and writes the result, looping while the reply asks to keep the
 * connection. One mutex guards the recorded requests, counters and stop flags that these threads
 * share with the accessors. Stopping shuts the sockets down to wake blocked threads, then joins
 * the accept thread before the connection threads.
 */
#include "internal/localapi/testserver/test_server.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "internal/base/mutex.h"

namespace kivo::api::testing {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Proto = asio::local::stream_protocol;

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Leaves out the blank line that ends the header section, so callers append it; status 404 without
// headers gives "HTTP/1.1 404 Not Found\r\n".
std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}
}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string ReasonPhrase(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r);
}

// Content-Type and Content-Length follow the caller's fields and don't replace them, so passing
// either in `headers` sends it twice. A body of "{}" yields Content-Length: 2.
Reply JsonReply(int status, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers) {
  auto h = headers;
  h.emplace_back("Content-Type", "application/json");
  h.emplace_back("Content-Length", std::to_string(body.size()));
  return Reply{Head(status, h) + "\r\n" + body};
}

Reply EmptyReply(int status) {
  std::vector<std::pair<std::string, std::string>> h;
  // HTTP forbids Content-Length on a 204, while other statuses need the zero so a client on a kept
  // connection knows that no body follows.
  if (status != 204) h.emplace_back("Content-Length", "0");
  return Reply{Head(status, h) + "\r\n"};
}

Reply ChunkedReply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::vector<std::string>& chunks,
                   const std::vector<std::pair<std::string, std::string>>& trailers,
                   bool finished) {
  auto h = headers;
  h.emplace_back("Transfer-Encoding", "chunked");
  std::string out = Head(status, h) + "\r\n";
  for (const auto& c : chunks) {
    // A zero-size chunk is the end marker in chunked coding, so writing an empty element would end
    // the body early.
    if (c.empty()) continue;
    // Chunk sizes are hexadecimal: a 26-byte chunk is preceded by "1a".
    out += fmt::format("{:x}\r\n", c.size()) + c + "\r\n";
  }
  // Without the last chunk the body stays open. The reply still defaults to kKeep, so a test that
  // wants the client to see a cut must set `after` to kClose.
  if (finished) {
    out += "0\r\n";
    for (const auto& [k, v] : trailers) out += k + ": " + v + "\r\n";
    out += "\r\n";
  }
  return Reply{out};
}

struct TestServer::Impl {
  Handler handler;
  std::string dir, path;
  asio::io_context ioc;
  std::unique_ptr<Proto::acceptor> acceptor;
  std::thread accept_thread;

  mutable base::Mutex mu;
  mutable base::CondVar cv;
  std::vector<RecordedRequest> requests GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  // Sockets still being served, kept so that Stop can shut them down and wake reads blocked in
  // their threads.
  std::set<int> live_fds GUARDED_BY(mu);
  int connections GUARDED_BY(mu) = 0;
  int stalls_ended GUARDED_BY(mu) = 0;
  bool released GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;

  void Serve(std::shared_ptr<Proto::socket> sock, int id) {
    // Outlives the per-request parser because a read may pull in bytes of the next request, which
    // the next round must start from.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      // 256 MiB; Beast's default limit for requests is 1 MiB, which would reject large uploads.
      p.body_limit(256 << 20);
      beast::error_code ec;
      http::read(*sock, buf, p, ec);
      if (ec) break;
      RecordedRequest rec;
      const auto& m = p.get();
      rec.method = std::string(m.method_string());
      rec.target = std::string(m.target());
      for (const auto& f : m) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = m.body();
      rec.connection = id;
      {
        // Recorded before the handler runs, so a client holding a reply can rely on its request
        // being listed. The lock is released first, which lets the handler call the accessors.
        base::MutexLock l(mu);
        requests.push_back(rec);
      }
      cv.SignalAll();
      Reply r = handler(rec);
      asio::write(*sock, asio::buffer(r.raw), ec);
      if (!ec && r.tail) asio::write(*sock, asio::buffer(*r.tail), ec);
      if (ec || r.after == Reply::After::kClose) break;
      if (r.after == Reply::After::kStall) {
        // Hold the reply open until the client leaves or the test releases;
        // poll briefly so that a Release or Stop is noticed.
        char c[512];
        bool client_gone = false;
        for (;;) {
          {
            base::MutexLock l(mu);
            if (released || stopping) break;
          }
          pollfd pfd{sock->native_handle(), POLLIN, 0};
          // Waits at most 20 ms before the flags are checked again. Bytes the client sends
          // meanwhile are read and dropped; a result of zero or less means it has gone.
          if (::poll(&pfd, 1, 20) > 0) {
            ssize_t got = ::recv(sock->native_handle(), c, sizeof c, 0);
            if (got <= 0) {
              client_gone = true;
              break;
            }
          }
        }
        if (client_gone) {
          base::MutexLock l(mu);
          ++stalls_ended;
        }
        cv.SignalAll();
        if (!client_gone && !r.after_release.empty()) {
          asio::write(*sock, asio::buffer(r.after_release), ec);
        }
        // A stalled connection is not reused: it closes once the stall is over.
        break;
      }
    }
    beast::error_code ignore;
    {
      base::MutexLock l(mu);
      // Erased before the close: afterwards the system may hand the same number to another
      // descriptor, which Stop would then shut down by mistake.
      live_fds.erase(sock->native_handle());
    }
    sock->close(ignore);
  }
};

TestServer::TestServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-api-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  impl_->dir = tmpl;
  impl_->path = tmpl + "/kivo.sock";
  // This constructor opens, binds and listens, so clients can connect as soon as the TestServer
  // exists.
  impl_->acceptor = std::make_unique<Proto::acceptor>(impl_->ioc, Proto::endpoint(impl_->path));
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (int id = 1;; ++id) {
      auto sock = std::make_shared<Proto::socket>(impl->ioc);
      beast::error_code ec;
      impl->acceptor->accept(*sock, ec);
      // Held across the stop check and the registration, so a connection is either visible to Stop
      // in `live_fds` or dropped here.
      base::MutexLock l(impl->mu);
      if (ec || impl->stopping) return;
      impl->connections = id;
      impl->live_fds.insert(sock->native_handle());
      impl->threads.emplace_back([impl, sock, id] { impl->Serve(sock, id); });
    }
  });
}

TestServer::~TestServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

// A repeated call, such as the destructor's after an explicit Stop, returns early once the accept
// thread has been joined.
void TestServer::Stop() {
  std::vector<std::thread> threads;
  {
    base::MutexLock l(impl_->mu);
    if (impl_->stopping && !impl_->accept_thread.joinable()) return;
    impl_->stopping = true;
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.SignalAll();
  ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    base::MutexLock l(impl_->mu);
    // With the accept thread gone no more threads can be added. They are joined outside the lock
    // because Serve needs it to finish.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  beast::error_code ignore;
  impl_->acceptor->close(ignore);
  std::error_code ec;
  std::filesystem::remove(impl_->path, ec);
}

const std::string& TestServer::path() const { return impl_->path; }
const std::string& TestServer::dir() const { return impl_->dir; }

std::vector<RecordedRequest> TestServer::Requests() const {
  base::MutexLock l(impl_->mu);
  return impl_->requests;
}

RecordedRequest TestServer::Last() const {
  base::MutexLock l(impl_->mu);
  // With nothing recorded yet, the result is a blank request whose connection is 0, a number no
  // real one has.
  return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

int TestServer::Connections() const {
  base::MutexLock l(impl_->mu);
  return impl_->connections;
}

int TestServer::StallsEnded() const {
  base::MutexLock l(impl_->mu);
  return impl_->stalls_ended;
}

void TestServer::Release() {
  {
    base::MutexLock l(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.SignalAll();
}

bool TestServer::WaitUntil(const std::function<bool()>& pred) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Called without the lock, so the predicate may use accessors that take it.
    if (pred()) return true;
    base::MutexLock l(impl_->mu);
    // The 5 ms cap covers a signal sent between the check and the wait, and conditions that change
    // without any signal.
    impl_->cv.WaitFor(impl_->mu, std::chrono::milliseconds(5));
  }
  // One last check after the 10-second deadline, in case the condition came true during the final
  // wait.
  return pred();
}

}  // namespace kivo::api::testing
