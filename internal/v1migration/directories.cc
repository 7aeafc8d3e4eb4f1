/*
 * Resolves two directory paths to their real locations and refuses them if they are equal or one
 * contains the other. Resolution comes first because links or relative paths could hide the
 * overlap from a plain text comparison.
 */
#include "internal/v1migration/directories.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/v1migration/errors.h"

namespace kivo::v1migration {
namespace {

bool ContainsDirectory(const std::string& parent, const std::string& child) {
  if (parent == child) return true;
  // The added slash keeps "/a" from containing "/ab"; root already ends in one, and "//" would
  // match no resolved path.
  return child.starts_with(parent == "/" ? parent : parent + "/");
}

}  // namespace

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
      // Parts were removed from the end, so they go back in reverse. If "/home/u" exists,
      // "/home/u/new/x" strips "x", then "new", and is rebuilt in the original order.
      for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) {
        if (it->empty() || *it == ".") continue;
        out += (out == "/" ? "" : "/") + *it;
      }
      return out;
    }
    // Climbing is right just for a missing path; other errors, such as denied access, say nothing
    // about where it lies.
    if (errno != ENOENT) return Fail(kErrUnsupportedSource);
    auto slash = cur.rfind('/');
    if (slash == std::string::npos || cur == "/") return Fail(kErrUnsupportedSource);
    stripped.push_back(cur.substr(slash + 1));
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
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

}  // namespace kivo::v1migration
