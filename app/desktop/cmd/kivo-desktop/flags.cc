/*
 * Parses the kivo-desktop argument list into a DesktopFlags and builds the usage listing, both
 * from one table of flags. The parser looks each name up in that table to learn whether it takes a
 * value, then writes through a pointer to the matching field. The pointer helpers match names by
 * hand, so a new flag needs a table row, a field and a branch there. An error ends parsing at
 * once, and the caller gets none of the fields set so far.
 */
#include "app/desktop/cmd/kivo-desktop/flags.h"

#include <algorithm>
#include <cstdio>

namespace kivo::desktop {
namespace {

struct FlagDef {
  const char* name;
  bool is_switch;
  const char* help;
};

// In the order they are defined; the usage listing sorts by name.
constexpr FlagDef kFlags[] = {
    {"cue", true, "show the current Action Cue"},
    {"cue-trigger", true, "trigger the current Action Cue"},
    {"stack", true, "toggle or show the Floating Stack overlay"},
    {"quick-panel", true, "open or focus Quick Panel using an already running kivod"},
    {"quick-panel-favorites", true, "open or focus Quick Panel filtered to favorites using an already running kivod"},
    {"mode", false, "normal or lightweight background startup policy; defaults to desktop.mode"},
    {"background", true, "start without a GUI after setup; lightweight runs only kivod"},
    {"role", false, "helper, gui, quick-panel, cue, stack or update"},
    {"command", false, "send a private desktop role command"},
    {"payload", false, "JSON command payload"},
};

const FlagDef* Find(const std::string& name) {
  for (const FlagDef& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Expects the name of a switch in kFlags. The last return catches whatever is not matched above,
// so a new switch without its own branch would set background.
bool* SwitchTarget(DesktopFlags& d, const std::string& n) {
  if (n == "cue") return &d.cue;
  if (n == "cue-trigger") return &d.cue_trigger;
  if (n == "stack") return &d.stack;
  if (n == "quick-panel") return &d.quick_panel;
  if (n == "quick-panel-favorites") return &d.quick_panel_favorites;
  return &d.background;
}

std::string* TextTarget(DesktopFlags& d, const std::string& n) {
  if (n == "mode") return &d.mode;
  if (n == "role") return &d.role;
  if (n == "command") return &d.command;
  return &d.payload;
}

}  // namespace

std::string DesktopUsage() {
  std::vector<const FlagDef*> sorted;
  for (const FlagDef& f : kFlags) sorted.push_back(&f);
  // Wrapping one side in std::string compares the text; two bare const char* would compare
  // addresses.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string(a->name) < b->name; });
  std::string out = "Usage of kivo-desktop:\n";
  for (const FlagDef* f : sorted) {
    out += "  -" + std::string(f->name) + (f->is_switch ? "" : " string") + "\n    \t" + f->help;
    // Written out by hand, so it has to change together with the initializer of
    // DesktopFlags::payload.
    if (std::string(f->name) == "payload") out += " (default \"null\")";
    out += "\n";
  }
  return out;
}

Result<DesktopFlags> ParseDesktopFlags(const std::vector<std::string>& args, std::FILE* err) {
  DesktopFlags d;
  auto fail = [&](const std::string& msg) -> Result<DesktopFlags> {
    if (err) std::fprintf(err, "%s\n%s", msg.c_str(), DesktopUsage().c_str());
    return Fail(Error::New(msg));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument counts as positional.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body, value;
    bool has_value = false;
    // Only the first "=" splits: "--payload=a=b" gives "a=b", and "--mode=" gives an empty value
    // without taking the next argument.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const FlagDef* f = Find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") {
        if (err) std::fputs(DesktopUsage().c_str(), err);
        return Fail(Error::New("flag: help requested"));
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A switch leaves the next argument alone: "--cue false" turns cue on and parsing stops at
    // "false".
    if (f->is_switch) {
      bool on = true;
      if (has_value) {
        if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
          on = true;
        } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                   value == "False") {
          on = false;
        } else {
          return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        }
      }
      *SwitchTarget(d, name) = on;
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // Taken even when it starts with a dash: "--mode --cue" sets mode to "--cue".
        value = args[++i];
      }
      *TextTarget(d, name) = value;
    }
    // When a flag is repeated, the last value wins.
    d.given.insert(name);
  }
  d.positional.assign(args.begin() + static_cast<long>(i), args.end());
  return d;
}

}  // namespace kivo::desktop
