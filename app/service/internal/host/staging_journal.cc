/*
 * Writes a small JSON journal for a directory stage and, at the next start, removes the stages
 * that leftover journals name. The files in the journal directory are the sole link between the
 * two halves: each holds a reference to the destination, including its identity, and the stage's
 * name. Recovery goes through the journals in name order, checks the name and the destination
 * before it deletes, and removes the journal last. A failure ends that journal's recovery, not the
 * whole run.
 */
#include "app/service/internal/host/staging_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/service/internal/host/local_content.h"
#include "internal/fsutil/confined_root.h"

namespace kivo::host {
namespace {

// Appended after .json, so the renamed file no longer matches the ending that recovery looks for.
constexpr std::string_view kSetAside = ".set-aside";

// Removes `rel` and all it holds through the root; links are removed
// themselves, never followed. A name that is gone counts as removed.
Status RemoveTree(const fsutil::ConfinedRoot& root, const std::string& rel) {
  // Just a definite "not there" counts as removed. If the check itself fails, the removal goes on
  // and reports its own result.
  auto exists = root.Exists(rel);
  if (exists && !*exists) return Ok();
  // Children go first, because a directory must be empty before it can be removed. What cannot be
  // listed is removed as a single entry.
  if (auto names = root.List(rel); names) {
    for (const auto& n : *names) {
      if (auto st = RemoveTree(root, rel + "/" + n); !st) return st;
    }
  }
  return root.Remove(rel);
}

Result<std::string> ReadSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::New("unreadable"));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Checked before appending: exactly 65536 bytes are accepted, and one more makes the journal
    // unreadable.
    if (n < 0 || out.size() + static_cast<size_t>(std::max<ssize_t>(n, 0)) > kMaxJournalBytes) {
      ::close(fd);
      return Fail(Error::New("unreadable"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// One journal: its stage removed and the journal with it, or the message.
std::optional<std::string> Recover(const std::string& dir, const std::string& file) {
  const std::string path = dir + "/" + file;
  auto text = ReadSmall(path);
  if (!text) return "directory staging journal unavailable";
  // Parsing without exceptions gives a discarded value for broken text, which is not an object and
  // so fails the check below.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("Root") || !j["Root"].is_string() || !j.contains("Name") ||
      !j["Name"].is_string()) {
    return "invalid directory staging journal";
  }
  const std::string name = j["Name"];
  // The name must carry the stage prefix, match its own file and contain no slash, so a journal
  // can lead to the removal of nothing but a stage directly inside its root.
  if (!name.starts_with(kStagePrefix) || file != name + ".json" || name.find('/') != std::string::npos ||
      name == "." || name == "..") {
    return "invalid directory staging journal";
  }
  auto root_dir = ResolveDirectory(j["Root"].get<std::string>());
  if (!root_dir) return "invalid directory staging root";
  if (!root_dir->Open(runtime::Context::Background())) return "directory staging root changed";
  auto root = fsutil::ConfinedRoot::Open(root_dir->path());
  if (!root) return "directory staging recovery failed";
  if (!RemoveTree(*root, name)) return "directory staging cleanup failed";
  // Last on purpose: after a crash before this point, the next start finds the stage gone and
  // still removes the journal.
  if (::unlink(path.c_str()) != 0) return "directory staging recovery failed";
  return std::nullopt;
}

}  // namespace

Result<std::string> RecordDirectoryStage(const std::string& data_dir, const std::string& dest, const std::string& stage,
                                         const struct stat& dest_st) {
  const std::string dir = data_dir + "/" + std::string(kJournalDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return Fail(Error::New("cannot make " + dir));
  const std::string path = dir + "/" + stage + ".json";
  nlohmann::ordered_json j;
  j["Root"] = LocalDirectory(dest, IdentityOf(dest_st)).PersistentRef();
  j["Name"] = stage;
  const std::string body = j.dump();
  // O_EXCL makes a second journal for the same stage fail instead of overwriting the first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::New("cannot create " + path));
  const bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) return Fail(Error::New("cannot write " + path));
  return path;
}

std::vector<StageProblem> RecoverDirectoryStages(const std::string& data_dir) {
  const std::string dir = data_dir + "/" + std::string(kJournalDir);
  std::vector<StageProblem> problems;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) && !ec) return problems;
  // Names are collected before any recovery, which deletes and renames entries in this same
  // directory.
  std::vector<std::string> journals;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!name.ends_with(".json")) continue;
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() == std::filesystem::file_type::directory) continue;
    journals.push_back(name);
  }
  if (ec) {
    problems.push_back({"", "directory staging recovery failed"});
    return problems;
  }
  std::sort(journals.begin(), journals.end());
  for (const auto& file : journals) {
    auto problem = Recover(dir, file);
    if (!problem) continue;
    problems.push_back({file, *problem});
    // Set aside: kept for a person to look at, never read again.
    std::filesystem::rename(dir + "/" + file, dir + "/" + file + std::string(kSetAside), ec);
  }
  return problems;
}

}  // namespace kivo::host
