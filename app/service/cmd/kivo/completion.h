// Shell completion scripts for bash, zsh and fish, printed by
// `kivo completion <shell>`. The three complete the same vocabulary; the
// word tables below are their single source.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::cli {

std::optional<std::string> CompletionScript(std::string_view shell);

}  // namespace kivo::cli
