// How the term indexes are read: a term's documents, exactly.
#include "internal/store/term_matches.h"

#include <fmt/format.h>

#include <set>
#include <tuple>
#include <utility>

#include "internal/store/query.h"
#include "internal/store/search_queue.h"
#include "internal/store/sql.h"
#include "internal/store/trigrams.h"
#include "internal/store/window_index.h"
#include "internal/store/words.h"

namespace kivo::store {

namespace {

// One or two characters, or one trigram (a term that starts inside a
// character is not one, whatever its count, nor one holding a byte of the
// marks, which a marked token may hold): the index answers it alone.
bool answeredExactly(std::string_view term) {
  const size_t n = codePoints(term);
  return n < 3 || (n == 3 && (static_cast<unsigned char>(term.front()) & 0xC0) != 0x80 && !holdsMark(term));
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
  IndexedMatches out;
  // `besides`: a word index expression whose documents the part leaves
  // out.
  auto part = [&](const char* t, std::string_view expr, bool confirm, const char* joined,
                  std::string_view besides = {}) {
    if (!out.sql.empty()) out.sql += joined;
    const std::string left_out =
        besides.empty() ? "" : fmt::format(" AND rowid NOT IN (SELECT rowid FROM {0} WHERE {0} MATCH ?)", kWordIndex);
    out.sql += fmt::format("SELECT rowid AS id FROM {0} WHERE {0} MATCH ?{1}{2}{3}", t, where, left_out,
                           confirm ? " AND instr(folded, ?) > 0" : "");
    out.args.emplace_back(std::string(expr));
    out.args.insert(out.args.end(), where_args.begin(), where_args.end());
    if (!besides.empty()) out.args.emplace_back(std::string(besides));
    if (confirm) out.args.emplace_back(std::string(term));
  };
  const char* t = termIndex(term);
  if (answeredExactly(term)) {
    part(t, termCandidates(term), false, "");
  } else if (const auto phrase = phraseQuery(term)) {
    // The documents the word index gives, then the other candidates,
    // confirmed: most of those where the words meet are the first, which
    // a reading of every one leaves out of the confirmed part; the newest
    // few are merged from both, each once, instead (leaving them out would
    // read the word index's whole list first).
    part(kWordIndex, phrase->words, false, "");
    if (reading == Reading::kEvery) {
      part(t, phrase->others, true, " UNION ALL ", phrase->words);
    } else {
      part(t, phrase->others, true, " UNION ");
    }
  } else if (const std::string words = reading == Reading::kEvery ? wordsStartingWith(term) : std::string();
             !words.empty()) {
    // The documents with a word that starts with the term, then the others
    // holding its trigrams, confirmed: the two never share a document.
    part(t, words, false, "");
    part(t, trigramsBesides(term, words), true, " UNION ALL ");
  } else {
    part(t, trigramsOf(term), true, "");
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
  auto stream = [&](const char* index, const std::string& expr) -> Result<Stream> {
    auto st = c.Prepare(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ? ORDER BY rowid DESC", index));
    if (!st) return Fail(st.error());
    st->Bind(1, expr);
    return Stream{std::move(*st)};
  };
  const char* t = termIndex(out.term_);
  std::string maybe = termCandidates(out.term_);
  std::string sure;
  const char* sure_index = t;
  if (answeredExactly(out.term_)) {
    std::swap(sure, maybe);
  } else if (auto phrase = phraseQuery(out.term_)) {
    sure = std::move(phrase->words);
    sure_index = kWordIndex;
    maybe = std::move(phrase->others);
  } else {
    sure = wholeWords(out.term_);
  }
  for (auto [to, index, expr] : {std::tuple{&out.sure_, sure_index, &sure}, std::tuple{&out.maybe_, t, &maybe}}) {
    if (expr->empty()) continue;
    auto s = stream(index, *expr);
    if (!s) return Fail(s.error());
    to->emplace(std::move(*s));
  }
  return out;
}

Result<int64_t> NewestCandidates::Stream::Head() {
  if (at == kUnread) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    at = *row ? st.Int(0) : 0;
  }
  return at;
}

Result<std::optional<int64_t>> NewestCandidates::Next() {
  int64_t sure = 0;
  int64_t maybe = 0;
  if (sure_) {
    auto h = sure_->Head();
    if (!h) return Fail(h.error());
    sure = *h;
  }
  if (maybe_) {
    auto h = maybe_->Head();
    if (!h) return Fail(h.error());
    maybe = *h;
  }
  const int64_t id = std::max(sure, maybe);
  if (id == 0) return std::optional<int64_t>();
  if (sure == id) sure_->at = Stream::kUnread;
  if (maybe == id) maybe_->at = Stream::kUnread;
  if (sure != id) unproven_.push_back(id);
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
