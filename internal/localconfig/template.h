// The commented template written when config.toml does not exist.
//
// Only [history], [storage] and [sync] are active headers, each followed by
// comments only; every other table and key is commented out with its
// default or an example, so a fresh file reads to exactly Default().
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::localconfig {

std::string_view TemplateText();

// Creates `path` with the template (mode 0600) only when it does not exist;
// an existing file, even an empty or broken one, is left untouched and is
// success. The file is created under a temporary name, flushed and linked
// into place, so a crash never leaves a half-written template under the
// real name (which the next start would then keep as the user's file).
Status WriteTemplate(const std::string& path);

}  // namespace kivo::localconfig
