/*
 * Serves SFTP on one SSH channel, with file access going through a ConfinedRoot. ServeRootedSFTP
 * reads requests one at a time and hands each to a Session, which cleans the path as text, checks
 * the serving mode, acts on the root and replies before the next request is read. Open files and
 * directories live in the session's handle map under the same pointers libssh knows them by, so
 * the two tables must change together. In the drop-box modes a second map leads from the name a
 * client asked for to the name really written.
 */
#include "nettrell/remote/sftp_rooted.h"

// The server half of libssh's SFTP interface is marked deprecated in 0.10
// in favour of a callback interface that only 0.11 has.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <dirent.h>
#include <fcntl.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/runtime/clock.h"

namespace kivo::nettrell {

// Works on the text alone and touches no file. In an absolute path a ".." at the top is dropped,
// in a relative one it is kept: "/a/./b/../c" gives "a/c", "/../x" gives "x", and "../x" stays as
// it is, so a relative result may still point above the root and the caller's file access must
// refuse it.
std::string SFTPRootedPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  // With <= an empty path or a trailing slash yields one last empty component, which is skipped
  // below; after the final component start is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    start = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // Only a real name can be cancelled. A kept ".." must stay, or "../.." would shrink to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  if (parts.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Puts the UTC time and 16 random hex digits before the last extension, keeping the directory:
// "docs/a.tar.gz" becomes "docs/a.tar.<14 digits>.<16 digits>.gz". A name without a dot gets them
// at its end. Nothing is checked on disk, so the caller still has to create the file exclusively.
std::string UniqueUploadPath(std::string_view rel, runtime::TimePoint now) {
  while (rel.size() > 1 && rel.ends_with('/')) rel.remove_suffix(1);
  const size_t slash = rel.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash + 1));
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (last.empty()) last = ".";
  const size_t dot = last.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? last : last.substr(0, dot);
  // The extension keeps its dot, so stem and extension join again without one being added.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
  uint8_t rnd[8];
  cryptoutil::RandomBytes(std::span<uint8_t>(rnd));
  std::string hex;
  for (uint8_t b : rnd) hex += fmt::format("{:02x}", b);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}{}.{:04}{:02}{:02}{:02}{:02}{:02}.{}{}", dir, stem, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, hex, ext);
}

