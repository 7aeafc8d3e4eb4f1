/*
 * Turns the desktop's global shortcuts into key bindings in the config syntax of niri, Hyprland or
 * sway, and keeps them in a separate file that the user's own config includes. Data runs one way:
 * the settings are resolved to chords, each chord is split and renamed for the compositor, and the
 * lines are rendered to text, which is then swapped in through a temporary file if it differs from
 * what is on disk. Any other compositor gets a plain listing of chords and commands, and nothing
 * is written. Rendering touches no files, so its result can be shown without syncing.
 */
#include "app/desktop/internal/waylandbinds/binds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/desktopkeys/desktopkeys.h"
#include "internal/textutil/utf8.h"

namespace kivo::waylandbinds {
namespace {

struct ActionEntry {
  const char* id;
  const char* title;
  std::vector<std::string> args;
};

// Works as a filter as well as a table: a global action from the catalogue whose id has no row
// here gets no bind. The vector is static, so the pointers that Bind keeps into it stay valid
// after collection.
const std::vector<ActionEntry>& Actions() {
  static const std::vector<ActionEntry> kActions = {
      {"global.showMainWindow", "Open Kivoria", {}},
      {"global.toggleQuickPanel", "Open Kivoria Quick Panel", {"--quick-panel"}},
      {"global.showFavoritePanel", "Open Kivoria Favorites", {"--quick-panel-favorites"}},
      {"global.toggleFloatingStack", "Toggle Kivoria Floating Stack", {"--stack"}},
  };
  return kActions;
}

struct Bind {
  const ActionEntry* action;
  std::string chord;
};

// Chords dropped during collection are counted by reason, so that Render can report them beside
// the ones it wrote.
struct Collected {
  std::vector<Bind> binds;
  int unsupported = 0, invalid = 0;
};

std::string Trim(const std::string& s) { return std::string(textutil::TrimSpace(s)); }

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A supplied env replaces the process environment completely: a name it lacks is reported as unset
// and is not looked up with getenv.
std::optional<std::string> Lookup(const Env& env, const std::string& name) {
  if (env) return env(name);
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Walks the catalogue and picks the chords of each global action that has a command. The result
// follows catalogue order, and one action may give several binds.
Collected CollectGlobalBinds(const localconfig::Desktop& d) {
  Collected out;
  // Win+V in the settings is replaced here: the quick panel is bound to Ctrl+Alt+V instead. A
  // chord set stored under the action's id bypasses this value.
  std::string quick = d.quick_panel_shortcut == "Win+V" ? "Ctrl+Alt+V" : d.quick_panel_shortcut;
  for (const desktopkeys::Action& a : desktopkeys::Catalogue()) {
    if (a.scope != "global") continue;
    const ActionEntry* entry = nullptr;
    for (const ActionEntry& e : Actions()) {
      if (a.id == e.id) entry = &e;
    }
    if (!entry) continue;
    std::vector<std::string> chords;
    // The first source that exists wins: the stored set, then the quick panel's own setting, then
    // the defaults. A stored set that is empty still counts, so it leaves the action without a
    // bind rather than bringing the defaults back.
    if (const auto* set = d.shortcuts.Find(a.id)) chords = *set;
    else if (a.id == "global.toggleQuickPanel" && !quick.empty()) chords = {quick};
    else chords = a.defaults;
    for (const std::string& c : chords) {
      auto n = desktopkeys::Normalize(c);
      if (!n) {
        out.invalid++;
        continue;
      }
      std::string phys = desktopkeys::Physical(*n);
      // A physical form with a space in it is counted as unsupported, apart from chords that fail
      // to normalise or come out empty.
      if (phys.find(' ') != std::string::npos) {
        out.unsupported++;
        continue;
      }
      if (phys.empty()) {
        out.invalid++;
        continue;
      }
      out.binds.push_back({entry, phys});
    }
  }
  return out;
}

struct Split {
  std::vector<std::string> mods;
  std::string key;
};

// Everything before the last plus is a modifier and the rest is the key: "ctrl+alt+v" gives {ctrl,
// alt} and "v", while "v" alone gives no modifiers. A chord that ends in a plus has an empty key
// and yields none.
std::optional<Split> SplitChord(const std::string& chord) {
  Split s;
  std::string part;
  std::stringstream ss(chord);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = chord.find('+', start);
    parts.push_back(chord.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  s.key = parts.back();
  if (s.key.empty()) return std::nullopt;
  parts.pop_back();
  s.mods = parts;
  return s;
}

// The three columns are niri, Hyprland and everything else, which for the callers here means sway.
// So "super" becomes Super, SUPER or Mod4. The lookup is case-sensitive and expects lower-case
// names.
std::optional<std::string> ModName(const Compositor& c, const std::string& m) {
  static const std::map<std::string, std::array<const char*, 3>> kMods = {
      {"alt", {"Alt", "ALT", "Mod1"}},
      {"ctrl", {"Ctrl", "CTRL", "Control"}},
      {"shift", {"Shift", "SHIFT", "Shift"}},
      {"super", {"Super", "SUPER", "Mod4"}},
  };
  auto it = kMods.find(m);
  if (it == kMods.end()) return std::nullopt;
  return std::string(it->second[c == "niri" ? 0 : c == "hyprland" ? 1 : 2]);
}

std::optional<std::string> XkbKeyName(const Compositor& c, const std::string& key) {
  // Sway gets letters in lower case, the other two in upper case. This test comes before the
  // function-key one, so a lone "f" is treated as a letter and "f5" becomes "F5".
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') return c == "sway" ? key : Upper(key);
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return key;
  if ((key.size() == 2 || key.size() == 3) && key[0] == 'f') return Upper(key);
  static const std::map<std::string, std::string> kNamed = {
      {"end", "End"},         {"escape", "Escape"},       {"tab", "Tab"},
      {"arrowup", "Up"},      {"home", "Home"},           {"pagedown", "Page_Down"},
      {"comma", "comma"},     {"arrowdown", "Down"},      {"enter", "Return"},
      {"arrowleft", "Left"},  {"equal", "equal"},         {"semicolon", "semicolon"},
      {"slash", "slash"},     {"backquote", "grave"},     {"space", "Space"},
      {"backslash", "backslash"}, {"minus", "minus"},     {"backspace", "BackSpace"},
      {"quote", "apostrophe"}, {"arrowright", "Right"},   {"pageup", "Page_Up"},
      {"bracketleft", "bracketleft"}, {"period", "period"}, {"bracketright", "bracketright"},
      {"delete", "Delete"},
  };
  auto it = kNamed.find(key);
  if (it == kNamed.end()) return std::nullopt;
  return it->second;
}

// (modifier names, key name) of a chord, or none when the compositor's
// syntax cannot name it.
std::optional<std::pair<std::vector<std::string>, std::string>> Combo(const Compositor& c, const std::string& chord) {
  auto s = SplitChord(chord);
  if (!s) return std::nullopt;
  std::vector<std::string> mods;
  for (const std::string& m : s->mods) {
    auto n = ModName(c, m);
    // One modifier without a name drops the whole chord. Leaving just that modifier out would bind
    // a different key combination from the one chosen.
    if (!n) return std::nullopt;
    mods.push_back(*n);
  }
  auto k = XkbKeyName(c, s->key);
  if (!k) return std::nullopt;
  return std::pair{mods, *k};
}

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Quotes each word separately before joining, so a path with spaces stays one argument when a
// shell splits the line.
std::string ShellJoin(const std::vector<std::string>& words) {
  std::vector<std::string> q;
  for (const auto& w : words) q.push_back(ShellQuote(w));
  return Join(q, " ");
}

// Must stay on one line: it is written after a single comment marker, and text past a line break
// would be read as configuration.
constexpr const char* kManagedNote =
    "Managed by Kivoria \xe2\x80\x94 edits in Settings > Shortcuts update this file automatically.";

// The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
// and count as control characters, so a path with accented letters would be refused.
bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string KdlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Words made of the listed plain characters are returned as they are; others go in single quotes.
// A single quote can't appear inside such quotes, so it closes them, adds an escaped quote and
// reopens them: it's becomes 'it'\''s'. An empty word becomes '' so that it still counts as an
// argument.
std::string ShellQuote(const std::string& s) {
  if (s.empty()) return "''";
  bool plain = true;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '=' || c == '_';
    if (!ok) plain = false;
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The cheapest evidence comes first: a session already known to be Wayland needs no environment.
// Otherwise a non-blank WAYLAND_DISPLAY is enough, and XDG_SESSION_TYPE is compared without regard
// to case.
bool IsWaylandSession(const std::string& os, bool known_wayland, const Env& env) {
  if (os != "linux") return false;
  if (known_wayland) return true;
  if (!Trim(Lookup(env, "WAYLAND_DISPLAY").value_or("")).empty()) return true;
  return Lower(Trim(Lookup(env, "XDG_SESSION_TYPE").value_or(""))) == "wayland";
}

// The variables tied to a particular compositor are tried before the desktop names, which are
// searched as substrings. If several match, the order niri, Hyprland, sway decides.
Compositor DetectCompositor(const Env& env) {
  if (!Trim(Lookup(env, "NIRI_SOCKET").value_or("")).empty()) return "niri";
  if (!Trim(Lookup(env, "HYPRLAND_INSTANCE_SIGNATURE").value_or("")).empty()) return "hyprland";
  if (!Trim(Lookup(env, "SWAYSOCK").value_or("")).empty()) return "sway";
  // The colon keeps a name from being formed across the end of one variable and the start of the
  // other.
  std::string desk = Lower(Trim(Lookup(env, "XDG_CURRENT_DESKTOP").value_or("")) + ":" +
                           Trim(Lookup(env, "XDG_SESSION_DESKTOP").value_or("")));
  if (desk.find("niri") != std::string::npos) return "niri";
  if (desk.find("hyprland") != std::string::npos) return "hyprland";
  if (desk.find("sway") != std::string::npos) return "sway";
  return "generic";
}

CommandSpec DefaultCommandSpec() {
  CommandSpec spec;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) {
    auto resolved = std::filesystem::canonical(self, ec);
    // If the link target can't be resolved to a canonical path, the target as read is used; if the
    // link can't be read at all, the bare program name below takes its place.
    spec.Executable = !ec && !resolved.empty() ? resolved.string() : self.string();
  }
  if (Trim(spec.Executable).empty()) spec.Executable = "kivo-desktop";
  const char* home = std::getenv("KIVO_HOME");
  spec.KivoHome = Trim(home ? home : "");
  return spec;
}

std::string DefaultConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead. With neither usable the result
  // is empty, which gives an empty managed path and so no write in SyncForDesktop.
  if (xdg && !Trim(xdg).empty() && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && !Trim(home).empty()) return (std::filesystem::path(home) / ".config").string();
  return "";
}

// For example, "/home/u/.config" and niri give "/home/u/.config/kivo/niri-binds.kdl". An empty
// result means there is no file to manage, either because the directory is blank or because the
// compositor isn't one of the three.
std::string ManagedFilePath(const std::string& config_dir, const Compositor& c) {
  if (Trim(config_dir).empty()) return "";
  const char* file = c == "niri" ? "niri-binds.kdl" : c == "hyprland" ? "hyprland-binds.conf"
                                                    : c == "sway"     ? "sway-binds.conf"
                                                                      : nullptr;
  if (!file) return "";
  return (std::filesystem::path(config_dir) / "kivo" / file).string();
}

std::string IncludeDirective(const Compositor& c, const std::string& path) {
  if (Trim(path).empty()) return "";
  if (c == "niri") return "include " + KdlString(path);
  if (c == "sway") return "include " + ShellQuote(path);
  if (c == "hyprland") return "source = " + path;
  return "";
}

RenderResult Render(const Compositor& c, const std::string& executable, const std::string& kivo_home,
                    const std::string& config_dir, const localconfig::Desktop& desktop) {
  RenderResult r;
  r.compositor = c;
  r.ManagedPath = ManagedFilePath(config_dir, c);
  Collected col = CollectGlobalBinds(desktop);
  std::string exe = Trim(executable).empty() ? "kivo-desktop" : executable;
  // Each bind is one line of text, so a line break in either path would end it early and the
  // remainder would be read as more configuration. When refused, every bind is skipped but the
  // header is still rendered, and SyncForDesktop writes that bindless text.
  bool refused = HasControl(exe) || HasControl(kivo_home);
  if (refused) r.Problem = "the program or profile path holds a line break or another control character";
  // The profile is passed through the env program, as niri's spawn runs a program directly without
  // a shell that could handle a leading assignment.
  auto words = [&](const ActionEntry& a) {
    std::vector<std::string> w;
    if (!kivo_home.empty()) {
      w.push_back("env");
      w.push_back("KIVO_HOME=" + kivo_home);
    }
    w.push_back(exe);
    for (const auto& arg : a.args) w.push_back(arg);
    return w;
  };
  int skipped = 0;
  std::string out;
  if (c == "niri") {
    out += std::string("// ") + kManagedNote + "\n";
    out += "binds {\n";
    for (const Bind& b : col.binds) {
      auto combo = Combo(c, b.chord);
      if (!combo || refused) {
        skipped++;
        continue;
      }
      std::vector<std::string> parts = combo->first;
      parts.push_back(combo->second);
      // A finished line reads: Ctrl+Alt+V hotkey-overlay-title="Open Kivoria Quick Panel" { spawn
      // "kivo-desktop" "--quick-panel"; }. Each argument is its own KDL string, so no shell
      // quoting is applied here.
      out += "    " + Join(parts, "+") + " hotkey-overlay-title=" + KdlString(b.action->title) + " { spawn";
      for (const auto& w : words(*b.action)) out += " " + KdlString(w);
      out += "; }\n";
      r.Bound++;
    }
    out += "}\n";
  } else if (c == "hyprland" || c == "sway") {
    out += std::string("# ") + kManagedNote + "\n";
    for (const Bind& b : col.binds) {
      auto combo = Combo(c, b.chord);
      if (!combo || refused) {
        skipped++;
        continue;
      }
      if (c == "hyprland") {
        // Modifiers are separated by spaces and have a field of their own, as in "bind = CTRL ALT,
        // V, exec, kivo-desktop --quick-panel". Without modifiers the field stays empty but its
        // comma remains.
        out += "bind = " + Join(combo->first, " ") + ", " + combo->second + ", exec, " + ShellJoin(words(*b.action)) +
               "\n";
      } else {
        std::vector<std::string> parts = combo->first;
        parts.push_back(combo->second);
        out += "bindsym " + Join(parts, "+") + " exec " + ShellJoin(words(*b.action)) + "\n";
      }
      r.Bound++;
    }
  } else {
    out += "# Kivoria global shortcut commands\n";
    for (const Bind& b : col.binds) {
      if (refused) {
        skipped++;
        continue;
      }
      // Combo is not consulted here, so chords are listed upper-cased without any compositor's key
      // names, such as "CTRL+ALT+V".
      out += Upper(b.chord) + " -> " + ShellJoin(words(*b.action)) + "\n";
      r.Bound++;
    }
  }
  r.Content = out;
  r.ConfigHint = c == "niri" ? "~/.config/niri/config.kdl" : c == "hyprland" ? "~/.config/hypr/hyprland.conf"
                                                         : c == "sway"     ? "~/.config/sway/config"
                                                                           : "";
  r.Include = IncludeDirective(c, r.ManagedPath);
  r.Unsupported = col.unsupported;
  // Collected chords that failed to normalise are added to binds that couldn't be rendered. Each
  // chord therefore falls under exactly one of Bound, Unsupported and Skipped.
  r.Skipped = col.invalid + skipped;
  return r;
}

// Has three outcomes: true when the file was replaced, false when it already held this content and
// was left untouched, and an error otherwise. On an error the old file is still in place, since
// the rename is the last step.
Result<bool> SyncManagedFile(const std::string& path, const std::string& content) {
  if (Trim(path).empty()) return Fail(Error::New("managed shortcut file path is empty"));
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == content) return false;
    }
  }
  // Reads errno when called, so it must run straight after the failing call. As an argument to
  // abandon it is evaluated before the cleanup there can change errno.
  auto sys = [](const char* what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); };
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  {
    // Each missing level is made private.
    std::filesystem::path at;
    for (const auto& part : dir) {
      at /= part;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sys("create managed shortcut dir"));
    }
    struct stat st{};
    // mkdir also reports EEXIST when a plain file has the name, so the final level is checked to
    // be a directory. A path without a directory part fails here too.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return Fail(sys("create managed shortcut dir"));
    }
  }
  // Created in the target's own directory, because rename can't cross file systems and replaces
  // the old file in one step only within one. The 4 passed below is the length of the ".tmp"
  // suffix after the X's.
  std::string tmpl = (dir / ".kivo-binds-XXXXXX.tmp").string();
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return Fail(sys("create temp shortcut file"));
  auto abandon = [&](Error e) -> Result<bool> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  // write may accept only part of the data, so the loop goes on from the offset reached and
  // retries when a signal interrupts it.
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(sys("write temp shortcut file"));
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return abandon(sys("chmod temp shortcut file"));
  // Flushed before the rename: a crash never leaves an empty file where the
  // compositor reads its binds.
  if (::fsync(fd) != 0) return abandon(sys("write temp shortcut file"));
  int rc = ::close(fd);
  // Cleared before the result is checked, so that abandon doesn't close the descriptor a second
  // time.
  fd = -1;
  if (rc != 0) return abandon(sys("close temp shortcut file"));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return abandon(sys("rename managed shortcut file"));
  return true;
}

SyncOutcome SyncForDesktop(const Compositor& c, const std::string& executable, const std::string& kivo_home,
                           const std::string& config_dir, const localconfig::Desktop& desktop) {
  SyncOutcome out;
  out.result = Render(c, executable, kivo_home, config_dir, desktop);
  // The rendered result is returned even when nothing is written or the write fails, so the caller
  // can still show the commands and the include line.
  if ((c == "niri" || c == "hyprland" || c == "sway") && !out.result.ManagedPath.empty()) {
    auto w = SyncManagedFile(out.result.ManagedPath, out.result.Content);
    if (w) out.written = *w;
    else out.error = w.error();
  }
  return out;
}

}  // namespace kivo::waylandbinds
