// The word index's tokenizer and the phrase queries that ask it.
#include "internal/store/words.h"

#include <fmt/format.h>

#include <vector>

#include "internal/store/trigrams.h"

namespace kivo::store {

namespace {

bool continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

bool whiteSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The pieces of `s`, alternately a word and a run of white space, with
// each piece's characters.
struct Piece {
  std::string_view text;
  size_t chars;
  bool space;
};

std::vector<Piece> piecesOf(std::string_view s) {
  std::vector<Piece> out;
  for (size_t i = 0; i < s.size();) {
    const bool space = whiteSpace(s[i]);
    size_t j = i;
    size_t chars = 0;
    while (j < s.size() && whiteSpace(s[j]) == space) {
      chars += !continuation(s[j]);
      ++j;
    }
    out.push_back({s.substr(i, j - i), chars, space});
    i = j;
  }
  return out;
}

// The bytes of the first `chars` characters of `s`.
size_t firstChars(std::string_view s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!continuation(s[i]) && seen++ == chars) return i;
  }
  return s.size();
}

}  // namespace

int tokenizeWords(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n,
                  int (*token)(void*, int, const char*, int, int, int)) {
  if (n <= 0) return SQLITE_OK;
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return token(ctx, 0, text, n, 0, n);
  char buf[4 * kMaxWordChars + 1];
  for (const Piece& p : piecesOf(std::string_view(text, static_cast<size_t>(n)))) {
    if (p.space && p.text == " ") continue;  // the usual space between words takes no place
    const int from = static_cast<int>(p.text.data() - text);
    const int to = from + static_cast<int>(p.text.size());
    int rc = SQLITE_OK;
    if (p.chars <= kMaxWordChars) {
      rc = token(ctx, 0, p.text.data(), static_cast<int>(p.text.size()), from, to);
    } else {
      const size_t kept = firstChars(p.text, kMaxWordChars);
      p.text.copy(buf, kept);
      buf[kept] = kCutMark;
      rc = token(ctx, 0, buf, static_cast<int>(kept + 1), from, to);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

std::optional<PhraseQuery> phraseQuery(std::string_view term) {
  if (term.empty() || continuation(term.front()) || holdsMark(term)) return std::nullopt;
  const std::vector<Piece> pieces = piecesOf(term);
  // A word, then white space and a word, once or more.
  if (pieces.size() < 3 || pieces.front().space || pieces.back().space) return std::nullopt;
  PhraseQuery out;
  for (const Piece& p : pieces) {
    if (p.chars > kMaxWordChars) return std::nullopt;
    if (p.space && p.text == " ") continue;
    if (!out.words.empty()) out.words += " + ";
    out.words += ftsPhrase(p.text);
  }
  // The others: the documents where each two of the phrase's words that
  // meet after one space meet (their boundary token, trigrams.h), which
  // the confirmation narrows at least as well as the trigrams and costs
  // one short list instead of many long ones; without one to ask for (a
  // first word shorter than kBoundaryChars may end a longer one, a last
  // word of one character starts too many), those holding every trigram.
  std::string met;
  for (size_t j = 0; j + 2 < pieces.size(); j += 2) {
    if (pieces[j + 1].text != " ") continue;
    const std::string b = wordsMeeting(pieces[j].text, pieces[j + 2].text, j > 0, j + 3 < pieces.size());
    if (b.empty()) continue;
    if (!met.empty()) met += " AND ";
    met += b;
  }
  out.others = met.empty() ? trigramsOf(term) : met;
  return out;
}

}  // namespace kivo::store
