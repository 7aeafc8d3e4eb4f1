/*
 * Chooses a light or a dark tray glyph to stand out against the desktop's panel. On KDE the panel
 * colour is looked up in the Plasma theme, then in kdeglobals, then in the colour scheme, and the
 * first answer wins; elsewhere, or when KDE gives no answer, the GNOME colour preference decides.
 * The lookups reach the system through the function members of LinuxDesktopEnv, which Process
 * fills with the real ones. ThemeFiles and WatchTheme poll the KDE config files with stat, so that
 * the caller can choose again after a change.
 */
#include "app/desktop/internal/trayicon/palette.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

// POSIX leaves this declaration to the program. The child in Gsetting gets the environment through
// it.
extern char** environ;

namespace kivo::trayicon {
namespace {

// The result is a view into s, so the text behind s must outlive it. Text of blanks alone gives an
// empty view.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Empty pieces are kept: "a,,b" gives three, and empty text gives one empty piece, so the result
// has at least one element. The pieces are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Reads a decimal number from 0 to 255 with blanks allowed around it; a sign or any other
// character fails. The limit of three digits keeps v at 999 or less before the range check.
std::optional<int> Byte(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nested group names become one map key: the header [plasmarc][Theme] is stored as
// "plasmarc/Theme", the form KdePanelIsDark asks for.
std::string Join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

// A key that is present with an empty value gives an empty string, not nullopt, and so still hides
// the same key in less important files of a cascade.
std::optional<std::string> KConfig::Value(std::string_view group, std::string_view key) const {
  auto g = groups.find(std::string(group));
  if (g == groups.end()) return std::nullopt;
  auto k = g->second.find(std::string(key));
  if (k == g->second.end()) return std::nullopt;
  return k->second;
}

// The files must be ordered from most to least important, as ConfigCascade builds them, because
// the first one that has the key decides.
std::optional<std::string> KConfigCascade::Value(std::string_view group, std::string_view key) const {
  for (const KConfig& f : files) {
    if (auto v = f.Value(group, key)) return v;
  }
  return std::nullopt;
}

// Lenient: lines that make no sense are skipped and the rest is kept, but text over the limit
// gives an empty config. A group that appears twice is merged, and of two equal keys the later one
// stays.
KConfig ParseKConfig(std::string_view text) {
  KConfig out;
  if (text.size() > kThemeFileLimit) return out;
  std::optional<std::string> group;
  for (std::string_view raw : Split(text, '\n')) {
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Cleared before the header is read, so that the keys under a broken header are dropped and
      // do not land in the group above it.
      group.reset();
      std::vector<std::string_view> parts;
      std::string_view rest = line;
      bool broken = false;
      while (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) {
          broken = true;
          break;
        }
        std::string_view part = Trim(rest.substr(1, close - 1));
        // Parts that begin with '$' are flags and not names: [General][$i] is the group "General".
        if (!part.empty() && part[0] != '$') parts.push_back(part);
        rest = Trim(rest.substr(close + 1));
      }
      // Text left after the last bracket, as in "[a] b", makes the whole header invalid.
      if (!broken && rest.empty() && !parts.empty()) group = Join(parts);
      continue;
    }
    size_t eq = line.find('=');
    if (!group || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    // Flags on a key are cut off, so "name[$i]=x" is found as "name". A suffix without '$', such
    // as "Name[de]", remains part of the key.
    if (size_t flag = key.find("[$"); flag != std::string_view::npos) key = key.substr(0, flag);
    key = Trim(key);
    if (key.empty()) continue;
    // Only the first '=' separates; later ones belong to the value.
    out.groups[*group][std::string(key)] = std::string(Trim(line.substr(eq + 1)));
  }
  return out;
}

// Understands "#rrggbb" and "r,g,b" with an optional fourth number, which must be valid but does
// not affect the answer. Other forms give nullopt, so the caller can tell an unreadable colour
// from a light one.
std::optional<bool> KdeColourIsDark(std::string_view text) {
  text = Trim(text);
  int r = 0, g = 0, b = 0;
  if (text.size() == 7 && text[0] == '#') {
    int d[6];
    for (int i = 0; i < 6; ++i) {
      d[i] = Hex(text[1 + i]);
      if (d[i] < 0) return std::nullopt;
    }
    r = d[0] * 16 + d[1];
    g = d[2] * 16 + d[3];
    b = d[4] * 16 + d[5];
  } else {
    auto parts = Split(text, ',');
    if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
    std::optional<int> v[4];
    for (size_t i = 0; i < parts.size(); ++i) {
      v[i] = Byte(parts[i]);
      if (!v[i]) return std::nullopt;
    }
    r = *v[0];
    g = *v[1];
    b = *v[2];
  }
  // The weights add up to 32, so a grey keeps its own value: 180,180,180 gives 180 and still
  // counts as dark, 200,200,200 gives 200 and counts as light. For 49,54,59 the sum is 1698, which
  // gives 53: dark.
  return (11 * r + 16 * g + 5 * b) / 32 < 192;
}

// Names taken from config files are put into paths as a single component. Separators and the dot
// names are refused, so that a value like "../x" does not change the directory that is searched.
bool KdeResourceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

base::Result<std::string> ReadLinuxThemeFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check for a regular
  // file then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Error::New(path + ": " + std::strerror(errno)));
  // The open descriptor is examined, not the path, so the check and the reads concern the same
  // file even if the path is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kThemeFileLimit) {
    ::close(fd);
    return base::Fail(base::Error::New("invalid theme file size or type"));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Error::New(path + ": " + std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat: one byte past the limit is enough to know.
    if (out.size() > kThemeFileLimit) {
      ::close(fd);
      return base::Fail(base::Error::New("theme file exceeds size limit"));
    }
  }
  ::close(fd);
  return out;
}

// XDG_CURRENT_DESKTOP is a list separated by colons, and a whole entry must match: "X:kde" does,
// "KDE5" does not.
bool LinuxDesktopEnv::IsKDE() const {
  const std::string desktops = getenv("XDG_CURRENT_DESKTOP");
  for (std::string_view part : Split(desktops, ':')) {
    if (EqualFold(part, "KDE")) return true;
  }
  return false;
}

// Lists the user's directory first and the system's after it; the lookups below take this order as
// their order of importance. An empty variable counts as unset. With only HOME=/home/u set,
// ConfigDirs gives /home/u/.config and /etc/xdg.
std::vector<std::string> LinuxDesktopEnv::XdgDirs(const std::string& home_var, const std::string& home_default,
                                                  const std::string& list_var,
                                                  const std::string& list_default) const {
  std::vector<std::string> all;
  std::string home = getenv(home_var);
  if (home.empty()) {
    std::string h = getenv("HOME");
    if (!h.empty()) home = h + "/" + home_default;
  }
  all.push_back(home);
  std::string list = getenv(list_var);
  if (list.empty()) list = list_default;  // lives until the copies below
  for (std::string_view d : Split(list, ':')) all.emplace_back(d);
  std::vector<std::string> out;
  for (std::string& d : all) {
    // Drops relative entries, and also the empty home entry left when neither home_var nor HOME is
    // set.
    if (!d.empty() && d[0] == '/') out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> LinuxDesktopEnv::ConfigDirs() const {
  return XdgDirs("XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", "/etc/xdg");
}

std::vector<std::string> LinuxDesktopEnv::DataDirs() const {
  return XdgDirs("XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
}

// Keeps every readable file, so a key missing from the user's file can still come from the
// system's. DataConfig differs: there the first readable file replaces the others as a whole.
KConfigCascade LinuxDesktopEnv::ConfigCascade(const std::string& name) const {
  KConfigCascade c;
  for (const std::string& d : ConfigDirs()) {
    if (auto text = readFile(d + "/" + name)) c.files.push_back(ParseKConfig(*text));
  }
  return c;
}

std::optional<KConfig> LinuxDesktopEnv::DataConfig(const std::string& relative) const {
  for (const std::string& d : DataDirs()) {
    if (auto text = readFile(d + "/" + relative)) return ParseKConfig(*text);
  }
  return std::nullopt;
}

// Files that do not exist are listed as well, so that ThemeFiles notices when one is created.
std::vector<std::string> LinuxDesktopEnv::KdeConfigPaths() const {
  std::vector<std::string> out;
  for (const std::string& d : ConfigDirs()) {
    out.push_back(d + "/plasmarc");
    out.push_back(d + "/kdeglobals");
  }
  return out;
}

// Works from the most specific source to the most general and gives nullopt if none names a
// readable colour. A missing or unreadable colour in the Plasma theme is no answer and lets the
// search go on.
std::optional<bool> KdePanelIsDark(const LinuxDesktopEnv& env) {
  const KConfigCascade globals = env.ConfigCascade("kdeglobals");
  std::optional<KConfig> defaults;
  // The look-and-feel package only supplies defaults: its theme and scheme names are used when the
  // user's own config names none.
  if (auto laf = globals.Value("KDE", "LookAndFeelPackage"); laf && KdeResourceName(*laf)) {
    defaults = env.DataConfig("plasma/look-and-feel/" + *laf + "/contents/defaults");
  }
  std::string theme = "default";
  if (auto t = env.ConfigCascade("plasmarc").Value("Theme", "name")) {
    theme = *t;
  } else if (defaults) {
    if (auto d = defaults->Value("plasmarc/Theme", "name")) theme = *d;
  }
  if (KdeResourceName(theme)) {
    if (auto colours = env.DataConfig("plasma/desktoptheme/" + theme + "/colors")) {
      if (auto bg = colours->Value("Colors:Window", "BackgroundNormal")) {
        if (auto dark = KdeColourIsDark(*bg)) return dark;
      }
    }
  }
  // The most important kdeglobals that names the colour decides, even when
  // its value cannot be read: the files below it are overridden.
  for (const KConfig& f : globals.files) {
    if (auto bg = f.Value("Colors:Window", "BackgroundNormal")) {
      if (auto dark = KdeColourIsDark(*bg)) return dark;
      break;
    }
  }
  std::optional<std::string> scheme = globals.Value("General", "ColorScheme");
  if (!scheme && defaults) scheme = defaults->Value("kdeglobals/General", "ColorScheme");
  if (scheme && KdeResourceName(*scheme)) {
    if (auto file = env.DataConfig("color-schemes/" + *scheme + ".colors")) {
      // As the last source, an unreadable colour here gives nullopt, and LinuxTrayPalette goes on
      // to the GNOME setting.
      if (auto bg = file->Value("Colors:Window", "BackgroundNormal")) return KdeColourIsDark(*bg);
    }
  }
  return std::nullopt;
}

Rgba LinuxTrayPalette(const LinuxDesktopEnv& env) {
  if (env.IsKDE()) {
    if (auto dark = KdePanelIsDark(env)) return *dark ? kLightGlyph : kDarkGlyph;
  }
  // gsettings prints strings in single quotes, so the quotes are part of the comparison. Any other
  // answer, including the empty one after a failure, gives the light glyph.
  return env.gsetting("org.gnome.desktop.interface", "color-scheme") == "'prefer-light'" ? kDarkGlyph : kLightGlyph;
}

// Runs "gsettings get" and returns its trimmed output, or an empty string if it cannot start,
// fails, writes more than 4096 bytes or does not finish its output within a second.
std::string Gsetting(const std::string& schema, const std::string& key) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child's program; the copy that dup2 makes as its
  // standard output does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string prog = "gsettings", get = "get", s = schema, k = key;
  char* argv[] = {prog.data(), get.data(), s.data(), k.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "gsettings", &fa, nullptr, argv, environ);
  // The parent must also close its own write end before reading, or the pipe would not report end
  // of file when the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return "";
  }
  std::string text;
  bool ok = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    // Worked out anew each round, so that interrupted calls and output arriving in pieces share
    // the one second and do not extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    char buf[512];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > 4096) {
      ok = false;
      break;
    }
  }
  ::close(out[0]);
  // Killed before the wait, which could otherwise block on a child that is still running. The wait
  // is needed in both cases, or the child would stay behind as a zombie.
  if (!ok) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output is used only after a normal exit with status 0.
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return std::string(Trim(text));
}

