/*
 * Turns a Config into a TOML table, TOML text or a JSON record. The TOML path builds nested tables
 * from the inside out and hands the finished tree to one formatter; the JSON path builds its own
 * tree, but takes an instance's preview and security tables from the TOML helpers and converts
 * them node by node. The two outputs differ in which empty values they leave out and in how they
 * treat the relay access key. Key names are spelled out by hand on both paths, and ConfigFromJson
 * expects the JSON ones, so a renamed or added field has to be changed in all of these places.
 */
#include "internal/localconfig/encode.h"

#include <cmath>
#include <sstream>
#include <nlohmann/json.hpp>

namespace kivo::localconfig {
namespace {

// Keeps the order of the strings. An empty vector gives an empty array, so a caller that wants the
// key left out has to test for that first.
toml::array StringArray(const std::vector<std::string>& v) {
  toml::array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Keeps the three states of an optional switch apart: true and false are both written, and an
// absent one adds no key, so it reads back as absent and not as false.
void PutOpt(toml::table& t, std::string_view key, const std::optional<bool>& b) {
  if (b) t.insert_or_assign(key, *b);
}

// Used for the TOML file and for the JSON record, so a key added here shows up in both. A timeout
// of 0 stands for "not set" and is left out; 8 is written as request_timeout_sec = 8.
toml::table PreviewTable(const builtinpreview::Settings& s) {
  toml::table t;
  PutOpt(t, "link_preview", s.link_preview);
  PutOpt(t, "fetch_favicon", s.fetch_favicon);
  PutOpt(t, "fetch_thumbnail", s.fetch_thumbnail);
  PutOpt(t, "otp_preview", s.otp_preview);
  PutOpt(t, "color_preview", s.color_preview);
  PutOpt(t, "json_preview", s.json_preview);
  PutOpt(t, "qr_preview", s.qr_preview);
  PutOpt(t, "video_preview", s.video_preview);
  PutOpt(t, "archive_preview", s.archive_preview);
  PutOpt(t, "csv_preview", s.csv_preview);
  PutOpt(t, "spreadsheet_preview", s.spreadsheet_preview);
  if (s.request_timeout_sec != 0) t.insert_or_assign("request_timeout_sec", s.request_timeout_sec);
  if (s.excluded_domains && !s.excluded_domains->empty()) {
    t.insert_or_assign("excluded_domains", StringArray(*s.excluded_domains));
  }
  return t;
}

// Shared with ToJson in the same way as PreviewTable. Zero numbers, empty strings and empty lists
// count as unset and get no key, so a record with nothing set gives an empty table.
toml::table SecurityTable(const builtinsecurity::Settings& s) {
  toml::table t;
  if (!s.mode.empty()) t.insert_or_assign("mode", s.mode);
  if (s.expire_seconds != 0) t.insert_or_assign("expire_seconds", s.expire_seconds);
  if (!s.tag.empty()) t.insert_or_assign("tag", s.tag);
  PutOpt(t, "intercept_received", s.intercept_received);
  PutOpt(t, "notify", s.notify);
  PutOpt(t, "detect_private_keys", s.detect_private_keys);
  PutOpt(t, "detect_tokens_and_jwt", s.detect_tokens_and_jwt);
  PutOpt(t, "detect_connection_strings", s.detect_connection_strings);
  PutOpt(t, "detect_credentials", s.detect_credentials);
  PutOpt(t, "detect_password_managers", s.detect_password_managers);
  PutOpt(t, "detect_sensitive_files", s.detect_sensitive_files);
  if (s.max_scan_bytes != 0) t.insert_or_assign("max_scan_bytes", s.max_scan_bytes);
  if (!s.blocked_apps.empty()) t.insert_or_assign("blocked_apps", StringArray(s.blocked_apps));
  if (!s.allowed_apps.empty()) t.insert_or_assign("allowed_apps", StringArray(s.allowed_apps));
  if (!s.custom_patterns.empty()) t.insert_or_assign("custom_patterns", StringArray(s.custom_patterns));
  if (!s.custom_keywords.empty()) t.insert_or_assign("custom_keywords", StringArray(s.custom_keywords));
  return t;
}

// Writes implementation and on_error even when they are empty, while ToJson leaves them out in
// that case.
toml::table InstanceTable(const Instance& in) {
  toml::table t;
  t.insert_or_assign("implementation", in.implementation);
  PutOpt(t, "enabled", in.enabled);
  t.insert_or_assign("on_error", in.on_error);
  PutOpt(t, "cue_allow_local_copy", in.cue_allow_local_copy);
  // Without this test each instance would get an empty sync table in the file. ToJson does write
  // the empty object.
  if (in.sync.IsSet()) {
    toml::table s;
    PutOpt(s, "text", in.sync.text);
    PutOpt(s, "images", in.sync.images);
    PutOpt(s, "files", in.sync.files);
    if (in.sync.auto_file_max_bytes != 0) s.insert_or_assign("auto_file_max_bytes", in.sync.auto_file_max_bytes);
    t.insert_or_assign("sync", std::move(s));
  }
  // Tests for presence, not for content: a config table with no entries is still written. The
  // table is copied, so the Config keeps its own.
  if (in.config) t.insert_or_assign("config", *in.config);
  if (!in.rules.empty()) {
    toml::array rules;
    // Each rule becomes a table of its own inside the array, in the order of the record, which is
    // the form that [[...rules]] headers have in the file.
    for (const auto& r : in.rules) rules.push_back(toml::table{{"pattern", r.pattern}, {"tag", r.tag}});
    t.insert_or_assign("rules", std::move(rules));
  }
  if (!in.disabled_default_tags.empty()) {
    t.insert_or_assign("disabled_default_tags", StringArray(in.disabled_default_tags));
  }
  if (!in.enabled_optional_tags.empty()) {
    t.insert_or_assign("enabled_optional_tags", StringArray(in.enabled_optional_tags));
  }
  // Presence alone decides here and for security: settings that exist with no field set still give
  // an empty table, so they read back as present.
  if (in.preview) t.insert_or_assign("preview", PreviewTable(*in.preview));
  if (in.security) t.insert_or_assign("security", SecurityTable(*in.security));
  return t;
}

}  // namespace

// The order of the entries below does not shape the text: toml::table keeps its keys sorted.
// Sub-tables are built as locals and moved into their parent, so each must be complete before the
// move and must not be used after it.
toml::table ToTomlTable(const Config& c) {
  const Desktop& d = c.desktop;
  toml::table desktop{
      {"color_mode", d.color_mode},
      {"tray_icon", d.tray_icon},
      {"update_channel", d.update_channel},
      {"language", d.language},
      {"quick_panel_shortcut", d.quick_panel_shortcut},
      {"mode", d.mode},
      {"launch_at_login", d.launch_at_login},
      {"start_in_background", d.start_in_background},
      {"system_window_frame", d.system_window_frame},
  };
  if (!d.tag_colors.empty()) {
    toml::table t;
    // The map is walked in its own order, but the TOML table sorts the keys, so that order is not
    // visible in the text.
    for (const auto& [k, v] : d.tag_colors) t.insert_or_assign(k, v);
    desktop.insert_or_assign("tag_colors", std::move(t));
  }
  if (!d.tag_sidebar.empty()) {
    toml::table t;
    for (const auto& [k, v] : d.tag_sidebar) t.insert_or_assign(k, v);
    desktop.insert_or_assign("tag_sidebar", std::move(t));
  }
  if (!d.shortcuts.empty()) {
    toml::table t;
    // A shortcut with an empty list still writes its key with an empty array; only a map without
    // any entry drops the whole table.
    for (const auto& [k, v] : d.shortcuts) t.insert_or_assign(k, StringArray(v));
    desktop.insert_or_assign("shortcuts", std::move(t));
  }
  if (!d.quick_panel_double_tap.empty()) desktop.insert_or_assign("quick_panel_double_tap", d.quick_panel_double_tap);
  if (!d.quick_panel_position.empty()) desktop.insert_or_assign("quick_panel_position", d.quick_panel_position);
  // Unlike the maps above, this table is inserted even when neither switch is set, and so are cue,
  // stack and quick_open below.
  toml::table notifications;
  PutOpt(notifications, "enabled", d.notifications.enabled);
  PutOpt(notifications, "device_pairing", d.notifications.device_pairing);
  desktop.insert_or_assign("notifications", std::move(notifications));
  // The duration is written as stored, not as DurationOrDefault would give it: a stored 1999 stays
  // 1999 in the file although it takes effect as 5000.
  toml::table cue{{"duration_ms", d.cue.duration_ms}, {"shortcut", d.cue.shortcut}};
  PutOpt(cue, "enabled", d.cue.enabled);
  PutOpt(cue, "allow_local_copy", d.cue.allow_local_copy);
  desktop.insert_or_assign("cue", std::move(cue));
  toml::table stack;
  if (!d.stack.display_mode.empty()) stack.insert_or_assign("display_mode", d.stack.display_mode);
  PutOpt(stack, "intercept_paste", d.stack.intercept_paste);
  desktop.insert_or_assign("stack", std::move(stack));
  toml::table quick_open;
  PutOpt(quick_open, "url", d.quick_open.url);
  PutOpt(quick_open, "reveal", d.quick_open.reveal);
  PutOpt(quick_open, "file", d.quick_open.file);
  PutOpt(quick_open, "app", d.quick_open.app);
  PutOpt(quick_open, "reveal_path", d.quick_open.reveal_path);
  PutOpt(quick_open, "email", d.quick_open.email);
  desktop.insert_or_assign("quick_open", std::move(quick_open));

  const auto& tl = c.telemetry;
  toml::table telemetry{
      {"enabled", tl.enabled},
      {"endpoint", tl.endpoint},
      {"logs", toml::table{{"enabled", tl.logs.enabled}, {"level", tl.logs.level}}},
      {"metrics", toml::table{{"enabled", tl.metrics.enabled}}},
      {"analytics", toml::table{{"enabled", tl.analytics.enabled}}},
      {"traces", toml::table{{"enabled", tl.traces.enabled}}},
  };

  const Sync& s = c.sync;
  toml::table relay{{"enabled", s.relay.enabled}, {"url", s.relay.url}, {"max_bytes", s.relay.max_bytes}};
  // The key itself goes into the table in plain form, so the table and the text made from it hold
  // a secret. ToJson writes access_key_set in its place. An empty key is left out, so that no
  // blank entry appears in the file.
  if (!s.relay.access_key.empty()) relay.insert_or_assign("access_key", s.relay.access_key);
  // Relay is moved in here, so anything to be added to it has to come before this statement. The
  // optional derp_map_url is added afterwards because an initializer list cannot leave an entry
  // out.
  toml::table sync{
      {"directories", toml::table{{"automatic", s.directories.automatic}}},
      {"relay", std::move(relay)},
      {"lan_direct", toml::table{{"enabled", s.lan_direct.enabled}}},
      {"cross_network_file_max_bytes", s.cross_network_file_max_bytes},
      {"automatic", s.automatic},
      {"on_restore", s.on_restore},
      {"files", s.files},
      {"enabled", s.enabled},
      {"introductions", s.introductions},
  };
  if (!s.derp_map_url.empty()) sync.insert_or_assign("derp_map_url", s.derp_map_url);

  toml::table instances;
  // The ID is used as one key even when it has dots in it: "p.x" becomes a single quoted key in
  // the header, not a table p with a table x inside.
  for (const auto& [id, in] : c.plugins.instances) instances.insert_or_assign(id, InstanceTable(in));
  toml::table plugins{
      {"instances", std::move(instances)},
      {"lua", StringArray(c.plugins.lua)},
      {"order", StringArray(c.plugins.order)},
      {"on_error", c.plugins.on_error},
      {"mirror_url", c.plugins.mirror_url},
  };

  // The JSON-only fields, such as listening and listen_error, are not put in here, so saving a
  // record that carries them does not store them in the file.
  return toml::table{
      {"desktop", std::move(desktop)},
      {"logging", toml::table{{"level", c.logging.level}}},
      {"telemetry", std::move(telemetry)},
      {"device_name", c.device_name},
      {"rendezvous_url", c.rendezvous_url},
      {"sync", std::move(sync)},
      {"plugins", std::move(plugins)},
      {"history",
       toml::table{{"auto_cleanup", c.history.auto_cleanup},
                   {"retention_days", c.history.retention_days},
                   {"max_items", c.history.max_items},
                   {"excluded_tags", StringArray(c.history.excluded_tags)}}},
      {"storage", toml::table{{"max_bytes", c.storage.max_bytes}, {"inbox", c.storage.inbox}}},
      {"external_api",
       toml::table{{"enabled", c.external_api.enabled},
                   {"listen", c.external_api.listen},
                   {"allow_read", c.external_api.allow_read},
                   {"allow_write", c.external_api.allow_write}}},
  };
}

// Works on any table, not only one made by ToTomlTable, so edited tables come out in the same
// layout as a freshly encoded Config.
std::string FormatToml(const toml::table& t) {
  std::ostringstream os;
  // Flat layout: sub-tables under their own [dotted.headers], no indentation.
  auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::indentation;
  // Clearing the indentation flag touches both sub-tables and array elements; the other default
  // flags stay on. The added newline ends the last line of the text.
  os << toml::toml_formatter(t, flags) << "\n";
  return os.str();
}

// Encodes the record as it stands, without checking its values, so an invalid Config gives TOML
// text as well.
Result<std::string> EncodeToml(const Config& c) { return FormatToml(ToTomlTable(c)); }

namespace {

// toml++'s JSON printer indents every line by its depth, so its output grows
// with the square of the nesting; the values are converted directly instead,
// in the printer's forms: dates and times as their TOML text, infinities and
// NaN as the strings "Infinity", "-Infinity" and "NaN". The depth is bounded
// by the reader (kMaxTomlDepth), which bounds this recursion.
nlohmann::json NodeToJson(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    nlohmann::json out = nlohmann::json::object();
    // k.str() is the bare key without TOML quoting, so a quoted key "a.b" becomes one member named
    // a.b and is not split at the dot.
    for (const auto& [k, v] : *t) out[std::string(k.str())] = NodeToJson(v);
    return out;
  }
  if (const auto* a = n.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : *a) out.push_back(NodeToJson(v));
    return out;
  }
  // Each as_ call matches exactly one node type, with no conversion between them. The integer 1
  // therefore stays an integer and 1.0 stays a floating-point number in the JSON.
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* b = n.as_boolean()) return b->get();
  if (const auto* f = n.as_floating_point()) {
    const double d = f->get();
    // JSON has no form for these values, and nlohmann::json would print them as null, so they have
    // to become strings before they are stored.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return d;
  }
  // What is left at this point is a date, a time or both. They are streamed in their TOML form,
  // for example 1979-05-27, and on the JSON side can no longer be told from ordinary strings.
  std::ostringstream os;
  if (const auto* d = n.as_date()) {
    os << *d;
  } else if (const auto* tm = n.as_time()) {
    os << *tm;
  } else if (const auto* dt = n.as_date_time()) {
    os << *dt;
  }
  return os.str();
}

}  // namespace

