/*
 * Checks the environment for a display and a JSON capabilities record for a clipboard that is off;
 * an ability that is absent or not a string counts as not off, so it gives no hint.
 */
#include "app/service/cmd/kivo/clipboard_hint.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace kivo::cli {
namespace {

bool Unavailable(const nlohmann::json& abilities, const char* key) {
  auto it = abilities.find(key);
  return it != abilities.end() && it->is_string() && it->get_ref<const std::string&>() == "unavailable";
}

bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

}  // namespace

bool DisplayConfigured() { return NonEmptyEnv("DISPLAY") || NonEmptyEnv("WAYLAND_DISPLAY"); }

std::string ClipboardOffHint(const nlohmann::json& caps, bool display) {
  if (!display || !caps.is_object()) return "";
  auto part = caps.find("host");
  // Only an absent "host" falls back; a "host" that is not an object ends in "" even beside a
  // usable "effective".
  if (part == caps.end()) part = caps.find("effective");
  if (part == caps.end() || !part->is_object()) return "";
  if (!Unavailable(*part, "observe") || !Unavailable(*part, "apply")) return "";
  return std::string(kClipboardOffHint);
}

}  // namespace kivo::cli
