// The local API client reading the service's replies: the input's first
// byte picks a client call, the rest is everything the "service" sends back
// on the connection (status line, header, a body of any framing, then
// whatever follows). A small server thread answers each connection with
// those bytes and closes it. The HTTP reader, the error body decoder, the
// records' decoders and the event stream's line and event decoders must
// take any reply without crashing, and every call must return.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/localapi/client.h"

using namespace kivo::api;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "client_reply_fuzz: %s\n", what);
  std::abort();
}

// Answers every connection with the current reply once the request's header
// (and a body of the length it declares) has arrived, then closes it.
class ReplyServer {
 public:
  ReplyServer() {
    char tmpl[] = "/tmp/kivo-client-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("no directory");
    dir_ = tmpl;
    path_ = dir_ + "/s";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) Die("no socket");
    std::thread([this] { Serve(); }).detach();
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  void SetReply(std::string r) {
    std::lock_guard l(mu_);
    reply_ = std::move(r);
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ReadRequest(c);
      std::string r;
      {
        std::lock_guard l(mu_);
        r = reply_;
      }
      for (size_t off = 0; off < r.size();) {
        ssize_t n = send(c, r.data() + off, r.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      char buf[4096];
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    }
  }
  static void ReadRequest(int c) {
    std::string got;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      if (need != std::string::npos) continue;
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t len = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (size_t at = got.find(name); at != std::string::npos && at < end) len = std::stoul(got.substr(at + 16));
      }
      need = end + 4 + len;
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::mutex mu_;
  std::string reply_;
};

ReplyServer& Server() {
  static ReplyServer* s = [] {
    auto* s = new ReplyServer;
    std::atexit([] { fs::remove_all(Server().dir()); });
    return s;
  }();
  return *s;
}

using Call = std::function<void(Client&, const Ctx&)>;

const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
      [](Client& c, const Ctx& x) { (void)c.Service(x); },
      [](Client& c, const Ctx& x) { (void)c.Config(x); },
      [](Client& c, const Ctx& x) { (void)c.Clipboard(x); },
      [](Client& c, const Ctx& x) { (void)c.FileCache(x); },
      [](Client& c, const Ctx& x) {
        int n = 0;
        (void)c.Events(x, [&](const Event&) { ++n; });
      },
      [](Client& c, const Ctx& x) { (void)c.Submission(x, "r1"); },
      [](Client& c, const Ctx& x) { (void)c.Operations(x, OperationsFilter{}); },
      [](Client& c, const Ctx& x) { (void)c.Capabilities(x); },
      [](Client& c, const Ctx& x) { (void)c.Received(x); },
      [](Client& c, const Ctx& x) { (void)c.ListHistory(x, "", ""); },
      [](Client& c, const Ctx& x) { (void)c.GetHistory(x, "h1"); },
      [](Client& c, const Ctx& x) { (void)c.HistoryTags(x); },
      [](Client& c, const Ctx& x) { (void)c.HistoryFolder(x, "h1"); },
      [](Client& c, const Ctx& x) { (void)c.Actions(x); },
      [](Client& c, const Ctx& x) { (void)c.HistoryAnnotations(x, "h1"); },
      [](Client& c, const Ctx& x) { (void)c.SearchHistory(x, Json{{"query", "a"}}); },
      [](Client& c, const Ctx& x) { (void)c.GetStatus(x); },
      [](Client& c, const Ctx& x) { (void)c.GetCode(x); },
      [](Client& c, const Ctx& x) { (void)c.Candidates(x); },
      [](Client& c, const Ctx& x) { (void)c.Pending(x); },
      [](Client& c, const Ctx& x) { (void)c.SyncBackends(x); },
      [](Client& c, const Ctx& x) { (void)c.ExportTicket(x); },
      [](Client& c, const Ctx& x) { (void)c.UseHistory(x, "h1"); },
      [](Client& c, const Ctx& x) { (void)c.DeleteHistory(x, "h1", 3); },
      [](Client& c, const Ctx& x) { (void)c.MatchDesktopClipboard(x, "m"); },
      [](Client& c, const Ctx& x) { (void)c.EnableDesktopNotifications(x); },
  };
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ReplyServer& s = Server();
  s.SetReply(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  // A client of its own each time: no pooled connection outlives the input.
  Client c(s.path());
  Calls()[data[0] % Calls().size()](c, Ctx::Background());
  return 0;
}
