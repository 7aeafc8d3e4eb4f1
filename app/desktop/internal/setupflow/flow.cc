/*
 * Works out from a profile's files whether setup is needed and whether the service may start, and
 * carries out the steps that change the answer. Flow::Open reads both records and settles a
 * profile that has neither; the other methods then work with the copies the Flow keeps. Complete
 * and BeginMigration read the profile record again under the transition lock before they write it.
 * Run leaves the kept copies alone, so a new Flow has to be opened to see what an import wrote.
 * CheckAdmission goes through similar lookups without creating a record, while RequiredWatch opens
 * a Flow and so may cause the first one to be written.
 */
#include "app/desktop/internal/setupflow/flow.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/data_dir_lock.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/options.h"
#include "internal/climigration/import.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/source.h"

namespace kivo::setupflow {
namespace {

constexpr std::string_view kDatabaseFile = "kivo.db";

// Works on the text of the path: links are not resolved and nothing has to exist there. With
// /home/u as the current directory, "./v1/" becomes "/home/u/v1/" and, once the trailing slash is
// dropped, "/home/u/v1". A lone "/" is kept.
Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(fsutil::ErrnoError("resolve " + path, ec.value()));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<climigration::State> ReadProfile(const std::string& dir) {
  auto p = climigration::Profile(dir);
  if (p.error) return Fail(*p.error);
  return p.state;
}

// What lies at <dir>/kivo.db.
enum class Database { Missing, Usable };
// Judges by kind and size alone and reads nothing from the file, so one byte of any content is
// enough for Usable. stat follows links, so a link to such a file counts too. A directory or an
// empty file is an error, not Missing; otherwise Open would treat the profile as fresh.
Result<Database> LookAtDatabase(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kDatabaseFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Database::Missing;
    return Fail(fsutil::ErrnoError("stat " + path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return Fail(kErrInvalidExistingDatabase);
  return Database::Usable;
}

// Follows the chain of causes, because the engine's in-use code may sit beneath errors that wrap
// it.
bool InUse(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->Cause()) {
    if (cur->code() == engine::kInUse) return true;
  }
  return false;
}

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A profile with either record is settled by the first two reads. One with neither goes on to the
// database: none there means a fresh profile, a usable one means adoption. A record that cannot be
// read ends Open, so it is not mistaken for a missing one.
Result<std::unique_ptr<Flow>> Flow::Open(const std::string& profile_dir) {
  auto target = Absolute(profile_dir);
  if (!target) return Fail(target.error());
  auto desktop = ReadDesktopState(*target);
  if (!desktop) return Fail(desktop.error());
  auto profile = ReadProfile(*target);
  if (!profile) return Fail(profile.error());

  std::unique_ptr<Flow> flow(new Flow(*target));
  // UpdateLocked and OverlayPendingSourceLocked require the mutex, though no other thread knows
  // this Flow yet. Declared after flow, the lock is let go before a failed return destroys the
  // Flow.
  base::MutexLock l(flow->mu_);
  flow->state_ = desktop->state;
  flow->profile_ = *profile;
  flow->OverlayPendingSourceLocked();
  // An empty status stands for no profile record.
  if (desktop->found || !profile->status.empty()) return flow;

  auto db = LookAtDatabase(*target);
  if (!db) return Fail(db.error());
  if (*db == Database::Missing) {
    // A fresh profile gets "{}": from now on the profile counts as one the
    // desktop set up, not as an older installation to adopt. A record that
    // another process wrote meanwhile is taken as it is.
    if (auto st = flow->UpdateLocked([](setupflow::State&, bool found) { return !found; }); !st) {
      return Fail(st.error());
    }
    return flow;
  }
  // A database from before these records: adopt it unless a record has
  // appeared since the first look.
  auto again = ReadProfile(*target);
  if (!again) return Fail(again.error());
  if (!again->status.empty()) {
    flow->profile_ = *again;
    flow->state_.Source = again->source;
    // Left false for an empty source; if it were true, UpdateLocked would blank the desktop
    // record's own source in memory after each change.
    flow->source_from_profile_ = !again->source.empty();
    return flow;
  }
  climigration::State adopted = climigration::Complete("fresh");
  // Sets one field on whatever is on disk by now, so a record another process wrote in the
  // meantime keeps its other fields.
  if (auto st = flow->UpdateLocked([](setupflow::State& s, bool) {
        s.Complete = true;
        return true;
      });
      !st) {
    return Fail(st.error());
  }
  // In memory only: cli-migration.json stays unwritten, and the desktop
  // record's "complete" makes Profile say the same from now on.
  flow->profile_ = adopted;
  return flow;
}

setupflow::State Flow::State() const {
  base::MutexLock l(mu_);
  return state_;
}

climigration::State Flow::Profile() const {
  base::MutexLock l(mu_);
  return profile_;
}

RequiredWatch::RequiredWatch(std::string profile_dir, std::function<bool(const std::string&)> read)
    : dir_(std::move(profile_dir)), read_(std::move(read)) {}

// A failed lstat is stamped with its errno, so a file that appears or vanishes changes the stamp.
// The inode number shows a replacement by rename even when size and times are equal. A link is
// stamped as itself, not as the file it points to.
std::array<RequiredWatch::Stamp, 3> RequiredWatch::Look() const {
  std::array<Stamp, 3> out;
  const std::string_view names[] = {climigration::kDesktopSetupFile, climigration::kStateFile, kDatabaseFile};
  for (size_t i = 0; i < out.size(); ++i) {
    struct stat st {};
    const std::string path = dir_ + "/" + std::string(names[i]);
    if (::lstat(path.c_str(), &st) != 0) {
      out[i].err = errno;
      continue;
    }
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2,000,000,005.
    out[i] = Stamp{0,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
  return out;
}

Result<bool> RequiredWatch::Read() {
  // Held during the read as well, so when several threads ask at once, one reads and the others
  // then compare their stamps with the ones it left.
  base::MutexLock l(mu_);
  // Looked at before the read: a change made while it runs shows next time.
  const std::array<Stamp, 3> now = Look();
  if (seen_ && *seen_ == now) return required_;
  if (read_) {
    required_ = read_(dir_);
  } else if (auto flow = Flow::Open(dir_); flow) {
    required_ = (*flow)->Required();
  } else {
    required_ = Fail(flow.error());
  }
  // These are the stamps from before the read. On a fresh profile Open itself creates
  // desktop-setup.json, so the second call finds a difference and reads once more; the third is
  // answered from required_.
  seen_ = now;
  return required_;
}

bool RequiredWatch::Required() {
  const Result<bool> r = Read();
  return !r || *r;
}

bool Flow::Required() const {
  base::MutexLock l(mu_);
  // resume_desktop outweighs the rest: even a complete profile then needs setup. A pending one
  // that is initialized and has no resume gives false, as it can be used while the import waits.
  return !((profile_.status == "complete" || profile_.initialized) && !profile_.resume_desktop);
}

bool Flow::MigrationPending() const {
  base::MutexLock l(mu_);
  return profile_.status == "pending";
}

void Flow::OverlayPendingSourceLocked() {
  if (profile_.status == "pending" && !profile_.source.empty()) {
    state_.Source = profile_.source;
    source_from_profile_ = true;
  }
}

Status Flow::UpdateLocked(const StateChange& change) {
  // The change is given the record from disk, not state_, so it sees the record's own source even
  // while the pending import's is on show. On failure state_ stays as it was.
  auto written = UpdateDesktopState(target_, change);
  if (!written) return Fail(written.error());
  state_ = std::move(*written);
  // What comes back from disk has the record's own source, so the pending import's is laid over it
  // again. It stays out of desktop-setup.json that way.
  if (source_from_profile_) state_.Source = profile_.source;
  return Ok();
}

Status Flow::SelectSource(const std::string& path) {
  auto found = Detect(path);
  if (!found) return Fail(found.error());
  // Detect answers a plain false for a path that does not exist; as a chosen source that is an
  // error.
  if (!*found) return Fail(v1migration::kErrUnsupportedSource);
  auto abs = Absolute(path);
  if (!abs) return Fail(abs.error());
  base::MutexLock l(mu_);
  const bool was_overlaid = source_from_profile_;
  // Cleared before the update, or UpdateLocked would at once cover the new source with the pending
  // one. If the write fails, the flag is put back and the Flow shows what it showed before.
  source_from_profile_ = false;
  auto st = UpdateLocked([&](setupflow::State& s, bool) {
    s.Source = *abs;
    return true;
  });
  if (!st) source_from_profile_ = was_overlaid;
  return st;
}

Status Flow::Complete(const runtime::Context& ctx, bool skip_migration) {
  base::MutexLock l(mu_);
  // Held until the method returns, so the record read next cannot be changed by another holder of
  // the lock before it is written.
  auto lock = servicelaunch::LockContext(ctx, target_);
  if (!lock) return Fail(lock.error());
  auto disk = ReadProfile(target_);
  if (!disk) return Fail(disk.error());
  if (disk->status == "pending" && !(skip_migration && profile_.status == "pending")) {
    return Fail(kErrMigrationPending);
  }
  climigration::State now = *disk;
  // A ready record is left alone unless an import is to be resumed in the desktop; in the other
  // cases a new "fresh" record replaces it, which also ends a pending import. The Flow's copy is
  // brought up to date either way.
  if (!disk->Ready() || (disk->status == "pending" && disk->resume_desktop)) {
    now = climigration::Complete("fresh");
    if (auto st = climigration::Write(target_, now); !st) return Fail(st.error());
  }
  profile_ = now;
  return Ok();
}

Status Flow::BeginMigration(const runtime::Context& ctx) {
  base::MutexLock l(mu_);
  auto lock = servicelaunch::LockContext(ctx, target_);
  if (!lock) return Fail(lock.error());
  auto disk = ReadProfile(target_);
  if (!disk) return Fail(disk.error());
  climigration::State rec = *disk;
  // A record that is already pending keeps its own source, even when state_ names another.
  // Otherwise a new record is built that carries over the outcome and takes the source now
  // selected.
  if (disk->status != "pending") {
    rec = climigration::State{};
    rec.status = "pending";
    rec.outcome = disk->outcome;
    // Keeps the fact that the profile was usable, which the status "pending" no longer tells.
    rec.initialized = disk->Ready();
    rec.source = state_.Source;
  }
  rec.resume_desktop = true;
  if (auto st = climigration::Write(target_, rec); !st) return Fail(st.error());
  profile_ = rec;
  return Ok();
}

Status Flow::DismissAnnouncement(std::string_view id) {
  const std::string trimmed = Trim(id);
  if (trimmed.empty()) return Ok();
  base::MutexLock l(mu_);
  return UpdateLocked([&](setupflow::State& s, bool) {
    auto& ids = s.DismissedAnnouncements;
    // Returning false skips the write, but state_ still takes over the record just read from disk.
    if (std::find(ids.begin(), ids.end(), trimmed) != ids.end()) return false;
    ids.push_back(trimmed);
    // Cuts from the front. With 201 ids, end() - 200 points at the second, so just the oldest
    // goes; a longer list found on disk is cut to 200 in the same step.
    if (ids.size() > kMaxDismissedAnnouncements) ids.erase(ids.begin(), ids.end() - kMaxDismissedAnnouncements);
    return true;
  });
}

Status Flow::DismissLightweightClosePrompt() {
  base::MutexLock l(mu_);
  return UpdateLocked([](setupflow::State& s, bool) {
    if (s.DismissedLightweightClosePrompt) return false;
    s.DismissedLightweightClosePrompt = true;
    return true;
  });
}

// The checks that need no key come first: cancellation, the source directory, and whether the
// target is free. Only then is the source unlocked and imported. A failure before the import
// returns a report with nothing but its status set; after it, the report is the import's own.
RunOutcome Flow::Run(const runtime::Context& ctx, std::span<const uint8_t> passphrase,
                     const v1migration::SecretReader& read_secret, const v1migration::ProgressFn& progress) const {
  RunOutcome out;
  out.report.status = "failed";
  // Moves out away, so every use has to be returned at once.
  auto fail = [&](Error e) {
    out.error = Fail(std::move(e));
    return std::move(out);
  };
  if (auto e = ctx.Err()) {
    out.report.status = "cancelled";
    return fail(*e);
  }
  const std::string source_dir = State().Source;
  auto keyslot = climigration::ValidateSource(source_dir, target_, false);
  if (!keyslot) return fail(keyslot.error().cause);

  // A service holding the profile keeps its data-directory lock; an offline
  // engine opened and closed at once finds out before anything is touched.
  const std::string db_path = target_ + "/" + std::string(kDatabaseFile);
  struct stat db_st {};
  bool db_exists = ::stat(db_path.c_str(), &db_st) == 0;
  // errno is still the one from stat here. Only ENOENT means there is no database; after another
  // failure it is unknown whether one exists.
  if (!db_exists && errno != ENOENT) return fail(fsutil::ErrnoError("stat " + db_path, errno));
  if (!db_exists) {
    // No database yet, but whoever holds the directory's lock (a service or
    // an offline import just starting) would fail the import only after the
    // old data was unlocked: the keyring asked, the passphrase typed.
    auto lock = engine::DirLock::Acquire(target_ + "/" + std::string(engine::kDataDirLockFile));
    if (!lock) {
      return fail(lock.error().Is(engine::kDataDirLocked) ? Error::Of(kErrMigrationTargetInUse) : lock.error());
    }
    if (auto st = lock->Release(); !st) return fail(st.error());
  } else {
    engine::Options o;
    o.data_dir = target_;
    o.migration_mode = true;
    auto probe = engine::Engine::New(ctx, std::move(o));
    if (!probe) return fail(InUse(probe.error()) ? Error::Of(kErrMigrationTargetInUse) : probe.error());
    // Closed under the background context, so that cancelling the run has no bearing on the close.
    if (auto st = (*probe)->Close(runtime::Context::Background()); !st) return fail(st.error());
  }

  std::string service(kDefaultKeyringService);
  // A pending import goes on with the keyring service named in its record. When the record cannot
  // be read or names none, the default stays.
  if (auto p = ReadProfile(target_); p && p->status == "pending" && !p->source_service.empty()) {
    service = p->source_service;
  }
  auto source = v1migration::Source::Open(ctx, source_dir, service, passphrase, read_secret);
  if (!source) return fail(source.error());

  climigration::ImportRequest req;
  req.source_dir = source_dir;
  req.source_service = service;
  req.keyslot_sha256 = *keyslot;
  req.target_dir = target_;
  req.progress = progress;
  auto imported = climigration::Import(ctx, **source, req);
  // The import may have closed the source already. A failure to close it does not alter the
  // outcome.
  if (!(*source)->closed()) (void)(*source)->Close();
  out.report = std::move(imported.report);
  if (!imported.error) return out;
  Error e = imported.error->cause;
  // A cancel can surface as some other error from the step it broke off, so the context is asked
  // as well.
  if (e.Is(runtime::kCanceled) || ctx.Err()) {
    out.report.status = "cancelled";
  } else if (out.report.status.empty()) {
    out.report.status = "failed";
  }
  // The directory can be taken between the probe above and the import; the caller then gets the
  // same error as from the probe.
  if (InUse(e)) e = Error::Of(kErrMigrationTargetInUse);
  out.error = Fail(std::move(e));
  return out;
}

Status CheckAdmission(const std::string& profile_dir) {
  auto target = Absolute(profile_dir);
  if (!target) return Fail(target.error());
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(kErrSetupRequired);
    return Fail(fsutil::ErrnoError("stat " + *target, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(kErrInvalidProfileDirectory);
  auto profile = ReadProfile(*target);
  if (!profile) return Fail(profile.error());
  // Read before any verdict, so a malformed desktop record refuses even a complete profile.
  auto desktop = ReadDesktopState(*target);
  if (!desktop) return Fail(desktop.error());
  // The order decides: a desktop import to be resumed refuses even a ready profile, while a ready
  // one passes although an import is pending. A desktop record on a profile that is not ready
  // means setup was never finished, whatever database lies there.
  if (profile->resume_desktop) return Fail(kErrMigrationPending);
  if (profile->Ready()) return Ok();
  if (profile->status == "pending") return Fail(kErrMigrationPending);
  if (desktop->found) return Fail(kErrSetupRequired);
  auto db = LookAtDatabase(*target);
  if (!db) return Fail(db.error());
  if (*db == Database::Missing) return Fail(kErrSetupRequired);
  // An import may have been begun between the first read and the look at the database.
  auto again = ReadProfile(*target);
  if (!again) return Fail(again.error());
  if (again->resume_desktop || (again->status == "pending" && !again->initialized)) return Fail(kErrMigrationPending);
  // A database from before the setup records is admitted as it is.
  return Ok();
}

Result<bool> Detect(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(fsutil::ErrnoError("stat " + path, errno));
  }
  struct stat slot {};
  const std::string keyslot = path + "/vault/keyslot.json";
  // Any failure to stat the keyslot counts as unsupported, whereas a failure on the path itself,
  // other than ENOENT, is reported with its errno.
  if (S_ISDIR(st.st_mode) && ::stat(keyslot.c_str(), &slot) == 0 && S_ISREG(slot.st_mode)) return true;
  return Fail(v1migration::kErrUnsupportedSource);
}

}  // namespace kivo::setupflow
