#include "app/service/cmd/kivo/migrate_helper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/service/cmd/kivo/child_process.h"
#include "app/service/cmd/kivo/migrate.h"
#include "internal/servicelaunch/servicelaunch.h"

extern char** environ;

namespace kivo::cli {
namespace {

void ReportUnstartable(bool json, const std::string& path, int err) {
  MigrationFailure(json, stderr, "migration_failed",
                   fmt::format("cannot start the migration program {}: {}; reinstall kivo together with {}", path,
                               std::strerror(err), kMigrateHelperName),
                   "");
}

// The helper's path, or nothing after reporting why there is none.
std::optional<std::string> StartableHelper(bool json) {
  auto path = MigrateHelperPath();
  if (!path) {
    MigrationFailure(json, stderr, "migration_failed",
                     fmt::format("cannot locate the migration program {}: {}", kMigrateHelperName,
                                 path.error().Text()),
                     "");
    return std::nullopt;
  }
  if (::access(path->c_str(), X_OK) != 0) {
    ReportUnstartable(json, *path, errno);
    return std::nullopt;
  }
  return *path;
}

}  // namespace

Result<std::string> MigrateHelperPath() {
  // Sibling names the service program in the directory of the running
  // executable. An installed kivo finds the helper in the installation's
  // program directory for helpers (KIVO_HELPER_DIR, relative to kivo's
  // own); a build tree, or a release unpacked in one folder, has it beside
  // kivo, which is also the path a missing helper is reported by.
  auto kivod = servicelaunch::Sibling();
  if (!kivod) return Fail(kivod.error());
  const std::string dir = kivod->substr(0, kivod->rfind('/') + 1);
  const std::string installed = dir + KIVO_HELPER_DIR + "/" + kMigrateHelperName;
  if (::access(installed.c_str(), F_OK) == 0) return installed;
  return dir + kMigrateHelperName;
}

int ExecMigrateHelper(const std::vector<std::string>& args, bool json) {
  auto path = StartableHelper(json);
  if (!path) return 1;
  std::vector<char*> argv;
  argv.push_back(path->data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(path->c_str(), argv.data());
  ReportUnstartable(json, *path, errno);
  return 1;
}

int RunMigrateHelper(const std::vector<std::string>& args, bool json) {
  auto path = StartableHelper(json);
  if (!path) return 1;
  SpawnOptions o;
  o.path = *path;
  o.args = args;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) o.env.emplace_back(*e);
  o.stdin_fd = STDIN_FILENO;
  o.stdout_fd = STDOUT_FILENO;
  o.stderr_fd = STDERR_FILENO;
  std::fflush(nullptr);
  auto child = ChildProcess::Start(o);
  if (!child) {
    MigrationFailure(json, stderr, "migration_failed", child.error().Text(), "");
    return 1;
  }
  (*child)->done().Wait();
  int status = (*child)->ExitStatus();
  return status >= 0 ? status : 1;
}

}  // namespace kivo::cli
