/*
 * Binds one installer to three hooks that differ only in the two flags given to Run; a hook whose
 * context has ended never reaches Run.
 */
#include "app/desktop/cmd/kivo-desktop/cli_install_actions.h"

namespace kivo::desktop {
namespace {

// An ended context answers its own error before the disk is looked at.
std::function<cliinstall::Answer(const runtime::Context&)> Hook(cliinstall::Installer in, bool install, bool remove) {
  return [in = std::move(in), install, remove](const runtime::Context& ctx) {
    if (auto e = ctx.Err()) return cliinstall::Answer{{}, *e, ""};
    return in.Run(install, remove);
  };
}

}  // namespace

CliInstallHooks BindCliInstallActions(const std::string& executable, uint64_t previous_generation,
                                      cliinstall::Environment env) {
  // Each hook captures its own copy of this installer, so the hooks stay usable after this
  // function returns.
  cliinstall::Installer in(executable, std::move(env));
  CliInstallHooks h;
  h.generation = previous_generation + 1;
  h.read = Hook(in, false, false);
  h.install = Hook(in, true, false);
  h.remove = Hook(in, true, true);
  return h;
}

}  // namespace kivo::desktop
