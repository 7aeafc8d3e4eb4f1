// The setup state of one profile: must the desktop show first-run setup,
// is an import of the earlier major version ("v1") pending, and may the
// service start. It joins the desktop's own record (desktop_state.h) with
// the profile's initialisation record, cli-migration.json, which the
// command-line program shares, and drives the v1 import for the setup
// screens.
//
// Every user opens its own Flow, which reads both files afresh: nothing is
// cached between processes or between two Flows. Changes to
// cli-migration.json (Complete, BeginMigration, and the import itself) are
// made under the profile's service-transition lock, so they never
// interleave with a service start or stop by the helper role or the
// command line; changes to desktop-setup.json re-read it under its own
// lock, so Flows of several processes never undo each other's changes.
//
// Thread-safety: one Flow may be used from several threads. Its mutex is
// held for the whole of every method except Detect (no Flow), Run (which
// only takes a copy of the state) and an empty dismissal; State hands out
// copies. Lock order: the Flow's mutex, then the service-transition lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/desktop/internal/setupflow/desktop_state.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/climigration/state.h"
#include "internal/runtime/context.h"
#include "internal/v1migration/records.h"
#include "internal/v1migration/run.h"
#include "internal/v1migration/unlock.h"

namespace kivo::setupflow {

inline constexpr ErrorKind kErrSetupRequired{"profile setup is required; run kivo-desktop or kivo init to initialize"};
inline constexpr ErrorKind kErrMigrationPending{
    "v1 migration is pending; run kivo-desktop or kivo migrate to finish migration"};
inline constexpr ErrorKind kErrMigrationTargetInUse{"migration target is in use"};
inline constexpr ErrorKind kErrInvalidProfileDirectory{"invalid profile directory"};
inline constexpr ErrorKind kErrInvalidExistingDatabase{"invalid existing v2 database"};

// The keyring service the earlier version kept its key under.
inline constexpr std::string_view kDefaultKeyringService = "Kivoria";

// What Run hands back: the import's report and its failure, if any.
struct RunOutcome {
  v1migration::Report report;
  Status error;
};

class Flow {
 public:
  // Reads both records of `profile_dir` (made absolute). A fresh profile
  // gets "{}" written; a profile with a non-empty kivo.db and neither
  // record (an installation older than these files) is adopted as set up.
  static Result<std::unique_ptr<Flow>> Open(const std::string& profile_dir);
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  const std::string& target() const { return target_; }
  // A copy of the desktop record (the caller may keep it).
  setupflow::State State() const;
  // A copy of the profile's initialisation record as this Flow knows it.
  climigration::State Profile() const;
  // False exactly when the profile is complete or initialised and no
  // desktop import is to be resumed.
  bool Required() const;
  bool MigrationPending() const;

  // Records a v1 data directory (made absolute) as the source; the
  // unsupported-source error when it holds no v1 data.
  Status SelectSource(const std::string& path);
  // Marks the profile initialised for the desktop; `skip_migration` when
  // the user skipped a pending import (allowed only when this Flow saw it
  // pending too).
  Status Complete(const runtime::Context& ctx, bool skip_migration);
  // Marks a v1 import as pending, to resume in the desktop.
  Status BeginMigration(const runtime::Context& ctx);
  Status DismissAnnouncement(std::string_view id);
  Status DismissLightweightClosePrompt();

  // Imports the selected source into the profile. `passphrase` may be
  // empty, then `read_secret` supplies the old key from the keyring;
  // `progress` is called on the calling thread while the import runs.
  RunOutcome Run(const runtime::Context& ctx, std::span<const uint8_t> passphrase,
                 const v1migration::SecretReader& read_secret, const v1migration::ProgressFn& progress) const;

 private:
  explicit Flow(std::string target) : target_(std::move(target)) {}
  // Applies `change` to desktop-setup.json as it is on disk now; on
  // success the Flow's record becomes the one written.
  Status UpdateLocked(const StateChange& change) REQUIRES(mu_);
  // The pending import's source stands in for the record's own.
  void OverlayPendingSourceLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  const std::string target_;
  setupflow::State state_ GUARDED_BY(mu_);
  climigration::State profile_ GUARDED_BY(mu_);
  // state_.Source shows the pending import's source (in memory only)
  // until a source is selected.
  bool source_from_profile_ GUARDED_BY(mu_) = false;
};

// Flow::Open(dir)->Required() for a caller that asks often (the helper's
// "status", every 2 s while a window is open): the records are read again
// only when one of the files they come from (desktop-setup.json,
// cli-migration.json, kivo.db) was created, changed, replaced or removed
// since the last read. `read` stands in for the Flow in tests.
class RequiredWatch {
 public:
  explicit RequiredWatch(std::string profile_dir, std::function<bool(const std::string&)> read = nullptr);
  // Required, or Open's error while the state cannot be read (kept like an
  // answer until one of the files changes).
  Result<bool> Read();
  // An unreadable state asks for setup.
  bool Required();

 private:
  // What stat says of one file; all zero when it is missing.
  struct Stamp {
    int err = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::array<Stamp, 3> Look() const;

  const std::string dir_;
  const std::function<bool(const std::string&)> read_;
  base::Mutex mu_;
  std::optional<std::array<Stamp, 3>> seen_ GUARDED_BY(mu_);
  Result<bool> required_ GUARDED_BY(mu_) = true;
};

// Nothing when the service may start on `profile_dir`; kErrSetupRequired,
// kErrMigrationPending or another error otherwise.
Status CheckAdmission(const std::string& profile_dir);

// Whether `path` holds v1 data: false for a missing path, true for a
// directory whose vault holds keyslot.json as a regular file, and the
// unsupported-source error for anything else.
Result<bool> Detect(const std::string& path);

}  // namespace kivo::setupflow
