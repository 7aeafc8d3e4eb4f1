// What kivod_load_bench's clients share: a keep-alive connection to the
// service's socket, the body of a text submission, generated sentences,
// latencies per route and percentiles, the machine's load and a process's
// memory figures from /proc, and a watch of its highest ones. Benchmark code only; no thread-safety beyond
// what each piece says (a Conn belongs to one client thread, Lat locks).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"

namespace kivo::kivod::loadbench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One keep-alive connection; Call sends a request and reads its whole
// answer (Content-Length or chunked). Status 0 on a broken connection;
// closed() once an answer said the service ends the connection.
class Conn {
 public:
  explicit Conn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool closed() const { return closed_; }

  int Call(const std::string& method, const std::string& target, const std::string& body, std::string* out = nullptr) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: kivo\r\n";
    if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::write(fd_, req.data() + off, req.size() - off);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.find("connection: close") != std::string::npos) closed_ = true;
    std::string payload;
    if (auto cl = lower.find("content-length:"); cl != std::string::npos) {
      size_t len = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
      while (buf_.size() < len) {
        if (!fill()) return 0;
      }
      payload = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (lower.find("chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return 0;
        }
        size_t len = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + len + 2) {
          if (!fill()) return 0;
        }
        payload.append(buf_, eol + 2, len);
        buf_.erase(0, eol + 2 + len + 2);
        if (len == 0) break;  // no trailers are sent
      }
    }
    if (out != nullptr) *out = std::move(payload);
    return status;
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;
};

inline std::string SubmitBody(const std::string& id, const std::string& text) {
  nlohmann::json j = {{"request_id", id},
            {"local_only", true},
            {"snapshot",
             {{"Parts", nlohmann::json::array({{{"Format", "text/plain"},
                                      {"Data", kivo::encoding::Base64StdEncode(std::span<const uint8_t>(
                                                   reinterpret_cast<const uint8_t*>(text.data()), text.size()))}}})}}}};
  return j.dump();
}

inline const char* kWords[] = {"meeting", "notes", "friday", "invoice", "kernel", "budget", "garden", "socket",
                        "planet", "yellow", "harbour", "quartz", "window", "ledger", "violin", "copper"};

inline std::string Sentence(unsigned& seed, int words) {
  std::string s;
  for (int i = 0; i < words; i++) {
    seed = seed * 1103515245u + 12345u;
    if (!s.empty()) s += ' ';
    s += kWords[(seed >> 16) % 16];
  }
  return s;
}

struct Lat {
  std::mutex mu;
  std::map<std::string, std::vector<double>> by_route;
  std::map<std::string, std::map<int, int>> errors;  // route -> status -> count
  void Add(const std::string& route, double ms, int status) {
    std::lock_guard l(mu);
    // Latencies of answered requests; refusals are counted apart.
    if (status == 200) by_route[route].push_back(ms);
    else errors[route][status]++;
  }
};

inline double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a;
  in >> a;
  return a;
}

inline long ProcKB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// The highest VmRSS and RssAnon of `pid`, sampled every 50 ms on a thread
// of its own from construction until Stop.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~RssWatch() { Stop(); }
  RssWatch(const RssWatch&) = delete;
  RssWatch& operator=(const RssWatch&) = delete;
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  long peak_kb() const { return peak_.load(); }
  long peak_anon_kb() const { return peak_anon_.load(); }

 private:
  void Run() {
    std::unique_lock l(mu_);
    while (!stop_) {
      peak_ = std::max(peak_.load(), ProcKB(pid_, "VmRSS:"));
      peak_anon_ = std::max(peak_anon_.load(), ProcKB(pid_, "RssAnon:"));
      cv_.wait_for(l, std::chrono::milliseconds(50), [this] { return stop_; });
    }
  }
  const pid_t pid_;
  std::atomic<long> peak_{0}, peak_anon_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kivo::kivod::loadbench
