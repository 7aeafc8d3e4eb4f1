// History through the engine at scale.
//
//   engine_history_bench <data directory> [commits] [--aged]
//
// The directory holds a filled kivo.db (store_bench <dir> <N> --fill-only);
// commits add to it, so use a copy. Measures, through Engine with the
// history component in its content slot: a page of 50 at the newest
// position and at 50% and 99% depth (cursors sealed for those positions),
// the same pages read from the store directly as the floor, and commits of
// a short text clip (inline) and of a 300 KiB one (a flushed blob), each in
// its own transaction. With --aged it measures only commits of the short
// clip with the default retention on, so that every filled item (years
// old) is due: what a commit pays beside a backlog of aged items, in time
// and in bytes written (the process's write() bytes per commit, nearly all
// of it the database log; the floor is the same run on an empty data
// directory, a fresh profile). Prints one JSON object per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/history/cursor.h"
#include "internal/store/store.h"

namespace {

using kivo::engine::Engine;
using kivo::engine::HistoryCommit;
using kivo::engine::ListHistoryRequest;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Line(const char* name, int64_t items, const std::vector<double>& ms) {
  std::printf("{\"name\":\"%s\",\"items\":%lld,\"runs\":%zu,\"median_ms\":%.3f,\"p99_ms\":%.3f}\n", name,
              static_cast<long long>(items), ms.size(), Pct(ms, 0.5), Pct(ms, 0.99));
  std::fflush(stdout);
}

HistoryCommit Text(size_t n, int i) {
  std::string s = "bench clip " + std::to_string(i) + " ";
  s.resize(n, 'x');
  HistoryCommit c;
  kivo::engine::CommitPart p;
  p.kind = "representation";
  p.mime = "text/plain;charset=utf-8";
  p.size = static_cast<int64_t>(s.size());
  p.bytes = std::make_shared<const std::string>(s);
  c.parts.push_back(std::move(p));
  c.total_bytes = static_cast<int64_t>(s.size());
  c.item_type = "text";
  c.origin.kind = "local_system";
  return c;
}

// Bytes this process has passed to write() so far (/proc/self/io).
int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    int64_t v = 0;
    io >> v;
    if (key == "wchar:") return v;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_history_bench <data directory> [commits]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int commits = argc > 2 ? std::atoi(argv[2]) : 2000;
  const bool aged = argc > 3 && std::string(argv[3]) == "--aged";
  const auto bg = kivo::runtime::Context::Background();

  kivo::engine::Options o;
  o.data_dir = dir;
  o.audit = kivo::engine::AuditOptions{};
  o.audit->disabled = true;
  o.settings = kivo::engine::DefaultSettings();
  // Keep everything: the filled items are years old, and a retention would
  // make the first commits delete them.
  if (!aged) o.settings.history.retention_days = 0;
  o.settings.storage.max_bytes = kivo::engine::kMaxStorageMaxBytes;
  kivo::engine::NewSeams seams;
  auto slot = kivo::engine::components::NewRealContentSlot(kivo::runtime::SystemClock());
  auto* hs = slot.get();
  seams.slots.content = std::move(slot);
  auto t0 = Clock::now();
  auto e = Engine::New(bg, o, std::move(seams));
  if (!e) {
    std::fprintf(stderr, "New: %s\n", e.error().Text().c_str());
    return 1;
  }
  std::printf("{\"name\":\"engine_new\",\"median_ms\":%.1f}\n", Ms(Clock::now() - t0));
  Engine& eng = **e;
  auto& db = eng.db();
  auto totals = db.history().HistoryTotals();
  const int64_t items = totals ? totals->Items : -1;

