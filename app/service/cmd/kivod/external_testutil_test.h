// A small HTTP/1.1 client over loopback TCP (and the local Unix socket) for
// the external API tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kivo::kivod::testing {

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int DialLoopback(int port) {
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

struct HttpReply {
  int status = 0;  // 0: no complete reply (the connection closed or timed out)
  std::string head, body;
};

// Reads one reply with a Content-Length body from `fd` (a bound of 30 s
// against a hung service).
inline HttpReply ReadReply(int fd) {
  HttpReply r;
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t need = std::string::npos;
  while (std::chrono::steady_clock::now() < end) {
    size_t at = got.find("\r\n\r\n");
    if (at != std::string::npos && need == std::string::npos) {
      r.head = got.substr(0, at);
      size_t cl = r.head.find("Content-Length: ");
      if (cl == std::string::npos) cl = r.head.find("content-length: ");
      need = at + 4 + (cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16)));
    }
    if (need != std::string::npos && got.size() >= need) {
      r.body = got.substr(r.head.size() + 4, need - r.head.size() - 4);
      if (r.head.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.head.substr(9, 3));
      return r;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return r;
    got.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// Reads onto `got` until `enough` says the bytes so far are enough, the
// peer closes (then false), or 30 s pass (a bound against a hung service).
template <typename Enough>
bool ReadUntil(int fd, std::string& got, Enough enough) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (!enough(got) && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A connection to the Unix socket at `path`; -1 when refused.
inline int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendText(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One request on `fd` with the loopback Host of `port`; `token` empty: none.
inline HttpReply Request(int fd, int port, const std::string& method, const std::string& target,
                         const std::string& token, const std::string& headers = "", const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += headers;
  if (!body.empty() || method != "GET") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!SendText(fd, req)) return {};
  return ReadReply(fd);
}

// The same on a fresh connection.
inline HttpReply RequestOnce(int port, const std::string& method, const std::string& target, const std::string& token,
                             const std::string& headers = "", const std::string& body = "") {
  int fd = DialLoopback(port);
  if (fd < 0) return {};
  HttpReply r = Request(fd, port, method, target, token, headers, body);
  ::close(fd);
  return r;
}

// One request without a body on the service's socket.
inline HttpReply Local(const std::string& sock, const std::string& method, const std::string& target) {
  int fd = DialUnix(sock);
  HttpReply r;
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: kivo\r\n";
  req += method == "POST" ? "Content-Length: 0\r\n\r\n" : "\r\n";
  if (SendText(fd, req)) r = ReadReply(fd);
  ::close(fd);
  return r;
}

}  // namespace kivo::kivod::testing
