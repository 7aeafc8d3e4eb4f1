// The trigram index's tokenizer and the expressions that ask it.
#include "internal/store/trigrams.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kivo::store {

namespace {

bool continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

bool whiteSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The end of the character that starts at `i`.
int charEnd(const char* text, int n, int i) {
  int j = i + 1;
  while (j < n && continuation(text[j])) ++j;
  return j;
}

std::vector<std::string_view> charsOf(std::string_view s) {
  std::vector<std::string_view> out;
  const int n = static_cast<int>(s.size());
  for (int i = 0; i < n;) {
    const int end = charEnd(s.data(), n, i);
    out.push_back(s.substr(static_cast<size_t>(i), static_cast<size_t>(end - i)));
    i = end;
  }
  return out;
}

}  // namespace

int tokenizeTrigrams(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n,
                     int (*token)(void*, int, const char*, int, int, int)) {
  if (n <= 0) return SQLITE_OK;
  // A query string is the token it quotes (trigramsOf, wordsStartingWith).
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return token(ctx, 0, text, n, 0, n);
  // Streamed: the starts of the two characters before the current one; the
  // current word's start, its length so far, where its kept part ends,
  // where its last character starts and where its last kBoundaryChars
  // start; and the word before it, where its last ones start and where it
  // ends. A repeated token costs the index a look-up and
  // changes nothing.
  int before2 = -1;
  int before1 = -1;
  int word = -1;
  size_t word_chars = 0;
  int word_cut = 0;
  int word_last = 0;
  int tail[kBoundaryChars] = {};  // the starts of the word's last characters, oldest first
  int prev_tail = -1;
  int prev_end = -1;
  bool joined = false;  // the word follows the one before after one space
  // The longest token: the mark, kMaxWordChars characters of 4 bytes at
  // most, a mark.
  char buf[2 + 4 * kMaxWordChars];
  auto emit = [&](size_t k, int from, int to) { return token(ctx, 0, buf, static_cast<int>(k), from, to); };
  auto boundary = [&](int end) {
    size_t k = 0;
    buf[k++] = kBoundaryMark;
    std::memcpy(buf + k, text + prev_tail, static_cast<size_t>(prev_end - prev_tail));
    k += static_cast<size_t>(prev_end - prev_tail);
    buf[k++] = kBoundaryMark;
    std::memcpy(buf + k, text + word, static_cast<size_t>(end - word));
    k += static_cast<size_t>(end - word);
    return emit(k, prev_tail, end);
  };
  auto endWord = [&](int end) {
    int rc = SQLITE_OK;
    if (word >= 0 && joined && word_chars < kBoundaryChars) rc = boundary(end);
    if (rc == SQLITE_OK && word >= 0 && word_chars >= kMinWordChars) {
      size_t k = 0;
      buf[k++] = kWordMark;
      if (word_chars > kMaxWordChars) {
        std::memcpy(buf + k, text + word, static_cast<size_t>(word_cut - word));
        k += static_cast<size_t>(word_cut - word);
        buf[k++] = kCutMark;
      } else {
        std::memcpy(buf + k, text + word, static_cast<size_t>(word_last - word));
        k += static_cast<size_t>(word_last - word);
        buf[k++] = kWordMark;
        std::memcpy(buf + k, text + word_last, static_cast<size_t>(end - word_last));
        k += static_cast<size_t>(end - word_last);
      }
      rc = emit(k, word, end);
    }
    if (word >= 0) {
      prev_tail = word_chars >= kBoundaryChars ? tail[0] : word;
      prev_end = end;
    }
    word = -1;
    word_chars = 0;
    return rc;
  };
  for (int i = 0; i < n;) {
    const int end = charEnd(text, n, i);
    if (before2 >= 0) {
      if (int rc = token(ctx, 0, text + before2, end - before2, before2, end); rc != SQLITE_OK) return rc;
    }
    if (end == i + 1 && whiteSpace(text[i])) {
      if (int rc = endWord(i); rc != SQLITE_OK) return rc;
    } else {
      if (word < 0) {
        word = i;
        joined = prev_end >= 0 && i == prev_end + 1 && text[prev_end] == ' ';
      }
      word_last = i;
      std::memmove(tail, tail + 1, sizeof(tail) - sizeof(tail[0]));
      tail[kBoundaryChars - 1] = i;
      if (++word_chars == kMaxWordChars) word_cut = end;
      if (word_chars == kBoundaryChars && joined) {
        if (int rc = boundary(end); rc != SQLITE_OK) return rc;
      }
    }
    before2 = before1;
    before1 = i;
    i = end;
  }
  return endWord(n);
}

