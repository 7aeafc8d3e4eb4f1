// LineReader: splits a byte stream into lines at each line feed.
//
// A carriage return just before the line feed is dropped, and a last line
// without a line feed still counts. The buffer starts at 4096 bytes and
// grows to at most kMaxLine bytes, so a line may hold at most 65,536 bytes
// including its line feed; a longer one fails with "line too long" (a
// service gone wrong cannot make the reader buffer without bound).
//
// Thread-safety: one reader per thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::api {

inline constexpr size_t kMaxLine = 65536;
inline constexpr ErrorKind kLineTooLong{"line too long"};

class LineReader {
 public:
  using ReadFn = std::function<Result<size_t>(char* dst, size_t n)>;
  explicit LineReader(ReadFn read) : read_(std::move(read)) { buf_.resize(4096); }

  // The next line (valid until the next call), nullopt at the end of the
  // stream, or the read error / kLineTooLong.
  Result<std::optional<std::string_view>> Next();

 private:
  ReadFn read_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the unread data
  size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
};

}  // namespace kivo::api
