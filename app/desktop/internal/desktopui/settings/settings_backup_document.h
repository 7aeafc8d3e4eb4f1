// The portable preferences backup: a small JSON file that carries 25
// allow-listed preferences from one device's configuration to another.
//
//   {
//     "format": "kivo-portable-preferences",
//     "version": 2,
//     "preferences": { "desktop.language": "en", ... "storage.max_bytes": 0 }
//   }
//
// Every document written is version 2, with every key (false, 0 and "" as
// well), two-space indentation, one line feed at the end and fewer than
// 262,144 bytes. Version 1 (the 22 common keys and four older sizes) is
// still read and converted. Nothing that belongs to one device, is secret,
// or names local paths or system registrations is carried, and an import
// leaves it alone.
//
// The reader takes a document only as a whole: a wrong format or version,
// an unknown, missing, misspelt or null key, a value of the wrong type or
// trailing content refuses all of it. Outer members match without regard
// to case; preference keys must be spelt exactly. A repeated member is
// refused as invalid: the file is ambiguous, and the project's one strict
// reader takes no repeated keys.
//
// Thread-safety: pure functions over values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

inline constexpr std::string_view kBackupFormat = "kivo-portable-preferences";
inline constexpr size_t kMaxBackupBytes = 262144;

// The 25 portable preferences in written order, as an ordered JSON object
// from dotted configuration path to value (booleans, strings, integers).
using portableSettings = nlohmann::ordered_json;

struct portableSettingKey {
  std::string_view key;
  std::string_view label;  // source text, translated when shown
};
// The version-2 keys in written order with their labels.
const std::vector<portableSettingKey>& portableSettingKeys();
// The label of a version-2 key; empty for another key.
std::string_view portableSettingLabel(std::string_view key);

// The projection of a configuration onto the 25 keys, and its mirror: a
// copy of `c` with exactly those keys replaced.
portableSettings portableSettingsFrom(const localconfig::Config& c);
localconfig::Config applyPortableSettings(const portableSettings& p, const localconfig::Config& c);

// The export text of a configuration ("settings are invalid", "cannot
// encode portable settings").
Result<std::string> encodePortableSettings(const localconfig::Config& c);

// The outer document as read (members matched without regard to case).
struct settingsBackupDocument {
  std::string Format;
  int64_t Version = 0;
  nlohmann::json Preferences;  // null when absent
};
// "invalid settings backup", "settings backup has trailing content".
Result<settingsBackupDocument> decodeBackupDocument(std::string_view bytes);
// The preferences of either version in version-2 form; `current` gives
// what version 1 lacks ("unsupported settings backup", "invalid settings
// backup", "settings backup is incomplete", "settings backup values are
// invalid").
Result<portableSettings> portablePreferences(const settingsBackupDocument& doc, const localconfig::Config& current);

}  // namespace kivo::desktopui
