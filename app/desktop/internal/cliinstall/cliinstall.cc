/*
 * Puts the commands `kivo` and `kivlet` into .local/bin under the home directory as symlinks,
 * takes them away again, or reports their state. Installer::Run finds the real program directory,
 * turns away packaged formats and then lets Inspect compare the links with a JSON record kept
 * beside them, while CheckPATH looks for other commands of those names. Changes happen under
 * DirLock after a second Inspect, and links made in a run are undone when a later step fails. A
 * link counts as installed only when both its target and its recorded identity match.
 */
#include "app/desktop/internal/cliinstall/cliinstall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::cliinstall {
namespace {

namespace fs = std::filesystem;
using base::Error;

constexpr const char* kRecord = ".kivo-cli-install";
// The lock file stays behind after a run. Were it deleted, two processes could hold locks on
// different files under the same name.
constexpr const char* kLock = ".kivo-cli.lock";

// Works on the text alone: "/a//b" and "/a/./b" both become "/a/b", with no links followed, so it
// also serves paths that no longer exist.
std::string Clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }
std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

Error Sys(const std::string& what, const std::string& path, int err) {
  return Error::New(what + " " + path + ": " + std::strerror(err));
}

// An error joined to another: the text of both, the first as the cause.
Error JoinErrors(const Error& a, const Error& b) { return Error::New(a.Text() + "; " + b.Text()).WithCause(a); }

// With an empty `body` the entry is a symlink to `target`; otherwise it is a regular file with
// exactly that content.
struct Entry {
  std::string name, target, body;
  bool directory = false;
};

struct Record {
  // The program the links point to. A record naming another one is treated as a conflict.
  std::string cli;
  std::map<std::string, std::string> entries;  // name -> identity
};

// A failure of one step: an error, with a path or format when it is one
// of the three kinds.
struct Fault {
  Error error;
  std::string detail;
};
Fault ProblemOf(const base::ErrorKind& kind, std::string detail) { return Fault{Error::Of(kind), std::move(detail)}; }
// Sets foreign files apart from system failures: Inspect and a removal go on past a conflict but
// stop at any other fault.
bool IsConflict(const Fault& f) { return f.error.Is(kErrExistingCommand); }

template <class T>
using Step = std::expected<T, Fault>;

Answer Done(State s, std::optional<Fault> f = std::nullopt) {
  Answer a{std::move(s), std::nullopt, ""};
  if (f) {
    a.error = f->error;
    a.detail = f->detail;
  }
  return a;
}

bool IsExecutable(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to a program counts. One execute bit of the three is enough,
  // whether or not this user holds it.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Describes the link itself, not its target: inode 42 changed at 100 s and 5 ns gives "42:100:5".
// A link deleted and made again gets a new change time, so it no longer matches the record even if
// its target and inode are the same.
Step<std::string> FileIdentity(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Fault{Sys("lstat", path, errno), ""});
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec);
}

Step<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // O_NOFOLLOW refuses a symlink in the last position, and O_NONBLOCK keeps the open from hanging
  // on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Fault{Sys("open", path, errno), ""});
  // One byte more than the limit is read, so that callers can tell "too big" by the size: with a
  // limit of 4, a file of 10 bytes returns 5.
  std::string out(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(Fault{Sys("read", path, e), ""});
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// No record: nullopt. A record that is not this copy's, or not usable: the
// existing-command problem with its path.
Step<std::optional<Record>> LoadInstallation(const std::string& bin, const std::string& cli) {
  const std::string path = Join(bin, kRecord);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Record>();
    return std::unexpected(Fault{Sys("lstat", path, errno), ""});
  }
  // Reported as a conflict, so an install stops instead of writing over a record it does not
  // understand.
  auto unusable = std::unexpected(ProblemOf(kErrExistingCommand, path));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kRecordLimit) return unusable;
  auto text = ReadSmallFile(path, kRecordLimit);
  // Checked again after reading, since the file may have grown after the lstat.
  if (!text || text->size() > kRecordLimit) return unusable;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and fails
  // the next check.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return unusable;
  auto c = j.find("cli");
  auto e = j.find("entries");
  if (c == j.end() || !c->is_string() || Clean(c->get<std::string>()) != Clean(cli) || e == j.end() || !e->is_object()) {
    return unusable;
  }
  Record r;
  r.cli = c->get<std::string>();
  for (auto it = e->begin(); it != e->end(); ++it) {
    // One entry of the wrong type makes the whole record unusable; no part of it is kept.
    if (!it.value().is_string()) return unusable;
    r.entries[it.key()] = it.value().get<std::string>();
  }
  return std::optional<Record>(std::move(r));
}

