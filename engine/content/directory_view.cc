/*
 * Works on a content object's file parts in the order of its manifest: checks them, hands them to
 * the host, or lays them out as a tree of local paths. An entry's File number is an index into the
 * list FileParts copies under the store's lock, and the slow work then runs on those copies
 * without that lock. ViewBuilder reserves budget as it copies, and settles the sum once the view
 * stands or has failed. After StoreReceivedDirectory has switched the parts to the host's files
 * they have no stored path, so a view can no longer be built from them.
 */
#include "engine/content/directory_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/content/directory_snapshot.h"
#include "engine/content/streams.h"
#include "engine/errors.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::engine::content {
namespace {

// Several of these messages are matched word for word by the tests. A call site adds detail with
// WithCause, which leaves code and message as they are.
Error Integrity() { return NewErr(kInvalidArgument, "directory payload integrity failed"); }
Error HostStorageFailed() { return NewErr(kUnavailable, "custom directory storage failed"); }
Error CannotMaterialize() { return NewErr(kUnavailable, "cannot materialize directory"); }
Error CannotMaterializePayload() { return NewErr(kUnavailable, "cannot materialize directory payload"); }
Error PayloadUnavailable() { return NewErr(kResourceExpired, "directory payload unavailable"); }
Error LeaseExpired() { return NewErr(kResourceExpired, "directory lease expired"); }

// Two digits a byte, high half first: 0x3a gives "3a". The result is compared as text with the
// manifest's SHA256, so the lower case matters.
std::string HexLower(const cryptoutil::Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : d) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// Copies of the file parts in part order, taken under the store's lock
// (delivery may switch their file fields).
std::vector<PartRec> FileParts(ContentStore& cs, const ContentObj& obj) {
  std::vector<PartRec> out;
  base::MutexLock l(cs.mu());
  // Other kinds are skipped, so file index i is not parts[i]. With one manifest part in front,
  // file 0 is parts[1].
  for (const auto& p : obj.parts)
    if (p.desc.Kind == kKindFile) out.push_back(p);
  return out;
}

// `path` relative to `dir` when it lies inside it (both absolute, no "."
// or ".." components, no empty ones); empty otherwise.
std::string Inside(const std::string& dir, const std::string& path) {
  // The slash test keeps "/data" from matching "/database/x". The length test refuses `dir`
  // itself, with or without a slash at its end.
  if (dir.empty() || path.size() <= dir.size() + 1 || !path.starts_with(dir) || path[dir.size()] != '/') return {};
  std::string rel = path.substr(dir.size() + 1);
  size_t start = 0;
  // `<=` gives a trailing slash its own empty component: for "a/" the second round starts at 2,
  // the size, finds an empty name and refuses the path.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string_view c(rel.data() + start, end - start);
    if (c.empty() || c == "." || c == "..") return {};
    start = end + 1;
  }
  return rel;
}

// The directory holding `rel` inside `root`, opened confined, and the last
// component. The root's own descriptor is borrowed (not owned) when `rel`
// has no slash.
struct ParentDir {
  // Empty when the root's descriptor is borrowed, so callers use `fd`, and the root must outlive
  // this struct.
  fsutil::UniqueFd owned;
  int fd = -1;
  std::string name;
};
// "in/sub/b.txt" opens "in/sub" and names "b.txt"; a plain "b.txt" uses the root itself. The last
// component is not looked at here, so the caller's own call must keep from following a link there.
Result<ParentDir> OpenParentDir(const fsutil::ConfinedRoot& root, std::string_view rel) {
  ParentDir p;
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    p.fd = root.fd();
    p.name = std::string(rel);
    return p;
  }
  auto fd = root.OpenRead(rel.substr(0, slash));
  if (!fd) return Fail(fd.error());
  p.owned = std::move(*fd);
  p.fd = p.owned.get();
  p.name = std::string(rel.substr(slash + 1));
  return p;
}

