// Where a history's bytes go on disk.
//
//   disk_bench <directory> [N] [bytes]
//
// Makes a fresh <directory>/kivo.db and commits N texts (10,000 by default)
// of `bytes` bytes each (1,600 by default; cut at a word's end, so a few
// bytes more), one item a transaction as a copy commits it: the text part
// inline, its search document folded as the engine folds it, and a
// de-duplication row. It does so twice, with the seed fixed, so every run
// writes the same texts: "word_mix", store_bench's word mix (bench_words.h),
// whose words and pairs of words recur from text to text, and
// "distinct_words", words drawn evenly from 20,000 distinct made-up ones.
// The store then does what the service does once it is idle (its index
// segments merged, the free pages given back: SearchIndex::CompactIndexes)
// and is closed (its queue moved into the index), the log checkpointed into
// the file, and the file measured with SQLite's dbstat: the bytes of every
// table and index, summed into the groups a reader asks about (the item
// rows, the text parts, the search documents, the trigram index, the word
// index, the short-term index, the large texts' windows, the search
// bookkeeping, the de-duplication rows), and, inside the documents' table,
// how much its bodies and its stored folded copies hold.
//
// Prints one JSON object per line: "name", "texts", "items" and "bytes"
// with "bytes_per_item"; the file's line also gives the file before the
// idle compaction ("bytes_before_idle"), its ratio to the raw text bytes
// (the floor: the texts alone) and to the reference: 16.46 MB, what another
// clipboard manager's history took for 10,000 texts of the word mix (16.02
// MB of text; it stores the texts and little more), scaled to the run's
// text bytes (goal: at most 3 times it).
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/bench_words.h"
#include "internal/store/fold.h"
#include "internal/runtime/context.h"
#include "internal/store/store.h"

namespace {

using namespace kivo;

// The reference: 10,000 texts of about 1.6 KB of the word mix (this many
// bytes of text) in another clipboard manager's history file.
constexpr double kReferenceBytes = 16.46e6;
constexpr double kReferenceTextBytes = 16'019'817;
constexpr int64_t kReferenceItems = 10000;
constexpr size_t kDistinctWords = 20000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "disk_bench: %s\n", what.c_str());
  std::exit(1);
}

// Which group a table or index (dbstat's name) belongs to.
std::string groupOf(std::string_view name) {
  struct Prefix {
    std::string_view prefix;
    std::string_view group;
  };
  // Longest first where one prefix starts another.
  static constexpr Prefix kGroups[] = {
      {"history_search_fts", "trigram_index"},
      {"history_search_words", "word_index"},
      {"history_search_short", "short_term_index"},
      {"history_search_win", "large_text_windows"},
      {"history_search_large", "large_text_windows"},
      {"history_search_docs", "search_documents"},
      {"history_search_source", "search_documents"},
      {"history_search_extension", "search_documents"},
      {"history_search_doc_item", "search_documents"},
      {"history_search_", "search_bookkeeping"},
      {"sqlite_autoindex_clip_items", "item_rows"},
      {"clip_item_parts", "text_parts"},
      {"sqlite_autoindex_clip_item_parts", "text_parts"},
      {"clip_", "item_rows"},
      {"history_item_counts", "item_rows"},
      {"history_tag_counts", "item_rows"},
      {"sync_dedup", "dedup_rows"},
  };
  for (const auto& g : kGroups) {
    if (name.substr(0, g.prefix.size()) == g.prefix) return std::string(g.group);
  }
  return "other";
}

// One run: which texts, how many, and where the file is.
struct Run {
  std::string texts;
  int64_t items = 0;
  size_t bytes = 0;
  std::string path;
};

void line(const Run& run, std::string_view name, std::string_view extra_key, const std::string& extra,
          int64_t bytes) {
  std::printf("{\"name\": \"%.*s\", \"texts\": \"%s\", \"items\": %lld, %s\"bytes\": %lld, \"bytes_per_item\": %.1f}\n",
              static_cast<int>(name.size()), name.data(), run.texts.c_str(), static_cast<long long>(run.items),
              extra_key.empty() ? "" : fmt::format("\"{}\": \"{}\", ", extra_key, extra).c_str(),
              static_cast<long long>(bytes),
              run.items > 0 ? static_cast<double>(bytes) / static_cast<double>(run.items) : 0);
  std::fflush(stdout);
}

int64_t queryInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  int64_t v = 0;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

// The bytes the file at `path` holds once its log is copied back, read
// beside the store's own connections.
int64_t databaseBytes(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("raw open");
  const int64_t bytes = queryInt(db, "PRAGMA page_count") * queryInt(db, "PRAGMA page_size");
  sqlite3_close(db);
  return bytes;
}

struct Filled {
  int64_t raw = 0;
  int64_t before_idle = 0;
};

