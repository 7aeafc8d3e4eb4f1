// The private copy of a plug-in executable that a process runs from, and
// the environment the process gets.
//
// Staging copies the installed executable into a fresh owner-only
// directory under the temporary directory while hashing the same bytes,
// and refuses the copy unless the digest matches: what runs is exactly
// what was checked, whatever happens to the installed file afterwards.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/pluginproc/options.h"

namespace kivo::pluginproc {

struct Staged {
  std::string dir;   // removed with everything in it by RemoveStaged
  std::string path;  // dir + "/kivo-plugin-<id><ext>"
};

Result<Staged> StageExecutable(const ProcSpec& spec);
void RemoveStaged(const Staged& s);

// The child's environment: the allow-listed entries of `parent` (non-empty
// values only), then the configured entries, then KIVO_PLUGIN_PROTOCOL=1
// and KIVO_PLUGIN_DIR when a directory is set. Each name once, in the
// position it first took.
std::vector<std::string> BuildEnv(const std::vector<std::string>& parent, const ProcSpec& spec);
std::vector<std::string> ProcessEnvironment();

}  // namespace kivo::pluginproc
