// Fuzzes the settings document reader and validator: any input must be
// refused or read without crashing, and whatever is read must write back to
// a document that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/capabilities.h"
#include "internal/urlparse/http_url.h"
#include "engine/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kivo::engine;

  // The URL checks see raw text from users.
  (void)kivo::urlparse::NormalizeRelayOrigin(text);
  (void)kivo::urlparse::ParseHttpUrl(text);

  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;

  if (auto s = SettingsFromJson(j)) {
    (void)s->Validate();
    (void)NormalizeSettings(*s);
    auto again = SettingsFromJson(SettingsToJson(*s));
    if (!again || !(*again == *s)) std::abort();
  }
  if (auto h = HostCapabilitiesFromJson(j)) {
    if (auto n = NormalizeHost(*h)) {
      auto twice = NormalizeHost(*n);
      if (!twice || !(*twice == *n)) std::abort();  // normalisation is idempotent
      (void)DeriveCapabilities(*n, CapabilityConditions{.running = true, .sync_enabled = true});
    }
  }
  return 0;
}
