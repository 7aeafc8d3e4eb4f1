// The program's own updater: it reads the update manifest from a source,
// and installs an offered update from the archive the source hands over.
// The source verifies the archive (size, SHA-256, Ed25519 signature under
// the build's key, release identity) before it returns it; the updater
// never opens anything else. Installing unpacks the verified archive into a
// private directory inside the installation and swaps its entries in with
// ReplaceInstallation, so a failure at any step leaves the old files.
//
// Without a verifying key in the build the updater is disabled: every
// check fails with kUpdatesNotEnabled and nothing is installed.
//
// Thread-safety: SetSource, Check and Install may be called from any
// thread; the source is copied under a mutex and never called under it.
// One install at a time per installation (the caller holds the
// installation hold while it runs).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/desktopupdate/stage.h"
#include "internal/runtime/context.h"

namespace kivo::appupdates {

inline constexpr ErrorKind kUpdatesNotEnabled{"in-app updates are not enabled for this build"};

// What a check offers: the manifest's version, notes and archive address.
struct Update {
  std::string version, notes, url;
  bool operator==(const Update&) const = default;
};

// The operations an update source gives the updater.
struct UpdateSource {
  std::function<Result<std::string>(const runtime::Context&)> manifest;
  // The verified archive for `url`, rewound.
  std::function<Result<std::unique_ptr<desktopupdate::TemporaryFile>>(const runtime::Context&, const std::string& url)>
      open;
};

// Reads the updater manifest (one JSON object with "version", "notes" and
// "url" strings among its members). A manifest without a version or an
// address offers nothing.
Result<std::optional<Update>> ParseUpdateManifest(const std::string& text);

class Updater {
 public:
  // `key`: the build's verifying key (empty: disabled). `executable`: the
  // installed program whose directory is the installation.
  Updater(std::string key, std::string executable);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  bool Enabled() const { return !key_.empty(); }
  void SetSource(UpdateSource source);
  // The offered update, or none when the installation is up to date.
  Result<std::optional<Update>> Check(const runtime::Context& ctx);
  // Opens the verified archive of `update` through the source and puts its
  // files in place.
  Status Install(const runtime::Context& ctx, const Update& update);

 private:
  UpdateSource Source() const;
  const std::string key_;
  const std::string executable_;
  mutable base::Mutex mu_;
  UpdateSource source_ GUARDED_BY(mu_);
};

// The directory an unpacked release is laid onto, for the installed
// `executable`: its own directory, or that directory's parent when the
// release carries the program under "bin/". The release must carry the
// program at that place (one top-level folder is looked through), or it is
// refused: an archive that would leave nothing to relaunch never replaces
// a working installation. Returns (installation root, release root).
Result<std::pair<std::string, std::string>> ReleaseLayout(const std::string& executable, const std::string& unpacked);

}  // namespace kivo::appupdates
