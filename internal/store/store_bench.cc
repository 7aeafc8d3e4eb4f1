// History database benchmark.
//
//   store_bench <directory> <N> [--fill-only | --insert-only | --compact | --refused K]
//
// Fills (or tops up) <directory>/kivo.db to N history items of mixed sizes,
// each inserted in its own transaction with its search document and a
// de-duplication row, then measures list pages, searches, counts and facet
// candidates. Prints one JSON object per line with the keys "name", "items"
// and whichever of "median_ms", "p99_ms", "per_second" apply. Bare SQLite
// FTS5 trigram queries over the same index are measured alongside as the
// floor. The database is left in the directory for inspection.
// --compact first does what the service does once it is idle
// (SearchIndex::CompactIndexes: the index segments merged, the free pages
// given back), timed, and measures the queries on the compacted index.
// --fill-only stops after filling; --insert-only after the insert rate and
// its ratio to the fair floor (fairFloor). --only NAME measures only the
// queries whose name contains NAME (on a directory already filled to N,
// the queries alone, e.g. under a profiler). --refused K adds, after the fill,
// K items of 300 KiB inline text that the search budget refused (a full
// index, as on a profile whose history outgrew it) and stops: the profile
// that engine_bench measures the start-up repair on.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/gcc_warnings.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/context.h"
#include "internal/store/bench_cache.h"
#include "internal/store/bench_words.h"
#include "internal/store/doc_window.h"
#include "internal/store/grams.h"
#include "internal/store/store.h"
#include "internal/store/term_counts.h"

