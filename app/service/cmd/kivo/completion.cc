/*
 * Builds the text of a bash, zsh or fish completion script and prints the one named by the
 * argument. Two tables feed all three generators: kCommands holds the top-level words with their
 * descriptions, and kSubWords holds the words that may follow a command. Each generator turns the
 * rows into its own shell's syntax and then appends option lists written by hand for that shell.
 * CompletionScript picks the generator; RunCompletion deals with help, argument errors and output.
 * The matching against typed text happens later, in the shell that loads the script.
 */
#include "app/service/cmd/kivo/completion.h"

#include <fmt/format.h>

#include <vector>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/terminal.h"

namespace kivo::cli {
namespace {

// Bash uses only the name. The two descriptions may differ in length or wording, and each is
// pasted unescaped between single quotes, so an apostrophe in one would end the quoted string in
// the generated script.
struct Command {
  const char* name;
  const char* zsh;
  const char* fish;
};

// A row added here shows up at the top level of all three scripts. Words to follow it need a
// kSubWords row or a hand-written case as well. Short aliases such as "h" are absent, so they are
// not offered, although the bash script recognizes them once typed.
const std::vector<Command> kCommands = {
    {"init", "Initialize a profile for first use", "Initialize a profile for first use"},
    {"status", "Show profile, daemon, and peer status", "Show profile, daemon, and peer status"},
    {"daemon", "Start, stop, and inspect the background service", "Manage the background service"},
    {"service", "Manage background service startup at user login", "Manage background service startup at user login"},
    {"send", "Send text, files, or images", "Send text, files, or images"},
    {"recv", "Receive from a code/link, or list received items", "Receive from a code/link or list received items"},
    {"history", "Browse, show, restore, tag, and export history", "Browse and manage history"},
    {"pair", "Pair another device interactively", "Pair another device interactively"},
    {"device", "Pair, approve, and manage devices", "Pair and manage devices"},
    {"config", "View and update settings", "View and update settings"},
    {"plugin", "Install and manage plugins", "Install and manage plugins"},
    {"migrate", "Import Kivo v1 history", "Import Kivo v1 history"},
    {"profile", "List and inspect local profiles", "List and inspect local profiles"},
    {"channel", "Pair and manage external clipboard channels", "Pair and manage external channels"},
    {"doctor", "Run diagnostics on the active profile and daemon", "Run profile and daemon diagnostics"},
    {"completion", "Generate shell completion scripts", "Generate shell completions"},
    {"dev", "Diagnostics, logs, and low-level tools", "Development and diagnosis"},
    {"help", "Show help", "Show help"},
};

// Words after a command, for all three shells.
struct SubWords {
  // Must not be empty: Bash() and Zsh() read the first entry as the main name, for special cases
  // and for the zsh label.
  std::vector<std::string> commands;  // "history" and its alias "h" share a row
  // Separated by single spaces. Bash and fish receive the string whole inside quotes, while Zsh()
  // splits it, so the words must contain no quotes of their own.
  std::string words;
};
// "pair" has no row because each generator adds its options by hand; "init", "send" and "recv" get
// theirs in Bash() alone.
const std::vector<SubWords> kSubWords = {
    {{"daemon"}, "start stop restart status logs help"},
    {{"service"}, "enable status disable help"},
    {{"device"}, "add list addr approve reject rename remove path backends suggest help"},
    {{"channel"}, "pair add pause resume remove help"},
    {{"history", "h"}, "list show send use delete tag expire export action help"},
    {{"config"}, "path set apply"},
    {{"plugin"}, "install instance list enable disable uninstall rollback settings help"},
    {{"profile"}, "list path help"},
    {{"completion"}, "bash zsh fish"},
    {{"dev"}, "watch capabilities submission cache logs diagnostics copy paste help"},
};

std::string TopWords() {
  std::string out;
  for (const auto& c : kCommands) {
    if (!out.empty()) out += ' ';
    out += c.name;
  }
  return out;
}

std::string Bash() {
  std::string cases;
  for (const auto& s : kSubWords) {
    std::string pat;
    // Joins aliases into one case pattern: {"history", "h"} becomes history|h.
    for (const auto& c : s.commands) pat += (pat.empty() ? "" : "|") + c;
    std::string words = s.words;
    // Added to a local copy, so the shared row, and with it the zsh and fish output, stays without
    // the option.
    if (s.commands[0] == "config") words += " --json";
    // "device" has a third level, so it needs a nested case on $sub that runs before the usual
    // check. After "device suggest" or "device path" the inner case returns its own words; the
    // continue below keeps a second device) branch from being emitted.
    if (s.commands[0] == "device") {
      cases += "    device)\n"
               "      case \"$sub\" in\n"
               "        suggest) COMPREPLY=($(compgen -W \"list pair ignore restore\" -- \"$cur\")); return ;;\n"
               "        path) COMPREPLY=($(compgen -W \"pause resume remove policy\" -- \"$cur\")); return ;;\n"
               "      esac\n"
               "      [[ -z \"$sub\" ]] && COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))\n"
               "      return ;;\n";
      continue;
    }
    // $sub is still empty only while the cursor is on the first word after the command. Past that
    // point, as in "kivo daemon start" plus another word, COMPREPLY stays empty and nothing is
    // offered.
    cases += "    " + pat + ")\n      [[ -z \"$sub\" ]] && COMPREPLY=($(compgen -W \"" + words +
             "\" -- \"$cur\"))\n      return ;;\n";
  }
  // These hand-written cases don't test $sub, so their words are offered at every position after
  // the command.
  cases += "    pair) COMPREPLY=($(compgen -W \"--backend --no-qr --help\" -- \"$cur\")); return ;;\n";
  cases += "    init) COMPREPLY=($(compgen -W \"--name --fresh --json --help\" -- \"$cur\")); return ;;\n";
  cases += "    send|s) COMPREPLY=($(compgen -W \"--to -f --file --text --png --resend --connect-timeout "
           "--request-id --json --help\" -- \"$cur\")); return ;;\n";
  cases += "    recv|r) COMPREPLY=($(compgen -W \"list show dismiss wait -w --wait --type --from -o --out -c "
           "--copy --timeout --json --help\" -- \"$cur\")); return ;;\n";
  // The script's loop finds the command and subcommand among the words before the cursor, so the
  // word being typed is never taken for either. "-p" skips two words because its value follows
  // separately; "--profile=x" and "--json" skip one. For "kivo -p work --json service" and an
  // empty word, i goes 1, 3, 4, sets cmd to service and stops at 5. A profile value is completed
  // before this loop, wherever the option stands. The awk filter drops the first line of the
  // profile list.
  return "# bash completion for kivo and kivlet\n"
         "_kivo_profiles() {\n"
         "  \"${COMP_WORDS[0]}\" profile list 2>/dev/null | awk 'NR > 1 { print $1 }'\n"
         "}\n\n"
         "_kivo() {\n"
         "  local cur prev cmd sub i w\n"
         "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  prev=\"\"\n"
         "  (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "  COMPREPLY=()\n"
         "  if [[ \"$prev\" == \"-p\" || \"$prev\" == \"--profile\" ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$(_kivo_profiles)\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  cmd=\"\"\n"
         "  sub=\"\"\n"
         "  i=1\n"
         "  while (( i < COMP_CWORD )); do\n"
         "    w=\"${COMP_WORDS[i]}\"\n"
         "    case \"$w\" in\n"
         "      -p|--profile) i=$((i + 2)); continue ;;\n"
         "      --profile=*|-p=*|--json) i=$((i + 1)); continue ;;\n"
         "    esac\n"
         "    if [[ -z \"$cmd\" ]]; then\n"
         "      cmd=\"$w\"\n"
         "    elif [[ -z \"$sub\" ]]; then\n"
         "      sub=\"$w\"\n"
         "    fi\n"
         "    i=$((i + 1))\n"
         "  done\n"
         "  if [[ -z \"$cmd\" ]]; then\n"
         "    if [[ \"$cur\" == -* ]]; then\n"
         "      COMPREPLY=($(compgen -W \"-p --profile --json -h --help --version\" -- \"$cur\"))\n"
         "    else\n"
         "      COMPREPLY=($(compgen -W \"" + TopWords() + "\" -- \"$cur\"))\n"
         "    fi\n"
         "    return\n"
         "  fi\n"
         "  case \"$cmd\" in\n" + cases +
         "  esac\n"
         "}\n\n"
         "complete -F _kivo kivo kivlet\n";
}

std::string Zsh() {
  std::string cmds;
  // Gives 'name:description', the form _describe splits at the colon, so a name must not contain
  // one.
  for (const auto& c : kCommands) cmds += fmt::format("    '{}:{}'\n", c.name, c.zsh);
  std::string cases;
  for (const auto& s : kSubWords) {
    std::string pat;
    for (const auto& c : s.commands) pat += (pat.empty() ? "" : "|") + c;
    std::string list;
    // Walks the words by position. For "path set apply" the pieces are 0-4, 5-8 and 9-14, and i
    // then becomes 15, past the size of 14. The npos result has to be replaced by the size first,
    // since npos + 1 wraps to 0 and the loop would start over without end.
    for (size_t i = 0, j; i < s.words.size(); i = j + 1) {
      j = s.words.find(' ', i);
      if (j == std::string::npos) j = s.words.size();
      if (!list.empty()) list += ' ';
      list.append(s.words, i, j - i);
    }
    cases += "        " + pat + ") _values '" + s.commands[0] + " command' " + list + " ;;\n";
  }
  cases += "        pair) _arguments '--backend[Select sync backend instance]:backend:' "
           "'--no-qr[Disable terminal QR code]' '(-h --help)'{-h,--help}'[Show help]' ;;\n";
  // "#compdef" has to be the first line for zsh to autoload the file, while the closing compdef
  // call registers the function when the script is sourced instead. The '*::arg:->args' form
  // narrows $words to the remaining arguments, which is why the case looks for the command in
  // $words[1].
  return "#compdef kivo kivlet\n\n"
         "_kivo_profiles() {\n"
         "  local -a profiles\n"
         "  profiles=(${(f)\"$(kivo profile list 2>/dev/null | awk 'NR > 1 { print $1 }')\"})\n"
         "  _describe 'profile' profiles\n"
         "}\n\n"
         "_kivo() {\n"
         "  local -a commands\n"
         "  commands=(\n" + cmds +
         "  )\n"
         "  _arguments -C \\\n"
         "    '(-p --profile)'{-p,--profile}'[Use a named profile]:profile:_kivo_profiles' \\\n"
         "    '--json[Output machine-readable JSON]' \\\n"
         "    '(-h --help)'{-h,--help}'[Show help]' \\\n"
         "    '--version[Show version]' \\\n"
         "    '1:command:->command' \\\n"
         "    '*::arg:->args'\n"
         "  case $state in\n"
         "    command) _describe 'command' commands ;;\n"
         "    args)\n"
         "      case $words[1] in\n" + cases +
         "      esac\n"
         "      ;;\n"
         "  esac\n"
         "}\n\n"
         "compdef _kivo kivo kivlet\n";
}

std::string Fish() {
  // The bare -f turns off file name completion for kivo, and -x makes the profile option require a
  // value without offering files.
  std::string out =
      "# fish completion for kivo\n"
      "function __kivo_profiles\n"
      "    kivo profile list 2>/dev/null | awk 'NR > 1 { print $1 }'\n"
      "end\n\n"
      "complete -c kivo -f\n"
      "complete -c kivo -s p -l profile -x -a '(__kivo_profiles)' -d 'Use a named profile'\n"
      "complete -c kivo -l json -d 'Output machine-readable JSON'\n"
      "complete -c kivo -s h -l help -d 'Show help'\n"
      "complete -c kivo -l version -d 'Print version information'\n";
  std::string all = TopWords();
  for (const auto& c : kCommands) {
    // The condition lists every command name, so top-level words stop being offered once one of
    // them is on the line.
    out += fmt::format("complete -c kivo -n 'not __fish_seen_subcommand_from {}' -a {} -d '{}'\n", all, c.name,
                       c.fish);
  }
  for (const auto& s : kSubWords) {
    std::string seen;
    // Fish takes the names as separate arguments, so aliases are joined with a space here, not
    // with the "|" of the other two shells.
    for (const auto& c : s.commands) seen += (seen.empty() ? "" : " ") + c;
    out += fmt::format("complete -c kivo -n '__fish_seen_subcommand_from {}' -a '{}'\n", seen, s.words);
  }
  out += "complete -c kivo -n '__fish_seen_subcommand_from pair' -a '--backend --no-qr --help'\n";
  return out;
}

}  // namespace

// The match is exact and case-sensitive. An unknown name gives nullopt, leaving the caller to word
// the error.
std::optional<std::string> CompletionScript(std::string_view shell) {
  if (shell == "bash") return Bash();
  if (shell == "zsh") return Zsh();
  if (shell == "fish") return Fish();
  return std::nullopt;
}

Status RunCompletion(const Args& args, std::FILE* out) {
  // Help is looked for ahead of the argument count, so "bash --help" prints help and not a usage
  // error.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      Write(out, HelpForCommand("completion").value_or(""));
      return Ok();
    }
  }
  // A single unknown name gets an error that quotes it; no argument, or more than one, gets the
  // usage line.
  if (args.size() == 1) {
    auto script = CompletionScript(args[0]);
    if (!script) {
      return Fail(UsageError(fmt::format("unsupported shell {} (choose bash, zsh, or fish)", Quote(args[0]))));
    }
    Write(out, *script);
    return Ok();
  }
  return Fail(UsageError("usage: kivo completion <bash|zsh|fish>"));
}

}  // namespace kivo::cli
