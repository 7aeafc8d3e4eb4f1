// Helpers of the kivod benches: the directory of the running bench (the
// built kivod sits beside it), starting a kivod on a profile directory
// (KIVO_HOME) with its output discarded, and requests on its socket.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::kivod::bench {

inline std::string SelfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

// How Spawn starts a program beyond KIVO_HOME.
struct SpawnOptions {
  // Entries of the bench's own environment left out, by prefix.
  std::vector<std::string> drop{"KIVO_"};
  // Added after KIVO_HOME.
  std::vector<std::string> env;
  // Standard output; standard error goes beside it as "<out>.err" unless
  // both are discarded.
  std::string out = "/dev/null";
};

inline pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& home,
                   const SpawnOptions& o = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (std::any_of(o.drop.begin(), o.drop.end(), [&](const std::string& p) { return kv.starts_with(p); })) continue;
    env.push_back(kv);
  }
  env.push_back("KIVO_HOME=" + home);
  env.insert(env.end(), o.env.begin(), o.env.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string err = o.out == "/dev/null" ? o.out : o.out + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A connection to the Unix socket at `path`, -1 when refused. With a
// `limit`, its connect, sends and reads give up after that long (a connect
// waits while the service's queue of connections to accept is full).
inline int Dial(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(0)) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (limit.count() > 0) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a keep-alive connection; the reply's status, or 0 when
// the connection failed. Replies here always carry Content-Length.
inline int Roundtrip(int fd, const std::string& method, const std::string& path, const std::string& body,
              std::string* reply_body = nullptr) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kivo\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  for (size_t done = 0; done < req.size();) {
    ssize_t n = ::write(fd, req.data() + done, req.size() - done);
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  std::string got;
  char buf[16384];
  size_t head_end = std::string::npos, need = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = got.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = got.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      auto at = head.find("content-length:");
      need = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    if (got.size() >= head_end + 4 + need) break;
  }
  if (reply_body) *reply_body = got.substr(head_end + 4, need);
  return std::atoi(got.c_str() + 9);
}

}  // namespace kivo::kivod::bench
