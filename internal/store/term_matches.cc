// How the term indexes are read: a term's documents, exactly.
#include "internal/store/term_matches.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "internal/store/query.h"
#include "internal/store/search_queue.h"
#include "internal/store/sql.h"
#include "internal/store/trigrams.h"
#include "internal/store/window_index.h"

namespace kivo::store {

namespace {

// One or two characters, or one trigram (a term that starts inside a
// character is not one, whatever its count): the index answers it alone.
bool answeredExactly(std::string_view term) {
  const size_t n = codePoints(term);
  return n < 3 || (n == 3 && (static_cast<unsigned char>(term.front()) & 0xC0) != 0x80);
}

}  // namespace

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// A term of 1 or 2 characters occurs in a folded text exactly when the
// text holds it as a token of the short-term index (it holds every
// character and pair, see grams.h); a longer one is answered by the
// trigram index, exactly for 3 characters and through a confirmation
// beyond (trigrams.h). Each query uses the test that is cheap for it: the
// driving term is read from its index outwards, every other term is a
// per-item containment test.
const char* termIndex(std::string_view term) {
  return codePoints(term) >= 3 ? "history_search_fts" : "history_search_short";
}

std::string termCandidates(std::string_view term) {
  return codePoints(term) >= 3 ? trigramsOf(term) : ftsPhrase(term);
}

IndexedMatches indexedMatches(std::string_view term, Reading reading, std::string_view where, const Args& where_args,
                              std::string_view order) {
  const char* t = termIndex(term);
  IndexedMatches out;
  auto part = [&](std::string_view expr, bool confirm) {
    if (!out.sql.empty()) out.sql += " UNION ALL ";
    out.sql += fmt::format("SELECT rowid AS id FROM {0} WHERE {0} MATCH ?{1}{2}", t, where,
                           confirm ? " AND instr(folded, ?) > 0" : "");
    out.args.emplace_back(std::string(expr));
    out.args.insert(out.args.end(), where_args.begin(), where_args.end());
    if (confirm) out.args.emplace_back(std::string(term));
  };
  if (answeredExactly(term)) {
    part(termCandidates(term), false);
  } else if (const std::string words = reading == Reading::kEvery ? wordsStartingWith(term) : std::string();
             !words.empty()) {
    // The documents with a word that starts with the term, then the others
    // holding its trigrams, confirmed: the two never share a document.
    part(words, false);
    part(fmt::format("({}) NOT {}", trigramsOf(term), words), true);
  } else {
    part(trigramsOf(term), true);
  }
  if (!order.empty()) out.sql += fmt::format(" {}", order);
  return out;
}

// The ids of the queued documents (not yet in the index) that contain a
// term.
// Large documents are left to windowedMatches, which does not copy their
// texts.
const std::string kQueuedMatches = fmt::format(
    "SELECT id FROM history_search_docs WHERE {} AND {} AND instr(folded, ?) > 0", kQueuedDoc, kNotLargeDoc);

// The ids of the documents containing a term: its index's matches, the
// queued documents that contain it, and the large documents that do
// (window_index.h).
IndexedMatches matchingDocs(std::string_view term) {
  IndexedMatches out = indexedMatches(term, Reading::kEvery, "", {}, "");
  out.sql = fmt::format("{} UNION ALL {} UNION ALL {}", out.sql, kQueuedMatches, windowedMatches(term));
  out.args.emplace_back(std::string(term));
  out.args.emplace_back(ftsPhrase(term));
  out.args.emplace_back(std::string(term));
  return out;
}

Result<NewestCandidates> NewestCandidates::Open(Conn& c, std::string term) {
  NewestCandidates out(c, std::move(term));
  auto st = c.Prepare(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ? ORDER BY rowid DESC", termIndex(out.term_)));
  if (!st) return Fail(st.error());
  st->Bind(1, termCandidates(out.term_));
  out.stream_.emplace(std::move(*st));
  out.exact_ = answeredExactly(out.term_);
  if (const std::string w = out.exact_ ? std::string() : wholeWords(out.term_); !w.empty()) {
    auto words = c.Prepare("SELECT rowid AS word FROM history_search_fts WHERE history_search_fts MATCH ? "
                           "ORDER BY rowid DESC");
    if (!words) return Fail(words.error());
    words->Bind(1, w);
    out.words_.emplace(std::move(*words));
  }
  return out;
}

Result<std::optional<int64_t>> NewestCandidates::Next() {
  auto row = stream_->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<int64_t>();
  const int64_t id = stream_->Int(0);
  if (exact_) return id;
  while (words_ && word_at_ > id) {
    auto w = words_->Step();
    if (!w) return Fail(w.error());
    word_at_ = *w ? words_->Int(0) : 0;
  }
  if (!words_ || word_at_ != id) unproven_.push_back(id);
  return id;
}

Status NewestCandidates::Confirm(std::vector<int64_t>& ids) {
  if (unproven_.empty()) return Ok();
  auto st = c_.Prepare(
      "SELECT id FROM history_search_docs WHERE id IN (SELECT value FROM json_each(?)) AND instr(folded, ?) > 0");
  if (!st) return Fail(st.error());
  st->Bind(1, jsonIds(unproven_)).Bind(2, term_);
  std::set<int64_t> dropped(unproven_.begin(), unproven_.end());
  if (auto r = st->ForEach([&](const Row& row) { dropped.erase(row.Int(0)); }); !r) return Fail(r.error());
  std::erase_if(ids, [&](int64_t id) { return dropped.count(id) > 0; });
  unproven_.clear();
  return Ok();
}

}  // namespace kivo::store
