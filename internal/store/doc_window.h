// Bounded reads of a search document's texts: previews find a term in a
// document's folded text and cut their excerpt from its body by reading
// the stored values in windows, so a text of many megabytes is never
// copied whole for a request (package-internal).
//
// Positions count characters as SQLite's instr and substr do on UTF-8
// text: 1 is the first character.
//
// Thread-safety: as the connection's; the reads belong to the
// connection's current transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sqlite/conn.h"

namespace kivo::store {

// A document's folded text is stored only where it is not its body's
// folding. The stored value (kStoredFolded) is then:
//  - an empty blob for a text whose folded text is its body folded: the
//    column `folded` computes it (kFoldFunction over the body), so SQL and
//    the full-text tables, whose content it is, read the folded text as if
//    it were stored, and the readers here fold the body as they read it;
//  - an empty text for a large text (window_index.h): its folded text is
//    its body folded a piece at a time, never whole, and `folded` reads as
//    empty so that no statement builds it (the large documents' searches
//    read them in windows);
//  - the folded text itself otherwise (a caller's folding that differs
//    from the body's, and every row written before).
// Folding maps each character on its own, so
// pieces cut where a character starts fold to exactly the whole text's
// folding. Appends the folding of `raw` up to its last character start
// (all of it when `last`) to `out`, and leaves the rest in `raw` for the
// next piece.
void foldPiece(std::string& raw, bool last, std::string& out);

// Whether `folded` is FoldText(body), found by folding the body a piece at
// a time (no copy of a long text is made to compare it).
bool isFoldingOf(std::string_view folded, std::string_view body);

// The stored column of a document's folded text (see above).
inline constexpr char kStoredFolded[] = "stored_folded";

// The SQL function kivo_fold(text): FoldText of its argument (NULL for
// NULL). The column `folded` of history_search_docs is computed with it,
// so every connection that reads that column or deletes documents (the
// index triggers read it) registers it; one without it gets an error, never
// a wrong text.
inline constexpr char kFoldFunction[] = "kivo_fold";

Status registerFold(sqlite3* db);

// How many bytes of a value one read takes: the first read of a value
// takes kDocFirstWindowBytes (a term is often near the start, and reading
// more would copy bytes nobody looks at), each next one twice the last, up
// to kDocWindowBytes.
inline constexpr size_t kDocFirstWindowBytes = 4 << 10;
inline constexpr size_t kDocWindowBytes = 64 << 10;

// The position of the first `needle` in the folded text of document `id`,
// 0 when it has none (1 for an empty needle), as instr(folded, needle).
Result<int64_t> findInFolded(sqlite::Conn& c, int64_t id, std::string_view needle);

// Up to `count` characters of the body of document `id` from position
// `first`, as substr(body, first, count).
Result<std::string> bodyWindow(sqlite::Conn& c, int64_t id, int64_t first, int64_t count);

// A place in a body: the byte offset where character `chars` + 1 starts.
struct BodyStart {
  int64_t chars = 0;
  int64_t byte = 0;
};

// The same reads over many documents: opening a value for reading compiles
// a statement, so a reader keeps one open per column and moves it from row
// to row. It must be destroyed before the connection's read ends.
class DocReader {
 public:
  explicit DocReader(sqlite::Conn& c);
  ~DocReader();
  DocReader(const DocReader&) = delete;
  DocReader& operator=(const DocReader&) = delete;

  Result<int64_t> FindInFolded(int64_t id, std::string_view needle);
  // `from` is a known place in the body at or before `first` (a window row
  // of a large document, window_index.h), so the read begins there, not at
  // the body's first byte.
  Result<std::string> BodyWindow(int64_t id, int64_t first, int64_t count, BodyStart from = {});

  class Value;

 private:
  std::unique_ptr<Value> folded_;
  std::unique_ptr<Value> body_;
};

}  // namespace kivo::store
