/*
 * Works out which directory holds the program's configuration, socket and Lua files, and lists the
 * profiles beside it. ResolveDir makes the choice from the explicit profile, the environment and
 * the portable marker. The other functions build on it in two families: Dir, Config, Socket and
 * LuaDir prepare the directory first, while CanonicalDir, ResolveConfig and ResolveSocket only
 * compute paths. The explicit profile and the test overrides are process-wide, so SetProfile has
 * to run before paths are asked for.
 */
#include "internal/localpaths/localpaths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/textutil/quote.h"
#include "internal/textutil/utf8.h"

namespace kivo::localpaths {
namespace {

base::SharedMutex g_profile_mu;
// Empty means no profile was chosen explicitly, and the environment decides.
std::string g_profile GUARDED_BY(g_profile_mu);

// -1: follow kReleaseVersion; 0/1: forced by a test.
std::atomic<int> g_dev_override{-1};

base::Mutex g_exe_mu;
std::optional<std::string> g_exe_override GUARDED_BY(g_exe_mu);

// An unset variable and an empty one look the same to the callers.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

using textutil::TrimSpace;
using textutil::Quote;

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Lexical cleaning of an absolute path: collapses "//", removes "." and
// resolves ".." against the preceding component.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the part before it; at the root there is nothing to remove and it is dropped,
      // while a relative path keeps it. "/a/../../b" becomes "/b", and "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// An absolute `b` does not replace `a`: Join("/x", "/y") is "/x/y".
std::string Join(std::string_view a, std::string_view b) {
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// Works on the text of the path, so it need not exist and symlinks stay unresolved.
Result<std::string> MakeAbsolute(const std::string& p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(fsutil::ErrnoError("getwd", errno));
  return CleanPath(std::string(buf) + "/" + p);
}

bool IsDirFollow(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path that cannot be resolved, such as a directory not yet created, is used as it stands
// instead of failing.
std::string ResolvedOrSelf(const std::string& p) {
  auto r = EvalSymlinks(p);
  return r ? *r : p;
}

// In a release build "work" gives "kivo-work", in a development build "kivo-development-work"; ""
// and "default" give the bare base name.
Result<std::string> ProfileDirFor(std::string_view name) {
  if (auto st = ValidateProfileName(name); !st) return Fail(st.error());
  auto cfg = UserConfigDir();
  if (!cfg) return Fail(cfg.error());
  if (name.empty() || name == "default") return Join(*cfg, BaseDirName());
  return Join(*cfg, BaseDirName() + "-" + std::string(name));
}

Result<std::string> ExecutablePath() {
  {
    base::MutexLock lock(g_exe_mu);
    if (g_exe_override) return EvalSymlinks(*g_exe_override);
  }
  // On Linux this link leads to the running binary, so a start through a symlink still yields the
  // directory of the real file, where ResolveDir looks for the marker.
  return EvalSymlinks("/proc/self/exe");
}

std::string DirName(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

bool IsDevelopmentBuild() {
  int o = g_dev_override.load();
  if (o >= 0) return o == 1;
  return kReleaseVersion == "dev";
}

std::string BaseDirName() { return IsDevelopmentBuild() ? "kivo-development" : "kivo"; }

Status ValidateProfileName(std::string_view name) {
  if (name.empty() || name == "default") return Ok();
  // The name becomes part of a directory name. Slashes are refused by the loop below, and ".x" and
  // "a..b" here. The empty name has already returned, so front() has a character to read.
  bool ok = name.size() <= 32 && IsAsciiAlnum(name.front()) && name.find("..") == std::string_view::npos;
  for (char c : name) {
    if (!(IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-')) ok = false;
  }
  if (!ok) {
    return Fail(Error::New(fmt::format("invalid profile name {} (use 1-32 letters, digits, '.', '_' or '-')",
                                       Quote(name))));
  }
  // A release build would turn "development" into "kivo-development", the base directory of
  // development builds, and "development-x" into their profile x.
  if (!IsDevelopmentBuild() && (name == "development" || name.starts_with("development-"))) {
    return Fail(Error::New(fmt::format("profile name {} is reserved for development builds", Quote(name))));
  }
  return Ok();
}

// An empty name clears the choice. A refused name leaves the former profile in place.
Status SetProfile(std::string_view name) {
  if (!name.empty()) {
    if (auto st = ValidateProfileName(name); !st) return st;
  }
  base::WriterLock lock(g_profile_mu);
  g_profile = std::string(name);
  return Ok();
}

std::string ExplicitProfile() {
  base::ReaderLock lock(g_profile_mu);
  return g_profile;
}

// Keeps the precedence of ResolveDir, so a change to one belongs in the other. It reads no files
// and does not validate KIVO_PROFILE.
ActiveProfileInfo ActiveProfile() {
  if (std::string p = ExplicitProfile(); !p.empty()) return {p, false};
  if (!Getenv("KIVO_HOME").empty()) return {"custom", true};
  const std::string env = Getenv("KIVO_PROFILE");
  if (auto p = TrimSpace(env); !p.empty()) return {std::string(p), false};
  return {"default", false};
}

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail(Error::New("$HOME is not defined"));
  return home;
}

Result<std::string> UserConfigDir() {
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg.front() != '/') return Fail(Error::New("path in $XDG_CONFIG_HOME is relative"));
    return xdg;
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return Join(home, ".config");
}

// The first source that is set wins: explicit profile, KIVO_HOME, KIVO_PROFILE, then the marker
// beside the executable, then the default profile. An invalid name is an error and does not fall
// through to the next source.
Result<std::string> ResolveDir() {
  if (std::string p = ExplicitProfile(); !p.empty()) return ProfileDirFor(p);
  if (std::string home = Getenv("KIVO_HOME"); !home.empty()) return MakeAbsolute(home);
  const std::string env = Getenv("KIVO_PROFILE");
  if (auto p = TrimSpace(env); !p.empty()) return ProfileDirFor(p);

  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  const std::string exe_dir = DirName(*exe);
  const std::string marker = Join(exe_dir, kPortableMarker);
  struct stat st {};
  // lstat does not follow links, so a symlink as marker is refused below. Only ENOENT counts as
  // "no marker"; another error stops here, since going on could pick the wrong data directory.
  if (::lstat(marker.c_str(), &st) != 0) {
    if (errno == ENOENT) return ProfileDirFor("");
    return Fail(fsutil::ErrnoError("lstat " + marker, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("portable.dat must be a regular file"));
  return Join(exe_dir, "data");
}

Result<std::string> CanonicalDir() {
  auto dir = ResolveDir();
  if (!dir) return dir;
  return ResolvedOrSelf(*dir);
}

Result<std::string> Dir() {
  auto dir = ResolveDir();
  if (!dir) return dir;
  // Must come before EvalSymlinks, which fails on a path that does not exist.
  if (auto st = fsutil::EnsurePrivateDir(*dir); !st) return Fail(st.error());
  return EvalSymlinks(*dir);
}

namespace {
Result<std::string> Sub(std::string_view rel) {
  auto dir = Dir();
  if (!dir) return dir;
  return Join(*dir, rel);
}
}  // namespace

Result<std::string> Config() { return Sub(kConfigName); }

Result<std::string> ResolveConfig() {
  auto dir = CanonicalDir();
  if (!dir) return dir;
  return Join(*dir, kConfigName);
}

Result<std::string> Socket() {
  // An explicit profile overrides KIVO_SOCK; otherwise a process told to use one profile could
  // talk to the socket of another.
  if (ExplicitProfile().empty()) {
    if (std::string sock = Getenv("KIVO_SOCK"); !sock.empty()) return sock;
  }
  return Sub(kSocketName);
}

Result<std::string> ResolveSocket() {
  if (ExplicitProfile().empty()) {
    if (std::string sock = Getenv("KIVO_SOCK"); !sock.empty()) return sock;
  }
  auto dir = CanonicalDir();
  if (!dir) return dir;
  return Join(*dir, kSocketName);
}

Result<std::string> LuaDir() { return Sub(kLuaDirName); }

Result<std::string> V1DataDir() {
  auto home = HomeDir();
  if (!home) return home;
  std::string data = Getenv("XDG_DATA_HOME");
  if (data.empty()) data = Join(*home, ".local/share");
  return Join(data, kV1AppID);
}

nlohmann::json ProfileInfoToJson(const ProfileInfo& p) {
  return nlohmann::json{{"name", p.name},     {"directory", p.dir}, {"socket", p.socket},
                        {"default", p.is_default}, {"active", p.active}, {"exists", p.exists}};
}

Result<std::vector<ProfileInfo>> ListProfiles() {
  auto current = CanonicalDir();
  if (!current) return Fail(current.error());
  auto current_socket = ResolveSocket();
  if (!current_socket) return Fail(current_socket.error());
  auto cfg = UserConfigDir();
  if (!cfg) return Fail(cfg.error());

  auto row_for = [&](std::string name, const std::string& dir, bool is_default, bool exists) {
    ProfileInfo p;
    p.name = std::move(name);
    p.dir = dir;
    p.is_default = is_default;
    p.exists = exists;
    // Both sides went through the same symlink resolution, so a profile reached through a link
    // still counts as active.
    p.active = dir == *current;
    // The active row takes the resolved socket because KIVO_SOCK may have moved it out of the
    // directory.
    p.socket = p.active ? *current_socket : Join(dir, kSocketName);
    return p;
  };

  std::vector<ProfileInfo> rows;
  const std::string base = BaseDirName();
  const std::string default_raw = Join(*cfg, base);
  // Listed even when the directory is missing; `exists` tells the two cases apart.
  rows.push_back(row_for("default", ResolvedOrSelf(default_raw), true, IsDirFollow(default_raw)));

  std::vector<ProfileInfo> named;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(cfg->c_str()), ::closedir);
  if (!d) {
    // Without a configuration directory there are no named profiles, which is not an error.
    if (errno != ENOENT) return Fail(fsutil::ErrnoError("open " + *cfg, errno));
  } else {
    const std::string prefix = base + "-";
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call; the lstat in the body may have set it.
    for (errno = 0; dirent* e = ::readdir(d.get()); errno = 0) {
      std::string entry = e->d_name;
      if (!entry.starts_with(prefix)) continue;
      const std::string path = Join(*cfg, entry);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      std::string name = entry.substr(prefix.size());
      // A release build scanning for "kivo-" also meets "kivo-development"; the reserved-name rule
      // in ValidateProfileName drops it here.
      if (name.empty() || name == "default" || !ValidateProfileName(name)) continue;
      named.push_back(row_for(name, ResolvedOrSelf(path), false, true));
    }
    if (errno != 0) return Fail(fsutil::ErrnoError("read " + *cfg, errno));
  }
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  rows.insert(rows.end(), named.begin(), named.end());

  const bool any_active = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.active; });
  // Happens when the directory in use is not among the profiles, as with KIVO_HOME or a portable
  // installation; the extra row makes sure one row is active.
  if (!any_active) {
    ProfileInfo p;
    p.name = ActiveProfile().name;
    p.dir = *current;
    p.socket = *current_socket;
    p.active = true;
    p.exists = IsDirFollow(*current);
    rows.push_back(std::move(p));
  }
  return rows;
}

// Uses realpath, so every component must exist; the result is absolute and free of links.
Result<std::string> EvalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(fsutil::ErrnoError("lstat " + path, errno));
  return std::string(buf);
}

ScopedExecutablePath::ScopedExecutablePath(std::string path) {
  base::MutexLock lock(g_exe_mu);
  g_exe_override = std::move(path);
}
// Clears the override instead of restoring an earlier one, so these objects must not be nested.
ScopedExecutablePath::~ScopedExecutablePath() {
  base::MutexLock lock(g_exe_mu);
  g_exe_override.reset();
}

// Keeps the previous value and puts it back on destruction, so nested objects work if they end in
// reverse order.
ScopedDevelopmentBuild::ScopedDevelopmentBuild(bool dev) : previous_(g_dev_override.exchange(dev ? 1 : 0)) {}
ScopedDevelopmentBuild::~ScopedDevelopmentBuild() { g_dev_override.store(previous_); }

}  // namespace kivo::localpaths