namespace {

// Handles a session may hold open at once: each is a descriptor.
constexpr size_t kMaxHandles = 256;
// The most one READ answers, and entries per READDIR answer.
constexpr uint32_t kMaxRead = 64 << 10;
// The directory stream keeps its place between requests: 150 entries go out as 64, 64 and 22, and
// the fourth request gets the end-of-file status.
constexpr int kDirBatch = 64;

// One open file or directory. Its address is the key in both libssh's handle table and the
// session's map, so it must not move or be freed while libssh still lists it.
struct Handle {
  fsutil::UniqueFd fd;
  DIR* dir = nullptr;  // owns fd's descriptor when set
  std::string rel;
  bool own = false;  // an upload of this session
  ~Handle() {
    // closedir also closes the descriptor, so fd has to let go of it or it would be closed twice.
    if (dir != nullptr) {
      ::closedir(dir);
      (void)fd.release();
    }
  }
};

// Maps an error to an SFTP status. A path that leaves the root is tested first and reads as a
// permission problem; errno values without a case become the general failure.
uint32_t StatusOf(const Error& e) {
  if (e.Is(fsutil::kEscapesRoot)) return SSH_FX_PERMISSION_DENIED;
  switch (fsutil::ErrnoOf(e)) {
    case ENOENT:
    case ENOTDIR: return SSH_FX_NO_SUCH_FILE;
    case EACCES:
    case EPERM:
    case EROFS: return SSH_FX_PERMISSION_DENIED;
    case EEXIST: return SSH_FX_FILE_ALREADY_EXISTS;
    default: return SSH_FX_FAILURE;
  }
}

// Wraps a bare errno so that system calls made here and errors from the root share one mapping.
uint32_t StatusOfErrno(int err) { return StatusOf(fsutil::ErrnoError("sftp", err)); }

// Attributes of a status record, in the form libssh encodes.
struct Attrs {
  sftp_attributes_struct a{};
  explicit Attrs(const struct stat& st) {
    // The flags tell the encoder which fields are present; a field filled in below without its
    // flag would not reach the client.
    a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
              SSH_FILEXFER_ATTR_ACMODTIME;
    a.size = static_cast<uint64_t>(st.st_size);
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    // The whole mode is sent, file type bits included, because clients tell directories from files
    // by them.
    a.permissions = st.st_mode;
    a.atime = static_cast<uint32_t>(st.st_atime);
    a.mtime = static_cast<uint32_t>(st.st_mtime);
  }
};

// What "ls -l" shows of an entry; clients print it as it is.
std::string LongName(const std::string& name, const struct stat& st) {
  std::string perm = S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : S_ISREG(st.st_mode) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // The mask moves from the owner's read bit down to the others' execute bit: mode 0640 gives
  // "rw-r-----".
  for (int i = 0; i < 9; ++i) perm.push_back((st.st_mode & (0400 >> i)) ? rwx[i] : '-');
  return fmt::format("{} {:>3} {:<8} {:<8} {:>8} {}", perm, st.st_nlink, st.st_uid, st.st_gid, st.st_size, name);
}

// The state of one client's session: what the mode allows, the open handles and the names written.
// It has no lock and relies on requests being answered one after another. Modes that set neither
// writable_ nor drop_box_ are read-only.
class Session {
 public:
  Session(sftp_session sftp, const fsutil::ConfinedRoot& root, FileServeMode mode)
      : sftp_(sftp),
        root_(root),
        writable_(mode == FileServeReadWrite),
        drop_box_(mode == FileServeInbox || mode == FileServeUploadOnly),
        inbox_(mode == FileServeInbox) {}
  // Takes the pointers out of libssh's table before the map frees the handles behind them.
  ~Session() {
    for (auto& [p, h] : handles_) sftp_handle_remove(sftp_, p);
  }

  // Each handler sends its own reply, refusals included, because the client waits for an answer to
  // every request. The message stays the caller's and is freed after this returns, so handlers
  // copy what they keep.
  void Answer(sftp_client_message m) {
    switch (sftp_client_message_get_type(m)) {
      case SSH_FXP_OPEN: return Open(m);
      case SSH_FXP_OPENDIR: return OpenDir(m);
      case SSH_FXP_CLOSE: return Close(m);
      case SSH_FXP_READ: return Read(m);
      case SSH_FXP_WRITE: return Write(m);
      case SSH_FXP_READDIR: return ReadDir(m);
      case SSH_FXP_STAT: return Stat(m, true);
      case SSH_FXP_LSTAT: return Stat(m, false);
      case SSH_FXP_FSTAT: return FStat(m);
      case SSH_FXP_SETSTAT: return SetStat(m);
      case SSH_FXP_FSETSTAT: return FSetStat(m);
      case SSH_FXP_REALPATH: return RealPath(m);
      case SSH_FXP_MKDIR: return Mkdir(m);
      case SSH_FXP_RMDIR:
      case SSH_FXP_REMOVE: return Remove(m);
      case SSH_FXP_RENAME: return Rename(m);
      // Links are never followed inside the root, so neither making nor
      // reading one serves a purpose.
      case SSH_FXP_READLINK:
      case SSH_FXP_SYMLINK: return Status(m, SSH_FX_PERMISSION_DENIED);
      case SSH_FXP_EXTENDED: return Extended(m);
      default: return Status(m, SSH_FX_OP_UNSUPPORTED);
    }
  }

