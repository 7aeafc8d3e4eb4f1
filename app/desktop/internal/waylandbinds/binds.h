// Compositor key-binding files: on niri, Hyprland and sway the desktop
// program's global shortcuts are bound in the compositor itself. Render
// turns the shortcut settings into a file in the compositor's syntax whose
// binds start the launcher with the matching switch; SyncManagedFile keeps
// that file up to date, rewriting it only when its bytes change. The user
// includes the file once with the line IncludeDirective gives.
//
// The compositor executes these lines, so a program or profile path that
// holds a line break (or another control character) would split a bind
// into commands of its own: such binds are left out, counted as skipped,
// and Problem says why.
//
// Thread-safety: pure functions apart from the file writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/localconfig/config.h"

namespace kivo::waylandbinds {

// "niri", "hyprland", "sway" or "generic".
using Compositor = std::string;

struct CommandSpec {
  std::string Executable;
  std::string KivoHome;  // empty: none
};

struct RenderResult {
  Compositor compositor;
  std::string ConfigHint;
  std::string ManagedPath;
  std::string Include;
  std::string Content;
  int Bound = 0;
  int Unsupported = 0;
  int Skipped = 0;
  // Why binds were refused as a whole (a path with a line break); empty
  // when none were.
  std::string Problem;
};

// Looks an environment variable up; null for none.
using Env = std::function<std::optional<std::string>(const std::string&)>;

bool IsWaylandSession(const std::string& os, bool known_wayland, const Env& env = nullptr);
Compositor DetectCompositor(const Env& env = nullptr);
CommandSpec DefaultCommandSpec();
std::string DefaultConfigDir();
std::string ManagedFilePath(const std::string& config_dir, const Compositor& c);
std::string IncludeDirective(const Compositor& c, const std::string& managed_path);

RenderResult Render(const Compositor& c, const std::string& executable, const std::string& kivo_home,
                    const std::string& config_dir, const localconfig::Desktop& desktop);

// Writes `content` to `path` (mode 0600, directory 0700) through a
// flushed temporary file renamed into place; false when the file already
// held exactly these bytes (nothing is touched then).
Result<bool> SyncManagedFile(const std::string& path, const std::string& content);

struct SyncOutcome {
  RenderResult result;
  bool written = false;
  std::optional<Error> error;
};
SyncOutcome SyncForDesktop(const Compositor& c, const std::string& executable, const std::string& kivo_home,
                           const std::string& config_dir, const localconfig::Desktop& desktop);

// Quoting, exposed for tests.
std::string KdlString(const std::string& s);
std::string ShellQuote(const std::string& s);

}  // namespace kivo::waylandbinds
