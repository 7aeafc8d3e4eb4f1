// kivod_bench <profile dir> [runs] [--audit-traces N]: cold start of kivod
// to a socket that accepts connections, idle resident memory after start,
// and SIGTERM to exit, on the profile in <profile dir> (KIVO_HOME). Beside
// each figure, its floor: the same process started only to print its
// version. A profile without a config.toml is given one with no age limit
// (retention_days = 0), so the clean-up of a filled profile's years-old
// items does not run while the bench measures; one it has is kept.
//
// With --audit-traces N the same profile starts in turn over two audit
// trails: an empty one and one of N finished copy trails, filled into a
// scratch directory beside the profile. The trails are moved into the
// profile for their starts and out after them (renames), so both starts
// read the same store, and the profile's own trail is put back at the end.
// The figures of each, and the start with the trail over the start without
// it, beside the goals (150 ms, 1.2 times the start without the trail). A
// machine that slows down or speeds up meanwhile moves both. One start of
// each is left out of the medians: the first over a trail creates what it
// lacks (shown as first_start_ms).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/service/cmd/kivod/bench_process.h"
#include "internal/audit/bench_trails.h"
#include "internal/audit/unwritten.h"

namespace {

using kivo::kivod::bench::SelfDir;
using kivo::kivod::bench::Spawn;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

long RssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double start_ms = 0, floor_ms = 0, rss_mb = 0, stop_ms = 0;
  // The slowest stop: its goal holds for every stop, not for their median.
  double stop_max_ms = 0;
  double first_start_ms = 0;  // the uncounted first start, when asked for
};

// `runs` starts and stops of kivod on each of `homes`, taken in turn, and
// their medians; nullopt (after a message) when kivod fails. With
// `first_apart`, one start of each before them is kept out of the medians.
//
// `around(h, before)` runs before (true) and after (false) each start of
// homes[h]; a false answer ends the measurement.
using Around = std::function<bool(size_t, bool)>;
std::optional<std::vector<Figures>> Measure(const std::vector<std::string>& homes, int runs, bool first_apart = false,
                                            const Around& around = {}) {
  const std::string kivod = SelfDir() + "/kivod";
  struct Samples {
    std::vector<double> start, stop, floor, rss;
  };
  std::vector<Samples> got(homes.size());
  const int first = first_apart ? 1 : 0;
  for (int i = 0; i < runs + first; i++) {
    for (size_t h = 0; h < homes.size(); h++) {
      const std::string& home = homes[h];
      const std::string sock = home + "/kivo.sock";
      if (around && !around(h, true)) return std::nullopt;
      Samples& g = got[h];
      auto t0 = Clock::now();
      pid_t v = Spawn(kivod, {"--version"}, home);
      int status = 0;
      ::waitpid(v, &status, 0);
      g.floor.push_back(Ms(Clock::now() - t0));

      t0 = Clock::now();
      pid_t pid = Spawn(kivod, {}, home);
      while (!Connects(sock)) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          std::fprintf(stderr, "kivod exited during start (status %d)\n", status);
          return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      g.start.push_back(Ms(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::seconds(2));  // settle before reading idle memory
      g.rss.push_back(static_cast<double>(RssKB(pid)) / 1024.0);
      t0 = Clock::now();
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      g.stop.push_back(Ms(Clock::now() - t0));
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kivod ended with status %d\n", status);
        return std::nullopt;
      }
      if (around && !around(h, false)) return std::nullopt;
    }
  }
  std::vector<Figures> out;
  for (auto& g : got) {
    Figures f;
    f.first_start_ms = first ? g.start.front() : 0;
    auto counted = [&](std::vector<double>& v) {
      v.erase(v.begin(), v.begin() + first);
      return Median(std::move(v));
    };
    f.start_ms = counted(g.start);
    f.floor_ms = counted(g.floor);
    f.rss_mb = counted(g.rss);
    if (g.stop.size() > static_cast<size_t>(first)) {
      f.stop_max_ms = *std::max_element(g.stop.begin() + first, g.stop.end());
    }
    f.stop_ms = counted(g.stop);
    out.push_back(f);
  }
  return out;
}

// `extra` goes into every line after "items" (", \"audit_traces\": N").
void Print(const Figures& f, int runs, const std::string& extra) {
  std::printf(
      "{\"name\": \"kivod_cold_start_to_socket\", \"items\": %d%s, \"median_ms\": %.1f, "
      "\"floor_version_ms\": %.1f}\n",
      runs, extra.c_str(), f.start_ms, f.floor_ms);
  std::printf("{\"name\": \"kivod_idle_rss_mb\", \"items\": %d%s, \"median_mb\": %.1f}\n", runs, extra.c_str(),
              f.rss_mb);
  std::printf("{\"name\": \"kivod_sigterm_to_exit\", \"items\": %d%s, \"median_ms\": %.1f, \"max_ms\": %.1f}\n", runs,
              extra.c_str(), f.stop_ms, f.stop_max_ms);
  std::fflush(stdout);
}

// The trail's catalog, segments and its count of unsettled records.
bool IsAuditFile(const std::string& name) {
  return name.starts_with("audit-catalog.sqlite") || name == "audit-segments" ||
         name == kivo::audit::kUnwrittenFileName;
}

