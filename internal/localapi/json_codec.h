// JSON writing and lenient reading of the local API's records.
//
// JsonWriter writes an object's members in the order given (the order of
// the record's table), leaving out what the record leaves out when empty;
// a list that was never set (nullopt) is written as null and an empty one as
// []. Raw members are inserted byte for byte. Strings with invalid UTF-8 are
// written with U+FFFD, as the service's own writer does.
//
// JsonReader reads leniently, as the service's replies are read: unknown
// members are skipped, missing or null ones leave the field's zero value; a
// member of the wrong type is an error ("json: cannot decode \"key\": ...").
//
// RawMembers scans the top level of one JSON object and returns each
// member's value as the exact bytes received, for members carried through
// unchanged (plug-in settings values, adapter values, update manifests).
//
// Thread-safety: pure functions; a writer or reader belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace kivo::api {

using Json = nlohmann::json;

// A JSON value kept as the exact text received (empty: absent).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

class JsonWriter {
 public:
  JsonWriter& Str(std::string_view key, std::string_view v);
  JsonWriter& StrOmit(std::string_view key, std::string_view v);
  // A string whose bytes must reach the reader unchanged or not at all:
  // well-formed UTF-8 is escaped as Str does, and each byte of an ill-formed
  // sequence is written as it is, which makes the document invalid JSON, so
  // a strict reader refuses it instead of storing altered text.
  JsonWriter& StrBytes(std::string_view key, std::string_view v);
  JsonWriter& I64(std::string_view key, int64_t v);
  JsonWriter& I64Omit(std::string_view key, int64_t v);
  JsonWriter& U64(std::string_view key, uint64_t v);
  JsonWriter& Bool(std::string_view key, bool v);
  JsonWriter& BoolOmit(std::string_view key, bool v);
  JsonWriter& Strings(std::string_view key, const std::optional<std::vector<std::string>>& v);
  JsonWriter& StringsOmit(std::string_view key, const std::vector<std::string>& v);
  // Raw JSON text, inserted unchanged; RawOmit leaves an empty one out.
  JsonWriter& Raw(std::string_view key, std::string_view json);
  JsonWriter& RawOmit(std::string_view key, const RawJson& v);
  JsonWriter& Value(std::string_view key, const Json& v);
  JsonWriter& ValueOmit(std::string_view key, const std::optional<Json>& v);
  std::string Finish();

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

// A JSON string literal (invalid UTF-8 replaced).
std::string Quote(std::string_view s);

// The first JSON value of `text`, read strictly (jsonutil::ParseFirstValue,
// nesting up to 512 levels, no byte limit); bytes after it are ignored. An
// empty or all-space text fails with "EOF".
Result<Json> ParseFirstValue(std::string_view text);

// Checks that `text` is one valid JSON value (surrounding space allowed).
bool IsJsonValue(std::string_view text);

// The members of the JSON object `text` with their raw value bytes, in
// document order. Fails on anything that is not one well-formed object.
Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view text);

class JsonReader {
 public:
  // `j` must be an object or null; anything else is an error.
  explicit JsonReader(const Json& j);

  void Str(const char* key, std::string& out);
  void I64(const char* key, int64_t& out);
  void U64(const char* key, uint64_t& out);
  void Int(const char* key, int& out);
  void Bool(const char* key, bool& out);
  void OptBool(const char* key, std::optional<bool>& out);
  void OptStr(const char* key, std::optional<std::string>& out);
  void OptI64(const char* key, std::optional<int64_t>& out);
  // A 64-bit unsigned number written as a decimal string.
  void U64String(const char* key, uint64_t& out);
  void Strings(const char* key, std::vector<std::string>& out);
  void OptStrings(const char* key, std::optional<std::vector<std::string>>& out);
  void U64s(const char* key, std::vector<uint64_t>& out);
  void Value(const char* key, Json& out);
  void OptValue(const char* key, std::optional<Json>& out);
  // Base64 text into bytes.
  void Bytes(const char* key, std::string& out);
  void BoolMap(const char* key, std::map<std::string, bool>& out);

  template <class T>
  void Obj(const char* key, T& out);
  template <class T>
  void Opt(const char* key, std::optional<T>& out);
  template <class T>
  void List(const char* key, std::vector<T>& out);
  template <class T>
  void OptList(const char* key, std::optional<std::vector<T>>& out);
  template <class T>
  void Map(const char* key, std::map<std::string, T>& out);

  const Json* Find(const char* key);
  void Fail(const char* key, std::string_view want);
  const Json& json() const { return *j_; }
  Status status() const { return status_; }
  bool ok() const { return status_.has_value(); }

 private:
  const Json* j_;
  Status status_;
};

// Decoding of one value into each supported target type.
Status DecodeValue(const Json& j, std::string& out);
Status DecodeValue(const Json& j, bool& out);
Status DecodeValue(const Json& j, Json& out);
template <class T>
Status DecodeValue(const Json& j, std::vector<T>& out);
template <class T>
Status DecodeValue(const Json& j, T& out)
  requires requires(JsonReader& r, T& t) { Decode(r, t); };

// Parses the first JSON value of `text` into `out`.
template <class T>
Status DecodeText(std::string_view text, T& out) {
  auto j = ParseFirstValue(text);
  if (!j) return kivo::Fail(j.error());
  return DecodeValue(*j, out);
}

// --- templates ---

template <class T>
Status DecodeValue(const Json& j, T& out)
  requires requires(JsonReader& r, T& t) { Decode(r, t); }
{
  JsonReader r(j);
  if (!r.ok()) return r.status();
  Decode(r, out);
  return r.status();
}

template <class T>
Status DecodeValue(const Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return kivo::Fail(Error::New("json: cannot decode value: expected an array"));
  out.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    if (auto st = DecodeValue(e, v); !st) return st;
    out.push_back(std::move(v));
  }
  return {};
}

template <class T>
void JsonReader::Obj(const char* key, T& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (auto st = DecodeValue(*v, out); !st && ok()) status_ = st;
}

template <class T>
void JsonReader::Opt(const char* key, std::optional<T>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  T t{};
  if (auto st = DecodeValue(*v, t); !st) {
    if (ok()) status_ = st;
    return;
  }
  out = std::move(t);
}

template <class T>
void JsonReader::List(const char* key, std::vector<T>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (auto st = DecodeValue(*v, out); !st && ok()) status_ = st;
}

template <class T>
void JsonReader::OptList(const char* key, std::optional<std::vector<T>>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  std::vector<T> t;
  if (auto st = DecodeValue(*v, t); !st) {
    if (ok()) status_ = st;
    return;
  }
  out = std::move(t);
}

template <class T>
void JsonReader::Map(const char* key, std::map<std::string, T>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return Fail(key, "an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    T t{};
    if (auto st = DecodeValue(it.value(), t); !st) {
      if (ok()) status_ = st;
      return;
    }
    out[it.key()] = std::move(t);
  }
}

}  // namespace kivo::api
