// ParseManifest on arbitrary text, both as a local and as an installed
// manifest: it must never crash, every refusal must be one of the
// reader's own messages (a capability's names it only when it is a plain
// word), and a manifest it accepts must pass its own validation again and
// give an identifier that ValidID accepts.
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

bool PlainWord(std::string_view w) {
  if (w.empty() || w.size() > 32) return false;
  for (char c : w) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// "unknown plugin capability" or "plugin capability ... is listed twice",
// with the capability quoted after "capability" only when it is a plain word.
bool CapabilityRefusal(std::string_view t) {
  constexpr std::string_view kUnknown = "unknown plugin capability", kCapability = "plugin capability",
                             kTwice = " is listed twice";
  std::string_view named;
  if (t.starts_with(kUnknown)) {
    named = t.substr(kUnknown.size());
  } else if (t.starts_with(kCapability) && t.ends_with(kTwice)) {
    named = t.substr(kCapability.size(), t.size() - kCapability.size() - kTwice.size());
  } else {
    return false;
  }
  if (named.empty()) return true;
  return named.size() >= 3 && named.starts_with(" \"") && named.ends_with("\"") &&
         PlainWord(named.substr(2, named.size() - 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool installed : {false, true}) {
    auto m = kivo::luascripts::ParseManifest(text, installed);
    if (!m) {
      const std::string why = m.error().Text();
      if (!kMessages.contains(why) && !CapabilityRefusal(why)) Die(why.c_str());
      continue;
    }
    if (!kivo::luascripts::ValidID(m->id)) Die("accepted an invalid id");
    if (!kivo::luascripts::ValidateManifest(*m, installed)) Die("accepted manifest fails validation");
    if (!installed && m->kind != "lua") Die("local manifest of another kind");
  }
  return 0;
}
