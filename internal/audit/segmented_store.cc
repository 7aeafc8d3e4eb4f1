#include "internal/audit/segmented_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include "internal/audit/files.h"

namespace kivo::audit {

namespace {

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

int compareSegmentTraceKeys(const segmentTraceKey& a, const segmentTraceKey& b) {
  if (a.created != b.created) return a.created < b.created ? -1 : 1;
  int c = a.id.compare(b.id);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int64_t segmentCeiling(int64_t maxDiskByte) {
  return std::min<int64_t>(maxDiskByte / 4, 16 * 1024 * 1024);
}
int64_t reuseThreshold(int64_t maxDiskByte) { return segmentCeiling(maxDiskByte) * 3 / 4; }

Result<sql::Conn*> segmentReader::conn() {
  if (tx != nullptr) return tx;
  if (!lease) {
    auto l = file->readDB().Acquire();
    if (!l) return Fail(l.error());
    lease = std::move(*l);
  }
  return lease.get();
}

segmentedStore::segmentedStore(std::string dir, int64_t maxSteps, int64_t maxMetaByte,
                               int64_t maxDiskByte, runtime::Clock& clock)
    : dir_(dir),
      catalogPath_(dir + "/audit-catalog.sqlite"),
      segmentDir_(dir + "/audit-segments"),
      maxSteps_(maxSteps),
      maxMetaByte_(maxMetaByte),
      maxDiskByte_(maxDiskByte),
      clock_(clock) {}

segmentedStore::~segmentedStore() { (void)Close(); }

std::string segmentedStore::segmentPath(const std::string& id) const {
  return segmentDir_ + "/" + id + ".sqlite";
}

Status segmentedStore::checkOpen() const {
  if (closed_ || catalog_ == nullptr) return Fail(kStoreClosed);
  return Ok();
}

int64_t segmentedStore::generation() const {
  base::ReaderLock l(mu_);
  return generation_;
}

size_t segmentedStore::segmentCount() const {
  base::ReaderLock l(mu_);
  return segments_.size();
}

std::vector<std::string> segmentedStore::segmentIDs() const {
  base::ReaderLock l(mu_);
  std::vector<std::string> out;
  for (const auto& s : segments_) out.push_back(s.id);
  return out;
}

Result<storeSettings> segmentedStore::settings(Millis default_retention) {
  base::ReaderLock l(mu_);
  if (auto st = checkOpen(); !st) return Fail(st.error());
  return catalog_->settings(default_retention);
}

Result<std::shared_ptr<segmentedStore>> segmentedStore::openSegmentedStore(
    const std::string& dir, int64_t maxSteps, int64_t maxMetaByte, int64_t maxDiskByte,
    runtime::Clock& clock) {
  if (dir.empty()) return Fail(kMissingProfileDir);
  std::shared_ptr<segmentedStore> s(
      new segmentedStore(dir, maxSteps, maxMetaByte, maxDiskByte, clock));
  if (auto st = s->prepareCatalogLayout(); !st) return Fail(st.error());
  auto cat = store::openStore(s->catalogPath_, maxSteps, maxMetaByte, clock.NowMs());
  if (!cat) return Fail(cat.error());
  base::WriterLock l(s->mu_);
  s->catalog_ = std::move(*cat);
  auto fail = [&](const Error& e) -> Result<std::shared_ptr<segmentedStore>> {
    s->mu_.AssertHeld();
    (void)s->closeLocked();
    return Fail(e);
  };
  if (auto st = s->catalog_->writeDB().AddInit("PRAGMA synchronous = FULL"); !st) {
    return fail(st.error());
  }
  {
    auto c = s->catalog_->writeDB().Acquire();
    if (!c) return fail(c.error());
    if (auto st = (*c)->Exec(
            "CREATE TABLE IF NOT EXISTS audit_segments (id TEXT PRIMARY KEY, generation INTEGER "
            "NOT NULL, created_ms INTEGER NOT NULL)");
        !st) {
      return fail(st.error());
    }
  }
  auto set = s->catalog_->settings(Millis(30 * kDayMs));
  if (!set) return fail(set.error());
  s->generation_ = set->generation;
  auto regs = s->catalogSegmentsLocked();
  if (!regs) return fail(regs.error());
  (void)s->cleanupOrphansLocked();
  if (auto st = s->openActiveSegments(*regs); !st) return fail(st.error());
  return s;
}

Status segmentedStore::prepareCatalogLayout() {
  bool created_dir = false;
  if (::mkdir(segmentDir_.c_str(), 0700) == 0) {
    created_dir = true;
  } else if (errno != EEXIST) {
    return Fail(Error::New("mkdir " + segmentDir_ + ": " + std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(segmentDir_.c_str(), &st) != 0) {
    return Fail(Error::New("lstat " + segmentDir_ + ": " + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(kInvalidSegmentDir);
  if (auto r = auditRegularFiles(catalogPath_); !r) return r;
  bool created_catalog = false;
  struct stat cst {};
  if (::lstat(catalogPath_.c_str(), &cst) != 0) {
    if (errno != ENOENT) {
      return Fail(Error::New("lstat " + catalogPath_ + ": " + std::strerror(errno)));
    }
    auto names = ListDir(segmentDir_);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (auditSegmentFileID(n)) return Fail(kSegmentsWithoutCatalog);
    }
    if (auto c = createAuditFile(catalogPath_); !c) return c;
    created_catalog = true;
  }
  if (created_dir || created_catalog) return syncAuditDir(dir_);
  return Ok();
}

Result<std::vector<registeredSegment>> segmentedStore::catalogSegments() {
  base::ReaderLock l(mu_);
  if (auto st = checkOpen(); !st) return Fail(st.error());
  return catalogSegmentsLocked();
}

Result<std::vector<registeredSegment>> segmentedStore::catalogSegmentsLocked() {
  auto c = catalog_->readDB().Acquire();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare("SELECT id, generation, created_ms FROM audit_segments ORDER BY rowid");
  if (!st) return Fail(st.error());
  std::vector<registeredSegment> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    registeredSegment r{st->Text(0), st->Int(1), st->Int(2)};
    if (!validAuditSegmentID(r.id)) return Fail(kInvalidSegmentID);
    if (r.generation != generation_) return Fail(kInvalidSegmentGeneration);
    out.push_back(std::move(r));
  }
  return out;
}

Status segmentedStore::cleanupOrphans() {
  base::ReaderLock l(mu_);
  if (auto st = checkOpen(); !st) return st;
  return cleanupOrphansLocked();
}

Status segmentedStore::cleanupOrphansLocked() {
  auto regs = catalogSegmentsLocked();
  if (!regs) return Fail(regs.error());
  std::set<std::string> registered;
  for (const auto& r : *regs) registered.insert(r.id);
  auto names = ListDir(segmentDir_);
  if (!names) return Fail(names.error());
  std::set<std::string> handled;
  std::optional<Error> err;
  for (const auto& n : *names) {
    auto id = auditSegmentFileID(n);
    if (!id || registered.count(*id) || handled.count(*id)) continue;
    handled.insert(*id);
    if (auto st = removeAuditFiles(segmentPath(*id)); !st) err = sql::JoinOpt(err, st.error());
  }
  if (err) return Fail(*err);
  return Ok();
}

Status segmentedStore::openActiveSegments(const std::vector<registeredSegment>& regs) {
  for (const auto& r : regs) {
    std::string path = segmentPath(r.id);
    if (auto st = auditRegularFiles(path); !st) return st;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return Fail(Error::New("stat " + path + ": " + std::strerror(errno)));
    }
    auto f = store::openStore(path, maxSteps_, maxMetaByte_, clock_.NowMs());
    if (!f) return Fail(f.error());
    segments_.push_back(auditSegment{r.id, r.createdMs, std::move(*f)});
    auto set = segments_.back().file->settings(Millis(30 * kDayMs));
    if (!set) return Fail(sql::JoinErrors(Error::Of(kSegmentGenerationMismatch), set.error()));
    if (set->generation != generation_) return Fail(kSegmentGenerationMismatch);
  }
  return Ok();
}

Result<auditSegment*> segmentedStore::createSegment(int64_t now_ms) {
  std::string id = NewID("seg_");
  std::string path = segmentPath(id);
  if (auto st = createAuditFile(path); !st) return Fail(st.error());
  std::unique_ptr<store> f;
  auto cleanup = [&](const Error& e) -> Result<auditSegment*> {
    if (f) (void)f->Close();
    (void)removeAuditFiles(path);
    return Fail(e);
  };
  auto opened = store::openStore(path, maxSteps_, maxMetaByte_, now_ms);
  if (!opened) return cleanup(opened.error());
  f = std::move(*opened);
  if (auto st = f->writeDB().AddInit("PRAGMA synchronous = FULL"); !st) return cleanup(st.error());
  {
    auto c = f->writeDB().Acquire();
    if (!c) return cleanup(c.error());
    auto st = (*c)->Prepare("UPDATE audit_meta SET v = ?1 WHERE k = 'generation'");
    if (!st) return cleanup(st.error());
    if (auto r = st->BindAll(std::to_string(generation_)).Run(); !r) return cleanup(r.error());
    auto ck = (*c)->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!ck) return cleanup(ck.error());
    auto row = ck->Step();
    if (!row) return cleanup(row.error());
    if (*row && ck->Int(0) != 0) return cleanup(Error::Of(kInitialCheckpointBusy));
  }
  if (auto st = syncAuditDir(segmentDir_); !st) return cleanup(st.error());
  {
    auto c = catalog_->writeDB().Acquire();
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
  segments_.push_back(auditSegment{id, now_ms, std::move(f)});
  return &segments_.back();
}

Status segmentedStore::retireSegments(const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  {
    auto c = catalog_->writeDB().Acquire();
    if (!c) return Fail(c.error());
    if (auto st = BeginTx(**c); !st) return st;
    for (const auto& id : ids) {
      auto st = (*c)->Prepare("DELETE FROM audit_segments WHERE id = ?1 AND generation = ?2");
      Status r = st ? st->BindAll(id, generation_).Run() : Status(Fail(st.error()));
      if (!r) {
        RollbackTx(**c);
        return r;
      }
    }
    if (auto st = CommitTx(**c); !st) {
      RollbackTx(**c);
      return st;
    }
  }
  std::optional<Error> err;
  if (auto st = detachSegments(ids); !st) err = st.error();
  if (auto st = cleanupOrphansLocked(); !st) err = sql::JoinOpt(err, st.error());
  if (err) return Fail(*err);
  return Ok();
}

Status segmentedStore::detachSegments(const std::vector<std::string>& ids) {
  std::optional<Error> err;
  std::vector<auditSegment> keep;
  for (auto& s : segments_) {
    if (std::find(ids.begin(), ids.end(), s.id) != ids.end()) {
      if (auto st = s.file->Close(); !st) err = sql::JoinOpt(err, st.error());
    } else {
      keep.push_back(std::move(s));
    }
  }
  segments_ = std::move(keep);
  if (err) return Fail(*err);
  return Ok();
}

std::pair<int64_t, std::optional<Error>> segmentedStore::measureDiskBytes() const {
  int64_t total = 0;
  for (auto suffix : kAuditFileSuffixes) {
    auto r = auditFileBytes(catalogPath_ + std::string(suffix));
    if (!r) return {total, r.error()};
    total += *r;
  }
  auto names = ListDir(segmentDir_);
  if (!names) return {total, names.error()};
  for (const auto& n : *names) {
    if (!auditSegmentFileID(n)) continue;
    auto r = auditFileBytes(segmentDir_ + "/" + n);
    if (!r) return {total, r.error()};
    total += *r;
  }
  return {total, std::nullopt};
}

Status segmentedStore::Close() {
  base::WriterLock l(mu_);
  return closeLocked();
}

Status segmentedStore::closeLocked() {
  std::optional<Error> err;
  for (auto& s : segments_) {
    if (auto st = s.file->Close(); !st) err = sql::JoinOpt(err, st.error());
  }
  segments_.clear();
  if (catalog_) {
    if (auto st = catalog_->Close(); !st) err = sql::JoinOpt(err, st.error());
  }
  closed_ = true;
  if (err) return Fail(*err);
  return Ok();
}

readerList segmentedStore::buildReaders() {
  readerList r;
  r.reserve(segments_.size() + 1);
  r.push_back(segmentReader{catalog_.get(), nullptr, {}});
  for (auto& s : segments_) r.push_back(segmentReader{s.file.get(), nullptr, {}});
  return r;
}

Result<std::string> segmentedStore::createSegmentForTest(int64_t now_ms) {
  base::WriterLock l(mu_);
  if (auto st = checkOpen(); !st) return Fail(st.error());
  auto s = createSegment(now_ms);
  if (!s) return Fail(s.error());
  return (*s)->id;
}

Status segmentedStore::retireSegmentsForTest(const std::vector<std::string>& ids) {
  base::WriterLock l(mu_);
  if (auto st = checkOpen(); !st) return st;
  return retireSegments(ids);
}

Status checkpointSegment(sql::Pool::Lease& conn) {
  auto saved = conn->QueryInt("PRAGMA busy_timeout");
  if (!saved) return Fail(saved.error());
  std::optional<Error> err;
  if (auto st = conn->Exec("PRAGMA busy_timeout = 0"); !st) {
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
  if (auto st = conn->Exec("PRAGMA busy_timeout = " + std::to_string(*saved)); !st) {
    conn.MarkBroken();
    err = sql::JoinOpt(err, st.error());
  }
  if (err) return Fail(*err);
  return Ok();
}

}  // namespace kivo::audit
