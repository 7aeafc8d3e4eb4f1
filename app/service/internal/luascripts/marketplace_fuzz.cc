// ParseMarketplaceJSON and the cache reader's time on arbitrary bytes: no
// crash, every refusal is one of the decoder's own messages, and an
// accepted catalogue validates again and survives its own encoding (the
// cache and the local API write it that way) unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/service/internal/luascripts/marketplace.h"
#include "internal/observability/local_segments.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "marketplace_fuzz: %s\n", what);
  std::abort();
}

const std::set<std::string> kMessages = {
    "invalid marketplace registry JSON",
    "unsupported marketplace registry version or size",
    "invalid or duplicate marketplace plugin ID",
    "invalid marketplace plugin metadata",
    "invalid marketplace plugin icon",
    "invalid marketplace plugin description",
    "invalid marketplace plugin privacy note",
    "invalid marketplace plugin category",
    "invalid marketplace plugin repository",
    "invalid marketplace plugin path",
    "too many marketplace plugin details",
    "invalid marketplace plugin highlight",
    "invalid marketplace plugin step",
    "too many marketplace languages",
    "invalid or duplicate marketplace language",
    "invalid marketplace translation",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = kivo::luascripts::ParseRFC3339(text)) {
    // Only years of four digits are written the way they are read.
    const std::string written = kivo::observability::FormatLogTime(*t);
    const bool four = written.size() > 4 && written[4] == '-' && written[0] != '-';
    if (four && kivo::luascripts::ParseRFC3339(written).value_or(kivo::runtime::TimePoint{}) != *t)
      Die("a parsed time does not survive its own format");
  }
  auto m = kivo::luascripts::ParseMarketplaceJSON(text);
  if (!m) {
    if (!kMessages.contains(m.error().Text())) Die(m.error().Text().c_str());
    return 0;
  }
  if (!kivo::luascripts::ValidateMarketplace(*m)) Die("an accepted catalogue fails validation");
  const auto encoded = kivo::luascripts::MarketplaceJson(*m);
  auto again = kivo::luascripts::ParseMarketplaceJSON(encoded.dump());
  if (!again) Die("an accepted catalogue does not read back");
  if (kivo::luascripts::MarketplaceJson(*again) != encoded) Die("an accepted catalogue changes on the way back");
  return 0;
}
