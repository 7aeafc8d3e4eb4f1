// The executable of a "go" plug-in: a prebuilt release asset for this
// platform, checked against the SHA-256 its manifest pins and unpacked
// without links, or, when the user allowed it, a build from the
// repository's source with the local Go toolchain.
//
// The build runs with a minimal environment of its own: PATH, HOME (a
// private directory inside the staging directory, so the toolchain's
// caches and settings never come from or go to the user's), and the
// toolchain variables that switch off workspaces, extra flags, toolchain
// downloads and the user's go.env. None of the service's own variables
// (tokens, sockets, profile paths) reaches the build.
//
// Either way the result must be an ELF executable for this machine.
//
// Thread-safety: functions only.
#pragma once

#include <string>
#include <vector>

#include "app/service/internal/luascripts/manifest.h"
#include "app/service/internal/luascripts/record.h"
#include "app/service/internal/luascripts/sources.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::luascripts {

// Puts bin/plugin into `bundle` and completes `pin`.
Status PrepareGo(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& stage,
                 const std::string& source_dir, const std::string& bundle, const Manifest& m, InstalledPlugin& pin,
                 bool build);

// An ELF executable or position-independent executable for this machine
// with a non-zero entry point.
bool NativeExecutable(const std::string& path);

// The environment of a source build, given the service's PATH and the
// build's private home.
std::vector<std::string> BuildEnvironment(const std::string& path, const std::string& home);

}  // namespace kivo::luascripts
