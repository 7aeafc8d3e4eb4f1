/*
 * Checks a loaded Config value by value and turns the first violation into an error Status.
 * Validate drives the work: it tests the desktop values, hands the listen address, cue shortcut
 * and mirror URL to their own functions, asks other modules about logging, the DERP map and the
 * classify, preview and security settings, and walks the plug-in instances against one list of
 * external plug-ins. AddBackendInstance edits a copy and sends it through the same Validate. The
 * one piece of mutable shared state is the shortcut check's function pointer, which must be
 * installed before a Config with shortcuts can pass.
 */
#include "internal/localconfig/validate.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "internal/localconfig/derived.h"
#include "internal/localconfig/size.h"
#include "internal/ntlnet/derp_map_url.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::localconfig {
namespace {

// Null until SetShortcutsCheck runs. Atomic, so an install on one thread and a Validate on another
// do not race.
std::atomic<ShortcutsCheck> g_shortcuts_check{nullptr};

Status Err(std::string msg) { return Fail(Error::New(std::move(msg))); }

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidTagID(std::string_view k) { return k.size() == 64 && std::all_of(k.begin(), k.end(), IsHex); }

// Names match exactly, so "Blue" fails. The other form is "#" and six hex digits in either case,
// as in "#1a2B3c"; the size is tested first so that v[0] is not read on an empty value.
bool ValidColor(std::string_view v) {
  if (OneOf(v, {"blue", "gray", "green", "orange", "purple"})) return true;
  return v.size() == 7 && v[0] == '#' && std::all_of(v.begin() + 1, v.end(), IsHex);
}

// Spelled out because the C isspace depends on the locale and is undefined for negative char
// values, which bytes of non-ASCII text can be.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Folds A to Z alone; the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The order matters: identity and Lua rules come first, then settings tied to one built-in, then
// the kind of plug-in. Each kind returns early, so a rule meant for all instances must stand above
// the external branch. An id of no known kind reaches the end and passes only if
// DormantExternalPlugin accepts it.
Status ValidateInstance(const Config& c, const std::string& id, const Instance& in,
                        const std::vector<std::string>& external) {
  const std::string q = Quote(id);
  const bool in_lua = Contains(c.plugins.lua, id);
  // A set implementation makes the entry an instance of another plug-in, so both names must be
  // dotted ids outside "builtin.", and the id may not be a Lua plug-in as well.
  if (!in.implementation.empty()) {
    if (!ValidPluginID(id) || !ValidPluginID(in.implementation) || id.starts_with("builtin.") ||
        in.implementation.starts_with("builtin.") || in_lua) {
      return Err("invalid external backend instance identity");
    }
  }
  // has_value, not the value, is tested: an explicit enabled = false is refused for a Lua plug-in
  // too.
  if (in_lua && (in.enabled.has_value() || in.sync.IsSet())) {
    return Err(fmt::format(
        "plugins.instances.{}: Lua list membership controls enablement; Lua plugins have no sync policy", q));
  }
  if (!in.on_error.empty() && in.on_error != "continue" && in.on_error != "block_sync") {
    return Err(fmt::format("plugins.instances.{}.on_error: must be \"continue\" or \"block_sync\"", q));
  }
  // One non-empty list of the three is enough to require builtin.classify; an empty list counts as
  // not set.
  if (!in.rules.empty() || !in.disabled_default_tags.empty() || !in.enabled_optional_tags.empty()) {
    if (id != "builtin.classify") return Err(fmt::format("plugins.instances.{}: this plugin takes no classification rules", q));
    if (auto st = builtinclassify::CheckSettings(in.rules, in.disabled_default_tags, in.enabled_optional_tags); !st) {
      return Err(fmt::format("plugins.instances.{}: {}", q, st.error().Text()));
    }
  }
  if (in.preview) {
    if (id != "builtin.preview") return Err(fmt::format("plugins.instances.{}: this plugin takes no preview settings", q));
    if (auto st = in.preview->Validate(); !st) return Err(fmt::format("plugins.instances.{}: {}", q, st.error().Text()));
  }
  if (in.security) {
    if (id != "builtin.security") {
      return Err(fmt::format("plugins.instances.{}: this plugin takes no security settings", q));
    }
    if (auto st = in.security->Validate(); !st) return Err(fmt::format("plugins.instances.{}: {}", q, st.error().Text()));
  }
  const bool is_external = Contains(external, id);
  if (in.config && !is_external && !DormantExternalPlugin(id, in)) {
    return Err(fmt::format("plugins.instances.{}: this plugin takes no config", q));
  }
  if (is_external) {
    // For an external plug-in, sync settings mean a backend and on_error means a processor, so it
    // may carry either but not both.
    if (in.sync.IsSet() && !in.on_error.empty()) {
      return Err(fmt::format("plugins.instances.{}: a sync backend is not a processor", q));
    }
    return Ok();
  }
  // Of these five, text, classify and security may set on_error; export and preview may set
  // neither on_error nor sync.
  if (OneOf(id, {"builtin.text", "builtin.classify", "builtin.security", "builtin.export", "builtin.preview"})) {
    if (in.sync.IsSet()) return Err(fmt::format("plugins.instances.{}: this plugin has no sync settings", q));
    if (OneOf(id, {"builtin.export", "builtin.preview"}) && !in.on_error.empty()) {
      return Err(fmt::format("plugins.instances.{}: this plugin is not a processor", q));
    }
    return Ok();
  }
  // The reverse of the processors above: sync settings pass and on_error is refused.
  if (id == "builtin.nettrell") {
    if (!in.on_error.empty()) return Err(fmt::format("plugins.instances.{}: a sync backend is not a processor", q));
    return Ok();
  }
  if (!DormantExternalPlugin(id, in)) return Err(fmt::format("plugins.instances: {} is not an enabled plugin", q));
  return Ok();
}

// Tests emptiness, length and repeats but not the form of an id, so "x" passes here although
// ValidPluginID refuses it. The views in `seen` point into `list`, which outlives them.
Status ValidatePluginList(const std::vector<std::string>& list) {
  std::set<std::string_view> seen;
  for (const auto& id : list) {
    if (id.empty() || id.size() > 128 || !seen.insert(id).second) {
      return Err("plugin list: ids must be non-empty and unique");
    }
  }
  return Ok();
}

}  // namespace

