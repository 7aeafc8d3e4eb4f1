// The diagnostics routes' strict decoders on arbitrary bodies and queries:
// no decoder accepts a body that is not one strict JSON object, the
// log-level change holds exactly its three members, and the target query
// reads only "local" or "remote", and only from a query that names it once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/service/internal/server/body.h"
#include "app/service/internal/server/diagnostics_decode.h"
#include "app/service/internal/server/http.h"

using namespace kivo::server;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "diagnostics_decode_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool object = DecodeObject(body).has_value();
  if (DiagnosticFields(body) && !DecodeObject(body, {"target", "level", "duration_seconds"})) {
    Die("a log-level change with other members was read");
  }
  if (auto s = DecodeResourceSample(body); s && !object) Die("a resource sample from a body that is no object");
  if (auto s = DecodeQuickPanelSample(body); s && !object) Die("a panel sample from a body that is no object");
  if (auto r = DecodeExceptionReport(body); r && !object) Die("an exception report from a body that is no object");
  if (auto t = ParseDiagnosticTarget(body)) {
    if (*t != "local" && *t != "remote") Die("a target other than local or remote");
    Request req;
    req.query = std::string(body);
    if (req.QueryValues("target") != std::vector<std::string>{*t}) Die("the target read differs from the query's");
  }
  return 0;
}