namespace {

using kivo::store::Bytes;
using kivo::store::Dedup;
using kivo::store::DedupKey;
using kivo::store::HistoryItem;
using kivo::store::HistoryPart;
using kivo::store::HistoryQuery;
using kivo::store::SearchDocument;
using kivo::store::SearchFilter;
using kivo::store::SearchRead;
using kivo::store::SearchSource;
using kivo::store::Store;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBaseMs = 1'600'000'000'000;

const std::vector<std::string> kTags = {"work", "personal", "code", "links", "todo", "finance", "travel", "ideas"};
const std::vector<std::string> kExts = {"pdf", "png", "txt", "docx", "zip", "jpg", "csv", "md"};
const std::vector<std::string> kDevices = {"aaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbb",
                                           "cccccccccccccccccccccccccc"};

// Short snippets dominate; a few texts reach 100 KB (mean about 1.1 KB):
// 70% 10-200 B, 25% 200 B-2 KB, 4.5% 2-20 KB, 0.5% 20-100 KB.
size_t textSize(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  double x = u(rng);
  if (x < 0.70) return 10 + rng() % 190;
  if (x < 0.95) return 200 + rng() % 1800;
  if (x < 0.995) return 2000 + rng() % 18000;
  return 20000 + rng() % 80000;
}

std::string makeText(std::mt19937_64& rng, size_t size, int64_t i) {
  std::string out = kivo::store::BenchWords(rng, size);
  // A rare marker in about one item in 2000: a selective term.
  if (i % 2000 == 17) out += " zebracorn";
  // Two-character rare marker.
  if (i % 5000 == 3) out += " 麒麟";
  return out;
}

std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

HistoryItem makeItem(std::mt19937_64& rng, int64_t i) {
  HistoryItem it;
  it.ID = "h" + std::to_string(i);
  it.CreatedMs = kBaseMs + i * 1000;
  it.UpdatedMs = it.CreatedMs;
  int src = static_cast<int>(rng() % 10);
  if (src < 5) {
    it.OriginKind = "local_system";
  } else if (src < 7) {
    it.OriginKind = "explicit";
  } else if (src < 9) {
    it.OriginKind = "remote_device";
    it.DeviceID = kDevices[rng() % kDevices.size()];
  } else {
    it.OriginKind = "external";
  }
  if (rng() % 10 < 3) {
    it.Tags.push_back(kTags[rng() % kTags.size()]);
    if (rng() % 3 == 0) {
      std::string t2 = kTags[rng() % kTags.size()];
      if (t2 != it.Tags[0]) it.Tags.push_back(t2);
    }
  }
  if (rng() % 10 == 0) {
    it.Kind = "files";
    std::string ext = kExts[rng() % kExts.size()];
    std::string name = kivo::store::kBenchWords[rng() % 60] + "_" + std::to_string(i) + "." + ext;
    it.Parts.push_back(HistoryPart{"file", "", name, 1000, std::nullopt, "", "cache:" + std::to_string(i), ""});
    it.SearchDocs.push_back(SearchDocument{name, lower(name), ext, ""});
    it.TotalBytes = 1000;
  } else {
    it.Kind = "text";
    std::string text = makeText(rng, textSize(rng), i);
    it.TotalBytes = static_cast<int64_t>(text.size());
    if (text.size() <= 4096) {
      it.Parts.push_back(HistoryPart{"rep", "text/plain", "", it.TotalBytes, Bytes(text.begin(), text.end()), "", "",
                                     ""});
    } else {
      it.Parts.push_back(HistoryPart{"rep", "text/plain", "", it.TotalBytes, std::nullopt, "blob" + std::to_string(i),
                                     "", ""});
    }
    it.SearchDocs.push_back(SearchDocument{text, lower(text), "", ""});
  }
  it.SearchReady = true;
  // The engine's default base budget (2 GiB of index, charged at what the
  // index takes: 2 bytes per byte of text and of its folded copy and 384 a
  // document) holds roughly 480k items of this mix, whose million items take
  // about 4.5 GB of index; a store meant to search a million items is given
  // room for them.
  it.SearchBudget = int64_t{1} << 40;
  return it;
}

using kivo::benchstat::Latency;
using kivo::benchstat::PrintLatency;
using kivo::benchstat::PrintRate;
using kivo::benchstat::PrintValue;

// Runs `fn` up to `reps` times, stopping early (after at least 5 runs) once
// 10 seconds have gone, so slow queries at large N do not stall the run.
// The times of the runs, in the order they ran.
std::vector<double> measure(int reps, const std::function<void(int)>& fn) {
  std::vector<double> ms;
  const auto start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    if (r >= 5 && Clock::now() - start > std::chrono::seconds(10)) break;
    auto t0 = Clock::now();
    fn(r);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}


[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Text());
}