// Commits the texts, then compacts the indexes as an idle service does.
Filled fill(const Run& run) {
  auto opened = store::Store::Open(run.path);
  if (!opened) die("open: " + opened.error().Text());
  store::Store& s = **opened;
  std::mt19937_64 rng(20260103);
  const std::vector<std::string> distinct =
      run.texts == "distinct_words" ? store::DistinctBenchWords(kDistinctWords) : std::vector<std::string>{};
  Filled out;
  for (int64_t i = 0; i < run.items; ++i) {
    std::string text =
        distinct.empty() ? store::BenchWords(rng, run.bytes) : store::BenchWordsOf(rng, distinct, run.bytes);
    out.raw += static_cast<int64_t>(text.size());
    store::HistoryItem it;
    it.ID = fmt::format("t{}", i);
    it.Kind = "text";
    it.OriginKind = "local_system";
    it.CreatedMs = it.UpdatedMs = 1'600'000'000'000 + i * 1000;
    it.TotalBytes = static_cast<int64_t>(text.size());
    it.Parts.push_back(store::HistoryPart{"rep", "text/plain", "", it.TotalBytes,
                                          store::Bytes(text.begin(), text.end()), "", "", ""});
    store::SearchDocument d;
    d.Folded = store::FoldText(text);
    d.Text = std::move(text);
    it.SearchDocs.push_back(std::move(d));
    it.SearchReady = true;
    store::Dedup dedup{store::DedupKey{"local", fmt::format("t{}", i), "v"}, "", it.CreatedMs, 7LL * 86'400'000,
                       100'000};
    if (auto r = s.history().InsertHistoryDedup(it, dedup); !r) die("insert: " + r.error().Text());
  }
  if (auto r = s.search().FlushSearchIndex(); !r) die("flush: " + r.error().Text());
  out.before_idle = databaseBytes(run.path);
  for (;;) {
    auto r = s.search().CompactIndexes(runtime::Context::Background());
    if (!r) die("compact: " + r.error().Text());
    if (r->done) break;
  }
  if (auto r = s.Close(); !r) die("close: " + r.error().Text());
  return out;
}

void measure(const Run& run) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((run.path + suffix).c_str());
  const Filled filled = fill(run);

  sqlite3* db = nullptr;
  if (sqlite3_open(run.path.c_str(), &db) != SQLITE_OK) die("raw open");
  if (sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  struct stat st {};
  if (::stat(run.path.c_str(), &st) != 0) die("stat");
  const int64_t file = st.st_size;

  std::map<std::string, int64_t> by_tree;
  {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name", -1, &q, nullptr) != SQLITE_OK) {
      die(sqlite3_errmsg(db));
    }
    while (sqlite3_step(q) == SQLITE_ROW) {
      by_tree[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))] = sqlite3_column_int64(q, 1);
    }
    sqlite3_finalize(q);
  }
  const int64_t free_bytes = queryInt(db, "PRAGMA freelist_count") * queryInt(db, "PRAGMA page_size");
  // The documents' columns. The stored folded copies are read without the
  // folding function; a file of a version that stored every copy names
  // that column `folded`.
  const int64_t bodies = queryInt(db, "SELECT coalesce(sum(length(CAST(body AS BLOB))), 0) FROM history_search_docs");
  const bool stored_apart =
      queryInt(db, "SELECT count(*) FROM pragma_table_info('history_search_docs') WHERE name = 'stored_folded'") > 0;
  const int64_t copies = queryInt(db, stored_apart ? "SELECT coalesce(sum(length(CAST(stored_folded AS BLOB))), 0) "
                                                     "FROM history_search_docs"
                                                   : "SELECT coalesce(sum(length(CAST(folded AS BLOB))), 0) "
                                                     "FROM history_search_docs");
  const int64_t parts = queryInt(db, "SELECT coalesce(sum(length(inline)), 0) FROM clip_item_parts");
  sqlite3_close(db);

  std::map<std::string, int64_t> by_group;
  for (const auto& [tree, b] : by_tree) {
    line(run, "disk_btree", "btree", tree, b);
    by_group[groupOf(tree)] += b;
  }
  by_group["free_pages"] += free_bytes;
  for (const auto& [group, b] : by_group) line(run, "disk_group", "group", group, b);
  line(run, "disk_text_part_bytes", "", "", parts);
  line(run, "disk_document_bodies", "", "", bodies);
  line(run, "disk_document_folded_copies", "", "", copies);
  line(run, "disk_raw_text_bytes", "", "", filled.raw);
  const double reference = kReferenceBytes * static_cast<double>(filled.raw) / kReferenceTextBytes;
  std::printf(
      "{\"name\": \"disk_kivo_db\", \"texts\": \"%s\", \"items\": %lld, \"bytes\": %lld, \"bytes_per_item\": %.1f, "
      "\"bytes_before_idle\": %lld, \"ratio_to_raw_text\": %.2f, \"reference_bytes\": %.0f, "
      "\"ratio_to_reference\": %.2f}\n",
      run.texts.c_str(), static_cast<long long>(run.items), static_cast<long long>(file),
      static_cast<double>(file) / static_cast<double>(run.items), static_cast<long long>(filled.before_idle),
      static_cast<double>(file) / static_cast<double>(filled.raw), reference, static_cast<double>(file) / reference);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: disk_bench <directory> [N] [bytes]\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/kivo.db";
  const int64_t n = argc > 2 ? std::atoll(argv[2]) : kReferenceItems;
  const size_t bytes = argc > 3 ? static_cast<size_t>(std::atoll(argv[3])) : 1600;
  for (const char* texts : {"word_mix", "distinct_words"}) measure(Run{texts, n, bytes, path});
  return 0;
}
