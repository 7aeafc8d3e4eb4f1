/*
 * Puts received files and folders into a configured folder or into "Kivo" in the system's download
 * directory, and turns stored references back into paths. The file and directory closures of a
 * ReceiveDestination share one FileWriter, which remembers the resolved folder and its identity
 * under a mutex; the lan closure resolves the folder anew at each call. A write finds the folder,
 * opens it as a confined root and compares identities before it creates anything. Single files are
 * created under their final name, while trees grow in a journaled stage that is renamed once
 * complete.
 */
#include "app/service/internal/host/received_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/service/internal/host/local_content.h"
#include "app/service/internal/host/staging_journal.h"
#include "engine/errors.h"
#include "internal/base/gcc_warnings.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/landirect/collision_name.h"
#include "internal/localpaths/localpaths.h"
#include "internal/wire/stream.h"

namespace kivo::host {
namespace {

namespace fs = std::filesystem;
using engine::content::PersistentFileSource;
using engine::content::ReceivedFile;

constexpr std::string_view kNoDownloads = "system download directory is unavailable";
constexpr std::string_view kCustomUnavailable = "custom receive directory is unavailable";

Error Err(std::string_view m) { return Error::New(std::string(m)); }

// realpath needs the whole path to exist, so a missing folder gives nullopt just as an unreadable
// one does.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// A file this service placed: it opens as a path source and keeps its own
// reference.
class ReceivedPathSource final : public PersistentFileSource {
 public:
  explicit ReceivedPathSource(std::string path) : path_(std::move(path)), inner_(path_) {}
  Result<engine::content::OpenedFile> Open(const runtime::Context& ctx) override { return inner_.Open(ctx); }
  // The reference carries the whole path in Base64url behind the prefix; DesktopFilePath reverses
  // it.
  std::string PersistentRef() const override {
    return std::string(kDesktopReceivedPrefix) + encoding::Base64UrlEncode(path_);
  }

 private:
  // Must stay declared before inner_: members are initialised in this order, and inner_ is built
  // from path_ once the argument has been moved away.
  std::string path_;
  PathSource inner_;
};

// Inode numbers are unique only within one device, so both fields are needed.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The resolved destination and its identity, as the writer last found it.
struct Found {
  // Free of symbolic links when it was resolved; `st` belongs to this path, not to the configured
  // one.
  std::string path;
  struct stat st {};
};

// Links are resolved before the storage check, so a link that leads into the application's data is
// judged by its target.
Result<Found> Resolve(const std::string& dir, const std::string& data_dir) {
  auto real = RealPath(dir);
  if (!real) return Fail(Err(kCustomUnavailable));
  if (real->empty() || (*real)[0] != '/') return Fail(Err("invalid custom receive directory"));
  if (auto st = CheckReceiveDirectory(*real, data_dir); !st) return Fail(st.error());
  Found f{*real, {}};
  // lstat on a path that was just resolved: a link found here was put there since, and is refused.
  if (::lstat(real->c_str(), &f.st) != 0 || !S_ISDIR(f.st.st_mode)) return Fail(Err(kCustomUnavailable));
  return f;
}

// Removes a stage and all it holds through the root; links are removed
// themselves, never followed.
bool RemoveStage(const fsutil::ConfinedRoot& root, const std::string& rel) {
  // A stage that is already gone counts as removed.
  auto exists = root.Exists(rel);
  if (exists && !*exists) return true;
  // A failed listing is not an error by itself; the entry goes straight to Remove, whose result
  // decides.
  if (auto names = root.List(rel); names) {
    for (const auto& n : *names) {
      if (!RemoveStage(root, rel + "/" + n)) return false;
    }
  }
  return root.Remove(rel).has_value();
}

// Writes may run at the same time: the mutex covers only the search for the folder, and the
// copying works on local state.
class FileWriter {
 public:
  FileWriter(std::string dir, std::string data_dir, Found found)
      : dir_(std::move(dir)), data_dir_(std::move(data_dir)), found_(std::move(found)) {}

