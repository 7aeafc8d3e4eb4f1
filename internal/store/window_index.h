// The windowed index of large search documents (package-internal).
//
// FTS5 gathers a row's terms whole in memory before it writes them (about
// twice the text), and a row is indexed in one statement, so a text of tens
// of megabytes indexed as one row costs seconds of the writer's lock and
// memory in proportion to its size. A document whose folded text has at
// least WindowPolicy::large_bytes is therefore never put into the ordinary
// indexes (history_search_fts, history_search_short): the commit writes its
// row and a history_search_large row, and the window indexer feeds it to
// the window indexes (history_search_win_fts, history_search_win_short) one
// window at a time, each window a transaction of its own.
//
// Windows. The folded text is cut into cores of about window_bytes, each
// ending where a character starts; window k holds core k and the next
// tail_bytes of the text after it (again to a character's start). A term of
// at most tail_bytes + 1 bytes that occurs in the text occurs whole in the
// window whose core holds its first byte, so a phrase of the window indexes
// finds exactly the documents that contain it. A longer term is tested by
// containment on the document's folded text. The window rows
// (history_search_windows) say where each window starts: its folded byte
// offset, its first character (from 1, as instr counts) and the byte offset
// of that character in the body, so a preview deep in a large text starts
// reading there instead of at the body's first byte.
//
// Pending documents. Until the indexer has written its last window, a
// large document is found by containment on its folded text (as the
// ordinary queue's documents are), so a search answers the same before and
// after: no answer is incomplete, only slower while a large text waits.
// history_search_large records the progress (folded bytes whose cores are
// indexed, their characters and the body bytes they span) in the same
// transaction as each window, so a crash loses at most the window being
// written and the next open continues from the last one committed.
//
// Deleting a document. The window indexes store no text, so taking a
// window out of them means tokenizing its text again: for a text of tens of
// megabytes, seconds of the writer's lock inside the delete. The delete
// (trigger history_search_windows_ad) therefore only marks the document's
// windows dead (doc_id 0, which no document has): their index entries stay
// and every search drops them, as it joins each match to its window's live
// document. The window indexer reclaims them when the dead windows hold at
// least as many bytes as the live ones: it empties both window indexes and
// the window rows in one transaction and indexes the live large documents
// again from their start (found by containment meanwhile, as any pending
// one). Dead entries thus never outweigh live ones, and the work of
// indexing again is paid for by the bytes deleted before it. Window ids are
// never reused while a dead entry could still name them. The deleted
// document's history_search_large row is left behind (the ordinary indexes'
// delete triggers ask it whether the document was ever in them) and removed
// by the indexer later. A new document's id is above the id of every such
// row (search_queue.cc), so a row left behind names no live document.
//
// Thread-safety: the functions run on the main connection with Db::mu held;
// WindowIndexer as annotated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <sqlite3.h>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/sqlite/conn.h"
#include "internal/store/db.h"

namespace kivo::store {


// The doc ids of the large documents that contain `term`: window matches
// where the window covers the term, and pending documents (or every large
// document, for a term longer than its windows' tail) by containment.
// Takes the term's phrase and the term, in that order.
std::string windowedMatches(std::string_view term);

// The SQL function kivo_doc_contains(doc_id, term): whether the folded text
// of document `doc_id` contains `term` where a character starts (as
// instr(folded, term) > 0), read from the row in bounded windows instead of
// as one value: a large document's text is never copied whole for a
// search. Registered on every connection that searches.
inline constexpr char kDocContainsFunction[] = "kivo_doc_contains";
Status registerDocContains(sqlite3* db);

// Records `doc_id` (just written, its folded text of `folded_bytes`) as a
// large document waiting for the window indexer.
Status enqueueLarge(sqlite::Conn& c, const WindowPolicy& p, int64_t doc_id, int64_t folded_bytes);

// Indexes the next window of the oldest pending large document in a
// transaction of its own, or first reclaims the dead windows when they hold
// at least as many bytes as the live ones. False when nothing is left to do.
Result<bool> indexNextWindow(sqlite::Conn& c, const WindowPolicy& p);

// Folded bytes of the large documents not yet indexed.
Result<int64_t> pendingWindowBytes(sqlite::Conn& c);

// Bytes of the windows of deleted documents whose entries the window
// indexes still hold.
Result<int64_t> deadWindowBytes(sqlite::Conn& c);

// Starts the window indexer, or wakes it when it runs already.
void startWindowIndexer(Db& db) REQUIRES(db.mu);

// Wakes the window indexer when a delete in the caller's transaction left
// dead windows, so that it reclaims them once they outweigh the live ones.
Status noteDeletedWindows(Db& db, sqlite::Conn& c) REQUIRES(db.mu);

// Runs indexNextWindow on a thread of its own until nothing is pending,
// taking Db::mu for one window at a time. Started by the first commit of a
// large document and by Store::Open when a previous run left some pending;
// ended by Stop (Store::Close) or its destructor. While an import defers
// its index (Db::defer_index) it waits. Thread-safety: Wake with db.mu
// held; Stop without it.
class WindowIndexer {
 public:
  explicit WindowIndexer(Db& db);
  ~WindowIndexer();
  WindowIndexer(const WindowIndexer&) = delete;
  WindowIndexer& operator=(const WindowIndexer&) = delete;

  // Asks for the pending documents to be indexed (once the caller, holding
  // db.mu, has ended its transaction).
  // `db` is the indexer's own (named so that the lock it requires is
  // checked at the caller).
  void Wake(Db& db) REQUIRES(db.mu) {
    static_cast<void>(db);
    db_.mu.AssertHeld();
    wanted_ = true;
    cv_.Signal();
  }
  // Ends the thread; what is pending stays pending for the next open.
  void Stop() EXCLUDES(db_.mu);

 private:
  void run() EXCLUDES(db_.mu);

  Db& db_;
  base::CondVar cv_;
  bool wanted_ GUARDED_BY(db_.mu) = true;
  bool stop_ GUARDED_BY(db_.mu) = false;
  std::thread thread_;
};

}  // namespace kivo::store
