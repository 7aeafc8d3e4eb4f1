/*
 * Clears leftover staging directories in one pass over the inbox's top level, carrying on past a
 * failed removal and reporting the first error at the end.
 */
#include "engine/inbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "internal/fsutil/atomic_file.h"

namespace kivo::engine {

Status ClearTransientInbox(const std::string& inbox) {
  struct stat st{};
  // lstat does not follow links, so an inbox that is itself a symlink fails the directory check
  // below.
  if (lstat(inbox.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(fsutil::ErrnoError("inbox", errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("temporary inbox is not a plain directory"));
  std::error_code ec;
  std::filesystem::directory_iterator it(inbox, ec);
  if (ec) return Fail(Error::New("inbox: " + ec.message()));
  std::optional<Error> first;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name != "kivo-recv" && !name.starts_with("kivo-content-")) continue;
    // Kept apart from ec, so a failed entry does not end the walk.
    std::error_code tec;
    // symlink_status: a link named like a staging directory is removed as a
    // link, never followed.
    if (!std::filesystem::is_directory(it->symlink_status(tec))) continue;
    std::filesystem::remove_all(it->path(), tec);
    if (tec && !first) first = Error::New("inbox: " + tec.message());
  }
  // A failed increment yields the end iterator, which ends the loop before its own check runs; the
  // error is picked up here.
  if (ec && !first) first = Error::New("inbox: " + ec.message());
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace kivo::engine
