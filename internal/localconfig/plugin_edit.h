// In-place edits of config.toml: enabling and disabling external plug-ins,
// and setting or removing any one key.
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

#include <optional>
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

// The file's bytes as they are (a link is followed), at most 16 MiB.
Result<std::string> ReadConfigText(const std::string& path);

// Sets the key at `key` (its table names, then its own name) to `value`, a
// TOML value as written, or removes its assignment when `value` is none.
// Only the assignment's own lines change (a comment after a one-line value
// stays); a key not written yet goes right under its table's header, or
// into a new table at the end. The text is not checked: callers parse the
// result and compare it with what they meant (a key inside an inline table
// or an array of tables is not found, and a new [table] may clash with
// dotted keys elsewhere).
std::string RewriteKey(const std::string& text, const std::vector<std::string>& key,
                       const std::optional<std::string>& value);
// A key's name as TOML writes it: bare when it may be, else quoted.
std::string TomlKeyName(std::string_view name);

// Text helpers, exposed for tests.
std::string RewritePluginList(const std::string& text, const std::vector<std::string>& list, std::string_view key);
std::string RewriteExternalEnabled(const std::string& text, std::string_view id, bool enabled);

}  // namespace kivo::localconfig
