/*
 * Carries out the file, dialog and folder work behind the settings pages and wraps it in hook
 * records. A hook asks the user for a path through the injected dialogs, then passes it to a
 * function that checks the context, validates the path and does the work; a cancelled dialog comes
 * back as a successful empty string. Backups are written and read through descriptors whose
 * identity is compared, so a file swapped under the same name is noticed. The login functions
 * instead ask the helper over IPC and pass its answer to a callback. No state is kept between
 * calls.
 */
#include "app/desktop/cmd/kivo-desktop/desktop_exports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/uigtk/open_dialog.h"
#include "internal/fsutil/detached_process.h"
#include "internal/logarchive/archive.h"

namespace kivo::desktop {
namespace {

// An open descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  // Not copyable, since two owners would close the same number twice, and the second close could
  // hit a descriptor opened in the meantime.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // The close's own result; a second call does nothing.
  bool Close() {
    if (fd_ < 0) return true;
    int r = ::close(fd_);
    // Cleared even when close reports an error: on Linux the descriptor is gone by then and must
    // not be closed again.
    fd_ = -1;
    return r == 0;
  }

 private:
  int fd_;
};

// Formats the time in UTC, so names do not depend on the local time zone.
std::string Stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 126 and 11 become 2026 and 12, giving
  // 20261230T150405.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<Error> Ended(const runtime::Context& ctx) { return ctx.Err(); }

// Write may take only part of the data: of 10 bytes, a first write of 4 leaves 6 for the next
// pass. A signal repeats the call, and a result of 0 counts as failure so the loop cannot spin.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Asks for the language on each call, so a dialog opened after a language change gets the new one.
std::string T(const ExportHookDeps& d, std::string_view text) {
  return std::string(i18n::Translate(d.language ? d.language() : std::string(), text));
}

const std::vector<uigtk::SaveFilter> kJsonFilter = {{"JSON", {"json"}}};

}  // namespace

ExportDialogs ExportDialogs::Toolkit() {
  ExportDialogs d;
  d.save = [](const std::string& title, const std::string& name, const std::vector<uigtk::SaveFilter>& filters) {
    return uigtk::SaveFileDialog(title, name, filters);
  };
  d.open = [](const std::string& title, const std::vector<uigtk::SaveFilter>& filters) {
    return uigtk::OpenFileDialog(title, filters, /*multiple=*/false);
  };
  return d;
}

FolderOpener XdgOpenFolder() {
  return [](const std::string& dir) -> Status {
    // Absolute only: a path is then never read as one of xdg-open's options.
    if (dir.empty() || dir[0] != '/') return Fail(Error::New("folder path must be absolute"));
    const std::string argv[] = {"xdg-open", dir};
    return fsutil::StartDetached(argv);
  };
}

// The stamp is UTC here as well, although this name carries no "Z".
std::string PreferencesBackupName(std::chrono::system_clock::time_point now) {
  return "kivo-preferences-" + Stamp(now) + ".json";
}

std::string DiagnosticsArchiveName(std::chrono::system_clock::time_point now) {
  return "kivo-diagnostics-" + Stamp(now) + "Z.zip";
}

