// The unigram-and-bigram tokenizer of the short-term index.
#include "internal/store/grams.h"

#include "internal/store/trigrams.h"
#include "internal/store/words.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kivo::store {

namespace {

// Length of the UTF-8 sequence that starts with `lead`; an ill-formed byte
// counts as a character of its own, as SQLite's instr() sees it.
int seqLen(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

struct Tokenizer {};

// The tokens of one document already given to the index. The index keeps no
// positions or counts (detail=none), so a token given again for the same
// document changes nothing, yet each costs the index a hash look-up: a
// document of N characters gives 2N tokens of which, in any real text, few
// are new. Skipping repeats here is cheaper than the index's
// own look-up. Bounded: once kMaxSeen distinct tokens are held, further new
// ones are passed on without being remembered (a repeat is harmless), so a
// text of endless distinct pairs holds at most a fixed table.
//
// ASCII characters and pairs of them (most tokens of most texts) are marked
// in bitmaps instead: a bit test a token rather than a hash probe, which
// made this tokenizer cost as much as the trigram index for a large text.
// The two tables hold disjoint tokens, so a token is first in exactly one.
class SeenTokens {
 public:
  // True the first time the bytes [p, p+len) (len <= 8) are offered.
  bool First(const char* p, int len) {
    const auto b0 = static_cast<unsigned char>(p[0]);
    if (b0 < 0x80) {
      if (len == 1) return mark(ascii_chars_, b0);
      const auto b1 = static_cast<unsigned char>(p[1]);
      if (len == 2 && b1 < 0x80) return mark(ascii_pairs_, (size_t{b0} << 7) | b1);
    }
    uint64_t k = 0;
    std::memcpy(&k, p, static_cast<size_t>(len));
    const auto l = static_cast<uint8_t>(len);
    if (keys_.empty()) grow();
    for (size_t i = slot(k, l);; i = (i + 1) & (keys_.size() - 1)) {
      if (lens_[i] == 0) {
        if (used_ >= kMaxSeen) return true;
        keys_[i] = k;
        lens_[i] = l;
        if (++used_ * 2 > keys_.size() && keys_.size() < kMaxSlots) grow();
        return true;
      }
      if (lens_[i] == l && keys_[i] == k) return false;
    }
  }

 private:
  template <size_t N>
  static bool mark(std::array<uint64_t, N>& bits, size_t i) {
    const uint64_t bit = uint64_t{1} << (i & 63);
    uint64_t& word = bits[i >> 6];
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }

  static constexpr size_t kMaxSeen = size_t{1} << 16;
  static constexpr size_t kMaxSlots = kMaxSeen * 2;

  size_t slot(uint64_t k, uint8_t l) const {
    const uint64_t h = (k ^ (uint64_t{l} << 59)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 20) & (keys_.size() - 1);
  }
  void grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint8_t> lens = std::move(lens_);
    const size_t n = keys.empty() ? 1024 : keys.size() * 2;
    keys_.assign(n, 0);
    lens_.assign(n, 0);
    for (size_t j = 0; j < keys.size(); ++j) {
      if (lens[j] == 0) continue;
      size_t i = slot(keys[j], lens[j]);
      while (lens_[i] != 0) i = (i + 1) & (n - 1);
      keys_[i] = keys[j];
      lens_[i] = lens[j];
    }
  }

  std::array<uint64_t, 128 / 64> ascii_chars_{};
  std::array<uint64_t, 128 * 128 / 64> ascii_pairs_{};
  std::vector<uint64_t> keys_;
  std::vector<uint8_t> lens_;  // 0: an empty slot
  size_t used_ = 0;
};

int create(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new Tokenizer);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* t) { delete reinterpret_cast<Tokenizer*>(t); }

using TokenFn = int (*)(void*, int, const char*, int, int, int);

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n, TokenFn token) {
  // Streamed: only the bounds of the current character and the next one are
  // kept, so tokenizing a document of any size holds no memory of its own
  // (a table of every character's offset took four bytes a character).
  if (n <= 0) return SQLITE_OK;
  auto next = [&](int i) {
    const int len = seqLen(static_cast<unsigned char>(text[i]));
    return i + len > n ? n : i + len;
  };
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  // A document's (and a deleted document's: the same text gives the same
  // tokens) repeats are left out; a query's tokens all go through.
  SeenTokens seen;
  const bool skip_repeats = (flags & FTS5_TOKENIZE_DOCUMENT) != 0 && !query;
  auto emit = [&](int from, int to) {
    if (skip_repeats && !seen.First(text + from, to - from)) return SQLITE_OK;
    return token(ctx, 0, text + from, to - from, from, to);
  };
  // [a, b) is the current character; c, once read, the end of the next one.
  int a = 0;
  int b = next(0);
  if (query && b < n) {
    // A query term of two characters is its pair; longer ones (never asked
    // of this index) as the chain of their pairs.
    while (b < n) {
      const int c = next(b);
      if (int rc = emit(a, c); rc != SQLITE_OK) return rc;
      a = b;
      b = c;
    }
    return SQLITE_OK;
  }
  for (;;) {
    if (int rc = emit(a, b); rc != SQLITE_OK) return rc;
    if (b >= n) return SQLITE_OK;
    const int c = next(b);
    if (!query) {
      if (int rc = emit(a, c); rc != SQLITE_OK) return rc;
    }
    a = b;
    b = c;
  }
}

// kFirstMatchFunction: the least offset of the row's phrase instances, from
// 1; 0 without one (or where the index keeps no positions).
void firstMatch(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  int n = 0;
  if (api->xInstCount(fts, &n) != SQLITE_OK) n = 0;
  int64_t best = 0;
  for (int i = 0; i < n; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if (api->xInst(fts, i, &phrase, &column, &offset) != SQLITE_OK) continue;
    if (best == 0 || offset + 1 < best) best = int64_t{offset} + 1;
  }
  sqlite3_result_int64(ctx, best);
}

Result<fts5_api*> fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: full-text search is not available"));
  }
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr || api->iVersion < 2) return Fail(Error::New("store: full-text search is not available"));
  return api;
}

}  // namespace

Status registerGramTokenizer(sqlite3* db) {
  auto api = fts5Api(db);
  if (!api) return Fail(api.error());
  fts5_tokenizer t{create, destroy, tokenize};
  if ((*api)->xCreateTokenizer(*api, kGramTokenizer, nullptr, &t, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: cannot register the short-term tokenizer"));
  }
  fts5_tokenizer tri{create, destroy, tokenizeTrigrams};
  if ((*api)->xCreateTokenizer(*api, kTrigramTokenizer, nullptr, &tri, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: cannot register the trigram tokenizer"));
  }
  fts5_tokenizer words{create, destroy, tokenizeWords};
  if ((*api)->xCreateTokenizer(*api, kWordTokenizer, nullptr, &words, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: cannot register the word tokenizer"));
  }
  return Ok();
}

Status registerFirstMatch(sqlite3* db) {
  auto api = fts5Api(db);
  if (!api) return Fail(api.error());
  if ((*api)->xCreateFunction(*api, kFirstMatchFunction, nullptr, firstMatch, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: cannot register the search match function"));
  }
  return Ok();
}

}  // namespace kivo::store
