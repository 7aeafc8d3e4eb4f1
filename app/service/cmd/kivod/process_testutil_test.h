// Starting kivod as a child process on a temporary profile, for the tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

extern char** environ;

namespace kivo::kivod::testing {

// A child kivod (or `program`, another of the service's programs) whose
// HOME and XDG directories point into a TestDir.
class Kivod {
 public:
  Kivod(const fsutil::testing::TestDir& home, std::vector<std::string> args,
        std::map<std::string, std::string> extra_env = {}, bool stdin_pipe = false,
        std::string program = KIVOD_PATH)
      : err_path_(home / ("stderr-" + std::to_string(counter_++))) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string k = kv.substr(0, eq);
      if (k.starts_with("KIVO_") || k.starts_with("XDG_") || k == "HOME") continue;
      env[k] = kv.substr(eq + 1);
    }
    env["HOME"] = home.path();
    env["XDG_CONFIG_HOME"] = home / ".config";
    env["XDG_DATA_HOME"] = home / ".local/share";
    env["XDG_STATE_HOME"] = home / ".local/state";
    // The sanitizer builds report leaks at exit; the child's exit code is
    // what these tests read.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    // Update checks go to a closed loopback port, never to the maker's server.
    env["KIVO_RELEASE_SERVER_URL"] = "http://127.0.0.1:9";
    // The plug-in marketplace too.
    env["KIVO_PLUGIN_REGISTRY_URL"] = "http://127.0.0.1:9/registry.json";
    for (auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{program};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1};
    if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
    const std::string out_path = err_path_ + ".out";
    const pid_t parent = ::getpid();
    // Between fork and exec the child calls only async-signal-safe
    // functions: the test program has threads of its own.
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // The child dies with the test program, however that ends: a fatal
      // assertion or a sanitizer's abort runs no destructor that would
      // stop it. The signal follows the forking thread, so a Kivod is made
      // on a thread that outlives it (the test's own). A parent already
      // gone before the request leaves the child to init: it ends here.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      const int stdin_fd = stdin_pipe ? in[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (stdin_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(127);
      if (::dup2(stdin_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (stdin_pipe) {
      ::close(in[0]);
      stdin_ = in[1];
    }
  }
  ~Kivod() {
    CloseStdin();
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
  }
  Kivod(const Kivod&) = delete;
  Kivod& operator=(const Kivod&) = delete;

  pid_t pid() const { return pid_; }
  void WriteStdin(const std::string& s) { (void)!::write(stdin_, s.data(), s.size()); }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or nullopt when it did not end within `limit` (a bound
  // against a hung test, not a timing the test relies on).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (exited_) return code_;
    const bool ended = base::testing::WaitUntil([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }, limit);
    if (!ended) return std::nullopt;
    return code_;
  }
  bool Running() {
    if (exited_) return false;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) return true;
    // Reaped here: its pid is free for any new process now, so the
    // destructor must not signal it again.
    if (got == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return false;
  }
  std::string Stderr() const { return fsutil::testing::ReadFile(err_path_); }
  std::string Stdout() const { return fsutil::testing::ReadFile(err_path_ + ".out"); }

 private:
  static inline int counter_ = 0;
  std::string err_path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// Waits until `path` exists, or `limit` passes (a bound against a hung
// start, not a timing the test relies on).
inline bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return base::testing::WaitUntil([&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }, limit);
}

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

// One request on a fresh connection ("Connection: close"), read to the end.
inline Reply Call(const std::string& sock, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  Reply r;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.raw = std::string("(connect: ") + std::strerror(errno) + ")";
    ::close(fd);
    return r;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n";
  if (!body.empty() || method != "GET") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  // A server may answer before it has read the whole body (a refusal), so
  // the answer is read however the write ended; what went wrong is kept
  // for a test's message when no answer came.
  std::string trouble;
  size_t sent = 0;
  while (sent < req.size()) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      trouble = fmt::format("(write: {} after {} of {} bytes)", std::strerror(errno), sent, req.size());
      break;
    }
    sent += static_cast<size_t>(n);
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) trouble += fmt::format("(read: {} after {} bytes)", std::strerror(errno), r.raw.size());
    if (n <= 0) break;
    r.raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (r.raw.empty()) r.raw = trouble.empty() ? "(the connection closed with no answer)" : trouble;
  if (r.raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.raw.substr(9, 3));
  auto at = r.raw.find("\r\n\r\n");
  if (at != std::string::npos) r.body = nlohmann::json::parse(r.raw.substr(at + 4), nullptr, false);
  return r;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The local log segments of `profile` ("logs/segment-*.jsonl"), oldest first.
inline std::vector<std::string> LocalLogSegments(const std::string& profile) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir((profile + "/logs").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with("segment-") && n.ends_with(".jsonl")) names.push_back(profile + "/logs/" + n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The JSON lines of those segments whose "msg" begins with `msg`, in order;
// a line that is not JSON is returned as a discarded value.
inline std::vector<nlohmann::ordered_json> LocalLogLines(const std::string& profile, std::string_view msg) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& path : LocalLogSegments(profile)) {
    std::istringstream in(fsutil::testing::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (j.is_discarded() || (j.is_object() && j.value("msg", "").starts_with(msg))) out.push_back(j);
    }
  }
  return out;
}

}  // namespace kivo::kivod::testing
