// A link preview annotation's payload comes from an enricher plug-in: any
// bytes are refused or accepted without crashing, and an accepted payload's
// fields, written out again as the record writes them, are accepted again.
// The assets a payload may name: "fav" (a small image), "img" and "huge"
// (past the favicon bound).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/registry/enrichment_result.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::map<std::string, int64_t> assets = {{"fav", 1000}, {"img", 200000}, {"huge", 70000}};
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (!engine::registry::ValidateLinkPreviewV1(payload, assets)) return 0;
  // Accepted: one object of string fields, then only white space.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    // A complete object followed by white space the plain parser refuses.
    return 0;
  }
  plugin::LinkPreviewV1 p;
  auto field = [&](const char* k) { return j.contains(k) ? j[k].get<std::string>() : std::string(); };
  p.canonical_url = field("canonical_url");
  p.site_name = field("site_name");
  p.title = field("title");
  p.description = field("description");
  p.favicon_asset = field("favicon_asset");
  p.image_asset = field("image_asset");
  if (!engine::registry::ValidateLinkPreviewV1(p.ToJson().dump(), assets)) {
    std::fprintf(stderr, "link_preview_fuzz: an accepted preview, written out again, is refused\n");
    std::abort();
  }
  return 0;
}
