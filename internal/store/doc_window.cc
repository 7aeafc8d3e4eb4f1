#include "internal/store/doc_window.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "internal/store/fold.h"
#include "internal/store/term_counts.h"

namespace kivo::store {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

void foldPiece(std::string& raw, bool last, std::string& out) {
  size_t cut = raw.size();
  if (!last) {
    // One past the last byte that starts a character (0 when none does:
    // bytes that continue no character are each folded alone anyway).
    size_t lead = raw.size();
    while (lead > 0 && continuation(static_cast<unsigned char>(raw[lead - 1]))) --lead;
    cut = lead == 0 ? raw.size() : lead - 1;
  }
  out += FoldText(std::string_view(raw).substr(0, cut));
  raw.erase(0, cut);
}

bool isFoldingOf(std::string_view folded, std::string_view body) {
  // Pieces of the body are cut where a character starts (foldPiece), so
  // their foldings, end to end, are the whole body's.
  constexpr size_t kPiece = 64 << 10;
  std::string raw, out;
  size_t at = 0;
  for (size_t off = 0; off < body.size() || !raw.empty();) {
    const size_t n = std::min(kPiece, body.size() - off);
    raw.append(body.substr(off, n));
    off += n;
    out.clear();
    foldPiece(raw, off >= body.size(), out);
    if (folded.substr(at, out.size()) != out) return false;
    at += out.size();
    if (off >= body.size() && raw.empty()) break;
  }
  return at == folded.size();
}

// One column of history_search_docs, read in windows from one row at a
// time: the handle is opened once and moved to each next row.
class DocReader::Value {
 public:
  Value(sqlite::Conn& c, const char* column) : c_(c), column_(column) {}
  ~Value() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // Starts reading row `id` from byte `from`.
  Status Seek(int64_t id, int64_t from = 0) {
    int rc = SQLITE_OK;
    if (blob_ == nullptr) {
      rc = sqlite3_blob_open(c_.raw(), "main", "history_search_docs", column_, id, 0, &blob_);
    } else {
      rc = sqlite3_blob_reopen(blob_, id);
    }
    if (rc != SQLITE_OK) {
      // A failed open or move leaves a handle that cannot be moved again.
      if (blob_ != nullptr) sqlite3_blob_close(blob_);
      blob_ = nullptr;
      return Fail(c_.ErrorOf(rc));
    }
    size_ = sqlite3_blob_bytes(blob_);
    off_ = static_cast<int>(std::clamp<int64_t>(from, 0, size_));
    window_ = kDocFirstWindowBytes;
    raw_.clear();
    return Ok();
  }
  int Size() const { return size_; }
  // Appends the next window to `out`; false at the end of the value.
  Result<bool> Next(std::string& out) {
    if (blob_ == nullptr || off_ >= size_) return false;
    const int n = std::min(static_cast<int>(window_), size_ - off_);
    window_ = std::min(window_ * 2, kDocWindowBytes);
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(n));
    if (int rc = sqlite3_blob_read(blob_, out.data() + old, n, off_); rc != SQLITE_OK) {
      out.resize(old);
      return Fail(c_.ErrorOf(rc));
    }
    off_ += n;
    return true;
  }
  // As Next, appending the next window folded (foldPiece); a character cut
  // by the window's end is kept for the next one.
  Result<bool> NextFolded(std::string& out) {
    if (blob_ == nullptr || off_ >= size_) return false;
    auto more = Next(raw_);
    if (!more) return Fail(more.error());
    foldPiece(raw_, off_ >= size_, out);
    return true;
  }

 private:
  sqlite::Conn& c_;
  const char* column_;
  std::string raw_;  // NextFolded's bytes not folded yet
  sqlite3_blob* blob_ = nullptr;
  int size_ = 0;
  int off_ = 0;
  size_t window_ = kDocFirstWindowBytes;
};