 private:
  static void Status(sftp_client_message m, uint32_t st) {
    // Indexed by status code, so the order must follow the protocol's numbering: 3 is "Permission
    // denied", 11 "File already exists". A code past the end gets the text "Failure" but keeps its
    // number.
    static const char* const kText[] = {"Success",      "End of file",       "No such file",
                                        "Permission denied", "Failure",      "Bad message",
                                        "No connection",  "Connection lost", "Operation unsupported",
                                        "Invalid handle", "No such path",    "File already exists"};
    sftp_reply_status(m, st, st < std::size(kText) ? kText[st] : "Failure");
  }
  static std::string Path(sftp_client_message m) {
    const char* f = sftp_client_message_get_filename(m);
    // A request without a name is taken as the root, ".".
    return SFTPRootedPath(f ? f : "");
  }
  Handle* Find(sftp_client_message m) {
    void* p = sftp_handle(sftp_, m->handle);
    // The pointer is used only if the map also owns it; a handle libssh does not know comes back
    // null, which is never a key, and ends as nullptr here.
    auto it = handles_.find(p);
    return it == handles_.end() ? nullptr : it->second.get();
  }
  // Registers the handle and sends its id. On either failure h still owns the descriptor and
  // closes it on return. Ownership passes to the map before the reply, so the id the client
  // receives already resolves.
  void Give(sftp_client_message m, std::unique_ptr<Handle> h) {
    if (handles_.size() >= kMaxHandles) return Status(m, SSH_FX_FAILURE);
    Handle* raw = h.get();
    ssh_string id = sftp_handle_alloc(sftp_, raw);
    if (id == nullptr) return Status(m, SSH_FX_FAILURE);
    handles_.emplace(raw, std::move(h));
    sftp_reply_handle(m, id);
    ssh_string_free(id);
  }
  // Opens only regular files and directories: a FIFO or device inside the
  // root would otherwise block the session or reach hardware.
  Result<fsutil::UniqueFd> OpenChecked(const std::string& rel, int flags, uint32_t mode, bool dir) {
    // O_NONBLOCK makes the open of a FIFO with no peer return at once, so that its type can be
    // looked at and refused.
    auto fd = root_.OpenAt(rel, flags | O_NONBLOCK, mode);
    if (!fd) return Fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Fail(fsutil::ErrnoError("sftp: stat", errno));
    // The test runs on the opened descriptor, not on the path, so the object checked is the one
    // that will be used.
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      return Fail(fsutil::ErrnoError("sftp: open", dir ? ENOTDIR : EPERM));
    }
    int fl = ::fcntl(fd->get(), F_GETFL);
    // Clears only O_NONBLOCK. The other flags must survive, as Write later reads O_APPEND back
    // from the descriptor.
    if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }

  // Inbox and upload-only: new files only, created exclusively; in the
  // inbox directly in the root and always under a unique name, elsewhere
  // under one only when the name is taken. What was written where is kept
  // for the session's later stat and setstat.
  void Upload(sftp_client_message m) {
    const uint32_t f = sftp_client_message_get_flags(m);
    // An upload must ask to create and to write, and must not ask to read; a plain open of an
    // existing file is refused here.
    if (!(f & SSH_FXF_CREAT) || !(f & SSH_FXF_WRITE) || (f & SSH_FXF_READ)) {
      return Status(m, SSH_FX_PERMISSION_DENIED);
    }
    const std::string rel = Path(m);
    // The inbox takes a bare file name only: "a.txt" passes, while ".", "d/a.txt" and names
    // beginning with ".." do not.
    if (inbox_ && (rel == "." || rel.find('/') != std::string::npos || rel.starts_with(".."))) {
      return Status(m, SSH_FX_PERMISSION_DENIED);
    }
    auto h = std::make_unique<Handle>();
    h->rel = inbox_ ? UniqueUploadPath(rel, runtime::SystemClock().Now()) : rel;
    // O_EXCL keeps an existing file from being opened or cut short. It also means the result is a
    // new regular file, which is why OpenChecked is not needed here.
    auto fd = root_.OpenAt(h->rel, O_WRONLY | O_CREAT | O_EXCL, 0644);
    // One retry under a unique name, for upload-only. The inbox name is unique from the start, so
    // there a collision is simply reported.
    if (!fd && !inbox_ && fsutil::ErrnoOf(fd.error()) == EEXIST) {
      h->rel = UniqueUploadPath(rel, runtime::SystemClock().Now());
      fd = root_.OpenAt(h->rel, O_WRONLY | O_CREAT | O_EXCL, 0644);
    }
    if (!fd) return Status(m, StatusOf(fd.error()));
    h->fd = std::move(*fd);
    h->own = true;
    // Keyed by the name the client asked for, since it will use that name in later requests.
    // Sending the same name again points the entry at the newest file.
    wrote_[rel] = h->rel;
    Give(m, std::move(h));
  }

