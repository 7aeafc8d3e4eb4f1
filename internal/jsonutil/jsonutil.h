// JSON conventions shared by every record that crosses a process boundary.
//
// Writing: snake_case keys; a record writes its keys in the order of its
// fields (build it as nlohmann::ordered_json), and a map its keys sorted
// (nlohmann::json keeps them so); optional members left out when empty,
// 64-bit revisions as decimal strings.
//
// Reading: ParseStrict accepts exactly one JSON value and refuses what the
// permissive parser lets through: duplicate keys in an object, nesting deeper
// than the limit, trailing content after the value, invalid UTF-8, and a
// document over the byte limit. CheckKnownMembers refuses members a record
// does not define.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::jsonutil {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ParseLimits {
  size_t max_bytes = 16 << 20;
  int max_depth = 64;
};

// Error messages name the problem ("json: duplicate key \"a\"",
// "json: nesting too deep", "json: trailing data after value",
// "json: invalid UTF-8", "json: document too large", "json: syntax error at
// offset N", ...); member names from the input are quoted escaped and cut
// short. max_depth counts open objects and arrays: with 64, 64 nested levels
// pass and 65 fail; a scalar is depth 0. A document of exactly max_bytes
// passes. A leading byte-order mark is refused. Any JSON value may be the
// top level.
Result<Json> ParseStrict(std::string_view text, const ParseLimits& limits = {});

// Fails with "json: unknown field \"<name>\"" for the first member of `obj`
// (in key order) not in `known`. `obj` must be an object, else
// "json: expected an object".
Status CheckKnownMembers(const Json& obj, std::initializer_list<std::string_view> known);

// Compact serialisation (no spaces), UTF-8 kept as is. Never fails: invalid
// UTF-8 in strings built in code is written as U+FFFD.
std::string Dump(const Json& v);

// 64-bit revisions travel as decimal strings. Revisions are never negative;
// a negative `rev` would be written with its sign, which the reader refuses.
std::string RevisionToJson(int64_t rev);
// Accepts a decimal string without sign, leading zeros or spaces (and also a
// JSON integer, as older writers produced); fails otherwise.
Result<int64_t> RevisionFromJson(const Json& v);

// Typed member readers: fail with "json: field \"<name>\" must be a <type>"
// ("a string", "an integer", "a boolean") when the member has the wrong type
// (null included, for Get*), "json: missing field \"<name>\"" when Get*
// finds no member, "json: field \"<name>\" is out of range" for an integer
// above INT64_MAX, and "json: expected an object" when `obj` is not one.
// Integers written as floats (1.0, 1e3) are refused. `Optional*` leave `out`
// untouched when the member is absent or null.
Result<std::string> GetString(const Json& obj, std::string_view name);
Result<int64_t> GetInt(const Json& obj, std::string_view name);
Result<bool> GetBool(const Json& obj, std::string_view name);
Status OptionalString(const Json& obj, std::string_view name, std::string& out);
Status OptionalInt(const Json& obj, std::string_view name, int64_t& out);
Status OptionalBool(const Json& obj, std::string_view name, bool& out);

// Sets obj[name] only when the value is non-empty / non-zero / true: the
// "left out when empty" of the writing conventions above, for records built
// as either JSON type. `obj` must be an object (or null, which becomes
// one); debug builds assert it, release builds leave any other value
// unchanged rather than throw.
void PutIfNotEmpty(Json& obj, std::string_view name, const std::string& v);
void PutIfNotEmpty(OrderedJson& obj, std::string_view name, const std::string& v);
void PutIfNotZero(Json& obj, std::string_view name, int64_t v);
void PutIfNotZero(OrderedJson& obj, std::string_view name, int64_t v);
void PutIfTrue(Json& obj, std::string_view name, bool v);
void PutIfTrue(OrderedJson& obj, std::string_view name, bool v);

}  // namespace kivo::jsonutil
