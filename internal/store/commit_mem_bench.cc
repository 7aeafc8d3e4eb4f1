// Peak memory of committing one large text through the store.
//
//   commit_mem_bench <directory> [MiB]
//
// Opens a fresh store at <directory>/kivo.db, commits one item whose text
// (the given size, 8 MiB unless told) is held as the engine hands it over:
// its bytes in a blob (not in the row) and one search document carrying the
// text and its folded copy. The document is moved into the full-text index
// at once (FlushSearchIndex), as a large document fills the search queue on
// its own. Prints one JSON object a line: the process's peak resident memory
// (VmHWM) before and after, SQLite's own heap high-water mark over the
// commit, and the floor beside them: the caller's item (text plus folded
// copy), which the commit cannot do without.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/store/fold.h"
#include "internal/store/store.h"

namespace {

using kivo::store::HistoryItem;
using kivo::store::HistoryPart;
using kivo::store::SearchDocument;
using kivo::store::Store;

// A status line of /proc/self/status in KiB, or -1.
long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "commit_mem_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: commit_mem_bench <directory> [MiB]");
  const std::string dir = argv[1];
  const long mib = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 8;
  auto db = Store::Open(dir + "/kivo.db");
  if (!db) die("open: " + db.error().Text());

  // Words of mixed case, so folding changes the text.
  std::string text;
  const size_t size = static_cast<size_t>(mib) << 20;
  text.reserve(size);
  const char* words[] = {"Alpha ", "beta ", "Gamma ", "delta ", "Epsilon ", "zeta ", "ETA ", "theta "};
  for (size_t i = 0; text.size() < size; ++i) text += words[(i * 7 + i / 5) % 8];
  text.resize(size);

  HistoryItem it;
  it.ID = "h1";
  it.Kind = "text";
  it.OriginKind = "local_system";
  it.CreatedMs = it.UpdatedMs = 1'600'000'000'000;
  it.TotalBytes = static_cast<int64_t>(size);
  it.Parts.push_back(HistoryPart{"rep", "text/plain", "", it.TotalBytes, std::nullopt, "blob1", "", ""});
  it.SearchDocs.push_back(SearchDocument{text, kivo::store::FoldText(text), "", ""});
  it.SearchReady = true;
  const long floor_kib = static_cast<long>(2 * size) >> 10;

  const long hwm0 = statusKiB("VmHWM");
  const long rss0 = statusKiB("VmRSS");
  sqlite3_memory_highwater(1);
  const sqlite3_int64 sql0 = sqlite3_memory_used();
  if (auto r = (*db)->history().InsertHistory(it); !r) die("insert: " + r.error().Text());
  if (auto r = (*db)->search().FlushSearchIndex(); !r) die("flush: " + r.error().Text());
  const sqlite3_int64 sql_peak = sqlite3_memory_highwater(0);
  const long hwm1 = statusKiB("VmHWM");
  std::printf(
      "{\"name\":\"commit_large_text\",\"mib\":%ld,\"rss_before_kib\":%ld,\"hwm_before_kib\":%ld,"
      "\"hwm_after_kib\":%ld,\"rise_kib\":%ld,\"rise_over_text\":%.2f,\"sqlite_peak_kib\":%lld,"
      "\"sqlite_peak_over_text\":%.2f,\"floor_kib\":%ld}\n",
      mib, rss0, hwm0, hwm1, hwm1 - rss0, static_cast<double>(hwm1 - rss0) / static_cast<double>(size >> 10),
      static_cast<long long>((sql_peak - sql0) >> 10),
      static_cast<double>(sql_peak - sql0) / static_cast<double>(size), floor_kib);
  return 0;
}