std::string ftsPhrase(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

std::string trigramsOf(std::string_view term) { return trigramsBesides(term, {}); }

std::string trigramsBesides(std::string_view term, std::string_view besides) {
  const std::vector<std::string_view> chars = charsOf(term);
  if (chars.size() < 3) {
    return besides.empty() ? ftsPhrase(term) : fmt::format("({} NOT {})", ftsPhrase(term), besides);
  }
  const size_t count = chars.size() - 2;
  std::vector<size_t> picked;
  if (count <= kMaxQueryTrigrams) {
    for (size_t k = 0; k < count; ++k) picked.push_back(k);
  } else {
    for (size_t k = 0; k < kMaxQueryTrigrams; ++k) picked.push_back(k * (count - 1) / (kMaxQueryTrigrams - 1));
  }
  std::vector<std::string_view> seen;
  std::string out;
  for (size_t k : picked) {
    const size_t from = static_cast<size_t>(chars[k].data() - term.data());
    const size_t to = static_cast<size_t>(chars[k + 2].data() - term.data()) + chars[k + 2].size();
    const std::string_view gram = term.substr(from, to - from);
    if (std::find(seen.begin(), seen.end(), gram) != seen.end()) continue;
    if (!seen.empty()) {
      out += " AND ";
      out += ftsPhrase(gram);
    } else if (besides.empty()) {
      out += ftsPhrase(gram);
    } else {
      out += fmt::format("({} NOT {})", ftsPhrase(gram), besides);
    }
    seen.push_back(gram);
  }
  return out;
}

bool holdsMark(std::string_view s) {
  return s.find_first_of(std::string_view("\xfd\xfe\xff", 3)) != std::string_view::npos;
}

std::string wordsMeeting(std::string_view left, std::string_view right, bool left_whole, bool right_whole) {
  const std::vector<std::string_view> l = charsOf(left);
  const std::vector<std::string_view> r = charsOf(right);
  // A piece of a word's unknown end; one character of the next word's
  // start, whose boundaries are too many to read as a list.
  if ((!left_whole && l.size() < kBoundaryChars) || (!right_whole && r.size() < 2)) return {};
  std::string token(1, kBoundaryMark);
  const size_t from = l.size() > kBoundaryChars ? l.size() - kBoundaryChars : 0;
  token.append(left.substr(static_cast<size_t>(l[from].data() - left.data())));
  token += kBoundaryMark;
  for (size_t k = 0; k < std::min(r.size(), kBoundaryChars); ++k) token.append(r[k]);
  return ftsPhrase(token) + (right_whole || r.size() >= kBoundaryChars ? "" : "*");
}

std::string wholeWords(std::string_view term) {
  if (term.empty() || continuation(term.front()) || holdsMark(term)) return {};
  if (std::any_of(term.begin(), term.end(), whiteSpace)) return {};
  const std::vector<std::string_view> chars = charsOf(term);
  if (chars.size() < kMinWordChars || chars.size() > kMaxWordChars) return {};
  const size_t last = static_cast<size_t>(chars.back().data() - term.data());
  std::string token(1, kWordMark);
  token.append(term.substr(0, last));
  token += kWordMark;
  token.append(term.substr(last));
  return ftsPhrase(token);
}

std::string wordsStartingWith(std::string_view term) {
  std::string whole = wholeWords(term);
  if (whole.empty()) return {};
  return fmt::format("({} OR {})", whole, longerWordsStarting(term));
}

std::string longerWordsStarting(std::string_view piece) {
  std::string token(1, kWordMark);
  token.append(piece);
  return ftsPhrase(token) + "*";
}

}  // namespace kivo::store
