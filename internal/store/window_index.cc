#include "internal/store/window_index.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "internal/store/doc_window.h"
#include "internal/store/sql.h"
#include "internal/store/term_counts.h"
#include "internal/base/thread_name.h"

namespace kivo::store {

namespace {

using Clock = std::chrono::steady_clock;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How long the indexer leaves the write lock free between two windows. A
// window holds the lock for tens of milliseconds; a writer that blocked
// meanwhile is woken when it is released, and this pause lets it take the
// lock before the indexer takes it again (the mutex hands out no turns).
constexpr auto kWindowPause = std::chrono::milliseconds(2);

// How many bytes of windows the indexer writes between two of its
// checkpoints. A checkpoint costs more than a short window (it syncs the
// log and the file): after each 16 KiB window, the checkpoints took most
// of the indexer's time and its windows went at about 1 MB a second.
constexpr int64_t kCheckpointEveryBytes = 256 << 10;

// How many index pages of merge work each MiB of windows does (FTS5's
// 'merge'): a window does its share, at least kMinMergePages, so smaller
// windows (a shorter hold of the writer each) do no more merging in all.
constexpr int64_t kMergePagesPerMiB = 256;
constexpr int64_t kMinMergePages = 16;
int64_t mergePages(const WindowPolicy& p) {
  return std::max(kMinMergePages, kMergePagesPerMiB * p.window_bytes / (1 << 20));
}

// How many body bytes one read takes while counting characters.
constexpr int kBodyChunk = 64 << 10;

// One value of a document row, opened for reading by offset.
class DocValue {
 public:
  DocValue() = default;
  ~DocValue() {
    if (b_ != nullptr) sqlite3_blob_close(b_);
  }
  DocValue(const DocValue&) = delete;
  DocValue& operator=(const DocValue&) = delete;

  Status Open(Conn& c, const char* column, int64_t id) {
    if (int rc = sqlite3_blob_open(c.raw(), "main", "history_search_docs", column, id, 0, &b_); rc != SQLITE_OK) {
      if (b_ != nullptr) sqlite3_blob_close(b_);
      b_ = nullptr;
      return Fail(c.ErrorOf(rc));
    }
    c_ = &c;
    return Ok();
  }
  int64_t Size() const { return sqlite3_blob_bytes(b_); }
  // Bytes [off, off + n) of the value, n cut at its end.
  Result<std::string> Read(int64_t off, int64_t n) {
    n = std::clamp<int64_t>(n, 0, Size() - off);
    std::string out(static_cast<size_t>(n), '\0');
    if (n == 0) return out;
    if (int rc = sqlite3_blob_read(b_, out.data(), static_cast<int>(n), static_cast<int>(off)); rc != SQLITE_OK) {
      return Fail(c_->ErrorOf(rc));
    }
    return out;
  }

