// Request bodies staged on disk, as a client sends them: the input is the
// raw bytes of one connection to the local API's HTTP server (request line,
// header, a body of any framing, then whatever follows), and every request
// reaches a route that stages its body under a small cap. A staged body is
// never larger than the cap and its view holds exactly its size; after a
// body past the cap the connection serves nothing more (the rest of that
// body was never read); the staging directory never holds a file, whatever
// the client sends or leaves out.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/service/internal/server/http_server.h"
#include "app/service/internal/server/listen.h"
#include "app/service/internal/server/reply.h"
#include "app/service/internal/server/staged_body.h"

using namespace kivo::server;
namespace fs = std::filesystem;

namespace {

constexpr size_t kCap = 512;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "staged_body_fuzz: %s\n", what);
  std::abort();
}

struct Server {
  std::string dir, staging, socket_path;
  std::unique_ptr<HttpServer> http;
  Server() {
    char tmpl[] = "/tmp/kivo-stage-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("no directory");
    dir = tmpl;
    staging = dir + "/staging";
    socket_path = dir + "/s";
    fs::create_directory(staging);
    auto fd = Listen(socket_path);
    if (!fd) Die("no socket");
    HttpServerOptions o;
    o.header_timeout = std::chrono::seconds(2);
    o.request_timeout = std::chrono::seconds(2);
    o.idle_timeout = std::chrono::seconds(2);
    http = std::make_unique<HttpServer>(*fd, [this](Request& req, ResponseWriter& w) {
      auto body = StageBody(req, w, kCap, staging);
      if (!body) {
        Fail(w, 400, body.error());
        return;
      }
      if (body->size() > kCap) Die("a staged body larger than its cap");
      if (body->View().size() != body->size()) Die("a view of another size than the body");
      if (!fs::is_empty(staging)) Die("a staged body left a named file");
      (void)w.Send(200, std::to_string(body->size()));
    });
    http->Start();
  }
};

Server& TheServer() {
  // Never destroyed: the process ends with the server still serving, and
  // the exit handler that removes its directory can still read it.
  static Server* s = [] {
    auto* s = new Server;
    std::atexit([] { fs::remove_all(TheServer().dir); });
    return s;
  }();
  return *s;
}

}  // namespace

// The server's connection threads finish a connection (and free what it
// held) after the client has seen its end, so libFuzzer's check for leaks
// after each input would take those buffers for leaks; leaks are still
// checked when the process ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static char flag[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, flag);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = TheServer();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.socket_path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("cannot connect");
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The server may answer and close before reading everything; a failed
  // write only ends what the client sends.
  for (size_t off = 0; off < size;) {
    ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A body past the cap is refused as too large.
  if (reply.find("HTTP/1.1 200") != std::string::npos && reply.find("HTTP/1.1 413") != std::string::npos &&
      reply.find("HTTP/1.1 200") > reply.find("HTTP/1.1 413")) {
    Die("a request was served after a body past the cap");
  }
  if (!fs::is_empty(s.staging)) Die("the staging directory holds a file");
  return 0;
}
