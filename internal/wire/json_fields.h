// Reading and writing the members of peer wire records.
//
// Writers build nlohmann::ordered_json so keys leave in the order the record
// defines. FieldReader reads a parsed object strictly: a member of the wrong
// type fails the whole record (a 1.5 is not an integer, a negative number is
// not unsigned, base64 must be canonical), an absent or null member keeps the
// default, and unknown members are ignored as the wire format asks.
//
// Internal to the wire package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace kivo::wire::jsonfields {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Serialises compactly; invalid UTF-8 in a text member is an error, never
// an exception.
Result<std::string> Dump(const OJson& v);

// Standard base64 with padding, canonical form only.
std::string EncodeBytes(const std::vector<uint8_t>& b);
Result<std::vector<uint8_t>> DecodeBytes(std::string_view text);

inline void PutString(OJson& o, const char* key, const std::string& v, bool always = false) {
  if (always || !v.empty()) o[key] = v;
}
inline void PutInt(OJson& o, const char* key, int64_t v, bool always = false) {
  if (always || v != 0) o[key] = v;
}
inline void PutUint(OJson& o, const char* key, uint64_t v, bool always = false) {
  if (always || v != 0) o[key] = v;
}
inline void PutBool(OJson& o, const char* key, bool v, bool always = false) {
  if (always || v) o[key] = v;
}
inline void PutBytes(OJson& o, const char* key, const std::vector<uint8_t>& v, bool always = false) {
  if (always || !v.empty()) o[key] = EncodeBytes(v);
}
inline void PutStrings(OJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

class FieldReader {
 public:
  explicit FieldReader(const Json& obj) : obj_(obj) {}

  void String(const char* key, std::string& out);
  void Int(const char* key, int64_t& out);
  void Uint(const char* key, uint64_t& out);
  void Bool(const char* key, bool& out);
  void Bytes(const char* key, std::vector<uint8_t>& out);
  void Strings(const char* key, std::vector<std::string>& out);
  // The member itself (absent: null), for values embedded unchanged.
  void Raw(const char* key, Json& out);
  const Json* Member(const char* key);
  void Failed(Error e) {
    if (!err_) err_ = std::move(e);
  }

  Status Done() const;

 private:
  const Json& obj_;
  std::optional<Error> err_;
};

// Parses one frame's JSON text as an object (strict: duplicate keys, depth,
// invalid UTF-8 and trailing data are refused).
Result<Json> ParseObject(std::string_view text);

}  // namespace kivo::wire::jsonfields