// Creates a new backup file and returns its normalized absolute path. Size, context and path are
// checked before anything is created, and success is reported only after the write, fsync and
// close have all succeeded.
Result<std::string> WritePortableSettingsBackup(const runtime::Context& ctx, const std::string& path,
                                                std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxSettingsBackup) return Fail(Error::New("invalid settings backup size"));
  if (auto e = Ended(ctx)) return Fail(*e);
  std::error_code ec;
  std::filesystem::path abs = path.empty() ? std::filesystem::path() : std::filesystem::absolute(path, ec);
  if (path.empty() || ec || !abs.has_filename()) return Fail(Error::New("invalid settings backup destination"));
  // Normalizing can remove the file name, so it is checked again: "/home/u/.." has the name ".."
  // at first, but becomes "/home/" with none.
  abs = abs.lexically_normal();
  const std::string name = abs.filename().string();
  if (name.empty() || name == "." || name == "..") return Fail(Error::New("invalid settings backup destination"));
  // The create, the later check and the removal all go through this descriptor, so they act in the
  // same directory even if its path is renamed meanwhile.
  Fd dir(::open(abs.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Fail(Error::New("settings backup destination is unavailable"));
  // Never over an existing file, not even one the user picked in the dialog.
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.ok()) return Fail(Error::New("settings backup destination already exists or is unavailable"));
  // Device and inode identify the file just made; the cleanup below compares against them.
  struct stat made{};
  if (::fstat(file.get(), &made) != 0) return Fail(Error::New("cannot inspect settings backup destination"));
  // From here a failure removes the new file, while the name is still it.
  auto fail = [&](Error e) -> Result<std::string> {
    file.Close();
    struct stat now{};
    // If the name is missing or now belongs to another file, nothing is removed.
    if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino) {
      ::unlinkat(dir.get(), name.c_str(), 0);
    }
    return Fail(std::move(e));
  };
  if (!WriteAll(file.get(), bytes)) return fail(Error::New("cannot write settings backup"));
  // A cancel that came during the write is handled as a failure, so the file is removed.
  if (auto e = Ended(ctx)) return fail(*e);
  // Some write errors show up only when the data is flushed, or later at close, so both results
  // are checked before reporting success.
  if (::fsync(file.get()) != 0) return fail(Error::New("cannot save settings backup"));
  if (!file.Close()) return fail(Error::New("cannot close settings backup"));
  return abs.string();
}