// Creates `rel` in the view and copies exactly `size` bytes of `r` into it;
// the copy is read-only once written.
Status CopyDirectoryView(const runtime::Context& ctx, const fsutil::ConfinedRoot& view, const std::string& rel,
                         wire::Reader& r, int64_t size) {
  // Writable by the owner while it is filled, and exclusive so that the copy goes into a new file.
  // A failure further down can leave a partial file, which Build removes with the whole view.
  auto fd = view.Create(rel, 0600, /*exclusive=*/true);
  if (!fd) return Fail(CannotMaterializePayload().WithCause(fd.error()));
  CtxReader cr(ctx, r);
  std::vector<uint8_t> buf(64 << 10);
  int64_t left = size;
  // With full reads, 150000 bytes are asked for as 65536, 65536 and 18928. A size of 0 skips the
  // loop and still gives a read-only file. A source that ends early fails the read, since the end
  // arrives as an error.
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = cr.Read({buf.data(), want});
    if (!n) return Fail(InputErr(ctx, n.error()));
    // A count of zero is not the end of the input, so the loop asks again.
    if (*n == 0) continue;
    if (DefaultCopyFs().Write(fd->get(), buf.data(), *n) != 0) return Fail(CannotMaterializePayload());
    left -= static_cast<int64_t>(*n);
  }
  if (::fchmod(fd->get(), 0444) != 0) return Fail(CannotMaterializePayload());
  if (DefaultCopyFs().Close(std::move(*fd)) != 0) return Fail(CannotMaterializePayload());
  // The loop stops at `size` without learning whether the source goes on; this last call asks.
  return ExpectEOF(ctx, r);
}

// Builds one object's view; see DirectoryPaths.
class ViewBuilder {
 public:
  // Use one builder for one build: `copied_` starts at 0 and is not reset, so a second Build would
  // settle the first one's bytes again. Both references must outlive the builder.
  ViewBuilder(const runtime::Context& ctx, ContentStore& cs) : ctx_(ctx), cs_(cs) {}

