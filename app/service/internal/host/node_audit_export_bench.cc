// Audit export benchmark. Prints one JSON object per line:
//   audit.export_bytes          the size of the export measured (just under
//                               the 64 MiB limit), as "bytes";
//   audit.export_64mib_jsonl    one whole JSON-lines export of that trail
//                               through the node (pages read from the day
//                               segments, encoded, checked, handed to a sink
//                               that keeps nothing);
//   audit.floor_write_64mib     its floor: the same bytes, in the same
//                               pages, written to a file and read back
//                               from the page cache, no encoding;
//   audit.export_over_floor     the median of each round's export time over
//                               its floor's.
// Usage: node_audit_export_bench [--dir DIR] [--rounds N] [--per-ms N]
//   --rounds: default 5; --per-ms: traces created in each millisecond used
//   (default 1, the copies 5 ms apart; more puts that many in one ms)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/service/internal/host/node.h"
#include "internal/audit/records.h"
#include "internal/benchstat/stats.h"

namespace {

using namespace kivo;

runtime::Context Bg() { return runtime::Context::Background(); }

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One copy's trace as the road leaves it: capture, commit and a sync
// attempt with its target and result, then the item's deletion.
void WriteTrace(audit::Recorder& rec, int64_t at_ms, int i) {
  audit::TraceSummary t;
  t.TraceID = audit::NewID("trc_");
  t.Kind = "copy";
  t.Origin = "local_system";
  t.EntryType = "observe";
  t.HistoryID = audit::NewID("hist_");
  t.ContentType = "text/plain";
  t.SizeBytes = 100 + i % 5000;
  t.ItemCount = 1;
  t.Impact = "synced";
  t.CreatedMs = t.UpdatedMs = at_ms;
  rec.UpsertTrace(t);
  const char* steps[][3] = {
      {"capture", "capture.admitted", "ok"}, {"commit", "commit.stored", "ok"},
      {"sync", "sync.attempt_started", "ok"}, {"sync", "sync.target_route", "ok"},
      {"sync", "sync.target_result", "ok"}, {"sync", "sync.attempt_finished", "ok"},
      {"end", "end.history_deleted", "ok"},
  };
  const std::string attempt = audit::NewID("att_");
  for (const auto& s : steps) {
    audit::StepRecord r;
    r.Stage = s[0];
    r.Type = s[1];
    r.Status = s[2];
    r.AtMs = at_ms;
    r.DurationMs = i % 97;
    if (r.Stage == "sync") {
      r.AttemptID = attempt;
      r.OperationID = "op_" + std::to_string(i);
      r.ActorID = "device-0123456789abcdef";
    }
    rec.AppendStep(t.TraceID, std::move(r));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  int rounds = 5;
  int per_ms = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--per-ms") == 0) per_ms = std::max(1, std::atoi(argv[i + 1]));
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/kivo-export-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  int rc = 0;
  {
    auto m = localconfig::Manager::Open(dir / "config.toml");
    if (!m) return 1;
    const auto cfg = std::move(*m);
    host::Options o;
    o.dir = dir / "profile";
    o.settings = cfg.get();
    o.custom_net = true;
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = o.dir, .mode = "standalone"};
    o.service_info = [in] { return in; };
    auto opened = host::Node::Open(Bg(), std::move(o));
    if (!opened) {
      std::fprintf(stderr, "node: %s\n", opened.error().Text().c_str());
      return 1;
    }
    auto node = std::move(*opened);
    audit::Recorder& rec = node->Engine().audit();
    const int64_t at = runtime::SystemClock().NowMs() - 60'000;

    // How large one trace is in the export, from a first few hundred; then
    // traces up to about 62 MiB of export, just under the 64 MiB limit.
    auto export_size = [&](std::string* keep) -> int64_t {
      int64_t n = 0;
      auto st = node->ExportAudit(Bg(), "jsonl", audit::ListQuery{}, [&](std::string_view b) -> kivo::Status {
        n += static_cast<int64_t>(b.size());
        if (keep) keep->append(b);
        return Ok();
      });
      if (!st) {
        std::fprintf(stderr, "export: %s\n", st.error().Text().c_str());
        return -1;
      }
      return n;
    };
    constexpr int kPilot = 500;
    for (int i = 0; i < kPilot; i++) {
      WriteTrace(rec, at - 5 * (i / per_ms), i);
      if (i % 100 == 0 && !rec.Flush(Bg())) return 1;
    }
    if (!rec.Flush(Bg())) return 1;
    auto t_pilot = std::chrono::steady_clock::now();
    const int64_t pilot = export_size(nullptr);
    if (pilot <= 0) return 1;
    std::fprintf(stderr, "pilot: %lld bytes for %d traces in %.1f ms\n", static_cast<long long>(pilot), kPilot,
                 Ms(t_pilot));
    const int64_t want = int64_t{62} << 20;
    const int total = static_cast<int>(want / (pilot / kPilot));
    for (int i = kPilot; i < total; i++) {
      WriteTrace(rec, at - 5 * (i / per_ms), i);
      if (i % 100 == 0 && !rec.Flush(Bg())) return 1;
    }
    if (!rec.Flush(Bg())) return 1;

    std::fprintf(stderr, "filled: %d traces\n", total);
    std::string bytes;
    auto t_first = std::chrono::steady_clock::now();
    const int64_t size = export_size(&bytes);
    std::fprintf(stderr, "first export: %lld bytes in %.1f ms\n", static_cast<long long>(size), Ms(t_first));
    if (size <= 0) return 1;
    std::printf("{\"name\": \"audit.export_bytes\", \"items\": %d, \"bytes\": %lld}\n", total,
                static_cast<long long>(size));
    // The page sizes the export hands over, for the floor.
    std::vector<size_t> pages;
    (void)node->ExportAudit(Bg(), "jsonl", audit::ListQuery{}, [&](std::string_view b) -> kivo::Status {
      pages.push_back(b.size());
      return Ok();
    });

    const std::string floor_file = (dir / "floor.jsonl").string();
    std::vector<double> exports, floors, ratios;
    for (int r = 0; r < rounds; r++) {
      auto t0 = std::chrono::steady_clock::now();
      if (export_size(nullptr) != size) rc = 1;
      const double e = Ms(t0);
      t0 = std::chrono::steady_clock::now();
      const int fd = ::open(floor_file.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
      if (fd < 0) return 1;
      size_t off = 0;
      for (size_t p : pages) {
        if (::write(fd, bytes.data() + off, p) != static_cast<ssize_t>(p)) rc = 1;
        off += p;
      }
      std::string back(bytes.size(), '\0');
      if (::pread(fd, back.data(), back.size(), 0) != static_cast<ssize_t>(back.size())) rc = 1;
      ::close(fd);
      const double f = Ms(t0);
      exports.push_back(e);
      floors.push_back(f);
      ratios.push_back(e / f);
    }
    benchstat::PrintLatency("audit.export_64mib_jsonl", total, benchstat::Summarize(exports));
    benchstat::PrintLatency("audit.floor_write_64mib", total, benchstat::Summarize(floors));
    benchstat::PrintValue("audit.export_over_floor", rounds, "ratio", benchstat::Percentile(ratios, 0.5), 2);
    (void)node->Close(Bg());
  }
  if (own_dir) std::filesystem::remove_all(dir);
  return rc;
}
