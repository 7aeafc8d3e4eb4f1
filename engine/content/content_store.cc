/*
 * Keeps the books on content objects: `contents_` finds them by content id, `leases_` by lease id,
 * and both share the same objects. The object's own `refs`, not the shared_ptr count, decides when
 * its content ends. Register starts it at 1, RetainContent, Hold and HoldLease raise it, and
 * ReleaseContent and Unref lower it through UnrefLocked, which settles the accounts under the lock
 * and hands back a directory to remove once the lock is released. Bytes are tracked in the shared
 * budget, in `stored_` and in the object's `owned`, which must move together.
 */
#include "engine/content/content_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engine/content/content_reader.h"
#include "engine/errors.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::engine::content {

// Matches the whole string exactly, so "image/png", "IMAGE/TIFF" or a type with parameters gives
// false.
bool IsOriginalImage(std::string_view mime) {
  return mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/heic" ||
         mime == "image/heif" || mime == "image/webp";
}

// The later members read `opts_`, not `opts`, which has been moved from by then; this relies on
// `opts_` being declared first in the class.
ContentStore::ContentStore(ContentStoreOptions opts)
    : opts_(std::move(opts)),
      fs_(opts_.fs != nullptr ? *opts_.fs : DefaultCopyFs()),
      data_dir_(!opts_.data_dir.empty() ? opts_.data_dir : SplitPath(opts_.inbox_dir).first) {}

ContentStore::~ContentStore() = default;

void ContentStore::SetCache(CachePins* cache) {
  base::MutexLock l(mu_);
  cache_ = cache;
}

int64_t ContentStore::Stored() const {
  base::MutexLock l(mu_);
  return stored_;
}

size_t ContentStore::ContentCount() const {
  base::MutexLock l(mu_);
  return contents_.size();
}

size_t ContentStore::LeaseCount() const {
  base::MutexLock l(mu_);
  return leases_.size();
}

// Copies the descriptors out, so the handle stays usable after the object is gone.
ContentHandle ContentStore::HandleFor(const ContentObj& obj, std::string lease_id) const {
  ContentHandle h;
  h.Content.SourceApplication = sourceapp::Clone(obj.source);
  h.Content.ID = obj.id;
  h.Content.Parts.reserve(obj.parts.size());
  for (const auto& p : obj.parts) h.Content.Parts.push_back(p.desc);
  h.Content.TotalSize = obj.total;
  h.LeaseID = std::move(lease_id);
  return h;
}

Result<ContentHandle> ContentStore::RetainContent(const runtime::Context&, std::string_view content_id) {
  base::MutexLock l(mu_);
  auto it = contents_.find(content_id);
  if (it == contents_.end()) {
    const std::string id(content_id);
    // An id from another instance, or one remembered as released, counts as expired; "no such
    // content" is left for ids of this instance that are not remembered.
    if (!BelongsTo(id, opts_.instance) || gone_.Has(id))
      return Fail(NewErr(kResourceExpired, "the content is no longer available"));
    return Fail(NewErr(kNotFound, "no such content"));
  }
  ContentObj& obj = *it->second;
  // The new lease owns this reference, so the count and the `leases_` entry change under the same
  // lock.
  obj.refs++;
  std::string lease = NewContentScopedID(opts_.instance);
  leases_.emplace(lease, it->second);
  return HandleFor(obj, std::move(lease));
}

Status ContentStore::ReleaseContent(const runtime::Context&, std::string_view lease_id) {
  std::string dir;
  {
    base::MutexLock l(mu_);
    auto it = leases_.find(lease_id);
    if (it == leases_.end()) {
      const std::string id(lease_id);
      if (!BelongsTo(id, opts_.instance))
        return Fail(NewErr(kResourceExpired, "the lease belongs to an earlier instance"));
      if (gone_.Has(id)) return Ok();  // a lease may be released twice
      return Fail(NewErr(kNotFound, "no such lease"));
    }
    // This copy keeps the object alive: the erase below and the one in UnrefLocked can drop both
    // map pointers while `*obj` is still in use.
    std::shared_ptr<ContentObj> obj = it->second;
    // Must come before the erase, which destroys the key that `it->first` refers to.
    gone_.Add(it->first);
    leases_.erase(it);
    dir = UnrefLocked(*obj);
  }
  RemoveDir(dir);
  return Ok();
}