// The fair floor of the insert rate: bare SQLite writing exactly the rows
// the store writes for items have..have+count (the generator seeded as the
// fill was), into a fresh <dir>/floor_fair.db whose schema, triggers and
// pragmas are the store's (the file is made by Store::Open and closed
// again; the floor's own connection sets the same pragmas and registers the
// same short-term tokenizer). Per item, in one BEGIN IMMEDIATE..COMMIT:
//   INSERT clip_items            (its triggers keep the item and byte counts)
//   INSERT clip_item_order       (order time = creation time: the fill's
//                                 items come in time order)
//   INSERT clip_item_parts       per part (byte-count trigger; an inline
//                                 text is held by its document)
//   INSERT clip_tags + INSERT OR IGNORE history_labels per tag (tag-count
//                                 trigger)
//   INSERT history_search_state  (reservation trigger)
//   INSERT history_search_docs   per document, id chosen by the floor,
//                                 no folded copy (extension-count trigger)
//   INSERT sync_dedup            (row-count trigger)
//   UPDATE history_state         (the revision)
// and, once 64 documents or 256 KiB of folded text are queued (the store's
// rule), the queued documents go into the full-text indexes (trigram, word
// and short-term) with INSERT..SELECT, and a mark row is written. Statements
// are prepared once and bound without copies. What the floor leaves out is
// what the store needs to know and the floor knows already: the newest
// order time, the reservation total, the next document id, the queue size,
// stale or excess de-duplication rows (the fill makes none).
double fairFloor(const std::string& dir, int64_t have, int64_t count, uint64_t seed) {
  const std::string path = dir + "/floor_fair.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  {
    auto made = Store::Open(path);
    check(made, "floor schema");
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("floor open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  };
  if (!kivo::store::registerGramTokenizer(db) || !kivo::store::registerFold(db)) die("floor functions");
  exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA synchronous=NORMAL; "
       "PRAGMA wal_autocheckpoint=8000; PRAGMA journal_size_limit=67108864; "
       "PRAGMA cache_size=-16384; PRAGMA mmap_size=67108864;");
  auto prep = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return st;
  };
  sqlite3_stmt* item = prep(
      "INSERT INTO clip_items (id, revision, kind, origin_kind, device_id, plugin_id, created_ms, updated_ms, "
      "expires_ms, sync_state, total_bytes, sync_allowed) VALUES (?1, 1, ?2, ?3, ?4, '', ?5, ?5, 0, "
      "'not_requested', ?6, 1)");
  sqlite3_stmt* order = prep("INSERT INTO clip_item_order (item_seq, order_ms) VALUES (?1, ?2)");
  sqlite3_stmt* part = prep(
      "INSERT INTO clip_item_parts (item_seq, ord, kind, mime, name, size, inline, blob, ref, version, text_doc) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', ?10)");
  sqlite3_stmt* tag = prep("INSERT INTO clip_tags (item_seq, tag) VALUES (?1, ?2)");
  sqlite3_stmt* label = prep("INSERT OR IGNORE INTO history_labels (name) VALUES (?1)");
  sqlite3_stmt* state = prep("INSERT INTO history_search_state (item_seq, ready, reserved) VALUES (?1, 1, ?2)");
  // The store keeps no folded copy where the folded text is the body's
  // folding, as it is for every text the fill makes (ASCII words lower-cased,
  // CJK unchanged): an empty blob in its place.
  sqlite3_stmt* doc = prep(
      "INSERT INTO history_search_docs (id, item_seq, source, doc_kind, body, stored_folded, extension) "
      "VALUES (?1, ?2, 'base', 'text', ?3, x'', ?4)");
  sqlite3_stmt* dedup = prep(
      "INSERT INTO sync_dedup (source, transfer_id, view_hash, created_ms, history_committed, relay_signature) "
      "VALUES (?1, ?2, 'v', ?3, 1, '')");
  sqlite3_stmt* revision = prep("UPDATE history_state SET revision = revision + 1 WHERE id = 1");
  sqlite3_stmt* fts = prep(
      "INSERT INTO history_search_fts (rowid, folded) SELECT id, folded FROM history_search_docs WHERE id > ?1 "
      "ORDER BY id");
  sqlite3_stmt* shorts = prep(
      "INSERT INTO history_search_short (rowid, folded) SELECT id, folded FROM history_search_docs WHERE id > ?1 "
      "ORDER BY id");
  sqlite3_stmt* words = prep(
      "INSERT INTO history_search_words (rowid, folded) SELECT id, folded FROM history_search_docs WHERE id > ?1 "
      "ORDER BY id");
  sqlite3_stmt* mark = prep("INSERT INTO history_search_marks (doc_id, top_ms, top_seq) VALUES (?1, ?2, ?3)");
  auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  auto run = [&](sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  };
  std::mt19937_64 rng(seed);
  int64_t doc_id = 0, moved_up_to = 0, queued_docs = 0, queued_bytes = 0;
  auto t0 = Clock::now();
  for (int64_t i = have; i < have + count; ++i) {
    HistoryItem it = makeItem(rng, i);
    exec("BEGIN IMMEDIATE");
    text(item, 1, it.ID);
    text(item, 2, it.Kind);
    text(item, 3, it.OriginKind);
    text(item, 4, it.DeviceID);
    sqlite3_bind_int64(item, 5, it.CreatedMs);
    sqlite3_bind_int64(item, 6, it.TotalBytes);
    run(item);
    const int64_t seq = sqlite3_last_insert_rowid(db);
    sqlite3_bind_int64(order, 1, seq);
    sqlite3_bind_int64(order, 2, it.CreatedMs);
    run(order);
    for (size_t p = 0; p < it.Parts.size(); ++p) {
      const HistoryPart& hp = it.Parts[p];
      sqlite3_bind_int64(part, 1, seq);
      sqlite3_bind_int64(part, 2, static_cast<int64_t>(p));
      text(part, 3, hp.Kind);
      text(part, 4, hp.MIME);
      text(part, 5, hp.Name);
      sqlite3_bind_int64(part, 6, hp.Size);
      // An inline text is its item's one document's body, which holds it
      // (the document gets the next id, below).
      const bool in_doc = hp.Inline && !hp.Inline->empty() && hp.Kind != "file";
      if (hp.Inline && !in_doc) {
        sqlite3_bind_blob(part, 7, hp.Inline->empty() ? "" : static_cast<const void*>(hp.Inline->data()),
                          static_cast<int>(hp.Inline->size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(part, 7);
      }
      text(part, 8, hp.Blob);
      text(part, 9, hp.Ref);
      sqlite3_bind_int64(part, 10, in_doc ? doc_id + 1 : 0);
      run(part);
    }
    for (const std::string& t : it.Tags) {
      sqlite3_bind_int64(tag, 1, seq);
      text(tag, 2, t);
      run(tag);
      text(label, 1, t);
      run(label);
    }
    int64_t reserved = 0;
    for (const SearchDocument& d : it.SearchDocs) reserved += 8 * static_cast<int64_t>(d.Text.size() + d.Folded.size()) + 256;
    sqlite3_bind_int64(state, 1, seq);
    sqlite3_bind_int64(state, 2, reserved);
    run(state);
    for (const SearchDocument& d : it.SearchDocs) {
      sqlite3_bind_int64(doc, 1, ++doc_id);
      sqlite3_bind_int64(doc, 2, seq);
      text(doc, 3, d.Text);
      text(doc, 4, d.Extension);
      run(doc);
      ++queued_docs;
      queued_bytes += static_cast<int64_t>(d.Folded.size());
    }
    const std::string source = it.DeviceID.empty() ? "local" : it.DeviceID;
    std::string transfer = std::to_string(i);
    transfer.insert(transfer.begin(), 't');
    text(dedup, 1, source);
    text(dedup, 2, transfer);
    sqlite3_bind_int64(dedup, 3, it.CreatedMs);
    run(dedup);
    run(revision);
    if (queued_docs >= 64 || queued_bytes >= 256 * 1024) {
      for (sqlite3_stmt* index : {fts, words, shorts}) {
        sqlite3_bind_int64(index, 1, moved_up_to);
        run(index);
      }
      sqlite3_bind_int64(mark, 1, doc_id);
      sqlite3_bind_int64(mark, 2, it.CreatedMs);
      sqlite3_bind_int64(mark, 3, seq);
      run(mark);
      moved_up_to = doc_id;
      queued_docs = queued_bytes = 0;
    }
    exec("COMMIT");
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (sqlite3_stmt* st : {item, order, part, tag, label, state, doc, dedup, revision, fts, words, shorts, mark}) {
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return static_cast<double>(count) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const bool fill_only = argc == 4 && std::string(argv[3]) == "--fill-only";
  const bool insert_only = argc == 4 && std::string(argv[3]) == "--insert-only";
  const bool compact = argc == 4 && std::string(argv[3]) == "--compact";
  const int64_t refused = argc == 5 && std::string(argv[3]) == "--refused" ? std::atoll(argv[4]) : -1;
  const std::string only = argc == 5 && std::string(argv[3]) == "--only" ? argv[4] : "";
  if (argc != 3 && !fill_only && !insert_only && !compact && refused < 0 && only.empty()) {
    std::fprintf(stderr,
                 "usage: store_bench <directory> <N> [--fill-only | --insert-only | --compact | --refused K | "
                 "--only NAME]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t n = std::atoll(argv[2]);
  const std::string path = dir + "/kivo.db";
  auto opened = Store::Open(path, kivo::runtime::SystemClock(), kivo::store::BenchCacheProfile());
  check(opened, "open");
  Store& store = **opened;
  auto ctx = kivo::runtime::Context::Background();

  // ---- fill ----
  auto page = store.history().ListHistory(HistoryQuery{.Limit = 1});
  check(page, "list");
  int64_t have = page->MaxSeq;
  const uint64_t seed = static_cast<uint64_t>(have) * 7919 + 1;
  std::mt19937_64 rng(seed);
  int64_t inserted = 0;
  double store_rate = 0;
  if (have < n) {
    auto t0 = Clock::now();
    auto window = t0;
    int64_t window_start = have;
    std::vector<double> window_rates;
    for (int64_t i = have; i < n; ++i) {
      HistoryItem it = makeItem(rng, i);
      Dedup d{DedupKey{it.DeviceID.empty() ? "local" : it.DeviceID, "t" + std::to_string(i), "v"}, "", it.CreatedMs,
              7LL * 86'400'000, 100'000};
      check(store.history().InsertHistoryDedup(it, d), "insert");
      if ((i + 1) % 10000 == 0) {
        auto now = Clock::now();
        double secs = std::chrono::duration<double>(now - window).count();
        window_rates.push_back(static_cast<double>(i + 1 - window_start) / secs);
        std::fprintf(stderr, "filled %lld (%.0f items/s)\n", static_cast<long long>(i + 1), window_rates.back());
        window = now;
        window_start = i + 1;
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    inserted = n - have;
    store_rate = static_cast<double>(inserted) / secs;
    PrintRate("insert_single_item_txn", n, store_rate);
    if (!window_rates.empty()) {
      PrintRate("insert_single_item_txn_last_10k", n, window_rates.back());
      PrintRate("insert_single_item_txn_slowest_10k", n, *std::min_element(window_rates.begin(), window_rates.end()));
    }
  }
  if (refused >= 0) {
    // Each text is 300 KiB of words; its budget of one byte is what a full
    // index leaves it.
    for (int64_t k = 0; k < refused; ++k) {
      const int64_t i = n + k;
      HistoryItem it;
      it.ID = "refused" + std::to_string(k);
      it.Kind = "text";
      it.OriginKind = "local_system";
      it.CreatedMs = it.UpdatedMs = kBaseMs + i * 1000;
      // Cut to 300 KiB at a character boundary and padded: a text cut
      // inside a character is not valid UTF-8, and an invalid text is
      // unready for that reason, not refused by the budget.
      std::string text = makeText(rng, 300 * 1024, i);
      size_t cut = 300 * 1024;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      text.resize(300 * 1024, ' ');
      it.TotalBytes = static_cast<int64_t>(text.size());
      it.Parts.push_back(HistoryPart{"rep", "text/plain", "", it.TotalBytes, Bytes(text.begin(), text.end()), "", "", ""});
      it.SearchDocs.push_back(SearchDocument{text, lower(text), "", ""});
      it.SearchReady = true;
      it.SearchBudget = 1;
      check(store.history().InsertHistory(it), "insert refused");
    }
    PrintValue("refused_items_added", n, "value", static_cast<double>(refused), 0);
    return 0;
  }
  if (fill_only) return 0;
  if (inserted > 0) {
    // The store's rate over the fair floor's (see fairFloor) is the figure
    // that matters: what the store's bookkeeping costs on top of the rows,
    // triggers and index writes it cannot avoid.
    double floor_rate = fairFloor(dir, have, inserted, seed);
    PrintRate("bare_sqlite_insert_same_rows_fts_batch64", inserted, floor_rate);
    PrintValue("insert_ratio_to_fair_floor", inserted, "value", store_rate / floor_rate, 2);
  }
  if (insert_only) return 0;
  if (compact) {
    // The file's bytes once its log is copied back, and the time until
    // nothing is left to merge or give back.
    auto fileBytes = [&] {
      sqlite3* raw = nullptr;
      if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("raw open");
      int64_t bytes = 0;
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(raw, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &st,
                             nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        bytes = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
      sqlite3_close(raw);
      return bytes;
    };
    check(store.search().FlushSearchIndex(), "flush");
    const int64_t before = fileBytes();
    int64_t steps = 0;
    int64_t freed = 0;
    auto t0 = Clock::now();
    for (bool done = false; !done;) {
      auto r = store.search().CompactIndexes(ctx);
      check(r, "compact");
      steps += r->merge_steps;
      freed += r->pages_freed;
      done = r->done;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    PrintValue("compact_indexes_seconds", n, "value", secs, 1);
    PrintValue("compact_indexes_merge_steps", n, "value", static_cast<double>(steps), 0);
    PrintValue("compact_indexes_pages_freed", n, "value", static_cast<double>(freed), 0);
    PrintValue("compact_indexes_file_bytes_before", n, "value", static_cast<double>(before), 0);
    PrintValue("compact_indexes_file_bytes_after", n, "value", static_cast<double>(fileBytes()), 0);
  }
  page = store.history().ListHistory(HistoryQuery{.Limit = 1});
  check(page, "list");
  const int64_t items = page->MaxSeq;

  // Measures one query shape (all of them, or with --only those whose name
  // contains its text) and prints its latency.
  // `first`: the first run is printed on a line of its own as well
  // (`<name>_first`, in "ms").
  auto latency = [&](const std::string& name, int reps, const std::function<void(int)>& fn, bool first = false) {
    if (!only.empty() && name.find(only) == std::string::npos) return;
    std::vector<double> ms = measure(reps, fn);
    if (first && !ms.empty()) PrintValue(name + "_first", items, "ms", ms.front(), 3);
    PrintLatency(name, items, kivo::benchstat::Summarize(std::move(ms)));
  };

  // Insert floor: the same documents, one transaction each, into a bare
  // FTS5 trigram table with external content (WAL, synchronous NORMAL).
  if (only.empty()) {
    const std::string floor_path = dir + "/floor.db";
    std::remove(floor_path.c_str());
    std::remove((floor_path + "-wal").c_str());
    std::remove((floor_path + "-shm").c_str());
    sqlite3* raw = nullptr;
    if (sqlite3_open(floor_path.c_str(), &raw) != SQLITE_OK) die("floor open");
    sqlite3_exec(raw,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE docs(id INTEGER PRIMARY KEY, "
                 "body TEXT, folded TEXT); CREATE VIRTUAL TABLE f USING fts5(folded, content='docs', "
                 "content_rowid='id', tokenize='trigram case_sensitive 1');",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* fts = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO docs(body, folded) VALUES (?, ?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(raw, "INSERT INTO f(rowid, folded) VALUES (?, ?)", -1, &fts, nullptr);
    std::mt19937_64 frng(12345);
    const int64_t floor_n = std::min<int64_t>(items, 20000);
    auto t0 = Clock::now();
    for (int64_t i = 0; i < floor_n; ++i) {
      HistoryItem it = makeItem(frng, i);
      const SearchDocument& d = it.SearchDocs[0];
      sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_text(ins, 1, d.Text.data(), static_cast<int>(d.Text.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, d.Folded.data(), static_cast<int>(d.Folded.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      sqlite3_bind_int64(fts, 1, sqlite3_last_insert_rowid(raw));
      sqlite3_bind_text(fts, 2, d.Folded.data(), static_cast<int>(d.Folded.size()), SQLITE_STATIC);
      if (sqlite3_step(fts) != SQLITE_DONE) die(sqlite3_errmsg(raw));
      sqlite3_reset(fts);
      sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    PrintRate("bare_fts5_trigram_insert_single_doc_txn", floor_n, static_cast<double>(floor_n) / secs);
    sqlite3_finalize(ins);
    sqlite3_finalize(fts);
    sqlite3_close(raw);
  }

  // ---- list pages ----
  constexpr int kReps = 200;
  latency("list_page_top_50", kReps, [&](int) { check(store.history().ListHistory({.Limit = 51}), "list"); });
  for (double depth : {0.5, 0.99}) {
    int64_t after = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(items) * (1 - depth)));
    // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
    KIVO_GCC_IGNORE("-Wrestrict")
    auto at = store.history().GetHistory("h" + std::to_string(after - 1), 0, false);
    KIVO_GCC_RESTORE
    check(at, "get");
    latency(depth < 0.9 ? "list_page_middle_50" : "list_page_deep_50", kReps, [&](int) {
                  check(store.history().ListHistory({.Upper = items, .After = at->Seq, .AfterTime = at->OrderMs, .Limit = 51}),
                        "list");
                });
  }

  // Pages bounded by creation time (`before`) at three depths, each beside
  // a cursor page at the same depth, its floor: a bounded page seeks to its
  // bound as a cursor page does.
  for (const auto& [depth, label] : {std::pair{0.1, "10"}, std::pair{0.5, "50"}, std::pair{0.999, "99_9"}}) {
    const int64_t index = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(items) * (1 - depth)));
    KIVO_GCC_IGNORE("-Wrestrict")
    auto at = store.history().GetHistory("h" + std::to_string(index - 1), 0, false);
    KIVO_GCC_RESTORE
    check(at, "get");
    const int64_t before = at->CreatedMs + 1;  // the page starts at that item
    latency(std::string("list_page_before_depth_") + label, kReps, [&](int) {
      check(store.history().ListHistory({.Filter = {.BeforeMs = before}, .Upper = items, .Limit = 51}), "list");
    });
    latency(std::string("list_page_cursor_depth_") + label, kReps, [&](int) {
      check(store.history().ListHistory({.Upper = items, .After = at->Seq + 1, .AfterTime = at->OrderMs,
                                         .Limit = 51}),
            "list");
    });
  }

  // ---- searches ----
  auto search = [&](std::vector<std::string> terms, SearchFilter extra = {}) {
    SearchRead r;
    r.Filter = std::move(extra);
    r.Filter.Terms = std::move(terms);
    r.Limit = 50;
    return [&store, &ctx, r](int) { check(store.search().SearchHistory(ctx, r), "search"); };
  };
  latency("search_newest50_selective_3plus", kReps, search({"zebracorn"}));
  latency("search_newest50_common_3plus", kReps, search({"meeting"}));
  latency("search_newest50_very_common_3plus", kReps, search({"the"}));
  latency("search_newest50_chinese_phrase", kReps, search({"项目 会议"}));
  latency("search_newest50_middling_phrase", kReps, search({"work meeting"}));
  latency("search_newest50_two_terms", kReps, search({"zebracorn", "the"}));
  latency("search_newest50_common_2char", kReps, search({"学习"}));
  latency("search_newest50_common_1char", kReps, search({"x"}));
  latency("search_newest50_rare_2char", kReps, search({"麒麟"}));
  latency("search_newest50_absent_2char", kReps, search({"龘龘"}));
  latency("search_newest50_absent_1char", kReps, search({"龘"}));
  {
    SearchFilter tag;
    tag.Tags = {"finance"};
    latency("search_newest50_term_and_tag", kReps, search({"budget"}, tag));
    SearchFilter ext;
    ext.Extensions = {"pdf"};
    latency("search_newest50_extension", kReps, search({}, ext));
  }

  // Bare SQLite floor: the same FTS5 trigram index, read directly.
  {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("raw open");
    if (!kivo::store::registerGramTokenizer(raw) || !kivo::store::registerFold(raw)) die("raw functions");
    // Every shape whose driving term has 3 or more characters, read as the
    // bare index answers it: the newest 50 documents containing the term,
    // those the index shows to and its candidates confirmed (trigrams.h).
    const std::pair<const char*, const char*> kFloors[] = {
        {"selective", "zebracorn"},       {"common", "meeting"},
        {"very_common", "the"},           {"chinese_phrase", "项目 会议"},
        {"middling_phrase", "work meeting"}, {"term_budget", "budget"}};
    for (const auto& [name, term] : kFloors) {
      const kivo::store::IndexedMatches q =
          kivo::store::indexedMatches(term, kivo::store::Reading::kNewest, "", {}, "ORDER BY id DESC LIMIT 50");
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(raw, q.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw));
      for (size_t i = 0; i < q.args.size(); ++i) {
        const std::string& v = std::get<std::string>(q.args[i].value());
        sqlite3_bind_text(st, static_cast<int>(i) + 1, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      }
      latency(std::string("bare_fts5_trigram_newest50_") + name, kReps, [&](int) {
                    while (sqlite3_step(st) == SQLITE_ROW) {
                    }
                    sqlite3_reset(st);
                  });
      sqlite3_finalize(st);
    }
    sqlite3_close(raw);
  }

  // ---- counts and facets ----
  {
    // The four filters' first count after open is their cold one: the
    // store keeps no set of the terms yet, so it reads them from the index
    // (later counts bring the kept sets up to date). A set saved by an
    // earlier run on this profile would be loaded instead, so the saved
    // sets are emptied first and every run's first count reads its terms
    // afresh. It is printed apart: the p99 of 20 counts is 0.81 of the
    // slowest and 0.19 of the next, so it understates the first.
    {
      sqlite3* raw = nullptr;
      if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) die("raw open");
      sqlite3_busy_timeout(raw, 5000);
      if (sqlite3_exec(raw, "DELETE FROM history_search_term_sets", nullptr, nullptr, nullptr) != SQLITE_OK) {
        die(sqlite3_errmsg(raw));
      }
      sqlite3_close(raw);
    }
    std::vector<SearchFilter> filters(4);
    filters[0].Terms = {"meeting"};
    filters[1].Terms = {"zebracorn"};
    filters[2].Types = {"files"};
    filters[3].Sources = {SearchSource{"device", kDevices[0]}};
    latency(
        "count_history_searches_4_filters", 20,
        [&](int) { check(store.search().CountHistorySearches(ctx, filters, 0), "count"); }, true);
    // Kind and origin filters alone (the counts kept on write), and one
    // common term alone (every match of it is visited).
    std::vector<SearchFilter> filters_only(filters.begin() + 2, filters.end());
    latency("count_history_searches_kind_and_source", 50, [&](int) {
                  check(store.search().CountHistorySearches(ctx, filters_only, kBaseMs), "count");
                });
    std::vector<SearchFilter> common(filters.begin(), filters.begin() + 1);
    latency("count_history_searches_common_term", 20, [&](int) {
                  check(store.search().CountHistorySearches(ctx, common, 0), "count");
                });
  }
  latency("facet_candidates_tag", 50, [&](int) {
                check(store.search().SearchCandidates(ctx, "tag", "", "", "", 20, 0), "facet");
              });
  latency("facet_candidates_source", 10, [&](int) {
                check(store.search().SearchCandidates(ctx, "source", "", "", "", 20, 0), "facet");
              });
  latency("facet_candidates_extension", 10, [&](int) {
                check(store.search().SearchCandidates(ctx, "extension", "", "", "", 20, 0), "facet");
              });

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  PrintValue("max_rss_mb", items, "value", static_cast<double>(ru.ru_maxrss) / 1024.0, 1);
  return 0;
}
