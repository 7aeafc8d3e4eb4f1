// How the term indexes are read: a term's documents, exactly, whichever
// index answers it (package-internal). Shared by the searches (search.cc)
// and the counts kept by term (term_counts.h).
//
// Thread-safety: as the connection's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqlite/conn.h"
#include "internal/sqlite/stmt.h"

namespace kivo::store {

// The characters of a UTF-8 text, as SQLite counts them.
size_t codePoints(std::string_view s);
// The index that answers a term: trigrams from 3 characters, else grams.
const char* termIndex(std::string_view term);
// The expression of a superset of the term's documents in its index (for
// estimates: exact for up to 3 characters).
std::string termCandidates(std::string_view term);
// A statement's text and its parameters, in order.
struct IndexedMatches {
  std::string sql;
  sqlite::Args args;
};
// How a statement reads a term's documents: the newest few (a page), or
// every one (a count).
enum class Reading { kNewest, kEvery };
// The documents of the term's index that contain the term, each once, as
// rows of `id`: the index's candidates confirmed against their folded
// texts (trigrams.h). Read `kEvery`, a term that can start a word is read
// in two parts instead: the documents with a word that starts with it,
// unconfirmed (they contain it), and the other candidates, confirmed, so a
// count of a term met mostly at the start of words reads few texts. (The
// first part's list is gathered whole before its first row, which a page
// of the newest few would pay for every search: a page confirms its
// candidates as it reads them, and stops.) `where` ("AND ..." over
// `rowid`, with `where_args`) narrows each part; `order` ("ORDER BY id",
// ascending or not, or empty) orders them all.
IndexedMatches indexedMatches(std::string_view term, Reading reading, std::string_view where,
                              const sqlite::Args& where_args, std::string_view order);
// The ids of the documents containing a term, queued and large ones
// included.
IndexedMatches matchingDocs(std::string_view term);

// The ids of the queued documents (not yet in the index) that contain a
// term (the term's one parameter); large ones are left out.
extern const std::string kQueuedMatches;

// The word index (words.h).
inline constexpr char kWordIndex[] = "history_search_words";

// The documents of a term's index that may contain the term, newest first,
// read one at a time as a page goes: two lists merged, the documents known
// to contain it (the term's index where it answers exactly; where the term
// can be a word, those holding it as one; for a phrase, the word index's
// documents holding its words as a run of whole words, words.h) and the
// others that may (the index's candidates, trigrams.h). A candidate only
// in the second is held until Confirm tests it against its folded text.
// (indexedMatches reads the same in one statement, but SQLite's merge of
// its parts reads the confirmed part to its first row: all of it when it
// has none.)
class NewestCandidates {
 public:
  static Result<NewestCandidates> Open(sqlite::Conn& c, std::string term);
  // The next candidate's id; nullopt past the last.
  Result<std::optional<int64_t>> Next();
  // Leaves in `ids` the candidates given so far that contain the term:
  // drops those held for a test whose folded texts do not.
  Status Confirm(std::vector<int64_t>& ids);

 private:
  // One list, newest first, and its current id (0 past its end).
  struct Stream {
    static constexpr int64_t kUnread = -1;
    sqlite::Stmt st;
    int64_t at = kUnread;
    Result<int64_t> Head();
  };
  NewestCandidates(sqlite::Conn& c, std::string term) : c_(c), term_(std::move(term)) {}
  sqlite::Conn& c_;
  std::string term_;
  std::optional<Stream> sure_;
  std::optional<Stream> maybe_;
  std::vector<int64_t> unproven_;
};

}  // namespace kivo::store
