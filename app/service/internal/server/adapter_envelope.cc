/*
 * Turns the member list from ScanObject into an envelope, parsing just the two strings and handing
 * the argument on as raw text.
 */
#include "app/service/internal/server/adapter_envelope.h"

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/scan.h"

namespace kivo::server {

Result<AdapterEnvelope> DecodeAdapterEnvelope(std::string_view body) {
  auto bad = [] { return Fail(Error::New("invalid adapter request")); };
  auto members = jsonutil::ScanObject(body);
  if (!members) return bad();
  AdapterEnvelope env;
  for (const auto& m : *members) {
    if (m.key == "value") {
      env.raw_value = m.raw;
      continue;
    }
    if (m.key != "session" && m.key != "method") return bad();
    // A null leaves the string empty, just as an absent member does, so a caller cannot tell the
    // two apart.
    if (m.raw == "null") continue;
    auto text = jsonutil::ParseStrict(m.raw, {.max_bytes = m.raw.size()});
    if (!text || !text->is_string()) return bad();
    (m.key == "session" ? env.session : env.method) = text->get<std::string>();
  }
  return env;
}

}  // namespace kivo::server
