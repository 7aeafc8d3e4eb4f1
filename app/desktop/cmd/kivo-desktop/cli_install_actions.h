// The command-line settings page's three operations on the `kivo` links:
// read the state, install, remove. The gui session installs a fresh group
// when the main window starts; each binding has a new generation so the
// page drops answers of hooks bound earlier.
//
// Thread-safety: the hooks run on the page's background worker; an
// Installer holds no mutable state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/desktop/internal/cliinstall/cliinstall.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

struct CliInstallHooks {
  uint64_t generation = 0;
  std::function<cliinstall::Answer(const runtime::Context&)> read, install, remove;
};

// `executable`: the running program's path ("" when it cannot be found:
// every operation then says the shipped pair is unavailable).
CliInstallHooks BindCliInstallActions(const std::string& executable, uint64_t previous_generation,
                                      cliinstall::Environment env = cliinstall::Environment::Process());

}  // namespace kivo::desktop
