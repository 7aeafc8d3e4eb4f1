// ParseManifest on arbitrary text, both as a local and as an installed
// manifest: it must never crash, every refusal must be one of the
// reader's own messages, and a manifest it accepts must pass its own
// validation again and give an identifier that ValidID accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/service/internal/luascripts/manifest.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "plugin_manifest_fuzz: %s\n", what);
  std::abort();
}

const std::set<std::string> kMessages = {
    "invalid plugin manifest",
    "invalid plugin identity or kind",
    "invalid plugin display text",
    "invalid plugin icon",
    "invalid settings schema declaration",
    "image file projection requires an external Go sync backend",
    "default channel requires an external Go sync backend",
    "invalid default channel name",
    "invalid plugin processor stage",
    "processor stage requires processor capability",
    "invalid or duplicate plugin artifact",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool installed : {false, true}) {
    auto m = kivo::luascripts::ParseManifest(text, installed);
    if (!m) {
      if (!kMessages.contains(m.error().Text())) Die(m.error().Text().c_str());
      continue;
    }
    if (!kivo::luascripts::ValidID(m->id)) Die("accepted an invalid id");
    if (!kivo::luascripts::ValidateManifest(*m, installed)) Die("accepted manifest fails validation");
    if (!installed && m->kind != "lua") Die("local manifest of another kind");
  }
  return 0;
}
