// The outbound analytics filter decodes whatever batch the client built:
// it must not crash, and a batch it let through must pass it again
// unchanged (what leaves is already in its final, allow-listed form).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/observability/analytics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::observability;
  HttpRequest req;
  req.url = "https://eu.example.com/batch/";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto once = FilterAnalyticsUpload(req, "https://eu.example.com", "0123456789abcdef0123456789abcdef");
  if (!once) return 0;
  auto twice = FilterAnalyticsUpload(*once, "https://eu.example.com", "0123456789abcdef0123456789abcdef");
  if (!twice || twice->body != once->body) std::abort();
  return 0;
}
