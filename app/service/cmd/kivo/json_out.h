// JSON as kivo writes it for scripts: one compact line, object keys in
// sorted order, "<", ">" and "&" written as \u003c, \u003e and \u0026 (and
// U+2028, U+2029 escaped), so the output embeds safely anywhere.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo::cli {

using Json = nlohmann::json;

std::string EncodeJson(const Json& j);
// EncodeJson plus a line feed, written to `f`.
void WriteJsonLine(std::FILE* f, const Json& j);

}  // namespace kivo::cli
