// Records of the plug-in routes. Settings schemas and values are raw JSON:
// the exact text received, sent back without re-encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/localapi/json_codec.h"

namespace kivo::api {

struct PluginText {
  std::string name, summary;
  bool operator==(const PluginText&) const = default;
};

struct PluginActionInfo {
  std::string id, key, title;
  std::vector<std::string> accepts, placements, post_actions;
  int64_t timeout_ms = 0;
  bool operator==(const PluginActionInfo&) const = default;
};

struct PluginInfo {
  std::string implementation_id, name, icon;
  std::string icon_png;  // PNG bytes (base64 in JSON)
  std::string summary;
  std::map<std::string, PluginText> i18n;
  std::vector<std::string> capabilities;
  std::string processor_stage, transport_kind;
  bool external_channels = false;
  std::string id, version, kind, source, repository, commit;
  bool has_previous = false;
  std::string previous_version;
  std::vector<std::string> events;
  std::vector<PluginActionInfo> actions;
  bool configured = false;  // configured_enabled
  std::string running_version;
  // Why an enabled plug-in does not run (its start failed); empty otherwise.
  std::string unavailable_reason;
  // Set only on an entry for what the service could not take (a plug-in
  // directory or installed plug-in whose manifest or files are refused):
  // why. Such an entry has its `id` (a plug-in id, or the directory's
  // path) and `configured_enabled`, nothing else; LoadedPlugins leaves it out.
  std::string refused_reason;
  bool live_start = false, has_settings = false, needs_settings = false;
  bool restart = false;  // restart_required
  bool operator==(const PluginInfo&) const = default;
};

// `list` without the entries for what the service could not take.
std::vector<PluginInfo> LoadedPlugins(std::vector<PluginInfo> list);

struct MarketplaceText {
  std::string name, author, summary, description, privacy;
  std::vector<std::string> highlights, how_to;
};

struct MarketplaceEntry {
  std::string id, name, icon, icon_png, author;
  bool official = false;
  std::string category, version, summary, description;
  std::vector<std::string> highlights, how_to;
  std::string privacy;
  bool zero_config = false;
  std::string repository, ref, path;
  bool build_fallback = false;
  std::vector<std::string> capabilities;
  std::map<std::string, MarketplaceText> i18n;
};

struct PluginMarketplace {
  int version = 0;
  std::string source, updated_at, warning;
  std::vector<MarketplaceEntry> plugins;
};

struct PluginInstallRequest {
  std::string repository, ref, path;
  bool build = false, replace = false, enable = false;
};
std::string Encode(const PluginInstallRequest& v);

struct PluginInstanceCreate {
  std::string id, implementation_id, revision;
};
std::string Encode(const PluginInstanceCreate& v);

struct PluginSettings {
  std::string revision;
  RawJson schema;
  RawJson values;
  std::map<std::string, bool> secrets;
  bool restart = false;  // restart_required
};
// Reads the record from the reply text so that schema and values keep
// their exact bytes.
Result<PluginSettings> DecodePluginSettings(std::string_view text);

struct PluginSettingsEdit {
  std::string revision;
  RawJson values;
};
std::string Encode(const PluginSettingsEdit& v);

void Decode(JsonReader& r, PluginText& v);
void Decode(JsonReader& r, PluginActionInfo& v);
void Decode(JsonReader& r, PluginInfo& v);
void Decode(JsonReader& r, MarketplaceText& v);
void Decode(JsonReader& r, MarketplaceEntry& v);
void Decode(JsonReader& r, PluginMarketplace& v);

}  // namespace kivo::api