// Gives an object for every table; an empty table becomes {} and not null.
nlohmann::json TableToJson(const toml::table& t) { return NodeToJson(t); }

// Follows the section layout of ToTomlTable but leaves out more empty values, chiefly under relay
// and plugins. What is missing here is read back by ConfigFromJson as the starting value of an
// empty Config, so a key may be dropped only when its value equals that.
nlohmann::json ToJson(const Config& c) {
  using J = nlohmann::json;
  // The JSON counterpart of PutOpt: absent adds no member, and false is written as false.
  auto opt = [](J& j, const char* k, const std::optional<bool>& b) {
    if (b) j[k] = *b;
  };
  const Desktop& d = c.desktop;
  J desktop = {{"color_mode", d.color_mode},
               {"tray_icon", d.tray_icon},
               {"update_channel", d.update_channel},
               {"language", d.language},
               {"quick_panel_shortcut", d.quick_panel_shortcut},
               {"mode", d.mode},
               {"launch_at_login", d.launch_at_login},
               {"start_in_background", d.start_in_background},
               {"system_window_frame", d.system_window_frame}};
  if (!d.tag_colors.empty()) {
    // A default-made J is null, not an empty object. Starting from J::object() fixes the type
    // before members are added.
    J t = J::object();
    for (const auto& [k, v] : d.tag_colors) t[k] = v;
    desktop["tag_colors"] = std::move(t);
  }
  if (!d.tag_sidebar.empty()) {
    J t = J::object();
    for (const auto& [k, v] : d.tag_sidebar) t[k] = v;
    desktop["tag_sidebar"] = std::move(t);
  }
  if (!d.shortcuts.empty()) {
    J t = J::object();
    // The vector of key strings turns into a JSON array, which the Strings method of the decoding
    // side expects.
    for (const auto& [k, v] : d.shortcuts) t[k] = v;
    desktop["shortcuts"] = std::move(t);
  }
  if (!d.quick_panel_double_tap.empty()) desktop["quick_panel_double_tap"] = d.quick_panel_double_tap;
  if (!d.quick_panel_position.empty()) desktop["quick_panel_position"] = d.quick_panel_position;
  // Without the explicit object type, a section with no switch set would be sent as null and not
  // as {}.
  J notifications = J::object();
  opt(notifications, "enabled", d.notifications.enabled);
  opt(notifications, "device_pairing", d.notifications.device_pairing);
  desktop["notifications"] = std::move(notifications);
  J cue = {{"duration_ms", d.cue.duration_ms}, {"shortcut", d.cue.shortcut}};
  opt(cue, "enabled", d.cue.enabled);
  opt(cue, "allow_local_copy", d.cue.allow_local_copy);
  desktop["cue"] = std::move(cue);
  J stack = J::object();
  if (!d.stack.display_mode.empty()) stack["display_mode"] = d.stack.display_mode;
  opt(stack, "intercept_paste", d.stack.intercept_paste);
  desktop["stack"] = std::move(stack);
  J quick_open = J::object();
  opt(quick_open, "url", d.quick_open.url);
  opt(quick_open, "reveal", d.quick_open.reveal);
  opt(quick_open, "file", d.quick_open.file);
  opt(quick_open, "app", d.quick_open.app);
  opt(quick_open, "reveal_path", d.quick_open.reveal_path);
  opt(quick_open, "email", d.quick_open.email);
  desktop["quick_open"] = std::move(quick_open);

  const auto& tl = c.telemetry;
  J telemetry = {{"enabled", tl.enabled},
                 {"endpoint", tl.endpoint},
                 {"logs", {{"enabled", tl.logs.enabled}, {"level", tl.logs.level}}},
                 {"metrics", {{"enabled", tl.metrics.enabled}}},
                 {"analytics", {{"enabled", tl.analytics.enabled}}},
                 {"traces", {{"enabled", tl.traces.enabled}}}};

  const Sync& s = c.sync;
  // Only enabled is sent in every case. An empty url and a max_bytes of 0 are left out here
  // although ToTomlTable writes both.
  J relay = {{"enabled", s.relay.enabled}};
  if (!s.relay.url.empty()) relay["url"] = s.relay.url;
  // This tells clients that a key exists without giving its value. Both flags are sent only when
  // true, so a missing one means false.
  if (s.relay.access_key_set) relay["access_key_set"] = true;
  if (s.relay.env_access_key_set) relay["env_access_key_set"] = true;
  // Has three states, unlike the two flags above: a known false is sent as false, and only an
  // absent value leaves the member out.
  if (s.relay.official_mode) relay["official_mode"] = *s.relay.official_mode;
  if (s.relay.max_bytes != 0) relay["max_bytes"] = s.relay.max_bytes;
  J sync = {{"directories", {{"automatic", s.directories.automatic}}},
            {"relay", std::move(relay)},
            {"lan_direct", {{"enabled", s.lan_direct.enabled}}},
            {"cross_network_file_max_bytes", s.cross_network_file_max_bytes},
            {"automatic", s.automatic},
            {"on_restore", s.on_restore},
            {"files", s.files},
            {"enabled", s.enabled},
            {"introductions", s.introductions}};
  if (!s.derp_map_url.empty()) sync["derp_map_url"] = s.derp_map_url;

  // Each member is left out when empty, so a Config with no plug-in settings sends plugins as {},
  // which ConfigFromJson still reads as an object.
  J plugins = J::object();
  if (!c.plugins.instances.empty()) {
    J instances = J::object();
    for (const auto& [id, in] : c.plugins.instances) {
      J i = J::object();
      if (!in.implementation.empty()) i["implementation"] = in.implementation;
      opt(i, "enabled", in.enabled);
      if (!in.on_error.empty()) i["on_error"] = in.on_error;
      opt(i, "cue_allow_local_copy", in.cue_allow_local_copy);
      // Written even with nothing set, unlike in InstanceTable, so each instance in the record has
      // a sync object, possibly an empty one.
      J sj = J::object();
      opt(sj, "text", in.sync.text);
      opt(sj, "images", in.sync.images);
      opt(sj, "files", in.sync.files);
      if (in.sync.auto_file_max_bytes != 0) sj["auto_file_max_bytes"] = in.sync.auto_file_max_bytes;
      i["sync"] = std::move(sj);
      // An empty table is kept: the file tells it from none (a built-in
      // plug-in refuses even an empty one, and swapping one for the other
      // needs a restart), and clients that edit the file through this form
      // must write it back as it was.
      if (in.config) i["config"] = TableToJson(*in.config);
      if (!in.rules.empty()) {
        J rules = J::array();
        // The nested braces give an object: nlohmann::json reads a list made up of pairs that
        // start with a string as members, here {"pattern": ..., "tag": ...}.
        for (const auto& r : in.rules) rules.push_back({{"pattern", r.pattern}, {"tag", r.tag}});
        i["rules"] = std::move(rules);
      }
      if (!in.disabled_default_tags.empty()) i["disabled_default_tags"] = in.disabled_default_tags;
      if (!in.enabled_optional_tags.empty()) i["enabled_optional_tags"] = in.enabled_optional_tags;
      // Goes through the TOML helper and then converts, so the key names and the rules for leaving
      // out values match those of the file exactly.
      if (in.preview) i["preview"] = TableToJson(PreviewTable(*in.preview));
      if (in.security) i["security"] = TableToJson(SecurityTable(*in.security));
      instances[id] = std::move(i);
    }
    plugins["instances"] = std::move(instances);
  }
  if (!c.plugins.lua.empty()) plugins["lua"] = c.plugins.lua;
  if (!c.plugins.order.empty()) plugins["order"] = c.plugins.order;
  if (!c.plugins.on_error.empty()) plugins["on_error"] = c.plugins.on_error;
  if (!c.plugins.mirror_url.empty()) plugins["mirror_url"] = c.plugins.mirror_url;

  J external = {{"enabled", c.external_api.enabled},
                {"listen", c.external_api.listen},
                {"allow_read", c.external_api.allow_read},
                {"allow_write", c.external_api.allow_write}};
  // These three describe the listener's state rather than a setting. They are sent only when true
  // or non-empty, so a client sees none of them when there is nothing to report.
  if (c.external_api.listening) external["listening"] = true;
  if (!c.external_api.listen_error.empty()) external["listen_error"] = c.external_api.listen_error;
  if (!c.external_api.listen_warning.empty()) external["listen_warning"] = c.external_api.listen_warning;

  // Moves the sections built above into the result; those locals must not be read after this
  // statement. Scalars and lists are copied, so the Config stays unchanged.
  return J{{"desktop", std::move(desktop)},
           {"logging", {{"level", c.logging.level}}},
           {"telemetry", std::move(telemetry)},
           {"device_name", c.device_name},
           {"rendezvous_url", c.rendezvous_url},
           {"sync", std::move(sync)},
           {"plugins", std::move(plugins)},
           {"history",
            {{"auto_cleanup", c.history.auto_cleanup},
             {"retention_days", c.history.retention_days},
             {"max_items", c.history.max_items},
             {"excluded_tags", c.history.excluded_tags}}},
           {"storage", {{"max_bytes", c.storage.max_bytes}, {"inbox", c.storage.inbox}}},
           {"external_api", std::move(external)}};
}

}  // namespace kivo::localconfig
