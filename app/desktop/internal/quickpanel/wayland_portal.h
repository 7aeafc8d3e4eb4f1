// The desktop portal's remote-desktop keyboard as the Wayland platform's
// second way to type: used where the compositor offers no virtual
// keyboard. It asks the portal once for a session with a keyboard (the
// portal may ask the user), keeps it on a private session-bus connection
// and types Ctrl+V through it. The portal's restore token is kept in the
// profile ("wayland-paste-token", 0600), so a restarted role is granted
// again without asking; it is never logged.
//
// Every bus call has a deadline (a stuck portal fails one paste, not every
// later one) and none is made under the backend's lock. One preparation
// asks the portal at a time: a Prepare that comes while another runs
// waits for it and shares its outcome, so the user never sees two
// dialogs for one paste. A session bus that goes away mid-request ends it
// at once as input unavailable, saying so.
//
// Thread-safety: any method from any thread (Prepare on the controller's
// task, PasteCtrlV on the UI thread, Close from whoever closes the
// platform).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "internal/base/mutex.h"

namespace kivo::quickpanel {

inline constexpr const char* kPortalTokenFile = "wayland-paste-token";
// The user may take a while to answer the portal's dialog.
inline constexpr std::chrono::seconds kPortalRequestLimit{60};
// Closing a request or a session, each key, each probe read.
inline constexpr std::chrono::seconds kPortalCallLimit{2};

// The portal lists RemoteDesktop with a keyboard among its device types.
bool ProbeWaylandRemoteDesktopPortal();

// The restore-token file under `profile_dir` (trimmed), else under
// KIVO_HOME (trimmed); empty when both are empty.
std::string PortalTokenPath(const std::string& profile_dir);

class PortalBackend final : public WaylandInputBackend {
 public:
  PortalBackend();
  ~PortalBackend() override;
  PortalBackend(const PortalBackend&) = delete;
  PortalBackend& operator=(const PortalBackend&) = delete;

  void Close() override;
  Status PasteCtrlV() override;
  Status Prepare(const runtime::Context& ctx) override;
  void SetProfileDir(const std::string& dir) override;

  // A session is held (tests).
  bool HasSession();

  struct Session;

 private:
  // Takes the held session when its Closed signal has arrived.
  std::unique_ptr<Session> DrainClosedLocked() REQUIRES(mu_);

  // Asks the portal for a session (no lock held).
  Result<std::unique_ptr<Session>> AskPortal(const runtime::Context& caller, const std::string& token_path);

  base::Mutex mu_;
  base::CondVar prepared_;  // a preparation ended
  std::string profile_dir_ GUARDED_BY(mu_);
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);
  bool preparing_ GUARDED_BY(mu_) = false;
  // Counts ended preparations; the last one's failure, for those that
  // waited on it.
  uint64_t preparations_ GUARDED_BY(mu_) = 0;
  std::optional<Error> last_failure_ GUARDED_BY(mu_);
};

}  // namespace kivo::quickpanel
