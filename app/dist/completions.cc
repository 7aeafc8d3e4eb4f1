/*
 * Leaves bash and fish scripts as they are and swaps the last line of a zsh script for a choice
 * made at run time.
 */
#include "app/dist/completions.h"

namespace kivo::dist {

base::Result<std::string> CompletionFile(std::string_view shell, std::string script) {
  if (shell == "bash" || shell == "fish") return script;
  if (shell != "zsh") return base::Fail(base::Error::New("no completion file for the shell " + std::string(shell)));
  constexpr std::string_view kRegister = "compdef _kivo kivo kivlet\n";
  if (!script.ends_with(kRegister) || !script.starts_with("#compdef ")) {
    return base::Fail(base::Error::New("the zsh completion script does not end by registering _kivo"));
  }
  script.resize(script.size() - kRegister.size());
  // zsh counts array elements from 1, so funcstack[1] is the innermost function running.
  script +=
      "if [[ \"${funcstack[1]}\" == _kivo ]]; then\n"
      "  _kivo \"$@\"\n"
      "else\n"
      "  compdef _kivo kivo kivlet\n"
      "fi\n";
  return script;
}

}  // namespace kivo::dist
