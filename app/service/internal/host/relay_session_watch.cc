// The cloud session-file watch: other programs of the profile sign in and
// out by rewriting cloud-session.json; 100 ms after the last change the
// controller reloads it, switches the official relay off when nothing can
// authenticate any more, and pushes settings when the credentials changed.
#include "app/service/internal/host/cloud_relay.h"
#include "internal/fsutil/dir_watch.h"

namespace kivo::host {

void CloudRelayController::SessionFileChanged(const runtime::Context&) {
  std::optional<CloudSession> old = mgr_->Current();
  auto reloaded = mgr_->Reload();
  if (!reloaded) return;
  const localconfig::Config c = cfg_->Current();
  if (ShouldDisableOfficialRelayInConfig(c)) (void)DisableOfficialRelayIfNoFallback();
  if (CredChanged(old, *reloaded) && hooks_.push_settings) {
    (void)hooks_.push_settings();
    if (hooks_.notify_relay_auth) hooks_.notify_relay_auth();
  }
  Nudge();
}

void CloudRelayController::WatchSessionFile(const runtime::Context& ctx, const std::string& dir,
                                            const std::function<void()>& watching) {
  if (dir.empty()) {
    if (watching) watching();
    return;
  }
  // A watch that cannot be placed leaves the rotation loop to notice
  // sign-ins and sign-outs.
  (void)fsutil::RunDirWatch(ctx,
                            fsutil::DirWatch{dir + "/cloud-session.json", kSessionFileDebounce,
                                             [this, &ctx] { SessionFileChanged(ctx); }},
                            clock_, "cloud session", watching);
}

}  // namespace kivo::host
