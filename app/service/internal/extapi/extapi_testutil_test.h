// Test helpers: a test backend, the handler served over loopback TCP, and
// a raw HTTP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "app/service/internal/extapi/handler.h"
#include "app/service/internal/server/fd_stream.h"
#include "app/service/internal/server/http_server.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::extapi::testing {

class TestBackend : public Backend {
 public:
  std::atomic<bool> available{true};
  clip::Snapshot snapshot;
  std::function<Result<WriteResult>(const ContentInput&, const std::string&, bool, const std::string&)> write;
  std::vector<engine::ReceivedContent> received;
  std::atomic<int> writes{0};
  std::function<void()> on_snapshot;

  bool ExternalSystemAvailable() override { return available; }
  Result<clip::Snapshot> ExternalSystemSnapshot(const Ctx&) override {
    if (on_snapshot) on_snapshot();
    return snapshot;
  }
  Result<WriteResult> ExternalWrite(const Ctx&, const ContentInput& c, const std::string& mode,
                                    bool sync, const std::string& id) override {
    ++writes;
    last_content = c;
    for (const auto& f : c.files) {
      std::ifstream in(f.path, std::ios::binary);
      staged.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    if (write) return write(c, mode, sync, id);
    return WriteResult{"pending", 0};
  }
  std::function<void()> on_received;
  Result<std::vector<engine::ReceivedContent>> Received(const Ctx&) override {
    if (on_received) on_received();
    return received;
  }
  Result<server::HistoryContent> ReceivedContent(const Ctx&, const std::string&, int) override {
    return Fail(Error::Coded("not_found", "no such part"));
  }
  ContentInput last_content;
  std::vector<std::string> staged;
};

inline const std::string kToken = "kivo_ext_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The handler on a loopback port, with a fixed accepted token.
class ExtServer {
 public:
  explicit ExtServer(TestBackend& b, bool read = true, bool write = true, HandlerOptions opts = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    revoked = Revocation::Make();
    handler = std::make_unique<Handler>(
        b, staging.path(), std::to_string(port), read, write,
        [this](std::string_view t) {
          std::lock_guard<std::mutex> l(mu);
          return AuthResult{revoked, t == token};
        },
        opts);
    server = std::make_unique<server::HttpServer>(
        fd, [this](server::Request& q, server::ResponseWriter& w) { handler->Serve(q, w); });
    server->Start();
  }
  ~ExtServer() { server->Close(); }

  // Replaces the accepted token and fires the old token's signal.
  void Rotate(std::string next) {
    std::shared_ptr<Revocation> old;
    {
      std::lock_guard<std::mutex> l(mu);
      token = std::move(next);
      old = revoked;
      revoked = Revocation::Make();
    }
    old->fire();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }

  fsutil::testing::TestDir staging;
  int port = 0;
  std::mutex mu;
  std::string token = kToken;
  std::shared_ptr<Revocation> revoked;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<server::HttpServer> server;
};

inline int DialTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Reply {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  std::string Header(const char* n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : std::string(it->value());
  }
  std::string Reason() const {
    auto p = body.find("\"reason\":\"");
    if (p == std::string::npos) return "";
    p += 10;
    return body.substr(p, body.find('"', p) - p);
  }
};

inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends raw request bytes on a fresh connection and reads one reply.
inline Reply Raw(int port, const std::string& request) {
  namespace http = boost::beast::http;
  int fd = DialTcp(port);
  Reply r;
  if (fd < 0) return r;
  SendAll(fd, request);
  server::FdStream s(fd);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(256 << 20);
  if (request.starts_with("HEAD ")) p.skip(true);
  boost::system::error_code ec;
  http::read(s, buf, p, ec);
  ::close(fd);
  if (ec) return r;
  r.status = p.get().result_int();
  for (const auto& f : p.get()) r.headers.insert(f.name_string(), f.value());
  r.body = p.get().body();
  return r;
}

// A request with the usual Host and token; `headers` adds or replaces lines.
inline Reply Do(ExtServer& s, const std::string& method, const std::string& target,
                const std::string& headers = "", const std::string& body = "",
                bool with_auth = true, bool with_host = true) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (with_host) req += "Host: " + s.Host() + "\r\n";
  if (with_auth) req += "Authorization: Bearer " + kToken + "\r\n";
  req += headers;
  if (!body.empty() || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return Raw(s.port, req);
}

}  // namespace kivo::extapi::testing
