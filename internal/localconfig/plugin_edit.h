// In-place enable and disable edits of external plug-ins in config.toml.
//
// The command line turns Lua and process plug-ins on and off by editing the
// `lua` and `order` lists of [plugins] and an instance's `enabled` line,
// changing only the lines it must: every other line, comments and blank
// lines included, stays byte for byte. The whole read-check-write cycle
// runs under the configuration write lock, an invalid file is never
// edited, and a result that would not read back to exactly the intended
// lists is refused rather than written.
//
// Thread-safety: functions are safe to call concurrently; the write lock
// serialises them with every other writer of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::localconfig {

// Each returns whether the file changed.
Result<bool> SetLuaEnabled(const std::string& path, std::string_view id, bool enabled,
                           fsutil::Fs& fs = fsutil::DefaultFs());
Result<bool> SetOrderedPluginEnabled(const std::string& path, std::string_view id, bool enabled,
                                     fsutil::Fs& fs = fsutil::DefaultFs());
Result<bool> DisableExternalPlugin(const std::string& path, std::string_view id,
                                   fsutil::Fs& fs = fsutil::DefaultFs());

// Text helpers, exposed for tests.
std::string RewritePluginList(const std::string& text, const std::vector<std::string>& list, std::string_view key);
std::string RewriteExternalEnabled(const std::string& text, std::string_view id, bool enabled);

}  // namespace kivo::localconfig