  // Copies exactly f.Size bytes in pieces of at most 64 KiB: with full reads, 150000 bytes go as
  // 65536, 65536 and 18928. A size of 0 leaves an empty file without a read.
  Result<std::shared_ptr<PersistentFileSource>> Write(const runtime::Context& ctx, ReceivedFile& f) {
    const std::string& name = f.Name;
    // The name must be a single path component. A backslash is refused too, although POSIX file
    // systems allow it in names.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      return Fail(Err("invalid received filename"));
    }
    auto where = current();
    if (!where) return Fail(where.error());
    // The folder can be swapped between current() and this open, so the opened descriptor itself
    // is compared with the identity found. Creating and removing then go through this root and not
    // through the path again.
    auto root = fsutil::ConfinedRoot::Open(where->path);
    if (!root) return Fail(root.error());
    struct stat now {};
    if (::fstat(root->fd(), &now) != 0 || !SameFile(now, where->st)) return Fail(Err("custom receive directory changed"));
    // The sender's own name, as a LAN direct transfer publishes it: a name
    // already taken gets the next free "name (n).ext", and the exclusive
    // create means nothing in the folder is ever replaced.
    std::string file = name;
    auto fd = root->Create(file, 0600, true);
    // Only a taken name leads to another try; other errors end the loop and are returned below.
    // Each candidate is made from the original name, so suffixes do not pile up.
    for (int n = 1; !fd && fsutil::ErrnoOf(fd.error()) == EEXIST; ++n) {
      file = landirect::CollisionName(name, n);
      fd = root->Create(file, 0600, true);
    }
    if (!fd) return Fail(fd.error());
    // A missing reader takes the common failure path, because the file just created must be
    // removed again.
    bool ok = f.Reader != nullptr;
    int64_t left = f.Size;
    std::vector<uint8_t> buf(64 * 1024);
    while (ok && left > 0) {
      if (ctx.Done()) {
        ok = false;
        break;
      }
      auto n = f.Reader->Read(std::span(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
      // The end of the data before f.Size bytes is a failure, not a shorter file.
      if (!n || *n == 0) {
        ok = false;
        break;
      }
      // write may take only part of the piece, so `off` moves by what was accepted. An interrupted
      // call is repeated unchanged; other errors and a write of 0 bytes end the copy.
      for (size_t off = 0; ok && off < *n;) {
        const ssize_t w = ::write(fd->get(), buf.data() + off, *n - off);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        off += ok ? static_cast<size_t>(w) : 0;
      }
      left -= static_cast<int64_t>(*n);
    }
    // Flushed before success is reported, since full disks and I/O errors may show up only here.
    ok = ok && ::fsync(fd->get()) == 0;
    // Released first so that the descriptor is closed once and the result of close can be seen.
    // close stands left of `&&` to run after a failure too.
    const int raw = fd->release();
    ok = ::close(raw) == 0 && ok;
    if (!ok) {
      // Nothing half-written stays in the user's folder looking received.
      (void)root->Remove(file);
      return Fail(Err("custom received file could not be saved"));
    }
    // Uses `file`, which may carry a collision suffix, and not the sender's name.
    return std::shared_ptr<PersistentFileSource>(std::make_shared<ReceivedPathSource>(where->path + "/" + file));
  }

  // Stores a whole tree or reports an error: members are copied into a stage, checked against
  // their declared sizes, and given their final name by one rename.
  Result<engine::content::StoredDirectory> WriteTree(const runtime::Context& ctx,
                                                     const engine::content::ReceivedDirectory& d) {
    const auto& m = d.Manifest;
    // Counts the entries that are files; this bounds their File index. Five entries with two
    // directories allow 0 to 2.
    int64_t files = 0;
    for (const auto& e : m.Entries) files += e.Directory ? 0 : 1;
    // A manifest that breaks its own indices is refused before anything is written.
    for (const auto& e : m.Entries) {
      // Root and File later index m.Roots and rel_of with no further check.
      if (e.Root < 0 || e.Root >= static_cast<int64_t>(m.Roots.size()) ||
          (!e.Directory && (e.File < 0 || e.File >= files))) {
        return Fail(Err("invalid directory structure"));
      }
    }
    auto where = current();
    if (!where) return Fail(Err("custom directory unavailable"));
    auto root = fsutil::ConfinedRoot::Open(where->path);
    if (!root) return Fail(root.error());
    struct stat now {};
    if (::fstat(root->fd(), &now) != 0 || !SameFile(now, where->st)) return Fail(Err("custom directory unavailable"));
    const std::string stage = std::string(kStagePrefix) + cryptoutil::RandHex(12);
    const std::string final_name = "kivo-directory-" + cryptoutil::RandHex(12);
    // Recorded before the stage exists, so an interruption at any later point leaves a note of
    // what to remove.
    auto journal = RecordDirectoryStage(data_dir_, where->path, stage, where->st);
    if (!journal) return Fail(journal.error());
    if (auto st = root->MkdirAll(stage, 0700); !st) {
      ::unlink(journal->c_str());
      return Fail(st.error());
    }
    bool committed = false;
    // Runs at every return below. It refers to locals declared before it, which are destroyed
    // after it.
    struct Cleanup {
      const fsutil::ConfinedRoot& root;
      const std::string& stage;
      const std::string& journal;
      bool& committed;
      ~Cleanup() {
        // A stage that cannot be removed keeps its journal for the next start.
        if (committed || RemoveStage(root, stage)) ::unlink(journal.c_str());
      }
    } cleanup{*root, stage, *journal, committed};

    // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
    KIVO_GCC_IGNORE("-Wrestrict")
    auto folder = [&](int64_t r) { return "r" + std::to_string(r) + "/" + m.Roots[static_cast<size_t>(r)].Name; };
    KIVO_GCC_RESTORE
    for (size_t r = 0; r < m.Roots.size(); ++r) {
      // Each root gets a numbered folder, so two roots of the same name stay apart as "r0/Photos"
      // and "r1/Photos".
      if (auto st = root->MkdirAll(stage + "/r" + std::to_string(r), 0700); !st) return Fail(st.error());
    }
    // Indexed by the entry's File number, whatever the order of the entries.
    std::vector<std::string> rel_of(static_cast<size_t>(files));
    std::vector<uint8_t> buf(64 * 1024);
    for (const auto& e : m.Entries) {
      if (auto err = ctx.Err()) return Fail(*err);
      // An empty Path means the root itself. Root 0 "Photos" with path "a/b.jpg" gives
      // "r0/Photos/a/b.jpg"; a root that is a single file gives "r0/notes.txt".
      const std::string rel = folder(e.Root) + (e.Path.empty() ? "" : "/" + e.Path);
      const std::string target = stage + "/" + rel;
      if (e.Directory) {
        if (auto st = root->MkdirAll(target, 0700); !st) return Fail(st.error());
        continue;
      }
      auto in = d.OpenFile(e.File);
      if (!in) return Fail(in.error());
      // Exclusive, so a manifest that names one path twice fails here instead of overwriting the
      // first member.
      auto out = root->Create(target, 0600, true);
      if (!out) {
        (void)(*in)->Close();
        return Fail(out.error());
      }
      int64_t copied = 0;
      bool ok = true;
      for (;;) {
        if (ctx.Done()) {
          ok = false;
          break;
        }
        auto n = (*in)->Read(buf);
        if (!n) {
          ok = n.error().Is(wire::kEOF);  // the end of the member
          break;
        }
        // A read of 0 bytes ends the member as well; the size check below decides whether it was
        // complete.
        if (*n == 0) break;
        for (size_t off = 0; ok && off < *n;) {
          const ssize_t w = ::write(out->get(), buf.data() + off, *n - off);
          if (w < 0 && errno == EINTR) continue;
          ok = w > 0;
          off += ok ? static_cast<size_t>(w) : 0;
        }
        copied += static_cast<int64_t>(*n);
        if (!ok) break;
      }
      (void)(*in)->Close();
      ok = ok && ::fsync(out->get()) == 0;
      const int raw = out->release();
      ok = ::close(raw) == 0 && ok;
      // Asked before `ok`, so a cancelled copy returns the context's error and not a failed save.
      if (auto err = ctx.Err()) return Fail(*err);
      if (!ok) return Fail(Err("custom received file could not be saved"));
      // A member declared with 100 bytes that yields 90 or 110 fails the whole tree.
      if (copied != e.Size) return Fail(Err("directory member changed"));
      rel_of[static_cast<size_t>(e.File)] = rel;
    }
    if (auto err = ctx.Err()) return Fail(*err);
    // Stage and final name lie in the same folder, so one rename publishes the tree; the final
    // name never shows a partial one.
    if (auto st = root->Rename(stage, final_name); !st) return Fail(st.error());
    // Tells Cleanup to drop only the journal: the stage's name no longer exists.
    committed = true;
    engine::content::StoredDirectory out;
    const std::string base = where->path + "/" + final_name + "/";
    // Files come out in the order of their File index, with paths under the final name.
    for (const auto& rel : rel_of) out.Files.push_back(std::make_shared<ReceivedPathSource>(base + rel));
    for (size_t r = 0; r < m.Roots.size(); ++r) {
      const std::string path = base + folder(static_cast<int64_t>(r));
      if (m.Roots[r].Directory) {
        // Read at the final path, because a directory's reference is built from its identity as
        // well as its path. A root that is a file needs only the path.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return Fail(Err("custom directory unavailable"));
        out.Roots.push_back(LocalDirectory(path, IdentityOf(st)).PersistentRef());
      } else {
        out.Roots.push_back(ReceivedPathSource(path).PersistentRef());
      }
    }
    return out;
  }

 private:
  // The destination as found before, or found again when the folder was
  // replaced since (deleted and made again, or moved away).
  Result<Found> current() {
    base::MutexLock l(mu_);
    struct stat st {};
    // The remembered folder holds only while its path is still a real directory with the same
    // device and inode.
    if (::lstat(found_.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && SameFile(st, found_.st)) return found_;
    auto again = Resolve(dir_, data_dir_);
    if (!again) return Fail(again.error());
    // Replaced only after success; after a failure the old entry stays and the next write searches
    // again.
    found_ = *again;
    return found_;
  }

  const std::string dir_, data_dir_;
  base::Mutex mu_;
  Found found_ GUARDED_BY(mu_);
};

// Works on the text alone: "/a/./b/../c" becomes "/a/c" without a look at the disk or at links.
std::string Clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }

}  // namespace

namespace {

// Makes a missing download directory 0700, as "Kivo" in it is made. Only
// the last level is made: a missing parent may be a drive that is not
// mounted, and files received there would land on the wrong disk.
void MakeMissingDownloads(const std::string& downloads) {
  struct stat st {};
  if (::lstat(downloads.c_str(), &st) == 0 || errno != ENOENT) return;
  (void)::mkdir(downloads.c_str(), 0700);  // a failure is the realpath's below
}

// The default folder: "Kivo" in the resolved download directory, each made
// 0700 when missing.
Result<ReceiveDestination> OpenDefault(const std::string& downloads, const std::string& data_dir) {
  // Must come before RealPath, which fails on a directory that does not exist.
  MakeMissingDownloads(downloads);
  auto real = RealPath(downloads);
  if (!real) return Fail(Err(kNoDownloads));
  const std::string target = *real + "/Kivo";
  // Checked before "Kivo" is made, so a refused place is left without a new folder.
  if (auto st = CheckReceiveDirectory(target, data_dir); !st) return Fail(st.error());
  auto root = fsutil::ConfinedRoot::Open(*real);
  if (!root) return Fail(Err(kNoDownloads));
  // An existing entry is accepted here, whatever it is; the next check looks at its type.
  if (::mkdirat(root->fd(), "Kivo", 0700) != 0 && errno != EEXIST) return Fail(Err(kNoDownloads));
  struct stat st {};
  // Links are not followed: a link named "Kivo" is refused even when it leads to a directory.
  if (::fstatat(root->fd(), "Kivo", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Err(kNoDownloads));
  }
  return ReceiveDestinationAt(target, data_dir);
}

}  // namespace

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs. A missing file or key gives "Downloads" in the home
// directory; an unreadable file or unusable value is an error, so a setting is not silently
// replaced by the fallback.
Result<std::string> SystemDownloadsDir(const std::string& home, const std::string& config_home) {
  if (home.empty() || home[0] != '/') return Fail(Err(kNoDownloads));
  const std::string fallback = Clean(home + "/Downloads");
  std::string config = config_home;
  if (config.empty()) config = home + "/.config";
  // An empty setting was replaced above, so this refuses a relative one.
  if (config[0] != '/') return Fail(Err(kNoDownloads));
  const std::string file = config + "/user-dirs.dirs";
  std::ifstream in(file);
  if (!in) {
    std::error_code ec;
    // Only a file known to be absent gives the fallback; one that exists but does not open is an
    // error.
    if (!fs::exists(file, ec) && !ec) return fallback;
    return Fail(Err(kNoDownloads));
  }
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return Fail(Err(kNoDownloads));
    const size_t b = line.find_first_not_of(" \t\r\v\f");
    if (b == std::string::npos) continue;
    // The trimming also takes the "\r" of a line that ends in CRLF.
    line = line.substr(b, line.find_last_not_of(" \t\r\v\f") - b + 1);
    if (!line.starts_with(kKey)) continue;
    std::string v = line.substr(kKey.size());
    // The opening quote belongs to kKey, so the closing one must be the last character; text
    // behind it makes the value invalid.
    if (v.empty() || v.back() != '"') return Fail(Err(kNoDownloads));
    v.pop_back();
    // "$HOME/" has six characters: with home "/home/u", "$HOME/Files" becomes "/home/u/Files". No
    // other variable is expanded, so a value that starts with one fails the absolute path check
    // below.
    if (v.starts_with("$HOME/")) v = home + "/" + v.substr(6);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped only before a quote, a backslash, "$" or a backtick; before other
      // characters it is kept.
      if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
        out.push_back(v[++i]);
      } else {
        out.push_back(v[i]);
      }
    }
    // Normalising keeps a trailing slash, so it is cut here and from the home directory alike
    // before the two are compared.
    out = Clean(out);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    std::string clean_home = Clean(home);
    while (clean_home.size() > 1 && clean_home.back() == '/') clean_home.pop_back();
    // The home directory itself is refused, which covers a value of "$HOME/".
    if (out.empty() || out[0] != '/' || out == clean_home) return Fail(Err(kNoDownloads));
    // The first line with the key decides; later ones are not read.
    return out;
  }
  // getline stops at the end of the file and on a read error alike; only the former may give the
  // fallback.
  if (in.bad()) return Fail(Err(kNoDownloads));
  return fallback;
}

