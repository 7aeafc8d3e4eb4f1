// Makes the command-line program shipped beside the desktop executable
// callable from a terminal: two symbolic links in the user's own
// "~/.local/bin", "kivo" and "kivlet", both pointing at the shipped
// `kivo`, and a record (".kivo-cli-install") of the links this install
// made, each by inode and status-change time, so that only those are ever
// removed. Nothing is overwritten: a file in the way, another `kivo` or
// `kivlet` on the search path, or a record of another copy of the program
// is an existing command and blocks the install. Sandboxed package
// formats (Flatpak, Snap, Nix, AppImage) are refused: their private files
// must not be exposed.
//
// Install and removal hold an exclusive lock on ".kivo-cli.lock" in the
// directory and inspect the state again under it; a failure after the
// first link was made removes the links made in that run.
//
// Thread-safety: an Installer holds no mutable state; calls may run on any
// thread, and the lock file serialises them across processes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace kivo::cliinstall {

inline constexpr base::ErrorKind kErrRestrictedPackage{"package cannot expose its private CLI"};
inline constexpr base::ErrorKind kErrShippedPairUnavailable{"bundled CLI pair unavailable"};
inline constexpr base::ErrorKind kErrExistingCommand{"existing CLI command"};

inline constexpr size_t kRecordLimit = 32768;

struct State {
  std::string bin;         // ~/.local/bin, spelled out
  bool installed = false;  // a valid record of this copy exists
  bool complete = false;   // every link is present and ours
  bool operator==(const State&) const = default;
};

// What an operation found: its state, and the error that stopped it. An
// error of one of the three kinds carries its path or package format in
// `detail`.
struct Answer {
  State state;
  std::optional<base::Error> error;
  std::string detail;
};

// The world the installer looks at, injected so that tests can run it in
// a temporary home with a given search path.
struct Environment {
  std::function<std::string(const std::string& name)> getenv;
  std::string flatpak_info = "/.flatpak-info";
  std::string home() const { return getenv("HOME"); }
  static Environment Process();
};

class Installer {
 public:
  // `executable`: the desktop program's path as the system reports it.
  explicit Installer(std::string executable, Environment env = Environment::Process());

  Answer Read() const { return Run(false, false); }
  Answer Install() const { return Run(true, false); }
  Answer Remove() const { return Run(true, true); }
  Answer Run(bool install, bool remove) const;

 private:
  std::string executable_;
  Environment env_;
};

// The package format whose private files must stay private, or "".
std::string RestrictedPackage(const std::string& resolved_executable, const Environment& env);

}  // namespace kivo::cliinstall