// Reads a backup of 1 to 262144 bytes. The path is examined, opened, and examined again through
// the descriptor; only the same regular file is read.
Result<std::string> ReadPortableSettingsBackup(const runtime::Context& ctx, const std::string& path) {
  if (auto e = Ended(ctx)) return Fail(*e);
  struct stat seen{};
  // lstat does not follow links, so a symbolic link is refused here even when it points to a
  // regular file.
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
      static_cast<uint64_t>(seen.st_size) > kMaxSettingsBackup) {
    return Fail(Error::New("settings backup must be a bounded regular file"));
  }
  // O_NONBLOCK: a pipe swapped in after the look cannot hold the open.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) return Fail(Error::New("cannot open settings backup"));
  struct stat opened{};
  if (::fstat(f.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino) {
    return Fail(Error::New("settings backup changed while opening"));
  }
  // One byte more than the limit, so a file that grew after the size check is caught: reading
  // 262145 bytes exceeds the limit and fails, where a buffer of exactly the limit would cut it
  // short unnoticed.
  std::string out(kMaxSettingsBackup + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("settings backup is empty or exceeds the size limit"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || got > kMaxSettingsBackup) return Fail(Error::New("settings backup is empty or exceeds the size limit"));
  out.resize(got);
  if (auto e = Ended(ctx)) return Fail(*e);
  return out;
}

// Lets the user pick a destination and exports the log archive there. The context is checked after
// the dialog because it may have ended while the user was choosing.
Result<std::string> SaveDesktopDiagnosticLogs(const runtime::Context& ctx, const std::string& profile,
                                              api::Client* client, const std::string& language,
                                              const ExportDialogs& dialogs) {
  if (!dialogs.save) return Fail(Error::New("unsupported operation"));
  auto chosen = dialogs.save(std::string(i18n::Translate(language, "导出诊断日志")),
                             DiagnosticsArchiveName(std::chrono::system_clock::now()), {});
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return std::string();
  if (auto e = Ended(ctx)) return Fail(*e);
  return logarchive::Export(ctx, profile, *chosen, "kivo-desktop", client);
}

Status OpenLogsFolder(const runtime::Context& ctx, const std::string& profile, const FolderOpener& open) {
  if (auto e = Ended(ctx)) return Fail(*e);
  std::error_code ec;
  std::filesystem::path logs = std::filesystem::absolute(std::filesystem::path(profile) / "logs", ec);
  struct stat st{};
  // An empty profile must be refused: it would resolve to "logs" under the working directory. With
  // lstat, a symbolic link in place of the logs folder is refused too.
  if (profile.empty() || ec || ::lstat(logs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Error::New("local logs directory is unavailable"));
  }
  return open(logs.string());
}

Status OpenDataFolder(const std::string& profile, const FolderOpener& open) {
  struct stat st{};
  // Unlike the logs folder, the data directory may be a symbolic link to a directory, since stat
  // follows it. It must already be absolute; it is not resolved here.
  if (profile.empty() || profile[0] != '/' || ::stat(profile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Error::New("data directory is unavailable"));
  }
  return open(profile);
}

// The hooks hold their own copy of the dependencies, so they may outlive the argument; the client
// inside is still a plain pointer. A previous generation of 4 gives 5.
BackupSettingsHooks MakeBackupHooks(const ExportHookDeps& deps, uint64_t previous_generation) {
  BackupSettingsHooks h;
  h.generation = previous_generation + 1;
  h.export_backup = [deps](const runtime::Context& ctx, std::string_view bytes) -> Result<std::string> {
    auto chosen = deps.dialogs.save(T(deps, "导出配置"), PreferencesBackupName(deps.now()), kJsonFilter);
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return std::string();
    return WritePortableSettingsBackup(ctx, *chosen, bytes);
  };
  h.read = [deps](const runtime::Context& ctx) -> Result<std::string> {
    auto chosen = deps.dialogs.open(T(deps, "导入配置"), kJsonFilter);
    if (!chosen) return Fail(chosen.error());
    // A successful read never yields an empty string, so the caller can tell a cancelled dialog
    // from a loaded backup.
    if (chosen->empty()) return std::string();
    if (chosen->size() > 1) return Fail(Error::New("select one settings backup"));
    return ReadPortableSettingsBackup(ctx, chosen->front());
  };
  return h;
}

DiagnosticsHooks MakeDiagnosticsHooks(const ExportHookDeps& deps, uint64_t previous_generation) {
  DiagnosticsHooks h;
  h.generation = previous_generation + 1;
  // The language is looked up when the export runs, not when the hook is made.
  h.export_logs = [deps](const runtime::Context& ctx) {
    return SaveDesktopDiagnosticLogs(ctx, deps.profile, deps.client, deps.language ? deps.language() : "",
                                     deps.dialogs);
  };
  h.open_logs = [deps](const runtime::Context& ctx) { return OpenLogsFolder(ctx, deps.profile, deps.open_folder); };
  return h;
}

StorageSettingsHooks MakeStorageHooks(const ExportHookDeps& deps, uint64_t previous_generation) {
  StorageSettingsHooks h;
  h.generation = previous_generation + 1;
  // Takes no context, so unlike the logs hook it cannot be cancelled before it opens the folder.
  h.open_directory = [deps] { return OpenDataFolder(deps.profile, deps.open_folder); };
  return h;
}

Status ApplyLoginSettingsNow(const runtime::Context& ctx, const std::string& profile, bool retry,
                             const std::function<void(bool enabled, const std::string& error)>& apply) {
  if (profile.empty()) return Fail(Error::New("no profile directory"));
  // The retry must succeed before the status is requested; if it fails, its error is returned and
  // the callback is not run.
  if (retry) {
    if (Status st = desktopprocess::Call(ctx, profile, desktopprocess::kRoleHelper, "retry-login", std::nullopt); !st) {
      return st;
    }
  }
  nlohmann::ordered_json status;
  if (Status st = desktopprocess::Call(ctx, profile, desktopprocess::kRoleHelper, "status", std::nullopt, &status);
      !st) {
    return st;
  }
  if (!status.is_object()) return Fail(Error::New("helper status: not an object"));
  auto enabled = status.find("login_enabled");
  auto error = status.find("login_error");
  // login_enabled is required, while login_error may be missing but must be a string if present.
  // {"login_enabled": true} therefore reports true with an empty error.
  if (enabled == status.end() || !enabled->is_boolean() || (error != status.end() && !error->is_string())) {
    return Fail(Error::New("helper status: bad login fields"));
  }
  if (apply) apply(enabled->get<bool>(), error == status.end() ? std::string() : error->get<std::string>());
  return Ok();
}

void ApplyLoginSettings(const std::string& profile, bool retry,
                        std::function<void(bool enabled, const std::string& error)> apply) {
  // Without a profile no task is started, and the callback is never called.
  if (profile.empty()) return;
  // The profile is copied and the callback moved into the task, because this function returns
  // without waiting for it.
  NativeAsync([profile, retry, apply = std::move(apply)](const runtime::Context& ctx) -> Status {
    return ApplyLoginSettingsNow(ctx, profile, retry, apply);
  });
}

}  // namespace kivo::desktop
