// The unigram-and-bigram tokenizer of the short-term index.
#include "internal/store/grams.h"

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
  // Streamed: only the bounds of the current character and the next one are
  // kept, so tokenizing a document of any size holds no memory of its own
  // (a table of every character's offset took four bytes a character).
  if (n <= 0) return SQLITE_OK;
  auto next = [&](int i) {
    const int len = seqLen(static_cast<unsigned char>(text[i]));
    return i + len > n ? n : i + len;
  };
  auto emit = [&](int from, int to) { return token(ctx, 0, text + from, to - from, from, to); };
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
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
