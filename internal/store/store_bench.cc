// History database benchmark.
//
//   store_bench <directory> <N> [--fill-only]
//
// Fills (or tops up) <directory>/kivo.db to N history items of mixed sizes,
// each inserted in its own transaction with its search document and a
// de-duplication row, then measures list pages, searches, counts and facet
// candidates. Prints one JSON object per line with the keys "name", "items"
// and whichever of "median_ms", "p99_ms", "per_second" apply. Bare SQLite
// FTS5 trigram queries over the same index are measured alongside as the
// floor. The database is left in the directory for inspection.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/store/store.h"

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

const std::vector<std::string> kWords = {
    "the",      "of",        "and",     "to",       "in",        "is",       "that",      "for",      "it",
    "as",       "with",      "was",     "on",       "be",        "at",       "by",        "this",     "had",
    "not",      "are",       "but",     "from",     "or",        "have",     "an",        "they",     "which",
    "one",      "you",       "were",    "all",      "we",        "her",      "she",       "there",    "would",
    "their",    "will",      "when",    "who",      "him",       "been",     "has",       "more",     "if",
    "no",       "out",       "so",      "said",     "what",      "up",       "its",       "about",    "into",
    "than",     "them",      "can",     "only",     "other",     "new",      "some",      "could",    "time",
    "these",    "two",       "may",     "then",     "do",        "first",    "any",       "my",       "now",
    "such",     "like",      "our",     "over",     "man",       "me",       "even",      "most",     "made",
    "after",    "also",      "did",     "many",     "before",    "must",     "through",   "back",     "years",
    "where",    "much",      "your",    "way",      "well",      "down",     "should",    "because",  "each",
    "just",     "those",     "people",  "how",      "too",       "little",   "state",     "good",     "very",
    "make",     "world",     "still",   "own",      "see",       "men",      "work",      "long",     "get",
    "here",     "between",   "both",    "life",     "being",     "under",    "never",     "day",      "same",
    "another",  "know",      "while",   "last",     "might",     "us",       "great",     "old",      "year",
    "off",      "come",      "since",   "against",  "go",        "came",     "right",     "used",     "take",
    "three",    "function",  "return",  "const",    "struct",    "include",  "string",    "vector",   "error",
    "result",   "meeting",   "invoice", "password", "address",   "project",  "deadline",  "schedule", "budget",
    "今天",     "我们",      "工作",    "会议",     "项目",      "时间",     "问题",      "公司",     "学习",
    "天气",     "北京",      "上海",    "电话",     "地址",      "报告",     "文件",      "明天",     "朋友"};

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
  // Zipf-like word choice: low indexes are far more common.
  std::string out;
  std::uniform_real_distribution<double> u(0, 1);
  while (out.size() < size) {
    double x = u(rng);
    size_t w = static_cast<size_t>(std::pow(x, 2.5) * kWords.size()) % kWords.size();
    if (!out.empty()) out += ' ';
    out += kWords[w];
  }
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
    std::string name = kWords[rng() % 60] + "_" + std::to_string(i) + "." + ext;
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
  // The engine's default base budget (2 GiB of index cost, about 8 bytes
  // per byte of text and its folded copy) holds roughly 120k items of this
  // mix; a store meant to search a million items is given room for them.
  it.SearchBudget = int64_t{1} << 40;
  return it;
}

struct Stats {
  double median = 0;
  double p99 = 0;
};

