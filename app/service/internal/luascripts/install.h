// The plug-in installer: installs a plug-in from a public GitHub repository
// (or its mirror) into the profile's installation directory in two phases.
//
// PrepareInstall does the slow work without any lock, in its own staging
// directory (".stage-<random>" in the installation directory): it resolves
// the ref to a commit, downloads and unpacks the repository archive, reads
// the manifest, validates a Lua script in a fresh adapter and assembles the
// new version. Commit then takes the installer's file lock, checks again
// against the record, moves the version into place and records it, keeping
// the version it replaces as the one previous version. The caller always
// calls Close, which removes the staging directory.
//
// Nothing fetched is signed: the user sees the commit being installed
// (PreparedInstall::commit) before it is activated.
//
// Ownership: a PreparedInstall owns its staging directory until Close.
// Thread-safety: one call at a time per prepared installation; many
// preparations may run at once; Commit, Uninstall, Rollback and Prune
// exclude each other, in this process and others, through the file lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/service/internal/luascripts/luascripts.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::luascripts {

struct InstallOptions {
  bool build = false;    // build a process plug-in from source
  bool replace = false;  // replace an installation at another commit
};

// Records the new installation; the activation step calls it when it
// switches over.
using SelectFn = std::function<Status()>;
using ActivateFn = std::function<Status(const SelectFn& select, const Script& next)>;

class PreparedInstall {
 public:
  virtual ~PreparedInstall() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& commit() const = 0;
  // Moves the staged plug-in into place and records it (through `activate`
  // when given and an earlier record exists); returns the plug-in's id.
  virtual Result<std::string> Commit(const runtime::Context& ctx, const ActivateFn& activate) = 0;
  // Removes the staging directory, if any is left.
  virtual Status Close() = 0;
};

class Installer {
 public:
  virtual ~Installer() = default;
  virtual Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context& ctx, const std::string& dir,
                                                                  const std::string& repository,
                                                                  const std::string& ref, const std::string& path,
                                                                  const std::string& mirror,
                                                                  const InstallOptions& options) = 0;
};

// The installer of this build.
Installer& DefaultInstaller();

// Told the prepared installation before it is committed.
using AnnounceFn = std::function<void(const PreparedInstall& prepared)>;

Result<std::string> InstallWithActivation(const runtime::Context& ctx, Installer& installer, const std::string& dir,
                                          const ActivateFn& activate, const std::string& repository,
                                          const std::string& ref, const std::string& path, const std::string& mirror,
                                          const InstallOptions& options, const AnnounceFn& announce = nullptr);
// The same through DefaultInstaller().
Result<std::string> InstallWithActivation(const runtime::Context& ctx, const std::string& dir,
                                          const ActivateFn& activate, const std::string& repository,
                                          const std::string& ref, const std::string& path, const std::string& mirror,
                                          const InstallOptions& options, const AnnounceFn& announce = nullptr);

// Removes installed versions that nothing names: not the recorded commit
// or its previous, nor one a running plug-in uses. Staging directories
// older than `stale_after` (left by an install whose process died) go too.
Status Prune(const std::string& lua_dir, const std::map<std::string, Script>& running,
             runtime::TimePoint now = std::chrono::system_clock::now(),
             runtime::Duration stale_after = std::chrono::hours(1));

}  // namespace kivo::luascripts
