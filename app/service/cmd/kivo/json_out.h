// JSON as kivo writes it for scripts: one compact line, object keys in
// sorted order, "<", ">" and "&" written as \u003c, \u003e and \u0026 (and
// U+2028, U+2029 escaped), so the output embeds safely anywhere.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kivo::cli {

using Json = nlohmann::json;

std::string EncodeJson(const Json& j);
// EncodeJson plus a line feed, written to `f`.
void WriteJsonLine(std::FILE* f, const Json& j);

// A member of a service reply read leniently: the string or number at
// `key`, or empty / 0 when `j` is not an object or the member is missing or
// of another type (replies from older services lack newer members).
std::string StrOf(const Json& j, const char* key);
int64_t IntOf(const Json& j, const char* key);

}  // namespace kivo::cli