// Runs `fn` up to `reps` times, stopping early (after at least 5 runs) once
// 10 seconds have gone, so slow queries at large N do not stall the run.
Stats measure(int reps, const std::function<void(int)>& fn) {
  std::vector<double> ms;
  const auto start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    if (r >= 5 && Clock::now() - start > std::chrono::seconds(10)) break;
    auto t0 = Clock::now();
    fn(r);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return Stats{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void emitLatency(const std::string& name, int64_t items, Stats s) {
  std::printf("{\"name\": \"%s\", \"items\": %lld, \"median_ms\": %.3f, \"p99_ms\": %.3f}\n", name.c_str(),
              static_cast<long long>(items), s.median, s.p99);
  std::fflush(stdout);
}

void emitRate(const std::string& name, int64_t items, double per_second) {
  std::printf("{\"name\": \"%s\", \"items\": %lld, \"per_second\": %.1f}\n", name.c_str(),
              static_cast<long long>(items), per_second);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Text());
}

// Inserts the documents of items have..have+count (the generator seeded as
// the fill was) into a fresh <dir>/floor_batched.db with bare SQLite and
// returns items per second. Pragmas, FTS5 options and the 64-document
// batching are the store's; each item is one transaction.
double batchedFloor(const std::string& dir, int64_t have, int64_t count, uint64_t seed) {
  const std::string path = dir + "/floor_batched.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("floor open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  };
  exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; PRAGMA synchronous=NORMAL; "
       "PRAGMA wal_autocheckpoint=8000; PRAGMA journal_size_limit=67108864; "
       "PRAGMA cache_size=-16384; PRAGMA mmap_size=67108864;");
  exec("CREATE TABLE docs (id INTEGER PRIMARY KEY, item_seq INTEGER NOT NULL, body TEXT NOT NULL, "
       "folded TEXT NOT NULL, extension TEXT NOT NULL DEFAULT ''); "
       "CREATE VIRTUAL TABLE f USING fts5(folded, content='docs', content_rowid='id', "
       "tokenize='trigram case_sensitive 1'); "
       "INSERT INTO f(f, rank) VALUES ('automerge', 8);");
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* move = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO docs (item_seq, body, folded, extension) VALUES (?, ?, ?, ?)", -1, &ins,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO f (rowid, folded) SELECT id, folded FROM docs WHERE id > ? ORDER BY id",
                         -1, &move, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  std::mt19937_64 rng(seed);
  int64_t queued = 0;
  int64_t moved_up_to = 0;
  int64_t last_doc = 0;
  auto t0 = Clock::now();
  for (int64_t i = have; i < have + count; ++i) {
    HistoryItem it = makeItem(rng, i);
    exec("BEGIN IMMEDIATE");
    for (const SearchDocument& d : it.SearchDocs) {
      sqlite3_bind_int64(ins, 1, i + 1);
      sqlite3_bind_text(ins, 2, d.Text.data(), static_cast<int>(d.Text.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, d.Folded.data(), static_cast<int>(d.Folded.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 4, d.Extension.data(), static_cast<int>(d.Extension.size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(ins);
      last_doc = sqlite3_last_insert_rowid(db);
      ++queued;
    }
    if (queued >= 64) {
      sqlite3_bind_int64(move, 1, moved_up_to);
      if (sqlite3_step(move) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(move);
      moved_up_to = last_doc;
      queued = 0;
    }
    exec("COMMIT");
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(ins);
  sqlite3_finalize(move);
  sqlite3_close(db);
  return static_cast<double>(count) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const bool fill_only = argc == 4 && std::string(argv[3]) == "--fill-only";
  if (argc != 3 && !fill_only) {
    std::fprintf(stderr, "usage: store_bench <directory> <N> [--fill-only]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t n = std::atoll(argv[2]);
  const std::string path = dir + "/kivo.db";
  auto opened = Store::Open(path);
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
    emitRate("insert_single_item_txn", n, store_rate);
    if (!window_rates.empty()) {
      emitRate("insert_single_item_txn_last_10k", n, window_rates.back());
      emitRate("insert_single_item_txn_slowest_10k", n, *std::min_element(window_rates.begin(), window_rates.end()));
    }
  }
  if (fill_only) return 0;
  if (inserted > 0) {
    // The fair floor: the same documents, in the same order, into an empty
    // file with the store's pragmas, each item in its own transaction and
    // the full-text index written 64 documents at a time, as the store's
    // search queue does. The store's rate over this floor's is the figure
    // that matters: what the store's bookkeeping costs on top of the
    // document and index writes it cannot avoid.
    double floor_rate = batchedFloor(dir, have, inserted, seed);
    emitRate("bare_sqlite_insert_item_txn_fts_batch64", inserted, floor_rate);
    std::printf("{\"name\": \"insert_ratio_to_batched_floor\", \"items\": %lld, \"value\": %.2f}\n",
                static_cast<long long>(inserted), store_rate / floor_rate);
    std::fflush(stdout);
  }
  page = store.history().ListHistory(HistoryQuery{.Limit = 1});
  check(page, "list");
  const int64_t items = page->MaxSeq;

  // Insert floor: the same documents, one transaction each, into a bare
  // FTS5 trigram table with external content (WAL, synchronous NORMAL).
  {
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
    emitRate("bare_fts5_trigram_insert_single_doc_txn", floor_n, static_cast<double>(floor_n) / secs);
    sqlite3_finalize(ins);
    sqlite3_finalize(fts);
    sqlite3_close(raw);
  }

  // ---- list pages ----
  constexpr int kReps = 200;
  emitLatency("list_page_top_50", items, measure(kReps, [&](int) { check(store.history().ListHistory({.Limit = 51}), "list"); }));
  for (double depth : {0.5, 0.99}) {
    int64_t after = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(items) * (1 - depth)));
    auto at = store.history().GetHistory("h" + std::to_string(after - 1), 0, false);
    check(at, "get");
    emitLatency(depth < 0.9 ? "list_page_middle_50" : "list_page_deep_50", items, measure(kReps, [&](int) {
                  check(store.history().ListHistory({.Upper = items, .After = at->Seq, .AfterTime = at->OrderMs, .Limit = 51}),
                        "list");
                }));
  }

  // ---- searches ----
  auto search = [&](std::vector<std::string> terms, SearchFilter extra = {}) {
    SearchRead r;
    r.Filter = std::move(extra);
    r.Filter.Terms = std::move(terms);
    r.Limit = 50;
    return [&store, &ctx, r](int) { check(store.search().SearchHistory(ctx, r), "search"); };
  };
  emitLatency("search_newest50_selective_3plus", items, measure(kReps, search({"zebracorn"})));
  emitLatency("search_newest50_common_3plus", items, measure(kReps, search({"meeting"})));
  emitLatency("search_newest50_very_common_3plus", items, measure(kReps, search({"the"})));
  emitLatency("search_newest50_chinese_phrase", items, measure(kReps, search({"项目 会议"})));
  emitLatency("search_newest50_middling_phrase", items, measure(kReps, search({"work meeting"})));
  emitLatency("search_newest50_two_terms", items, measure(kReps, search({"zebracorn", "the"})));
  emitLatency("search_newest50_common_2char", items, measure(kReps, search({"学习"})));
  emitLatency("search_newest50_common_1char", items, measure(kReps, search({"x"})));
  emitLatency("search_newest50_rare_2char", items, measure(kReps, search({"麒麟"})));
  emitLatency("search_newest50_absent_2char", items, measure(kReps, search({"龘龘"})));
  emitLatency("search_newest50_absent_1char", items, measure(kReps, search({"龘"})));
  {
    SearchFilter tag;
    tag.Tags = {"finance"};
    emitLatency("search_newest50_term_and_tag", items, measure(kReps, search({"budget"}, tag)));
    SearchFilter ext;
    ext.Extensions = {"pdf"};
    emitLatency("search_newest50_extension", items, measure(kReps, search({}, ext)));
  }

  // Bare SQLite floor: the same FTS5 trigram index, read directly.
  {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("raw open");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw,
                           "SELECT rowid FROM history_search_fts WHERE history_search_fts MATCH ? "
                           "ORDER BY rowid DESC LIMIT 50",
                           -1, &st, nullptr) != SQLITE_OK) {
      die(sqlite3_errmsg(raw));
    }
    for (const char* term : {"\"zebracorn\"", "\"meeting\"", "\"the\""}) {
      emitLatency(std::string("bare_fts5_trigram_newest50_") + (term[1] == 'z' ? "selective" : term[1] == 'm' ? "common" : "very_common"),
                  items, measure(kReps, [&](int) {
                    sqlite3_bind_text(st, 1, term, -1, SQLITE_STATIC);
                    while (sqlite3_step(st) == SQLITE_ROW) {
                    }
                    sqlite3_reset(st);
                  }));
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }

  // ---- counts and facets ----
  {
    std::vector<SearchFilter> filters(4);
    filters[0].Terms = {"meeting"};
    filters[1].Terms = {"zebracorn"};
    filters[2].Types = {"files"};
    filters[3].Sources = {SearchSource{"device", kDevices[0]}};
    emitLatency("count_history_searches_4_filters", items, measure(20, [&](int) {
                  check(store.search().CountHistorySearches(ctx, filters, 0), "count");
                }));
    // Kind and origin filters alone (the counts kept on write), and one
    // common term alone (every match of it is visited).
    std::vector<SearchFilter> filters_only(filters.begin() + 2, filters.end());
    emitLatency("count_history_searches_kind_and_source", items, measure(50, [&](int) {
                  check(store.search().CountHistorySearches(ctx, filters_only, kBaseMs), "count");
                }));
    std::vector<SearchFilter> common(filters.begin(), filters.begin() + 1);
    emitLatency("count_history_searches_common_term", items, measure(20, [&](int) {
                  check(store.search().CountHistorySearches(ctx, common, 0), "count");
                }));
  }
  emitLatency("facet_candidates_tag", items, measure(50, [&](int) {
                check(store.search().SearchCandidates(ctx, "tag", "", "", "", 20, 0), "facet");
              }));
  emitLatency("facet_candidates_source", items, measure(10, [&](int) {
                check(store.search().SearchCandidates(ctx, "source", "", "", "", 20, 0), "facet");
              }));
  emitLatency("facet_candidates_extension", items, measure(10, [&](int) {
                check(store.search().SearchCandidates(ctx, "extension", "", "", "", 20, 0), "facet");
              }));

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"name\": \"max_rss_mb\", \"items\": %lld, \"value\": %.1f}\n", static_cast<long long>(items),
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
