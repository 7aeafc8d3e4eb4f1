// Exception reports arrive as JSON from other processes and pending crash
// files, and crash text is read back from files a dying process wrote:
// neither decoder may crash, and what they yield must already be clean
// (cleaning it again changes nothing).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/observability/crash_files.h"
#include <nlohmann/json.hpp>

#include "internal/observability/exceptions.h"

namespace {

void CheckClean(const kivo::observability::ExceptionReport& r) {
  using namespace kivo::observability;
  auto again = SanitizeExceptionReport(r);
  if (again.type != r.type || again.value != r.value || again.frames != r.frames || again.product != r.product ||
      again.process_role != r.process_role || again.code != r.code || again.fingerprint != r.fingerprint) {
    std::abort();
  }
  if (r.frames.size() > kMaxFrames) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::observability;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = ExceptionReportFromJson(in)) {
    CheckClean(SanitizeExceptionReport(*r));
    (void)ToJson(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  if (auto r = ParseManagedCrashReport(in, "cli", "gui", kivo::runtime::TimePoint{})) CheckClean(*r);
  return 0;
}