  // Starts from an empty "view" directory, has Fill populate it, then settles the bytes reserved
  // for copies. The paths are returned but not remembered here; DirectoryPaths does that.
  Result<std::vector<std::string>> Build(ContentObj& obj, const directory::Manifest& m) REQUIRES(obj.tree_mu) {
    if (auto s = cs_.EnsureObjectDir(obj); !s) return Fail(CannotMaterialize().WithCause(s.error()));
    std::shared_ptr<const fsutil::ConfinedRoot> dir_root;
    std::string dir;
    {
      base::MutexLock l(cs_.mu());
      // The shared pointer keeps the directory's descriptor open after the lock is let go.
      dir_root = obj.dir_root;
      dir = obj.dir;
    }
    if (!dir_root) return Fail(CannotMaterialize());
    // Something left under this name would make mkdirat fail with EEXIST.
    if (auto s = RemoveAllBeneath(*dir_root, "view"); !s) return Fail(CannotMaterialize().WithCause(s.error()));
    int rc;
    do {
      rc = ::mkdirat(dir_root->fd(), "view", 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(CannotMaterialize());
    auto built = Fill(obj, m, dir + "/view");
    if (!built) {
      (void)RemoveAllBeneath(*dir_root, "view");
      // Covers each reservation of this build, including the one for a file whose copy then
      // failed. If 5 bytes were reserved for a.txt and the 6 for b.txt were refused, 5 go back.
      cs_.ReleaseReserved(copied_);
      return Fail(built.error());
    }
    // The copies now count as the object's own bytes, so they leave the budget when its content is
    // released.
    cs_.AddOwned(obj, copied_);
    return built;
  }

 private:
  Result<std::vector<std::string>> Fill(ContentObj& obj, const directory::Manifest& m, const std::string& view_dir) {
    auto view = fsutil::ConfinedRoot::Open(view_dir);
    if (!view) return Fail(CannotMaterialize().WithCause(view.error()));
    auto data = fsutil::ConfinedRoot::Open(cs_.data_dir());
    if (!data) return Fail(NewErr(kUnavailable, "directory storage unavailable").WithCause(data.error()));
    std::vector<std::string> paths;
    for (size_t i = 0; i < m.Roots.size(); ++i) {
      // A numbered directory for each root keeps equal names apart: two roots called "docs" would
      // become r0/docs and r1/docs, and each path still ends in the root's own name.
      const std::string r = fmt::format("r{}", i);
      if (::mkdirat(view->fd(), r.c_str(), 0700) != 0) return Fail(CannotMaterialize());
      paths.push_back(view_dir + "/" + r + "/" + m.Roots[i].Name);
    }
    const std::vector<PartRec> files = FileParts(cs_, obj);
    for (const auto& e : m.Entries) {
      if (auto err = ctx_.Err()) return Fail(CtxErr(*err));
      const auto root = static_cast<size_t>(e.Root);
      // Root 0 "docs" with Path "sub/b.txt" becomes "r0/docs/sub/b.txt". An empty Path is the root
      // itself, which may be a directory or a single file.
      std::string rel = fmt::format("r{}/{}", root, m.Roots[root].Name);
      if (!e.Path.empty()) rel += "/" + e.Path;
      if (e.Directory) {
        if (auto s = view->MkdirAll(rel, 0700); !s) return Fail(CannotMaterialize().WithCause(s.error()));
        continue;
      }
      if (auto s = Place(*view, *data, view_dir + "/" + rel, rel, files[static_cast<size_t>(e.File)], e.Size); !s)
        return Fail(s.error());
    }
    return paths;
  }

  // One file of the view: a link to the stored file made read-only, else a
  // read-only copy.
  Status Place(const fsutil::ConfinedRoot& view, const fsutil::ConfinedRoot& data, const std::string& target_abs,
               const std::string& rel, const PartRec& part, int64_t size) {
    // This is where a tree already switched to the host's files ends: its parts have a source and
    // no stored path.
    if (part.path.empty() || !part.root || part.src)
      return Fail(NewErr(kUnsupported, "host tree paths require materialization"));
    auto parent = OpenParentDir(*part.root, part.rel);
    if (!parent) return Fail(PayloadUnavailable().WithCause(parent.error()));
    struct stat st {};
    // The name is checked without following it, so a symbolic link is not a regular file here. A
    // size other than the manifest's, say 5 bytes for a declared 6, is refused before anything is
    // linked.
    if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != size)
      return Fail(PayloadUnavailable());

    // The stored file is made read-only before anything links to it: a
    // view must never be a way to write into history's own bytes.
    bool read_only = false;
    // O_NONBLOCK keeps the open from waiting should the name have become a FIFO since the check. A
    // failed open is no error yet: `read_only` stays false and the file is copied.
    fsutil::UniqueFd file(
        ::openat(parent->fd, parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat fst {};
    // Device and inode must match the file whose size was just checked, or the mode change could
    // land on another one. Mode 0600 has a write bit and needs the fchmod; 0444 has none and skips
    // it.
    if (file && ::fstat(file.get(), &fst) == 0 && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino)
      read_only = (fst.st_mode & 0222) == 0 || ::fchmod(file.get(), 0444) == 0;

    const std::string src_rel = Inside(cs_.data_dir(), part.path);
    const std::string dst_rel = Inside(cs_.data_dir(), target_abs);
    // Stands for "no link was tried", and the test further down lets it through to the copy. It
    // stays so when either path lies outside the data directory or a parent cannot be opened.
    int err = EXDEV;
    if (read_only && !src_rel.empty() && !dst_rel.empty()) {
      auto src = OpenParentDir(data, src_rel);
      auto dst = OpenParentDir(data, dst_rel);
      if (src && dst) {
        // With flags 0 linkat does not follow a symbolic link at the source name; it would link
        // the link itself, which the inode check then catches.
        err = ::linkat(src->fd, src->name.c_str(), dst->fd, dst->name.c_str(), 0) == 0 ? 0 : errno;
        if (err == 0) {
          // What was linked must be the file checked and made read-only.
          struct stat lst {};
          if (::fstatat(dst->fd, dst->name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 || lst.st_dev != fst.st_dev ||
              lst.st_ino != fst.st_ino) {
            (void)::unlinkat(dst->fd, dst->name.c_str(), 0);
            return Fail(CannotMaterializePayload());
          }
          return Ok();
        }
      }
    }
    // These errors mean that linking is not possible here, so a copy can still serve. Others, such
    // as EEXIST or ENOSPC, fail the build.
    if (err != EXDEV && err != EOPNOTSUPP && err != EPERM && err != ENOSYS) return Fail(CannotMaterializePayload());

    if (!cs_.ReserveStored(size)) return Fail(NewErr(kResourceExhausted, "not enough directory view storage"));
    // Added straight after the reservation and before the copy, so Build can give the bytes back
    // if the copy fails.
    copied_ += size;
    auto rc = cs_.OpenPart(ctx_, part);
    if (!rc) return Fail(rc.error());
    // Kept in a variable so that the reader is closed whether or not the copy worked.
    Status copied = CopyDirectoryView(ctx_, view, rel, **rc, size);
    (void)(*rc)->Close();
    return copied;
  }

  const runtime::Context& ctx_;
  ContentStore& cs_;
  // Bytes reserved for copies in this build; a linked file adds nothing.
  int64_t copied_ = 0;
};

}  // namespace

// Compares length and hash for each file entry and stops at the first mismatch. A read error also
// counts as a mismatch, but a part that cannot be opened keeps its own error, and so does a
// cancelled context.
Status VerifyDirectory(const runtime::Context& ctx, ContentStore& cs, const ContentObj& obj) {
  auto m = DirectoryManifest(ctx, cs, obj);
  if (!m) return Fail(m.error());
  if (!*m) return Ok();
  const std::vector<PartRec> files = FileParts(cs, obj);
  std::vector<uint8_t> buf(64 << 10);
  for (const auto& e : (*m)->Entries) {
    if (e.Directory) continue;
    auto rc = cs.OpenPart(ctx, files[static_cast<size_t>(e.File)]);
    if (!rc) return Fail(rc.error());
    CtxReader cr(ctx, **rc);
    cryptoutil::Sha256Stream hash;
    int64_t count = 0;
    Status read = Ok();
    // Never more than one byte past the declared size is read.
    while (count <= e.Size) {
      // The extra byte shows a file that is too long. For a declared 6, "bravo!!" is read as 7 and
      // fails the count, while "bravo!" gives 6, then one more byte is asked for and the end is
      // found.
      const size_t want = static_cast<size_t>(std::min<int64_t>(e.Size - count + 1, static_cast<int64_t>(buf.size())));
      auto n = cr.Read({buf.data(), want});
      if (!n) {
        // The end of the input is the normal way out. Another error is held in `read` so that the
        // reader is closed before returning.
        if (!n.error().Is(wire::kEOF)) read = Fail(n.error());
        break;
      }
      hash.Update(std::span<const uint8_t>(buf.data(), *n));
      count += static_cast<int64_t>(*n);
    }
    (void)(*rc)->Close();
    // Comes before the verdict: a cancelled read also leaves a short count, and would otherwise be
    // reported as a damaged payload.
    if (auto err = ctx.Err()) return Fail(CtxErr(*err));
    if (!read || count != e.Size || HexLower(hash.Finish()) != e.SHA256) return Fail(Integrity());
  }
  return Ok();
}

// Runs the checks on the host's answer first and changes the parts in one locked pass at the end,
// so a refusal on the way leaves `obj` as it was.
Status StoreReceivedDirectory(const runtime::Context& ctx, ContentStore& cs, const std::shared_ptr<ContentObj>& obj,
                              const directory::Manifest& m, const StoreReceivedDirectoryFn& host) {
  if (!host) return Fail(NewErr(kUnsupported, "host cannot store directories"));
  const std::vector<PartRec> files = FileParts(cs, *obj);
  ReceivedDirectory rd;
  rd.Manifest = m;
  // Captures this call's locals by reference, so the host may use it only until its function
  // returns. With three files, 0 to 2 are valid; a negative index is refused before the cast to
  // unsigned.
  rd.OpenFile = [&](int64_t index) -> Result<std::unique_ptr<wire::ReadCloser>> {
    if (index < 0 || static_cast<uint64_t>(index) >= files.size())
      return Fail(NewErr(kInvalidArgument, "invalid directory member"));
    return cs.OpenPart(ctx, files[static_cast<size_t>(index)]);
  };
  Result<StoredDirectory> stored = Fail(HostStorageFailed());
  // The host's function is outside code: whatever it throws stays here.
  try {
    stored = host(ctx, rd);
  } catch (...) {
    return Fail(HostStorageFailed());
  }
  if (!stored) return Fail(HostStorageFailed().WithCause(stored.error()));
  if (stored->Files.size() != files.size() || stored->Roots.size() != m.Roots.size())
    return Fail(HostStorageFailed());
  // Measured as JSON text, so quotes, commas and brackets count too: roots of 65536 and 2
  // characters come to 65545.
  if (nlohmann::json(stored->Roots).dump().size() > kMaxDirectoryRootsJSON)
    return Fail(NewErr(kLimitExceeded, "custom directory roots exceed limit"));
  std::vector<FileMeta> metas;
  metas.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = stored->Files[i];
    if (!f || f->PersistentRef().empty()) return Fail(HostStorageFailed());
    // Opened for its metadata; a stream, if there is one, is closed unread. "bravo" in place of
    // "bravo!" is 5 bytes against 6 and gives source_changed.
    auto opened = f->Open(ctx);
    if (!opened) return Fail(HostStorageFailed().WithCause(opened.error()));
    if (opened->Stream) (void)opened->Stream->Close();
    if (opened->Meta.Size != files[i].desc.Size)
      return Fail(NewErr(kSourceChanged, "custom directory member changed"));
    metas.push_back(opened->Meta);
  }
  int64_t handed = 0;
  {
    base::MutexLock l(cs.mu());
    // Advances on file parts alone, in step with the order FileParts gave, so Files[k] belongs to
    // the k-th file part.
    size_t k = 0;
    for (auto& p : obj->parts) {
      // Set before the kind test, since that test skips parts that are not files.
      if (p.desc.MIME == directory::kManifestType) p.tree_roots = stored->Roots;
      if (p.desc.Kind != kKindFile) continue;
      p.src = stored->Files[k];
      p.meta = metas[k];
      p.path.clear();
      p.root.reset();
      p.rel.clear();
      p.desc.Referenced = true;
      handed += p.desc.Size;
      ++k;
    }
  }
  // The stored copies the host now keeps are not needed here any more: a
  // received tree would otherwise lie on disk twice while its content
  // lives. Removed outside the store's lock; a failure is swept with the
  // content's folder.
  for (const auto& f : files) {
    // Uses the copies made at the start, because the live parts have just lost their root and
    // name. Parts that already had a source or a cache are left alone.
    if (f.root && !f.rel.empty() && !f.src && f.cache.empty()) (void)f.root->Remove(f.rel);
  }
  cs.GiveBackOwned(*obj, handed);
  return Ok();
}

// Both hooks hold `cs` by reference, so the store must outlive them.
ReceivedDirectoryHooks DirectoryHooks(ContentStore& cs, StoreReceivedDirectoryFn host) {
  ReceivedDirectoryHooks h;
  h.has_manifest = [&cs](const ContentObj& obj) -> Result<bool> {
    auto m = DirectoryManifest(runtime::Context::Background(), cs, obj);
    if (!m) return Fail(m.error());
    return m->has_value();
  };
  h.store_directory = [&cs, host = std::move(host)](const runtime::Context& ctx,
                                                    const std::shared_ptr<ContentObj>& obj) -> Status {
    auto m = DirectoryManifest(ctx, cs, *obj);
    if (!m) return Fail(m.error());
    // Content without a manifest passes without the host being asked, even when no host function
    // is set.
    if (!*m) return Ok();
    return StoreReceivedDirectory(ctx, cs, obj, **m, host);
  };
  return h;
}

Result<std::vector<std::string>> DirectoryPaths(const runtime::Context& ctx, ContentStore& cs,
                                                std::string_view lease_id) {
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  std::shared_ptr<ContentObj> obj = cs.HoldLease(lease_id);
  if (!obj) return Fail(LeaseExpired());
  // Gives the hold back on each return below. It is declared before the lock, so `tree_mu` is
  // released first.
  struct Unref {
    ContentStore& cs;
    const std::shared_ptr<ContentObj>& obj;
    ~Unref() { cs.Unref(obj); }
  } unref{cs, obj};
  // Held through the whole build: a second caller for the same object waits, then finds the
  // finished paths.
  base::MutexLock t(obj->tree_mu);
  if (obj->tree_paths) return *obj->tree_paths;
  auto m = DirectoryManifest(ctx, cs, *obj);
  if (!m) return Fail(m.error());
  if (!*m) return Fail(NewErr(kUnsupported, "content is not a directory snapshot"));
  ViewBuilder b(ctx, cs);
  auto paths = b.Build(*obj, **m);
  if (!paths) return Fail(paths.error());
  // Set on success alone, so a call after a failed build tries again.
  obj->tree_paths = *paths;
  return paths;
}

// Copies the first non-empty root list under the lock. StoreReceivedDirectory is what fills it, on
// the manifest part.
Result<std::vector<std::string>> DirectoryReferences(const runtime::Context& ctx, ContentStore& cs,
                                                     std::string_view lease_id) {
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  std::shared_ptr<ContentObj> obj = cs.HoldLease(lease_id);
  if (!obj) return Fail(LeaseExpired());
  std::vector<std::string> out;
  {
    base::MutexLock l(cs.mu());
    for (const auto& p : obj->parts) {
      if (!p.tree_roots.empty()) {
        out = p.tree_roots;
        break;
      }
    }
  }
  cs.Unref(obj);
  return out;
}

Result<FolderPage> ListReferencedFolder(const runtime::Context& ctx, ContentStore& cs, const ContentObj& obj,
                                        int limit) {
  std::shared_ptr<FileSource> src;
  // Kept apart from `src` because a folder reference without a source is "unavailable", not "not a
  // folder reference"; the cast of a null pointer gives null and leads there.
  bool found = false;
  {
    base::MutexLock l(cs.mu());
    for (const auto& p : obj.parts) {
      if (p.desc.MIME == directory::kDirectoryReferenceType) {
        src = p.src;
        found = true;
        break;
      }
    }
  }
  if (!found) return Fail(NewErr(kInvalidArgument, "the record is not a folder reference"));
  auto* lister = dynamic_cast<FolderLister*>(src.get());
  if (lister == nullptr) return Fail(NewErr(kSourceChanged, "the folder is unavailable"));
  return lister->ListFolder(ctx, limit);
}

}  // namespace kivo::engine::content
