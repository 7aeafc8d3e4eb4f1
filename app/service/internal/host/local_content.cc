/*
 * Turns a snapshot into the engine's input, and opens, lists and verifies the local files and
 * directories it names. Input first refuses overlapping roots, then gives each part a reader and
 * each file a source that is opened later. A directory is bound to its device and inode, also in
 * its text reference. Reading one walks the tree and records the status of each entry; the
 * entries' sources and the listing's Verify compare against that record. Nothing is locked between
 * these steps, so every open checks the file again.
 */
#include "app/service/internal/host/local_content.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/content/streams.h"
#include "engine/errors.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"

namespace kivo::host {

namespace content = engine::content;

namespace {

constexpr std::array<std::string_view, 9> kAcceptedFormats = {
    "text/plain", "text/html",  "image/png",  "image/gif", "image/jpeg",
    "image/tiff", "image/webp", "image/heic", "image/heif"};
constexpr size_t kMaxComponents = 64;
constexpr size_t kMaxRelBytes = 4096;

// The text is the same for every such failure; the code alone tells them apart.
Error Unavailable(std::string_view code) { return engine::NewErr(code, std::string(kSourceUnavailable)); }
Error NotSyncable() { return Error::New(std::string(kNotSyncable)); }
// Reads errno, so it must be called before anything else can overwrite it.
Error Errno(std::string_view what, const std::string& path) {
  return Error::New(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// One number for both fields: 2 s and 5 ns give 2000000005.
int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
// A change of permissions or owner alone does not count. For a directory the modification time
// covers entries added, removed or renamed directly in it.
bool Unchanged(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && MtimeNs(a) == MtimeNs(b) &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// The status of `rel` below `dirfd`, resolved without leaving it and
// without following any link (a final link is examined as a link).
bool StatBeneath(int dirfd, const std::string& rel, struct stat* st) {
  open_how how{};
  // O_PATH only locates the file: it needs no read permission on it, and a pipe or device is not
  // really opened.
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
  if (fd < 0) return false;
  fsutil::UniqueFd owned(fd);
  return ::fstat(fd, st) == 0;
}

// What opening a directory yields: no bytes and size 0, but a version that tells which directory
// it is.
content::OpenedFile EmptyOpened(std::string version) {
  content::OpenedFile out;
  out.Stream = std::make_unique<content::MemoryPartStream>(std::make_shared<const std::string>());
  out.Meta = content::FileMeta{0, std::move(version)};
  return out;
}

// One regular file of a walked tree: opens only while it is unchanged.
class TreeFile final : public content::PersistentFileSource {
 public:
  TreeFile(std::string root, std::string rel, const struct stat& expected)
      : root_(std::move(root)), rel_(std::move(rel)), expected_(expected) {}

  // The status is checked before the open, so that only a regular file is opened, and again on the
  // descriptor, so that a file swapped in between the two is refused.
  Result<content::OpenedFile> Open(const runtime::Context& ctx) override {
    if (auto e = ctx.Err()) return Fail(*e);
    auto root = fsutil::ConfinedRoot::Open(root_);
    if (!root) return Fail(Unavailable(engine::kSourceChanged));
    struct stat st {};
    if (!StatBeneath(root->fd(), rel_, &st) || !S_ISREG(st.st_mode) || !Unchanged(st, expected_)) {
      return Fail(Unavailable(engine::kSourceChanged));
    }
    auto fd = root->OpenRead(rel_);
    if (!fd) return Fail(Unavailable(engine::kPermissionDenied));
    struct stat now {};
    if (::fstat(fd->get(), &now) != 0 || !Unchanged(now, st)) return Fail(Unavailable(engine::kSourceChanged));
    content::OpenedFile out;
    out.Stream = std::make_unique<content::FileStream>(std::move(*fd));
    // Identity and modification time together: device 8, inode 42 and 2 s give "8:42:2000000000".
    out.Meta = content::FileMeta{st.st_size, IdentityOf(st) + std::to_string(MtimeNs(st))};
    return out;
  }
  std::string PersistentRef() const override { return root_ + "/" + rel_; }

 private:
  std::string root_, rel_;
  struct stat expected_;
};

// One walk of a tree: its entries and the status of each, for Verify.
struct Walk {
  // The context and root path are borrowed, so a Walk must not outlive the call that made it.
  const runtime::Context& ctx;
  const std::string& root_path;
  size_t limit;  // 0: none
  std::vector<content::DirectoryEntry> entries;
  std::map<std::string, struct stat> seen;

  // Goes depth first: a directory's entry comes before those of its children, which follow in the
  // order readdir gives them. The first failure ends the whole walk, so no partial listing gets
  // out. A link, pipe or device anywhere in the tree fails it as unsupported.
  Status Visit(int parent, const std::string& name, const std::string& rel) {
    if (auto e = ctx.Err()) return Fail(*e);
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Unavailable(engine::kPermissionDenied));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Fail(Unavailable(engine::kUnsupported));
    // The root has an empty path and counts 0; "a/b/c" has two slashes and counts 3.
    const size_t components = rel.empty() ? 0 : 1 + static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
    // The root counts as an entry, so a limit of 3 admits it and two more. A limit of 0 lifts only
    // the entry count; depth and path length stay bounded, and with them the recursion and the
    // directories held open at once.
    if ((limit > 0 && entries.size() >= limit) || components > kMaxComponents || rel.size() > kMaxRelBytes) {
      return Fail(Unavailable(engine::kLimitExceeded));
    }
    content::DirectoryEntry entry;
    entry.Path = rel;
    entry.Directory = S_ISDIR(st.st_mode);
    if (!entry.Directory) {
      entry.Size = st.st_size;
      entry.Source = std::make_shared<TreeFile>(root_path, rel, st);
    }
    entries.push_back(std::move(entry));
    seen[rel] = st;
    if (!S_ISDIR(st.st_mode)) return Ok();
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Unavailable(engine::kPermissionDenied));
    struct stat opened {};
    // The name may have been given to another directory since the status was taken; its children
    // would then be recorded under the wrong parent.
    if (::fstat(fd, &opened) != 0 || !SameFile(opened, st)) {
      ::close(fd);
      return Fail(Unavailable(engine::kSourceChanged));
    }
    // From here on the stream owns the descriptor and closedir closes it; only the failures before
    // this close it by hand.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return Fail(Unavailable(engine::kPermissionDenied));
    }
    Status out = Ok();
    while (true) {
      // readdir returns null both at the end and on an error; only errno tells them apart, so it
      // is cleared before each call.
      errno = 0;
      dirent* de = ::readdir(d);
      if (de == nullptr) {
        if (errno != 0) out = Fail(Unavailable(engine::kPermissionDenied));
        break;
      }
      std::string child = de->d_name;
      if (child == "." || child == "..") continue;
      // The child is looked up from the open directory, not by its full path, so renaming a parent
      // during the walk does not lead elsewhere.
      out = Visit(::dirfd(d), child, rel.empty() ? child : rel + "/" + child);
      // Leaves the loop instead of returning, so that the directory is still closed.
      if (!out) break;
    }
    ::closedir(d);
    return out;
  }
};

}  // namespace

// Device and inode, as in "8:42:". It stays the same when the contents change and differs once the
// path names another file.
std::string IdentityOf(const struct stat& st) {
  return fmt::format("{}:{}:", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

Result<content::OpenedFile> PathSource::Open(const runtime::Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return Fail(Errno("stat", path_));
  if (!S_ISREG(st.st_mode)) return Fail(Unavailable(engine::kSourceChanged));
  // Non-blocking: a pipe swapped in after the check must not hang the open.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(Errno("open", path_));
  fsutil::UniqueFd owned(fd);
  struct stat now {};
  // The open follows a link put in place after lstat; the target is then another inode and is
  // refused here. Size and version come from this later status, so they describe the file actually
  // opened.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || !SameFile(now, st)) {
    return Fail(Error::New("not a regular file"));
  }
  content::OpenedFile out;
  out.Stream = std::make_unique<content::FileStream>(std::move(owned));
  out.Meta = content::FileMeta{now.st_size, std::to_string(MtimeNs(now))};
  return out;
}

// Checks only that the path still names the directory that was selected; changes inside it do not
// matter here.
Result<content::OpenedFile> LocalDirectory::Open(const runtime::Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || IdentityOf(st) != identity_) {
    return Fail(Unavailable(engine::kSourceChanged));
  }
  return EmptyOpened(identity_);
}

// ResolveDirectory reads this text back. The ordered JSON keeps Path before Identity, so the same
// directory gives the same reference each time.
std::string LocalDirectory::PersistentRef() const {
  nlohmann::ordered_json j;
  j["Path"] = path_;
  j["Identity"] = identity_;
  return std::string(kDirectorySourcePrefix) + encoding::Base64UrlEncode(j.dump());
}

Result<content::DirectoryListing> LocalDirectory::ReadDirectory(const runtime::Context& ctx) {
  return read(ctx, kMaxWalkEntries);
}
Result<content::DirectoryListing> LocalDirectory::ReadUnlimited(const runtime::Context& ctx) { return read(ctx, 0); }

Result<content::DirectoryListing> LocalDirectory::read(const runtime::Context& ctx, size_t limit) {
  if (auto opened = Open(ctx); !opened) return Fail(opened.error());
  auto root = fsutil::ConfinedRoot::Open(path_);
  if (!root) return Fail(Unavailable(engine::kPermissionDenied));
  Walk walk{ctx, path_, limit, {}, {}};
  struct stat top {};
  // Open checked the path, but the root was opened after that; the descriptor the walk starts from
  // must be the same directory.
  if (::fstat(root->fd(), &top) != 0 || IdentityOf(top) != identity_) return Fail(Unavailable(engine::kSourceChanged));
  if (auto st = walk.Visit(root->fd(), ".", ""); !st) return Fail(st.error());
  content::DirectoryListing out;
  out.Entries = std::move(walk.entries);
  // Verify owns its copy of the path and the recorded statuses, so it works after the walk and
  // this object are gone. As directories are recorded too, a file added later shows through its
  // parent's modification time.
  out.Verify = [path = path_, seen = std::move(walk.seen)](const runtime::Context& vctx) -> Status {
    auto root = fsutil::ConfinedRoot::Open(path);
    if (!root) return Fail(Unavailable(engine::kSourceChanged));
    for (const auto& [rel, was] : seen) {
      if (auto e = vctx.Err()) return Fail(*e);
      struct stat now {};
      if (!StatBeneath(root->fd(), rel, &now) || !Unchanged(now, was)) {
        return Fail(Unavailable(engine::kSourceChanged));
      }
    }
    return Ok();
  };
  return out;
}

// Lists one level only. The whole folder is read and sorted before it is cut, so the limit keeps
// the first entries in display order: "b", "a" and directory "z" with a limit of 2 give "z", "a"
// and More set. A limit of 0 or less returns everything.
Result<content::FolderPage> LocalDirectory::ListFolder(const runtime::Context& ctx, int limit) {
  if (auto opened = Open(ctx); !opened) return Fail(opened.error());
  auto root = fsutil::ConfinedRoot::Open(path_);
  if (!root) return Fail(Unavailable(engine::kPermissionDenied));
  // A second descriptor, since closedir closes the one it is given while root keeps its own.
  int fd = ::openat(root->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return Fail(Unavailable(engine::kPermissionDenied));
  }
  content::FolderPage page;
  bool failed = false;
  while (true) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      failed = errno != 0;
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since readdir, or whose status cannot be read, is still listed, as a
    // file of size 0. A link is listed as a file, not as the directory it may point to.
    bool known = ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    content::FolderEntry e;
    e.Name = name;
    e.Directory = known && S_ISDIR(st.st_mode);
    e.Size = known && !e.Directory ? st.st_size : 0;
    page.Entries.push_back(std::move(e));
  }
  ::closedir(d);
  if (failed) return Fail(Unavailable(engine::kPermissionDenied));
  std::sort(page.Entries.begin(), page.Entries.end(), [](const auto& a, const auto& b) {
    if (a.Directory != b.Directory) return a.Directory;
    return a.Name < b.Name;
  });
  if (limit > 0 && static_cast<size_t>(limit) < page.Entries.size()) {
    page.Entries.resize(static_cast<size_t>(limit));
    page.More = true;
  }
  return page;
}