Result<std::string> SystemDownloadsDir() {
  auto home = localpaths::HomeDir();
  if (!home) return Fail(Err(kNoDownloads));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An unset variable is passed as empty and so means ".config" in the home directory.
  return SystemDownloadsDir(*home, xdg ? xdg : "");
}

// Compares paths as text, so callers that must see through links pass a resolved `dir`.
Status CheckReceiveDirectory(const std::string& dir, const std::string& data_dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(data_dir, ec);
  if (ec || data_dir.empty()) return Fail(Err("application storage directory is unavailable"));
  // A data directory that cannot be resolved, for example because it does not exist yet, is
  // compared in its normalised absolute form.
  std::string data = RealPath(abs.string()).value_or(Clean(abs.string()));
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  std::string cand = dir;
  while (cand.size() > 1 && cand.back() == '/') cand.pop_back();
  // Refuses overlap in both directions. For data in "/home/u/.kivo", both "/home/u" and
  // "/home/u/.kivo/in" fail; the added slash lets "/home/u/.kivo2" pass.
  if (cand == data || data.starts_with(cand + "/") || cand.starts_with(data + "/")) {
    return Fail(Err("receive directory must be outside application storage"));
  }
  return Ok();
}

Result<ReceiveDestination> ReceiveDestinationAt(const std::string& dir, const std::string& data_dir) {
  auto found = Resolve(dir, data_dir);
  if (!found) return Fail(found.error());
  // Both closures hold this writer, so it lives as long as either of them and they share the
  // folder it found.
  auto w = std::make_shared<FileWriter>(dir, data_dir, std::move(*found));
  ReceiveDestination d;
  // The path as configured, not the resolved one.
  d.path = dir;
  d.file = [w](const runtime::Context& ctx, ReceivedFile& f) { return w->Write(ctx, f); };
  d.directory = [w](const runtime::Context& ctx, const engine::content::ReceivedDirectory& r) {
    return w->WriteTree(ctx, r);
  };
  d.lan = [dir, data_dir] { return LANDestination(dir, data_dir); };
  return d;
}

