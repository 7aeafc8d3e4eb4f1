// The command catalogue of kivo: 78 leaves in a fixed order, each the full
// word sequence of one command with the aliases of its last word, what it
// needs of the service and how its work ends. Classify maps a command line
// (after the global flags) to a leaf and the command's own arguments.
//
// Thread-safety: the catalogue is immutable; functions are pure apart from
// reading the terminal flags for UsageText.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::cli {

struct Leaf {
  std::string name;                  // "leaf"
  std::vector<std::string> aliases;  // "aliases", left out when empty
  std::string requirement;           // "local", "offline", "service", "service+clipboard"
  std::string completion;            // "none", "response", "send", "session", "stream"
  std::string conditional;           // "conditional_flag", left out when empty
};

std::span<const Leaf> Catalogue();

// "s" -> "send", "r" -> "recv", "h" -> "history", "-h"/"--help" -> "help".
std::string_view ApplyHelpAlias(std::string_view word);

// The group help text of a group word (without trailing line feeds).
std::optional<std::string> GroupHelp(std::string_view group);

std::optional<Leaf> Match(std::span<const std::string> words);

struct Classified {
  Leaf leaf;
  std::vector<std::string> args;
};
// Usage errors for words that name no command.
Result<Classified> Classify(std::string_view first, const std::vector<std::string>& rest);

// The catalogue as a JSON array indented by two blanks, with a line feed.
std::string CatalogJson();
// The overview of `kivo help`, styled when standard output is.
std::string UsageText();

}  // namespace kivo::cli
