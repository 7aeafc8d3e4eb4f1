// The record of config.toml: every table and key with its default.
//
// Each profile has one config.toml, shared by the service, the command line
// and the desktop program. `Config` models the whole file; reading a file
// decodes it over `Default()` (parse.h), so a key that is absent keeps its
// default. Optional switches (std::optional<bool>) stay absent until the
// user sets them and are read through the *OrDefault accessors.
//
// Free-form tables (desktop.tag_colors, desktop.tag_sidebar,
// desktop.shortcuts, plugins.instances, an instance's config) keep the
// order of the file (OrderedMap), so checks report the first bad entry in
// file order.
//
// An instance's `config` table holds arbitrary TOML values: it is kept as a
// toml++ table, shared and never changed once published.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "internal/localconfig/ordered_map.h"
#include "internal/observability/config.h"
#include "internal/plugins/builtinclassify/settings.h"
#include "internal/plugins/builtinpreview/settings.h"
#include "internal/plugins/builtinsecurity/settings.h"

namespace kivo::localconfig {

inline constexpr int64_t kKiB = int64_t{1} << 10;
inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kGiB = int64_t{1} << 30;

// The makers' plug-in mirror, used unless the user empties plugins.mirror_url.
inline constexpr std::string_view kOfficialPluginMirrorURL = "https://plugins.kivoria.app";

struct DesktopNotifications {
  std::optional<bool> enabled;         // "enabled"
  std::optional<bool> device_pairing;  // "device_pairing"
  bool operator==(const DesktopNotifications&) const = default;

  bool EnabledOrDefault() const { return enabled.value_or(true); }
  // Off whenever notifications as a whole are off.
  bool DevicePairingEnabled() const {
    if (enabled.has_value() && !*enabled) return false;
    return device_pairing.value_or(true);
  }
};

inline constexpr int64_t kCueMinDurationMS = 2000;
inline constexpr int64_t kCueMaxDurationMS = 15000;
inline constexpr int64_t kCueDefaultDurationMS = 5000;

struct DesktopCue {
  std::optional<bool> enabled;           // "enabled"
  int64_t duration_ms = 0;               // "duration_ms"
  std::string shortcut;                  // "shortcut"
  std::optional<bool> allow_local_copy;  // "allow_local_copy"
  bool operator==(const DesktopCue&) const = default;

  bool EnabledOrDefault() const { return enabled.value_or(true); }
  // The stored duration inside 2000..15000, else 5000. 0 (validation lets
  // it through as "the default") therefore also gives 5000.
  int64_t DurationOrDefault() const {
    return duration_ms >= kCueMinDurationMS && duration_ms <= kCueMaxDurationMS ? duration_ms
                                                                              : kCueDefaultDurationMS;
  }
  bool AllowLocalCopyOrDefault() const { return allow_local_copy.value_or(false); }
};

struct DesktopStack {
  std::string display_mode;             // "display_mode", left out when empty
  std::optional<bool> intercept_paste;  // "intercept_paste"
  bool operator==(const DesktopStack&) const = default;

  std::string DisplayModeOrDefault() const { return display_mode.empty() ? "cursor" : display_mode; }
  bool InterceptPasteOrDefault() const { return intercept_paste.value_or(true); }
};

struct DesktopQuickOpen {
  std::optional<bool> url;          // "url"
  std::optional<bool> reveal;       // "reveal"
  std::optional<bool> file;         // "file"
  std::optional<bool> app;          // "app"
  std::optional<bool> reveal_path;  // "reveal_path"
  std::optional<bool> email;        // "email"
  bool operator==(const DesktopQuickOpen&) const = default;

  bool URLOrDefault() const { return url.value_or(true); }
  bool RevealOrDefault() const { return reveal.value_or(true); }
  bool FileOrDefault() const { return file.value_or(true); }
  bool AppOrDefault() const { return app.value_or(false); }
  bool RevealPathOrDefault() const { return reveal_path.value_or(false); }
  bool EmailOrDefault() const { return email.value_or(false); }
};

struct Desktop {
  std::string color_mode;                          // "color_mode"
  std::string tray_icon;                           // "tray_icon"
  std::string update_channel;                      // "update_channel"
  OrderedMap<std::string> tag_colors;              // "tag_colors"
  OrderedMap<bool> tag_sidebar;                    // "tag_sidebar"
  std::string language;                            // "language"
  OrderedMap<std::vector<std::string>> shortcuts;  // "shortcuts"
  std::string quick_panel_double_tap;              // "quick_panel_double_tap"
  std::string quick_panel_shortcut;                // "quick_panel_shortcut"
  std::string quick_panel_position;                // "quick_panel_position"
  std::string mode;                                // "mode"
  bool launch_at_login = false;                    // "launch_at_login"
  bool start_in_background = false;                // "start_in_background"
  bool system_window_frame = false;                // "system_window_frame"
  DesktopNotifications notifications;              // "notifications"
  DesktopCue cue;                                  // "cue"
  DesktopStack stack;                              // "stack"
  DesktopQuickOpen quick_open;                     // "quick_open"
  bool operator==(const Desktop&) const = default;