// A custom folder is resolved at once and can fail here. The default branch succeeds even without
// a download directory; the error then comes from the closures when they are used.
Result<ReceiveDestination> ConfigureReceiveDestination(const std::string& custom, const std::string& data_dir) {
  if (!custom.empty()) return ReceiveDestinationAt(custom, data_dir);
  auto downloads = SystemDownloadsDir();
  // Shared by the three closures, so whichever runs first opens the folder for all.
  struct Lazy {
    base::Mutex mu;
    std::optional<ReceiveDestination> opened GUARDED_BY(mu);
  };
  auto lazy = std::make_shared<Lazy>();
  const std::string dl = downloads ? *downloads : std::string();
  // The default folder, opened at the first use and kept; a failure is
  // tried again at the next use.
  auto open = [lazy, dl, data_dir]() -> Result<ReceiveDestination> {
    // Held while the folder is opened, so simultaneous first uses open it once. The actual writing
    // happens after the lock is released.
    base::MutexLock l(lazy->mu);
    if (!lazy->opened) {
      if (dl.empty()) return Fail(Err(kNoDownloads));
      auto opened = OpenDefault(dl, data_dir);
      if (!opened) return Fail(opened.error());
      lazy->opened = std::move(*opened);
    }
    // A copy, whose closures still point to the same FileWriter.
    return *lazy->opened;
  };
  ReceiveDestination d;
  d.path = downloads ? *downloads + "/Kivo" : std::string();
  d.file = [open](const runtime::Context& ctx, ReceivedFile& f) -> Result<std::shared_ptr<PersistentFileSource>> {
    auto o = open();
    if (!o) return Fail(o.error());
    return o->file(ctx, f);
  };
  d.directory = [open](const runtime::Context& ctx,
                       const engine::content::ReceivedDirectory& r) -> Result<engine::content::StoredDirectory> {
    auto o = open();
    if (!o) return Fail(o.error());
    return o->directory(ctx, r);
  };
  d.lan = [open]() -> Result<engine::LANDirectDestination> {
    auto o = open();
    if (!o) return Fail(o.error());
    return o->lan();
  };
  return d;
}