// Writes through a private temporary beside `path`: renamed over it when
// replacing, else hard-linked to it (which fails when it exists).
Step<bool> WriteFile(const std::string& path, const std::string& content, bool replace) {
  // The temporary must be in the same directory, because neither rename nor link works across file
  // systems.
  const std::string dir = fs::path(path).parent_path().string();
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 8 && fd < 0; ++tries) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string suffix;
    // The mask gives 0 to 31, which are exactly the indexes of the 32 letters, each equally
    // likely.
    for (uint8_t b : cryptoutil::RandomBytes(12)) suffix += kAlphabet[b & 31];
    tmp = Join(dir, ".kivo-cli-" + suffix);
    // O_EXCL makes sure the file is new. Only a name already taken leads to another try, at most
    // eight in all; other errors end the loop.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(Fault{Sys("create", tmp, errno), ""});
  std::optional<Error> err;
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Sys("write", tmp, errno);
      break;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // A file system may report a failed write only on close, so that error also keeps the file from
  // being put in place.
  if (::close(fd) != 0) {
    Error c = Sys("close", tmp, errno);
    err = err ? JoinErrors(*err, c) : c;
  }
  if (!err) {
    // The rename swaps the whole file in at once, so a reader sees the old or the new content and
    // no half-written one.
    if (replace) {
      if (::rename(tmp.c_str(), path.c_str()) != 0) err = Sys("rename " + tmp + " to", path, errno);
    } else if (::link(tmp.c_str(), path.c_str()) != 0) {
      err = Sys("link " + tmp + " to", path, errno);
    }
  }
  ::unlink(tmp.c_str());  // after a rename, nothing is there any more
  if (err) return std::unexpected(Fault{*err, ""});
  return true;
}

// Has three outcomes: false when nothing is there, true when the content is what the entry
// describes, and a conflict for anything else.
Step<bool> Owned(const Entry& e, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(Fault{Sys("lstat", path, errno), ""});
  }
  if (e.body.empty()) {
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(path, ec);
      // Compares the stored target as text, so a link whose program has since gone is still
      // recognised.
      if (!ec && Clean(target.string()) == Clean(e.target)) return true;
    }
  } else if (S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == e.body.size()) {
    // If the file grew after the lstat, the read returns one byte more than the body and the
    // comparison fails.
    auto got = ReadSmallFile(path, e.body.size());
    if (got && *got == e.body) return true;
  }
  return std::unexpected(ProblemOf(kErrExistingCommand, path));
}

// Ours and made by this install: the record holds the link's identity.
Step<bool> Registered(const Entry& e, const std::string& bin, const std::optional<Record>& rec) {
  const std::string path = Join(bin, e.name);
  auto owned = Owned(e, path);
  // An absent entry (false) and a fault both pass straight through; only a matching link is
  // checked against the record.
  if (!owned || !*owned) return owned;
  // A link with the right target but no record, such as one made by hand, is not taken over.
  if (!rec || !rec->entries.contains(e.name)) return std::unexpected(ProblemOf(kErrExistingCommand, path));
  auto id = FileIdentity(path);
  if (!id) return std::unexpected(id.error());
  if (*id != rec->entries.at(e.name)) return std::unexpected(ProblemOf(kErrExistingCommand, path));
  return true;
}

Step<bool> Create(const Entry& e, const std::string& bin) {
  const std::string path = Join(bin, e.name);
  if (!e.body.empty()) {
    auto w = WriteFile(path, e.body, false);
    // When the name exists after a failed write, the failure is reported as a conflict, since the
    // hard link does not replace a file.
    if (!w && ::access(path.c_str(), F_OK) == 0) return std::unexpected(ProblemOf(kErrExistingCommand, path));
    return w;
  }
  int r;
  do {
    // symlink fails if the name is taken, so a file that appeared after the checks is not
    // overwritten.
    r = ::symlink(e.target.c_str(), path.c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EEXIST) return std::unexpected(ProblemOf(kErrExistingCommand, path));
    return std::unexpected(Fault{Sys("symlink", path, errno), ""});
  }
  return true;
}

// Asks Owned and not Registered, because Rollback needs it for links that are not yet in the saved
// record. An absent entry counts as removed.
Step<bool> RemoveEntry(const Entry& e, const std::string& bin) {
  const std::string path = Join(bin, e.name);
  auto owned = Owned(e, path);
  if (!owned) return owned;
  if (!*owned) return true;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Fault{Sys("remove", path, errno), ""});
  return true;
}

// Undoes only what this run made, newest first, and goes on after a failed removal. Such errors
// are added to the text of the cause, whose detail stays as it was.
Fault Rollback(const std::string& bin, const std::vector<Entry>& created, Fault cause) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (auto r = RemoveEntry(*it, bin); !r) cause.error = JoinErrors(cause.error, r.error().error);
  }
  return cause;
}

// A fault can come with a filled state: after a conflict, `state` still says whether a record
// exists.
struct Inspection {
  State state;
  std::optional<Record> record;
  std::optional<Fault> fault;
};