 private:
  Conn* c_ = nullptr;
  sqlite3_blob* b_ = nullptr;
};

// The first character start at or after `at` in `s` (s.size() when none).
size_t charStart(std::string_view s, size_t at) {
  while (at < s.size() && continuation(static_cast<unsigned char>(s[at]))) ++at;
  return std::min(at, s.size());
}

// The byte offset in the body after `chars` more characters from `from`
// (the body's size when it has fewer). Characters are counted as instr
// counts them, by the bytes that start one.
Result<int64_t> skipChars(DocValue& body, int64_t from, int64_t chars) {
  int64_t pos = from;
  const int64_t size = body.Size();
  while (pos < size) {
    auto chunk = body.Read(pos, kBodyChunk);
    if (!chunk) return Fail(chunk.error());
    for (unsigned char b : *chunk) {
      if (!continuation(b)) {
        if (chars == 0) return pos;
        --chars;
      }
      ++pos;
    }
  }
  return size;
}

struct Pending {
  int64_t doc = 0;
  int64_t bytes = 0;
  int64_t done = 0;
  int64_t done_chars = 0;
  int64_t body_done = 0;
  int64_t tail = 0;
};

}  // namespace

namespace {

// How many bytes of a folded text kivo_doc_contains reads at once.
constexpr int kContainsChunk = 64 << 10;

void docContains(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const sqlite3_int64 id = sqlite3_value_int64(argv[0]);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const std::string needle(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_value_bytes(argv[1])));
  if (needle.empty()) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  sqlite3_blob* b = nullptr;
  auto open = [&](const char* column) {
    if (int rc = sqlite3_blob_open(db, "main", "history_search_docs", column, id, 0, &b); rc != SQLITE_OK) {
      const std::string why = fmt::format("{}: document {}: {}", kDocContainsFunction, id, sqlite3_errmsg(db));
      if (b != nullptr) sqlite3_blob_close(b);
      b = nullptr;
      sqlite3_result_error(ctx, why.c_str(), -1);
      sqlite3_result_error_code(ctx, rc);
      return false;
    }
    return true;
  };
  if (!open(kStoredFolded)) return;
  int size = sqlite3_blob_bytes(b);
  // A text stored without its folded copy is folded from its body
  // (doc_window.h), a chunk at a time.
  const bool from_body = size == 0;
  if (from_body) {
    sqlite3_blob_close(b);
    if (!open("body")) return;
    size = sqlite3_blob_bytes(b);
  }
  // `buf` holds the last needle.size() - 1 bytes already searched and the
  // chunk just read, so a match across two chunks is found.
  std::string buf;
  std::string raw;
  bool found = false;
  for (int off = 0; off < size && !found;) {
    const int n = std::min(kContainsChunk, size - off);
    std::string& into = from_body ? raw : buf;
    const size_t old = into.size();
    into.resize(old + static_cast<size_t>(n));
    if (int rc = sqlite3_blob_read(b, into.data() + old, n, off); rc != SQLITE_OK) {
      sqlite3_blob_close(b);
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    off += n;
    if (from_body) foldPiece(raw, off >= size, buf);
    for (const char* at = static_cast<const char*>(memmem(buf.data(), buf.size(), needle.data(), needle.size()));
         at != nullptr;) {
      if (!continuation(static_cast<unsigned char>(*at))) {
        found = true;
        break;
      }
      const size_t from = static_cast<size_t>(at - buf.data()) + 1;
      at = static_cast<const char*>(memmem(buf.data() + from, buf.size() - from, needle.data(), needle.size()));
    }
    const size_t keep = std::min(buf.size(), needle.size() - 1);
    buf.erase(0, buf.size() - keep);
  }
  sqlite3_blob_close(b);
  sqlite3_result_int(ctx, found ? 1 : 0);
}

}  // namespace

Status registerDocContains(sqlite3* db) {
  if (sqlite3_create_function(db, kDocContainsFunction, 2, SQLITE_UTF8, nullptr, docContains, nullptr, nullptr) !=
      SQLITE_OK) {
    return Fail(Error::New("store: cannot register the document search function"));
  }
  return Ok();
}

std::string windowedMatches(std::string_view term) {
  const char* index = codePoints(term) >= 3 ? "history_search_win_fts" : "history_search_win_short";
  // A window's index answers a term only where its tail covers it.
  const int64_t need = static_cast<int64_t>(term.size()) - 1;
  return fmt::format(
      "SELECT w.doc_id AS id FROM {0} CROSS JOIN history_search_windows w ON w.id = {0}.rowid "
      "CROSS JOIN history_search_large l ON l.doc_id = w.doc_id WHERE {0} MATCH ? AND l.tail >= {1} "
      "UNION ALL SELECT l.doc_id AS id FROM history_search_large l CROSS JOIN history_search_docs d "
      "ON d.id = l.doc_id WHERE (l.done < l.bytes OR l.tail < {1}) AND {2}(d.id, ?)",
      index, need, kDocContainsFunction);
}

Status enqueueLarge(Conn& c, const WindowPolicy& p, int64_t doc_id, int64_t folded_bytes) {
  if (auto r = c.Exec("INSERT INTO history_search_large (doc_id, bytes, tail) VALUES (?, ?, ?)",
                      {doc_id, folded_bytes, p.tail_bytes});
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

Result<int64_t> pendingWindowBytes(Conn& c) {
  return c.QueryInt(
      "SELECT coalesce(sum(l.bytes - l.done), 0) FROM history_search_large l "
      "WHERE l.done < l.bytes AND EXISTS (SELECT 1 FROM history_search_docs d WHERE d.id = l.doc_id)");
}

Result<int64_t> deadWindowBytes(Conn& c) {
  return c.QueryInt("SELECT coalesce(sum(len), 0) FROM history_search_windows WHERE doc_id = 0");
}

void startWindowIndexer(Db& db) {
  if (!db.indexer) {
    db.indexer = std::make_unique<WindowIndexer>(db);
  } else {
    db.indexer->Wake(db);
  }
}

Status noteDeletedWindows(Db& db, Conn& c) {
  auto dead = c.QueryOptionalInt("SELECT 1 FROM history_search_windows WHERE doc_id = 0 LIMIT 1");
  if (!dead) return Fail(dead.error());
  if (dead->has_value()) startWindowIndexer(db);
  return Ok();
}

namespace {

// Empties the window indexes and the window rows when the dead windows hold
// at least as many bytes as the live ones, and sets every large document
// back to its start, to be indexed again. True when it did. Runs in the
// caller's transaction.
Result<bool> reclaimDeadWindows(Conn& c) {
  auto dead = deadWindowBytes(c);
  if (!dead) return Fail(dead.error());
  if (*dead == 0) return false;
  auto live = c.QueryInt("SELECT coalesce(sum(len), 0) FROM history_search_windows WHERE doc_id <> 0");
  if (!live) return Fail(live.error());
  if (*dead < *live) return false;
  for (const char* table : {"history_search_win_fts", "history_search_win_short"}) {
    if (auto r = c.Exec(fmt::format("INSERT INTO {0} ({0}) VALUES ('delete-all')", table)); !r) return Fail(r.error());
  }
  if (auto r = c.ExecScript("DELETE FROM history_search_windows; "
                            "UPDATE history_search_large SET done = 0, done_chars = 0, body_done = 0;");
      !r) {
    return Fail(r.error());
  }
  return true;
}

}  // namespace

// Holds the connection's page cache small for one window and gives it back
// after: the pages a window reads and writes are of no use to later reads,
// and over a text of many windows they would fill the cache to its cap.
// Errors are ignored: it only changes what is kept in memory.
class WindowCache {
 public:
  explicit WindowCache(Conn& c) : c_(c) {
    auto size = c_.QueryOptionalInt("PRAGMA cache_size");
    if (!size || !size->has_value()) return;
    if (!c_.ExecScript(fmt::format("PRAGMA cache_size={}", kWindowCacheKiB))) return;
    restore_ = **size;
  }
  ~WindowCache() {
    if (restore_) (void)c_.ExecScript(fmt::format("PRAGMA shrink_memory; PRAGMA cache_size={};", *restore_));
  }
  WindowCache(const WindowCache&) = delete;
  WindowCache& operator=(const WindowCache&) = delete;

 private:
  // The page cache while a window is written (negative: KiB).
  static constexpr int64_t kWindowCacheKiB = -2048;
  Conn& c_;
  std::optional<int64_t> restore_;
};

Result<bool> indexNextWindow(Conn& c, const WindowPolicy& p) {
  WindowCache cache(c);
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  // Rows of deleted documents go first: nothing else removes them.
  if (auto r = c.Exec("DELETE FROM history_search_large WHERE doc_id NOT IN (SELECT id FROM history_search_docs)");
      !r) {
    return Fail(r.error());
  }
  auto reclaimed = reclaimDeadWindows(c);
  if (!reclaimed) return Fail(reclaimed.error());
  if (*reclaimed) {
    if (auto r = txn->Commit(); !r) return Fail(r.error());
    return true;
  }
  auto st = c.Prepare(
      "SELECT l.doc_id, l.bytes, l.done, l.done_chars, l.body_done, l.tail FROM history_search_large l "
      "WHERE l.done < l.bytes ORDER BY l.doc_id LIMIT 1");
  if (!st) return Fail(st.error());
  auto next = st->Optional([](const Row& r) {
    return Pending{r.Int(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5)};
  });
  if (!next) return Fail(next.error());
  if (!next->has_value()) {
    if (auto r = txn->Commit(); !r) return Fail(r.error());
    return false;
  }
  const Pending d = **next;
  DocValue folded;
  if (auto r = folded.Open(c, kStoredFolded, d.doc); !r) return Fail(r.error());
  DocValue body;
  if (auto r = body.Open(c, "body", d.doc); !r) return Fail(r.error());
  // The core and its tail, each to a character's start (8 bytes more than
  // both are enough to find those starts in valid UTF-8). The last core
  // takes the rest of the text.
  const int64_t want = p.window_bytes + d.tail + 8;
  std::string text;
  bool last = false;
  if (folded.Size() > 0) {
    auto got = folded.Read(d.done, want);
    if (!got) return Fail(got.error());
    text = std::move(*got);
    last = folded.Size() - d.done <= p.window_bytes;
  } else {
    // A text stored without its folded copy: its body from where the last
    // window's core ended, folded a chunk at a time (doc_window.h).
    std::string raw;
    int64_t at = d.body_done;
    while (static_cast<int64_t>(text.size()) < want && at < body.Size()) {
      auto chunk = body.Read(at, kBodyChunk);
      if (!chunk) return Fail(chunk.error());
      at += static_cast<int64_t>(chunk->size());
      raw += *chunk;
      foldPiece(raw, at >= body.Size(), text);
    }
    if (!raw.empty()) {
      // Held back for a character the chunk cut; the window needs no more.
      at -= static_cast<int64_t>(raw.size());
    }
    last = at >= body.Size() && static_cast<int64_t>(text.size()) <= p.window_bytes;
  }
  size_t core = text.size();
  size_t end = core;
  if (!last) {
    core = charStart(text, static_cast<size_t>(p.window_bytes));
    end = charStart(text, std::min(text.size(), core + static_cast<size_t>(d.tail)));
  }
  const std::string_view window(text.data(), end);
  const int64_t core_chars = static_cast<int64_t>(codePoints(std::string_view(text).substr(0, core)));
  auto body_end = skipChars(body, d.body_done, core_chars);
  if (!body_end) return Fail(body_end.error());

  if (auto r = c.Exec("INSERT INTO history_search_windows (doc_id, off, len, first, body_off) VALUES (?, ?, ?, ?, ?)",
                      {d.doc, d.done, static_cast<int64_t>(window.size()), d.done_chars + 1, d.body_done});
      !r) {
    return Fail(r.error());
  }
  const int64_t wid = c.LastInsertRowid();
  for (const char* table : {"history_search_win_fts", "history_search_win_short"}) {
    auto ins = c.Prepare(fmt::format("INSERT INTO {} (rowid, folded) VALUES (?, ?)", table));
    if (!ins) return Fail(ins.error());
    ins->Bind(1, wid).BindInPlace(2, window);
    if (auto r = ins->Run(); !r) return Fail(r.error());
    // The window indexes merge their segments a bounded step at a time,
    // one step a window, instead of all of a level at once when it fills
    // (automerge is off for them, see the schema).
    if (auto r = c.Exec(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('merge', {1})", table, mergePages(p))); !r) {
      return Fail(r.error());
    }
  }
  // The recorded size ends the document, whatever a short read left.
  const int64_t done = core == 0 ? d.bytes : d.done + static_cast<int64_t>(core);
  if (auto r = c.Exec("UPDATE history_search_large SET done = ?, done_chars = ?, body_done = ? WHERE doc_id = ?",
                      {done, d.done_chars + core_chars, *body_end, d.doc});
      !r) {
    return Fail(r.error());
  }
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  return true;
}

WindowIndexer::WindowIndexer(Db& db) : db_(db), thread_([this] {
      base::NameThread("window-index");
      run();
    }) {}

WindowIndexer::~WindowIndexer() { Stop(); }

void WindowIndexer::Stop() {
  {
    base::MutexLock l(db_.mu);
    stop_ = true;
    cv_.Signal();
  }
  if (thread_.joinable()) thread_.join();
}

void WindowIndexer::run() {
  // Checkpoints the log beside the writer: the windows fill it quickly, and
  // left to the automatic checkpoint, whichever commit crossed its bound
  // would copy it into the file while holding the write lock (a small copy
  // waiting a hundred milliseconds or more behind it). A passive checkpoint
  // on a connection of its own needs no write lock.
  std::unique_ptr<Conn> log;
  // The main connection's count of changed rows when the indexer last let
  // the lock go, and when it last saw that count move: another writer.
  std::optional<int64_t> changes_left;
  // Window bytes written since the indexer's last checkpoint, and whether
  // that checkpoint succeeded.
  int64_t unchecked = 0;
  bool checkpointed = true;
  Clock::time_point other_write{};
  auto automatic = [&](bool on) REQUIRES(db_.mu) { db_.checkpoints.SetPaused(!on); };
  db_.mu.Lock();
  for (;;) {
    while (!stop_ && (!wanted_ || db_.defer_index)) cv_.Wait(db_.mu);
    if (stop_) break;
    if (!db_.main || db_.main->closed()) {
      wanted_ = false;
      changes_left.reset();
      automatic(true);
      continue;
    }
    const auto now = Clock::now();
    if (changes_left && *changes_left != sqlite3_total_changes64(db_.main->raw())) other_write = now;
    WindowPolicy policy = db_.windows;
    if (now - other_write < std::chrono::milliseconds(policy.busy_for_ms)) {
      policy.window_bytes = std::min(policy.window_bytes, policy.busy_window_bytes);
    }
    // A failed window is rolled back and left pending (still found by
    // containment); the next wake or open tries again.
    auto more = indexNextWindow(*db_.main, policy);
    if (!more || !*more) {
      wanted_ = false;
      changes_left.reset();
      automatic(true);
      continue;
    }
    changes_left = sqlite3_total_changes64(db_.main->raw());
    unchecked += policy.window_bytes;
    if (unchecked >= kCheckpointEveryBytes) {
      unchecked = 0;
      const char* file = sqlite3_db_filename(db_.main->raw(), "main");
      const std::string path = file == nullptr ? "" : file;
      db_.mu.Unlock();
      if (!log && !path.empty()) {
        if (auto c = Conn::Open(path, {}); c) log = std::move(*c);
      }
      // Only a cost: a failed checkpoint leaves it to the automatic one.
      checkpointed = log && log->ExecScript("PRAGMA wal_checkpoint(PASSIVE)");
      db_.mu.Lock();
    }
    // While the indexer checkpoints between its windows, the writer's own
    // paced checkpoint (db.h) only adds a checkpoint's syncs to whichever
    // commit crosses its bound, inside the lock (kivod_load_bench indexing:
    // a 1 KB submission's p99 97 ms with it, 70 ms without); it comes back
    // when the windows end, or when the indexer's checkpoint fails.
    automatic(!checkpointed);
    if (!stop_) cv_.WaitFor(db_.mu, kWindowPause);
  }
  automatic(true);
  db_.mu.Unlock();
}

}  // namespace kivo::store
