// DecodeAdapterEnvelope on arbitrary bytes, against the strict parser: it
// must accept exactly the objects of at most "session"/"method" (strings
// or null) and "value" that ParseStrict accepts, and the raw text it hands
// on for "value" must parse to the same value ParseStrict found.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/service/internal/server/adapter_envelope.h"
#include "internal/jsonutil/jsonutil.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "adapter_envelope_fuzz: %s\n", what);
  std::abort();
}

bool StringOrNull(const nlohmann::json& j, const char* key) {
  return !j.contains(key) || j[key].is_string() || j[key].is_null();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto env = kivo::server::DecodeAdapterEnvelope(body);
  auto strict = kivo::jsonutil::ParseStrict(body);
  bool want = strict && strict->is_object() &&
              kivo::jsonutil::CheckKnownMembers(*strict, {"session", "method", "value"}).has_value() &&
              StringOrNull(*strict, "session") && StringOrNull(*strict, "method");
  if (env.has_value() != want) Die(want ? "refused a valid envelope" : "accepted an invalid envelope");
  if (!env) return 0;
  for (const char* key : {"session", "method"}) {
    std::string want_text;
    if (strict->contains(key) && (*strict)[key].is_string()) want_text = (*strict)[key].get<std::string>();
    if ((key[0] == 's' ? env->session : env->method) != want_text) Die("session or method differs");
  }
  if (!strict->contains("value")) {
    if (!env->raw_value.empty()) Die("a value where there was none");
    return 0;
  }
  auto value = kivo::jsonutil::ParseStrict(env->raw_value);
  if (!value) Die("the raw value does not parse");
  if (*value != (*strict)["value"]) Die("the raw value differs");
  return 0;
}