LinuxDesktopEnv LinuxDesktopEnv::Process() {
  LinuxDesktopEnv e;
  e.getenv = [](const std::string& name) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // Unset and empty thus look the same to the callers.
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  e.readFile = ReadLinuxThemeFile;
  e.gsetting = Gsetting;
  return e;
}

Rgba DetectGlyphColour() { return LinuxTrayPalette(LinuxDesktopEnv::Process()); }

namespace {

// The result follows the order of paths, so two results for the same paths can be compared
// directly. A file that cannot be examined keeps exists false, so creation and removal both show
// up as changes.
std::vector<ThemeFiles::Fingerprint> Fingerprints(const std::vector<std::string>& paths) {
  std::vector<ThemeFiles::Fingerprint> out;
  for (const std::string& p : paths) {
    ThemeFiles::Fingerprint f{p};
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      f.exists = true;
      f.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      f.size = st.st_size;
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// last_ is computed from paths_, so paths_ has to be declared before it in the class. The state at
// construction is the baseline for the first Tick.
ThemeFiles::ThemeFiles(const LinuxDesktopEnv& env) : paths_(env.KdeConfigPaths()), last_(Fingerprints(paths_)) {}

// Reports a change once, since the new state becomes the baseline. Several changes between two
// calls count as one.
bool ThemeFiles::Tick() {
  std::vector<Fingerprint> now = Fingerprints(paths_);
  if (now == last_) return false;
  last_ = std::move(now);
  return true;
}

// Blocks its caller until ctx ends, and calls changed on that same thread. Outside KDE it returns
// at once, because these files have no part in the choice there.
void WatchTheme(const runtime::Context& ctx, const LinuxDesktopEnv& env, const std::function<void()>& changed,
                std::chrono::milliseconds interval) {
  if (!env.IsKDE()) return;
  ThemeFiles files(env);
  while (!ctx.WaitFor(interval)) {
    if (files.Tick()) changed();
  }
}

}  // namespace kivo::trayicon