Inspection Inspect(const std::string& bin, const std::vector<Entry>& entries, const std::string& cli) {
  Inspection in;
  in.state.bin = bin;
  auto rec = LoadInstallation(bin, cli);
  if (!rec) {
    in.fault = rec.error();
    return in;
  }
  in.record = std::move(*rec);
  // A missing link clears this without causing a fault, so an install can fill the gap. Only the
  // first conflict is kept.
  bool all = true;
  for (const Entry& e : entries) {
    auto r = Registered(e, bin, in.record);
    if (!r && !IsConflict(r.error())) {
      in.state.installed = in.record.has_value();
      in.fault = r.error();
      return in;
    }
    if (!r && !in.fault) in.fault = r.error();
    if (!r || !*r) all = false;
  }
  in.state.installed = in.record.has_value();
  in.state.complete = all;
  return in;
}

// Comparing device and inode finds the same directory under two names, for instance through a
// symlink. It is false when either cannot be read.
bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat x{}, y{};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

std::optional<Fault> CheckPATH(const std::string& bin, const std::vector<Entry>& entries, const Environment& env) {
  std::vector<std::string> dirs{bin};
  std::string path = env.getenv("PATH");
  size_t at = 0;
  // The "<=" lets the piece after the last colon through: "/a:/b" gives two, and an empty PATH
  // gives one empty piece that is skipped below.
  while (at <= path.size()) {
    size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    dirs.push_back(path.substr(at, colon - at));
    at = colon + 1;
  }
  // Looked at even when PATH leaves them out, since another session may have them.
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir[0] != '/') continue;
    const bool is_bin = Clean(dir) == Clean(bin) || SameDirectory(dir, bin);
    for (const char* name : {"kivo", "kivlet"}) {
      // In the install directory the entries' own names are left to Registered, which can tell our
      // links from foreign files.
      if (is_bin) {
        bool ours = false;
        for (const Entry& e : entries) ours |= e.name == name;
        if (ours) continue;
      }
      const std::string p = Join(dir, name);
      if (IsExecutable(p)) return ProblemOf(kErrExistingCommand, p);
    }
  }
  return std::nullopt;
}

// An exclusive advisory lock held while the object lives.
class DirLock {
 public:
  // Errors are kept rather than thrown, so error() must be checked before relying on the lock. The
  // directory has to exist already.
  explicit DirLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = Sys("open", path, errno);
      return;
    }
    // Waits without a time limit until another holder lets go; a signal only restarts the wait.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      err_ = Sys("lock", path, errno);
      return;
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  // A copy would close the same descriptor twice and release the lock early.
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  const std::optional<Error>& error() const { return err_; }

 private:
  int fd_ = -1;
  std::optional<Error> err_;
};

}  // namespace

Environment Environment::Process() {
  Environment e;
  e.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // An unset variable reads as an empty string, so callers cannot tell the two apart.
    return v == nullptr ? std::string() : std::string(v);
  };
  return e;
}

// The first match decides. rfind with position 0 tests only the start: "/snap/x" is a match,
// "/home/snap/x" is not.
std::string RestrictedPackage(const std::string& exe, const Environment& env) {
  if (!env.getenv("FLATPAK_ID").empty() || ::access(env.flatpak_info.c_str(), F_OK) == 0) return "Flatpak";
  if (!env.getenv("SNAP").empty() || exe.rfind("/snap/", 0) == 0) return "Snap";
  if (exe.rfind("/nix/store/", 0) == 0) return "Nix";
  // An AppImage runs from a temporary mount, so links into it would dangle once the program ends.
  if (env.getenv("KIVO_INSTALL_FORMAT") == "appimage" || !env.getenv("APPIMAGE").empty() ||
      !env.getenv("APPDIR").empty() || exe.find("/.mount_") != std::string::npos) {
    return "AppImage";
  }
  return "";
}

Installer::Installer(std::string executable, Environment env) : executable_(std::move(executable)), env_(std::move(env)) {}

