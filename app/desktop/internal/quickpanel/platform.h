// The paste platform: what the Quick Panel and the Floating Stack need of
// the desktop session. It remembers the window that had the focus (the
// target), tells whether that window still exists and still belongs to the
// same process, hands the focus back to it, tells when it can take
// keystrokes, and types Ctrl+V into it.
//
// Optional abilities are separate interfaces that a platform also
// implements; ask with dynamic_cast (As<T>).
//
// Thread-safety: a platform serves several threads at once (the helper's
// UI thread, its double-tap watcher and the Floating Stack's tasks); it
// keeps no mutable state after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/desktop/internal/quickpanel/errors.h"
#include "app/desktop/internal/quickpanel/placement.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::quickpanel {

// A captured paste target.
struct Target {
  uintptr_t ID = 0;  // the window; 0 means none
  int PID = 0;       // the owning process; 0 when unknown
  uint64_t Born = 0;  // the process's start time (clock ticks since boot): a reused id differs
  std::string Name;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Status Activate(const Target& t) = 0;
  virtual Result<Target> Capture() = 0;
  virtual Status Check(const Target& t) = 0;
  virtual bool OwnsForeground() = 0;
  virtual Status Paste(const Target& t) = 0;
  // False without an error: not yet.
  virtual Result<bool> Ready(const Target& t) = 0;
};

// Runs before a paste's clipboard write (it may ask the user for
// permission); the controller then allows 65 s for the action.
class PastePreparer {
 public:
  virtual ~PastePreparer() = default;
  virtual Status PreparePaste(const runtime::Context& ctx) = 0;
};

// Re-activate the target before the panel hides rather than after.
class ForegroundHandoff {
 public:
  virtual ~ForegroundHandoff() = default;
  virtual bool ActivateBeforeHide() = 0;
};

// Tells the two ways a target is not ready yet apart where the platform
// can: the focus still on its way back (which a loaded window manager
// takes seconds over), or the target has the keyboard while a key is
// still held (the user's hand: not worth waiting on for long).
class HeldKeys {
 public:
  virtual ~HeldKeys() = default;
  // True when `t` has the keyboard focus and some key is down.
  virtual bool KeyHeldIn(const Target& t) = 0;
};

// Paste without the readiness wait.
class DirectPaster {
 public:
  virtual ~DirectPaster() = default;
  virtual Status PasteDirect(const Target& t) = 0;
};

class PositionResolver {
 public:
  virtual ~PositionResolver() = default;
  virtual std::pair<PlacementAnchor, bool> CapturePlacement(const std::string& mode, const Target& t) = 0;
};

// (the named modifier is down, some other key is down)
using ModifierSampler = std::function<std::pair<bool, bool>()>;

class ModifierReader {
 public:
  virtual ~ModifierReader() = default;
  // Empty when the name is unknown or the keyboard has none of its keys.
  virtual ModifierSampler ModifierSnapshot(const std::string& name) = 0;
};

// Releases the platform's connections.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

template <class T>
T* As(Platform* p) {
  return dynamic_cast<T*>(p);
}

// Where no paste is possible: every operation reports the unsupported
// session, and the panel offers copying only.
class UnsupportedPlatform final : public Platform {
 public:
  Status Activate(const Target&) override { return Fail(kErrUnsupported); }
  Result<Target> Capture() override { return Fail(kErrUnsupported); }
  Status Check(const Target&) override { return Fail(kErrUnsupported); }
  bool OwnsForeground() override { return false; }
  Status Paste(const Target&) override { return Fail(kErrUnsupported); }
  Result<bool> Ready(const Target&) override { return Fail(kErrUnsupported); }
};

// The platform of this session: Wayland when WAYLAND_DISPLAY is set or
// XDG_SESSION_TYPE is "wayland"; X11 on a local display with XTEST and an
// EWMH window manager; else the unsupported platform. Never fails.
std::unique_ptr<Platform> NewNative();

// The start time of process `pid` (field 22 of <proc>/<pid>/stat); 0 when
// unreadable or short.
uint64_t ProcessStartTime(int pid, const std::string& proc = "/proc");

// Intercepting the paste key is not possible on Linux.
inline std::pair<std::function<void()>, Status> RegisterPasteIntercept(std::function<void()>) {
  return {nullptr, Fail(kErrUnsupported)};
}

}  // namespace kivo::quickpanel
