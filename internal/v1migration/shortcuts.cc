/*
 * Reads keyboard shortcut settings from one of two JSON layouts and merges them into the desktop
 * section of a TOML configuration. ReadLegacyShortcuts turns the first file it finds into a Legacy
 * value; ImportShortcuts filters its bindings through the action catalogue, builds a candidate
 * Config and validates that before writing. The settings are held twice, as typed state for
 * checking and as the TOML tree that is written back, so a new imported setting has to reach both.
 */
#include "internal/v1migration/shortcuts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"
#include "internal/localconfig/validate.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

// Actions whose default chords may give way to imported ones. An id missing here keeps its
// defaults even if that makes the import fail validation.
constexpr std::string_view kDroppable[] = {
    "nav.allHistory",     "nav.favorites",        "nav.devices",        "nav.plugins",     "nav.audit",
    "clipboard.toggleLayout", "clipboard.editTags", "clipboard.actions", "clipboard.send", "quickPanel.favorite",
    "quickPanel.favoritesFilter", "quickPanel.actions", "quickPanel.clear"};
constexpr size_t kMaxFile = 1u << 20;

// An unset optional or an empty modifier means the old settings said nothing on that point, which
// differs from an empty binding object or a panel switched off.
struct Legacy {
  std::optional<nlohmann::json> bindings;  // object
  std::optional<bool> enabled;
  std::string modifier;
};