// With `install` false the run only reports, whatever `remove` says. Installing takes `install`
// alone, and removing takes both.
Answer Installer::Run(bool install, bool remove) const {
  const std::string home = env_.home();
  if (home.empty() || home[0] != '/') {
    return Answer{State{}, Error::New("user home is not an absolute path"), ""};
  }
  const std::string bin = Join(Join(home, ".local"), "bin");
  State base{bin};
  std::error_code ec;
  // Follows links, so a start through the installed `kivo` link still finds the directory the
  // program really lives in.
  fs::path resolved = executable_.empty() ? fs::path() : fs::canonical(executable_, ec);
  if (executable_.empty() || ec || !resolved.is_absolute()) {
    return Answer{base, Error::Of(kErrShippedPairUnavailable), ""};
  }
  if (std::string format = RestrictedPackage(resolved.string(), env_); !format.empty()) {
    return Done(base, ProblemOf(kErrRestrictedPackage, format));
  }
  const std::string dir = resolved.parent_path().string();
  const std::string cli = Join(dir, "kivo"), service = Join(dir, "kivod");
  // Both names lead to the same program. The service gets no link but must be present beside it
  // for an install.
  const std::vector<Entry> entries = {{"kivo", cli, "", false}, {"kivlet", cli, "", false}};
  // Removal skips this check, so the links can be taken away even when one of the two programs is
  // missing.
  if (!remove) {
    for (const std::string& p : {cli, service}) {
      if (IsExecutable(p)) continue;
      State s = base;
      // A status query still tells whether a record exists when the programs themselves are
      // incomplete.
      if (!install) s.installed = Inspect(bin, entries, cli).state.installed;
      return Done(s, ProblemOf(kErrShippedPairUnavailable, p));
    }
  }
  if (!install) {
    Inspection in = Inspect(bin, entries, cli);
    if (!in.fault) in.fault = CheckPATH(bin, entries, env_);
    return Done(in.state, in.fault);
  }
  if (remove) {
    struct stat st{};
    // Without the directory there is nothing to remove, and the lock file could not be created in
    // it.
    if (::lstat(bin.c_str(), &st) != 0 && errno == ENOENT) return Done(base);
  } else {
    // Checked once before anything is created, so a refused install leaves no directories or lock
    // file behind.
    Inspection in = Inspect(bin, entries, cli);
    if (!in.fault) in.fault = CheckPATH(bin, entries, env_);
    if (in.fault) return Done(in.state, in.fault);
    // Each missing level is made 0755 (less what the umask takes).
    fs::path made;
    for (const fs::path& part : fs::path(bin)) {
      made /= part;
      // Goes down from the root one level at a time: "/", "/home" and so on. EEXIST is the normal
      // answer for the levels already there.
      if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
        return Done(base, Fault{Sys("create", made.string(), errno), ""});
      }
    }
  }
  DirLock lock(Join(bin, kLock));
  if (lock.error()) return Done(base, Fault{*lock.error(), ""});
  // Repeated under the lock, because another process may have installed or removed while this one
  // waited.
  Inspection in = Inspect(bin, entries, cli);
  if (remove) {
    // Without a record no link can be shown to be ours, so none is touched.
    if (!in.record) return Done(in.state, in.fault);
    if (in.fault && !IsConflict(*in.fault)) return Done(in.state, in.fault);
    std::optional<Fault> conflict = in.fault;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      // Each link is checked again just before it goes. A foreign one stays and is reported, while
      // the others are still removed.
      auto r = Registered(*it, bin, in.record);
      if (r && *r) r = RemoveEntry(*it, bin);
      if (!r && !IsConflict(r.error())) return Done(in.state, r.error());
      if (!r && !conflict) conflict = r.error();
    }
    const std::string record = Join(bin, kRecord);
    // The record goes even after a conflict, so commands left in place are no longer claimed by
    // this install.
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      Fault f{Sys("remove", record, errno), ""};
      if (conflict) f = Fault{JoinErrors(conflict->error, f.error), conflict->detail};
      conflict = f;
    }
    return Done(base, conflict);
  }
  if (in.fault) return Done(in.state, in.fault);
  if (auto f = CheckPATH(bin, entries, env_)) return Done(in.state, f);
  const bool replace = in.record.has_value();
  Record rec = in.record ? *in.record : Record{cli, {}};
  std::vector<Entry> created;
  for (const Entry& e : entries) {
    auto r = Registered(e, bin, in.record);
    if (!r) return Done(in.state, Rollback(bin, created, r.error()));
    // Links already in order are kept, so repeating a complete install changes no link and writes
    // no record.
    if (*r) continue;
    if (auto c = Create(e, bin); !c) return Done(in.state, Rollback(bin, created, c.error()));
    // Added before the identity is read, so that Rollback also removes this link if that read
    // fails.
    created.push_back(e);
    auto id = FileIdentity(Join(bin, e.name));
    if (!id) return Done(in.state, Rollback(bin, created, id.error()));
    rec.entries[e.name] = *id;
  }
  if (!created.empty()) {
    nlohmann::json j;
    j["cli"] = rec.cli;
    j["entries"] = nlohmann::json::object();
    for (const auto& [name, id] : rec.entries) j["entries"][name] = id;
    // Written last, when all the links exist. With no earlier record it is hard-linked into place
    // and fails if one has appeared meanwhile.
    if (auto w = WriteFile(Join(bin, kRecord), j.dump(), replace); !w) {
      return Done(in.state, Rollback(bin, created, w.error()));
    }
  }
  return Done(State{bin, true, true});
}

}  // namespace kivo::cliinstall
