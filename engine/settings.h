// The user's settings document.
//
// Settings travel as JSON in the engine state and in settings updates and
// are checked by one function, Validate, whatever their source. The record
// here is a plain value: the engine keeps one under its main mutex and hands
// out deep copies. The relay access key is a secret: it is never written to
// JSON, and copies handed out carry only `has_access_key`.
//
// Field names follow the JSON keys. A value-initialised Settings{} is the
// "zero record" (IsZero), which construction replaces with DefaultSettings().
//
// JSON: keys are written in the order of the fields below (the backend
// policies, a map, sorted by identifier); every key is always written, except
// "sync"."relay"."url" (left out when empty), "has_access_key" (left out
// when false) and "max_bytes" (left out when 0). Reading starts from the
// zero record: a missing member keeps its zero value, members of a wrong
// type are refused, unknown members are ignored, and the access key is never
// read from JSON.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/errors.h"

namespace kivo::engine {

inline constexpr int64_t kGiB = int64_t{1} << 30;
inline constexpr int64_t kMiB = int64_t{1} << 20;

// Bounds checked by Validate.
inline constexpr int64_t kDefaultStorageMaxBytes = 4 * kGiB;
inline constexpr int64_t kMinStorageMaxBytes = 1 * kGiB;
inline constexpr int64_t kMaxStorageMaxBytes = 8 * kGiB;
inline constexpr int64_t kMaxRetentionDays = 36500;
inline constexpr int64_t kMaxHistoryItems = 1000000;
inline constexpr int64_t kMaxCrossNetworkFileBytes = 100 * kMiB;
inline constexpr int64_t kMaxRelayBytes = 100 * kMiB;
inline constexpr size_t kMaxDeviceNameBytes = 64;
inline constexpr size_t kMaxRelayAccessKeyBytes = 512;
inline constexpr int64_t kMaxAutoFileBytes = 4 * kGiB;
inline constexpr int64_t kMaxFileBytesLimit = 4 * kGiB;
inline constexpr int64_t kMaxTotalBytesLimit = 4 * kGiB;

struct StorageSettings {
  int64_t max_bytes = 0;  // "max_bytes"
  bool operator==(const StorageSettings&) const = default;
};

// What the history clean-up removes on its own.
struct HistoryCleanupSettings {
  bool auto_cleanup = false;               // "auto_cleanup"
  int64_t retention_days = 0;              // "retention_days"
  int64_t max_items = 0;                   // "max_items"; 0: no count limit
  std::vector<std::string> excluded_tags;  // "excluded_tags": items kept regardless
  bool operator==(const HistoryCleanupSettings&) const = default;
};

struct FileCacheSettings {
  int64_t max_bytes = 0;  // "max_bytes"
  bool operator==(const FileCacheSettings&) const = default;
};

struct Limits {
  int64_t max_file_bytes = 0;   // "max_file_bytes"; 0: no separate per-file limit
  int64_t max_total_bytes = 0;  // "max_total_bytes"
  bool operator==(const Limits&) const = default;
};

struct LanDirectSettings {
  bool enabled = false;  // "enabled"
  bool operator==(const LanDirectSettings&) const = default;
};

struct DirectorySyncSettings {
  bool automatic = false;  // "automatic"
  bool operator==(const DirectorySyncSettings&) const = default;
};

struct RelaySyncSettings {
  bool enabled = false;         // "enabled"
  std::string url;              // "url", left out when empty
  std::string access_key;       // never written or read as JSON
  bool has_access_key = false;  // "has_access_key", output only, left out when false
  int64_t max_bytes = 0;        // "max_bytes", left out when 0
  bool operator==(const RelaySyncSettings&) const = default;
};

struct SyncSettings {
  int64_t cross_network_file_max_bytes = 0;  // "cross_network_file_max_bytes"
  LanDirectSettings lan_direct;              // "lan_direct"
  DirectorySyncSettings directories;         // "directories"
  RelaySyncSettings relay;                   // "relay"
  bool enabled = false;                      // "enabled": the sync switch
  bool automatic = false;                    // "automatic"
  bool on_restore = false;                   // "on_restore"
  bool files = false;                        // "files"
  bool introductions = false;                // "introductions"
  bool operator==(const SyncSettings&) const = default;
};

// Which content types one sync backend may carry.
struct BackendSyncPolicy {
  bool text = false;                // "text"
  bool images = false;              // "images"
  bool files = false;               // "files"
  int64_t auto_file_max_bytes = 0;  // "auto_file_max_bytes"
  bool operator==(const BackendSyncPolicy&) const = default;
};

// The policy a known backend gets when the settings name none for it.
BackendSyncPolicy DefaultBackendPolicy();

struct Settings {
  StorageSettings storage;          // "storage"
  HistoryCleanupSettings history;   // "history"
  FileCacheSettings file_cache;     // "file_cache"
  std::string device_name;          // "device_name"
  std::string rendezvous_url;       // "rendezvous_url"
  Limits limits;                    // "limits"
  SyncSettings sync;                // "sync"
  // "backend_policies": sync backend (plug-in) id to its policy.
  std::map<std::string, BackendSyncPolicy> backend_policies;

  // Field by field, maps by content (the access key included).
  bool operator==(const Settings&) const = default;

  // True for the zero record (every field at its zero value, no tags, no
  // policies).
  bool IsZero() const;

  // No error for a valid document, else the "invalid_argument" error of the
  // first fault. Never changes the document.
  Status Validate() const;

  // A copy fit to hand out: the access key removed and `has_access_key`
  // telling whether one is configured.
  Settings Redacted() const;
};

// The default settings document (backend policies empty: they are completed
// when the engine knows its sync backends).
Settings DefaultSettings();

// The same check as Settings::Validate.
inline Status ValidateSettings(const Settings& s) { return s.Validate(); }

// The form in which accepted settings are stored: a storage limit of 0
// becomes 4 GiB, the device name loses surrounding white space, the
// rendezvous URL every trailing "/", and the excluded tags are normalised
// (NormalizeTags; its error is returned). Call after Validate.
Result<Settings> NormalizeSettings(Settings s);

// The settings with their revision ("revision" is a decimal string in JSON).
struct SettingsState {
  uint64_t revision = 0;  // "revision"
  Settings value;         // "value"
  bool operator==(const SettingsState&) const = default;
};

nlohmann::ordered_json SettingsToJson(const Settings& s);
Result<Settings> SettingsFromJson(const nlohmann::json& j);
nlohmann::ordered_json BackendSyncPolicyToJson(const BackendSyncPolicy& p);
Result<BackendSyncPolicy> BackendSyncPolicyFromJson(const nlohmann::json& j);
nlohmann::ordered_json SettingsStateToJson(const SettingsState& s);
Result<SettingsState> SettingsStateFromJson(const nlohmann::json& j);

}  // namespace kivo::engine
