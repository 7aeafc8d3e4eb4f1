// One large text through the store: the commit (which writes the rows and
// leaves the full-text index to the window indexer), the windowed index
// until it is done, small commits made while it runs, a search for a word
// near the text's end once it is indexed, the file's bytes per text byte,
// and its delete with the reclaim of its windows after (the slowest 1 KB
// commit meanwhile); beside the same folded text put through a bare SQLite FTS5
// trigram table in one insert (the floor of the index work), and beside
// the same commit with the whole text indexed in it as one row (the way
// before windows, "whole").
//
//   big_text_commit_bench <directory> [MiB] [runs] [words|runs] [window KiB]
//
// "runs" text: one letter a page in a run of 'r' (the peer bench's text);
// "words": words of mixed case. One JSON object a line, each with its
// floor: commit <= 1000 ms and <= 48 MiB above the process's resident
// size before it; index <= 3x the bare insert; a search at 60 MiB <= 10
// ms; a 1 KB commit while the index runs <= 20 ms (p99).
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/store/fold.h"
#include "internal/store/store.h"

namespace {

using kivo::store::HistoryItem;
using kivo::store::HistoryPart;
using kivo::store::SearchDocument;
using kivo::store::Store;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "big_text_commit_bench: %s\n", what.c_str());
  std::exit(1);
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor: the folded text inserted into a bare trigram table in one
// transaction.
double bareTrigram(const std::string& path, const std::string& folded) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open floor");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(x, tokenize='trigram case_sensitive 1')",
               nullptr, nullptr, nullptr);
  const auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (x) VALUES (?)", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, folded.data(), static_cast<int>(folded.size()), SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_DONE) die("floor insert");
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double ms = msSince(t0);
  sqlite3_close(db);
  return ms;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The process's resident high-water mark, in KiB, reset to the present
