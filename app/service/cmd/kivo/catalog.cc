/*
 * Turns the words of a command line into one entry of a fixed command table, or into a usage error
 * that tells the user what went wrong. Classify resolves the first word's short form, deals with
 * help flags, then lets MatchLongest try Match on ever shorter runs of leading words; the words
 * left over become the command's arguments. The table is built once and then only read, so an
 * entry adjusted for one command line is a copy. CatalogJson writes the same table out, while
 * UsageText holds a list of its own that does not follow changes to the table.
 */
#include "app/service/cmd/kivo/catalog.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/terminal.h"

namespace kivo::cli {
namespace {

// Built on the first call and kept until the program ends, so the span from Catalogue stays valid.
// The order of the entries is the order of CatalogJson's output, and Match returns the first entry
// that fits.
const std::vector<Leaf>& Leaves() {
  static const std::vector<Leaf> kLeaves = [] {
    const std::vector<std::string> kHelp = {"-h", "--help"};
    // Takes its arguments in another order than Leaf's fields: requirement and completion come
    // before the aliases, so that entries without aliases or a conditional flag can leave both
    // out.
    auto L = [](std::string n, std::string req, std::string comp, std::vector<std::string> al = {},
                std::string cond = {}) {
      return Leaf{std::move(n), std::move(al), std::move(req), std::move(comp), std::move(cond)};
    };
    return std::vector<Leaf>{
        L("help", "local", "none"),
        L("init", "offline", "none"),
        L("migrate", "offline", "none"),
        L("status", "local", "none"),
        L("doctor", "local", "none"),
        L("completion", "local", "none"),
        L("daemon start", "local", "none"),
        L("daemon stop", "local", "none"),
        L("daemon restart", "local", "none"),
        L("daemon status", "local", "none"),
        L("daemon logs", "local", "none"),
        L("daemon help", "local", "none", kHelp),
        L("service enable", "local", "none"),
        L("service status", "local", "none"),
        L("service disable", "local", "none"),
        L("service help", "local", "none", kHelp),
        L("profile list", "local", "none", {"ls"}),
        L("profile path", "local", "none"),
        L("profile help", "local", "none", kHelp),
        L("profile", "local", "none"),
        L("config path", "local", "none"),
        L("api token show", "local", "none"),
        L("api token rotate", "local", "none"),
        L("cloud login", "local", "none"),
        L("cloud status", "local", "none"),
        L("cloud logout", "local", "none"),
        L("cloud help", "local", "none", kHelp),
        L("dev help", "local", "none", kHelp),
        L("dev logs export", "local", "none"),
        L("dev logs help", "local", "none", kHelp),
        L("plugin settings show", "service", "response"),
        L("plugin settings save", "service", "response"),
        L("plugin", "local", "none"),
        L("history help", "local", "none", kHelp),
        L("device help", "local", "none", kHelp),
        L("channel help", "local", "none", kHelp),
        L("send", "service", "send"),
        L("recv", "service", "response"),
        L("config", "service", "response"),
        L("channel pair", "service", "response"),
        L("channel add", "service", "response"),
        L("channel pause", "service", "response"),
        L("channel resume", "service", "response"),
        L("channel remove", "service", "response"),
        L("pair", "service", "session"),
        L("device add", "service", "session"),
        L("device addr", "service", "response"),
        L("device path", "service", "response"),
        L("device backends", "service", "response"),
        L("device list", "service", "response", {"ls"}),
        L("device rename", "service", "response"),
        L("device remove", "service", "response", {"rm"}),
        L("device approve", "service", "response"),
        L("device reject", "service", "response"),
        L("device suggest", "service", "response"),
        L("device suggestions", "service", "response"),
        L("device suggest-pair", "service", "response"),
        L("device suggest-ignore", "service", "response"),
        L("device suggest-restore", "service", "response"),
        L("device channel-add", "service", "response"),
        L("device channel", "service", "response"),
        L("history list", "service", "response", {"ls"}),
        L("history show", "service", "response"),
        L("history send", "service", "send"),
        L("history export", "service", "response"),
        L("history delete", "service", "response", {"rm"}),
        L("history tag", "service", "response"),
        L("history expire", "service", "response"),
        L("history action", "service", "send", {}, "--apply"),
        L("history use", "service+clipboard", "send"),
        L("dev submission", "service", "response"),
        L("dev capabilities", "service", "response"),
        L("dev watch", "service", "stream"),
        L("dev logs level", "service", "session"),
        L("dev diagnostics telemetry", "service", "response"),
        L("dev cache", "service", "response"),
        L("dev copy", "service+clipboard", "response"),
        L("dev paste", "service+clipboard", "response"),
    };
  }();
  return kLeaves;
}

// First words that are no command by themselves; when no leaf matches, Classify answers them with
// the group's help. The words profile, plugin and config are leaves of their own and match before
// this list is consulted.
constexpr std::array<std::string_view, 7> kGroupWords{"api", "dev", "daemon", "device",
                                                      "channel", "history", "service"};
// Second words of dev commands, for the hint given when dev was left out. No leaf starts with one
// of them, so `kivo logs` fails to match and reaches that hint.
constexpr std::array<std::string_view, 8> kDevWords{"copy", "logs", "cache", "paste",
                                                    "watch", "submission", "diagnostics",
                                                    "capabilities"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view w) {
  for (auto s : set) {
    if (s == w) return true;
  }
  return false;
}

// Gives the form in which leaf names are written, so that Match can compare a key with a name
// directly.
std::string Join(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Tries the longest run of words first, so that `config path` finds its own leaf and not `config`
// with the argument path. On a match, used is the number of words the name took; without one it is
// left untouched.
std::optional<Leaf> MatchLongest(const std::vector<std::string>& words, size_t* used) {
  // Three is the word count of the longest leaf names, such as `dev diagnostics telemetry`; a
  // longer name in the table would need a higher limit here. With no words n starts at 0 and the
  // loop does not run.
  for (size_t n = std::min<size_t>(3, words.size()); n >= 1; --n) {
    if (auto leaf = Match(std::span<const std::string>(words.data(), n))) {
      *used = n;
      return leaf;
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const Leaf> Catalogue() { return Leaves(); }

// Meant for the first word only; aliases of later words are in the table. An unknown word comes
// back as the same view, so it lives no longer than the caller's text, which is why Classify
// copies the result into a string.
std::string_view ApplyHelpAlias(std::string_view w) {
  if (w == "s") return "send";
  if (w == "r") return "recv";
  if (w == "h") return "history";
  if (w == "-h" || w == "--help") return "help";
  return w;
}

// Empty both for a word outside the list and for a listed group that has no help text.
std::optional<std::string> GroupHelp(std::string_view group) {
  static constexpr std::array<std::string_view, 9> kGroups{
      "daemon", "service", "channel", "device", "dev", "history", "profile", "cloud", "api"};
  if (!In(kGroups, group)) return std::nullopt;
  auto text = HelpForCommand(group);
  if (!text) return std::nullopt;
  return TrimTrailingNewlines(*text);
}

// Needs the whole name: `history list` matches, `history list x` does not, and dropping extra
// words is left to MatchLongest. Aliases are tried only with two or more words, because those of a
// first word are resolved by ApplyHelpAlias beforehand.
std::optional<Leaf> Match(std::span<const std::string> words) {
  if (words.empty()) return std::nullopt;
  std::string key = Join(words);
  std::string prefix = Join(words.first(words.size() - 1));
  const std::string& last = words.back();
  for (const Leaf& leaf : Leaves()) {
    if (leaf.name == key) return leaf;
    // An alias stands for the last word alone, so the leaf must be the prefix plus exactly one
    // more word. For `device ls` the prefix is `device`, and `device list` qualifies through its
    // alias ls. The blank after the prefix keeps `dev` from matching `device list`, and the search
    // for a second blank keeps `dev --help` from matching `dev logs help`. The size check comes
    // first because the character after the prefix is read.
    if (words.size() >= 2 && leaf.name.size() > prefix.size() + 1 &&
        leaf.name.compare(0, prefix.size(), prefix) == 0 && leaf.name[prefix.size()] == ' ' &&
        leaf.name.find(' ', prefix.size() + 1) == std::string::npos) {
      for (const auto& a : leaf.aliases) {
        if (a == last) return leaf;
      }
    }
  }
  return std::nullopt;
}

// The order of the steps matters: help flags are looked for before the table, so that asking for
// help on a service command does not need the service, and the error texts come last, once no leaf
// has matched.
Result<Classified> Classify(std::string_view first_in, const std::vector<std::string>& rest) {
  std::string first(ApplyHelpAlias(first_in));
  std::vector<std::string> words{first};
  words.insert(words.end(), rest.begin(), rest.end());

  if (first != "help") {
    bool help = false;
    for (const auto& a : rest) {
      // Words after a bare -- are plain data, so `send -- --help` sends and does not show help.
      if (a == "--") break;
      if (a == "-h" || a == "--help") {
        help = true;
        break;
      }
    }
    if (help) {
      std::optional<std::string> name;
      // With the flag right after the first word, the help wanted is that of the first word
      // itself. Matching here would turn `history --help` into the leaf `history help` through its
      // alias.
      if (!rest.empty() && rest[0] != "-h" && rest[0] != "--help") {
        size_t used = 0;
        if (auto leaf = MatchLongest(words, &used)) name = leaf->name;
      }
      // Falls back to the first word's help when the further words name no command, as in `device
      // foo --help`. If that has no help either, the line is classified below as usual.
      if (!name && HelpForCommand(first)) name = first;
      // A made-up leaf, not the table's entry: `device ls --help` becomes `device list` with
      // requirement local, and the other arguments are dropped.
      if (name) return Classified{Leaf{*name, {}, "local", "none", {}}, {"--help"}};
    }
  }

  size_t used = 0;
  if (auto leaf = MatchLongest(words, &used)) {
    // For `history rm 5` two words are used, so args holds only 5.
    Classified c{*leaf, std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(used), words.end())};
    if (!c.leaf.conditional.empty()) {
      const std::string& f = c.leaf.conditional;
      for (const auto& a : c.args) {
        if (a == "--") break;
        // The flag changes what the command needs only when it is switched on: for `history
        // action`, --apply, --apply=true, --apply=1 and -apply count, while --apply=false leaves
        // the requirement at service.
        if (a == f || a == f + "=true" || a == f + "=1" || a == f.substr(1)) {
          c.leaf.requirement = "service+clipboard";
          break;
        }
      }
    }
    return c;
  }

  // A group word alone yields the help text itself as the error; with an unknown second word, the
  // help follows the message.
  if (In(kGroupWords, first)) {
    std::string help = GroupHelp(first).value_or("");
    if (rest.empty()) return Fail(UsageError(help));
    return Fail(UsageError(fmt::format("unknown {} command {}\n\n{}", first, Quote(rest[0]), help)));
  }
  if (In(kDevWords, first)) {
    return Fail(UsageError(fmt::format("{} is a development command: run `kivo dev {}`", Quote(first), first)));
  }
  return Fail(UsageError(fmt::format("unknown command {} (try `kivo help`)", Quote(first))));
}

std::string CatalogJson() {
  // Keys in the record's own order, so the dump is written by hand around
  // the encoder's string escaping.
  auto str = [](const std::string& s) { return EncodeJson(Json(s)); };
  std::string out = "[\n";
  const auto& leaves = Leaves();
  for (size_t i = 0; i < leaves.size(); ++i) {
    const Leaf& l = leaves[i];
    // The first field has no comma after it; each later field brings its own in front, so optional
    // fields can be left out without leaving a stray comma.
    out += "  {\n    \"leaf\": " + str(l.name);
    if (!l.aliases.empty()) {
      out += ",\n    \"aliases\": [\n";
      for (size_t k = 0; k < l.aliases.size(); ++k) {
        out += "      " + str(l.aliases[k]) + (k + 1 < l.aliases.size() ? ",\n" : "\n");
      }
      out += "    ]";
    }
    out += ",\n    \"requirement\": " + str(l.requirement);
    out += ",\n    \"completion\": " + str(l.completion);
    if (!l.conditional.empty()) out += ",\n    \"conditional_flag\": " + str(l.conditional);
    out += i + 1 < leaves.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]\n";
  return out;
}

// The styling flag is read once, so that one output is not styled in part.
std::string UsageText() {
  const bool on = StdoutStyled();
  struct Entry {
    std::string_view name, summary;
  };
  struct Group {
    std::string_view title;
    std::vector<Entry> entries;
  };
  static const std::vector<Group> kGroups = {
      {"Getting Started",
       {{"init", "Initialize a profile for first use"},
        {"status", "Show profile, daemon, and peer status"},
        {"daemon", "Start, stop, and inspect the background service"},
        {"service", "Manage background service startup at user login"}}},
      {"Clipboard & Sync",
       {{"send, s", "Send text, files, or images (code/link or --to DEVICE)"},
        {"recv, r", "Receive from a code/link, or list received items"},
        {"history, h", "Browse, show, restore, tag, and export history"}}},
      {"Devices & Extensions",
       {{"pair", "Pair another device interactively (code, QR, ticket, or pending)"},
        {"device", "Pair, approve, and manage devices"},
        {"config", "View and update settings"},
        {"plugin", "Install and manage plugins"},
        {"migrate", "Import Kivo v1 history"}}},
      {"Advanced",
       {{"profile", "List and inspect local profiles"},
        {"channel", "Pair and manage external clipboard channels"},
        {"api", "Manage the external clipboard API token"},
        {"doctor", "Run diagnostics on the active profile and daemon"},
        {"completion", "Generate shell completion scripts (bash, zsh, fish)"},
        {"dev", "Diagnostics, logs, and low-level tools"}}},
  };
  std::string out = Styled(Style::kBold, "kivo", on) + " - peer-to-peer clipboard sync for your devices\n\n";
  out += Styled(Style::kBold, "Usage:", on) + "\n  kivo [global flags] <command> [flags]\n";
  for (const auto& g : kGroups) {
    out += '\n';
    out += Styled(Style::kBold, std::string(g.title) + ":", on);
    out += '\n';
    for (const auto& e : g.entries) {
      // Summaries start 16 characters after the name's first: `send, s` has 7, so 9 blanks follow.
      // Names over 14 characters get two blanks. The width is taken from the plain name, since
      // styling may add characters that take no room on screen.
      size_t pad = e.name.size() + 2 <= 16 ? 16 - e.name.size() : 2;
      out += "  " + Styled(Style::kAccent, e.name, on) + std::string(pad, ' ') + std::string(e.summary) + "\n";
    }
  }
  out += "\n" + Styled(Style::kBold, "Global Flags:", on) + "\n";
  out += "  -p, --profile NAME   Use a named profile (env: KIVO_PROFILE)\n"
         "      --json           Output machine-readable JSON where supported\n"
         "  -h, --help           Show help for any command\n"
         "      --version        Print version information\n";
  out += "\n" + Styled(Style::kBold, "Examples:", on) + "\n";
  out += "  kivo init                          Initialize default profile\n"
         "  kivo daemon start                  Keep syncing in the background\n"
         "  kivo send \"hello\"                  Share once with a 6-digit code\n"
         "  kivo pair                          Pair another device interactively\n";
  out += "\nRun `kivo <command> --help` for details, or `kivo help exit-codes` for exit codes.\n";
  return out;
}

}  // namespace kivo::cli
