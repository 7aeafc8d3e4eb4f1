// Stored performance history read from the audit store's SQLite day
// segments. Prints one JSON object per line:
//   perf.store_bytes_per_sample   disk use of the stored samples (8
//                                 processes each) over their count;
//   perf.history_from_store       one stored-history build over every
//                                 sample of the days written (their
//                                 rollups, and the samples a rollup cannot
//                                 stand for, read from SQLite, decoded,
//                                 built);
//   perf.floor_store_scan         every sample read in pages of 2048 and
//                                 decoded into a callback that does nothing
//                                 (up to 7 days written): the floor of a
//                                 build that reads them all, which a build
//                                 from rollups beats;
//   perf.floor_rollup_scan        the floor of a window long enough to be
//                                 built from rollups: reading and decoding
//                                 the rollup rows alone;
//   perf.history_90d_estimate_ms  the build's median scaled to 90 days of
//                                 5 s samples (1,555,200), as an estimate;
//   perf.store_open_memory        what opening the store costs in resident
//                                 memory (MiB, VmRSS after the open less
//                                 before it);
//   perf.history_query_memory     the first build's own memory, before any
//                                 other read of the store in this process:
//                                 its peak (VmHWM, reset just before it)
//                                 and what stays resident after it (VmRSS,
//                                 RssAnon), in MiB above the level just
//                                 before it, beside the 64 MiB limit.
// With --days 90 the build is the 90-day query over 1,555,200 samples. With
// --reuse the store an earlier run left in --dir is opened and queried
// without writing, so the memory figures are those of a fresh process.
// Usage: perf_history_store_bench [--dir DIR] [--days N] [--reuse]
//        (default 3 days)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/perf_store.h"
#include "internal/benchstat/stats.h"

namespace {

using namespace kivo;

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int64_t DirBytes(const std::filesystem::path& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

// The store's segment files (the catalog and logs not counted).
int64_t SegmentFiles(const std::filesystem::path& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.ends_with(".sqlite") && name.find("catalog") == std::string::npos) n++;
  }
  return n;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM, RssAnon); -1 if absent.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  const size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

