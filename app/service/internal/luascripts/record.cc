/*
 * Turns the set of installed plug-ins into JSON text and back, and guards its changes on disk. An
 * edit starts at EditLock, which takes the file lock and then reads the record; the caller changes
 * the map and hands it to WriteLock while the returned InstallLock is still alive. Reading goes
 * from ReadLock through DecodeRecord, which parses strictly, fills the structs and then validates
 * them as a set. Writing encodes the whole map and replaces the file through AtomicWrite.
 */
#include "app/service/internal/luascripts/record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "app/service/internal/luascripts/manifest.h"
#include "internal/base/gcc_warnings.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::luascripts {
namespace {

Error InvalidLock() { return Error::New("invalid plugin installation lock"); }

// ordered_json keeps insertion order, so the statements below fix the order of members in the
// file. The PutIfNotEmpty fields are left out when empty; the others are written even then.
nlohmann::ordered_json ToJson(const InstalledPlugin& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["repository"] = p.repository;
  j["commit"] = p.commit;
  jsonutil::PutIfNotEmpty(j, "path", p.path);
  j["version"] = p.version;
  j["api_version"] = p.api;
  j["source"] = p.source;
  j["manifest_sha256"] = p.manifest;
  j["sha256"] = p.digest;
  jsonutil::PutIfNotEmpty(j, "goos", p.goos);
  jsonutil::PutIfNotEmpty(j, "goarch", p.goarch);
  jsonutil::PutIfNotEmpty(j, "release", p.release);
  jsonutil::PutIfNotEmpty(j, "asset", p.asset);
  jsonutil::PutIfNotEmpty(j, "toolchain", p.toolchain);
  jsonutil::PutIfNotEmpty(j, "module_sum_sha256", p.module_sum);
  if (p.previous) j["previous"] = ToJson(*p.previous);
  return j;
}

// Checks only the JSON shape and field types; ids and pins are left to ValidInstallation, which
// DecodeRecord runs once all entries are read.
bool FromJson(const nlohmann::json& j, InstalledPlugin& p, int depth) {
  if (!j.is_object()) return false;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"repository", &p.repository}, {"commit", &p.commit},
                {"path", &p.path},             {"version", &p.version},
                {"source", &p.source},         {"manifest_sha256", &p.manifest},
                {"sha256", &p.digest},         {"goos", &p.goos},
                {"goarch", &p.goarch},         {"release", &p.release},
                {"asset", &p.asset},           {"toolchain", &p.toolchain},
                {"module_sum_sha256", &p.module_sum}};
  for (const auto& f : fields) {
    if (!jsonutil::OptionalString(j, f.key, *f.out)) return false;
  }
  if (!jsonutil::OptionalInt(j, "api_version", p.api)) return false;
  if (auto it = j.find("previous"); it != j.end() && !it->is_null()) {
    // A previous record never has one of its own; refusing a deeper chain
    // here keeps the reader's recursion at one level.
    if (depth > 0) return false;
    auto prev = std::make_shared<InstalledPlugin>();
    if (!FromJson(*it, *prev, depth + 1)) return false;
    p.previous = std::move(prev);
  }
  return true;
}

// A commit must be 40 hex digits and both digests 64, so an entry with an empty pin is refused.
bool ValidPins(const InstalledPlugin& p) { return Hex40(p.commit) && Hex64(p.manifest) && Hex64(p.digest); }

}  // namespace

// Compares previous versions by value, since comparing the shared pointers would make two
// separately decoded but identical records differ. Two null pointers are equal; one null is not.
bool InstalledPlugin::operator==(const InstalledPlugin& o) const {
  auto prev_equal = [&] {
    if (!previous || !o.previous) return !previous && !o.previous;
    return *previous == *o.previous;
  };
  return repository == o.repository && commit == o.commit && path == o.path && version == o.version &&
         api == o.api && source == o.source && manifest == o.manifest && digest == o.digest && goos == o.goos &&
         goarch == o.goarch && release == o.release && asset == o.asset && toolchain == o.toolchain &&
         module_sum == o.module_sum && prev_equal();
}

// Trailing slashes go first, or "/srv/lua/" would give a directory inside the Lua one. "/srv/lua/"
// becomes "/srv/installed", a bare "lua" becomes "installed", and "/" becomes "/installed".
std::string InstallationDir(const std::string& lua_dir) {
  std::string d = lua_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  if (slash == std::string::npos) return "installed";
  return d.substr(0, slash + 1) + "installed";
}

bool ValidInstallation(const InstallRecord& record) {
  for (const auto& [id, p] : record) {
    if (!ValidID(id) || !ValidPins(p)) return false;
    if (p.previous) {
      const InstalledPlugin& prev = *p.previous;
      // A previous version may differ in commit and digests, but must come from the same
      // repository and path.
      if (!ValidPins(prev) || prev.previous || prev.repository != p.repository || prev.path != p.path) return false;
    }
  }
  return true;
}

std::string EncodeRecord(const InstallRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, p] : record) j[id] = ToJson(p);  // std::map: ascending keys
  return j.dump(2);
}

