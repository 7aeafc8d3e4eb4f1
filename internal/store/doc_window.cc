#include "internal/store/doc_window.h"

#include <sqlite3.h>

#include <algorithm>

#include "internal/store/term_counts.h"

namespace kivo::store {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One column value of one history_search_docs row, read in windows.
class ValueReader {
 public:
  ValueReader(sqlite::Conn& c, const char* column, int64_t id) : c_(c) {
    rc_ = sqlite3_blob_open(c.raw(), "main", "history_search_docs", column, id, 0, &blob_);
    if (rc_ == SQLITE_OK) size_ = sqlite3_blob_bytes(blob_);
  }
  ~ValueReader() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  Status Opened() const {
    if (rc_ != SQLITE_OK) return Fail(c_.ErrorOf(rc_));
    return Ok();
  }
  // Appends the next window to `out`; false at the end of the value.
  Result<bool> Next(std::string& out) {
    if (off_ >= size_) return false;
    const int n = std::min(static_cast<int>(kDocWindowBytes), size_ - off_);
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(n));
    if (int rc = sqlite3_blob_read(blob_, out.data() + old, n, off_); rc != SQLITE_OK) {
      out.resize(old);
      return Fail(c_.ErrorOf(rc));
    }
    off_ += n;
    return true;
  }

 private:
  sqlite::Conn& c_;
  sqlite3_blob* blob_ = nullptr;
  int rc_ = SQLITE_OK;
  int size_ = 0;
  int off_ = 0;
};

}  // namespace

Result<int64_t> findInFolded(sqlite::Conn& c, int64_t id, std::string_view needle) {
  if (needle.empty()) return 1;
  ValueReader r(c, "folded", id);
  if (auto st = r.Opened(); !st) return Fail(st.error());
  // `buf` holds the unsearched tail of the last window (fewer bytes than
  // the needle) and the window just read; `before` counts the characters
  // of the bytes already dropped.
  std::string buf;
  int64_t before = 0;
  for (;;) {
    auto more = r.Next(buf);
    if (!more) return Fail(more.error());
    if (!*more) return 0;
    // instr matches only where a character starts; a valid needle starts
    // with one, so a byte match is a character match.
    for (size_t at = buf.find(needle); at != std::string::npos; at = buf.find(needle, at + 1)) {
      if (!continuation(static_cast<unsigned char>(buf[at]))) {
        return before + static_cast<int64_t>(codePoints(std::string_view(buf).substr(0, at))) + 1;
      }
    }
    const size_t keep = std::min(buf.size(), needle.size() - 1);
    before += static_cast<int64_t>(codePoints(std::string_view(buf).substr(0, buf.size() - keep)));
    buf.erase(0, buf.size() - keep);
  }
}

Result<std::string> bodyWindow(sqlite::Conn& c, int64_t id, int64_t first, int64_t count) {
  std::string out;
  if (count <= 0) return out;
  ValueReader r(c, "body", id);
  if (auto st = r.Opened(); !st) return Fail(st.error());
  // Character `seen` starts at each byte that does not continue one.
  int64_t seen = 0;
  const int64_t last = std::max<int64_t>(first, 1) + count - 1;
  std::string buf;
  for (;;) {
    buf.clear();
    auto more = r.Next(buf);
    if (!more) return Fail(more.error());
    if (!*more) return out;
    for (unsigned char b : buf) {
      if (!continuation(b)) {
        ++seen;
        if (seen > last) return out;
      }
      if (seen >= first) out.push_back(static_cast<char>(b));
    }
  }
}

}  // namespace kivo::store
