#include "app/service/cmd/kivo/plugin_install.h"

namespace kivo::cli {

Result<std::string> InstallWithActivation(const runtime::Context& ctx, Installer& installer, const std::string& dir,
                                          const ActivateFn& activate, const std::string& repository,
                                          const std::string& ref, const std::string& path, const std::string& mirror,
                                          const InstallOptions& options) {
  auto prepared = installer.PrepareInstall(ctx, dir, repository, ref, path, mirror, options);
  if (!prepared) return Fail(prepared.error());
  // The staging area is ours from here: removed on every way out, after a
  // successful commit too (the commit moved what it needed).
  struct CloseOnExit {
    PreparedInstall& p;
    ~CloseOnExit() { (void)p.Close(); }
  } closer{**prepared};
  return (*prepared)->Commit(ctx, activate);
}

}  // namespace kivo::cli