// Takes the identity at this moment, so a directory later put at the same path is refused by Open.
// A relative path or a link to a directory is refused too.
Result<std::shared_ptr<LocalDirectory>> SelectDirectory(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Unavailable(engine::kSourceChanged));
  }
  return std::make_shared<LocalDirectory>(path, IdentityOf(st));
}

// Takes the reference with or without its prefix and gives null for malformed text. The disk is
// not consulted; a directory that is gone or replaced shows at Open.
std::shared_ptr<LocalDirectory> ResolveDirectory(std::string_view text) {
  if (text.starts_with(kDirectorySourcePrefix)) text.remove_prefix(kDirectorySourcePrefix.size());
  auto raw = encoding::Base64UrlDecode(text);
  if (!raw) return nullptr;
  auto j = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return nullptr;
  auto path = j.find("Path");
  auto id = j.find("Identity");
  if (path == j.end() || id == j.end() || !path->is_string() || !id->is_string()) return nullptr;
  std::string p = path->get<std::string>();
  std::string identity = id->get<std::string>();
  if (p.empty() || p[0] != '/' || identity.empty()) return nullptr;
  return std::make_shared<LocalDirectory>(std::move(p), std::move(identity));
}

Result<std::shared_ptr<content::PersistentFileSource>> ResolveFileReference(std::string_view ref) {
  if (ref.starts_with(kDirectorySourcePrefix)) {
    if (auto d = ResolveDirectory(ref)) return std::shared_ptr<content::PersistentFileSource>(std::move(d));
    return Fail(engine::NewErr(engine::kInvalidArgument, "invalid directory reference"));
  }
  if (!ref.starts_with("/")) {
    return Fail(engine::NewErr(engine::kUnsupported, "this file reference cannot be reopened by this service"));
  }
  // The path is not checked here; a missing file fails when the source is opened.
  return std::shared_ptr<content::PersistentFileSource>(std::make_shared<PathSource>(std::string(ref)));
}