// Moves the audit trail's files of directory `from` into `to` (renames on
// one file system); false after a message when one cannot be moved.
bool MoveTrail(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(from, ec)) {
    if (IsAuditFile(e.path().filename().string())) names.push_back(e.path());
  }
  for (const auto& p : names) {
    if (ec) break;
    fs::rename(p, to / p.filename(), ec);
  }
  if (ec) std::fprintf(stderr, "moving the audit trail from %s: %s\n", from.c_str(), ec.message().c_str());
  return !ec;
}

// No age limit where the profile has no config.toml; one it has is kept.
bool EnsureNoAgeLimit(const fs::path& home) {
  const fs::path cfg = home / "config.toml";
  std::error_code ec;
  if (fs::exists(cfg, ec)) {
    std::fprintf(stderr, "note: %s is kept as it is (retention_days = 0 there keeps the age limit's clean-up out of "
                 "the figures)\n", cfg.c_str());
    return true;
  }
  {
    std::ofstream out(cfg);
    out << "[history]\nretention_days = 0\n";
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", cfg.c_str());
      return false;
    }
  }
  fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write, ec);
  return true;
}

int AuditTrailCase(const std::string& home, int runs, int64_t traces) {
  const fs::path profile = fs::absolute(home);
  // Beside the profile, so that the trails move by renaming.
  std::string tmpl = (profile.parent_path() / (profile.filename().string() + ".audit-bench-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = tmpl;
  const fs::path own = scratch / "own", empty = scratch / "empty", filled = scratch / "trail";
  std::error_code ec;
  for (const auto& d : {own, empty, filled}) {
    if (!ec) fs::create_directory(d, ec);
  }
  if (ec) {
    std::fprintf(stderr, "scratch directory: %s\n", ec.message().c_str());
    fs::remove_all(scratch, ec);
    return 1;
  }
  if (!MoveTrail(profile, own)) {
    // Whatever moved goes back; nothing else was touched.
    (void)MoveTrail(own, profile);
    fs::remove_all(scratch, ec);
    return 1;
  }
  int rc = 1;
  // Where the trail now in the profile belongs (none while the profile's
  // own is out and nothing was started).
  const fs::path* in_profile = nullptr;
  [&] {
    auto fill = kivo::audit::bench::FillFinishedTrails(filled.string(), traces);
    if (!fill) {
      std::fprintf(stderr, "filling the audit trail: %s\n", fill.error().Text().c_str());
      return;
    }
    if (fill->dropped != 0) std::fprintf(stderr, "note: %lld audit records dropped\n", (long long)fill->dropped);
    std::printf("{\"name\": \"kivod_bench_audit_fill\", \"items\": %lld, \"per_second\": %.0f}\n", (long long)traces,
                static_cast<double>(traces) / std::max(fill->seconds, 1e-9));
    std::fflush(stdout);
    const fs::path* trails[] = {&empty, &filled};
    auto around = [&](size_t h, bool before) {
      if (before) {
        if (!MoveTrail(*trails[h], profile)) return false;
        in_profile = trails[h];
        return true;
      }
      if (!MoveTrail(profile, *trails[h])) return false;
      in_profile = nullptr;
      return true;
    };
    auto figs = Measure({profile.string(), profile.string()}, runs, true, around);
    if (!figs) return;
    const Figures& bare = (*figs)[0];
    const Figures& full = (*figs)[1];
    Print(bare, runs, ", \"audit_traces\": 0");
    const std::string extra = ", \"audit_traces\": " + std::to_string(traces);
    Print(full, runs, extra);
    const double ratio = full.start_ms / std::max(bare.start_ms, 1e-9);
    std::printf(
        "{\"name\": \"kivod_cold_start_audit_trail\", \"items\": %d%s, \"median_ms\": %.1f, "
        "\"empty_trail_ms\": %.1f, \"first_start_ms\": %.1f, \"ratio\": %.3f, \"goal_ms\": 150, \"goal_ratio\": 1.2, "
        "\"met\": %s}\n",
        runs, extra.c_str(), full.start_ms, bare.start_ms, full.first_start_ms, ratio,
        full.start_ms <= 150 && ratio <= 1.2 ? "true" : "false");
    rc = 0;
  }();
  // The bench's trails out, the profile's own back in.
  bool restored = in_profile == nullptr || MoveTrail(profile, *in_profile);
  restored = restored && MoveTrail(own, profile);
  if (!restored) {
    std::fprintf(stderr, "the profile's own audit trail is left in %s\n", own.c_str());
    return 1;
  }
  fs::remove_all(scratch, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t traces = -1;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--audit-traces" && i + 1 < argc) {
      traces = std::atoll(argv[++i]);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.empty() || pos.size() > 2 || traces == 0) {
    std::fprintf(stderr, "usage: kivod_bench <profile dir> [runs] [--audit-traces N]\n");
    return 2;
  }
  const std::string home = pos[0];
  const int runs = pos.size() > 1 ? std::max(1, std::atoi(pos[1].c_str())) : 5;
  if (!EnsureNoAgeLimit(home)) return 1;
  if (traces > 0) return AuditTrailCase(home, runs, traces);
  auto f = Measure({home}, runs);
  if (!f) return 1;
  Print(f->front(), runs, "");
  return 0;
}
