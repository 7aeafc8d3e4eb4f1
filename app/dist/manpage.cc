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
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out += Escape(text.substr(pos, end - pos)) + "\n";
    pos = end + 1;
  }
  out += ".fi\n";
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

base::Result<std::string> Help(const HelpRunner& run, const std::vector<std::string>& args, int expected_exit) {
  auto out = run(args);
  if (!out) return base::Fail(out.error());
  std::string joined;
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
    if (!line.empty() && line[0] != ' ' && line.back() == ':') {
      in_commands = line != "Usage:" && line != "Global Flags:" && line != "Examples:";
      continue;
    }
    if (!in_commands || !line.starts_with("  ") || line.size() < 3 || line[2] == ' ' || line[2] == '-') continue;
    const size_t end = line.find_first_of(", ", 2);
    out.push_back(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
  }
  return out;
}

}  // namespace

std::string Roff(const ManPage& page) {
  std::string out = fmt::format(".TH {} {} \"\" \"{}\" \"User Commands\"\n", Upper(page.name), page.section,
                                page.source);
  out += ".SH NAME\n" + Escape(page.name) + " \\- " + Escape(page.summary) + "\n";
  out += ".SH SYNOPSIS\n.B " + Escape(page.name) + "\n" + Escape(page.synopsis) + "\n";
  for (const ManPage::Part& p : page.parts) {
    out += (p.subsection ? ".SS " : ".SH ") + Escape(p.subsection ? p.heading : Upper(p.heading)) + "\n";
    out += Verbatim(p.text);
  }
  if (!page.see_also.empty()) {
    out += ".SH \"SEE ALSO\"\n";
    for (size_t i = 0; i < page.see_also.size(); ++i) {
      const std::string& ref = page.see_also[i];
      const size_t open = ref.find('(');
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
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "Usage:") usage = lines[i + 1];
  }
  constexpr std::string_view kUsageLead = "  kivo ";
  if (!lines[0].starts_with(kLead) || !usage.starts_with(kUsageLead)) {
    return base::Fail(base::Error::New("kivo help: no \"kivo - \" line and usage to name the page by"));
  }
  ManPage page{"kivo", "1", "kivo " + version, lines[0].substr(kLead.size()), usage.substr(kUsageLead.size()), {}, {}};
  page.parts.push_back({"Description", *top, false});
  const std::vector<std::string> commands = ListedCommands(*top);
  if (commands.empty()) return base::Fail(base::Error::New("kivo help lists no commands"));
  page.parts.push_back({"Commands", "Each command's own help, as `kivo help <command>` prints it.", false});
  for (const std::string& c : commands) {
    auto text = Help(kivo, {"help", c}, 0);
    if (!text) return base::Fail(text.error());
    page.parts.push_back({c, *text, true});
  }
  auto codes = Help(kivo, {"help", "exit-codes"}, 0);
  if (!codes) return base::Fail(codes.error());
  page.parts.push_back({"Exit status", *codes, false});
  page.see_also = {"kivod(1)", "kivo-desktop(1)"};
  return page;
}

base::Result<ManPage> ServicePage(const HelpRunner& kivod, const std::string& version) {
  auto usage = Help(kivod, {"--help"}, 2);
  if (!usage) return base::Fail(usage.error());
  constexpr std::string_view kLead = "usage: kivod ";
  if (!usage->starts_with(kLead) || usage->find('\n') != std::string::npos) {
    return base::Fail(base::Error::New("kivod --help: not the one usage line the page reads"));
  }
  ManPage page{"kivod", "1", "kivo " + version, "the Kivo background service", usage->substr(kLead.size()), {}, {}};
  page.parts.push_back({"Description", *usage, false});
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
  if (size_t note = flags.rfind("\nkivo-desktop: "); note != std::string::npos) flags.resize(note);
  ManPage page{"kivo-desktop", "1", "kivo " + version, "the Kivo desktop program", "[flags]", {}, {}};
  page.parts.push_back({"Options", flags, false});
  page.see_also = {"kivo(1)", "kivod(1)"};
  return page;
}

}  // namespace kivo::dist
