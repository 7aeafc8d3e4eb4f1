// JSON rules shared by every control payload of the plug-in RPC.
//
// Decode is strict: the payload must be valid UTF-8, one JSON object and
// nothing after it, at most 32 levels deep, with no member name twice in one
// object; then the record's own reader refuses unknown members and values of
// the wrong type. Every failure is a protocol error with a fixed detail
// ("invalid payload" for anything the record reader refuses), never the
// offending value.
//
// Encode writes compact JSON in the member order the record builds it,
// escaping <, >, &, U+2028 and U+2029 and replacing invalid UTF-8 by U+FFFD.
//
// A record that travels in a payload provides
//   Status FromJson(const Json& j);     // unknown members refused
//   OJson ToJson() const;               // members in declaration order
//
// Thread-safety: pure functions; the shared patterns are built once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "plugin/rpc/errors.h"

namespace kivo::rpc {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Checks the token-level rules (UTF-8, object, depth, duplicates, trailing
// content) and parses the payload.
Result<Json> ScanPayload(std::string_view payload);

template <class T>
Status Decode(std::string_view payload, T& out) {
  auto j = ScanPayload(payload);
  if (!j) return Fail(j.error());
  T v{};
  if (!v.FromJson(*j)) return Fail(ProtoErr("invalid payload"));
  out = std::move(v);
  return Ok();
}

// Decode for a value already read as part of a payload that passed the
// token rules (a request's parameters, a response's result): it must be an
// object, then the record's reader takes it.
template <class T>
Status DecodeValue(const Json& j, T& out) {
  if (!j.is_object()) return Fail(ProtoErr("payload must be a JSON object"));
  T v{};
  if (!v.FromJson(j)) return Fail(ProtoErr("invalid payload"));
  out = std::move(v);
  return Ok();
}

std::string EncodeJson(const OJson& j);
template <class T>
std::string Encode(const T& v) {
  return EncodeJson(v.ToJson());
}

// An unsigned 64-bit integer written as a decimal string.
struct U64 {
  uint64_t v = 0;
  bool operator==(const U64&) const = default;
};
OJson ToJson(U64 u);
// Errors "invalid uint64 string" / "uint64 out of range" (protocol errors).
Result<U64> ParseU64(const Json& j);

// The record with no members: "{}".
struct Empty {
  Status FromJson(const Json& j);
  OJson ToJson() const { return OJson::object(); }
};

// Reading members of a record: each helper fails (false) on a wrong type.
// Absent members keep the zero value. `Members` refuses unknown names.
class Members {
 public:
  explicit Members(const Json& j) : j_(j) {}
  // False when j is not an object or holds a name outside `known`.
  bool Only(std::initializer_list<std::string_view> known) const;
  bool Str(std::string_view k, std::string& out) const;
  bool Bool(std::string_view k, bool& out) const;
  bool Int(std::string_view k, int64_t& out) const;
  bool Uint(std::string_view k, U64& out) const;
  bool Strings(std::string_view k, std::vector<std::string>& out) const;
  // The raw member (absent: false in `present`).
  const Json* Raw(std::string_view k) const;
  template <class R>
  bool Rec(std::string_view k, R& out) const {
    const Json* r = Raw(k);
    if (!r) return true;
    return static_cast<bool>(out.FromJson(*r));
  }
  // A record that may be null or absent: `present` tells which.
  template <class R>
  bool OptRec(std::string_view k, R& out, bool& present) const {
    const Json* r = Raw(k);
    present = false;
    if (!r || r->is_null()) return true;
    present = true;
    return static_cast<bool>(out.FromJson(*r));
  }
  template <class R>
  bool Recs(std::string_view k, std::vector<R>& out) const {
    const Json* r = Raw(k);
    if (!r || r->is_null()) return true;
    if (!r->is_array()) return false;
    out.clear();
    for (const auto& e : *r) {
      R v{};
      if (!v.FromJson(e)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }

 private:
  const Json& j_;
};

OJson StringsJson(const std::vector<std::string>& v);
template <class R>
OJson RecsJson(const std::vector<R>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(e.ToJson());
  return a;
}

// The shared validation patterns (full matches).
bool MatchAnnotationType(std::string_view s);   // ^[a-z][a-z0-9_]*\.v[1-9][0-9]*$
bool MatchEnrichDocKind(std::string_view s);    // ^[a-z][a-z0-9_]{0,31}$
bool MatchEnrichName(std::string_view s);       // ^[a-z][a-z0-9_-]{0,31}$
bool MatchHex64(std::string_view s);            // ^[0-9a-f]{64}$
bool MatchConnID(std::string_view s);           // ^[A-Za-z0-9._:-]+$
bool MatchActionID(std::string_view s);         // ^[a-z][a-z0-9_-]*$

}  // namespace kivo::rpc