void SetShortcutsCheck(ShortcutsCheck check) { g_shortcuts_check.store(check); }

bool ValidPluginID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  size_t parts = 0;
  size_t i = 0;
  // Runs while i <= size, not <, so that a trailing dot is seen as an empty last part. For "a.", i
  // becomes 2, the size, and the empty part is refused. For "a.b" the second round sets i to 4 and
  // ends the loop with two parts.
  while (i <= id.size()) {
    size_t j = id.find('.', i);
    if (j == std::string_view::npos) j = id.size();
    std::string_view part = id.substr(i, j - i);
    if (part.empty() || !(part[0] >= 'a' && part[0] <= 'z')) return false;
    for (char ch : part.substr(1)) {
      // '_' and '-' are allowed only after the first dot: "acme.my-tool" passes and "my-acme.tool"
      // does not.
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || (parts > 0 && (ch == '_' || ch == '-'));
      if (!ok) return false;
    }
    ++parts;
    i = j + 1;
  }
  return parts >= 2;
}

// Splits host from port, then compares the host with a closed list; no name is looked up.
// "[::1]:8080" gives host "::1" and port "8080", while "::1:8080" is refused because its host part
// holds a colon without brackets.
Status ValidateListen(std::string_view listen) {
  const auto host_msg = [] { return Err("external_api.listen: use 127.0.0.1, localhost, [::1], or 0.0.0.0 with a port"); };
  std::string_view host;
  std::string_view port;
  if (listen.starts_with("[")) {
    auto close = listen.find(']');
    // The bound on close + 1 must come before the read of that character: "[::1]" ends at the
    // bracket and has no port.
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') return host_msg();
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return host_msg();  // brackets only around IPv6
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return host_msg();
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return host_msg();  // IPv6 needs brackets
  }
  // A stray bracket, as in "localhost:[80]", is reported as a bad address rather than as a bad
  // port.
  if (port.find_first_of("[]") != std::string_view::npos) return host_msg();
  if (!OneOf(host, {"127.0.0.1", "::1", "localhost", "0.0.0.0"})) return host_msg();
  const bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // `digits` is tested first, so port[0] is not read on an empty port and std::stoi gets one to
  // five digits, which it can neither reject nor overflow on. The '0' test refuses port 0 as well
  // as forms like "080".
  if (!digits || port[0] == '0' || std::stoi(std::string(port)) > 65535) {
    return Err("external_api.listen: use a decimal port from 1 to 65535");
  }
  return Ok();
}

