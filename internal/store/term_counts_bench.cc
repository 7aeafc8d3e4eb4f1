// What the deletion log (history_search_gone, which kept term counts read
// to learn which documents went) costs the writes that feed it.
//
//   term_counts_bench <kivo.db or directory> [n] [rounds]
//
// Given a directory, fills a fresh <directory>/log.db with n items first;
// given a database file, works on it as it is (run it on a copy: the file
// keeps its size, but its log and sequences move). Then, in `rounds`
// alternating runs with the log's triggers in place and dropped (they are
// made again at every open), inserts n new text items, each in its own
// transaction, and deletes them again one by one. Prints one JSON object
// per line: "name", "items", "per_second" (inserts and deletes per second).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/runtime/clock.h"
#include "internal/store/store.h"

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "term_counts_bench: %s\n", what.c_str());
  std::exit(1);
}

store::HistoryItem TextItem(const std::string& id, int64_t i) {
  store::HistoryItem it;
  it.ID = id;
  it.Kind = "text";
  it.OriginKind = "explicit";
  it.CreatedMs = it.UpdatedMs = runtime::SystemClock().NowMs();
  const std::string text = "a meeting note about the budget, number " + std::to_string(i);
  it.TotalBytes = static_cast<int64_t>(text.size());
  it.Parts.push_back(
      store::HistoryPart{"rep", "text/plain", "", it.TotalBytes, store::Bytes(text.begin(), text.end()), "", "", ""});
  it.SearchDocs.push_back(store::SearchDocument{text, text, "", ""});
  it.SearchReady = true;
  it.SearchBudget = int64_t{1} << 40;
  return it;
}

void raw(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("raw open");
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err != nullptr ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    die(e);
  }
  sqlite3_close(db);
}

void emit(const std::string& name, int64_t items, double per_second) {
  std::printf("{\"name\": \"%s\", \"items\": %lld, \"per_second\": %.1f}\n", name.c_str(),
              static_cast<long long>(items), per_second);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: term_counts_bench <kivo.db or directory> [n] [rounds]\n");
    return 2;
  }
  const int64_t n = argc > 2 ? std::atoll(argv[2]) : 5000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  std::string path = argv[1];
  const bool fresh = std::filesystem::is_directory(path);
  if (fresh) {
    path += "/log.db";
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
  }
  auto opened = store::Store::Open(path);
  if (!opened) die("open: " + opened.error().Text());
  store::Store* db = opened->get();
  if (fresh) {
    for (int64_t i = 0; i < n; ++i) {
      if (auto w = db->history().InsertHistory(TextItem("base-" + std::to_string(i), i)); !w) {
        die("fill: " + w.error().Text());
      }
    }
  }
  auto top = db->history().ListHistory(store::HistoryQuery{.Limit = 1});
  if (!top) die("list: " + top.error().Text());
  const int64_t items = top->MaxSeq;  // about the number of items

  for (int r = 0; r < rounds * 2; ++r) {
    const bool logged = r % 2 == 0;
    if (!logged) {
      raw(path, "DROP TRIGGER IF EXISTS history_search_gone_ad; DROP TRIGGER IF EXISTS history_search_gone_au;");
    }
    std::vector<std::string> ids;
    auto t0 = Clock::now();
    for (int64_t i = 0; i < n; ++i) {
      ids.push_back("bench-log-" + std::to_string(r) + "-" + std::to_string(i));
      if (auto w = db->history().InsertHistory(TextItem(ids.back(), i)); !w) die("insert: " + w.error().Text());
    }
    const double ins = static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (const auto& id : ids) {
      if (auto d = db->history().DeleteHistory(id, 0); !d) die("delete: " + d.error().Text());
    }
    const double del = static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string tag = logged ? "with_log" : "without_log";
    emit("insert_" + tag, items, ins);
    emit("delete_" + tag, items, del);
    if (!logged) {
      // Back as every open makes them.
      if (auto c = db->Close(); !c) die("close: " + c.error().Text());
      opened = store::Store::Open(path);
      if (!opened) die("reopen: " + opened.error().Text());
      db = opened->get();
    }
  }
  return 0;
}
