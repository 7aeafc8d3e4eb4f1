/*
 * Encodes plugin install, instance and settings requests and decodes plugin, marketplace and
 * settings replies. Most replies go through a JsonReader field by field. Settings take a second
 * path over the received text, because the schema and values are kept as raw JSON and can be sent
 * back without being re-encoded. LoadedPlugins then narrows a decoded list to the plugins that
 * weren't refused.
 */
#include "internal/localapi/records_plugins.h"

namespace kivo::api {

std::string Encode(const PluginInstallRequest& v) {
  return JsonWriter()
      .Str("repository", v.repository)
      .StrOmit("ref", v.ref)
      .StrOmit("path", v.path)
      .BoolOmit("build", v.build)
      .BoolOmit("replace", v.replace)
      .BoolOmit("enable", v.enable)
      .Finish();
}

// The revision is a string here and in the settings edit, unlike the integer revisions of the
// device records.
std::string Encode(const PluginInstanceCreate& v) {
  return JsonWriter()
      .Str("id", v.id)
      .Str("implementation_id", v.implementation_id)
      .Str("revision", v.revision)
      .Finish();
}

// The values text goes into the body as it stands, so it must already be valid JSON. Empty text is
// sent as null, since a key with nothing after it would break the body.
std::string Encode(const PluginSettingsEdit& v) {
  return JsonWriter()
      .Str("revision", v.revision)
      .Raw("values", v.values.empty() ? std::string_view("null") : std::string_view(v.values.text))
      .Finish();
}

// Reads the text twice: once parsed, for the typed fields, and once by members, for the exact text
// of schema and values. Either is left empty if its key is absent.
Result<PluginSettings> DecodePluginSettings(std::string_view text) {
  auto j = ParseFirstValue(text);
  if (!j) return Fail(j.error());
  PluginSettings v;
  JsonReader r(*j);
  r.Str("revision", v.revision);
  r.BoolMap("secrets", v.secrets);
  r.Bool("restart_required", v.restart);
  // Typed fields are checked before any raw text is taken, so a bad revision or secrets member
  // refuses the settings as a whole.
  if (!r.ok()) return Fail(r.status().error());
  if (j->is_object()) {
    auto members = RawMembers(text);
    if (!members) {
      // Bytes after the first value: fall back to the re-encoded values.
      if (auto it = j->find("schema"); it != j->end()) v.schema.text = it->dump();
      // dump() writes compact text, so the value stays the same but the original spacing is lost
      // on this path.
      if (auto it = j->find("values"); it != j->end()) v.values.text = it->dump();
      return v;
    }
    // The last occurrence wins, as it does for the rest of the record.
    for (const auto& [k, raw] : *members) {
      // Makes an owned copy, so the settings can outlive the text they came from. With two
      // "schema" members, the second assignment replaces the first.
      if (k == "schema") v.schema.text = std::string(raw);
      if (k == "values") v.values.text = std::string(raw);
    }
  }
  return v;
}

void Decode(JsonReader& r, PluginText& v) {
  r.Str("name", v.name);
  r.Str("summary", v.summary);
}

void Decode(JsonReader& r, PluginActionInfo& v) {
  r.Str("id", v.id);
  r.Str("key", v.key);
  r.Str("title", v.title);
  r.Strings("accepts", v.accepts);
  r.Strings("placements", v.placements);
  r.Strings("post_actions", v.post_actions);
  r.I64("timeout_ms", v.timeout_ms);
}

// Two keys land in fields with shorter names: configured_enabled in configured and
// restart_required in restart.
void Decode(JsonReader& r, PluginInfo& v) {
  r.Str("implementation_id", v.implementation_id);
  r.Str("name", v.name);
  r.Str("icon", v.icon);
  r.Bytes("icon_png", v.icon_png);
  r.Str("summary", v.summary);
  r.Map("i18n", v.i18n);
  r.Strings("capabilities", v.capabilities);
  r.Str("processor_stage", v.processor_stage);
  r.Str("transport_kind", v.transport_kind);
  r.Bool("external_channels", v.external_channels);
  r.Str("id", v.id);
  r.Str("version", v.version);
  r.Str("kind", v.kind);
  r.Str("source", v.source);
  r.Str("repository", v.repository);
  r.Str("commit", v.commit);
  r.Bool("has_previous", v.has_previous);
  r.Str("previous_version", v.previous_version);
  r.Strings("events", v.events);
  r.List("actions", v.actions);
  r.Bool("configured_enabled", v.configured);
  r.Str("running_version", v.running_version);
  r.Str("unavailable_reason", v.unavailable_reason);
  r.Str("refused_reason", v.refused_reason);
  r.Bool("live_start", v.live_start);
  r.Bool("has_settings", v.has_settings);
  r.Bool("needs_settings", v.needs_settings);
  r.Bool("restart_required", v.restart);
}

// Works on its own copy of the list and keeps the order: of A, B and C with only B refused, A and
// C remain. A plugin with just an unavailable_reason stays in.
std::vector<PluginInfo> LoadedPlugins(std::vector<PluginInfo> list) {
  std::erase_if(list, [](const PluginInfo& p) { return !p.refused_reason.empty(); });
  return list;
}

// Each of these keys also exists on MarketplaceEntry, so a text added here normally needs its
// counterpart there.
void Decode(JsonReader& r, MarketplaceText& v) {
  r.Str("name", v.name);
  r.Str("author", v.author);
  r.Str("summary", v.summary);
  r.Str("description", v.description);
  r.Str("privacy", v.privacy);
  r.Strings("highlights", v.highlights);
  r.Strings("how_to", v.how_to);
}

void Decode(JsonReader& r, MarketplaceEntry& v) {
  r.Str("id", v.id);
  r.Str("name", v.name);
  r.Str("icon", v.icon);
  r.Bytes("icon_png", v.icon_png);
  r.Str("author", v.author);
  r.Bool("official", v.official);
  r.Str("category", v.category);
  r.Str("version", v.version);
  r.Str("summary", v.summary);
  r.Str("description", v.description);
  r.Strings("highlights", v.highlights);
  r.Strings("how_to", v.how_to);
  r.Str("privacy", v.privacy);
  r.Bool("zero_config", v.zero_config);
  r.Str("repository", v.repository);
  r.Str("ref", v.ref);
  r.Str("path", v.path);
  r.Bool("build_fallback", v.build_fallback);
  r.Strings("capabilities", v.capabilities);
  r.Map("i18n", v.i18n);
}

void Decode(JsonReader& r, PluginMarketplace& v) {
  // The list's own version is an integer, while the version of each entry is a string.
  r.Int("version", v.version);
  r.Str("source", v.source);
  r.Str("updated_at", v.updated_at);
  r.Str("warning", v.warning);
  r.List("plugins", v.plugins);
}

}  // namespace kivo::api
