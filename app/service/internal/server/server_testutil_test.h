// Test helpers: a test node behind every route group's port, a raw HTTP client
// over the socket, and a running server in a fresh directory.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "app/service/internal/server/fd_stream.h"
#include "app/service/internal/server/audit_port.h"
#include "app/service/internal/server/desktop_port.h"
#include "app/service/internal/server/devices_port.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/headless_port.h"
#include "app/service/internal/server/history_port.h"
#include "app/service/internal/server/plugins_port.h"
#include "app/service/internal/server/service_port.h"
#include "app/service/internal/server/http_server.h"
#include "app/service/internal/server/listen.h"
#include "app/service/internal/server/reply.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"

namespace kivo::server::testing {

// A node whose operations answer what the test sets; operations the test
// leaves alone refuse with "unavailable".
class TestNode : public ServicePort,
                 public HistoryPort,
                 public DevicesPort,
                 public HeadlessPort,
                 public DesktopPort,
                 public AuditPort,
                 public PluginsPort {
 public:
  Error Unset() const { return Error::Coded("unavailable", "test node: not set"); }

  std::function<Result<api::DeviceStatus>()> status;
  std::function<Result<HistoryContent>(const std::string&, int)> content;
  std::function<Result<api::PairResult>(const std::string&)> pair;
  std::set<OptionalSet> offered;
  std::shared_ptr<runtime::BoundedQueue<api::Event>> events;
  std::atomic<int> subscriptions{0};
  std::atomic<int> cancels{0};

  bool Offers(OptionalSet s) const override { return offered.count(s) > 0; }

  Result<std::vector<api::Action>> Actions(const Ctx&) override { return std::vector<api::Action>{}; }
  Result<api::PeerStatus> Approve(const Ctx&, const std::string&, const api::Approval&) override {
    return Fail(Unset());
  }
  kivo::Status CancelCode(const Ctx&) override { return Ok(); }
  Result<std::vector<api::Candidate>> Candidates(const Ctx&) override {
    return std::vector<api::Candidate>{};
  }
  Result<api::ClipboardView> Clipboard(const Ctx&) override { return Fail(Unset()); }
  Result<ShownCode> Code(const Ctx&) override { return ShownCode{}; }
  kivo::Status DeleteHistory(const Ctx&, const std::string&, uint64_t rev) override {
    last_revision = rev;
    return Ok();
  }
  Result<std::string> ExportTicket(const Ctx&) override { return std::string("ticket-1"); }
  Result<api::HistoryItem> GetHistory(const Ctx&, const std::string& id) override {
    api::HistoryItem it;
    it.id = id;
    return it;
  }
  Result<HistoryContent> OpenHistoryContent(const Ctx&, const std::string& id, int part) override {
    if (content) return content(id, part);
    return Fail(Unset());
  }
  Result<api::FolderListing> HistoryFolder(const Ctx&, const std::string&) override {
    return Fail(Unset());
  }
  kivo::Status IgnoreCandidate(const Ctx&, const std::string&, bool) override { return Ok(); }
  Result<api::PairResult> Join(const Ctx&, const std::string& code) override {
    last_text = code;
    return api::PairResult{};
  }
  Result<api::HistoryPage> ListHistory(const Ctx&, const api::HistoryQuery& q) override {
    last_query = q;
    return api::HistoryPage{};
  }
  Result<api::Code> NewCode(const Ctx&) override { return api::Code{"123-456", 5}; }
  Result<api::PairResult> Pair(const Ctx&, const std::string& addr) override {
    if (pair) return pair(addr);
    return Fail(Unset());
  }
  Result<api::PairResult> PairCandidate(const Ctx&, const std::string&, const std::string&) override {
    return Fail(Unset());
  }
  Result<std::vector<api::PendingPeer>> Pending(const Ctx&) override {
    return std::vector<api::PendingPeer>{};
  }
  kivo::Status Reject(const Ctx&, const std::string&) override { return Ok(); }
  kivo::Status RemoveChannel(const Ctx&, const std::string&, int64_t) override { return Ok(); }
  Result<api::HistoryItem> RunAction(const Ctx&, const std::string&, const std::string& key) override {
    last_text = key;
    return api::HistoryItem{};
  }
  kivo::Status SetClipboard(const Ctx&, const api::SetClipboardRequest&) override { return Ok(); }
  Result<api::DeviceStatus> Status(const Ctx&) override {
    if (status) return status();
    api::DeviceStatus s;
    s.id = "dev-1";
    s.name = "desk";
    return s;
  }
  EventSubscription Subscribe() override {
    ++subscriptions;
    events = std::make_shared<runtime::BoundedQueue<api::Event>>(32);
    return {events, [this] { ++cancels; }};
  }
  kivo::Status Unpair(const Ctx&, const std::string&) override { return Ok(); }
  Result<api::PeerStatus> UpdateChannel(const Ctx&, const std::string&, const api::ChannelUpdate&) override {
    return api::PeerStatus{};
  }
  Result<api::HistoryItem> UpdateHistory(const Ctx&, const std::string&, const api::HistoryUpdate&) override {
    return api::HistoryItem{};
  }
  kivo::Status UseHistory(const Ctx&, const std::string&) override { return Ok(); }

  api::HistoryQuery last_query;
  uint64_t last_revision = 0;
  std::string last_text;
};

struct RawReply {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool ok = false;
  std::string Header(const char* n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : std::string(it->value());
  }
};

inline int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline RawReply ReadReply(int fd, boost::beast::flat_buffer& buf) {
  namespace http = boost::beast::http;
  FdStream s(fd);
  http::response_parser<http::string_body> p;
  p.body_limit(256 << 20);
  boost::system::error_code ec;
  http::read(s, buf, p, ec);
  RawReply r;
  if (ec) return r;
  r.ok = true;
  r.status = p.get().result_int();
  for (const auto& f : p.get()) r.headers.insert(f.name_string(), f.value());
  r.body = p.get().body();
  return r;
}

// One request on a fresh connection.
inline RawReply Do(const std::string& sock, const std::string& method, const std::string& target,
                   const std::string& body = "", const std::string& extra_headers = "") {
  int fd = Dial(sock);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: kivo\r\n" + extra_headers;
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  SendAll(fd, req);
  boost::beast::flat_buffer buf;
  RawReply r = ReadReply(fd, buf);
  ::close(fd);
  return r;
}

// Reads from `fd` until `want` has arrived (or the connection ends).
inline std::string ReadUntil(int fd, std::string& have, std::string_view want) {
  char buf[4096];
  while (have.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    have.append(buf, static_cast<size_t>(n));
  }
  return have;
}

// Connections that each sent the headers of a request (a POST unless
// `method` says otherwise) to `target` declaring a body of `length` bytes
// and the first bytes of it, then stall; closed with the object.
class StalledBodies {
 public:
  StalledBodies(const std::string& sock, const std::string& target, size_t length, int n,
                const std::string& method = "POST") {
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: kivo\r\nContent-Length: " +
                             std::to_string(length) + "\r\n\r\n{\"re";
    for (int i = 0; i < n; ++i) {
      int fd = Dial(sock);
      if (fd >= 0) fds_.push_back(fd);
      if (fd < 0 || !SendAll(fd, head)) return;
    }
  }
  ~StalledBodies() {
    for (int fd : fds_) ::close(fd);
  }
  StalledBodies(const StalledBodies&) = delete;
  StalledBodies& operator=(const StalledBodies&) = delete;
  // Every connection was made and sent its bytes.
  bool ok(int n) const { return static_cast<int>(fds_.size()) == n; }
  // Nothing that the clients sent is left in their sockets: the server has
  // read it all.
  bool AllRead() const {
    for (int fd : fds_) {
      int unsent = 0;
      if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

// A local API server on a socket in a fresh directory.
class LocalServer {
 public:
  // `own_programs`: whose processes may register host roles; none given:
  // this test program stands in for the desktop program.
  // `searches`, `pages`: the read pools the routes use; none: the handler's
  // own.
  explicit LocalServer(TestNode& node, localconfig::Manager* config = nullptr,
                       runtime::Clock* clock = nullptr,
                       std::optional<std::vector<std::string>> own_programs = std::nullopt,
                       std::shared_ptr<ReadPool> searches = nullptr, std::shared_ptr<ReadPool> pages = nullptr) {
    path_ = dir_ / "kivo.sock";
    staging_ = dir_ / "staging";
    std::filesystem::create_directory(staging_);
    auto fd = Listen(path_);
    EXPECT_TRUE(fd.has_value());
    LocalHandlerOptions lo;
    lo.clock = clock;
    lo.staging_dir = staging_;
    lo.searches = std::move(searches);
    lo.pages = std::move(pages);
    lo.own_programs = own_programs ? *own_programs
                                   : std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe")
                                                                  .filename()
                                                                  .string()};
    HttpServerOptions so;
    so.clock = clock;
    so.require_same_uid = true;
    server_ = std::make_unique<HttpServer>(*fd, NewLocalHandler(PortsOf(node), config, lo), so);
    server_->Start();
  }
  ~LocalServer() { server_->Close(); }
  const std::string& path() const { return path_; }
  // Where large request bodies are staged.
  const std::string& staging() const { return staging_; }
  const fsutil::testing::TestDir& dir() const { return dir_; }
  HttpServer& server() { return *server_; }

 private:
  fsutil::testing::TestDir dir_;
  std::string path_;
  std::string staging_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace kivo::server::testing
