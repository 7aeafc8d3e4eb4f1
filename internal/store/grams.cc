// The unigram-and-bigram tokenizer of the short-term index.
#include "internal/store/grams.h"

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

int create(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new Tokenizer);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* t) { delete reinterpret_cast<Tokenizer*>(t); }

using TokenFn = int (*)(void*, int, const char*, int, int, int);

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n, TokenFn token) {
  // Character boundaries: starts[k] is the byte offset of character k.
  std::vector<int> starts;
  for (int i = 0; i < n;) {
    starts.push_back(i);
    int len = seqLen(static_cast<unsigned char>(text[i]));
    i = i + len > n ? n : i + len;
  }
  const int chars = static_cast<int>(starts.size());
  starts.push_back(n);
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  if (query && chars >= 2) {
    // A query term of two characters is its pair; longer ones (never asked
    // of this index) as the chain of their pairs.
    for (int k = 0; k + 1 < chars; ++k) {
      if (int rc = token(ctx, 0, text + starts[k], starts[k + 2] - starts[k], starts[k], starts[k + 2]); rc != SQLITE_OK) {
        return rc;
      }
    }
    return SQLITE_OK;
  }
  for (int k = 0; k < chars; ++k) {
    if (int rc = token(ctx, 0, text + starts[k], starts[k + 1] - starts[k], starts[k], starts[k + 1]); rc != SQLITE_OK) {
      return rc;
    }
    if (query || k + 1 >= chars) continue;
    if (int rc = token(ctx, 0, text + starts[k], starts[k + 2] - starts[k], starts[k], starts[k + 2]); rc != SQLITE_OK) {
      return rc;
    }
  }
  return SQLITE_OK;
}

}  // namespace

Status registerGramTokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: full-text search is not available"));
  }
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr || api->iVersion < 2) return Fail(Error::New("store: full-text search is not available"));
  fts5_tokenizer t{create, destroy, tokenize};
  if (api->xCreateTokenizer(api, kGramTokenizer, nullptr, &t, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: cannot register the short-term tokenizer"));
  }
  return Ok();
}

}  // namespace kivo::store
