/*
 * Opens, creates, retires, measures and closes the SQLite files behind the audit store. The
 * catalog table audit_segments decides what belongs to it: a segment-named file without a row
 * there is an orphan and may be deleted. Creation therefore writes the file first and its row
 * last, while retirement commits the row's removal before the file is closed and deleted. Open
 * depends on its order: layout, catalog, generation, registrations, orphan clean-up, then the
 * segments. `segments_` keeps registration order, so its last entry is the newest. Methods ending
 * in Locked expect the caller to hold `mu_`; the cached directory listing has its own mutex.
 */
#include "internal/audit/segmented_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <time.h>

#include "internal/audit/files.h"
#include "internal/base/thread_name.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/sqlite/txn.h"

namespace kivo::audit {

namespace {

// Sorted because readdir promises no order. A directory that cannot be opened is an error and not
// an empty list, which matters to callers that decide from the names what exists.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::New("open " + dir + ": " + std::strerror(errno)));
  std::vector<std::string> out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Time decides before id, so ("b", 5) sorts ahead of ("a", 7). The string comparison may return
// any magnitude, hence the reduction to -1, 0 or 1.
int CompareTraceKeys(const TraceKey& a, const TraceKey& b) {
  if (a.created != b.created) return a.created < b.created ? -1 : 1;
  int c = a.id.compare(b.id);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A quarter of the disk cap, at most 16 MiB: a cap of 40 MiB gives 10 MiB, and one of 100 MiB
// gives 16 MiB instead of 25.
int64_t SegmentCeiling(int64_t max_disk_bytes) {
  return std::min<int64_t>(max_disk_bytes / 4, 16 * 1024 * 1024);
}
// Three quarters of the ceiling, so 12 MiB for a ceiling of 16 MiB. Multiplying before dividing
// keeps the integer rounding small.
int64_t ReuseThreshold(int64_t max_disk_bytes) { return SegmentCeiling(max_disk_bytes) * 3 / 4; }

// The pointer is borrowed from `tx` or from `lease`, so it must not be used after this reader is
// gone. A failed acquire leaves `lease` empty, and the next call tries again.
Result<sqlite::Conn*> SegmentReader::Connection() {
  if (tx != nullptr) return tx;
  if (!lease) {
    auto l = file->read_pool().Acquire();
    if (!l) return Fail(l.error());
    lease = std::move(*l);
  }
  return lease.get();
}

SegmentedStore::SegmentedStore(std::string dir, int64_t max_steps, int64_t max_meta_bytes,
                               int64_t max_disk_bytes, runtime::Clock& clock)
    : dir_(dir),
      catalog_path_(dir + "/audit-catalog.sqlite"),
      segment_dir_(dir + "/audit-segments"),
      max_steps_(max_steps),
      max_meta_bytes_(max_meta_bytes),
      max_disk_bytes_(max_disk_bytes),
      clock_(clock) {}

SegmentedStore::~SegmentedStore() { (void)Close(); }

std::string SegmentedStore::SegmentPath(const std::string& id) const {
  return segment_dir_ + "/" + id + ".sqlite";
}

// `catalog_` is null until Open installs it, and `closed_` is set by CloseLocked. The answer holds
// only while the caller keeps `mu_`, so the check and the work it guards belong under one lock.
Status SegmentedStore::CheckOpen() const {
  if (closed_ || catalog_ == nullptr) return Fail(kStoreClosed);
  return Ok();
}

int64_t SegmentedStore::generation() const {
  base::ReaderLock l(mu_);
  return generation_;
}

size_t SegmentedStore::SegmentCount() const {
  base::ReaderLock l(mu_);
  return segments_.size();
}

std::vector<std::string> SegmentedStore::SegmentIDs() const {
  base::ReaderLock l(mu_);
  std::vector<std::string> out;
  for (const auto& s : segments_) out.push_back(s.id);
  return out;
}

Result<FileSettings> SegmentedStore::Settings(Millis default_retention) {
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  return catalog_->Settings(default_retention);
}

Result<std::shared_ptr<SegmentedStore>> SegmentedStore::Open(
    const std::string& dir, int64_t max_steps, int64_t max_meta_bytes, int64_t max_disk_bytes,
    runtime::Clock& clock, const PerfRollupProgress& rollups) {
  if (dir.empty()) return Fail(kMissingProfileDir);
  // The constructor is private, so make_shared cannot be used.
  std::shared_ptr<SegmentedStore> s(
      new SegmentedStore(dir, max_steps, max_meta_bytes, max_disk_bytes, clock));
  s->rollup_progress_ = rollups;
  if (auto st = s->PrepareCatalogLayout(); !st) return Fail(st.error());
  auto cat = SegmentFile::Open(s->catalog_path_, max_steps, max_meta_bytes, clock.NowMs(), rollups);
  if (!cat) return Fail(cat.error());
  // Declared after `s` on purpose: locals are destroyed in reverse, so on a failed open this lock
  // is released before the destructor of the store takes it again in Close.
  base::WriterLock l(s->mu_);
  s->catalog_ = std::move(*cat);
  auto fail = [&](const Error& e) -> Result<std::shared_ptr<SegmentedStore>> {
    s->mu_.AssertHeld();
    (void)s->CloseLocked();
    return Fail(e);
  };
  // In WAL mode FULL syncs the log at each commit, so a committed registration or retirement
  // survives a power loss.
  if (auto st = s->catalog_->write_pool().AddInit("PRAGMA synchronous = FULL"); !st) {
    return fail(st.error());
  }
  {
    auto c = s->catalog_->write_pool().Acquire();
    if (!c) return fail(c.error());
    if (auto st = (*c)->Exec(
            "CREATE TABLE IF NOT EXISTS audit_segments (id TEXT PRIMARY KEY, generation INTEGER "
            "NOT NULL, created_ms INTEGER NOT NULL)");
        !st) {
      return fail(st.error());
    }
  }
  auto set = s->catalog_->Settings(Millis(30 * kDayMs));
  if (!set) return fail(set.error());
  // Must be set before the registrations are read, because CatalogSegmentsLocked rejects a row
  // whose generation differs from it. The retention default passed above plays no part here.
  s->generation_ = set->generation;
  // The clean-up that follows is best effort: a leftover file that cannot be removed does not stop
  // the store from opening.
  auto regs = s->CatalogSegmentsLocked();
  if (!regs) return fail(regs.error());
  (void)s->CleanupOrphansLocked();
  if (auto st = s->OpenActiveSegments(*regs); !st) return fail(st.error());
  return s;
}

Status SegmentedStore::PrepareCatalogLayout() {
  bool created_dir = false;
  // Creating first and accepting EEXIST avoids a gap between a check and the creation.
  if (::mkdir(segment_dir_.c_str(), 0700) == 0) {
    created_dir = true;
  } else if (errno != EEXIST) {
    return Fail(Error::New("mkdir " + segment_dir_ + ": " + std::strerror(errno)));
  }
  // lstat does not follow links, so a symbolic link in place of the directory is refused by the
  // test below.
  struct stat st {};
  if (::lstat(segment_dir_.c_str(), &st) != 0) {
    return Fail(Error::New("lstat " + segment_dir_ + ": " + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(kInvalidSegmentDir);
  if (auto r = AuditRegularFiles(catalog_path_); !r) return r;
  bool created_catalog = false;
  struct stat cst {};
  if (::lstat(catalog_path_.c_str(), &cst) != 0) {
    if (errno != ENOENT) {
      return Fail(Error::New("lstat " + catalog_path_ + ": " + std::strerror(errno)));
    }
    // Segments without a catalog stop the open. A fresh catalog would register none of them, and
    // the orphan clean-up would then delete them all.
    auto names = ListDir(segment_dir_);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (AuditSegmentFileID(n)) return Fail(kSegmentsWithoutCatalog);
    }
    if (auto c = CreateAuditFile(catalog_path_); !c) return c;
    created_catalog = true;
  }
  // A new directory entry is durable only once its parent is synced; when nothing was created the
  // sync is skipped.
  if (created_dir || created_catalog) return fsutil::SyncDir(dir_);
  return Ok();
}

Result<std::vector<RegisteredSegment>> SegmentedStore::CatalogSegments() {
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  return CatalogSegmentsLocked();
}

// One bad row fails the whole listing instead of being left out. Otherwise CleanupOrphansLocked
// would take that segment for unregistered and delete its file.
Result<std::vector<RegisteredSegment>> SegmentedStore::CatalogSegmentsLocked() {
  auto c = catalog_->read_pool().Acquire();
  if (!c) return Fail(c.error());
  // Rowids grow with insertion, so the newest registration comes last; OpenActiveSegments relies
  // on that.
  auto st = (*c)->Prepare("SELECT id, generation, created_ms FROM audit_segments ORDER BY rowid");
  if (!st) return Fail(st.error());
  std::vector<RegisteredSegment> out;
  const int64_t generation = generation_;  // the lambda cannot show the lock held
  Status rows = st->ForEach([&](const sqlite::Row& row) -> Status {
    RegisteredSegment r{row.Text(0), row.Int(1), row.Int(2)};
    if (!ValidAuditSegmentID(r.id)) return Fail(kInvalidSegmentID);
    if (r.generation != generation) return Fail(kInvalidSegmentGeneration);
    out.push_back(std::move(r));
    return Ok();
  });
  if (!rows) return Fail(rows.error());
  return out;
}

Status SegmentedStore::CleanupOrphans() {
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return st;
  return CleanupOrphansLocked();
}

// Names that yield no segment id are left alone. A failed removal does not end the loop; its error
// is joined to the others and reported at the end.
Status SegmentedStore::CleanupOrphansLocked() {
  auto regs = CatalogSegmentsLocked();
  if (!regs) return Fail(regs.error());
  std::set<std::string> registered;
  for (const auto& r : *regs) registered.insert(r.id);
  auto names = SegmentDirNames();
  if (!names) return Fail(names.error());
  // Several names in the directory can yield the same id, and one call removes that id's files, so
  // each id is handled once.
  std::set<std::string> handled;
  std::optional<Error> err;
  for (const auto& n : *names) {
    auto id = AuditSegmentFileID(n);
    if (!id || registered.count(*id) || handled.count(*id)) continue;
    handled.insert(*id);
    if (auto st = RemoveAuditFiles(SegmentPath(*id)); !st) err = JoinOpt(err, st.error());
  }
  if (err) return Fail(*err);
  return Ok();
}

// On an error the segments opened so far stay in `segments_`, and the failure path of Open closes
// them.
Status SegmentedStore::OpenActiveSegments(const std::vector<RegisteredSegment>& regs) {
  for (const auto& r : regs) {
    std::string path = SegmentPath(r.id);
    if (auto st = AuditRegularFiles(path); !st) return st;
    // A registered segment whose file is missing fails the open, so lost records do not pass
    // unnoticed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return Fail(Error::New("stat " + path + ": " + std::strerror(errno)));
    }
    // New traces go to the newest file; the older ones (a day each, up to
    // months of them) are read, repaired and checked at their first use (a
    // read, or a record of a trace begun on their day), so that the open
    // does not grow with the trail.
    if (&r != &regs.back()) {
      segments_.push_back(AuditSegment{r.id, r.created_ms,
                                       SegmentFile::OpenOnFirstUse(path, max_steps_, max_meta_bytes_, clock_.NowMs(),
                                                                   generation_, rollup_progress_)});
      continue;
    }
    auto f = SegmentFile::Open(path, max_steps_, max_meta_bytes_, clock_.NowMs(), rollup_progress_);
    if (!f) return Fail(f.error());
    // Added before the generation check so that a mismatch still leaves the file where CloseLocked
    // finds it.
    segments_.push_back(AuditSegment{r.id, r.created_ms, std::move(*f)});
    auto set = segments_.back().file->Settings(Millis(30 * kDayMs));
    if (!set) return Fail(JoinErrors(Error::Of(kSegmentGenerationMismatch), set.error()));
    if (set->generation != generation_) return Fail(kSegmentGenerationMismatch);
  }
  return Ok();
}

// The row in the catalog is written last, after the file is complete and its directory entry
// synced. The returned pointer refers into `segments_` and is good only until that vector next
// changes.
Result<AuditSegment*> SegmentedStore::CreateSegment(int64_t now_ms) {
  std::string id = NewID("seg_");
  std::string path = SegmentPath(id);
  if (auto st = CreateAuditFile(path); !st) return Fail(st.error());
  std::unique_ptr<SegmentFile> f;
  // For failures before registration: no row names the file yet, so it can be closed and deleted
  // at once.
  auto cleanup = [&](const Error& e) -> Result<AuditSegment*> {
    if (f) (void)f->Close();
    (void)RemoveAuditFiles(path);
    return Fail(e);
  };
  auto opened = SegmentFile::Open(path, max_steps_, max_meta_bytes_, now_ms);
  if (!opened) return cleanup(opened.error());
  f = std::move(*opened);
  if (auto st = f->write_pool().AddInit("PRAGMA synchronous = FULL"); !st) return cleanup(st.error());
  {
    auto c = f->write_pool().Acquire();
    if (!c) return cleanup(c.error());
    // The file must carry the generation of the store, or the next open would refuse it in
    // OpenActiveSegments.
    auto st = (*c)->Prepare("UPDATE audit_meta SET v = ?1 WHERE k = 'generation'");
    if (!st) return cleanup(st.error());
    if (auto r = st->BindAll(std::to_string(generation_)).Run(); !r) return cleanup(r.error());
    // Moves the generation from the write-ahead log into the main file before the segment is
    // registered. The first result column is SQLite's busy flag; nonzero means the checkpoint did
    // not complete.
    auto ck = (*c)->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!ck) return cleanup(ck.error());
    auto row = ck->Step();
    if (!row) return cleanup(row.error());
    if (*row && ck->Int(0) != 0) return cleanup(Error::Of(kInitialCheckpointBusy));
  }
  // Without this sync a crash could keep the catalog row but lose the file's entry, and the next
  // open would fail on the missing segment.
  if (auto st = fsutil::SyncDir(segment_dir_); !st) return cleanup(st.error());
  {
    auto c = catalog_->write_pool().Acquire();
    Status reg = c ? Status() : Status(Fail(c.error()));
    if (reg) {
      auto st = (*c)->Prepare(
          "INSERT INTO audit_segments (id, generation, created_ms) VALUES (?1, ?2, ?3)");
      reg = st ? st->BindAll(id, generation_, now_ms).Run() : Status(Fail(st.error()));
    }
    if (!reg) {
      // The files stay; the next orphan clean-up deletes them unless the
      // catalog did register the id after all.
      (void)f->Close();
      return Fail(reg.error());
    }
  }
  segments_.push_back(AuditSegment{id, now_ms, std::move(f)});
  return &segments_.back();
}

// The rows go in one transaction, so the segments are retired together or not at all. If the
// process stops after the commit, the files are orphans and the clean-up at the next open deals
// with them.
Status SegmentedStore::RetireSegments(const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  {
    auto c = catalog_->write_pool().Acquire();
    if (!c) return Fail(c.error());
    auto tx = sqlite::Txn::Begin(**c, sqlite::Txn::kWrite);
    if (!tx) return Fail(tx.error());
    for (const auto& id : ids) {
      auto r = (*c)->Exec("DELETE FROM audit_segments WHERE id = ?1 AND generation = ?2",
                          {id, generation_});
      if (!r) return Fail(r.error());
    }
    if (auto st = tx->Commit(); !st) return st;
  }
  // From here the retirement is durable, so errors are gathered and both steps still run.
  // Detaching comes first so that the files are closed before the clean-up deletes them.
  std::optional<Error> err;
  if (auto st = DetachSegments(ids); !st) err = st.error();
  if (auto st = CleanupOrphansLocked(); !st) err = JoinOpt(err, st.error());
  if (err) return Fail(*err);
  return Ok();
}

// A matching segment leaves the list even when its Close fails. The others keep their order, which
// keeps the newest last, and ids that match nothing are ignored.
Status SegmentedStore::DetachSegments(const std::vector<std::string>& ids) {
  std::optional<Error> err;
  std::vector<AuditSegment> keep;
  for (auto& s : segments_) {
    if (std::find(ids.begin(), ids.end(), s.id) != ids.end()) {
      if (auto st = s.file->Close(); !st) err = JoinOpt(err, st.error());
    } else {
      keep.push_back(std::move(s));
    }
  }
  segments_ = std::move(keep);
  if (err) return Fail(*err);
  return Ok();
}

// Listing the directory costs more than the rest of a batch's bookkeeping,
// and the disk check runs before every batch, so the listing is kept while
// the directory's inode and modification time stay the same. A listing is
// kept only when it began at least a second after that time: a change in
// the same clock tick as the listing would leave the time unchanged.
Result<std::vector<std::string>> SegmentedStore::SegmentDirNames() const {
  // The status is taken before the listing. If an entry is added in between, the stored time is
  // older than the directory's, and the next call lists again.
  struct stat st {};
  if (::stat(segment_dir_.c_str(), &st) != 0) {
    return Fail(Error::New("stat " + segment_dir_ + ": " + std::strerror(errno)));
  }
  base::MutexLock l(names_mu_);
  if (names_.valid && names_.ino == st.st_ino && names_.mtime.tv_sec == st.st_mtim.tv_sec &&
      names_.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return names_.names;
  }
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  auto names = ListDir(segment_dir_);
  if (!names) return Fail(names.error());
  // With a modification time in second 100, a listing begun in second 101 is returned but not
  // reused, and one begun in second 102 is kept. Comparing whole seconds needs the extra one to
  // guarantee a full second between them.
  names_.valid = began.tv_sec > st.st_mtim.tv_sec + 1;
  names_.ino = st.st_ino;
  names_.mtime = st.st_mtim;
  names_.names = *names;
  return names;
}

// Works from fixed paths and the directory listing, not from `segments_`, so orphans still on disk
// count toward the total. On an error the first element is only a partial sum.
std::pair<int64_t, std::optional<Error>> SegmentedStore::MeasureDiskBytes() const {
  int64_t total = 0;
  for (auto suffix : kAuditFileSuffixes) {
    auto r = AuditFileBytes(catalog_path_ + std::string(suffix));
    if (!r) return {total, r.error()};
    total += *r;
  }
  auto names = SegmentDirNames();
  if (!names) return {total, names.error()};
  for (const auto& n : *names) {
    if (!AuditSegmentFileID(n)) continue;
    auto r = AuditFileBytes(segment_dir_ + "/" + n);
    if (!r) return {total, r.error()};
    total += *r;
  }
  return {total, std::nullopt};
}

void SegmentedStore::ReleaseMemory() {
  // Gives up at once when a writer holds the lock. The unlock below is manual, so no return may be
  // added in between.
  if (!mu_.TryLockShared()) return;
  if (catalog_) catalog_->ReleaseMemory();
  for (auto& seg : segments_) seg.file->ReleaseMemory();
  mu_.UnlockShared();
}

Status SegmentedStore::Close() {
  base::WriterLock l(mu_);
  return CloseLocked();
}

Status SegmentedStore::CloseLocked() {
  // Closing a file writes back and removes its write-ahead log: the catalog
  // closes beside the segments, so a service's stop waits for the longer
  // of the two instead of their sum. Each file has connections of its own,
  // and the write lock held here covers the helper until it is joined.
  std::optional<Error> catalog_err;
  std::thread catalog_close;
  if (SegmentFile* catalog = catalog_.get()) {
    // `catalog_err` is shared with the helper by reference and must not be read before the join.
    // The join must also precede every return, since destroying a joinable std::thread ends the
    // process.
    catalog_close = std::thread([catalog, &catalog_err] {
      base::NameThread("audit-close");
      if (auto st = catalog->Close(); !st) catalog_err = st.error();
    });
  }
  std::optional<Error> err;
  for (auto& s : segments_) {
    if (auto st = s.file->Close(); !st) err = JoinOpt(err, st.error());
  }
  segments_.clear();
  if (catalog_close.joinable()) catalog_close.join();
  if (catalog_err) err = JoinOpt(err, *catalog_err);
  // Set even when a file failed to close, so later calls that pass through CheckOpen get
  // kStoreClosed. `catalog_` itself stays non-null.
  closed_ = true;
  if (err) return Fail(*err);
  return Ok();
}

// The catalog comes first, then the segments from oldest to newest. The readers hold raw file
// pointers, so the list must not outlive the caller's hold on `mu_`.
ReaderList SegmentedStore::BuildReaders() {
  ReaderList r;
  r.reserve(segments_.size() + 1);
  r.push_back(SegmentReader{catalog_.get(), nullptr, {}});
  for (auto& s : segments_) r.push_back(SegmentReader{s.file.get(), nullptr, {}});
  return r;
}

Result<std::string> SegmentedStore::CreateSegmentForTest(int64_t now_ms) {
  base::WriterLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  auto s = CreateSegment(now_ms);
  if (!s) return Fail(s.error());
  // Returns a copy of the id, because the segment pointer is only good under the lock released
  // here.
  return (*s)->id;
}

Status SegmentedStore::RetireSegmentsForTest(const std::vector<std::string>& ids) {
  base::WriterLock l(mu_);
  if (auto st = CheckOpen(); !st) return st;
  return RetireSegments(ids);
}

Status CheckpointSegment(sqlite::Pool::Lease& conn) {
  auto saved = conn->Pragma("busy_timeout");
  if (!saved) return Fail(saved.error());
  std::optional<Error> err;
  // With a zero timeout a blocked checkpoint reports busy at once instead of waiting for readers
  // to finish.
  if (auto st = conn->Pragma("busy_timeout = 0"); !st) {
    err = st.error();
  } else {
    auto ck = conn->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!ck) {
      err = ck.error();
    } else {
      auto row = ck->Step();
      if (!row) {
        err = row.error();
      } else if (*row && ck->Int(0) != 0) {
        err = Error::Of(kCheckpointBusy);
      }
    }
  }
  // Runs after success and failure alike. A connection stuck with a zero timeout would fail on any
  // later contention, so it is marked broken when the old value cannot be restored.
  if (auto st = conn->Pragma("busy_timeout = " + *saved); !st) {
    conn.MarkBroken();
    err = JoinOpt(err, st.error());
  }
  if (err) return Fail(*err);
  return Ok();
}

}  // namespace kivo::audit
