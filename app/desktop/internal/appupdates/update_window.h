// The update window's controller: it takes the user from the check through
// the download to the question whether to restart, and drives the install.
// It owns the window's model and every decision; what it does to the world
// (the service's routes, the updater, the window, other roles) goes through
// the ports given at construction, so the whole sequence runs in tests
// without a display or a service.
//
// Stages: 0 checking, 1 up to date, 2 failed, 3 update available,
// 4 downloading, 5 installing, 6 downloaded and waiting for restart,
// 7 in-app updates unavailable for this build.
//
// Sequence of an install: Download starts one task that (for a user)
// checks afresh and then asks the updater to install; the updater opens
// the archive through the source, which verifies it and then calls
// ConfirmInstall; that shows stage 6 and blocks until "restart" (or the
// root context's end), then PrepareInstall takes the profile's
// installation hold, asks the helper to let go of everything and waits
// until it has exited. Only then does the updater replace files. The hold
// ends when the install attempt returns; a failed install after the helper
// was stopped starts it again in the background.
//
// Thread-safety: the methods named "UI thread" run on the thread that
// `post` runs work on; ConfirmInstall and PrepareInstall run on the install
// task. `restore_tray_` and `release_install_` belong to the install task;
// everything else to the UI thread. Close (after the UI loop has ended and
// the root context was cancelled) joins every task this object started.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/appupdates/updater.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"

namespace kivo::appupdates {

enum Stage : int {
  kStageChecking = 0,
  kStageUpToDate = 1,
  kStageFailed = 2,
  kStageAvailable = 3,
  kStageDownloading = 4,
  kStageInstalling = 5,
  kStageReadyToRestart = 6,
  kStageUnavailable = 7,
};

inline constexpr ErrorKind kAlreadyPrepared{"update installation is already prepared"};
inline constexpr ErrorKind kUnknownUpdateCommand{"unknown update window command"};

struct WindowModel {
  int stage = kStageChecking;
  std::string version, notes;
  bool automatic_downloads = false;
  bool operator==(const WindowModel&) const = default;
};

struct UpdateWindowPorts {
  // UI side. `post` runs work on the UI thread later (or drops it once the
  // loop has ended); the others are called on the UI thread.
  std::function<void(std::function<void()>)> post;
  std::function<void(bool focus)> show;
  std::function<void()> invalidate;
  std::function<void()> quit;
  // Starts the updated program with these arguments and ends this one.
  std::function<void(const std::vector<std::string>& args)> relaunch;
  // The configuration's desktop.mode now.
  std::function<std::string()> mode;

  // The service: the automatic-download preference (false when it does not
  // answer), and a preference save answering the new automatic-download
  // value.
  std::function<bool(const runtime::Context&)> auto_download;
  std::function<Result<bool>(const runtime::Context&, std::optional<bool> auto_download,
                             const std::string& skip_version)>
      save_preferences;

  // The updater: a check (cached: only the service's held candidate) and
  // an install (which calls ConfirmInstall through its source).
  std::function<Result<std::optional<Update>>(const runtime::Context&, bool cached)> check;
  std::function<Status(const runtime::Context&, const Update&)> install;

  // The preparation: the installation hold (its release function), the
  // helper's "prepare-update" (false: no helper runs), the views' quit for
  // a profile without a helper, whether the helper has gone (a probe), and
  // the helper's background restart.
  std::function<Result<std::function<void()>>(const runtime::Context&)> hold_installation;
  std::function<Result<bool>(const runtime::Context&)> prepare_helper;
  std::function<Status(const runtime::Context&)> close_views;
  std::function<Result<bool>(const runtime::Context&)> helper_gone;
  std::function<void(const runtime::Context&)> resume_helper;
};

class DesktopUpdateWindow {
 public:
  DesktopUpdateWindow(runtime::Context ctx, runtime::CancelFunc cancel, UpdateWindowPorts ports);
  ~DesktopUpdateWindow();
  DesktopUpdateWindow(const DesktopUpdateWindow&) = delete;
  DesktopUpdateWindow& operator=(const DesktopUpdateWindow&) = delete;

  // UI thread.
  void Check(bool user);
  void Action(const std::string& name);
  void Download();
  WindowModel Model() const;
  bool User() const { return user_; }
  // Whether the window may close now (not while installing).
  bool MayClose() const;
  // A download-and-install task runs.
  bool Installing() const { return update_done_ != nullptr; }

  // The install task.
  Status ConfirmInstall(const runtime::Context& ctx);
  Status PrepareInstall(const runtime::Context& ctx);

  // Ends the root context and joins every task; the UI loop has ended.
  void Close();

 private:
  void Checked(std::optional<Update> update, bool auto_download, const Status& err);
  void Spawn(std::function<void()> task);
  // Runs `fn` on the UI thread and waits for it (or the root context).
  void OnUiAndWait(std::function<void()> fn);
  void ResumeTray();

  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  UpdateWindowPorts ports_;

  // UI thread.
  WindowModel model_;
  bool user_ = false;
  bool checking_ = false;
  bool saving_pref_ = false;
  std::shared_ptr<runtime::Signal> update_done_;
  std::shared_ptr<runtime::Signal> confirm_;
  std::optional<Update> candidate_;

  // The install task's.
  bool restore_tray_ = false;
  std::function<void()> release_install_;

  base::Mutex tasks_mu_;
  std::vector<std::thread> tasks_ GUARDED_BY(tasks_mu_);
};

}  // namespace kivo::appupdates
