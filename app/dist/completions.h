// The installed shell completion files: `kivo completion <shell>` as each
// shell wants it from a file it finds by itself.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::dist {

// The file for `shell` ("bash", "zsh" or "fish") from the script kivo
// prints. bash and fish read the script as it is. zsh autoloads the file
// as the body of the function _kivo on the first completion, and the
// script (made to be evaluated) ends by registering _kivo, which would
// leave that first completion empty: the file's last step completes when
// it runs as _kivo and registers otherwise. Fails when the zsh script does
// not end the way this rewrites.
base::Result<std::string> CompletionFile(std::string_view shell, std::string script);

}  // namespace kivo::dist
