// ReadStrict: the strict parser's checks, with the values handed to a
// reader one by one as they are read instead of built into a document.
// ParseStrict (jsonutil.h) is ReadStrict with a reader that builds the
// value and refuses a key its object already has; a reader that keeps a
// few members of a large document takes the same checks without holding
// the rest.
//
// The checks are ParseStrict's: the byte limit, well-formed UTF-8, no
// byte-order mark and no NUL byte, RFC 8259's grammar with exactly one
// value and nothing but space after it, numbers that fit a double, and at
// most max_depth open containers. Keys are not compared: what a key that
// comes again means is the reader's to decide. Errors read as
// ParseStrict's do.
//
// Work and memory: one pass over the text; beyond what the reader keeps,
// a bit per open container.
//
// Thread-safety: one read, one reader; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {

// The values of a document in the order they stand: a container's start,
// its members' keys and values (or its elements), then its end. A failed
// Status ends the read, which then fails with that error. A string or key
// handed over may be moved from.
class StrictReader {
 public:
  virtual ~StrictReader() = default;

  virtual Status Null() = 0;
  virtual Status Bool(bool v) = 0;
  virtual Status Int(int64_t v) = 0;
  virtual Status Uint(uint64_t v) = 0;
  virtual Status Float(double v) = 0;
  virtual Status String(std::string& v) = 0;
  virtual Status Key(std::string& k) = 0;
  virtual Status StartObject() = 0;
  virtual Status EndObject() = 0;
  virtual Status StartArray() = 0;
  virtual Status EndArray() = 0;
};

Status ReadStrict(std::string_view text, const ParseLimits& limits, StrictReader& reader);

}  // namespace kivo::jsonutil