// size by reset().
int64_t statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::strtoll(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int64_t fileBytes(const std::string& path) {
  int64_t n = 0;
  for (const char* ext : {"", "-wal"}) {
    std::error_code ec;
    auto s = std::filesystem::file_size(path + ext, ec);
    if (!ec) n += static_cast<int64_t>(s);
  }
  return n;
}

HistoryItem textItem(const std::string& id, const std::string& text, std::string folded) {
  HistoryItem it;
  it.ID = id;
  it.Kind = "text";
  it.OriginKind = "local_system";
  it.CreatedMs = it.UpdatedMs = 1'600'000'000'000;
  it.TotalBytes = static_cast<int64_t>(text.size());
  it.Parts.push_back(HistoryPart{"rep", "text/plain", "", it.TotalBytes, std::nullopt, "blob1", "", ""});
  it.SearchDocs.push_back(SearchDocument{text, std::move(folded), "", ""});
  it.SearchReady = true;
  return it;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: big_text_commit_bench <directory> [MiB] [runs] [words|runs]");
  const std::string dir = argv[1];
  const long mib = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 64;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string shape = argc > 4 ? argv[4] : "words";
  kivo::store::WindowPolicy policy;
  if (argc > 5) policy.window_bytes = std::strtoll(argv[5], nullptr, 10) << 10;
  const size_t size = static_cast<size_t>(mib) << 20;
  std::string text;
  if (shape == "words") {
    const char* words[] = {"Alpha ", "beta ", "Gamma ", "delta ", "Epsilon ", "zeta ", "ETA ", "theta "};
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i) text += words[(i * 7 + i / 5) % 8];
    text.resize(size);
  } else {
    text.assign(size, 'r');
    for (size_t i = 0; i < size; i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
  }
  // The word searched for once the text is indexed, at 60 MiB (or 15/16
  // of a smaller text).
  const std::string needle = "Needle60";
  const size_t needle_at = std::min<size_t>(size - 64, size >= (61u << 20) ? (60u << 20) : size / 16 * 15);
  text.replace(needle_at, needle.size(), needle);
  const std::string small(1024, 's');
  std::vector<double> fold_ms, commit_ms, commit_peak_mib, commit_heap_mib, index_ms, floor_ms, search_ms, whole_ms, small_ms;
  std::vector<double> bytes_per, whole_bytes_per, delete_ms, reclaim_ms, reclaim_small_max_ms;
  for (int r = 0; r < runs; ++r) {
    const std::string run_dir = dir + "/run" + std::to_string(r);
    std::filesystem::remove_all(run_dir);
    std::filesystem::create_directories(run_dir);
    text[0] = static_cast<char>('0' + r);
    const auto f0 = Clock::now();
    std::string folded = kivo::store::FoldText(text);
    fold_ms.push_back(msSince(f0));
    {
      auto db = Store::Open(run_dir + "/kivo.db");
      if (!db) die("open: " + db.error().Text());
      (*db)->search().SetWindowPolicy(policy);
      HistoryItem it = textItem("h", text, folded);
      const int64_t before = statusKiB("VmRSS:");
      resetPeak();
      // The window indexer starts at the commit's end and allocates on its
      // own thread; the commit's peak is SQLite's heap high-water mark
      // taken as it returns (the commit itself copies no text).
      const sqlite3_int64 heap_before = sqlite3_memory_used();
      sqlite3_memory_highwater(1);
      const auto t0 = Clock::now();
      if (auto res = (*db)->history().InsertHistory(it); !res) die("insert: " + res.error().Text());
      commit_ms.push_back(msSince(t0));
      commit_heap_mib.push_back(static_cast<double>(sqlite3_memory_highwater(0) - heap_before) / (1 << 20));
      commit_peak_mib.push_back(static_cast<double>(statusKiB("VmHWM:") - before) / 1024.0);
      it = HistoryItem{};
      // Small commits while the windows are written.
      for (int k = 0;; ++k) {
        auto pending = (*db)->search().PendingWindowBytes();
        if (!pending) die("pending: " + pending.error().Text());
        if (*pending == 0) break;
        HistoryItem s = textItem(fmt::format("s{}", k), small, small);
        const auto s0 = Clock::now();
        if (auto res = (*db)->history().InsertHistory(s); !res) die("small insert: " + res.error().Text());
        small_ms.push_back(msSince(s0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      index_ms.push_back(msSince(t0));
      kivo::store::SearchRead q;
      q.Filter.Terms = {kivo::store::FoldText(needle)};
      q.Limit = 10;
      std::vector<double> one;
      for (int k = 0; k < 20; ++k) {
        const auto q0 = Clock::now();
        auto hits = (*db)->search().SearchHistory(kivo::runtime::Context::Background(), q);
        one.push_back(msSince(q0));
        if (!hits || hits->Hits.size() != 1) die("search at the end did not find the text");
        if (hits->Hits[0].Preview.find(needle) == std::string::npos) die("preview lacks the needle");
      }
      search_ms.push_back(median(one));
      if (auto c = (*db)->Close(); !c) die("close: " + c.error().Text());
      bytes_per.push_back(static_cast<double>(fileBytes(run_dir + "/kivo.db")) / static_cast<double>(size));
      // Deleting the text marks its windows dead; the window indexer
      // reclaims them after, while 1 KB commits go on.
      auto again = Store::Open(run_dir + "/kivo.db");
      if (!again) die("reopen: " + again.error().Text());
      const auto d0 = Clock::now();
      if (auto d = (*again)->history().DeleteHistory("h", 0); !d) die("delete: " + d.error().Text());
      delete_ms.push_back(msSince(d0));
      sqlite3* raw = nullptr;
      if (sqlite3_open_v2((run_dir + "/kivo.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        die("open to watch the reclaim");
      }
      sqlite3_busy_timeout(raw, 5000);
      auto dead = [&] {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "SELECT count(*) FROM history_search_windows WHERE doc_id = 0", -1, &st, nullptr);
        const int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
      };
      double slowest = 0;
      for (int k = 0; dead() > 0; ++k) {
        if (msSince(d0) > 120'000) die("the dead windows were not reclaimed");
        HistoryItem s = textItem(fmt::format("d{}", k), small, small);
        const auto s0 = Clock::now();
        if (auto res = (*again)->history().InsertHistory(s); !res) die("small insert: " + res.error().Text());
        slowest = std::max(slowest, msSince(s0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      reclaim_ms.push_back(msSince(d0));
      reclaim_small_max_ms.push_back(slowest);
      sqlite3_close(raw);
    }
    {
      // The same commit with the text indexed whole inside it.
      auto db = Store::Open(run_dir + "/whole.db");
      if (!db) die("open whole: " + db.error().Text());
      (*db)->search().SetWindowPolicy(kivo::store::WindowPolicy{.large_bytes = INT64_MAX});
      HistoryItem it = textItem("h", text, folded);
      const auto t0 = Clock::now();
      if (auto res = (*db)->history().InsertHistory(it); !res) die("insert whole: " + res.error().Text());
      if (auto f = (*db)->search().FlushSearchIndex(); !f) die("flush whole: " + f.error().Text());
      whole_ms.push_back(msSince(t0));
      if (auto c = (*db)->Close(); !c) die("close whole: " + c.error().Text());
      whole_bytes_per.push_back(static_cast<double>(fileBytes(run_dir + "/whole.db")) / static_cast<double>(size));
    }
    floor_ms.push_back(bareTrigram(run_dir + "/floor.db", folded));
  }
  const double c = median(commit_ms), f = median(floor_ms), ix = median(index_ms);
  std::printf("{\"name\":\"big_text_commit\",\"shape\":\"%s\",\"mib\":%ld,\"runs\":%d,\"median_fold_ms\":%.0f,"
              "\"median_commit_ms\":%.0f,\"floor_commit_ms\":1000,\"commit_peak_heap_mib\":%.1f,"
              "\"floor_commit_peak_heap_mib\":48,\"commit_peak_rss_growth_mib\":%.1f,\"whole_commit_ms\":%.0f}\n",
              shape.c_str(), mib, runs, median(fold_ms), c, quantile(commit_heap_mib, 1.0),
              quantile(commit_peak_mib, 1.0), median(whole_ms));
  std::printf("{\"name\":\"big_text_index\",\"mib\":%ld,\"median_index_done_ms\":%.0f,"
              "\"floor_bare_trigram_ms\":%.0f,\"ratio\":%.2f,\"floor_ratio\":3}\n",
              mib, ix, f, f > 0 ? ix / f : 0);
  std::printf("{\"name\":\"big_text_search_at_end\",\"offset_mib\":%.1f,\"median_search_ms\":%.2f,"
              "\"floor_ms\":10}\n",
              static_cast<double>(needle_at) / (1 << 20), median(search_ms));
  // The first small commit after the large one checkpoints the log the
  // large one wrote; it is reported on its own.
  const double first_small = small_ms.empty() ? -1 : small_ms.front();
  if (!small_ms.empty()) small_ms.erase(small_ms.begin());
  std::printf("{\"name\":\"small_commit_while_indexing\",\"window_kib\":%lld,\"commits\":%zu,\"first_ms\":%.2f,"
              "\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f,\"floor_p99_ms\":20}\n",
              static_cast<long long>(policy.window_bytes >> 10), small_ms.size(), first_small, quantile(small_ms, 0.5),
              quantile(small_ms, 0.99), quantile(small_ms, 1.0));
  std::printf("{\"name\":\"big_text_delete\",\"mib\":%ld,\"median_delete_ms\":%.0f,\"median_reclaimed_ms\":%.0f,"
              "\"max_1kb_commit_while_reclaiming_ms\":%.2f}\n",
              mib, median(delete_ms), median(reclaim_ms), quantile(reclaim_small_max_ms, 1.0));
  std::printf("{\"name\":\"big_text_file_bytes_per_text_byte\",\"windowed\":%.2f,\"whole\":%.2f}\n",
              median(bytes_per), median(whole_bytes_per));
  return 0;
}
