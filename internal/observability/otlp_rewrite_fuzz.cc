// Log and trace batches come from the exporter, but the rewrite decodes
// whatever bytes it is given: it must not crash, and what it accepts it
// must rewrite to a stable form with the process's own resource.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/observability/otlp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::observability::otlp;
  static const Attributes kOwn = {{"service.name", "kivod"}, {"service.version", "dev"},
                                  {"os.type", "linux"},      {"host.arch", "amd64"}};
  auto once = RewriteBatch(std::string_view(reinterpret_cast<const char*>(data), size), kOwn);
  if (!once) return 0;
  auto twice = RewriteBatch(*once, kOwn);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
