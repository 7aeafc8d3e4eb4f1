/*
 * Decides whether this copy of the program may update itself, and swaps a new release into its
 * folder. `Owner` yields a name that `DesktopUpdateIdentity` turns into an identity only when it
 * is `kDirect`, so every other owner ends the path there. `ReplaceInstallation` does its renames
 * through a `FileOps`, whose calls return 0 on success and otherwise leave the reason in `errno`.
 * The unpacked folder must be on the installation's file system, since a rename cannot cross from
 * one to another.
 */
#include "app/desktop/internal/appupdates/appupdates.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::appupdates {
namespace {

namespace fs = std::filesystem;

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Looks at the name itself and not at a link's target, so a dangling link counts as present.
// `ReplaceInstallation` needs that: taken as absent, the link would make the no-replace rename
// fail.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

OwnerEnv OwnerEnv::Process() {
  OwnerEnv e;
  e.getenv = [](const std::string& n) {
    const char* v = std::getenv(n.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  return e;
}

std::string Owner(const std::string& executable, const OwnerEnv& env) {
  std::error_code ec;
  fs::path exe = fs::canonical(executable, ec);
  if (ec) exe = executable;
  const fs::path dir = exe.parent_path();
  if (!env.getenv("SNAP").empty()) return "Snap";
  if (!env.getenv("FLATPAK_ID").empty()) return "Flatpak";
  if (!env.getenv("APPIMAGE").empty()) return "AppImage";
  {
    std::ifstream in(dir / "update-owner", std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // An owner file that is blank or says "direct" does not settle the matter; the marker files
      // and path prefixes below are still tried.
      text = Trim(text.substr(0, std::min<size_t>(text.size(), 4096)));
      if (!text.empty() && text != kDirect) return text;
    }
  }
  if (Exists(dir / "portable.dat")) return "portable archive";
  if (Exists(dir / "install.json")) return "Scoop";
  const std::string p = exe.string();
  for (const char* prefix : {"/usr/", "/nix/store/", "/snap/"}) {
    // Matches at position 0 only: "/usr/lib/x" has an owner here, "/home/usr/x" does not.
    if (p.rfind(prefix, 0) == 0) return "system package manager";
  }
  return kDirect;
}

std::string BuildVersion() {
  return releaseinfo::Current().version + "-build." + std::string(KIVO_DESKTOP_BUILD_NUMBER);
}

std::optional<Identity> DesktopUpdateIdentity(const std::string& owner, const std::string& version,
                                              const std::string& key) {
  if (owner != kDirect || key.empty()) return std::nullopt;
  return Identity{version, key};
}

FileOps FileOps::System() {
  FileOps o;
  o.exchange = [](const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  };
  o.rename_new = [](const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  };
  return o;
}

Status ReplaceInstallation(const std::string& install_dir, const std::string& unpacked, const FileOps& ops) {
  std::error_code ec;
  std::vector<std::string> names;
  // Names are gathered before the first rename, so the listing never runs over a folder that is
  // changing. Only top-level entries count: an existing "lib" is exchanged as a whole folder.
  for (const auto& e : fs::directory_iterator(unpacked, ec)) names.push_back(e.path().filename().string());
  if (ec) return Fail(Error::New("update: cannot read the unpacked release: " + ec.message()));
  if (names.empty()) return Fail(Error::New("update: the unpacked release is empty"));
  std::sort(names.begin(), names.end());
  struct Moved {
    std::string name;
    bool exchanged;  // else renamed in new
  };
  std::vector<Moved> moved;
  auto undo = [&](const std::string& why) -> Status {
    std::string text = why;
    // Newest first. A second exchange reverses the first, and an entry that was new goes back to
    // its staged name. A failed step adds to the message and the rest still run.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      const std::string in = install_dir + "/" + it->name, staged = unpacked + "/" + it->name;
      int r = it->exchanged ? ops.exchange(in, staged) : ops.rename_new(in, staged);
      if (r != 0) text += "; could not restore " + in + ": " + std::strerror(errno);
    }
    return Fail(Error::New(text));
  };
  for (const std::string& name : names) {
    const std::string in = install_dir + "/" + name, staged = unpacked + "/" + name;
    const bool present = Exists(in);
    int r = present ? ops.exchange(staged, in) : ops.rename_new(staged, in);
    if (r != 0) return undo("update: cannot put " + in + " in place: " + std::strerror(errno));
    // Recorded only after success, so `undo` leaves the failed entry alone.
    moved.push_back({name, present});
  }
  // Every new entry is in place: the old ones, now in `unpacked`, go.
  fs::remove_all(unpacked, ec);
  return Ok();
}

std::vector<std::string> RelaunchArgs(const std::string& executable, const std::string& mode) {
  return {executable, "--mode", mode};
}

}  // namespace kivo::appupdates