  std::string QuickPanelPositionOrDefault() const {
    return quick_panel_position.empty() ? "center" : quick_panel_position;
  }
  // "Win+V" takes effect as "Ctrl+Alt+V".
  std::string QuickPanelShortcutForPlatform() const {
    return quick_panel_shortcut == "Win+V" ? "Ctrl+Alt+V" : quick_panel_shortcut;
  }
};

struct DirectorySync {
  bool automatic = false;  // "automatic"
  bool operator==(const DirectorySync&) const = default;
};

struct LanDirect {
  bool enabled = false;  // "enabled"
  bool operator==(const LanDirect&) const = default;
};

struct RelaySync {
  bool enabled = false;                // "enabled"
  std::string url;                     // "url"
  std::string access_key;              // "access_key": TOML only, never JSON
  bool access_key_set = false;         // JSON only
  bool env_access_key_set = false;     // JSON only
  std::optional<bool> official_mode;   // JSON only
  int64_t max_bytes = 0;               // "max_bytes"
  bool operator==(const RelaySync&) const = default;
};

struct Sync {
  DirectorySync directories;                 // "directories"
  RelaySync relay;                           // "relay"
  LanDirect lan_direct;                      // "lan_direct"
  int64_t cross_network_file_max_bytes = 0;  // "cross_network_file_max_bytes"
  bool automatic = false;                    // "automatic"
  bool on_restore = false;                   // "on_restore"
  bool files = false;                        // "files"
  bool enabled = false;                      // "enabled"
  bool introductions = false;                // "introductions"
  std::string derp_map_url;                  // "derp_map_url"
  bool operator==(const Sync&) const = default;
};

struct BackendSync {
  std::optional<bool> text;         // "text"
  std::optional<bool> images;       // "images"
  std::optional<bool> files;        // "files"
  int64_t auto_file_max_bytes = 0;  // "auto_file_max_bytes"
  bool operator==(const BackendSync&) const = default;

  // The table counts as set when any switch is present or the cap is not 0.
  bool IsSet() const { return text || images || files || auto_file_max_bytes != 0; }
};

using Table = std::shared_ptr<const toml::table>;

struct Instance {
  std::string implementation;                             // "implementation"
  std::optional<bool> enabled;                            // "enabled"
  BackendSync sync;                                       // "sync"
  std::string on_error;                                   // "on_error"
  Table config;                                           // "config"; null when absent
  std::vector<builtinclassify::Rule> rules;               // "rules"
  std::vector<std::string> disabled_default_tags;         // "disabled_default_tags"
  std::vector<std::string> enabled_optional_tags;         // "enabled_optional_tags"
  std::optional<builtinpreview::Settings> preview;        // "preview"
  std::optional<builtinsecurity::Settings> security;      // "security"
  std::optional<bool> cue_allow_local_copy;               // "cue_allow_local_copy"

  // Deep equality; the config tables compare by content.
  bool operator==(const Instance& o) const;
};

struct Plugins {
  OrderedMap<Instance> instances;  // "instances"
  std::vector<std::string> lua;    // "lua"
  std::vector<std::string> order;  // "order"
  std::string on_error;            // "on_error"
  std::string mirror_url;          // "mirror_url"
  bool operator==(const Plugins&) const = default;
};

struct History {
  bool auto_cleanup = false;               // "auto_cleanup"
  int64_t retention_days = 0;              // "retention_days"
  int64_t max_items = 0;                   // "max_items"
  std::vector<std::string> excluded_tags;  // "excluded_tags"
  bool operator==(const History&) const = default;
};

struct Storage {
  int64_t max_bytes = 0;  // "max_bytes"
  std::string inbox;      // "inbox"
  bool operator==(const Storage&) const = default;
};

struct ExternalAPI {
  bool enabled = false;      // "enabled"
  std::string listen;        // "listen"
  bool allow_read = false;   // "allow_read"
  bool allow_write = false;  // "allow_write"
  bool listening = false;    // JSON only
  std::string listen_error;  // JSON only
  std::string listen_warning;  // JSON only: the running API's warning (on every interface)
  bool operator==(const ExternalAPI&) const = default;
};

struct Config {
  Desktop desktop;                     // "desktop"
  observability::Logging logging;      // "logging"
  observability::Telemetry telemetry;  // "telemetry"
  std::string device_name;             // "device_name"
  std::string rendezvous_url;          // "rendezvous_url"
  Sync sync;                           // "sync"
  Plugins plugins;                     // "plugins"
  History history;                     // "history"
  Storage storage;                     // "storage"
  ExternalAPI external_api;            // "external_api"
  bool operator==(const Config&) const = default;
};

// Every default of the file; each call returns fresh lists.
Config Default();

}  // namespace kivo::localconfig
