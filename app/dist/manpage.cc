/*
 * Builds the manual pages of kivo, kivod and kivo-desktop around what the programs print as help.
 * CliPage, ServicePage and DesktopPage each run a program through the HelpRunner they are given,
 * check the shape of its text and fill a ManPage. Roff then turns a filled page into roff source
 * and does the escaping, so the parts of a page hold plain text and must not be escaped
 * beforehand. Help with an unexpected exit code, or without the lead the code looks for, ends in
 * an error rather than in a page.
 */
#include "app/dist/manpage.h"

#include <string>

#include <fmt/format.h>

namespace kivo::dist {
namespace {

// One line of text for roff: a backslash is roff's escape and becomes its
// printable form, a '-' stays a hyphen-minus (what a flag is typed with),
// and a line that starts with '.' or '\'' would be read as a request.
std::string Escape(std::string_view line) {
  std::string out;
  // The zero-width \& goes in front, so the line no longer starts with the control character and
  // prints unchanged: ".nf" becomes "\&.nf". Only the first character of the argument is looked
  // at, so callers must pass one line at a time.
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out += "\\&";
  for (char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A text shown as printed: no filling or adjusting, every line kept; an
// empty line stays empty rather than ending the block.
std::string Verbatim(std::string_view text) {
  std::string out = ".nf\n";
  size_t pos = 0;
  // A final newline adds no extra empty line here, unlike in Lines, because the loop ends once pos
  // reaches the size. "a\nb" and "a\nb\n" give the same block, and an empty text gives just the
  // two requests.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out += Escape(text.substr(pos, end - pos)) + "\n";
    pos = end + 1;
  }
  out += ".fi\n";
  return out;
}

// Changes ASCII letters only and does not depend on the locale; digits, '-' and other bytes pass
// through, so "kivo-desktop" becomes "KIVO-DESKTOP".
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Strips newlines and spaces from the end only. Leading spaces stay, since indentation carries
// meaning in the help texts.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs the program once and returns its text without the trailing blanks. The caller gives the
// exit code it expects because asking for help is not a success everywhere: kivo ends with 0,
// kivod with 2 and kivo-desktop with 1. A failed run, another exit code or a text of blanks alone
// becomes an error.
base::Result<std::string> Help(const HelpRunner& run, const std::vector<std::string>& args, int expected_exit) {
  auto out = run(args);
  if (!out) return base::Fail(out.error());
  std::string joined;
  // Names the failing call in the message: the arguments "help" and "send" give "help help send:
  // exit code 1, expected 0".
  for (const auto& a : args) joined += " " + a;
  if (out->exit_code != expected_exit) {
    return base::Fail(base::Error::New(fmt::format("help{}: exit code {}, expected {}", joined, out->exit_code,
                                                   expected_exit)));
  }
  if (Trimmed(out->text).empty()) return base::Fail(base::Error::New("help" + joined + ": no text"));
  return Trimmed(std::move(out->text));
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The comparison is <= so that an empty text still gives one empty line, which lets CliPage read
  // lines[0] without a check. For the same reason a text ending in a newline gives a last empty
  // line.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The commands the top-level help lists: the first word of each entry of
// its command groups (a heading line ending in ':' opens a group; the
// usage, flag and example groups list no commands).
std::vector<std::string> ListedCommands(std::string_view help) {
  std::vector<std::string> out;
  bool in_commands = false;
  for (const std::string& line : Lines(help)) {
    // Only an unindented line ending in ':' changes the group. Other unindented lines and empty
    // ones leave in_commands as it was.
    if (!line.empty() && line[0] != ' ' && line.back() == ':') {
      in_commands = line != "Usage:" && line != "Global Flags:" && line != "Examples:";
      continue;
    }
    // An entry is indented by exactly two spaces. Deeper lines are continuations and a '-' starts
    // a flag, so neither is a command; the size test comes before line[2] is read.
    if (!in_commands || !line.starts_with("  ") || line.size() < 3 || line[2] == ' ' || line[2] == '-') continue;
    // Either a comma or a space ends the name, so "  daemon, d  Text" gives "daemon". A line with
    // neither is taken whole.
    const size_t end = line.find_first_of(", ", 2);
    out.push_back(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
  }
  return out;
}

}  // namespace

std::string Roff(const ManPage& page) {
  // The title line takes the name unescaped, so the page for kivo-desktop starts with ".TH
  // KIVO-DESKTOP 1".
  std::string out = fmt::format(".TH {} {} \"\" \"{}\" \"User Commands\"\n", Upper(page.name), page.section,
                                page.source);
  out += ".SH NAME\n" + Escape(page.name) + " \\- " + Escape(page.summary) + "\n";
  // The synopsis goes out as one text line below the bold name. It must hold no newline, because
  // Escape guards only its beginning and a second line starting with '.' would be read as a
  // request.
  out += ".SH SYNOPSIS\n.B " + Escape(page.name) + "\n" + Escape(page.synopsis) + "\n";
  for (const ManPage::Part& p : page.parts) {
    // Section headings are set in capitals, but a subsection keeps its case because CliPage uses
    // the command's name there, which has to read as it is typed.
    out += (p.subsection ? ".SS " : ".SH ") + Escape(p.subsection ? p.heading : Upper(p.heading)) + "\n";
    out += Verbatim(p.text);
  }
  if (!page.see_also.empty()) {
    out += ".SH \"SEE ALSO\"\n";
    for (size_t i = 0; i < page.see_also.size(); ++i) {
      const std::string& ref = page.see_also[i];
      // Each reference must have the form name(section). Without a '(' the second substr would
      // start past the end of the string and throw.
      const size_t open = ref.find('(');
      // .BR sets its arguments in bold and roman by turns, so "kivod(1)" followed by another
      // reference becomes ".BR kivod (1),": the name is bold, the section and comma are not.
      out += ".BR " + Escape(ref.substr(0, open)) + " " + ref.substr(open) + (i + 1 < page.see_also.size() ? "," : "") +
             "\n";
    }
  }
  return out;
}

base::Result<ManPage> CliPage(const HelpRunner& kivo, const std::string& version) {
  auto top = Help(kivo, {"help"}, 0);
  if (!top) return base::Fail(top.error());
  const std::vector<std::string> lines = Lines(*top);
  // "kivo - <what it is>", then the usage line under "Usage:".
  constexpr std::string_view kLead = "kivo - ";
  std::string usage;
  // The bound leaves room for lines[i + 1], so a "Usage:" on the last line is passed over and
  // usage stays empty, which the check below refuses.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "Usage:") usage = lines[i + 1];
  }
  constexpr std::string_view kUsageLead = "  kivo ";
  if (!lines[0].starts_with(kLead) || !usage.starts_with(kUsageLead)) {
    return base::Fail(base::Error::New("kivo help: no \"kivo - \" line and usage to name the page by"));
  }
  // The values go in by position: name, section, source, summary, synopsis, then the still empty
  // parts and references. Cutting the leads leaves the summary without "kivo - " and the synopsis
  // without the program's name, which Roff prints itself.
  ManPage page{"kivo", "1", "kivo " + version, lines[0].substr(kLead.size()), usage.substr(kUsageLead.size()), {}, {}};
  page.parts.push_back({"Description", *top, false});
  const std::vector<std::string> commands = ListedCommands(*top);
  // An empty list means that the group headings or the indentation ListedCommands relies on have
  // changed, so the page fails instead of losing its commands.
  if (commands.empty()) return base::Fail(base::Error::New("kivo help lists no commands"));
  page.parts.push_back({"Commands", "Each command's own help, as `kivo help <command>` prints it.", false});
  // One more run of kivo per command, in the order the top-level help lists them. The first
  // command without usable help fails the whole page.
  for (const std::string& c : commands) {
    auto text = Help(kivo, {"help", c}, 0);
    if (!text) return base::Fail(text.error());
    page.parts.push_back({c, *text, true});
  }
  // The exit codes are a help topic of their own, asked for by name whether or not the top-level
  // help lists it.
  auto codes = Help(kivo, {"help", "exit-codes"}, 0);
  if (!codes) return base::Fail(codes.error());
  page.parts.push_back({"Exit status", *codes, false});
  page.see_also = {"kivod(1)", "kivo-desktop(1)"};
  return page;
}

namespace {

// kivod's help is its usage line alone (a usage error, by its command
// line's contract), so what the service does is told here; each option of
// that line must be described below, or the build fails (ServicePage).
constexpr std::string_view kServiceDescription =
    "kivod is the background service of Kivo. It keeps the clipboard of this\n"
    "session in step with the user's other devices and keeps a searchable\n"
    "history of everything copied. It runs the clipboard engine, the SQLite\n"
    "history, the pairing of devices, sync with paired peers (directly on the\n"
    "LAN, over the overlay network or through the relay), plug-ins and the\n"
    "audit trail, and answers the local HTTP API on a Unix socket of the\n"
    "profile.\n"
    "\n"
    "One service owns a profile at a time. kivo(1) and kivo-desktop(1) talk\n"
    "to it through that socket, and either starts it when it is needed; it\n"
    "can also run in the foreground, as `make run` or a user unit does. Edits\n"
    "of config.toml apply as they are saved. It logs JSON lines on standard\n"
    "error and into the profile's log segments.";

// Describes searches this text, so an option's entry must start in the first column with the
// option's name, and its explanation stays indented. Only the name that begins a line is found,
// not the alternatives after it.
constexpr std::string_view kServiceOptions =
    "--profile NAME, -p NAME, --profile=NAME, -p=NAME\n"
    "        Serve the named profile (its directory is kivo-NAME beside the\n"
    "        default one) instead of the one the environment selects.\n"
    "--desktop-owned\n"
    "        Run as the service the desktop program started and owns; it\n"
    "        stops with the desktop unless handed over.\n"
    "--cli-temporary\n"
    "        Run as a temporary service started by kivo(1) for one command.\n"
    "--login DIR\n"
    "        The form a login unit starts: a standalone service on the data\n"
    "        directory DIR (absolute), as if KIVO_HOME were DIR.\n"
    "version, --version [--json]\n"
    "        Print the version (as one JSON object with --json) and exit.\n"
    "\n"
    "With no option the service runs standalone on the profile the\n"
    "environment selects. Any other argument prints the usage line on\n"
    "standard error and exits 2.";

// Only the options are checked against the program's usage. This text and the ones for signals,
// files and exit statuses go into the page as they stand, so a change in kivod's behaviour has to
// be carried over here by hand.
constexpr std::string_view kServiceEnvironment =
    "KIVO_HOME\n"
    "        Any directory: the profile \"custom\" in that directory.\n"
    "KIVO_PROFILE\n"
    "        A profile name, used when neither --profile nor KIVO_HOME is\n"
    "        given.\n"
    "KIVO_SOCK\n"
    "        The socket path of the local API, when no profile is named.\n"
    "XDG_CONFIG_HOME, HOME\n"
    "        The default profile is $XDG_CONFIG_HOME/kivo, or ~/.config/kivo.\n"
    "KIVO_DESKTOP_STARTUP_LOG\n"
    "        \"1\": record the start-up phases as \"desktop.startup\" log lines.\n"
    "KIVO_DESKTOP_DAEMON_LOG\n"
    "        \"1\": standard output and standard error go to the profile's\n"
    "        desktop-daemon.log (the desktop program sets it).";

// Line breaks and indentation in these texts reach the reader as typed, because Verbatim turns
// filling off; keep the lines short by hand.
constexpr std::string_view kServiceSignals =
    "SIGINT, SIGTERM\n"
    "        The first one stops the service in order: requests in flight\n"
    "        end, the history is closed and the socket removed. A second one,\n"
    "        once it is stopping, has its default effect.\n"
    "SIGPIPE\n"
    "        Ignored: a peer or client that goes away costs only its\n"
    "        connection.";

constexpr std::string_view kServiceFiles =
    "The profile directory (~/.config/kivo by default) holds:\n"
    "config.toml\n"
    "        The settings; kivo config and the desktop's settings edit it.\n"
    "kivo.sock\n"
    "        The Unix socket of the local API (private to the user).\n"
    "kivo.db\n"
    "        The clipboard history and its search index (SQLite).\n"
    "logs/segment-*.jsonl\n"
    "        The service's log, pruned to 20 MiB and 7 days.\n"
    "plugins/lua\n"
    "        Lua plug-ins of the profile.\n"
    "kivod-login-instance\n"
    "        The desktop-owned service a login start chose to keep.";

// The 2 for a usage error is also the exit code ServicePage expects when it asks kivod for its
// help.
constexpr std::string_view kServiceExitStatus =
    "0       The service stopped in order, or the version was printed.\n"
    "1       The service could not start or failed.\n"
    "2       A usage error, or a refused profile name.\n"
    "74      KIVO_DESKTOP_DAEMON_LOG is \"1\" and the desktop service log cannot\n"
    "        be opened.\n"
    "75      Another service already owns the profile's history.";

// Only the description is written here; DesktopPage takes the flags from the program's own
// listing.
constexpr std::string_view kDesktopDescription =
    "kivo-desktop is the desktop program of Kivo: the main window with the\n"
    "clipboard history, devices, transfers, plug-ins, audit and settings, the\n"
    "Quick Panel that pastes an earlier clip into the focused window, the\n"
    "Action Cue, the Floating Stack, the tray and the global shortcuts. It\n"
    "starts and supervises kivod(1) for the profile, or uses one that already\n"
    "runs.";

// The options a usage line names: each bracketed alternative's first word
// ("[--profile NAME]" names --profile; "[--a|--b]" names both).
std::vector<std::string> UsageOptions(std::string_view usage) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = usage.find('[', pos)) != std::string_view::npos) {
    const size_t close = usage.find(']', pos);
    if (close == std::string_view::npos) break;
    std::string_view inner = usage.substr(pos + 1, close - pos - 1);
    size_t start = 0;
    // With "--a|--b" the first round takes "--a" and the second "--b", after which start is 8,
    // past the size of 7. Empty brackets still give one empty name, which Describes rejects, so
    // the page fails.
    while (start <= inner.size()) {
      size_t bar = inner.find('|', start);
      if (bar == std::string_view::npos) bar = inner.size();
      std::string_view alt = inner.substr(start, bar - start);
      out.emplace_back(alt.substr(0, alt.find(' ')));
      start = bar + 1;
    }
    pos = close + 1;
  }
  return out;
}

// Whether an option listing has an entry for `option`: an entry's line
// starts with it, followed by its argument, an alternative or the line's end.
bool Describes(std::string_view listing, const std::string& option) {
  if (option.empty()) return false;
  for (const std::string& line : Lines(listing)) {
    // The character after the name is checked so that a longer option does not pass for a shorter
    // one: "--log" is not described by "--login DIR", but "--login" is.
    if (line.starts_with(option) &&
        (line.size() == option.size() || line[option.size()] == ' ' || line[option.size()] == ',')) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<ManPage> ServicePage(const HelpRunner& kivod, const std::string& version) {
  auto usage = Help(kivod, {"--help"}, 2);
  if (!usage) return base::Fail(usage.error());
  constexpr std::string_view kLead = "usage: kivod ";
  // Help has already cut the trailing newline, so any newline left means a second line of output,
  // which the synopsis could not hold.
  if (!usage->starts_with(kLead) || usage->find('\n') != std::string::npos) {
    return base::Fail(base::Error::New("kivod --help: not the one usage line the page reads"));
  }
  const std::string synopsis = usage->substr(kLead.size());
  // Every option in the usage line needs its entry before the page is made, so an option added to
  // kivod without a description stops here with its name in the message.
  for (const std::string& option : UsageOptions(synopsis)) {
    if (!Describes(kServiceOptions, option)) {
      return base::Fail(base::Error::New("kivod --help: the page does not describe " + option));
    }
  }
  ManPage page{"kivod", "1", "kivo " + version, "the Kivo background service", synopsis, {}, {}};
  page.parts = {{"Description", std::string(kServiceDescription), false},
                {"Options", std::string(kServiceOptions), false},
                {"Environment", std::string(kServiceEnvironment), false},
                {"Signals", std::string(kServiceSignals), false},
                {"Files", std::string(kServiceFiles), false},
                {"Exit status", std::string(kServiceExitStatus), false}};
  page.see_also = {"kivo(1)", "kivo-desktop(1)"};
  return page;
}

base::Result<ManPage> DesktopPage(const HelpRunner& desktop, const std::string& version) {
  auto usage = Help(desktop, {"--help"}, 1);
  if (!usage) return base::Fail(usage.error());
  // The flag listing, then the program's note that help was asked for.
  constexpr std::string_view kLead = "Usage of kivo-desktop:\n";
  if (!usage->starts_with(kLead)) {
    return base::Fail(base::Error::New("kivo-desktop --help: no \"Usage of kivo-desktop:\" listing"));
  }
  std::string flags = usage->substr(kLead.size());
  // The last line that starts with the program's name is the note, so the search runs from the
  // end, and the cut takes its newline too. Without a note the listing stays whole. The text
  // appended below therefore begins with a newline of its own.
  if (size_t note = flags.rfind("\nkivo-desktop: "); note != std::string::npos) flags.resize(note);
  // The version forms are read before the flags, so the flag listing
  // does not name them.
  flags += "\n  --version [--json], version\n    \tprint the version (as one JSON object with --json) and exit";
  ManPage page{"kivo-desktop", "1", "kivo " + version, "the Kivo desktop program", "[flags]", {}, {}};
  page.parts.push_back({"Description", std::string(kDesktopDescription), false});
  page.parts.push_back({"Options", flags, false});
  page.see_also = {"kivo(1)", "kivod(1)"};
  return page;
}

}  // namespace kivo::dist
