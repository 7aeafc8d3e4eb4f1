/*
 * Builds a numbered list of files and directories from disk and reopens those files on demand for
 * a transfer. PlanLANFiles walks a content object's file parts; AddPath names each top-level item,
 * addTree descends into directories, and both record what they find through Add, which hands out
 * the ids and keeps the totals. For a file, Add also stores an opener that remembers the size and
 * modification time seen during the walk. Open and Verify later look an opener up by id and run
 * it, so the disk is compared with the listing at that moment. Building changes the members
 * without a lock, so it has to be finished before the catalogue is shared.
 */
#include "engine/peer/lan_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "internal/directory/manifest.h"
#include "internal/landirect/errors.h"
#include "internal/wire/clip_header.h"

namespace kivo::engine::peer {
namespace {

Error TooLarge() { return NewErr(kLimitExceeded, "LAN Direct manifest is too large"); }

// Whole nanoseconds, so two writes within one second still differ: 1 s and 500 ns becomes
// 1'000'000'500.
int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Owns the descriptor given to it and closes it once; copying is deleted because a second owner
// would close the same number again.
class DiskFile final : public landirect::ReadAtCloser {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override { ::close(fd_); }
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;
  // Fills `out` as far as the file allows. pread may return less than asked, so the loop goes on
  // from offset + got; a result shorter than `out` means end of file, not an error. pread leaves
  // the descriptor's position alone, so reads at different offsets do not disturb each other.
  Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset) override {
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(landirect::kErrPayloadUnavailable);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

 private:
  int fd_;
};

}  // namespace

LANFileOpener DiskFileOpener(std::string abs_path, int64_t size, int64_t mtime_ns) {
  return [abs_path = std::move(abs_path), size,
          mtime_ns](const runtime::Context& ctx) -> Result<std::unique_ptr<landirect::ReadAtCloser>> {
    if (ctx.Done()) return Fail(*ctx.Err());
    // O_NOFOLLOW makes open fail with ELOOP when the last component has become a symbolic link;
    // like a vanished file, that counts as a changed source rather than an unreadable one.
    int fd = ::open(abs_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return Fail(errno == ENOENT || errno == ELOOP ? landirect::kErrSourceChanged : landirect::kErrPayloadUnavailable);
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file compared is the very one that will
    // be read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size || MtimeNs(st) != mtime_ns) {
      ::close(fd);
      return Fail(landirect::kErrSourceChanged);
    }
    return std::unique_ptr<landirect::ReadAtCloser>(std::make_unique<DiskFile>(fd));
  };
}

std::string LANCatalog::RootName(std::string_view name) {
  const std::string safe = wire::SafeName(name);
  std::string candidate = safe;
  // The number goes in front of the original name, not of the last candidate, so a third "a.txt"
  // becomes "2-a.txt" and not "2-1-a.txt".
  for (uint64_t n = 1;; ++n) {
    if (used_.insert(directory::Key(candidate)).second) break;
    candidate = std::to_string(n) + "-" + safe;
  }
  root_ = root_.empty() ? candidate : std::string(kLANFilesRoot);
  return candidate;
}

Status LANCatalog::Add(std::string path, int64_t size, bool directory, int64_t mtime_ns, uint32_t mode,
                       LANFileOpener opener) {
  // The bounds are tested before anything is stored, so a refused entry leaves the catalogue as it
  // was. The size test is written as a subtraction because total_ + size could overflow.
  if (entries_.size() >= std::numeric_limits<uint32_t>::max() || size < 0 ||
      size > std::numeric_limits<int64_t>::max() - total_) {
    return Fail(TooLarge());
  }
  landirect::Entry e;
  // Ids follow the position in entries_, the first being 1, so id 0 belongs to no entry.
  e.id = static_cast<uint32_t>(entries_.size() + 1);
  e.path = std::move(path);
  e.size = size;
  // Directories carry zero for time and mode; for files only the permission bits are kept, so
  // 0100644 becomes 0644.
  e.mtime_ns = directory ? 0 : mtime_ns;
  e.mode = directory ? 0 : (mode & 0777);
  e.directory = directory;
  if (directory) {
    is_dir_ = true;
  } else {
    total_ += size;
    ++files_;
    openers_[e.id] = std::move(opener);
  }
  entries_.push_back(std::move(e));
  return Ok();
}

Status LANCatalog::addTree(const runtime::Context& ctx, const std::string& rel, const std::string& abs, int depth) {
  if (ctx.Done()) return Fail(CtxErr(*ctx.Err()));
  // `rel` already has `depth` components and its children would have one more, so a directory at
  // the limit is refused even when empty.
  if (depth >= static_cast<int>(landirect::kMaxPathComponents)) return Fail(TooLarge());
  DIR* d = ::opendir(abs.c_str());
  if (d == nullptr) return Fail(NewErr(kSourceChanged, "the LAN Direct file source changed"));
  std::vector<std::string> names;
  while (auto* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes ids and entry order repeatable for the same tree.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string child_abs = abs + "/" + n;
    const std::string child_rel = rel + "/" + n;
    struct stat st {};
    if (::lstat(child_abs.c_str(), &st) != 0) return Fail(NewErr(kSourceChanged, "the LAN Direct file source changed"));
    if (S_ISDIR(st.st_mode)) {
      // The directory's own entry goes in before its contents, so a parent has a lower id than its
      // children.
      if (auto st_ = Add(child_rel, 0, true, 0, 0, nullptr); !st_) return st_;
      if (auto st_ = addTree(ctx, child_rel, child_abs, depth + 1); !st_) return st_;
    } else if (S_ISREG(st.st_mode)) {
      // The same stat result fills the entry and the opener, so what is offered and what is
      // checked at open agree. Entries that are neither directory nor regular file are skipped
      // without an error, unlike at the top level.
      if (auto added = Add(child_rel, st.st_size, false, MtimeNs(st), st.st_mode,
                           DiskFileOpener(child_abs, st.st_size, MtimeNs(st)));
          !added) {
        return added;
      }
    }
  }
  return Ok();
}

Status LANCatalog::AddPath(const runtime::Context& ctx, std::string_view name, const std::string& abs_path) {
  struct stat st {};
  if (abs_path.empty() || abs_path[0] != '/' || ::lstat(abs_path.c_str(), &st) != 0) {
    return Fail(NewErr(kSourceChanged, "the LAN Direct file source changed"));
  }
  const std::string top = RootName(name);
  if (S_ISDIR(st.st_mode)) {
    if (auto st_ = Add(top, 0, true, 0, 0, nullptr); !st_) return st_;
    return addTree(ctx, top, abs_path, 1);
  }
  if (!S_ISREG(st.st_mode)) return Fail(NewErr(kUnsupported, "LAN Direct directory source is unavailable"));
  return Add(top, st.st_size, false, MtimeNs(st), st.st_mode, DiskFileOpener(abs_path, st.st_size, MtimeNs(st)));
}

Result<std::unique_ptr<landirect::ReadAtCloser>> LANCatalog::Open(const runtime::Context& ctx, uint32_t id) const {
  auto it = openers_.find(id);
  if (it == openers_.end() || !it->second) return Fail(landirect::kErrPayloadUnavailable);
  return it->second(ctx);
}

// Opens the file for its checks alone; the handle is closed again on return.
Status LANCatalog::Verify(const runtime::Context& ctx, uint32_t id) const {
  auto f = Open(ctx, id);
  if (!f) return Fail(f.error());
  return Ok();
}

Result<std::shared_ptr<const LANCatalog>> PlanLANFiles(const runtime::Context& ctx, const road::ContentObj& c) {
  auto cat = std::make_shared<LANCatalog>();
  for (const auto& p : c.parts) {
    if (p.desc.mime == road::kMimeDirectoryManifest) {
      return Fail(NewErr(kUnsupported, "LAN Direct directory source is unavailable"));
    }
    if (p.desc.kind != "file") continue;
    if (p.path.empty()) return Fail(NewErr(kUnsupported, "LAN Direct directory source is unavailable"));
    // This stat follows links but AddPath's lstat does not, so a reference that is itself a
    // symbolic link to a directory passes here and is refused there.
    if (p.desc.mime == road::kMimeDirectoryReference) {
      struct stat st {};
      if (::stat(p.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(NewErr(kUnsupported, "LAN Direct directory source is unavailable"));
      }
    }
    if (auto added = cat->AddPath(ctx, p.desc.name, p.path); !added) return Fail(added.error());
  }
  return std::shared_ptr<const LANCatalog>(std::move(cat));
}

}  // namespace kivo::engine::peer
