/*
 * Turns the plug-in directories on disk into descriptions, start records and edits of the
 * installation record. Scan first collects local plug-ins through ScanLocal, then walks the lock
 * record and checks each pinned version with ReadInstalled, so an id ends up as a script or as an
 * error. Specs runs such a scan and splits the requested ids into startable and unavailable ones.
 * Uninstall and Rollback take the record through EditLock, change one entry and write it back. No
 * state is kept in memory between calls, so a later scan sees whatever the last WriteLock left.
 */
#include "app/service/internal/luascripts/luascripts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "app/service/internal/luascripts/settings_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/textutil/quote.h"

namespace kivo::luascripts {
namespace {

// In bytes, compared with st_size in ReadInstalled; a file of exactly this size still passes.
constexpr size_t kExecutableLimit = 134217728;

// An unset stage counts as "annotate". The result is a view into the argument or a literal, so the
// argument must outlive it.
std::string_view Stage(const std::string& s) { return s.empty() ? std::string_view("annotate") : s; }

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace

Error Unavailable(std::string text) { return Error::New(std::move(text)).WithCause(Error::Of(kUnavailable)); }

Error PlatformMismatchError(std::string_view id) {
  return Error::New(fmt::format("plugin {} was installed for another platform", id))
      .WithCause(Error::Of(kPlatformMismatch));
}

// The inner error is hung below the kind, giving text, then kPluginUnavailable, then inner. That
// keeps a platform mismatch findable in the chain after wrapping.
Error PluginUnavailableError(std::string_view id, const std::optional<Error>& inner) {
  if (!inner) {
    return Error::New(fmt::format("plugin {} is not installed", textutil::Quote(id)))
        .WithCause(Error::Of(kPluginUnavailable));
  }
  return Error::New(fmt::format("plugin {} is not usable: {}", textutil::Quote(id), inner->Text()))
      .WithCause(Error::Of(kPluginUnavailable).WithCause(*inner));
}

std::string StartupErrorCode(const Error& e) {
  // The mismatch must be tested first: when Specs wraps a PlatformMismatchError in a
  // PluginUnavailableError, both kinds match, and the reverse order would report the less specific
  // code.
  if (e.Is(kPlatformMismatch)) return std::string(kPlatformMismatch.code);
  if (e.Is(kPluginUnavailable)) return std::string(kPluginUnavailable.code);
  return {};
}

std::string_view HostGOOS() { return "linux"; }

// Chosen by the target the service is compiled for, not by asking the kernel: a 32-bit x86 build
// reports "386" even on a 64-bit machine.
std::string_view HostGOARCH() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Script Script::ForInstance(const std::string& instance) const {
  Script s = *this;
  s.instance_id = instance;
  return s;
}

std::string Script::Executable() const { return dir + "/bin/plugin"; }

// Capabilities are sorted in copies, so their order does not matter, while events are compared as
// they stand. A stage of "" equals "annotate". Source, directory and initial settings are not
// compared, so a local script whose code alone was edited still counts as the same.
bool Script::Same(const Script& o) const {
  const Manifest& x = manifest;
  const Manifest& y = o.manifest;
  auto cx = x.capabilities, cy = y.capabilities;
  std::sort(cx.begin(), cx.end());
  std::sort(cy.begin(), cy.end());
  return x.id == y.id && x.version == y.version && x.api_version == y.api_version && cx == cy &&
         Stage(x.processor_stage) == Stage(y.processor_stage) && x.events == y.events && commit == o.commit &&
         SchemaDigest(schema) == SchemaDigest(o.schema);
}

Script FromManifestRead(ManifestRead read) {
  Script s;
  s.dir = std::move(read.dir);
  s.manifest = std::move(read.manifest);
  s.source = std::move(read.source);
  s.schema = std::move(read.schema);
  s.initial_settings = std::move(read.initial_settings);
  return s;
}

ScanResult ScanLocal(const std::string& lua_dir) {
  ScanResult out;
  if (lua_dir.empty()) return out;
  auto root = fsutil::ConfinedRoot::Open(lua_dir);
  if (!root) {
    // A directory that does not exist means no local plug-ins and is no error. lstat does not
    // follow links, so a dangling symlink does exist here and its open failure is reported.
    struct stat st {};
    if (::lstat(lua_dir.c_str(), &st) != 0 && errno == ENOENT) return out;
    out.errors.emplace(lua_dir, root.error());
    return out;
  }
  auto names = root->List(".");  // sorted
  if (!names) {
    out.errors.emplace(lua_dir, names.error());
    return out;
  }
  // Remembers ids already dropped as duplicates. With directories a, b and c all declaring id x, a
  // is stored, b erases it, and c finds no script x any more; without this set c would be
  // accepted. The errors are filed under the paths of b and c.
  std::set<std::string> duplicated;
  for (const auto& name : *names) {
    const std::string path = Join(lua_dir, name);
    struct stat st {};
    // Plain files and symlinks, even symlinks to directories, are skipped without an error.
    if (::fstatat(root->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto read = ReadManifest(path, false);
    if (!read) {
      out.errors.emplace(path, read.error());
      continue;
    }
    // A copy, because the manifest is moved away when the script is stored.
    const std::string id = read->manifest.id;
    if (out.scripts.contains(id) || duplicated.contains(id)) {
      // An id twice leaves no usable plug-in of it: which copy was meant
      // cannot be told.
      duplicated.insert(id);
      out.scripts.erase(id);
      out.errors.emplace(path, Error::New(fmt::format("{}: plugin id {} is installed twice", name,
                                                      textutil::Quote(id))));
      continue;
    }
    out.scripts.emplace(id, FromManifestRead(std::move(*read)));
  }
  return out;
}

Result<Script> ReadInstalled(const std::string& installation_dir, const std::string& id,
                             const InstalledPlugin& record) {
  const std::string dir = Join(Join(installation_dir, id), record.commit);
  auto read = ReadManifest(dir, true);
  if (!read) return Fail(read.error());
  const Error mismatch = Error::New("installed plugin manifest mismatch");
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(mismatch);
  // The digest covers the raw bytes of spec.toml, so the file is read again here besides the
  // parsed manifest. An unreadable file, a different digest, and a differing id, version or API
  // version all give the same mismatch error.
  auto spec = ReadFile(*root, "spec.toml", kManifestLimit);
  const Manifest& m = read->manifest;
  if (!spec || Digest(*spec) != record.manifest || m.id != id || m.version != record.version ||
      m.api_version != record.api) {
    return Fail(mismatch);
  }
  // m refers into read, so the checks that use it have to come before this move.
  Script s = FromManifestRead(std::move(*read));
  if (s.manifest.kind == "lua") {
    if (Digest(s.source) != record.digest) return Fail(Error::New("installed Lua source digest mismatch"));
  } else {
    // Checked before the executable is looked at, so a plug-in for another platform is reported as
    // such and not as a missing file.
    if (record.goos != HostGOOS() || record.goarch != HostGOARCH()) return Fail(PlatformMismatchError(id));
    struct stat st {};
    const std::string exe = s.Executable();
    // lstat makes a symlink at bin/plugin fail the regular-file test.
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kExecutableLimit) {
      return Fail(Error::New("installed Go plugin executable unavailable"));
    }
    // Taken over from the record; the executable's contents are not hashed here.
    s.binary_sha256 = record.digest;
  }
  s.commit = record.commit;
  s.source_kind = record.source;
  s.repository = record.repository;
  if (record.previous) {
    s.has_previous = true;
    s.previous_version = record.previous->version;
  }
  return s;
}

ScanResult Scan(const std::string& lua_dir) {
  ScanResult out = ScanLocal(lua_dir);
  if (lua_dir.empty()) return out;
  const std::string dir = InstallationDir(lua_dir);
  auto record = ReadLock(dir);
  // An unreadable record costs only the installed plug-ins; the local ones already found are still
  // returned.
  if (!record) {
    out.errors.emplace(dir, record.error());
    return out;
  }
  for (const auto& [id, pin] : *record) {
    // A conflict disables both copies: the local one is erased and the installed one is never
    // read. erase returning 0 means no usable local script has this id.
    if (out.scripts.erase(id) > 0) {
      out.errors.insert_or_assign(id, Error::New("plugin ID exists in both local and GitHub installations"));
      continue;
    }
    auto s = ReadInstalled(dir, id, pin);
    if (!s) {
      out.errors.insert_or_assign(id, s.error());
      continue;
    }
    out.scripts.emplace(id, std::move(*s));
  }
  return out;
}

StartPlan Specs(const std::string& lua_dir, const std::vector<std::string>& ids, const SettingsFor& settings_for) {
  StartPlan plan;
  if (ids.empty()) return plan;
  const ScanResult scan = Scan(lua_dir);
  for (const auto& id : ids) {
    auto it = scan.scripts.find(id);
    if (it == scan.scripts.end()) {
      std::optional<Error> inner;
      // An error filed under the id itself wins. Otherwise the first key that is not a valid id,
      // such as a directory path, supplies the reason; if there is none, inner stays empty and the
      // text says "is not installed".
      if (auto own = scan.errors.find(id); own != scan.errors.end()) {
        inner = own->second;
      } else {
        // A missing plug-in is best explained by a directory that could
        // not be read (std::map: keys in ascending byte order).
        for (const auto& [key, err] : scan.errors) {
          if (!ValidID(key)) {
            inner = err;
            break;
          }
        }
      }
      plan.unavailable.insert_or_assign(id, PluginUnavailableError(id, inner));
      continue;
    }
    // Refers into scan, not into plan, so erasing the plan's copy below leaves it intact.
    const Script& s = it->second;
    plan.scripts.emplace(id, s);
    if (s.manifest.kind != "lua") continue;  // processes are the host's to start
    // Without a callback the policy is empty and the values are JSON null.
    auto [on_error, values] = settings_for ? settings_for(id) : std::pair<std::string, nlohmann::json>{};
    auto config = RuntimeConfig(lua_dir, s, values);
    if (!config) {
      // The plug-in stays in plan.scripts but gets no entry in plan.lua or plan.unavailable, so
      // callers can still see its description, for instance its schema.
      if (IsRequiredSettingsError(config.error())) continue;  // not configured yet
      plan.unavailable.insert_or_assign(id, PluginUnavailableError(id, config.error()));
      plan.scripts.erase(id);
      continue;
    }
    engine::LuaPluginSpec spec;
    spec.id = s.manifest.id;
    spec.version = s.manifest.version;
    spec.api_version = std::to_string(s.manifest.api_version);
    spec.capabilities = s.manifest.capabilities;
    spec.processor_stage = s.manifest.processor_stage;
    spec.source = s.source;
    spec.config = std::move(*config);
    spec.events = s.manifest.events;
    spec.on_error = on_error;
    plan.lua.push_back(std::move(spec));
  }
  return plan;
}

Result<Script> ResolveInstance(const std::map<std::string, Script>& scripts, const std::string& implementation,
                               const std::string& instance) {
  auto impl = scripts.find(implementation);
  if (impl == scripts.end()) return Fail(Error::New("plugin implementation is not installed"));
  if (!ValidID(implementation) || !ValidID(instance)) return Fail(Error::New("invalid backend instance identity"));
  // An instance named like its implementation is accepted for any kind. A different name, say "b"
  // for implementation "a", must not itself be a key in scripts, and "a" must be of kind "go" with
  // the sync_backend capability.
  if (instance != implementation) {
    if (scripts.contains(instance)) return Fail(Error::New("instance ID conflicts with an installed implementation"));
    if (impl->second.manifest.kind != "go" || !impl->second.manifest.Has("sync_backend")) {
      return Fail(Error::New("distinct instances require an external Go sync backend"));
    }
  }
  return impl->second.ForInstance(instance);
}

Status Uninstall(const std::string& lua_dir, const std::string& id, const std::function<Status()>& before_remove) {
  const std::string dir = InstallationDir(lua_dir);
  auto locked = EditLock(dir);
  if (!locked) return Fail(locked.error());
  // A reference into locked, which therefore has to stay in scope until WriteLock has run.
  auto& record = locked->second;
  if (!record.contains(id)) return Fail(Error::New("plugin is not installed from GitHub"));
  // Runs after the id is known to be recorded and before anything changes, so a failing callback
  // leaves the record as it was. An empty function is skipped.
  if (before_remove) {
    if (auto st = before_remove(); !st) return Fail(st.error());
  }
  record.erase(id);
  // The version directories stay until the next prune.
  return WriteLock(dir, record);
}

Status Rollback(const std::string& lua_dir, const std::string& id) {
  const std::string dir = InstallationDir(lua_dir);
  auto locked = EditLock(dir);
  if (!locked) return Fail(locked.error());
  auto& record = locked->second;
  auto it = record.find(id);
  if (it == record.end() || !it->second.previous) return Fail(Error::New("plugin has no previous installation"));
  InstalledPlugin current = it->second;
  // Copied out before current.previous is reset below, which may release the object it points to.
  InstalledPlugin previous = *current.previous;
  // The target version must pass the full installation check before the record is touched; on
  // failure the current version stays in force.
  if (auto s = ReadInstalled(dir, id, previous); !s) return Fail(s.error());
  // Cuts the history to one step. With version 2 current and 1 previous, the result is 1 current
  // and 2 previous, so a second rollback returns to 2. Without the reset, each swap would nest
  // another older entry.
  current.previous.reset();
  previous.previous = std::make_shared<InstalledPlugin>(std::move(current));
  it->second = std::move(previous);
  return WriteLock(dir, record);
}

}  // namespace kivo::luascripts
