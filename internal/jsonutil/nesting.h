// Where a JSON value ends, found by following only its strings and bracket
// nesting one byte at a time, without checking anything else: for readers
// that must stop at a value's end before they parse it (a reply read byte
// by byte up to its value, the first value of a text, the elements of an
// array already checked whole). For well-formed JSON the end found is the
// true end; for any other text the strict parser, given the bytes up to
// there, finds the fault.
//
// Thread-safety: a value type; one per scan.
#pragma once

#include <cstdint>

namespace kivo::jsonutil {

class Nesting {
 public:
  // Takes the next byte. True when it ends a string or closes a bracket
  // and leaves nothing open: the end of a value that began with a quote or
  // an opening bracket at this scan's level (a stray closing bracket there
  // also counts as an end).
  bool Feed(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        return depth_ <= 0;
      }
      return false;
    }
    switch (c) {
      case '"': in_string_ = true; return false;
      case '{':
      case '[': ++depth_; return false;
      case '}':
      case ']': return --depth_ <= 0;
      default: return false;
    }
  }
  bool InString() const { return in_string_; }
  // Brackets open now (below zero after stray closing ones).
  int64_t Depth() const { return depth_; }
  // Outside every string and bracket the scan began outside of.
  bool AtTop() const { return !in_string_ && depth_ == 0; }

 private:
  int64_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace kivo::jsonutil
