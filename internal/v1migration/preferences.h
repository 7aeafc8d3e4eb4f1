// The earlier version's preferences, tag colours and sidebar pins written
// into the new profile's config.toml.
//
// ReadLegacyPreferences reads "settings.json" and "desktop-settings.json" of
// the earlier profile; ImportPreferences writes what the target's
// configuration does not have yet (never overwriting a key that is there),
// under the configuration manager's revision check, then reads the file
// back and checks the colours. Every outcome is a count in the report;
// nothing here ends a run. The document is rewritten whole from its decoded
// tree, so its comments are not kept.
//
// Thread-safety: runs on the run's thread; the manager's write lock keeps
// other writers' changes from being overwritten.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/runtime/context.h"
#include "internal/v1migration/records.h"

namespace kivo::v1migration {

inline constexpr size_t kMaxPreferenceFileBytes = 1u << 20;

struct LegacyPreferences {
  std::string theme;
  std::string device_name;
  std::optional<bool> analytics;
  std::map<std::string, bool> sidebar;  // filled by the run from the tag layout
  std::optional<bool> favorites_exclusion;
};

LegacyPreferences ReadLegacyPreferences(const std::string& root, bool favorite_column, Report& report);

void ImportPreferences(const runtime::Context& ctx, const std::string& target,
                       const std::map<std::string, std::string>& colors, Report& report,
                       const LegacyPreferences& prefs);

}  // namespace kivo::v1migration