  void Open(sftp_client_message m) {
    if (drop_box_) return Upload(m);
    const uint32_t f = sftp_client_message_get_flags(m);
    // Any flag that could change a file counts as writing, so creating or truncating is refused in
    // read-only mode even without the write flag.
    const bool wr = (f & (SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_CREAT | SSH_FXF_TRUNC)) != 0;
    if (wr && !writable_) return Status(m, SSH_FX_PERMISSION_DENIED);
    // Reading and writing together need both flags; otherwise a single changing flag, such as
    // append alone, selects write-only.
    int flags = (f & SSH_FXF_READ) && (f & SSH_FXF_WRITE) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    if (f & SSH_FXF_APPEND) flags |= O_APPEND;
    if (f & SSH_FXF_CREAT) flags |= O_CREAT;
    if (f & SSH_FXF_TRUNC) flags |= O_TRUNC;
    if (f & SSH_FXF_EXCL) flags |= O_EXCL;
    auto h = std::make_unique<Handle>();
    h->rel = Path(m);
    auto fd = OpenChecked(h->rel, flags, 0644, false);
    if (!fd) return Status(m, StatusOf(fd.error()));
    h->fd = std::move(*fd);
    Give(m, std::move(h));
  }
  void OpenDir(sftp_client_message m) {
    if (drop_box_) return Status(m, SSH_FX_PERMISSION_DENIED);  // nothing is listed
    auto h = std::make_unique<Handle>();
    h->rel = Path(m);
    auto fd = OpenChecked(h->rel, O_RDONLY | O_DIRECTORY, 0, true);
    if (!fd) return Status(m, StatusOf(fd.error()));
    // On success the stream takes over the descriptor, on failure fd still closes it. Moving fd
    // into the handle afterwards keeps the number at hand for FStat, while ~Handle closes it
    // through the stream.
    h->dir = ::fdopendir(fd->get());
    if (h->dir == nullptr) return Status(m, SSH_FX_FAILURE);
    h->fd = std::move(*fd);
    Give(m, std::move(h));
  }
  void Close(sftp_client_message m) {
    Handle* h = Find(m);
    if (h == nullptr) return Status(m, SSH_FX_INVALID_HANDLE);
    // Removed from libssh first, because erase frees the handle and closes its descriptor; h must
    // not be used after that.
    sftp_handle_remove(sftp_, h);
    handles_.erase(h);
    Status(m, SSH_FX_OK);
  }
  void Read(sftp_client_message m) {
    Handle* h = Find(m);
    if (h == nullptr || h->dir != nullptr) return Status(m, SSH_FX_INVALID_HANDLE);
    // A request for 1 MiB is answered with at most 65536 bytes. A short answer is normal in SFTP,
    // and the client asks again from the new offset.
    std::vector<char> buf(std::min(m->len, kMaxRead));
    ssize_t n = ::pread(h->fd.get(), buf.data(), buf.size(), static_cast<off_t>(m->offset));
    if (n < 0) return Status(m, StatusOfErrno(errno));
    // A request for zero bytes also reads zero; it gets empty data instead of an end-of-file
    // status.
    if (n == 0 && !buf.empty()) return Status(m, SSH_FX_EOF);
    sftp_reply_data(m, buf.data(), static_cast<int>(n));
  }
  void Write(sftp_client_message m) {
    Handle* h = Find(m);
    if (h == nullptr || h->dir != nullptr) return Status(m, SSH_FX_INVALID_HANDLE);
    // Outside read-write mode only handles this session created by uploading may be written.
    if (!writable_ && !h->own) return Status(m, SSH_FX_PERMISSION_DENIED);
    const char* p = static_cast<const char*>(ssh_string_data(m->data));
    size_t left = ssh_string_len(m->data);
    off_t off = static_cast<off_t>(m->offset);
    // An append handle writes at the end of the file, whatever offset the client sent.
    const bool append = (::fcntl(h->fd.get(), F_GETFL) & O_APPEND) != 0;
    while (left > 0) {
      ssize_t n = append ? ::write(h->fd.get(), p, left) : ::pwrite(h->fd.get(), p, left, off);
      if (n < 0 && errno == EINTR) continue;
      // A write that stores nothing is turned into EIO, so the loop cannot spin. Success is
      // reported only after the whole block is written.
      if (n <= 0) return Status(m, StatusOfErrno(n < 0 ? errno : EIO));
      p += n;
      left -= static_cast<size_t>(n);
      off += n;
    }
    Status(m, SSH_FX_OK);
  }
  void ReadDir(sftp_client_message m) {
    Handle* h = Find(m);
    if (h == nullptr || h->dir == nullptr) return Status(m, SSH_FX_INVALID_HANDLE);
    int count = 0;
    while (count < kDirBatch) {
      errno = 0;
      struct dirent* e = ::readdir(h->dir);
      if (e == nullptr) break;
      struct stat st {};
      // An entry that vanished since it was read is skipped and not counted. Links are described
      // as links, not as their targets.
      if (::fstatat(::dirfd(h->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Attrs a(st);
      sftp_reply_names_add(m, e->d_name, LongName(e->d_name, st).c_str(), &a.a);
      ++count;
    }
    if (count == 0) return Status(m, SSH_FX_EOF);
    sftp_reply_names(m);
  }
  void Stat(sftp_client_message m, bool follow) {
    std::string rel = Path(m);
    struct stat st {};
    if (drop_box_) {
      // Only this session's own uploads and (upload-only) directories, or
      // the inbox's root, are seen; everything else does not exist.
      if (auto it = wrote_.find(rel); it != wrote_.end()) {
        // From here on the real name is used: a client that sent "a.txt" and asks for its size
        // gets that of the renamed file.
        rel = it->second;
      } else {
        if (inbox_ && rel != ".") return Status(m, SSH_FX_NO_SUCH_FILE);
        auto r = root_.Lstat(rel);
        // A file that exists but was not written by this session gets the same answer as a missing
        // one, so its presence is not revealed.
        if (!r || !S_ISDIR(r->st_mode)) return Status(m, SSH_FX_NO_SUCH_FILE);
        Attrs a(*r);
        sftp_reply_attr(m, &a.a);
        return;
      }
    }
    if (follow) {
      // O_PATH is enough for fstat and needs no read permission on the file; it also does not
      // really open a FIFO or device.
      auto fd = root_.OpenAt(rel, O_PATH);
      if (!fd) return Status(m, StatusOf(fd.error()));
      if (::fstat(fd->get(), &st) != 0) return Status(m, StatusOfErrno(errno));
      // A final link is not followed either: an escape like any other.
      if (S_ISLNK(st.st_mode)) return Status(m, SSH_FX_PERMISSION_DENIED);
    } else {
      auto r = root_.Lstat(rel);
      if (!r) return Status(m, StatusOf(r.error()));
      st = *r;
    }
    Attrs a(st);
    sftp_reply_attr(m, &a.a);
  }
  void FStat(sftp_client_message m) {
    Handle* h = Find(m);
    if (h == nullptr) return Status(m, SSH_FX_INVALID_HANDLE);
    struct stat st {};
    // Works for directory handles too, as fd keeps the stream's descriptor number.
    if (::fstat(h->fd.get(), &st) != 0) return Status(m, StatusOfErrno(errno));
    Attrs a(st);
    sftp_reply_attr(m, &a.a);
  }
  // Permissions (low 9 bits), then times, then size; ownership is refused.
  static uint32_t Apply(int fd, const std::string& rel, const fsutil::ConfinedRoot& root, sftp_attributes a) {
    // Steps already done are not undone when a later one fails. Ownership is therefore tested
    // before the first change, so that a refused request leaves the file as it was.
    if (a == nullptr) return SSH_FX_OK;
    if (a->flags & SSH_FILEXFER_ATTR_UIDGID) return SSH_FX_PERMISSION_DENIED;
    if ((a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) && ::fchmod(fd, a->permissions & 0777) != 0)
      return StatusOfErrno(errno);
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      // The request carries whole seconds, so the nanoseconds are zero.
      struct timespec ts[2] = {{static_cast<time_t>(a->atime), 0}, {static_cast<time_t>(a->mtime), 0}};
      if (::futimens(fd, ts) != 0) return StatusOfErrno(errno);
    }
    if (a->flags & SSH_FILEXFER_ATTR_SIZE) {
      int wfd = fd;
      fsutil::UniqueFd reopened;
      // SetStat opens files read-only, which suffices for mode and times but not for ftruncate, so
      // the file is opened again for writing. An upload's own handle is already writable and is
      // used directly. The second descriptor must last until the truncation is done.
      if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        auto w = root.OpenAt(rel, O_WRONLY);
        if (!w) return StatusOf(w.error());
        reopened = std::move(*w);
        wfd = reopened.get();
      }
      if (::ftruncate(wfd, static_cast<off_t>(a->size)) != 0) return StatusOfErrno(errno);
    }
    return SSH_FX_OK;
  }
  void SetStat(sftp_client_message m) {
    std::string rel = Path(m);
    if (drop_box_) {
      auto it = wrote_.find(rel);
      // In a drop box only names this session wrote or created can be changed.
      if (it == wrote_.end()) return Status(m, SSH_FX_PERMISSION_DENIED);
      rel = it->second;
    } else if (!writable_) {
      return Status(m, SSH_FX_PERMISSION_DENIED);
    }
    auto fd = OpenChecked(rel, O_RDONLY, 0, false);
    if (!fd) {
      // A directory fails the regular-file check above, so it is tried again as one. If both
      // attempts fail, the client sees the error of the second.
      fd = OpenChecked(rel, O_RDONLY | O_DIRECTORY, 0, true);
      if (!fd) return Status(m, StatusOf(fd.error()));
    }
    Status(m, Apply(fd->get(), rel, root_, m->attr));
  }
  void FSetStat(sftp_client_message m) {
    Handle* h = Find(m);
    if (h == nullptr) return Status(m, SSH_FX_INVALID_HANDLE);
    if (!writable_ && !(drop_box_ && h->own)) return Status(m, SSH_FX_PERMISSION_DENIED);
    Status(m, Apply(h->fd.get(), h->rel, root_, m->attr));
  }
  // The root is the client's "/" and its working directory.
  void RealPath(sftp_client_message m) {
    const char* f = sftp_client_message_get_filename(m);
    // The added slash makes the path absolute, so no ".." is left: "../../x" gives "/x" and an
    // empty name gives "/". The file need not exist.
    std::string rel = SFTPRootedPath(std::string("/") + (f ? f : ""));
    std::string name = rel == "." ? "/" : "/" + rel;
    sftp_attributes_struct a{};
    sftp_reply_name(m, name.c_str(), &a);
  }
  void Mkdir(sftp_client_message m) {
    // Upload-only clients may build a tree to upload into; the inbox refuses, as its files go
    // directly into the root.
    const bool upload_only = drop_box_ && !inbox_;
    if (!writable_ && !upload_only) return Status(m, SSH_FX_PERMISSION_DENIED);
    const std::string rel = Path(m);
    auto r = root_.Mkdir(rel, 0755);
    // Recorded under its own name, so that SetStat accepts the directory later in the session.
    if (r && upload_only) wrote_[rel] = rel;
    Status(m, r ? SSH_FX_OK : StatusOf(r.error()));
  }
  void Remove(sftp_client_message m) {
    if (!writable_) return Status(m, SSH_FX_PERMISSION_DENIED);
    const std::string rel = Path(m);
    // The served root itself cannot be removed, nor renamed or replaced in Rename.
    if (rel == ".") return Status(m, SSH_FX_PERMISSION_DENIED);
    auto r = root_.Remove(rel);
    Status(m, r ? SSH_FX_OK : StatusOf(r.error()));
  }
  // SFTP version 3 renames never replace an existing name; OpenSSH's
  // "posix-rename" extension, which libssh announces, does.
  void Rename(sftp_client_message m, bool replace = false) {
    if (!writable_) return Status(m, SSH_FX_PERMISSION_DENIED);
    const char* to = sftp_client_message_get_data(m);
    const std::string from = Path(m), dest = SFTPRootedPath(to ? to : "");
    if (from == "." || dest == ".") return Status(m, SSH_FX_PERMISSION_DENIED);
    // Lstat does not follow links, so even a link whose target is missing counts as an existing
    // name.
    if (!replace && root_.Lstat(dest)) return Status(m, SSH_FX_FAILURE);
    auto r = root_.Rename(from, dest);
    Status(m, r ? SSH_FX_OK : StatusOf(r.error()));
  }

  void Extended(sftp_client_message m) {
    const char* sub = sftp_client_message_get_submessage(m);
    // The extension carries its two paths in the same message fields as a plain rename, so the
    // same method serves it.
    if (sub != nullptr && std::string_view(sub) == "posix-rename@openssh.com") return Rename(m, true);
    // Hard links are not made, as no links are; the rest is not offered.
    if (sub != nullptr && std::string_view(sub) == "hardlink@openssh.com") {
      return Status(m, SSH_FX_PERMISSION_DENIED);
    }
    Status(m, SSH_FX_OP_UNSUPPORTED);
  }

  sftp_session sftp_;
  // Borrowed, like sftp_: both must outlive the session.
  const fsutil::ConfinedRoot& root_;
  const bool writable_;
  const bool drop_box_;  // inbox or upload-only
  const bool inbox_;
  // Requested path -> the path written or created (uploads and, upload-
  // only, directories) in this session.
  std::map<std::string, std::string> wrote_;
  // Owns the handles. The key is the Handle's own address, the pointer given to libssh in Give.
  std::map<void*, std::unique_ptr<Handle>> handles_;
};

}  // namespace

