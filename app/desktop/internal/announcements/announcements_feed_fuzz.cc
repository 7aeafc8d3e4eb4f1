// The announcements feed is downloaded: any bytes must read without a
// crash, and a feed ParseResponse takes must be a document a strict
// JSON reader takes too (the reader promises to accept nothing more), with
// every announcement's required fields filled.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/announcements/announcements.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = kivo::announcements::ParseResponse(body);
  if (!got) return 0;
  if (!nlohmann::json::accept(body)) std::abort();
  for (const auto& a : *got) {
    if (a.id.empty() || a.title.empty() || a.published_at.empty()) std::abort();
  }
  return 0;
}
