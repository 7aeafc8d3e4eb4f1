// Which glyph colour stays visible on the desktop's panel. On KDE Plasma
// the panel's background comes from the Plasma theme and the KDE colour
// files; elsewhere GNOME's colour-scheme setting is asked through the
// `gsettings` program (up to 1 s). Every failure falls back to the next
// source and finally to the light glyph.
//
// The environment and the file reads are injected (LinuxDesktopEnv) so the
// detection runs over given variables and files in tests.
//
// Thread-safety: DetectGlyphColour blocks (files, a child process): call
// it off the UI loop. Everything else is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/trayicon/trayicon.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::trayicon {

inline constexpr size_t kThemeFileLimit = 1 << 20;  // KDE files above 1 MiB count as absent

// A parsed KDE configuration file: group -> key -> value. Nested group
// headers ("[plasmarc][Theme]") are joined with "/".
struct KConfig {
  std::map<std::string, std::map<std::string, std::string>> groups;
  std::optional<std::string> Value(std::string_view group, std::string_view key) const;
};
KConfig ParseKConfig(std::string_view text);

// Files from the most to the least important; Value is the first that has it.
struct KConfigCascade {
  std::vector<KConfig> files;
  std::optional<std::string> Value(std::string_view group, std::string_view key) const;
};

// (dark, readable) of a KDE colour: "#rrggbb", or "r,g,b" with an optional
// fourth (alpha) part. Dark when (11r + 16g + 5b) / 32 < 192.
std::optional<bool> KdeColourIsDark(std::string_view text);

// A theme, package or scheme name that is safe to join into a path.
bool KdeResourceName(std::string_view name);

// A regular file of at most 1 MiB, read whole.
base::Result<std::string> ReadLinuxThemeFile(const std::string& path);

struct LinuxDesktopEnv {
  std::function<std::string(const std::string&)> getenv;
  std::function<base::Result<std::string>(const std::string&)> readFile;
  // Runs `gsettings get <schema> <key>`: its trimmed output, "" on failure.
  std::function<std::string(const std::string& schema, const std::string& key)> gsetting;

  static LinuxDesktopEnv Process();  // the real environment, files and program

  bool IsKDE() const;
  std::vector<std::string> XdgDirs(const std::string& home_var, const std::string& home_default,
                                   const std::string& list_var, const std::string& list_default) const;
  std::vector<std::string> ConfigDirs() const;
  std::vector<std::string> DataDirs() const;
  KConfigCascade ConfigCascade(const std::string& name) const;
  std::optional<KConfig> DataConfig(const std::string& relative) const;
  // Every configuration directory's "plasmarc" and "kdeglobals", in order.
  std::vector<std::string> KdeConfigPaths() const;
};

// (dark) when the KDE panel's background could be read.
std::optional<bool> KdePanelIsDark(const LinuxDesktopEnv& env);

Rgba LinuxTrayPalette(const LinuxDesktopEnv& env);

// `gsettings get schema key` under a one-second limit; trimmed output or "".
std::string Gsetting(const std::string& schema, const std::string& key);

// LinuxTrayPalette over the process's environment.
Rgba DetectGlyphColour();

// One poll of the KDE files' status (never their contents): Tick is true
// when any file's existence, size or modification time changed since the
// last tick (or since construction). One thread.
class ThemeFiles {
 public:
  explicit ThemeFiles(const LinuxDesktopEnv& env);
  bool Tick();

  struct Fingerprint {
    std::string path;
    int64_t mtime = 0;  // nanoseconds since the epoch
    int64_t size = 0;
    bool exists = false;
    bool operator==(const Fingerprint&) const = default;
  };

 private:
  std::vector<std::string> paths_;
  std::vector<Fingerprint> last_;
};

// Plasma announces panel theme changes in no way the toolkit sees, so on
// KDE the files are polled (status only) every `interval`; a change of any
// file's existence, size or time calls `changed` from the watch's thread.
// Returns at once off KDE. Runs until `ctx` ends: call it on a thread the
// caller owns.
void WatchTheme(const runtime::Context& ctx, const LinuxDesktopEnv& env, const std::function<void()>& changed,
                std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace kivo::trayicon
