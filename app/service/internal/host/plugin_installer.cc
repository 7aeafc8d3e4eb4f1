/*
 * Checks, compares and converts plug-in descriptions without touching the disk, the engine or any
 * shared state. ResolveInstance runs an instance id through ValidPluginID before it hands out an
 * installed script under that id. CanStartLive, SamePlugin and ExpectedSpec then work on such
 * scripts or their manifests. RefusalText stands apart and only cleans text for display.
 */
#include "app/service/internal/host/plugin_installer.h"

#include <algorithm>
#include <set>

#include "internal/textutil/utf8.h"

namespace kivo::host {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// "^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)+$"
bool DottedID(std::string_view id) {
  size_t i = 0;
  if (id.empty() || !Lower(id[0])) return false;
  for (i = 1; i < id.size() && (Lower(id[i]) || Digit(id[i])); ++i) {
  }
  // Each pass takes one dot and the label behind it, which must begin with a letter.
  // "com.acme.my-tool" counts two labels; "com" counts none and is refused at the end.
  int labels = 0;
  while (i < id.size()) {
    if (id[i] != '.') return false;
    ++i;
    if (i >= id.size() || !Lower(id[i])) return false;
    for (++i; i < id.size() && (Lower(id[i]) || Digit(id[i]) || id[i] == '_' || id[i] == '-'); ++i) {
    }
    ++labels;
  }
  return labels > 0;
}

// The view points into `s`, so it must not outlive the argument.
std::string_view Stage(const std::string& s) { return s.empty() ? std::string_view("annotate") : s; }

}  // namespace

std::string RefusalText(std::string_view text) {
  constexpr size_t kMaxChars = 200;
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    // Tested only while text remains: 200 characters pass uncut, 201 give 200 and the ellipsis.
    if (chars == kMaxChars) {
      out += "\u2026";
      break;
    }
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(text, i, cp);
    // An undecodable sequence costs one byte, so the loop moves on and can pick up the next valid
    // character.
    if (n == 0) {
      cp = textutil::kReplacementChar;
      n = 1;
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      cp = textutil::kReplacementChar;
    }
    textutil::AppendCodePoint(out, cp);
    i += n;
    ++chars;
  }
  return out;
}

bool ValidPluginID(std::string_view id) {
  return id.size() <= 128 && DottedID(id) && !id.starts_with("builtin.");
}

bool SamePlugin(const PluginScript& a, const PluginScript& b) {
  const PluginManifest& x = a.manifest;
  const PluginManifest& y = b.manifest;
  // Sets ignore the order and repetition of capabilities; events are compared as lists, so their
  // order counts.
  std::set<std::string> cx(x.capabilities.begin(), x.capabilities.end());
  std::set<std::string> cy(y.capabilities.begin(), y.capabilities.end());
  return x.id == y.id && x.version == y.version && x.api_version == y.api_version && cx == cy &&
         Stage(x.processor_stage) == Stage(y.processor_stage) && x.events == y.events && a.commit == b.commit &&
         x.settings_sha256 == y.settings_sha256;
}

Result<PluginScript> ResolveInstance(const std::map<std::string, PluginScript>& scripts, const std::string& impl,
                                     const std::string& instance) {
  auto it = scripts.find(impl);
  if (it == scripts.end()) return Fail(Error::New("plugin implementation is not installed"));
  if (!ValidPluginID(instance)) return Fail(Error::New("invalid backend instance identity"));
  // A copy, so the entry in `scripts` keeps its own instance id.
  PluginScript s = it->second;
  if (instance != impl) {
    if (scripts.contains(instance)) return Fail(Error::New("instance ID conflicts with an installed implementation"));
    const auto& caps = s.manifest.capabilities;
    if (s.manifest.kind != "go" || std::find(caps.begin(), caps.end(), "sync_backend") == caps.end())
      return Fail(Error::New("distinct instances require an external Go sync backend"));
  }
  s.instance_id = instance;
  return s;
}

bool CanStartLive(const PluginScript& s) {
  const PluginManifest& m = s.manifest;
  if (s.commit.empty() || m.kind != "go") return false;
  // The whole list must match: a backend that also offers "action" fails here and in the check
  // below.
  if (m.capabilities == std::vector<std::string>{"sync_backend"})
    return m.external_channels && m.transport_kind == "object_store";
  // all_of holds for an empty list, hence the separate test.
  return !m.capabilities.empty() && std::all_of(m.capabilities.begin(), m.capabilities.end(), [](const auto& c) {
    return c == "action" || c == "enricher";
  });
}

bool IsRequiredSettingsError(const Error& e) {
  const Error* c = e.FindCoded();
  return c != nullptr && c->code() == "required";
}

plugin::Spec ExpectedSpec(const PluginManifest& m) {
  plugin::Spec s;
  // The manifest's id, not the instance's: instances of one implementation declare the same.
  s.id = m.id;
  s.version = m.version;
  s.api_version = m.api_version;
  s.settings_sha256 = m.settings_sha256;
  s.capabilities = m.capabilities;
  s.processor_stage = m.processor_stage;
  s.transport_kind = m.transport_kind;
  s.actions = m.action_specs;
  s.enricher = m.enricher;
  s.external_channels = m.external_channels;
  s.remote_revocation = m.remote_revocation;
  return s;
}

}  // namespace kivo::host