namespace {

// The path a selected root stands for with every link resolved.
Result<std::string> RootPath(const clip::File& f) {
  std::string path = f.path;
  if (path.starts_with(kDirectorySourcePrefix)) {
    auto d = ResolveDirectory(path);
    if (!d) return Fail(NotSyncable());
    path = d->path();
  }
  char buf[PATH_MAX];
  // Links are resolved so that two routes to one directory compare equal; a path that does not
  // exist fails here.
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(NotSyncable());
  return std::string(buf);
}

// The character after the parent must be a slash: "/a/b/c" lies under "/a/b", but "/a/bc" does
// not. "/" already ends in its slash, so there the prefix is enough.
bool Overlap(const std::string& a, const std::string& b) {
  auto under = [](const std::string& x, const std::string& parent) {
    return x.size() > parent.size() && x.starts_with(parent) && (parent == "/" || x[parent.size()] == '/');
  };
  return a == b || under(a, b) || under(b, a);
}

Status CheckSelectedRoots(const std::vector<clip::File>& files) {
  // Checked first, as it bounds the comparison of each root with all earlier ones. The same root
  // given twice counts as an overlap.
  if (files.size() > kMaxSelectedRoots) return Fail(engine::NewErr(engine::kLimitExceeded, "too many selected roots"));
  std::vector<std::string> roots;
  for (const auto& f : files) {
    auto p = RootPath(f);
    if (!p) return Fail(p.error());
    for (const auto& r : roots)
      if (Overlap(*p, r)) return Fail(engine::NewErr(engine::kInvalidArgument, "selected roots overlap"));
    roots.push_back(std::move(*p));
  }
  return Ok();
}

std::string BaseName(const clip::File& f) {
  if (!f.name.empty()) return f.name;
  const size_t slash = f.path.rfind('/');
  return slash == std::string::npos ? f.path : f.path.substr(slash + 1);
}

// A file read from its start, whatever its offset (a part's file was
// just written to its end); its end is kEOF, as for every reader.
class FromStart final : public wire::Reader {
 public:
  explicit FromStart(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // Without this a zero-byte read would return 0 and be taken for the end of the file.
    if (p.empty()) return 0;
    for (;;) {
      // pread keeps the position in at_ and leaves the descriptor's own offset alone, so others
      // sharing the file are not disturbed.
      const ssize_t n = ::pread(fd_, p.data(), p.size(), at_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fsutil::ErrnoError("read", errno));
      if (n == 0) return Fail(wire::kEOF);
      at_ += n;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  off_t at_ = 0;
};

}  // namespace

// Formats that are not accepted and empty parts are skipped, while one unusable file or directory
// fails the whole snapshot.
Result<LocalInput> Input(const clip::Snapshot& snap) {
  if (auto st = CheckSelectedRoots(snap.files); !st) return Fail(st.error());
  LocalInput out;
  out.input.SourceApplication = sourceapp::Clone(snap.source_application);
  out.input.ObservationKey = snap.copy_id;
  out.input.FileImagePNG.assign(snap.file_image_png.begin(), snap.file_image_png.end());
  for (const auto& p : snap.parts) {
    if (std::find(kAcceptedFormats.begin(), kAcceptedFormats.end(), p.format) == kAcceptedFormats.end()) continue;
    if (!p.path.empty()) return Fail(Unavailable(engine::kInvalidArgument));
    content::RepresentationInput rep;
    rep.MIME = p.format;
    if (p.file) {
      // The file the submission's part was decoded into, read from its
      // start by a format the content keeps in memory, taken in by a text.
      if (p.size <= 0) continue;
      out.readers.push_back(std::make_unique<FromStart>(p.file->get()));
      rep.Size = p.size;
      // The reader only borrows the descriptor; this shared handle keeps the file open for it.
      rep.File = p.file;
      rep.SHA256 = p.sha256;
    } else {
      if (p.Bytes().empty()) continue;
      out.readers.push_back(std::make_unique<wire::MemoryReader>(p.Bytes()));
      rep.Size = static_cast<int64_t>(p.Bytes().size());
      // A buffer the submission gave up is kept by the content as it is.
      rep.Held = p.held;
    }
    // A plain pointer into out.readers. Each reader has its own allocation, so it stays valid
    // while the vector grows or the result is moved, but the readers must be kept as long as the
    // input is read.
    rep.Reader = out.readers.back().get();
    out.input.Representations.push_back(rep);
  }
  for (const auto& f : snap.files) {
    content::FileInput in;
    in.Name = BaseName(f);
    if (f.path.starts_with(kDirectorySourcePrefix)) {
      // A reference brings the identity from when it was made, whereas a plain directory path
      // below takes the one found now.
      auto d = ResolveDirectory(f.path);
      if (!d) return Fail(NotSyncable());
      in.MIME = std::string(kDirectoryReferenceMime);
      in.Source = std::move(d);
    } else {
      struct stat st {};
      // The status is that of the path itself, so a link is neither directory nor regular file and
      // is refused below, even though the overlap check resolved it.
      if (f.path.empty() || f.path[0] != '/' || ::lstat(f.path.c_str(), &st) != 0) return Fail(NotSyncable());
      if (S_ISDIR(st.st_mode)) {
        in.MIME = std::string(kDirectoryReferenceMime);
        in.Source = std::make_shared<LocalDirectory>(f.path, IdentityOf(st));
      } else if (S_ISREG(st.st_mode)) {
        in.Size = st.st_size;
        in.Source = std::make_shared<PathSource>(f.path);
      } else {
        return Fail(NotSyncable());
      }
    }
    out.input.Files.push_back(std::move(in));
  }
  // Reached when the skipping above left nothing, for example a snapshot with one empty text part
  // and no files.
  if (out.input.Representations.empty() && out.input.Files.empty()) return Fail(NotSyncable());
  return out;
}

}  // namespace kivo::host
