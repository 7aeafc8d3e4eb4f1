#include "app/service/internal/luascripts/install.h"

#include "app/service/internal/luascripts/luascripts.h"

namespace kivo::luascripts {

namespace {

class UnavailableInstaller final : public Installer {
 public:
  Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context&, const std::string&,
                                                          const std::string&, const std::string&, const std::string&,
                                                          const std::string&, const InstallOptions&) override {
    return Fail(Unavailable());
  }
};

}  // namespace

Installer& DefaultInstaller() {
  static UnavailableInstaller installer;
  return installer;
}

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

Result<std::string> InstallWithActivation(const runtime::Context& ctx, const std::string& dir,
                                          const ActivateFn& activate, const std::string& repository,
                                          const std::string& ref, const std::string& path, const std::string& mirror,
                                          const InstallOptions& options) {
  return InstallWithActivation(ctx, DefaultInstaller(), dir, activate, repository, ref, path, mirror, options);
}

}  // namespace kivo::luascripts
