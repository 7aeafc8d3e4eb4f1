// The short-term index's tokenizer on arbitrary text, called through
// SQLite's own tokenizer interface as the index calls it: every token is
// a slice of the text that its offsets name, a document gives each of its
// distinct characters and pairs of adjacent characters once, where it first
// occurs (texts here stay far below the number of distinct tokens the
// tokenizer remembers), and a query of two or more characters gives the
// chain of its pairs. A character is a UTF-8
// sequence or an ill-formed byte, as SQLite's instr() sees it.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/grams.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "grams_fuzz: %s\n", what);
  std::abort();
}

struct Token {
  std::string bytes;
  int start, end;
};

struct Seen {
  std::string_view text;
  std::vector<Token> tokens;
};

int OnToken(void* ctx, int, const char* token, int n, int start, int end) {
  auto* s = static_cast<Seen*>(ctx);
  if (start < 0 || end < start || end > static_cast<int>(s->text.size()) || n != end - start) Die("offsets outside the text");
  if (s->text.substr(static_cast<size_t>(start), static_cast<size_t>(n)) != std::string_view(token, static_cast<size_t>(n))) {
    Die("a token that is not the slice its offsets name");
  }
  s->tokens.push_back({std::string(token, static_cast<size_t>(n)), start, end});
  return SQLITE_OK;
}

fts5_tokenizer Tokenizer(void** user) {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK || !kivo::store::registerGramTokenizer(d)) Die("no tokenizer");
    return d;
  }();
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  fts5_tokenizer t{};
  if (api == nullptr || api->xFindTokenizer(api, kivo::store::kGramTokenizer, user, &t) != SQLITE_OK) Die("not registered");
  return t;
}

// Character boundaries as the tokenizer must see them.
std::vector<int> Starts(std::string_view s) {
  std::vector<int> out;
  for (size_t i = 0; i < s.size();) {
    out.push_back(static_cast<int>(i));
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    i = std::min(s.size(), i + len);
  }
  out.push_back(static_cast<int>(s.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void* user = nullptr;
  static const fts5_tokenizer t = Tokenizer(&user);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Fts5Tokenizer* tok = nullptr;
  if (t.xCreate(user, nullptr, 0, &tok) != SQLITE_OK) Die("cannot create");
  const std::vector<int> starts = Starts(text);
  const int chars = static_cast<int>(starts.size()) - 1;
  for (int flags : {FTS5_TOKENIZE_DOCUMENT, FTS5_TOKENIZE_QUERY}) {
    Seen seen{text, {}};
    if (t.xTokenize(tok, &seen, flags, text.data(), static_cast<int>(text.size()), OnToken) != SQLITE_OK) Die("failed");
    std::vector<std::pair<int, int>> want;
    const bool query = flags == FTS5_TOKENIZE_QUERY;
    std::set<std::string_view> given;
    auto add = [&](int from, int to) {
      const auto bytes = text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
      if (query || given.insert(bytes).second) want.emplace_back(from, to);
    };
    for (int k = 0; k < chars; ++k) {
      if (!query || chars == 1) add(starts[k], starts[k + 1]);
      if (k + 1 < chars) add(starts[k], starts[k + 2]);
    }
    if (seen.tokens.size() != want.size()) Die("a token too many or too few");
    for (size_t i = 0; i < want.size(); ++i) {
      if (seen.tokens[i].start != want[i].first || seen.tokens[i].end != want[i].second) Die("a token out of place");
    }
  }
  t.xDelete(tok);
  return 0;
}