// Any stat error but ENOENT counts as existing, so an unreadable file leads to a read error
// instead of passing for absent settings.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// The first file that exists decides alone. The layouts are not merged, and the second is not
// consulted even when the first holds none of the wanted keys.
Result<Legacy> ReadLegacyShortcuts(const std::string& root) {
  struct Layout {
    const char *file, *bindings, *panel, *modifier;
  } layouts[] = {{"desktop-settings.json", "keyboardShortcuts", "quickPanel", "doubleTapModifier"},
                 {"settings.json", "keyboard_shortcuts", "quick_panel", "double_tap_modifier"}};
  for (const auto& l : layouts) {
    const std::string path = root + "/" + l.file;
    if (!Exists(path)) continue;
    auto data = ReadBounded(path, kMaxFile);
    if (!data) return Fail(Error::New("read v1 shortcut settings: " + data.error().Text()).WithCause(data.error()));
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
    // turns into an error.
    auto doc = nlohmann::json::parse(data->view(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Fail(Error::New("invalid v1 shortcut settings document"));
    Legacy out;
    if (auto b = doc.find(l.bindings); b != doc.end() && !b->is_null()) {
      if (!b->is_object()) return Fail(Error::New("invalid v1 shortcut settings"));
      out.bindings = *b;
    }
    if (auto q = doc.find(l.panel); q != doc.end() && !q->is_null()) {
      if (!q->is_object()) return Fail(Error::New("invalid v1 quick panel settings"));
      // A wrongly typed switch or modifier is ignored, whereas a wrongly typed section fails the
      // import.
      if (auto e = q->find("enabled"); e != q->end() && e->is_boolean()) out.enabled = e->get<bool>();
      if (auto m = q->find(l.modifier); m != q->end() && m->is_string()) out.modifier = m->get<std::string>();
    }
    return out;
  }
  return Legacy{};
}

const desktopkeys::Action* FindAction(std::string_view id) {
  for (const auto& a : desktopkeys::Catalogue()) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Compares the action's default chords with the chords set in the table, each side in its own
// scope. Ids outside the catalogue and empty chord lists can't collide.
bool CollidesWithExplicit(const desktopkeys::Action& action,
                          const localconfig::OrderedMap<std::vector<std::string>>& table) {
  for (const auto& [id, chords] : table) {
    const desktopkeys::Action* other = FindAction(id);
    if (other == nullptr) continue;
    for (const auto& d : action.defaults) {
      for (const auto& c : chords) {
        if (desktopkeys::Overlap(action.scope, desktopkeys::Physical(d), other->scope, desktopkeys::Physical(c))) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

Status ImportShortcuts(const std::string& root, const std::string& target, Report& report) {
  auto legacy = ReadLegacyShortcuts(root);
  if (!legacy) return Fail(legacy.error());
  if (!legacy->bindings && !legacy->enabled && legacy->modifier.empty()) return Ok();

  const std::string path = target + "/config.toml";
  auto mgr = localconfig::Manager::Open(path);
  if (!mgr) return Fail(mgr.error());
  // The revision in this snapshot goes back to Replace at the end, tying the write to the state
  // that was merged here.
  localconfig::State state = (*mgr)->State();
  auto result = state.config.desktop.shortcuts;
  auto bytes = ReadBounded(path, 64u << 20);
  if (!bytes) return Fail(bytes.error());
  auto parsed = toml::parse(std::string_view(bytes->view()));
  if (!parsed) return Fail(Error::New(std::string(parsed.error().description())));
  toml::table tree = std::move(parsed).table();
  const toml::table* desktop_in = tree["desktop"].as_table();
  const bool panel_shortcut_set = desktop_in != nullptr && desktop_in->contains("quick_panel_shortcut");

  nlohmann::json bindings = legacy->bindings.value_or(nlohmann::json::object());
  // A disabled panel is expressed as an empty chord list and overrides any chord the old bindings
  // gave it.
  if (legacy->enabled && !*legacy->enabled) bindings["global.toggleQuickPanel"] = nlohmann::json::array();
  std::vector<std::string> names;
  for (const auto& [k, v] : bindings.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  int64_t imported = 0;
  for (const auto& name : names) {
    // Ids the target already has are passed over without being counted as skipped. This also makes
    // a rerun import nothing.
    if (result.Contains(name) || (name == "global.toggleQuickPanel" && panel_shortcut_set)) continue;
    if (FindAction(name) == nullptr) {
      ++report.shortcuts_skipped;
      continue;
    }
    const nlohmann::json& v = bindings[name];
    if (v.is_null()) continue;
    std::vector<std::string> chords;
    if (v.is_string()) {
      chords.push_back(v.get<std::string>());
    } else if (v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); })) {
      for (const auto& e : v) chords.push_back(e.get<std::string>());
    } else {
      ++report.shortcuts_skipped;
      continue;
    }
    std::vector<std::string> kept;
    bool any = false;
    for (const auto& c : chords) {
      // Blank chords are dropped uncounted and leave any false, so a list of nothing but blanks is
      // imported as an empty one.
      if (c.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      any = true;
      auto n = desktopkeys::Normalize(c);
      if (!n || desktopkeys::Physical(*n).empty()) {
        ++report.shortcuts_skipped;
        continue;
      }
      if (std::find(kept.begin(), kept.end(), *n) == kept.end()) kept.push_back(*n);
    }
    // If every real chord was rejected, the action stays unset and keeps its defaults. Storing the
    // empty list would unbind it.
    if (any && kept.empty()) continue;
    // An empty list for the panel is accepted only if the panel was switched off; a blank binding
    // alone doesn't unbind it.
    if (name == "global.toggleQuickPanel" && kept.empty() && !(legacy->enabled && !*legacy->enabled)) continue;
    result.Set(name, kept);
    ++imported;
  }

  localconfig::Config candidate = state.config;
  candidate.desktop.shortcuts = result;
  const bool has_double_tap = desktop_in != nullptr && desktop_in->contains("quick_panel_double_tap");
  if (!has_double_tap && (legacy->modifier == "alt" || legacy->modifier == "meta" || legacy->modifier == "control")) {
    candidate.desktop.quick_panel_double_tap = legacy->modifier;
  }
  // Unbinding is tried only when the plain merge is invalid. The empty lists added in the loop
  // can't collide themselves, so the order of the ids doesn't affect the outcome.
  if (!localconfig::Validate(candidate)) {
    for (auto id : kDroppable) {
      if (result.Contains(id)) continue;
      const desktopkeys::Action* a = FindAction(id);
      if (a != nullptr && CollidesWithExplicit(*a, result)) result.Set(std::string(id), {});
    }
    candidate.desktop.shortcuts = result;
  }
  const bool modifier_changed = candidate.desktop.quick_panel_double_tap != state.config.desktop.quick_panel_double_tap;
  // Leaving before the second validation means a target that is invalid by itself is no error when
  // there is nothing to import.
  if (imported == 0 && !modifier_changed) return Ok();
  if (auto v = localconfig::Validate(candidate); !v) {
    return Fail(Error::New("migrate v1 shortcuts: " + v.error().Text()).WithCause(v.error()));
  }
  toml::table* desktop = tree["desktop"].as_table();
  if (desktop == nullptr) {
    tree.insert_or_assign("desktop", toml::table{});
    desktop = tree["desktop"].as_table();
  }
  if (imported > 0) {
    toml::table table;
    // The whole shortcuts table is replaced, so it must hold the target's own entries and the
    // unbound defaults as well as the imported ones.
    for (const auto& [id, chords] : result) {
      toml::array arr;
      for (const auto& c : chords) arr.push_back(c);
      table.insert_or_assign(id, std::move(arr));
    }
    desktop->insert_or_assign("shortcuts", std::move(table));
  }
  if (modifier_changed) desktop->insert_or_assign("quick_panel_double_tap", candidate.desktop.quick_panel_double_tap);
  auto replaced = (*mgr)->Replace(state.revision, localconfig::FormatToml(tree));
  if (!replaced) return Fail(replaced.error());
  // Set only once the write has succeeded, while shortcuts_skipped counts up during the merge and
  // keeps its value on failure.
  report.shortcuts_imported = imported;
  return Ok();
}

}  // namespace kivo::v1migration
