// kivod_load_bench [mixed|submits|memory|indexing] [seconds]: the built kivod (beside this
// program) on a temporary profile with no age limit, driven over its Unix
// socket by keep-alive clients. One JSON object per line.
//
//   mixed   1,000 texts submitted first; then 64 clients for `seconds`
//           (default 20): 20 ask for the status, 20 list the history, 20
//           search it and 4 change an item's tags (writes). p50/p99/max per route, beside the
//           floor: the status asked by one client on the idle service,
//           and the goals (status p99 20 ms, search p99 60 ms). Before
//           them, the status answered per second to 8 clients alone and
//           beside 20 searching clients (a quarter of `seconds` each, at
//           least 3 s): beside the searches it should keep 0.8 of alone;
//           and the changes committed per second by the 4 writers alone
//           (a quarter of `seconds`), which beside the 60 readers of the
//           mix should keep 0.5 of alone. After them, the copies beside
//           readers: 9 clients submitting new texts alone, 16 listing the
//           history and 13 searching it alone, then all 38 together (half
//           of `seconds` each, at least 3 s): the submissions beside the
//           readers should keep 0.7 of their rate alone, the readers their
//           rate and a p99 within 60 ms. Last the service's resident set:
//           idle before the load, its highest during it (goal 120 MB) and
//           30 s after it stopped (goal 35 MB, within 1.5 of idle).
//   submits only the copies beside readers and the memory after them.
//
// KIVO_LOAD_KIVOD_LOG=<file>: kivod's standard error appended there instead
// of thrown away. A service that ends before the bench stops it prints a
// line "kivod_end" (when it was found gone, its exit code or signal) and
// fails the run; so does one that ends badly once asked to stop.
//
// KIVO_LOAD_DB=<file>: a filled kivo.db (store_bench <dir> <N> --fill-only)
// copied into the profile before the service starts, for figures at depth.
// KIVO_LOAD_HOME=<dir>: instead, a profile directory of the caller's own
// (a copy: the service writes to it) that the service runs on in place, so
// a large store is not copied again; it is given a config.toml with no age
// limit when it has none, and one it has is kept.
//   memory  one 9 MB text among a few small ones; the service's VmRSS and
//           VmHWM before, the highest VmRSS while 16 clients search for a
//           term of the large text for `seconds` (default 10), and VmRSS
//           3 s after they stop; beside each, its anonymous part (the file
//           part is the database's mapped pages, which the kernel reclaims).
//           Then the anonymous part before, under and after 16 clients
//           reading the large item's content.
//   indexing one 64 MiB text submitted (its answer's time printed); then,
//           for `seconds` (default 15: the store indexes such a text in
//           about 9 s, after its commit), 8 clients ask for the status and
//           one submits a 1 KB text every 20 ms: p50/p99/max of each beside
//           the goals (status p99 50 ms, 1 KB submission p99 20 ms) and
//           the floor: p50/p99 of the same clients for a third of
//           `seconds` (at least 3 s) before the large text.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/load_clients.h"

extern char** environ;

