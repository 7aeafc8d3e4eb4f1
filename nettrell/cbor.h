// A small CBOR (RFC 8949) reader and writer for the overlay address record.
//
// Why our own: the address is read from text that other devices hand us
// (pairing tickets, peer records), so the reader bounds nesting depth and
// never trusts a declared length beyond the bytes that are really there,
// and the record rules on top of it (null means "zero value", exact key
// match before a case-insensitive one) are easier to state over a plain
// tree than through a general library's object model.
//
// Decode accepts exactly one data item filling the whole input: definite
// and indefinite lengths, tags (their content is kept, the tag number
// dropped), floats and simple values; text strings must be valid UTF-8.
// The writer emits definite lengths and the shortest integer heads, as a
// canonical encoder does, in the order the caller writes.
//
// Thread-safety: pure functions; a Writer belongs to one task.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace kivo::nettrell::cbor {

enum class Kind { kUint, kNegInt, kBytes, kText, kArray, kMap, kBool, kNull, kUndefined, kFloat, kSimple };

struct MapEntry;

// One decoded data item.
struct Value {
  Kind kind = Kind::kNull;
  // kUint: the value; kNegInt: n for the value -1 - n; kSimple: the number.
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string str;  // kBytes, kText
  std::vector<Value> items;  // kArray
  std::vector<MapEntry> map;  // kMap, in input order
};

struct MapEntry {
  Value key;
  Value value;
};

// The name of a kind in messages ("byte string", "map", ...).
std::string_view KindName(Kind k);

inline constexpr int kMaxDepth = 32;

// Errors begin with "cbor: ".
Result<Value> Decode(std::span<const uint8_t> data, int max_depth = kMaxDepth);

class Writer {
 public:
  void Uint(uint64_t v) { Head(0, v); }
  void Int(int64_t v);
  void Bytes(std::span<const uint8_t> b);
  void Text(std::string_view s);
  void ArrayHeader(uint64_t n) { Head(4, n); }
  void MapHeader(uint64_t n) { Head(5, n); }
  void Bool(bool v) { out_.push_back(static_cast<uint8_t>(v ? 0xf5 : 0xf4)); }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  void Head(uint8_t major, uint64_t v);
  std::vector<uint8_t> out_;
};

}  // namespace kivo::nettrell::cbor