// Wraps the file and directory closures; `lan` passes through unchanged, so its failures are not
// reported here.
ReceiveDestination ReportingFailures(ReceiveDestination d, std::function<void(const Error&)> report) {
  auto reported = [report](const runtime::Context& ctx, const Error& err) {
    // Cancelled calls and errors that already carry a code go back as they are, without a report.
    if (ctx.Done() || err.FindCoded() != nullptr) return err;
    if (report) report(err);
    // Keeps the message and adds the original error as the cause, so the caller gains a code and
    // loses no detail.
    return Error::Coded(std::string(engine::kUnavailable), err.message()).WithCause(err);
  };
  d.file = [file = std::move(d.file), reported](const runtime::Context& ctx,
                                                ReceivedFile& f) -> Result<std::shared_ptr<PersistentFileSource>> {
    auto r = file(ctx, f);
    if (!r) return Fail(reported(ctx, r.error()));
    return r;
  };
  d.directory = [dir = std::move(d.directory), reported](
                    const runtime::Context& ctx,
                    const engine::content::ReceivedDirectory& tree) -> Result<engine::content::StoredDirectory> {
    auto r = dir(ctx, tree);
    if (!r) return Fail(reported(ctx, r.error()));
    return r;
  };
  return d;
}

Result<engine::LANDirectDestination> LANDestination(const std::string& dir, const std::string& data_dir) {
  auto real = RealPath(dir);
  if (!real || real->empty() || (*real)[0] != '/') return Fail(Err(kNoDownloads));
  if (auto st = CheckReceiveDirectory(*real, data_dir); !st) return Fail(st.error());
  struct stat found {};
  if (::lstat(real->c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) return Fail(Err(kNoDownloads));
  engine::LANDirectDestination d;
  d.directory = *real;
  d.identity = landirect::FileIdentity{found.st_dev, found.st_ino};
  // Captures the folder's path and identity by value: a folder replaced after this call makes
  // adopt fail until a new destination is made.
  d.adopt = [where = *real, found](std::string_view path,
                                   bool directory) -> Result<std::shared_ptr<PersistentFileSource>> {
    struct stat now {};
    if (::lstat(where.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || !SameFile(now, found)) {
      return Fail(Err(kNoDownloads));
    }
    // Only a root published directly into the destination, named as it is.
    const std::string p(path);
    const fs::path named(p);
    // The path must be absolute, already normalised and directly inside the folder. For "/in",
    // "/in/a.txt" passes; "/in/sub/a.txt", "/in/./a.txt" and "/in/a.txt/" are refused.
    if (p.empty() || p[0] != '/' || Clean(p) != p || !named.has_filename() || named.parent_path().string() != where) {
      return Fail(Err(kNoDownloads));
    }
    struct stat at {};
    if (::lstat(p.c_str(), &at) != 0) return Fail(Err(kNoDownloads));
    // The type on disk must match what the caller announced. Since lstat does not follow links, a
    // link fits neither case and is refused.
    if (directory && S_ISDIR(at.st_mode)) return std::make_shared<LocalDirectory>(p, IdentityOf(at));
    if (!directory && S_ISREG(at.st_mode)) return std::make_shared<ReceivedPathSource>(p);
    return Fail(Err(kNoDownloads));
  };
  return d;
}

// Accepts a prefixed reference or a plain path; both must come out absolute.
Result<std::string> DesktopFilePath(std::string_view ref) {
  std::string path;
  if (ref.starts_with(kDesktopReceivedPrefix)) {
    auto raw = encoding::Base64UrlDecode(ref.substr(kDesktopReceivedPrefix.size()));
    if (!raw) return Fail(Err("invalid desktop file reference"));
    path.assign(raw->begin(), raw->end());
  } else {
    path = std::string(ref);
  }
  if (path.empty() || path[0] != '/') return Fail(Err("invalid desktop file reference"));
  return path;
}

std::shared_ptr<PersistentFileSource> ResolveDesktopReceived(std::string_view ref) {
  // A null result means that the reference is of another kind or cannot be decoded; callers must
  // test for it.
  if (!ref.starts_with(kDesktopReceivedPrefix)) return nullptr;
  auto path = DesktopFilePath(ref);
  if (!path) return nullptr;
  return std::make_shared<ReceivedPathSource>(*path);
}

}  // namespace kivo::host
