// The one-call form of the plug-in installer that `kivo plugin install`
// uses: stage an installation from a repository (or mirror), commit it into
// the plug-ins directory, optionally let the caller activate the new version
// before it is recorded, and always remove what was staged.
//
// The installer's staging, checks, commit and installed-plug-in records
// enter through the Installer port (PrepareInstall, and Commit and Close of
// what it prepares). This build does not carry the installer: the default
// installer's PrepareInstall refuses with Unavailable (luascripts.h), so
// nothing is staged and nothing is recorded.
//
// Thread-safety: one call at a time per prepared installation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::luascripts {

struct InstallOptions {
  bool build = false;    // build a process plug-in from source
  bool replace = false;  // replace an installation at another commit
};

// The installed plug-in's record, as the activation step sees it.
struct InstalledScript {
  std::string id;
  std::string commit;
  std::string dir;
};

// Records the new installation in the installed-plug-in records.
using SelectFn = std::function<Status()>;
using ActivateFn = std::function<Status(const SelectFn& select, const InstalledScript& script)>;

class PreparedInstall {
 public:
  virtual ~PreparedInstall() = default;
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

// The installer of this build (see above).
Installer& DefaultInstaller();

Result<std::string> InstallWithActivation(const runtime::Context& ctx, Installer& installer, const std::string& dir,
                                          const ActivateFn& activate, const std::string& repository,
                                          const std::string& ref, const std::string& path, const std::string& mirror,
                                          const InstallOptions& options);
// The same through DefaultInstaller().
Result<std::string> InstallWithActivation(const runtime::Context& ctx, const std::string& dir,
                                          const ActivateFn& activate, const std::string& repository,
                                          const std::string& ref, const std::string& path, const std::string& mirror,
                                          const InstallOptions& options);

}  // namespace kivo::luascripts