// Accepts up to four modifiers and one final key, joined by '+', without regard to case. An empty
// string is valid and means no shortcut is set; a key without modifiers is valid too.
bool ValidCueShortcut(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() > 64) return false;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (true) {
    size_t j = s.find('+', i);
    // Two '+' in a row or one at the end yield an empty part, which `trimmed` refuses below, so
    // "Ctrl++" is not a way to name the plus key.
    parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.empty() || parts.size() > 5) return false;
  auto trimmed = [](std::string_view p) { return !p.empty() && !IsSpace(p.front()) && !IsSpace(p.back()); };
  // Holds what each modifier means rather than how it is spelled, so "Ctrl+Control+K" is refused
  // as a repeat: both spellings insert "ctrl".
  std::set<std::string> meanings;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!trimmed(parts[k])) return false;
    const std::string m = Lower(parts[k]);
    std::string meaning;
    if (m == "alt" || m == "option") {
      meaning = "alt";
    } else if (m == "ctrl" || m == "control") {
      meaning = "ctrl";
    } else if (m == "shift") {
      meaning = "shift";
    } else if (OneOf(m, {"meta", "cmd", "mod", "win", "super", "cmdorctrl"})) {
      meaning = "meta";
    } else {
      return false;
    }
    if (!meanings.insert(meaning).second) return false;
  }
  std::string_view key = parts.back();
  if (!trimmed(key)) return false;
  // Limits the key to printable ASCII without the space; the space bar has to be written as
  // "space".
  for (char c : key) {
    if (c < '!' || c > '~') return false;
  }
  const std::string k = Lower(key);
  if (k.size() == 1) {
    char c = k[0];
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("',-./;=[\\]`").find(c) != std::string_view::npos;
  }
  // Compared after lower-casing, so "PageUp" matches "pageup". New entries must be written in
  // lower case or they can never match.
  static const std::set<std::string, std::less<>> kNames = {
      "enter",     "escape",      "backspace", "tab",        "space",    "delete",     "insert",
      "home",      "end",         "pageup",    "pagedown",   "arrowleft", "arrowright", "arrowup",
      "arrowdown", "minus",       "equal",     "comma",      "period",   "slash",      "semicolon",
      "quote",     "bracketleft", "bracketright", "backslash", "backquote", "f1", "f2", "f3", "f4", "f5",
      "f6",        "f7",          "f8",        "f9",         "f10",      "f11",        "f12"};
  return kNames.contains(k);
}

// An empty string is valid and means no mirror is set. Otherwise the URL needs a host and may
// carry no user info, query or fragment.
bool ValidPluginMirrorURL(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() > 256 || IsSpace(s.front()) || IsSpace(s.back())) return false;
  // The explicit length 5 keeps the NUL in the set; built from the literal alone, the view would
  // end before it. This also catches white space inside the URL, which the test of the two ends
  // does not.
  if (s.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) return false;
  auto u = urlparse::Parse(s);
  if (!u || u->Hostname().empty() || u->has_userinfo || u->has_query || u->has_fragment) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && OneOf(u->Hostname(), {"127.0.0.1", "localhost", "::1"});
}

