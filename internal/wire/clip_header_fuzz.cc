// Parses arbitrary JSON text as a clip header and checks that whatever is
// accepted survives its own serialisation unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/wire/clip_header.h"
#include "internal/wire/control_records.h"

using namespace kivo::wire;

// Broken expectations end in __builtin_trap, which the fuzzer records as a crash; refused input is
// simply skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs above 4,096 * 64 = 262,144 bytes are skipped to keep each run short.
  if (size > kMaxParts * 64) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto h = ParseClip(text);
  if (h) {
    bool valid = h->Validate().has_value();
    (void)h->Fits(Limits{.file = 1 << 20, .total = 1 << 22});
    (void)h->HedgeEligible();
    std::string view = h->HedgeView();
    auto dumped = kivo::wire::jsonfields::Dump(h->ToJson());
    // A parsed header may still fail to serialise, so the round trip is checked only when there is
    // text.
    if (dumped) {
      auto again = ParseClip(*dumped);
      if (!again || !(*again == *h)) __builtin_trap();
      // Validity and hedge view are computed from the fields, so an equal clip must reproduce
      // both.
      if (again->Validate().has_value() != valid) __builtin_trap();
      if (again->HedgeView() != view) __builtin_trap();
    }
    for (const auto& p : h->parts) {
      std::string safe = SafeName(p.name);
      if (safe.empty() || safe == "." || safe == ".." || safe.find('/') != std::string::npos ||
          safe.find('\0') != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  (void)SanitizeTraceParent(text);
  // Only a record that is already valid has to survive the round trip.
  if (auto l = LANControl::Parse(text); l && l->Valid()) {
    auto again = LANControl::Parse(*l->MarshalJSON());
    if (!again || !again->Valid()) __builtin_trap();
  }
  if (auto hc = HedgeControl::Parse(text)) (void)hc->Valid();
  return 0;
}
