/*
 * Carries the old profile's settings into the new profile's config.toml in two passes. The first
 * pass decodes two JSON files into one LegacyPreferences, where the desktop file overrides the
 * general one and a document that cannot be decoded as a whole contributes nothing. The second
 * pass reads the target through the configuration manager, adds absent keys to a decoded TOML
 * tree, replaces the file under the revision it started from, and reads it back. Both passes
 * return nothing about failures to the caller except through the counters of the shared Report, so
 * a count has to be changed on each path that gives up.
 */
#include "internal/v1migration/preferences.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"
#include "internal/localconfig/parse.h"
#include "internal/v1migration/primitives.h"
#include "internal/v1migration/tag_layout.h"

namespace kivo::v1migration {
namespace {

// The file parsed, nullopt when absent; a fault counts one failure and the
// file is treated as absent.
std::optional<nlohmann::json> ReadPreferenceFile(const std::string& path, Report& report) {
  struct stat st {};
  // Absence is the normal case and is not counted. Another stat error falls through to
  // ReadBounded, whose failure is counted.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto data = ReadBounded(path, kMaxPreferenceFileBytes);
  if (!data) {
    ++report.preference_failures;
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value.
  auto j = nlohmann::json::parse(data->view(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ++report.preference_failures;
    return std::nullopt;
  }
  return j;
}

// A member of the wrong type makes the whole document fail to decode.
bool Member(const nlohmann::json& obj, const char* table, const char* key, nlohmann::json::value_t type,
            std::optional<nlohmann::json>& out) {
  auto t = obj.find(table);
  // An absent or null table or key counts as success and leaves out empty, so true means "nothing
  // wrong here", not "found". Callers have to test out.
  if (t == obj.end() || t->is_null()) return true;
  if (!t->is_object()) return false;
  auto v = t->find(key);
  if (v == t->end() || v->is_null()) return true;
  if (v->type() != type && !(type == nlohmann::json::value_t::number_integer && v->is_number_integer())) return false;
  out = *v;
  return true;
}

toml::table& TableAt(toml::table& root, std::string_view key) {
  auto* node = root.get(key);
  if (node == nullptr || !node->is_table()) {
    root.insert_or_assign(key, toml::table{});
    node = root.get(key);
  }
  return *node->as_table();
}

// Looks without creating tables, unlike TableAt, and is true for a value of whatever type at the
// end of the path.
bool Has(toml::table& root, std::initializer_list<std::string_view> path) {
  toml::node* n = &root;
  for (auto k : path) {
    if (!n->is_table()) return false;
    n = n->as_table()->get(k);
    if (n == nullptr) return false;
  }
  return true;
}

}  // namespace

LegacyPreferences ReadLegacyPreferences(const std::string& root, bool favorite_column, Report& report) {
  using T = nlohmann::json::value_t;
  LegacyPreferences p;
  std::optional<nlohmann::json> skip_pinned;
  bool settings_read = false;
  if (auto s = ReadPreferenceFile(root + "/settings.json", report)) {
    std::optional<nlohmann::json> name, theme, analytics, skip;
    // The members are decoded into temporaries first, so one bad type discards the whole file: a
    // numeric theme also drops a valid device name.
    if (Member(*s, "general", "device_name", T::string, name) && Member(*s, "general", "theme", T::string, theme) &&
        Member(*s, "general", "usage_analytics_enabled", T::boolean, analytics) &&
        Member(*s, "retention_policy", "skip_pinned", T::boolean, skip)) {
      settings_read = true;
      if (name) {
        std::string n = name->get<std::string>();
        auto b = n.find_first_not_of(" \t\r\n"), e = n.find_last_not_of(" \t\r\n");
        // Both ends are inclusive positions: "  laptop " gives b = 2 and e = 7, so 6 characters
        // are kept. A name of blanks alone becomes empty, which means no preference.
        p.device_name = b == std::string::npos ? "" : n.substr(b, e - b + 1);
      }
      if (theme) p.theme = theme->get<std::string>();
      if (analytics) p.analytics = analytics->get<bool>();
      skip_pinned = skip;
    } else {
      ++report.preference_failures;
    }
  }
  // Without the favourites column the preference stays unset and nothing is written for it. With
  // the column, favourites are excluded unless a settings file that decoded fully says skip_pinned
  // is false.
  if (favorite_column) p.favorites_exclusion = settings_read && skip_pinned ? skip_pinned->get<bool>() : true;
  // Read second so that its values replace those from settings.json; members it does not have
  // leave the earlier ones in place.
  if (auto d = ReadPreferenceFile(root + "/desktop-settings.json", report)) {
    std::optional<nlohmann::json> theme, analytics;
    auto version = d->find("version");
    if (version == d->end() || !version->is_number_integer() || version->get<int64_t>() != 1 ||
        !Member(*d, "general", "theme", T::string, theme) ||
        !Member(*d, "general", "usageAnalyticsEnabled", T::boolean, analytics)) {
      ++report.preference_failures;
    } else {
      if (theme) p.theme = theme->get<std::string>();
      if (analytics) p.analytics = analytics->get<bool>();
    }
  }
  // Checked after both files are merged, so an unknown theme in settings.json goes uncounted when
  // the desktop file replaces it with a known one.
  if (!p.theme.empty() && p.theme != "dark" && p.theme != "light" && p.theme != "system") {
    p.theme.clear();
    ++report.preference_failures;
  }
  // The limit counts bytes, not characters. The explicit length 3 keeps the NUL in the search set,
  // which a plain C string would end at.
  if (p.device_name.size() > 64 || p.device_name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    p.device_name.clear();
    ++report.preference_failures;
  }
  return p;
}

void ImportPreferences(const runtime::Context& ctx, const std::string& target,
                       const std::map<std::string, std::string>& colors, Report& report,
                       const LegacyPreferences& prefs) {
  const bool requested = !prefs.theme.empty() || !prefs.device_name.empty() || prefs.analytics ||
                         prefs.favorites_exclusion || !prefs.sidebar.empty();
  if (!requested && colors.empty()) return;
  // One fault counts once for each kind of work that was asked for, however many colours or
  // preferences it held up.
  auto step_failure = [&] {
    if (!colors.empty()) ++report.color_failures;
    if (requested) ++report.preference_failures;
  };
  const std::string path = target + "/config.toml";
  auto mgr = localconfig::Manager::Open(path);
  if (!mgr) return step_failure();
  localconfig::State state = (*mgr)->State();
  auto before = ReadBounded(path, 64u << 20);
  // The bytes parsed here must be the ones the manager's revision stands for; otherwise the edited
  // tree would be based on other content than the revision handed to Replace.
  if (!before || cryptoutil::Sha256Hex(before->span()) != state.revision) return step_failure();
  auto parsed = toml::parse(std::string_view(before->view()));
  if (!parsed) return step_failure();
  toml::table tree = std::move(parsed).table();

  std::map<std::string, std::string> expected;
  int64_t missing = 0;
  for (const auto& [tag, color] : colors) {
    std::string key = MigrationColorKey(tag);
    if (Has(tree, {"desktop", "tag_colors", key})) {
      ++report.colors_preserved;
      // The existing colour becomes the expected one, so the read-back also proves that a
      // preserved key was left unchanged.
      const std::string* have = state.config.desktop.tag_colors.Find(key);
      expected[key] = have ? *have : "";
    } else {
      TableAt(TableAt(tree, "desktop"), "tag_colors").insert_or_assign(key, color);
      ++missing;
      expected[key] = color;
    }
  }
  // Counted as missing up front and taken back after a successful Replace, so a cancelled or
  // refused write leaves these colours reported as missing.
  report.colors_missing += missing;
  int64_t written = 0;
  // Writes a value when its key is absent and counts it. An existing key is left alone whatever
  // its value, even if it differs from the old preference.
  auto set_absent = [&](std::initializer_list<std::string_view> where, std::string_view key, auto value) {
    toml::table* t = &tree;
    for (auto w : where) t = &TableAt(*t, w);
    if (t->get(key) != nullptr) return;
    t->insert_or_assign(key, std::move(value));
    ++written;
  };
  if (!prefs.theme.empty()) set_absent({"desktop"}, "color_mode", prefs.theme);
  if (!prefs.device_name.empty()) set_absent({}, "device_name", prefs.device_name);
  if (prefs.analytics) set_absent({"telemetry", "analytics"}, "enabled", *prefs.analytics);
  if (prefs.favorites_exclusion) {
    toml::array list;
    // A false preference still writes an empty list, which records the choice explicitly instead
    // of leaving the key out.
    if (*prefs.favorites_exclusion) list.push_back("favorite");
    set_absent({"history"}, "excluded_tags", std::move(list));
  }
  for (const auto& [tag, pinned] : prefs.sidebar) set_absent({"desktop", "tag_sidebar"}, MigrationColorKey(tag), pinned);

  // With nothing to add, the file is not replaced and the check below compares it with the bytes
  // read at the start.
  std::string wrote = std::string(before->view());
  if (missing > 0 || written > 0) {
    // The last point at which cancellation stops the step; once Replace has run, the result is
    // still verified.
    if (ctx.Done()) return step_failure();
    wrote = localconfig::FormatToml(tree);
    if (!(*mgr)->Replace(state.revision, wrote)) return step_failure();
    report.colors_imported += missing;
    report.colors_missing -= missing;
  }
  auto after = ReadBounded(path, 64u << 20);
  if (!after || after->view() != wrote) return step_failure();
  auto back = localconfig::ParseWithMeta(after->view());
  if (!back) return step_failure();
  // A wrong colour is counted on its own and does not stop the others from being checked.
  for (const auto& [key, want] : expected) {
    const std::string* got = back->config.desktop.tag_colors.Find(key);
    if (got != nullptr && *got == want) {
      ++report.colors_verified;
    } else {
      ++report.color_failures;
    }
  }
  // Added last, so preferences count as imported only when the written file has been read back and
  // parsed.
  report.preferences_imported += written;
}

}  // namespace kivo::v1migration
