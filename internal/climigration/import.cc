#include "internal/climigration/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "internal/climigration/state.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::climigration {
namespace {

std::string KeyslotPath(const std::string& source) { return source + "/vault/keyslot.json"; }

// Absolute path with the links of its longest existing prefix resolved.
Result<std::string> CanonicalDirectory(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(kErrUnsupportedSource);
    abs = std::string(cwd) + "/" + abs;
  }
  std::vector<std::string> stripped;
  std::string cur = abs;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) {
      std::string out = buf;
      for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) {
        if (*it == "" || *it == ".") continue;
        out += (out == "/" ? "" : "/") + *it;
      }
      return out;
    }
    if (errno != ENOENT) return Fail(kErrUnsupportedSource);
    auto slash = cur.rfind('/');
    if (slash == std::string::npos || cur == "/") return Fail(kErrUnsupportedSource);
    stripped.push_back(cur.substr(slash + 1));
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
}

bool ContainsDirectory(const std::string& parent, const std::string& child) {
  if (parent == child) return true;
  const std::string prefix = parent == "/" ? "/" : parent + "/";
  return child.starts_with(prefix);
}

bool SourceMatches(const State& s, std::string_view source_id, std::string_view hash) {
  if (s.status != "pending") return true;
  if (!s.source_id.empty()) return source_id.empty() || source_id == s.source_id;
  if (!s.keyslot_sha256.empty()) return hash == s.keyslot_sha256;
  return true;
}

}  // namespace

Result<std::string> KeyslotSHA256(const std::string& source_dir) {
  const Error fail = Error::New("cannot read the v1 key slot");
  int fd = ::open(KeyslotPath(source_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(fail);
  std::string data;
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxKeyslotBytes) {
      ok = false;
      break;
    }
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return Fail(fail);
  return cryptoutil::Sha256Hex(data);
}

Status ValidateDirectories(const std::string& source, const std::string& target) {
  if (source.empty()) return Fail(kErrUnsupportedSource);
  if (target.empty()) return Fail(Error::New("v1 migration: target directory is required"));
  auto s = CanonicalDirectory(source);
  auto t = CanonicalDirectory(target);
  if (!s || !t) return Fail(kErrUnsupportedSource);
  if (ContainsDirectory(*s, *t) || ContainsDirectory(*t, *s)) {
    return Fail(Error::New("v1 migration: source and target must be separate directories"));
  }
  return Ok();
}

ImportResult<std::string> ValidateSource(const std::string& source_dir, const std::string& target_dir, bool dry_run) {
  struct stat st {};
  if (::stat(KeyslotPath(source_dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxKeyslotBytes) {
    return std::unexpected(ImportError{"source_invalid", Error::Of(kErrUnsupportedSource)});
  }
  if (auto v = ValidateDirectories(source_dir, target_dir); !v) {
    return std::unexpected(ImportError{"source_target_overlap", v.error()});
  }
  if (dry_run) return std::string();
  auto hash = KeyslotSHA256(source_dir);
  if (!hash) return std::unexpected(ImportError{"source_invalid", hash.error()});
  if (auto rec = Read(target_dir); rec && !SourceMatches(*rec, "", *hash)) {
    return std::unexpected(ImportError{"source_mismatch", Error::Of(kErrPendingSource)});
  }
  return *hash;
}

ImportResult<void> Import(const ImportRequest&) {
  // The earlier-version reader and migration run are not built yet. Refuse
  // before touching the target: no lock, no record, no directory.
  return std::unexpected(ImportError{"source_invalid", Error::Of(kErrImportUnavailable)});
}

}  // namespace kivo::climigration