// Unlike ReleaseContent, which accepts a second release, using a released lease here is an error:
// expired, as for a lease of another instance.
Result<std::shared_ptr<ContentObj>> ContentStore::LeaseLocked(std::string_view lease_id) const {
  auto it = leases_.find(lease_id);
  if (it == leases_.end()) {
    const std::string id(lease_id);
    if (BelongsTo(id, opts_.instance) && !gone_.Has(id)) return Fail(NewErr(kNotFound, "no such lease"));
    return Fail(NewErr(kResourceExpired, "the lease is no longer valid"));
  }
  return it->second;
}

Result<std::pair<std::shared_ptr<ContentObj>, PartRec*>> ContentStore::LeasedLocked(std::string_view lease_id,
                                                                                    std::string_view part_id) {
  auto obj = LeaseLocked(lease_id);
  if (!obj) return Fail(obj.error());
  for (auto& p : (*obj)->parts) {
    if (p.desc.ID == part_id) return std::pair{*obj, &p};
  }
  return Fail(NewErr(kNotFound, "no such part"));
}

Result<std::string> ContentStore::PartIDAt(std::string_view lease_id, size_t index) const {
  base::MutexLock l(mu_);
  auto obj = LeaseLocked(lease_id);
  if (!obj) return Fail(obj.error());
  if (index >= (*obj)->parts.size()) return Fail(NewErr(kNotFound, "no such part"));
  return (*obj)->parts[index].desc.ID;
}

// Expects at least one reference to be held, and a shared_ptr in the caller's hands, since erasing
// from `contents_` may drop the store's last pointer. With refs at 3 it only counts down to 2 and
// returns an empty path; from 1 it ends the object.
std::string ContentStore::UnrefLocked(ContentObj& obj) {
  if (--obj.refs > 0) return {};
  contents_.erase(obj.id);
  gone_.Add(obj.id);
  stored_ -= obj.owned;
  if (obj.owned != 0) opts_.budget->ReleaseStored(obj.owned);
  // Zeroed so that a late GiveBackOwned from someone still holding the pointer clamps to 0 and
  // cannot return the same bytes twice.
  obj.owned = 0;
  if (!obj.cached.empty() && cache_ != nullptr) cache_->Release(obj.cached);
  obj.cached.clear();
  if (!obj.blobs.empty() && obj.hist) obj.hist->Release(obj.blobs);
  obj.blobs.clear();
  return obj.dir;
}

void ContentStore::Unref(const std::shared_ptr<ContentObj>& obj) {
  std::string dir;
  {
    base::MutexLock l(mu_);
    dir = UnrefLocked(*obj);
  }
  RemoveDir(dir);
}

Result<std::pair<std::shared_ptr<ContentObj>, PartRec>> ContentStore::Hold(std::string_view lease_id,
                                                                           std::string_view part_id) {
  base::MutexLock l(mu_);
  auto found = LeasedLocked(lease_id, part_id);
  if (!found) return Fail(found.error());
  found->first->refs++;
  // The record is copied under the lock because delivery may change its file fields later; the
  // caller can then read its copy without locking.
  return std::pair{found->first, *found->second};
}

void ContentStore::RemoveDir(const std::string& dir) {
  // An empty path means that references remain or that the object never needed a directory.
  if (dir.empty()) return;
  auto [parent, name] = SplitPath(dir);
  (void)RemoveAllIn(parent, name);  // a failed removal is cleared at the next start
}

std::shared_ptr<ContentObj> ContentStore::HoldLease(std::string_view lease_id) {
  base::MutexLock l(mu_);
  auto it = leases_.find(lease_id);
  if (it == leases_.end()) return nullptr;
  it->second->refs++;
  return it->second;
}

Status ContentStore::EnsureObjectDir(ContentObj& obj) {
  {
    base::MutexLock l(mu_);
    if (!obj.dir.empty()) return Ok();
  }
  // Made apart and published under the lock: a live object's directory is
  // read by the last Unref and by DropContent under it.
  ContentObj scratch;
  if (auto s = EnsureContentDir(scratch); !s) return s;
  {
    base::MutexLock l(mu_);
    // Checked again because two callers can both pass the first test. The first to get here
    // publishes its directory; the other removes its own scratch one.
    if (obj.dir.empty()) {
      obj.dir = std::move(scratch.dir);
      obj.dir_root = std::move(scratch.dir_root);
      return Ok();
    }
  }
  RemoveDir(scratch.dir);  // another caller was first
  return Ok();
}

bool ContentStore::ReserveStored(int64_t n) {
  if (n <= 0) return true;
  // The budget decides first, so a refusal leaves `stored_` untouched. On success the bytes belong
  // to no object until AddOwned.
  if (!opts_.budget->TryReserveStored(n)) return false;
  base::MutexLock l(mu_);
  stored_ += n;
  return true;
}

