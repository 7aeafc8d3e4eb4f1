// Helpers of the idle benches (kivod's alone and the whole desktop's): the
// wake-ups of a process's threads between two moments, read from /proc,
// and two services paired by ticket and connected.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::kivod::bench {

inline bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One thread's counters at one moment.
struct ThreadCounters {
  std::string name;
  long long voluntary = 0;  // voluntary context switches: wake-ups from a sleep
  long long cpu_ns = 0;
};

// Each thread of `pid`, by its id.
inline std::map<std::string, ThreadCounters> SampleThreads(pid_t pid) {
  std::map<std::string, ThreadCounters> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadCounters t;
    std::ifstream st(base + "/" + e->d_name + "/status");
    for (std::string line; std::getline(st, line);) {
      if (line.starts_with("Name:")) {
        t.name = line.substr(5);
        t.name.erase(0, t.name.find_first_not_of(" \t"));
      } else if (line.starts_with("voluntary_ctxt_switches:")) {
        t.voluntary = std::atoll(line.c_str() + 24);
      }
    }
    std::ifstream ss(base + "/" + e->d_name + "/schedstat");
    ss >> t.cpu_ns;
    out[e->d_name] = t;
  }
  ::closedir(d);
  return out;
}

inline long long TotalWakeups(const std::map<std::string, ThreadCounters>& s) {
  long long n = 0;
  for (const auto& [tid, t] : s) n += t.voluntary;
  return n;
}

// What the threads did between two samples; a thread that started
// meanwhile counts from zero.
struct Wakeups {
  long long total = 0;
  long long cpu_ns = 0;
  // By thread name, most first; names that never woke are left out.
  std::vector<std::pair<long long, std::string>> by_name;
};

inline Wakeups Between(const std::map<std::string, ThreadCounters>& before,
                       const std::map<std::string, ThreadCounters>& after) {
  Wakeups w;
  std::map<std::string, long long> names;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const long long v = t.voluntary - (it != before.end() ? it->second.voluntary : 0);
    w.total += v;
    w.cpu_ns += t.cpu_ns - (it != before.end() ? it->second.cpu_ns : 0);
    names[t.name] += v;
  }
  for (const auto& [name, v] : names)
    if (v > 0) w.by_name.emplace_back(v, name);
  std::sort(w.by_name.rbegin(), w.by_name.rend());
  return w;
}

// The `n` threads that woke most, in wake-ups a second over `window`
// seconds, for a figure over its goal to say where to look.
inline nlohmann::json TopThreads(const Wakeups& w, double window, size_t n) {
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i < w.by_name.size() && i < n; ++i) {
    out[w.by_name[i].second] = std::round(static_cast<double>(w.by_name[i].first) / window * 100) / 100;
  }
  return out;
}

// Pairs two services by ticket, approves on both sides and waits until
// each sees the other connected. `Service` has
// Do(method, path, body = "") -> nlohmann::json.
template <typename Service>
bool Pair(Service& a, Service& b) {
  using nlohmann::json;
  using std::chrono::seconds;
  json ticket;
  if (!WaitFor([&] { return (ticket = a.Do("POST", "/v1/pairing-ticket")).contains("ticket"); }, seconds(30))) {
    return false;
  }
  b.Do("POST", "/v1/peers", json{{"addr", ticket["ticket"]}}.dump());
  for (Service* s : {&a, &b}) {
    json pending;
    if (!WaitFor([&] { return (pending = s->Do("GET", "/v1/pending")).is_array() && pending.size() == 1; },
                 seconds(30))) {
      return false;
    }
    const auto& p = pending[0];
    s->Do("POST", "/v1/pending/" + p["id"].get<std::string>() + "/approve",
          json{{"fingerprint", p["fingerprint"]}, {"revision", p["revision"]}, {"bindings", p["bindings"]}}.dump());
  }
  auto connected = [](Service& s, const std::string& other) {
    json st = s.Do("GET", "/v1/status");
    if (!st.is_object() || !st["peers"].is_array()) return false;
    for (const auto& p : st["peers"])
      if (p.value("id", "") == other && p.value("connected", false)) return true;
    return false;
  };
  const std::string ida = a.Do("GET", "/v1/status").value("id", "");
  const std::string idb = b.Do("GET", "/v1/status").value("id", "");
  return WaitFor([&] { return connected(a, idb) && connected(b, ida); }, seconds(30));
}

}  // namespace kivo::kivod::bench
