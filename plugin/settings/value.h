// The strict reader of settings documents and schemas, and the value tree
// it builds.
//
// A document is refused when it is over its byte limit, not valid UTF-8,
// not exactly one JSON value (white space aside), nested deeper than its
// depth limit below the top-level value, has a key twice in one object, or
// holds a number that is not portable: one whose exact decimal value is
// not that of the shortest decimal that reads back as the same binary64
// value (0.10000000000000001, 9007199254740993, 1e400 are refused). Numbers
// keep their literal text, so nothing is rounded between reading and
// writing.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::settings {

struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool b = false;
  std::string s;  // string text, or a number's literal
  std::vector<Value> arr;
  std::map<std::string, Value> obj;  // ascending byte order

  double Number() const;
};

struct ReadLimits {
  size_t max_bytes;
  int max_depth;  // levels below the top-level value
};
inline constexpr ReadLimits kSchemaLimits{262144, 64};
inline constexpr ReadLimits kDocumentLimits{65536, 32};

// The reason is internal; callers report their own code.
Result<Value> ReadDocument(std::string_view text, const ReadLimits& limits);

// Compact JSON, members in ascending key order, numbers as their literals.
std::string WriteCompact(const Value& v);

// The decimal key of a number literal ("15e-1" for 1.50), "invalid" when
// the literal is not of the accepted form.
std::string DecimalKey(std::string_view literal);
// The shortest round-trip decimal form of a binary64 value.
std::string Shortest(double d);
bool Portable(std::string_view literal);
// Equal keys mean equal values for enum purposes.
std::string EnumKey(const Value& v);

}  // namespace kivo::settings