void ContentStore::ReleaseReserved(int64_t n) {
  if (n <= 0) return;
  {
    base::MutexLock l(mu_);
    stored_ -= n;
  }
  opts_.budget->ReleaseStored(n);
}

// Raises only `owned`: ReserveStored has already counted these bytes in `stored_` and the budget,
// and adding them there again would count them twice.
void ContentStore::AddOwned(ContentObj& obj, int64_t n) {
  base::MutexLock l(mu_);
  obj.owned += n;
}

Status ContentStore::EnsureContentDir(ContentObj& obj) {
  // Reads and writes the object without the lock, so it suits only an object no other thread can
  // see yet; EnsureObjectDir passes a scratch one for that reason.
  if (!obj.dir.empty()) return Ok();
  auto fail = [](const Error& cause) {
    return Fail(NewErr(kUnavailable, "cannot create the storage directory").WithCause(cause));
  };
  if (auto s = fsutil::EnsurePrivateDir(opts_.inbox_dir); !s) return fail(s.error());
  // ClearTransientInbox recognises leftovers by this prefix, so the two must change together.
  const std::string name = "kivo-content-" + cryptoutil::RandHex(8);
  const std::string path = opts_.inbox_dir + "/" + name;
  // A directory of that name already there is a failure, never reused.
  if (::mkdir(path.c_str(), 0700) != 0) return fail(fsutil::ErrnoError("mkdir", errno));
  obj.dir = path;
  auto root = fsutil::ConfinedRoot::Open(path);
  if (!root) return fail(root.error());
  obj.dir_root = std::make_shared<const fsutil::ConfinedRoot>(std::move(*root));
  return Ok();
}

// Leaves `contents_`, `leases_` and the counts as they are; later releases still settle the
// budget, and their repeated directory removal has its result ignored.
void ContentStore::DropContent() {
  std::vector<std::string> dirs;
  {
    base::MutexLock l(mu_);
    // Readers are aborted with the lock held: a reader leaves `readers_`
    // only under this lock before it can be destroyed, so every pointer here
    // is alive. (Abort takes only the reader's own flag lock, which is never
    // held while this lock is taken.)
    for (ContentReader* r : readers_) r->Abort();
    for (const auto& [id, obj] : contents_)
      if (!obj->dir.empty()) dirs.push_back(obj->dir);
  }
  for (const auto& d : dirs) RemoveDir(d);
}

// Adds `owned` to `stored_` itself, so the caller must have reserved the bytes in the budget
// directly; going through ReserveStored would count them in `stored_` twice. An id set beforehand
// is kept, and `refs` is set to 1 for the lease made here, replacing whatever it held.
ContentHandle ContentStore::Register(const std::shared_ptr<ContentObj>& obj) {
  base::MutexLock l(mu_);
  if (obj->id.empty()) obj->id = NewContentScopedID(opts_.instance);
  obj->refs = 1;
  stored_ += obj->owned;
  contents_.emplace(obj->id, obj);
  std::string lease = NewContentScopedID(opts_.instance);
  leases_.emplace(lease, obj);
  return HandleFor(*obj, std::move(lease));
}

void ContentStore::GiveBackOwned(ContentObj& obj, int64_t n) {
  if (n <= 0) return;
  base::MutexLock l(mu_);
  // Never gives back more than the object still owns: asked for 100 with 60 owned, it returns 60
  // and leaves 0.
  n = std::min(n, obj.owned);
  obj.owned -= n;
  stored_ -= n;
  opts_.budget->ReleaseStored(n);
}

void ContentStore::ForgetReader(ContentReader* r) { readers_.erase(r); }

Status ClearTransientInbox(const std::string& inbox) {
  struct stat st {};
  // lstat does not follow links, so an inbox that is a symlink to a directory is refused below and
  // not emptied.
  if (::lstat(inbox.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(fsutil::ErrnoError("inbox", errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("temporary inbox is not a plain directory"));
  auto root = fsutil::ConfinedRoot::Open(inbox);
  if (!root) return Fail(root.error());
  auto names = root->List(".");
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    // The first name must match in full and the second only by prefix: "kivo-content-ab" is
    // considered, "kivo-recv-2" stays.
    if (n != "kivo-recv" && !n.starts_with("kivo-content-")) continue;
    struct stat est {};
    // An entry that has vanished, or a file or link bearing such a name, is skipped without an
    // error.
    if (::fstatat(root->fd(), n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(est.st_mode)) continue;
    // The first failed removal ends the sweep and is reported, leaving the remaining entries in
    // place.
    if (auto s = RemoveAllBeneath(*root, n); !s) return s;
  }
  return Ok();
}

}  // namespace kivo::engine::content
