// Profiles and the paths inside them.
//
// Every program keeps its per-user state in one profile directory. This
// package decides which one: an explicit profile (the --profile option),
// KIVO_HOME, KIVO_PROFILE, a portable installation ("portable.dat" beside the
// executable) or the default profile, in that order. It also names the files
// inside a profile (control socket, config.toml, local Lua plug-ins), the
// earlier major version's data directory, and lists the profiles that exist.
//
// Only the explicit profile is process state; everything else is computed
// afresh from the environment and the file system on every call. Only Dir,
// Config, Socket (when KIVO_SOCK does not apply) and LuaDir create anything:
// the profile directory and its missing parents, mode 0700.
//
// Thread-safety: every function may be called from any thread. SetProfile
// takes the write side of a reader-writer lock; resolutions the read side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::localpaths {

// The release version this build carries. A build whose version is exactly
// "dev" is a development build with its own profile base name.
inline constexpr std::string_view kReleaseVersion = "2.4.0";

inline constexpr std::string_view kSocketName = "kivo.sock";
inline constexpr std::string_view kConfigName = "config.toml";
inline constexpr std::string_view kLuaDirName = "plugins/lua";
inline constexpr std::string_view kPortableMarker = "portable.dat";
inline constexpr std::string_view kV1AppID = "app.kivoria.desktop";

// Whether the running process acts as a development build. Defaults to
// kReleaseVersion == "dev"; tests switch it with ScopedDevelopmentBuild.
bool IsDevelopmentBuild();
// "kivo", or "kivo-development" in a development build.
std::string BaseDirName();

// Accepts "" and "default" (both the default profile) and names of 1 to 32
// ASCII letters, digits, '.', '_' or '-' starting with a letter or digit and
// without "..". Release builds reserve "development" and "development-*".
Status ValidateProfileName(std::string_view name);

// Stores a validated non-empty name as the explicit profile; "" clears it.
Status SetProfile(std::string_view name);
std::string ExplicitProfile();

struct ActiveProfileInfo {
  std::string name;
  bool custom = false;  // KIVO_HOME chose the directory
};
ActiveProfileInfo ActiveProfile();

// The profile directory, neither created nor resolved.
Result<std::string> ResolveDir();
// ResolveDir with symbolic links resolved; the unresolved path when
// resolution fails (the directory does not exist yet).
Result<std::string> CanonicalDir();
// ResolveDir, created with missing parents (0700), then links resolved.
Result<std::string> Dir();

// config.toml in Dir() (created).
Result<std::string> Config();
// config.toml in CanonicalDir(); creates nothing.
Result<std::string> ResolveConfig();
// The control socket: KIVO_SOCK when set and no explicit profile was given,
// else kivo.sock in Dir() (created).
Result<std::string> Socket();
// As Socket, from CanonicalDir and creating nothing.
Result<std::string> ResolveSocket();
// plugins/lua in Dir(); the profile directory is created, plugins/lua not.
Result<std::string> LuaDir();
// The earlier version's data directory; creates and checks nothing.
Result<std::string> V1DataDir();

// The user configuration directory: XDG_CONFIG_HOME (absolute) or
// $HOME/.config.
Result<std::string> UserConfigDir();
// The home directory ($HOME).
Result<std::string> HomeDir();

struct ProfileInfo {
  std::string name;       // "name"
  std::string dir;        // "directory"
  std::string socket;     // "socket"
  bool is_default = false;  // "default"
  bool active = false;    // "active"
  bool exists = false;    // "exists"
  bool operator==(const ProfileInfo&) const = default;
};
nlohmann::json ProfileInfoToJson(const ProfileInfo& p);

// The default profile, the named profiles (sorted by name) and, when none of
// them is the current one, a row for the current profile.
Result<std::vector<ProfileInfo>> ListProfiles();

// Resolves every symbolic link of `path`; fails when a component is missing.
Result<std::string> EvalSymlinks(const std::string& path);

// Test hook: the running executable's path is taken to be `path` while
// alive (portable mode looks beside it).
class ScopedExecutablePath {
 public:
  explicit ScopedExecutablePath(std::string path);
  ~ScopedExecutablePath();
  ScopedExecutablePath(const ScopedExecutablePath&) = delete;
  ScopedExecutablePath& operator=(const ScopedExecutablePath&) = delete;
};

// Test hook: acts as a development build (or not) while alive.
class ScopedDevelopmentBuild {
 public:
  explicit ScopedDevelopmentBuild(bool dev);
  ~ScopedDevelopmentBuild();
  ScopedDevelopmentBuild(const ScopedDevelopmentBuild&) = delete;
  ScopedDevelopmentBuild& operator=(const ScopedDevelopmentBuild&) = delete;

 private:
  int previous_;
};

}  // namespace kivo::localpaths
