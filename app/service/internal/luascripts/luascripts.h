// The installer and manager of installable plug-ins, as the command line
// reaches it: the profile's local plug-in directory (plugins/lua), the
// plug-ins installed from repositories (the installation directory
// plugins/installed beside it, with its record installed.lock), scans,
// instance resolution, settings checks, uninstall and rollback.
//
// This build does not carry the installer: reading manifests, verifying
// installed versions and editing the installation record are its work.
// What is here is its interface with the least behaviour that is still
// true, never a made-up success:
//   - ValidID and ResolveInstance are the installer's plain rules and are
//     complete;
//   - Scan finds no usable plug-in. Every sub-directory of the plug-in
//     directory, and an installation record that exists, is reported
//     unusable with the kUnavailable error, so nothing present goes unsaid;
//     a missing directory is no error;
//   - RuntimeConfig answers kUnavailable;
//   - Uninstall and Rollback answer the installer's own refusals when the
//     installation record does not exist (nothing was ever installed:
//     "plugin is not installed from GitHub", "plugin has no previous
//     installation"), and kUnavailable when it does (it is not read here).
//
// Thread-safety: functions only; safe to call from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::luascripts {

// The refusals of everything that needs the installer itself are errors
// with the text given to Unavailable and, as their cause, this kind (reason
// "unsupported").
inline constexpr ErrorKind kUnavailable{"installer unavailable", "unsupported"};
inline constexpr char kNotInThisBuild[] = "the plug-in installer is not part of this build";
Error Unavailable(std::string text = kNotInThisBuild);

// At most 128 bytes, `^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)+$`, not "builtin.*".
bool ValidID(std::string_view id);

struct Manifest {
  std::string id;
  std::string version;
  std::string kind;  // "lua" or "go"
  std::vector<std::string> capabilities;
};

// One usable plug-in.
struct Script {
  std::string instance_id;  // set by ResolveInstance; empty: the implementation itself
  std::string dir;
  Manifest manifest;
  bool has_schema = false;  // the plug-in declares settings
  std::string commit;       // installed from a repository; empty for a local directory
};

struct ScanResult {
  std::map<std::string, Script> scripts;  // by plug-in id
  std::map<std::string, Error> errors;    // by plug-in id or by path
};

// The installation directory: "installed" beside the plug-in directory.
std::string InstallationDir(const std::string& lua_dir);

// Never fails as a whole.
ScanResult Scan(const std::string& lua_dir);

// The implementation's script labelled with the instance id.
Result<Script> ResolveInstance(const std::map<std::string, Script>& scripts, const std::string& implementation,
                               const std::string& instance);

// The configuration the plug-in starts with; the command line uses only the
// error (saved settings missing or invalid).
Status RuntimeConfig(const std::string& lua_dir, const Script& script);

// Removes `id` from the installation record after `before_remove` succeeded.
Status Uninstall(const std::string& lua_dir, const std::string& id, const std::function<Status()>& before_remove);

// Makes the recorded previous installation of `id` current.
Status Rollback(const std::string& lua_dir, const std::string& id);

}  // namespace kivo::luascripts
