// Stored performance history read from the audit store's SQLite day
// segments. Prints one JSON object per line:
//   perf.store_bytes_per_sample   disk use of the stored samples (8
//                                 processes each) over their count;
//   perf.history_from_store       one stored-history build over every
//                                 sample of the days written (read from
//                                 SQLite in pages of 2048, decoded, built);
//   perf.floor_store_scan         its floor: the same paged read and decode
//                                 into a callback that does nothing (up to
//                                 7 days written);
//   perf.floor_rollup_scan        the floor of a window long enough to be
//                                 built from rollups: reading and decoding
//                                 the rollup rows alone;
//   perf.history_90d_estimate_ms  the build's median scaled to 90 days of
//                                 5 s samples (1,555,200), as an estimate.
// With --days 90 the build is the 90-day query over 1,555,200 samples.
// Usage: perf_history_store_bench [--dir DIR] [--days N] (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  int days = 3;
  bool reuse = false;  // --reuse: read a store an earlier run left in --dir
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--reuse") == 0) reuse = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--days") == 0) days = std::max(1, std::atoi(argv[i + 1]));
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
    auto opened = audit::Recorder::Open((dir / "audit").string(), o);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
      return 1;
    }
    audit::Recorder rec = std::move(*opened);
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
    benchstat::PrintValue("perf.store_bytes_per_sample", count, "bytes", static_cast<double>(bytes) / count, 0);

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
    procmetrics::PerfHistoryNow hnow;
    hnow.run_id = "now";
    std::vector<double> builds, scans, rollup_scans;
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
    if (!scans.empty()) benchstat::PrintLatency("perf.floor_store_scan", count, benchstat::Summarize(scans));
    benchstat::PrintLatency("perf.floor_rollup_scan", count, benchstat::Summarize(rollup_scans));
    benchstat::PrintLatency("perf.history_from_store", count, build);
    benchstat::PrintValue("perf.history_90d_estimate_ms", 1'555'200, "ms",
                          build.median_ms * 1'555'200.0 / static_cast<double>(count), 0);
    (void)rec.Close();
  }
  if (own_dir) std::filesystem::remove_all(dir);
  return rc;
}