namespace {

using kivo::kivod::loadbench::Clock;
using kivo::kivod::loadbench::Conn;
using kivo::kivod::loadbench::Lat;
using kivo::kivod::loadbench::Load;
using kivo::kivod::loadbench::Ms;
using kivo::kivod::loadbench::Pct;
using kivo::kivod::loadbench::ProcKB;
using kivo::kivod::loadbench::RssWatch;
using kivo::kivod::loadbench::Sentence;
using kivo::kivod::loadbench::SubmitBody;
using nlohmann::json;

std::string SelfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

// With `profile` set, the service's profile directory (KIVO_HOME) instead of
// the one under `home`.
pid_t SpawnKivod(const std::string& exe, const std::string& home, const std::string& profile) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (kv.starts_with("KIVO_") || kv.starts_with("XDG_") || kv.starts_with("HOME=")) continue;
    env.push_back(kv);
  }
  if (!profile.empty()) env.push_back("KIVO_HOME=" + profile);
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
  env.push_back("XDG_STATE_HOME=" + home + "/.local/state");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* log = std::getenv("KIVO_LOAD_KIVOD_LOG");
  if (log != nullptr && *log != '\0') {
    posix_spawn_file_actions_addopen(&fa, 2, log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// How kivod ended, once it has been reaped.
struct KivodEnd {
  bool reaped = false;
  int status = 0;
};
KivodEnd g_end;

void PrintEnd(const char* when, int status) {
  std::printf("{\"name\": \"kivod_end\", \"when\": \"%s\", \"exit_code\": %d, \"signal\": %d, \"core\": %s}\n",
              when, WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
              WIFSIGNALED(status) && WCOREDUMP(status) ? "true" : "false");
  std::fflush(stdout);
}

// False once kivod has ended on its own: it is reaped then, and how it
// ended is printed (`when` says at which step it was found gone).
bool Running(pid_t pid, const char* when) {
  if (g_end.reaped) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return true;
  g_end = {true, status};
  PrintEnd(when, status);
  return false;
}

bool Seed(const std::string& sock, int n, unsigned seed) {
  Conn c(sock);
  if (!c.ok()) return false;
  for (int i = 0; i < n; i++) {
    int words = 3 + static_cast<int>(seed % 40);
    std::string out;
    int st = c.Call("POST", "/v1/submissions",
                    SubmitBody("seed-" + std::to_string(i), Sentence(seed, words) + " #" + std::to_string(i)), &out);
    if (st != 200) {
      std::fprintf(stderr, "submission %d: %d %s\n", i, st, out.c_str());
      return false;
    }
  }
  return true;
}

// A client that changes the tags of the `nth` newest item, one commit per
// request: the service keeps at most 1,024 submission records, so a
// tag change is the write transaction the benches repeat.
class Writer {
 public:
  Writer(const std::string& sock, int nth) : sock_(sock), nth_(nth), conn_(std::make_unique<Conn>(sock)) {}

  // One change, its latency added to `lat` as "history_patch"; false when
  // the client cannot go on (no such item, a refused or broken change).
  bool Step(Lat& lat) {
    if (!conn_->ok()) return false;
    if (item_id_.empty()) {
      std::string page;
      conn_->Call("GET", "/v1/history?limit=10", "", &page);
      json p = json::parse(page, nullptr, false);
      if (!p.is_object() || p["items"].size() <= static_cast<size_t>(nth_)) return false;
      item_id_ = p["items"][nth_]["id"];
      revision_ = p["items"][nth_]["revision"];
    }
    const std::string body =
        json{{"revision", revision_}, {"tags", json::array({"t" + std::to_string(patches_++ % 7)})}}.dump();
    std::string out;
    const auto t0 = Clock::now();
    const int st = conn_->Call("PATCH", "/v1/history/" + item_id_, body, &out);
    lat.Add("history_patch", Ms(Clock::now() - t0), st);
    if (st == 0 || st == 429) {
      if (st == 429) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (st == 0 || conn_->closed()) conn_ = std::make_unique<Conn>(sock_);
      return conn_->ok();
    }
    json pj = json::parse(out, nullptr, false);
    if (st != 200 || !pj.is_object() || !pj.contains("revision")) return false;
    revision_ = pj["revision"];
    return true;
  }

 private:
  std::string sock_;
  int nth_;
  std::unique_ptr<Conn> conn_;
  std::string item_id_;
  uint64_t revision_ = 0;
  int patches_ = 0;
};

// Changes committed per second by `writers` clients alone on the service.
double CommitRate(const std::string& sock, int writers, int seconds) {
  Lat lat;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < writers; i++) {
    ts.emplace_back([&, i] {
      Writer w(sock, i);
      while (!stop.load() && w.Step(lat)) {
      }
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  size_t n;
  {
    std::lock_guard l(lat.mu);
    n = lat.by_route["history_patch"].size();
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(n) / s;
}

json SearchBody(unsigned& seed) {
  return json{{"query", {{"text_terms", json::array({Sentence(seed, 1)})}}}, {"limit", 20}};
}

// Status requests answered per second to `status_clients` while
// `search_clients` search beside them. A search client whose connection
// ends (a refusal may end it) connects again, so the searches beside the
// status keep their number for the whole phase.
double StatusRate(const std::string& sock, int status_clients, int search_clients, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < status_clients + search_clients; i++) {
    ts.emplace_back([&, i] {
      auto c = std::make_unique<Conn>(sock);
      unsigned seed = 77u + static_cast<unsigned>(i);
      while (c->ok() && !stop.load()) {
        if (i < status_clients) {
          if (c->Call("GET", "/v1/status", "") == 200) answered++;
          continue;
        }
        const int st = c->Call("POST", "/v1/history/search", SearchBody(seed).dump());
        if (st == 429) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (st == 0 || c->closed()) c = std::make_unique<Conn>(sock);
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long n = answered.load();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(n) / s;
}

// The service's memory at rest, before any load: read 2 s after it first
// answered, as kivod_bench reads its idle figure.
struct IdleMemory {
  long rss_kb = 0, anon_kb = 0;
};

IdleMemory ReadIdleMemory(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return {ProcKB(pid, "VmRSS:"), ProcKB(pid, "RssAnon:")};
}

// Once the load has stopped: the highest resident set under it, and the
// resident set 30 s later beside the idle figure; with their anonymous and
// file-backed parts (the file part is the database's mapped pages).
// False when the service is gone before the reading (printed as
// "kivod_end").
bool PrintMemoryAfterLoad(const char* name, pid_t pid, const IdleMemory& idle, RssWatch& watch) {
  watch.Stop();
  if (!Running(pid, "at the end of the load")) return false;
  // Looked at each second, so that a service that ends meanwhile is
  // reported with the step it ended in.
  const auto reading = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < reading) {
    std::this_thread::sleep_until(std::min(reading, Clock::now() + std::chrono::seconds(1)));
    if (!Running(pid, "in the 30 s after the load")) return false;
  }
  const long after = ProcKB(pid, "VmRSS:");
  std::printf("{\"name\": \"%s\", \"rss_idle_mb\": %.1f, \"anon_idle_mb\": %.1f, \"rss_peak_under_load_mb\": %.1f, "
              "\"anon_peak_under_load_mb\": %.1f, \"goal_peak_mb\": 120, \"rss_30s_after_mb\": %.1f, "
              "\"anon_30s_after_mb\": %.1f, \"file_30s_after_mb\": %.1f, \"goal_30s_after_mb\": 35, "
              "\"after_over_idle\": %.2f, \"goal_after_over_idle\": 1.5, \"load\": %s}\n",
              name, idle.rss_kb / 1024.0, idle.anon_kb / 1024.0, watch.peak_kb() / 1024.0,
              watch.peak_anon_kb() / 1024.0, after / 1024.0, ProcKB(pid, "RssAnon:") / 1024.0,
              ProcKB(pid, "RssFile:") / 1024.0, idle.rss_kb > 0 ? static_cast<double>(after) / idle.rss_kb : 0.0,
              Load().c_str());
  std::fflush(stdout);
  return true;
}

// What a client of RunRoles does, one request after another: submit a new
// text (a request id and a text no other request has, so each is a new
// clip, as a copy is), list the newest 50 items, or search for a word.
enum class Role { kSubmit, kList, kSearch };

const char* RouteOf(Role r) { return r == Role::kSubmit ? "submit" : r == Role::kList ? "history_list" : "search"; }

// The answers counted per route when the clients were told to stop, and how
// long they ran until then.
struct RoleRun {
  double seconds = 0;
  std::map<std::string, size_t> answered;
  double PerSecond(const std::string& route) const {
    auto it = answered.find(route);
    return it == answered.end() || seconds <= 0 ? 0.0 : static_cast<double>(it->second) / seconds;
  }
};

// One client per entry of `roles` for `seconds`, each answer's latency
// added to `lat` under its route. Submissions' request ids start with
// `tag`. A refused request pauses its client 5 ms; one whose answer ends
// the connection makes it connect again.
RoleRun RunRoles(const std::string& sock, const std::vector<Role>& roles, int seconds, const std::string& tag,
                 Lat& lat) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (size_t i = 0; i < roles.size(); i++) {
    ts.emplace_back([&, i] {
      auto conn = std::make_unique<Conn>(sock);
      unsigned seed = 3000u + static_cast<unsigned>(i);
      for (long k = 0; !stop.load() && conn->ok(); k++) {
        std::string method = "GET", target, body;
        switch (roles[i]) {
          case Role::kSubmit: {
            const std::string id = tag + std::to_string(i) + "-" + std::to_string(k);
            method = "POST", target = "/v1/submissions";
            body = SubmitBody(id, Sentence(seed, 3 + static_cast<int>(seed % 40)) + " #" + id);
            break;
          }
          case Role::kList:
            target = "/v1/history?limit=50";
            break;
          case Role::kSearch:
            method = "POST", target = "/v1/history/search", body = SearchBody(seed).dump();
            break;
        }
        const auto t0 = Clock::now();
        const int st = conn->Call(method, target, body);
        lat.Add(RouteOf(roles[i]), Ms(Clock::now() - t0), st);
        if (st == 429) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (st == 0 || conn->closed()) conn = std::make_unique<Conn>(sock);
      }
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  RoleRun run;
  {
    std::lock_guard l(lat.mu);
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& [route, v] : lat.by_route) run.answered[route] = v.size();
  }
  stop = true;
  for (auto& t : ts) t.join();
  return run;
}

json Errors(Lat& lat, const std::string& route) {
  json errors = json::object();
  for (auto [code, n] : lat.errors[route]) errors[std::to_string(code)] = n;
  return errors;
}

// 9 clients submitting new texts, alone and beside 16 clients listing the
// history and 13 searching it; and those readers alone. The submissions
// beside the readers should keep 0.7 of their rate alone, the readers their
// own rate and their p99 within 60 ms. `seconds` for each of the three runs.
void SubmitsBesideReaders(const std::string& sock, int seconds) {
  constexpr int kSubmitters = 9, kLists = 16, kSearches = 13;
  std::vector<Role> submitters(kSubmitters, Role::kSubmit), readers, both;
  readers.insert(readers.end(), kLists, Role::kList);
  readers.insert(readers.end(), kSearches, Role::kSearch);
  both = submitters;
  both.insert(both.end(), readers.begin(), readers.end());
  const std::string load_before = Load();
  Lat alone, readers_alone, mixed;
  const RoleRun a = RunRoles(sock, submitters, seconds, "alone-", alone);
  const RoleRun r = RunRoles(sock, readers, seconds, "", readers_alone);
  const RoleRun m = RunRoles(sock, both, seconds, "mixed-", mixed);
  const double alone_rate = a.PerSecond("submit"), beside_rate = m.PerSecond("submit");
  std::printf("{\"name\": \"submits_%d_beside_%d_lists_%d_searches\", \"seconds\": %d, \"alone_per_s\": %.0f, "
              "\"beside_per_s\": %.0f, \"ratio\": %.2f, \"goal_ratio\": 0.7, \"alone_p50_ms\": %.2f, "
              "\"alone_p99_ms\": %.2f, \"beside_p50_ms\": %.2f, \"beside_p99_ms\": %.2f, \"errors_alone\": %s, "
              "\"errors_beside\": %s, \"load_before\": %s, \"load_after\": %s}\n",
              kSubmitters, kLists, kSearches, seconds, alone_rate, beside_rate,
              alone_rate > 0 ? beside_rate / alone_rate : 0.0, Pct(alone.by_route["submit"], 0.5),
              Pct(alone.by_route["submit"], 0.99), Pct(mixed.by_route["submit"], 0.5),
              Pct(mixed.by_route["submit"], 0.99), Errors(alone, "submit").dump().c_str(),
              Errors(mixed, "submit").dump().c_str(), load_before.c_str(), Load().c_str());
  for (const char* route : {"history_list", "search"}) {
    const double ra = r.PerSecond(route), rm = m.PerSecond(route);
    std::printf("{\"name\": \"submits_mix_%s\", \"clients\": %d, \"seconds\": %d, \"alone_per_s\": %.0f, "
                "\"beside_per_s\": %.0f, \"ratio\": %.2f, \"alone_p99_ms\": %.2f, \"p50_ms\": %.2f, "
                "\"p99_ms\": %.2f, \"max_ms\": %.2f, \"goal_p99_ms\": 60, \"errors\": %s}\n",
                route, route == std::string("search") ? kSearches : kLists, seconds, ra, rm,
                ra > 0 ? rm / ra : 0.0, Pct(readers_alone.by_route[route], 0.99), Pct(mixed.by_route[route], 0.5),
                Pct(mixed.by_route[route], 0.99), Pct(mixed.by_route[route], 1.0),
                Errors(mixed, route).dump().c_str());
  }
  std::fflush(stdout);
}

// `submits_only`: only SubmitsBesideReaders and the memory after it.
int Mixed(const std::string& sock, pid_t pid, int seconds, bool submits_only) {
  const IdleMemory at_rest = ReadIdleMemory(pid);
  RssWatch watch(pid);
  if (!Seed(sock, 1000, 7)) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  if (submits_only) {
    SubmitsBesideReaders(sock, std::max(3, seconds / 2));
    return PrintMemoryAfterLoad("memory_after_submits", pid, at_rest, watch) ? 0 : 1;
  }
  {
    const int phase = std::max(3, seconds / 4);
    const std::string load_before = Load();
    const double alone = StatusRate(sock, 8, 0, phase);
    const double beside = StatusRate(sock, 8, 20, phase);
    std::printf("{\"name\": \"status_8_clients_beside_20_searches\", \"seconds\": %d, \"alone_per_s\": %.0f, "
                "\"beside_per_s\": %.0f, \"ratio\": %.2f, \"goal_ratio\": 0.8, \"load_before\": %s, "
                "\"load_after\": %s}\n",
                phase, alone, beside, alone > 0 ? beside / alone : 0.0, load_before.c_str(), Load().c_str());
    std::fflush(stdout);
  }
  // The writers alone, for the commits beside the readers below.
  const int commit_phase = std::max(3, seconds / 4);
  const std::string commit_load = Load();
  const double commits_alone = CommitRate(sock, 4, commit_phase);
  // The floor: one client on the idle service.
  std::vector<double> idle;
  {
    Conn c(sock);
    for (int i = 0; i < 400; i++) {
      auto t0 = Clock::now();
      c.Call("GET", "/v1/status", "");
      idle.push_back(Ms(Clock::now() - t0));
    }
  }
  Lat lat;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  const std::string load_before = Load();
  for (int i = 0; i < 64; i++) {
    ts.emplace_back([&, i] {
      auto conn = std::make_unique<Conn>(sock);
      if (!conn->ok()) return;
      unsigned seed = 1000u + static_cast<unsigned>(i);
      std::optional<Writer> writer;
      if (i >= 60) writer.emplace(sock, i - 60);
      while (!stop.load()) {
        std::string route, method = "GET", target, body;
        if (i < 20) {
          route = "status", target = "/v1/status";
        } else if (i < 40) {
          route = "history_list", target = "/v1/history?limit=50";
        } else if (i < 60) {
          route = "search", method = "POST", target = "/v1/history/search";
          body = SearchBody(seed).dump();
        } else {
          if (!writer->Step(lat)) return;
          continue;
        }
        auto t0 = Clock::now();
        int st = conn->Call(method, target, body);
        lat.Add(route, Ms(Clock::now() - t0), st);
        // A refused request pauses its client briefly; one whose answer
        // ends the connection (a body the service could not drop) makes
        // it connect again.
        if (st == 429) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (st == 0 || conn->closed()) conn = std::make_unique<Conn>(sock);
        if (!conn->ok()) return;
      }
    });
  }
  const auto mixed_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double mixed_s = std::chrono::duration<double>(Clock::now() - mixed_start).count();
  stop = true;
  for (auto& t : ts) t.join();
  const double commits_beside = static_cast<double>(lat.by_route["history_patch"].size()) / mixed_s;
  std::printf("{\"name\": \"commits_4_writers_beside_60_readers\", \"seconds\": %d, \"alone_seconds\": %d, "
              "\"alone_per_s\": %.0f, \"beside_per_s\": %.0f, \"ratio\": %.2f, \"goal_ratio\": 0.5, "
              "\"load_before_alone\": %s}\n",
              seconds, commit_phase, commits_alone, commits_beside,
              commits_alone > 0 ? commits_beside / commits_alone : 0.0, commit_load.c_str());
  std::printf("{\"name\": \"status_idle_1_client\", \"n\": %zu, \"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f}\n",
              idle.size(), Pct(idle, 0.5), Pct(idle, 0.99), Pct(idle, 1.0));
  for (auto& [route, v] : lat.by_route) {
    json errors = json::object();
    for (auto [code, n] : lat.errors[route]) errors[std::to_string(code)] = n;
    const char* goal = route == "status" ? ", \"goal_p99_ms\": 20" : route == "search" ? ", \"goal_p99_ms\": 60" : "";
    std::printf("{\"name\": \"mixed64_%s\", \"seconds\": %d, \"n\": %zu, \"errors\": %s, \"p50_ms\": %.2f, "
                "\"p99_ms\": %.2f, \"max_ms\": %.2f%s, \"load_before\": %s, \"load_after\": %s}\n",
                route.c_str(), seconds, v.size(), errors.dump().c_str(), Pct(v, 0.5), Pct(v, 0.99), Pct(v, 1.0), goal,
                load_before.c_str(), Load().c_str());
  }
  std::fflush(stdout);
  SubmitsBesideReaders(sock, std::max(3, seconds / 2));
  return PrintMemoryAfterLoad("memory_after_mixed", pid, at_rest, watch) ? 0 : 1;
}

int Memory(const std::string& sock, pid_t pid, int seconds) {
  if (!Seed(sock, 50, 11)) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  std::string big;
  unsigned seed = 3;
  while (big.size() < 9u << 20) big += Sentence(seed, 20) + "\n";
  big += "zanzibar at the very end\n";
  {
    Conn c(sock);
    if (c.Call("POST", "/v1/submissions", SubmitBody("big", big)) != 200) {
      std::fprintf(stderr, "the large submission failed\n");
      return 1;
    }
  }
  big.clear();
  big.shrink_to_fit();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = ProcKB(pid, "VmRSS:");
  const long hwm_before = ProcKB(pid, "VmHWM:");
  const long anon_before = ProcKB(pid, "RssAnon:");
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; i++) {
    ts.emplace_back([&, i] {
      auto conn = std::make_unique<Conn>(sock);
      const char* terms[] = {"zanzibar", "harbour", "quartz"};
      while (!stop.load() && conn->ok()) {
        std::string body = json{{"query", {{"text_terms", json::array({terms[i % 3]})}}}, {"limit", 20}}.dump();
        int st = conn->Call("POST", "/v1/history/search", body);
        (st == 200 ? done : failed)++;
        if (st == 429) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (st == 0 || conn->closed()) conn = std::make_unique<Conn>(sock);
      }
    });
  }
  long peak = 0, peak_anon = 0;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    peak = std::max(peak, ProcKB(pid, "VmRSS:"));
    peak_anon = std::max(peak_anon, ProcKB(pid, "RssAnon:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& t : ts) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = ProcKB(pid, "VmRSS:");
  const long after_anon = ProcKB(pid, "RssAnon:");
  const long after_file = ProcKB(pid, "RssFile:");
  std::printf("{\"name\": \"memory_9mb_16_search_clients\", \"seconds\": %d, \"searches\": %d, \"refused_or_failed\": %d, "
              "\"rss_before_mb\": %.1f, \"anon_before_mb\": %.1f, \"hwm_before_mb\": %.1f, \"rss_peak_under_load_mb\": %.1f, "
              "\"anon_peak_under_load_mb\": %.1f, "
              "\"hwm_after_mb\": %.1f, \"rss_after_mb\": %.1f, \"rss_after_anon_mb\": %.1f, \"rss_after_file_mb\": %.1f, "
              "\"load\": %s}\n",
              seconds, done.load(), failed.load(), before / 1024.0, anon_before / 1024.0, hwm_before / 1024.0, peak / 1024.0,
              peak_anon / 1024.0,
              ProcKB(pid, "VmHWM:") / 1024.0, after / 1024.0, after_anon / 1024.0, after_file / 1024.0, Load().c_str());

  // The same for 16 clients reading the large item's content.
  std::string big_id;
  {
    Conn c(sock);
    std::string page;
    c.Call("GET", "/v1/history?limit=1", "", &page);
    json p = json::parse(page, nullptr, false);
    if (p.is_object() && !p["items"].empty()) big_id = p["items"][0]["id"];
  }
  stop = false;
  done = 0;
  failed = 0;
  ts.clear();
  const long content_before = ProcKB(pid, "RssAnon:");
  for (int i = 0; i < 16 && !big_id.empty(); i++) {
    ts.emplace_back([&] {
      auto conn = std::make_unique<Conn>(sock);
      while (!stop.load() && conn->ok()) {
        std::string body;
        int st = conn->Call("GET", "/v1/history/" + big_id + "/content?part=0", "", &body);
        (st == 200 && body.size() >= (9u << 20) ? done : failed)++;
        if (st != 200) conn = std::make_unique<Conn>(sock);
      }
    });
  }
  long content_peak = 0;
  end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    content_peak = std::max(content_peak, ProcKB(pid, "RssAnon:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& t : ts) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("{\"name\": \"memory_9mb_16_content_clients\", \"seconds\": %d, \"reads\": %d, \"failed\": %d, "
              "\"anon_before_mb\": %.1f, \"anon_peak_under_load_mb\": %.1f, \"anon_after_mb\": %.1f, \"load\": %s}\n",
              seconds, done.load(), failed.load(), content_before / 1024.0, content_peak / 1024.0,
              ProcKB(pid, "RssAnon:") / 1024.0, Load().c_str());
  return 0;
}

// 8 clients asking for the status and one submitting a 1 KB text every
// 20 ms, for `seconds`, into `lat`; the submissions' names start with `tag`.
void StatusAndSmallCommits(const std::string& sock, int seconds, const std::string& tag, Lat& lat) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 9; i++) {
    ts.emplace_back([&, i] {
      auto conn = std::make_unique<Conn>(sock);
      unsigned seed = 500u + static_cast<unsigned>(i);
      for (int k = 0; !stop.load() && conn->ok(); k++) {
        const bool writer = i == 8;
        std::string text;
        if (writer) {
          text = Sentence(seed, 200) + " #" + tag + std::to_string(k);
          text.resize(1024, '.');
        }
        const auto t0 = Clock::now();
        const int st = writer ? conn->Call("POST", "/v1/submissions", SubmitBody(tag + std::to_string(k), text))
                              : conn->Call("GET", "/v1/status", "");
        lat.Add(writer ? "submit_1kb" : "status", Ms(Clock::now() - t0), st);
        if (st == 0 || conn->closed()) conn = std::make_unique<Conn>(sock);
        if (writer) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
}

int Indexing(const std::string& sock, int seconds) {
  if (!Seed(sock, 200, 5)) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  // The floor: the same clients before the large text, for a third of
  // `seconds` (at least 3 s).
  const int floor_seconds = std::max(3, seconds / 3);
  Lat floor;
  StatusAndSmallCommits(sock, floor_seconds, "floor-", floor);
  const std::string floor_load = Load();
  std::string body;
  {
    std::string big;
    unsigned seed = 9;
    while (big.size() < 64u << 20) big += Sentence(seed, 20) + "\n";
    big.resize(64u << 20);
    body = SubmitBody("big", big);
  }
  const std::string load_before = Load();
  double big_ms = 0;
  {
    Conn c(sock);
    std::string out;
    const auto t0 = Clock::now();
    const int st = c.Call("POST", "/v1/submissions", body, &out);
    big_ms = Ms(Clock::now() - t0);
    if (st != 200) {
      std::fprintf(stderr, "the 64 MiB submission failed: %d %s\n", st, out.substr(0, 200).c_str());
      return 1;
    }
  }
  body.clear();
  body.shrink_to_fit();
  Lat lat;
  StatusAndSmallCommits(sock, seconds, "small-", lat);
  std::printf("{\"name\": \"indexing64_submit_64mib\", \"ms\": %.0f, \"load_before\": %s}\n", big_ms,
              load_before.c_str());
  for (auto& [route, v] : lat.by_route) {
    json errors = json::object();
    for (auto [code, n] : lat.errors[route]) errors[std::to_string(code)] = n;
    auto& f = floor.by_route[route];
    std::printf("{\"name\": \"indexing64_%s\", \"clients\": %d, \"seconds\": %d, \"n\": %zu, \"errors\": %s, "
                "\"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, \"goal_p99_ms\": %d, "
                "\"floor_p50_ms\": %.2f, \"floor_p99_ms\": %.2f, \"floor_load\": %s, \"load_after\": %s}\n",
                route.c_str(), route == "status" ? 8 : 1, seconds, v.size(), errors.dump().c_str(), Pct(v, 0.5),
                Pct(v, 0.99), Pct(v, 1.0), route == "status" ? 50 : 20, Pct(f, 0.5), Pct(f, 0.99),
                floor_load.c_str(), Load().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "mixed";
  if (mode != "mixed" && mode != "submits" && mode != "memory" && mode != "indexing") {
    std::fprintf(stderr, "usage: kivod_load_bench [mixed|submits|memory|indexing] [seconds]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int seconds =
      argc > 2 ? std::atoi(argv[2]) : (mode == "mixed" || mode == "submits" ? 20 : mode == "indexing" ? 15 : 10);
  char tmpl[] = "/tmp/kivod-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string home = tmpl;
  const char* in_place = std::getenv("KIVO_LOAD_HOME");
  const std::string profile = in_place != nullptr ? in_place : "";
  {
    // No age limit: a filled profile's items are years old, and the
    // clean-up of aged items would otherwise run beside the clients.
    std::error_code ec;
    const std::string dir = profile.empty() ? home + "/.config/kivo" : profile;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (!ec && std::filesystem::exists(dir + "/config.toml", ec)) {
      std::fprintf(stderr, "note: %s/config.toml is kept as it is\n", dir.c_str());
    } else if (!ec) {
      {
        std::ofstream cfg(dir + "/config.toml");
        cfg << "[history]\nretention_days = 0\n";
        if (!cfg.flush()) ec = std::make_error_code(std::errc::io_error);
      }
      if (!ec) {
        std::filesystem::permissions(dir + "/config.toml",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
      }
    }
    if (ec) {
      std::fprintf(stderr, "profile: %s\n", ec.message().c_str());
      std::filesystem::remove_all(home, ec);
      return 1;
    }
    if (const char* db = std::getenv("KIVO_LOAD_DB"); profile.empty() && db != nullptr && *db != '\0') {
      std::filesystem::copy_file(db, dir + "/kivo.db", ec);
      if (ec) {
        std::fprintf(stderr, "KIVO_LOAD_DB: %s\n", ec.message().c_str());
        std::filesystem::remove_all(home, ec);
        return 1;
      }
    }
  }
  pid_t pid = SpawnKivod(SelfDir() + "/kivod", home, profile);
  const std::string sock = (profile.empty() ? home + "/.config/kivo" : profile) + "/kivo.sock";
  int rc = 1;
  for (int i = 0; i < 3000 && pid > 0; i++) {
    if (Conn(sock).ok()) {
      rc = mode == "mixed" || mode == "submits" ? Mixed(sock, pid, seconds, mode == "submits")
           : mode == "indexing" ? Indexing(sock, seconds)
                                : Memory(sock, pid, seconds);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid > 0 && Running(pid, "before the bench stopped it")) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      PrintEnd("once asked to stop", status);
      rc = 1;
    }
  } else if (pid > 0) {
    rc = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