Result<InstallRecord> DecodeRecord(std::string_view text) {
  if (text.size() > kRecordLimit) return Fail(InvalidLock());
  auto doc = jsonutil::ParseStrict(text, {kRecordLimit, 16});
  if (!doc || !doc->is_object()) return Fail(InvalidLock());
  InstallRecord out;
  for (const auto& [id, v] : doc->items()) {
    InstalledPlugin p;
    if (!FromJson(v, p, 0)) return Fail(InvalidLock());
    out.emplace(id, std::move(p));
  }
  if (!ValidInstallation(out)) return Fail(InvalidLock());
  return out;
}

Result<InstallRecord> ReadLock(const std::string& dir) {
  struct stat st {};
  // Only a missing directory or file counts as an empty record. Other failures must be errors,
  // because an editor that took them for empty would then overwrite the existing entries.
  if (::lstat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return InstallRecord{};
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(InvalidLock());
  auto exists = root->Exists(kRecordName);
  if (exists && !*exists) return InstallRecord{};
  auto text = ReadFile(*root, kRecordName, kRecordLimit);
  if (!text) return Fail(InvalidLock());
  return DecodeRecord(*text);
}

Status WriteLock(const std::string& dir, const InstallRecord& record, fsutil::Fs& fs) {
  const std::string text = EncodeRecord(record);
  // DecodeRecord refuses text above the same limit, so a larger record must not replace one that
  // can still be read.
  if (text.size() > kRecordLimit) return Fail(Error::New("plugin installation lock is full"));
  return AtomicWrite(dir, kRecordName, text, fs);
}

InstallLock::~InstallLock() {
  // Unlocking explicitly frees the lock even if a duplicate of the descriptor, such as one
  // inherited across fork, is still open; closing alone would not.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

Result<std::pair<InstallLock, InstallRecord>> EditLock(const std::string& dir) {
  if (auto st = fsutil::EnsurePrivateDir(dir); !st) return Fail(st.error());
  // The lock needs its own file: AtomicWrite renames a new file over the record, so a lock on the
  // record itself would stay with the replaced one.
  const std::string path = dir + "/" + kLockName;
  fsutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(fsutil::ErrnoError("open " + path, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(fsutil::ErrnoError("lock " + path, errno));
  }
  InstallLock lock(std::move(fd));
  // Read only after the lock is held; otherwise two editors could start from the same record and
  // the later write would drop the earlier change.
  auto record = ReadLock(dir);
  if (!record) return Fail(record.error());  // `lock` releases on the way out
  return std::pair<InstallLock, InstallRecord>(std::move(lock), std::move(*record));
}

Status AtomicWrite(const std::string& dir, const std::string& name, std::string_view data, fsutil::Fs& fs) {
  std::string tmp;
  fsutil::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    // A name already taken leads to another random one, up to 16 tries.
    tmp = dir + "/.save-" + cryptoutil::RandHex(8);
    fd = fsutil::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return Fail(fsutil::ErrnoError("create " + tmp, errno));
  }
  if (!fd) return Fail(fsutil::ErrnoError("create " + tmp, EEXIST));
  // Set up only after the exclusive create succeeded, so it unlinks nothing but a file made by
  // this call.
  struct RemoveTemp {
    const std::string& path;
    bool keep = false;
    ~RemoveTemp() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{tmp};
  int werr = 0;
  for (size_t off = 0; off < data.size() && werr == 0;) {
    // Writes at most 1 MiB at a time: 2,500,000 bytes go out as 1,048,576 twice and then 402,848.
    // The offset advances by the full n, so fs.Write has to write all of it or return an error.
    const size_t n = std::min<size_t>(data.size() - off, 1 << 20);
    werr = fs.Write(fd.get(), data.data() + off, n);
    off += n;
  }
  // Data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (werr == 0) werr = fs.Fsync(fd.get());
  // Closed by hand because a destructor could not report the error; release() prevents a second
  // close.
  const int cerr = ::close(fd.release()) == 0 ? 0 : errno;
  if (werr != 0 || cerr != 0) {
    std::string text;
    if (werr != 0) text = fsutil::ErrnoError("write " + tmp, werr).Text();
    // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
    KIVO_GCC_IGNORE("-Wrestrict")
    if (cerr != 0) text += (text.empty() ? "" : "\n") + fsutil::ErrnoError("close " + tmp, cerr).Text();
    KIVO_GCC_RESTORE
    return Fail(Error::New(text));
  }
  const std::string target = dir + "/" + name;
  if (int e = fs.Rename(tmp, target)) return Fail(fsutil::ErrnoError("rename " + target, e));
  // The temporary name is gone after the rename, so the guard has nothing left to unlink.
  remove.keep = true;
  // The rename is only durable once the directory's entry is on disk: a
  // crash right after it could otherwise bring back the old record.
  fsutil::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Fail(fsutil::ErrnoError("open directory " + dir, errno));
  if (int e = fs.Fsync(dfd.get())) return Fail(fsutil::ErrnoError("sync directory " + dir, e));
  return Ok();
}

}  // namespace kivo::luascripts