Status Validate(const Config& c) {
  const Desktop& d = c.desktop;
  if (auto st = ValidateListen(c.external_api.listen); !st) return st;
  // Where the list holds "", as for language, an unset value passes. The lists for color_mode,
  // tray_icon, update_channel and mode do not, so those fields must already hold a value when
  // Validate runs.
  if (!OneOf(d.color_mode, {"system", "light", "dark"})) return Err("desktop.color_mode: must be system, light or dark");
  if (!OneOf(d.language, {"", "ja", "ru", "de", "en", "pt-BR", "zh-CN"})) return Err("desktop.language: unsupported language");
  if (d.tag_colors.size() > 4096) return Err("desktop.tag_colors: at most 4096 overrides");
  for (const auto& [k, v] : d.tag_colors) {
    if (!ValidTagID(k)) return Err("desktop.tag_colors: invalid tag identifier");
    if (!ValidColor(v)) return Err("desktop.tag_colors: invalid color");
  }
  if (d.tag_sidebar.size() > 4096) return Err("desktop.tag_sidebar: at most 4096 overrides");
  for (const auto& [k, v] : d.tag_sidebar) {
    if (!ValidTagID(k)) return Err("desktop.tag_sidebar: invalid tag identifier");
  }
  if (!OneOf(d.quick_panel_double_tap, {"", "alt", "meta", "control"})) {
    return Err("desktop.quick_panel_double_tap: unsupported modifier");
  }
  if (!d.shortcuts.empty()) {
    // Loaded once into a local, so the pointer tested for null is the pointer called.
    ShortcutsCheck check = g_shortcuts_check.load();
    Status st = check ? check(d.shortcuts, d.QuickPanelShortcutForPlatform())
                      : Fail(Error::New("key-binding catalogue unavailable"));
    if (!st) return Err("desktop.shortcuts: " + st.error().Text());
  }
  // Compared exactly, case included: "ctrl+`" is refused here, although the cue shortcut further
  // down ignores case.
  if (!OneOf(d.quick_panel_shortcut, {"", "Win+V", "Ctrl+`", "Cmd+Ctrl+V", "Ctrl+Alt+V", "CmdOrCtrl+Shift+Space"})) {
    return Err("desktop.quick_panel_shortcut: unsupported shortcut");
  }
  if (!OneOf(d.quick_panel_position, {"", "center", "cursor", "caret"})) {
    return Err("desktop.quick_panel_position: must be \"center\", \"cursor\" or \"caret\"");
  }
  if (!OneOf(d.stack.display_mode, {"", "cursor", "cue"})) {
    return Err("desktop.stack.display_mode: must be \"cursor\" or \"cue\"");
  }
  if (!OneOf(d.tray_icon, {"cat", "amber-tabby", "tuxedo-one-bit", "pastel-calico", "voxel-siamese", "mint-lcd",
                           "violet-arcade", "moon-dither", "tin-robot", "golden-shaded", "glyph"})) {
    return Err("desktop.tray_icon: unsupported style " + Quote(d.tray_icon));
  }
  if (!OneOf(d.update_channel, {"stable", "alpha"})) return Err("desktop.update_channel: must be \"stable\" or \"alpha\"");
  if (!OneOf(d.mode, {"normal", "lightweight"})) return Err("desktop.mode: must be \"normal\" or \"lightweight\"");
  // 0 means "the default" here exactly as DurationOrDefault reads it.
  if (d.cue.duration_ms != 0 && (d.cue.duration_ms < kCueMinDurationMS || d.cue.duration_ms > kCueMaxDurationMS)) {
    return Err(fmt::format("desktop.cue.duration_ms: must be between {} and {}", kCueMinDurationMS, kCueMaxDurationMS));
  }
  if (!ValidCueShortcut(d.cue.shortcut)) return Err("desktop.cue.shortcut: invalid shortcut");
  if (auto st = observability::Validate({c.logging, c.telemetry}); !st) return st;
  if (!c.storage.inbox.empty() && !c.storage.inbox.starts_with("/")) return Err("storage.inbox: must be an absolute path");
  if (!OneOf(c.plugins.on_error, {"", "continue", "block_sync"})) {
    return Err("plugins.on_error: must be \"continue\" or \"block_sync\"");
  }
  if (!ValidPluginMirrorURL(c.plugins.mirror_url)) {
    return Err("plugins.mirror_url: must be an https URL without credentials, query or fragment");
  }
  if (auto r = ntlnet::ValidateDERPMapURL(c.sync.derp_map_url); !r) return Err("sync.derp_map_url: " + r.error().Text());
  // Worked out once from the whole Config and passed to each ValidateInstance call, so all
  // instances are judged against the same list.
  const std::vector<std::string> external = ExternalPlugins(c);
  for (const auto& [id, in] : c.plugins.instances) {
    if (auto st = ValidateInstance(c, id, in, external); !st) return st;
  }
  if (auto st = ValidatePluginList(c.plugins.lua); !st) return st;
  if (auto st = ValidatePluginList(c.plugins.order); !st) return st;
  // Both limits are inclusive, and 0 passes for max_items and retention_days alike.
  if (c.history.max_items < 0 || c.history.max_items > 1000000) return Err("history.max_items: must be between 0 and 1000000");
  if (c.history.retention_days < 0 || c.history.retention_days > 36500) {
    return Err("history.retention_days: must be between 0 and 36500");
  }
  return Settings(c).Validate();
}

// The caller must look at the Status before using the Config. An error in the identity or a taken
// id returns `c` unchanged, but a failure of the final check returns the extended copy.
std::pair<Config, Status> AddBackendInstance(const Config& c, std::string_view implementation, std::string_view id) {
  if (!ValidPluginID(id) || !ValidPluginID(implementation) || id.starts_with("builtin.") ||
      implementation.starts_with("builtin.") || id == implementation) {
    return {c, Err("invalid backend instance identity")};
  }
  const auto external = ExternalPlugins(c);
  // An id can be taken without an entry in instances, so the external list is searched as well.
  if (c.plugins.instances.Contains(id) || Contains(external, id)) return {c, Err("backend instance ID already exists")};
  Config out = c;
  Instance in;
  in.implementation = std::string(implementation);
  in.enabled = false;
  out.plugins.instances.Append(std::string(id), std::move(in));
  out.plugins.order.emplace_back(id);
  // Checks the whole copy, not just the new entry, so an older error in `c` fails the call too. It
  // also refuses an id that is listed in plugins.lua or already stands in plugins.order.
  Status st = Validate(out);
  return {std::move(out), std::move(st)};
}

}  // namespace kivo::localconfig
