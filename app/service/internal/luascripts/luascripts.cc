#include "app/service/internal/luascripts/luascripts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivo::luascripts {
namespace {

constexpr char kRecordName[] = "installed.lock";

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

bool HasCapability(const Script& s, std::string_view cap) {
  const auto& caps = s.manifest.capabilities;
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// Whether the installation record exists; an error when that cannot be
// told.
Result<bool> RecordExists(const std::string& lua_dir) {
  const std::string path = InstallationDir(lua_dir) + "/" + kRecordName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Error::New(fmt::format("stat {}: {}", path, std::strerror(errno))));
}

}  // namespace

Error Unavailable(std::string text) { return Error::New(std::move(text)).WithCause(Error::Of(kUnavailable)); }

bool ValidID(std::string_view id) {
  if (id.size() > 128 || id.starts_with("builtin.")) return false;
  size_t i = 0;
  if (i >= id.size() || !Lower(id[i])) return false;
  ++i;
  while (i < id.size() && (Lower(id[i]) || Digit(id[i]))) ++i;
  int labels = 0;
  while (i < id.size()) {
    if (id[i] != '.' || i + 1 >= id.size() || !Lower(id[i + 1])) return false;
    i += 2;
    while (i < id.size() && (Lower(id[i]) || Digit(id[i]) || id[i] == '_' || id[i] == '-')) ++i;
    ++labels;
  }
  return labels >= 1;
}

std::string InstallationDir(const std::string& lua_dir) {
  std::string d = lua_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  return (slash == std::string::npos ? std::string(".") : d.substr(0, slash == 0 ? 1 : slash)) +
         (slash == 0 ? "installed" : "/installed");
}

ScanResult Scan(const std::string& lua_dir) {
  ScanResult out;
  if (DIR* d = ::opendir(lua_dir.c_str()); d != nullptr) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      const std::string path = lua_dir + "/" + name;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(path);
    }
    ::closedir(d);
    for (const auto& path : names) {
      out.errors.emplace(path, Unavailable(fmt::format("{}: {}, so its manifest cannot be read", path, kNotInThisBuild)));
    }
  } else if (errno != ENOENT) {
    out.errors.emplace(lua_dir, Error::New(fmt::format("open {}: {}", lua_dir, std::strerror(errno))));
  }
  auto record = RecordExists(lua_dir);
  if (!record) {
    out.errors.emplace(InstallationDir(lua_dir), record.error());
  } else if (*record) {
    const std::string dir = InstallationDir(lua_dir);
    out.errors.emplace(dir,
                       Unavailable(fmt::format("{}: {}, so the installed plug-ins cannot be read", dir, kNotInThisBuild)));
  }
  return out;
}

Result<Script> ResolveInstance(const std::map<std::string, Script>& scripts, const std::string& implementation,
                               const std::string& instance) {
  if (!ValidID(implementation) || !ValidID(instance)) return Fail(Error::New("invalid backend instance identity"));
  auto impl = scripts.find(implementation);
  if (impl == scripts.end()) return Fail(Error::New("plugin implementation is not installed"));
  if (instance != implementation) {
    if (scripts.contains(instance)) return Fail(Error::New("instance ID conflicts with an installed implementation"));
    if (impl->second.manifest.kind != "go" || !HasCapability(impl->second, "sync_backend")) {
      return Fail(Error::New("distinct instances require an external Go sync backend"));
    }
  }
  Script s = impl->second;
  s.instance_id = instance;
  return s;
}

Status RuntimeConfig(const std::string&, const Script&) { return Fail(Unavailable()); }

Status Uninstall(const std::string& lua_dir, const std::string&, const std::function<Status()>&) {
  auto record = RecordExists(lua_dir);
  if (!record) return Fail(record.error());
  if (!*record) return Fail(Error::New("plugin is not installed from GitHub"));
  return Fail(Unavailable(fmt::format("{}, so the installation record cannot be changed", kNotInThisBuild)));
}

Status Rollback(const std::string& lua_dir, const std::string&) {
  auto record = RecordExists(lua_dir);
  if (!record) return Fail(record.error());
  if (!*record) return Fail(Error::New("plugin has no previous installation"));
  return Fail(Unavailable(fmt::format("{}, so the installation record cannot be changed", kNotInThisBuild)));
}

}  // namespace kivo::luascripts
