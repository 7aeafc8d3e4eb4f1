// Self-updates of the desktop program: who owns updates of the running
// installation (only "direct" installations update themselves), the update
// identity built from the build settings, and the install step that puts a
// verified release's files in place.
//
// The install step swaps each entry of the unpacked release with the
// installed one in a single atomic exchange, so every name always refers
// to a whole old or a whole new file; the old entries are kept beside
// until every new one is in place, and any failure swaps back what was
// swapped. Only verified, unpacked releases reach it.
//
// Thread-safety: pure functions over the file system; one install at a
// time per installation (the caller holds the installation hold).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::appupdates {

inline constexpr const char* kDirect = "direct";

struct OwnerEnv {
  std::function<std::string(const std::string&)> getenv;
  static OwnerEnv Process();
};

// Never fails: an unreadable path is judged as given.
std::string Owner(const std::string& executable, const OwnerEnv& env = OwnerEnv::Process());

struct Identity {
  std::string current_version;  // "2.4.0-build.6"
  std::string public_key;       // base64, 44 characters
  bool operator==(const Identity&) const = default;
};

// This build's version and key (build settings).
std::string BuildVersion();
std::string BuildPublicKey();

// An identity exists only for a "direct" owner and a non-empty key.
std::optional<Identity> DesktopUpdateIdentity(const std::string& owner, const std::string& version,
                                              const std::string& key);

// The file operations the install uses, a seam for fault tests.
struct FileOps {
  // Swaps two existing names atomically.
  std::function<int(const std::string& a, const std::string& b)> exchange;
  // Renames onto a name that must not exist.
  std::function<int(const std::string& from, const std::string& to)> rename_new;
  static FileOps System();
};

// Moves every entry of `unpacked` (a directory on the installation's file
// system) into `install_dir`: existing names are exchanged, new ones
// renamed in. On success `unpacked` holds the old entries and is removed.
// On failure every entry already moved is put back as it was, and the
// error is returned.
Status ReplaceInstallation(const std::string& install_dir, const std::string& unpacked,
                           const FileOps& ops = FileOps::System());

// The relaunch of the updated program: its own path, then "--mode" and
// the configured mode.
std::vector<std::string> RelaunchArgs(const std::string& executable, const std::string& mode);

}  // namespace kivo::appupdates
