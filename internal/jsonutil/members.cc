// Member readers and writers. Every access checks the type first, so no
// nlohmann type_error can be thrown from here.
#include <cassert>
#include <limits>
#include <string>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/quote.h"

namespace kivo::jsonutil {
namespace {

Error NotAnObject() { return Error::New("json: expected an object"); }

Error WrongType(std::string_view name, std::string_view type) {
  return Error::New("json: field " + Quote(name) + " must be " + std::string(type));
}

// The member `name` of `obj`, or nullptr when it is absent.
Result<const Json*> Find(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return Fail(NotAnObject());
  const auto& members = obj.get_ref<const Json::object_t&>();
  auto it = members.find(std::string(name));
  if (it == members.end()) return nullptr;
  return &it->second;
}

// The member for a required read: absent fails, null is a wrong type.
Result<const Json*> Require(const Json& obj, std::string_view name) {
  auto m = Find(obj, name);
  if (!m) return m;
  if (*m == nullptr) return Fail(Error::New("json: missing field " + Quote(name)));
  return m;
}

Result<std::string> AsString(const Json& v, std::string_view name) {
  if (!v.is_string()) return Fail(WrongType(name, "a string"));
  return v.get_ref<const std::string&>();
}

Result<int64_t> AsInt(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<Json::number_unsigned_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(Error::New("json: field " + Quote(name) + " is out of range"));
    }
    return static_cast<int64_t>(u);
  }
  // Floats are refused even when whole: integer fields are written as
  // integers, and 1e19 or 0.5 must not be truncated into a count or a time.
  if (!v.is_number_integer()) return Fail(WrongType(name, "an integer"));
  return v.get<Json::number_integer_t>();
}

Result<bool> AsBool(const Json& v, std::string_view name) {
  if (!v.is_boolean()) return Fail(WrongType(name, "a boolean"));
  return v.get<bool>();
}

template <class T, class Convert>
Status ReadOptional(const Json& obj, std::string_view name, T& out, Convert convert) {
  auto m = Find(obj, name);
  if (!m) return Fail(m.error());
  if (*m == nullptr || (*m)->is_null()) return Ok();
  auto v = convert(**m, name);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return Ok();
}

// Writers accept a null value (it becomes an object, as with operator[]);
// anything else is a programming error, caught in debug builds and ignored
// otherwise rather than thrown.
template <class J>
bool Writable(const J& obj) {
  const bool ok = obj.is_object() || obj.is_null();
  assert(ok && "jsonutil: Put* needs an object");
  return ok;
}

template <class J, class V>
void PutIf(J& obj, std::string_view name, const V& v, bool put) {
  if (put && Writable(obj)) obj[std::string(name)] = v;
}

}  // namespace

Status CheckKnownMembers(const Json& obj, std::initializer_list<std::string_view> known) {
  if (!obj.is_object()) return Fail(NotAnObject());
  for (const auto& [key, value] : obj.items()) {
    bool found = false;
    for (std::string_view k : known) {
      if (k == key) {
        found = true;
        break;
      }
    }
    if (!found) return Fail(Error::New("json: unknown field " + Quote(key)));
  }
  return Ok();
}

Result<std::string> GetString(const Json& obj, std::string_view name) {
  auto m = Require(obj, name);
  if (!m) return Fail(m.error());
  return AsString(**m, name);
}

Result<int64_t> GetInt(const Json& obj, std::string_view name) {
  auto m = Require(obj, name);
  if (!m) return Fail(m.error());
  return AsInt(**m, name);
}

Result<bool> GetBool(const Json& obj, std::string_view name) {
  auto m = Require(obj, name);
  if (!m) return Fail(m.error());
  return AsBool(**m, name);
}

Status OptionalString(const Json& obj, std::string_view name, std::string& out) {
  return ReadOptional(obj, name, out, AsString);
}

Status OptionalInt(const Json& obj, std::string_view name, int64_t& out) {
  return ReadOptional(obj, name, out, AsInt);
}

Status OptionalBool(const Json& obj, std::string_view name, bool& out) {
  return ReadOptional(obj, name, out, AsBool);
}

void PutIfNotEmpty(Json& obj, std::string_view name, const std::string& v) { PutIf(obj, name, v, !v.empty()); }
void PutIfNotEmpty(OrderedJson& obj, std::string_view name, const std::string& v) { PutIf(obj, name, v, !v.empty()); }
void PutIfNotZero(Json& obj, std::string_view name, int64_t v) { PutIf(obj, name, v, v != 0); }
void PutIfNotZero(OrderedJson& obj, std::string_view name, int64_t v) { PutIf(obj, name, v, v != 0); }
void PutIfTrue(Json& obj, std::string_view name, bool v) { PutIf(obj, name, true, v); }
void PutIfTrue(OrderedJson& obj, std::string_view name, bool v) { PutIf(obj, name, true, v); }

}  // namespace kivo::jsonutil