namespace {

// The first `needle` in `hay` at or after `from`, or npos. memmem is
// several times faster than a first-byte scan on text where the needle's
// first byte is common (most words of a phrase start with one).
size_t find(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string::npos;
  const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(at) - hay.data());
}

// How many bytes bodyWindow counts at once while it skips to its start.
constexpr size_t kSkipBlock = 256;

}  // namespace

DocReader::DocReader(sqlite::Conn& c)
    : folded_(std::make_unique<Value>(c, kStoredFolded)), body_(std::make_unique<Value>(c, "body")) {}

DocReader::~DocReader() = default;

Result<int64_t> DocReader::FindInFolded(int64_t id, std::string_view needle) {
  if (needle.empty()) return 1;
  Value* r = folded_.get();
  if (auto st = r->Seek(id); !st) return Fail(st.error());
  // A text stored without its folded copy is folded from its body.
  const bool from_body = r->Size() == 0;
  if (from_body) {
    r = body_.get();
    if (auto st = r->Seek(id); !st) return Fail(st.error());
  }
  // `buf` holds the unsearched tail of the last window (fewer bytes than
  // the needle) and the window just read; `before` counts the characters
  // of the bytes already dropped.
  std::string buf;
  int64_t before = 0;
  for (;;) {
    auto more = from_body ? r->NextFolded(buf) : r->Next(buf);
    if (!more) return Fail(more.error());
    if (!*more) return 0;
    // instr matches only where a character starts; a valid needle starts
    // with one, so a byte match is a character match.
    for (size_t at = find(buf, needle, 0); at != std::string::npos; at = find(buf, needle, at + 1)) {
      if (!continuation(static_cast<unsigned char>(buf[at]))) {
        return before + static_cast<int64_t>(codePoints(std::string_view(buf).substr(0, at))) + 1;
      }
    }
    const size_t keep = std::min(buf.size(), needle.size() - 1);
    before += static_cast<int64_t>(codePoints(std::string_view(buf).substr(0, buf.size() - keep)));
    buf.erase(0, buf.size() - keep);
  }
}

Result<std::string> DocReader::BodyWindow(int64_t id, int64_t first, int64_t count, BodyStart from) {
  std::string out;
  if (count <= 0) return out;
  Value& r = *body_;
  if (from.chars >= first) from = BodyStart{};
  if (auto st = r.Seek(id, from.byte); !st) return Fail(st.error());
  // Character `seen` starts at each byte that does not continue one.
  int64_t seen = from.chars;
  const int64_t last = std::max<int64_t>(first, 1) + count - 1;
  std::string buf;
  for (;;) {
    buf.clear();
    auto more = r.Next(buf);
    if (!more) return Fail(more.error());
    if (!*more) return out;
    // Blocks that end before character `first` are only counted (a byte
    // of a block belongs to a character before `first` exactly when the
    // characters started by the block's end are fewer than `first`).
    std::string_view rest(buf);
    while (rest.size() > kSkipBlock) {
      const int64_t n = static_cast<int64_t>(codePoints(rest.substr(0, kSkipBlock)));
      if (seen + n >= first) break;
      seen += n;
      rest.remove_prefix(kSkipBlock);
    }
    for (unsigned char b : rest) {
      if (!continuation(b)) {
        ++seen;
        if (seen > last) return out;
      }
      if (seen >= first) out.push_back(static_cast<char>(b));
    }
  }
}

namespace {

void foldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string folded =
      FoldText(std::string_view(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Status registerFold(sqlite3* db) {
  // Deterministic and innocuous: the schema's computed column calls it.
  if (sqlite3_create_function(db, kFoldFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                              foldFunction, nullptr, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: cannot register the folding function"));
  }
  return Ok();
}

Result<int64_t> findInFolded(sqlite::Conn& c, int64_t id, std::string_view needle) {
  return DocReader(c).FindInFolded(id, needle);
}

Result<std::string> bodyWindow(sqlite::Conn& c, int64_t id, int64_t first, int64_t count) {
  return DocReader(c).BodyWindow(id, first, count);
}

}  // namespace kivo::store
