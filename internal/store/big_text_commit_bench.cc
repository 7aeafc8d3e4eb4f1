// Time to commit one large text through the store, with its search
// documents indexed in the same write, beside the same folded text put
// through a bare SQLite FTS5 trigram table (the index work the commit
// cannot do without).
//
//   big_text_commit_bench <directory> [MiB] [runs] [words|runs]
//
// "runs" text: one letter a page in a run of 'r' (the peer bench's text);
// "words": words of mixed case. One JSON object a line.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: big_text_commit_bench <directory> [MiB] [runs] [words|runs]");
  const std::string dir = argv[1];
  const long mib = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 25;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string shape = argc > 4 ? argv[4] : "runs";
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
  std::vector<double> fold_ms, commit_ms, floor_ms;
  for (int r = 0; r < runs; ++r) {
    const std::string run_dir = dir + "/run" + std::to_string(r);
    std::filesystem::create_directories(run_dir);
    auto db = Store::Open(run_dir + "/kivo.db");
    if (!db) die("open: " + db.error().Text());
    text[0] = static_cast<char>('0' + r);
    const auto f0 = Clock::now();
    std::string folded = kivo::store::FoldText(text);
    fold_ms.push_back(msSince(f0));
    HistoryItem it;
    it.ID = "h" + std::to_string(r);
    it.Kind = "text";
    it.OriginKind = "local_system";
    it.CreatedMs = it.UpdatedMs = 1'600'000'000'000;
    it.TotalBytes = static_cast<int64_t>(size);
    it.Parts.push_back(HistoryPart{"rep", "text/plain", "", it.TotalBytes, std::nullopt, "blob1", "", ""});
    it.SearchDocs.push_back(SearchDocument{text, std::move(folded), "", ""});
    it.SearchReady = true;
    const auto t0 = Clock::now();
    if (auto res = (*db)->history().InsertHistory(it); !res) die("insert: " + res.error().Text());
    commit_ms.push_back(msSince(t0));
    floor_ms.push_back(bareTrigram(run_dir + "/floor.db", it.SearchDocs[0].Folded));
  }
  const double c = median(commit_ms), f = median(floor_ms);
  std::printf("{\"name\":\"commit_big_text\",\"shape\":\"%s\",\"mib\":%ld,\"runs\":%d,\"median_fold_ms\":%.0f,"
              "\"median_commit_ms\":%.0f,\"floor_bare_trigram_ms\":%.0f,\"ratio\":%.2f}\n",
              shape.c_str(), mib, runs, median(fold_ms), c, f, f > 0 ? c / f : 0);
  return 0;
}
