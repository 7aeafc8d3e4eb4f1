/*
 * Serialises JSON for output and reads single members of a reply without throwing on an absent or
 * mistyped one.
 */
#include "app/service/cmd/kivo/json_out.h"

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/terminal.h"
#include "internal/jsonutil/html_safe.h"

namespace kivo::cli {

// Invalid UTF-8 in a string becomes the replacement character; nlohmann's default handler would
// throw instead.
std::string EncodeJson(const Json& j) {
  // nlohmann objects are ordered maps, so keys come out sorted.
  return jsonutil::HtmlSafe(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void WriteJsonLine(std::FILE* f, const Json& j) {
  std::string s = EncodeJson(j);
  s.push_back('\n');
  Write(f, s);
}

std::string StrOf(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Any JSON number passes, so 2.9 is cut to 2.
int64_t IntOf(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

}  // namespace kivo::cli
