// The Wayland paste platform. No Wayland client may name or activate
// another client's window, so the platform stands for the window that had
// the focus with one fixed pseudo-target, waits until the panel has let go
// of the keyboard and a short settle time has passed, and then types
// Ctrl+V into whatever has the focus then, through an input backend: the
// compositor's virtual keyboard when it offers one, else the desktop
// portal's remote-desktop keyboard.
//
// Thread-safety: any method from any thread (PreparePaste runs on the
// controller's task, the rest on the UI thread); the focus checker and the
// backend are always called without the platform's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::waylandwire {
class Conn;
}

namespace kivo::quickpanel {

// The pseudo-target's window id: the bytes of "WAYL".
inline constexpr uintptr_t kWaylandTargetID = 0x5741594C;
inline constexpr std::chrono::milliseconds kWaylandSettle{120};

// How the platform types: one of the two backends, or a test's.
class WaylandInputBackend {
 public:
  virtual ~WaylandInputBackend() = default;
  // Releases whatever the backend holds (a portal session).
  virtual void Close() = 0;
  // Types Ctrl+V into the focused window now.
  virtual Status PasteCtrlV() = 0;
  // Makes the backend ready to type; may ask the user for permission.
  virtual Status Prepare(const runtime::Context& ctx) = 0;
  // Where a backend keeps what outlives the process; most keep nothing.
  virtual void SetProfileDir(const std::string&) {}
};

class WaylandPlatform final : public Platform, public PastePreparer, public PositionResolver, public Closer {
 public:
  // A null backend: a session where nothing can type; every operation but
  // OwnsForeground reports the unsupported session.
  explicit WaylandPlatform(std::unique_ptr<WaylandInputBackend> backend,
                           runtime::Clock& clock = runtime::SystemClock());

  Status Activate(const Target& t) override;
  Result<Target> Capture() override;
  Status Check(const Target& t) override;
  bool OwnsForeground() override;
  Status Paste(const Target& t) override;
  Result<bool> Ready(const Target& t) override;
  Status PreparePaste(const runtime::Context& ctx) override;
  std::pair<PlacementAnchor, bool> CapturePlacement(const std::string& mode, const Target& t) override;
  void Close() override;

  // True while the panel's own window holds the keyboard; none: the panel
  // is taken to own the foreground and readiness rests on the settle time.
  void SetFocusChecker(std::function<bool()> f);
  void SetProfileDir(const std::string& dir);
  WaylandInputBackend* backend() const { return backend_.get(); }

 private:
  Status Validate(const Target& t) const;

  const std::unique_ptr<WaylandInputBackend> backend_;
  runtime::Clock& clock_;
  mutable base::Mutex mu_;
  std::function<bool()> focus_checker_ GUARDED_BY(mu_);
  std::optional<runtime::TimePoint> activated_at_ GUARDED_BY(mu_);
};

// The platform of this Wayland session: the virtual keyboard when the
// compositor lists it, else the portal (asked only then), else none.
std::unique_ptr<Platform> NewWaylandPlatform();

// ---- The virtual-keyboard backend ----

// Both wl_seat and zwp_virtual_keyboard_manager_v1 are listed on `socket`.
bool ProbeWaylandVirtualKeyboard(const std::string& socket);

// Each paste dials the compositor, makes a virtual keyboard with our keymap,
// presses and releases Ctrl+V on it and destroys it: no state between
// pastes and no permission to ask for.
class VirtualKeyboardBackend final : public WaylandInputBackend {
 public:
  explicit VirtualKeyboardBackend(std::string socket) : socket_(std::move(socket)) {}
  void Close() override {}
  Status PasteCtrlV() override;
  Status Prepare(const runtime::Context&) override { return Ok(); }

 private:
  std::string socket_;
};

// Linux input event codes of the keys typed, and XKB's Control mask.
inline constexpr uint32_t kKeyLeftCtrl = 29;
inline constexpr uint32_t kKeyV = 47;
inline constexpr uint32_t kControlMask = 4;

// A virtual keyboard on an open connection, for the paste and for tests
// that need a keyboard of their own on a compositor without devices.
class VirtualKeyboard {
 public:
  // Binds the seat and the manager from the registry, creates the keyboard
  // and uploads `keymap` (text with its terminating NUL). Errors: the
  // unsupported session without the seat or the manager, else input
  // unavailable.
  static Result<VirtualKeyboard> Create(waylandwire::Conn& conn, const std::vector<uint8_t>& keymap);
  Status Key(uint32_t time, uint32_t key, bool pressed);
  Status Modifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group);
  Status Roundtrip();
  Status Destroy();
  uint32_t id() const { return id_; }

 private:
  VirtualKeyboard(waylandwire::Conn* conn, uint32_t id) : conn_(conn), id_(id) {}
  waylandwire::Conn* conn_;
  uint32_t id_;
};

// V released, then Ctrl five milliseconds later, the modifiers cleared, a
// round trip: the first error ends it.
Status ReleaseCtrlV(VirtualKeyboard& kb, uint32_t time);

// The keymap every paste uploads: the system's default through
// libxkbcommon when it loads, else the built-in one; chosen once.
const std::vector<uint8_t>& DefaultWaylandKeymap();
// Left Ctrl, left Shift and V, enough for Ctrl+V; NUL-terminated.
std::vector<uint8_t> BuiltinWaylandKeymap();
// The default keymap of libxkbcommon loaded from `library` at run time;
// none when it does not load or gives no text.
std::optional<std::vector<uint8_t>> LoadSystemXkbKeymap(const char* library = "libxkbcommon.so.0");
// An unlinked temporary file holding `keymap`, its offset at the start.
Result<int> CreateKeymapFd(const std::vector<uint8_t>& keymap);

}  // namespace kivo::quickpanel
