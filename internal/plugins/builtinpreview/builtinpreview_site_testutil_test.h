// A tiny HTTP/1.0 site for the link-preview tests (the plug-in's own and
// the desktop's against a real service): each path answers with a fixed
// status, headers and body; the request headers of each path are kept.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "internal/base/mutex.h"

namespace kivo::builtinpreview::testing {

// Serves from construction until destruction, on its own thread.
class Site {
 public:
  // Each header line needs its own "\r\n", since Serve adds the Connection line straight after
  // them.
  struct Page {
    int status = 200;
    std::string headers;  // "Name: value\r\n" lines
    std::string body;
  };
  explicit Site(const std::string& addr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 16) == 0;
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket and all members are ready; if binding failed there is no
    // thread.
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site() {
    stop_ = true;
    // On Linux this wakes a blocked accept, so Serve returns and the join can finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  void Add(const std::string& path, Page p) {
    base::MutexLock l(mu_);
    pages_[path] = std::move(p);
  }
  std::string Seen(const std::string& path) {
    base::MutexLock l(mu_);
    // A path that was never requested gives an empty string.
    return seen_[path];
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      // Skips "GET " and stops at the next space: "GET /a?b HTTP/1.1" gives "/a?b", so a query is
      // part of the key.
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      Page p{404, "Content-Type: text/plain\r\n", "none"};
      {
        // The page is copied under the lock and sent without it, so a slow client does not block
        // Add or Seen.
        base::MutexLock l(mu_);
        seen_[path] = req;
        if (auto it = pages_.find(path); it != pages_.end()) p = it->second;
      }
      std::string out = "HTTP/1.0 " + std::to_string(p.status) + " X\r\n" + p.headers +
                        "Connection: close\r\n\r\n" + p.body;
      for (size_t at = 0; at < out.size();) {
        // MSG_NOSIGNAL turns a client's early hang-up into an error instead of a SIGPIPE that
        // would end the process.
        ssize_t n = send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += n;
      }
      close(c);
    }
  }
  int fd_ = -1, port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  base::Mutex mu_;
  std::map<std::string, Page> pages_ GUARDED_BY(mu_);
  std::map<std::string, std::string> seen_ GUARDED_BY(mu_);
};

}  // namespace kivo::builtinpreview::testing