// Resets VmHWM to the current VmRSS, so a later VmHWM is the peak since.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  int days = 3;
  bool reuse = false;  // --reuse: read a store an earlier run left in --dir
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--reuse") == 0) {
      reuse = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--days") == 0 && i + 1 < argc) {
      days = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--days N] [--reuse]\n", argv[0]);
      return 2;
    }
  }
  if (reuse && dir.empty()) {
    std::fprintf(stderr, "--reuse needs --dir\n");
    return 2;
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/kivo-perf-store-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  const auto ctx = runtime::Context::Background();
  int rc = 0;
  {
    audit::RecorderOptions o;
    o.max_disk_bytes = int64_t{8} << 30;  // room for every sample written
    // A day past the samples', so that none is pruned while they are written.
    o.retention = std::chrono::hours(24 * (days + 1));
    std::filesystem::create_directories(dir / "audit");
    const long rss_before_open = StatusKiB("VmRSS");
    auto opened = audit::Recorder::Open((dir / "audit").string(), o);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
      return 1;
    }
    audit::Recorder rec = std::move(*opened);
    const long rss_after_open = StatusKiB("VmRSS");
    const int64_t now = runtime::SystemClock().NowMs();
    const int64_t span = int64_t{days} * 86'400'000;
    const int64_t base_bytes = DirBytes(dir);
    // Samples of an earlier run, 8 processes each, as the tracker stores them.
    audit::PerfSample s;
    s.RunID = "earlier";
    s.Kind = "tick";
    for (int p = 0; p < 8; p++) {
      audit::PerfEntry e;
      e.ID = p == 0 ? "system.kivod" : "plugin.p" + std::to_string(p);
      e.Runtime = p == 0 ? "core" : "proc";
      e.PID = 1000 + p;
      e.Running = e.Sampled = e.CPUValid = e.MemorySupported = true;
      e.MemoryBasis = "pss";
      s.Entries.push_back(std::move(e));
    }
    int64_t count = 0;
    auto t_fill = std::chrono::steady_clock::now();
    for (int64_t t = now - span; !reuse && t <= now - 5000; t += 5000) {
      s.Seq = static_cast<uint64_t>(++count);
      s.AtMs = t;
      for (size_t p = 0; p < s.Entries.size(); p++) {
        s.Entries[p].CPUPercent = static_cast<double>((count + static_cast<int64_t>(p)) % 400) / 100;
        s.Entries[p].MemoryBytes = (32u << 20) + static_cast<uint64_t>((count * 4096 + static_cast<int64_t>(p)) % (1 << 20));
        s.Entries[p].Calls = static_cast<uint64_t>(count);
      }
      while (!rec.RecordPerfSample(s)) {
        if (!rec.Flush(ctx)) return 1;
      }
      if (count % 512 == 0 && !rec.Flush(ctx)) return 1;
    }
    if (!rec.Flush(ctx)) return 1;
    std::fprintf(stderr, "wrote %lld samples in %.0f ms\n", static_cast<long long>(count), Ms(t_fill));
    const int64_t bytes = DirBytes(dir) - base_bytes;
    if (!reuse) {
      benchstat::PrintValue("perf.store_bytes_per_sample", count, "bytes", static_cast<double>(bytes) / count, 0);
    }

    procmetrics::PerfHistorySource src = engine::RecorderHistorySource(rec, ctx);
    // How many rollups a build reads sample by sample, and what that costs.
    int64_t edge_reads = 0;
    double edge_ms = 0;
    const auto whole = src.rollup_samples;
    src.rollup_samples = [&](const procmetrics::PerfRollup& r,
                             const std::function<kivo::Status(const procmetrics::PerfStoredSample&)>& cb) {
      edge_reads++;
      const auto t0 = std::chrono::steady_clock::now();
      auto st = whole(r, cb);
      edge_ms += Ms(t0);
      return st;
    };
    // And how many a build reads from one end, cut by a bucket edge.
    int64_t cut_reads = 0, cut_samples = 0;
    const auto from = src.rollup_samples_from;
    src.rollup_samples_from = [&](const procmetrics::PerfRollup& r, bool newest_first,
                                  const std::function<bool(const procmetrics::PerfStoredSample&)>& more) {
      cut_reads++;
      return from(r, newest_first, [&](const procmetrics::PerfStoredSample& s) {
        cut_samples++;
        return more(s);
      });
    };
    procmetrics::PerfHistoryNow hnow;
    hnow.run_id = "now";
    std::vector<double> builds, scans, rollup_scans;
    double first_ms = 0;
    long peak_kib = -1, growth_kib = 0, anon_kib = 0, before_kib = 0;
    sqlite3_int64 sql_peak = 0, sql_growth = 0;  // SQLite's own heap (page caches, statements)
    // The query's own memory: the first build, before any other read of the
    // store here, so the segments' page caches it fills are its own. (After
    // writing, the writer's caches are already warm; --reuse measures a
    // fresh process.)
    {
      procmetrics::PerfResult out;
      out.window = "custom";
      out.generated_ms = now;
      const bool reset = ResetPeak();
      const long rss0 = StatusKiB("VmRSS"), anon0 = StatusKiB("RssAnon");
      const sqlite3_int64 sql0 = sqlite3_memory_used();
      (void)sqlite3_memory_highwater(1);
      const auto t0 = std::chrono::steady_clock::now();
      if (!procmetrics::BuildPerfHistory(src, hnow, now - span - 1000, now, "all", true, out)) rc = 1;
      const double ms = Ms(t0);
      const long hwm = StatusKiB("VmHWM"), rss1 = StatusKiB("VmRSS"), anon1 = StatusKiB("RssAnon");
      if (out.timestamps_ms.size() != procmetrics::kPerfHistoryPoints) rc = 1;
      first_ms = ms;
      sql_peak = sqlite3_memory_highwater(0) - sql0;
      sql_growth = sqlite3_memory_used() - sql0;
      peak_kib = reset ? hwm - rss0 : -1;
      growth_kib = rss1 - rss0;
      anon_kib = anon1 - anon0;
      before_kib = rss0;
      edge_reads = 0;
      edge_ms = 0;
      cut_reads = cut_samples = 0;
    }
    for (int r = 0; r < 3; r++) {
      int64_t seen = 0;
      auto t0 = std::chrono::steady_clock::now();
      if (days <= 7) {
        auto st = src.scan(now - span - 1000, now, [&](const procmetrics::PerfStoredSample&) -> kivo::Status {
          seen++;
          return Ok();
        });
        scans.push_back(Ms(t0));
        if (!st || seen != count) {
          std::fprintf(stderr, "scan: %lld of %lld\n", static_cast<long long>(seen), static_cast<long long>(count));
          rc = 1;
        }
      }
      seen = 0;
      t0 = std::chrono::steady_clock::now();
      auto rs = src.scan_rollups(now - span - 1000, now, [&](const procmetrics::PerfRollup& roll) -> kivo::Status {
        seen += roll.count;
        return Ok();
      });
      rollup_scans.push_back(Ms(t0));
      if (reuse) count = seen;
      if (!rs || seen != count) {
        std::fprintf(stderr, "rollups: %lld of %lld\n", static_cast<long long>(seen), static_cast<long long>(count));
        rc = 1;
      }
      procmetrics::PerfResult out;
      out.window = "custom";
      out.generated_ms = now;
      t0 = std::chrono::steady_clock::now();
      if (!procmetrics::BuildPerfHistory(src, hnow, now - span - 1000, now, "all", true, out)) rc = 1;
      builds.push_back(Ms(t0));
      if (out.timestamps_ms.size() != procmetrics::kPerfHistoryPoints) rc = 1;
    }
    const auto build = benchstat::Summarize(builds);
    std::fprintf(stderr, "rollups read sample by sample: %lld a build, %.1f ms\n",
                 static_cast<long long>(edge_reads / 3), edge_ms / 3);
    std::fprintf(stderr, "rollup ends read past a bucket edge: %lld a build, %lld samples\n",
                 static_cast<long long>(cut_reads / 3), static_cast<long long>(cut_samples / 3));
    if (!scans.empty()) benchstat::PrintLatency("perf.floor_store_scan", count, benchstat::Summarize(scans));
    benchstat::PrintLatency("perf.floor_rollup_scan", count, benchstat::Summarize(rollup_scans));
    benchstat::PrintLatency("perf.history_from_store", count, build);
    std::printf("{\"name\": \"perf.store_open_memory\", \"segment_files\": %lld, \"rss_mib\": %.1f}\n",
                static_cast<long long>(SegmentFiles(dir)), MiB(rss_after_open - rss_before_open));
    char peak[32] = "null";
    if (peak_kib >= 0) std::snprintf(peak, sizeof peak, "%.1f", MiB(peak_kib));
    std::printf(
        "{\"name\": \"perf.history_query_memory\", \"items\": %lld, \"first_build_ms\": %.1f, "
        "\"peak_growth_mib\": %s, \"rss_growth_mib\": %.1f, \"anon_growth_mib\": %.1f, "
        "\"sqlite_peak_growth_mib\": %.1f, \"sqlite_growth_mib\": %.1f, "
        "\"rss_before_mib\": %.1f, \"floor_mib\": 64}\n",
        static_cast<long long>(count), first_ms, peak, MiB(growth_kib), MiB(anon_kib),
        static_cast<double>(sql_peak) / (1 << 20), static_cast<double>(sql_growth) / (1 << 20), MiB(before_kib));
    std::fflush(stdout);
    benchstat::PrintValue("perf.history_90d_estimate_ms", 1'555'200, "ms",
                          build.median_ms * 1'555'200.0 / static_cast<double>(count), 0);
    (void)rec.Close();
  }
  if (own_dir) std::filesystem::remove_all(dir);
  return rc;
}
