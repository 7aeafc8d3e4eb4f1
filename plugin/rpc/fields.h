// Declarative member lists for wire records.
//
// A record lists its members once, in declaration order:
//   template <class V> void Fields(V& v) { v("id", id); v("tags", tags, kOmitEmpty); }
//   KIVO_RPC_FIELDS
// and gets a strict FromJson (unknown members and wrong types refused) and
// an ordered ToJson. Member kinds: std::string, bool, int64_t, U64,
// std::vector<std::string>, records, std::vector<record>, Bytes (standard
// base64 text), std::optional<T> (written as null when absent, unless
// kOmitEmpty), sourceapp::Application.
//
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encoding/encoding.h"
#include "plugin/rpc/codec.h"
#include "sourceapp/application.h"

namespace kivo::rpc {

inline constexpr int kOmitEmpty = 1;

// A type of its own, so that overload resolution picks the base64 text form and not the array form
// of std::vector<T>.
struct Bytes {
  std::vector<uint8_t> v;
  bool operator==(const Bytes&) const = default;
};

namespace fields {

// Null is accepted and leaves out as it was, so a member sent as null keeps its default. The bool,
// int64_t, Bytes and vector overloads do the same.
inline bool Read(const Json& j, std::string& out) {
  if (j.is_null()) return true;
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}
inline bool Read(const Json& j, bool& out) {
  if (j.is_null()) return true;
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}
inline bool Read(const Json& j, int64_t& out) {
  if (j.is_null()) return true;
  // The parser stores non-negative integers as unsigned, so the upper bound is tested here:
  // 9223372036854775808 is refused, not wrapped to a negative number. Negative integers take the
  // path below, where 4.5 and 1.0 are refused as floats.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(j.get<uint64_t>());
    return true;
  }
  if (!j.is_number_integer()) return false;
  out = j.get<int64_t>();
  return true;
}
// No null shortcut here: ParseU64 decides on every value.
inline bool Read(const Json& j, U64& out) {
  auto u = ParseU64(j);
  if (!u) return false;
  out = *u;
  return true;
}
inline bool Read(const Json& j, Bytes& out) {
  if (j.is_null()) return true;
  if (!j.is_string()) return false;
  auto b = encoding::Base64StdDecode(j.get<std::string>());
  if (!b) return false;
  out.v = std::move(*b);
  return true;
}
inline bool Read(const Json& j, sourceapp::Application& out) {
  auto a = sourceapp::FromJson(j);
  if (!a) return false;
  out = std::move(*a);
  return true;
}
// Chosen for types with a FromJson member; the cast lets that member return bool or any type that
// converts to it explicitly.
template <class R>
bool Read(const Json& j, R& out) requires requires { out.FromJson(j); } {
  return static_cast<bool>(out.FromJson(j));
}
template <class T>
bool Read(const Json& j, std::vector<T>& out) {
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  // Filled aside and moved in at the end, so a bad element leaves out untouched and a good array
  // replaces the old content. A null element becomes a default value: ["a", null] read as strings
  // gives "a" and "".
  std::vector<T> v;
  for (const auto& e : j) {
    T x{};
    if (!Read(e, x)) return false;
    v.push_back(std::move(x));
  }
  out = std::move(v);
  return true;
}
template <class T>
bool Read(const Json& j, std::optional<T>& out) {
  // Null clears the optional, unlike the plain types, where it changes nothing.
  if (j.is_null()) {
    out.reset();
    return true;
  }
  T x{};
  if (!Read(j, x)) return false;
  out = std::move(x);
  return true;
}

inline OJson Write(const std::string& v) { return v; }
inline OJson Write(bool v) { return v; }
inline OJson Write(int64_t v) { return v; }
inline OJson Write(U64 v) { return ToJson(v); }
inline OJson Write(const Bytes& v) { return encoding::Base64StdEncode(v.v); }
inline OJson Write(const sourceapp::Application& a) { return sourceapp::ToJson(a); }
template <class R>
OJson Write(const R& r) requires requires { r.ToJson(); } {
  return r.ToJson();
}
template <class T>
OJson Write(const std::vector<T>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(Write(e));
  return a;
}
template <class T>
OJson Write(const std::optional<T>& v) {
  return v ? Write(*v) : OJson(nullptr);
}

inline bool Empty(const std::string& v) { return v.empty(); }
inline bool Empty(bool v) { return !v; }
inline bool Empty(int64_t v) { return v == 0; }
inline bool Empty(U64 v) { return v.v == 0; }
inline bool Empty(const Bytes& v) { return v.v.empty(); }
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
}
// The fallback for records: they never count as empty, so kOmitEmpty has no effect on them.
template <class R>
bool Empty(const R&) {
  return false;
}

// First pass of ReadFields: gathers the names that Fields lists, without touching the values. The
// names are held as views, so they must outlive the check; string literals do.
struct KeyCheck {
  const Json& j;
  std::vector<std::string_view> keys;
  template <class T>
  void operator()(std::string_view k, T&, int = 0) {
    keys.push_back(k);
  }
  // Call it after Fields has run; with keys still empty, any member would count as unknown.
  bool AllKnown() const {
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool found = false;
      for (auto k : keys)
        if (it.key() == k) found = true;
      if (!found) return false;
    }
    return true;
  }
};

struct Reader {
  const Json& j;
  bool ok = true;
  template <class T>
  void operator()(std::string_view k, T& v, int = 0) {
    // The first failure stops all later reads, but members read before it keep their new values.
    if (!ok) return;
    auto it = j.find(k);
    // An absent member is no error and leaves v unchanged, so a record that requires one has to
    // check for it itself.
    if (it == j.end()) return;
    ok = Read(*it, v);
  }
};

struct Writer {
  OJson j = OJson::object();
  template <class T>
  void operator()(std::string_view k, const T& v, int flags = 0) {
    if ((flags & kOmitEmpty) && Empty(v)) return;
    // Members come out in the order in which they are first set, which makes the order of calls in
    // Fields the order on the wire.
    j[std::string(k)] = Write(v);
  }
};

}  // namespace fields

template <class R>
bool ReadFields(R& r, const Json& j) {
  if (!j.is_object()) return false;
  fields::KeyCheck kc{j, {}};
  r.Fields(kc);
  // Names are checked before any value is read, so {"id":"x","foo":1} with an unknown foo leaves
  // the record unchanged.
  if (!kc.AllKnown()) return false;
  fields::Reader rd{j};
  r.Fields(rd);
  return rd.ok;
}

template <class R>
OJson WriteFields(const R& r) {
  fields::Writer w;
  const_cast<R&>(r).Fields(w);  // Fields only reads through a Writer
  // The move is written out because returning a member of a local object would copy it.
  return std::move(w.j);
}

#define KIVO_RPC_FIELDS                                                   \
  bool FromJson(const ::kivo::rpc::Json& j) { return ::kivo::rpc::ReadFields(*this, j); } \
  ::kivo::rpc::OJson ToJson() const { return ::kivo::rpc::WriteFields(*this); }

}  // namespace kivo::rpc
