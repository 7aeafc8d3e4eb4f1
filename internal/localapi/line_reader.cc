/*
 * Hands out lines as views into one reused buffer, between start_ and end_, and calls read_ only
 * when no line feed is left in that range. Bytes after a returned line stay for the next call. A
 * refill may move or reallocate the buffer, which ends the life of earlier views.
 */
#include "internal/localapi/line_reader.h"

#include <cstring>

namespace kivo::api {

Result<std::optional<std::string_view>> LineReader::Next() {
  size_t scanned = 0;
  for (;;) {
    const char* base = buf_.data() + start_;
    size_t have = end_ - start_;
    if (const void* nl = std::memchr(base + scanned, '\n', have - scanned)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      std::string_view line(base, len);
      start_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    // Bytes already searched are not searched again; the offset counts from the line's start, so
    // it survives the move below.
    scanned = have;
    if (eof_) {
      if (have == 0) return std::optional<std::string_view>();
      std::string_view line(base, have);
      start_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    // Make room: move the partial line to the front, then grow if full.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, have);
      start_ = 0;
      end_ = have;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLine) return Fail(Error::Of(kLineTooLong));
      buf_.resize(std::min(buf_.size() * 2, kMaxLine));
    }
    auto n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace kivo::api