  // Cursors for positions at a given depth, sealed as the engine seals them.
  auto first = db.history().ListHistory(kivo::store::HistoryQuery{.Limit = 1});
  // An empty history is the fresh profile the aged commits compare with.
  if (!first || (first->Items.empty() && !aged)) {
    std::fprintf(stderr, "empty history\n");
    return 1;
  }
  const int64_t max_seq = first->MaxSeq;
  const std::string fkey =
      kivo::engine::history::FilterKey(*kivo::engine::history::NormalizeFilter(kivo::engine::HistoryFilter{}));
  auto cursor_at = [&](double depth, int64_t& seq, int64_t& t) {
    kivo::store::HistoryQuery q;
    q.Upper = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(max_seq) * (1.0 - depth)));
    q.Limit = 1;
    auto p = db.history().ListHistory(q);
    seq = p && !p->Items.empty() ? p->Items[0].Seq : 0;
    t = p && !p->Items.empty() ? p->Items[0].OrderMs : 0;
    return kivo::engine::history::SealCursor(hs->history()->cursor_key(),
                                             {"", eng.instance_id(), fkey, max_seq, seq, t});
  };

  // Commits `n` text clips of `bytes`, each timed into `ms` (and its bytes
  // written into `written`, when given).
  auto time_commits = [&](size_t bytes, int n, std::vector<double>& ms, std::vector<double>* written = nullptr) {
    for (int i = 0; i < n; ++i) {
      auto c = Text(bytes, i);
      const int64_t w0 = WrittenBytes();
      auto a = Clock::now();
      auto r = eng.CommitHistory(bg, c);
      ms.push_back(Ms(Clock::now() - a));
      if (written) written->push_back(static_cast<double>(WrittenBytes() - w0));
      if (!r) {
        std::fprintf(stderr, "commit: %s\n", r.error().Text().c_str());
        return false;
      }
    }
    return true;
  };

  if (aged) {
    std::vector<double> ms, written;
    if (!time_commits(200, commits, ms, &written)) return 1;
    auto after = db.history().HistoryTotals();
    const int64_t removed = after ? items + commits - after->Items : -1;
    std::printf(
        "{\"name\":\"engine_commit_text_200b_aged_backlog\",\"items\":%lld,\"runs\":%d,\"removed\":%lld,"
        "\"median_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"median_written_bytes\":%.0f,"
        "\"mean_written_bytes\":%.0f}\n",
        static_cast<long long>(items), commits, static_cast<long long>(removed), Pct(ms, 0.5), Pct(ms, 0.99),
        Pct(ms, 1.0), Pct(written, 0.5), [&] {
          double sum = 0;
          for (double w : written) sum += w;
          return written.empty() ? 0.0 : sum / static_cast<double>(written.size());
        }());
    (void)eng.Close(bg);
    return 0;
  }

  const int runs = 300;
  struct Pos {
    const char* engine_name;
    const char* floor_name;
    double depth;
  };
  for (const Pos& pos : {Pos{"engine_page_newest", "floor_store_page_newest", 0.0},
                         Pos{"engine_page_depth_50pct", "floor_store_page_depth_50pct", 0.5},
                         Pos{"engine_page_depth_99pct", "floor_store_page_depth_99pct", 0.99}}) {
    int64_t seq = 0, t = 0;
    const std::string cur = pos.depth > 0 ? cursor_at(pos.depth, seq, t) : std::string();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto a = Clock::now();
      auto p = eng.ListHistory(bg, ListHistoryRequest{50, cur, {}});
      ms.push_back(Ms(Clock::now() - a));
      if (!p || p->items.size() != 50) {
        std::fprintf(stderr, "page: %s\n", p ? "short page" : p.error().Text().c_str());
        return 1;
      }
    }
    Line(pos.engine_name, items, ms);
    ms.clear();
    for (int i = 0; i < runs; ++i) {
      kivo::store::HistoryQuery q;
      q.Upper = pos.depth > 0 ? max_seq : 0;
      q.After = seq;
      q.AfterTime = t;
      q.Limit = 51;
      q.NowMs = kivo::runtime::SystemClock().NowMs();
      auto a = Clock::now();
      auto p = db.history().ListHistory(q);
      ms.push_back(Ms(Clock::now() - a));
      if (!p) return 1;
    }
    Line(pos.floor_name, items, ms);
  }

  struct Kind {
    const char* name;
    size_t bytes;
    int n;
  };
  for (const Kind& k : {Kind{"engine_commit_text_200b", 200, commits},
                        Kind{"engine_commit_text_300kib_blob", 300 * 1024, std::max(1, commits / 10)}}) {
    std::vector<double> ms;
    auto start = Clock::now();
    if (!time_commits(k.bytes, k.n, ms)) return 1;
    const double secs = Ms(Clock::now() - start) / 1000.0;
    std::printf(
        "{\"name\":\"%s\",\"items\":%lld,\"runs\":%d,\"per_second\":%.1f,\"median_ms\":%.3f,\"p99_ms\":%.3f}\n",
        k.name, static_cast<long long>(items), k.n, k.n / secs, Pct(ms, 0.5), Pct(ms, 0.99));
    std::fflush(stdout);
  }
  (void)eng.Close(bg);
  return 0;
}