// Runs until the client is done and blocks its thread meanwhile. Returns 0 when the channel ended
// or the connection closed, and 1 when setup failed or the message stream broke while both were
// still open. The SSH session and channel are not freed here.
int ServeRootedSFTP(ssh_session session, ssh_channel chan, const fsutil::ConfinedRoot& root, FileServeMode mode,
                    const std::function<void(const std::string&)>& logf) {
  sftp_session sftp = sftp_server_new(session, chan);
  if (sftp == nullptr) {
    logf(fmt::format("sftp session: {}", ssh_get_error(session)));
    return 1;
  }
  if (sftp_server_init(sftp) != 0) {
    logf(fmt::format("sftp session: {}", ssh_get_error(session)));
    // The failed handshake leaves the server object to the caller, so it is freed here, after its
    // error has been logged.
    sftp_server_free(sftp);
    return 1;
  }
  int status = 0;
  {
    // The inner scope ends the Session before sftp_server_free, because its destructor still
    // removes handles from sftp.
    Session s(sftp, root, mode);
    for (;;) {
      sftp_client_message m = sftp_get_client_message(sftp);
      if (m == nullptr) {
        // The client closing its side is the ordinary end.
        if (!ssh_channel_is_eof(chan) && ssh_is_connected(session)) {
          logf(fmt::format("sftp session: {}", ssh_get_error(session)));
          status = 1;
        }
        break;
      }
      s.Answer(m);
      sftp_client_message_free(m);
    }
  }
  sftp_server_free(sftp);
  return status;
}

}  // namespace kivo::nettrell
