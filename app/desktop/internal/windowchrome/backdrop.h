// The dismiss backdrop of the Quick Panel on Wayland: a layer-shell surface
// does not learn of a click elsewhere, so while the panel is mapped a
// transparent surface covers every monitor just below it; the first press
// on any of them hides them all and dismisses the panel once.
//
// This is the controller, with the GTK side as functions (BackdropOps) so
// its rules run without a display. GTK signal handlers carry a backdrop id,
// never a pointer: a handler whose id is no longer registered does nothing.
//
// Thread-safety: GTK's main thread in practice; the controller's state and
// the registry each have their own mutex, never held together, and no op
// or dismiss call runs under either.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/base/mutex.h"

typedef struct _GtkWindow GtkWindow;

namespace kivo::windowchrome {

using Handle = void*;

struct BackdropOps {
  // The monitors to cover; a single null entry means no particular one.
  std::function<std::vector<Handle>()> monitors;
  std::function<Handle(Handle monitor)> create;  // null when it cannot be made
  std::function<void(Handle)> show, hide, destroy;
  std::function<void(Handle panel, const std::vector<uint64_t>& handler_ids)> disconnect;
};

class BackdropController {
 public:
  BackdropController(Handle panel, std::vector<uint64_t> panel_handlers, BackdropOps ops,
                     std::function<void()> on_dismiss);
  BackdropController(const BackdropController&) = delete;
  BackdropController& operator=(const BackdropController&) = delete;

  // The windows are made at the first show and reused until cleanup.
  void Show();
  void Hide();
  // A press on a backdrop: hide them all, then dismiss the panel.
  void HandleOutsideClick();
  // Ends the controller for good; `disconnect` takes the panel's handlers
  // off (not when the panel itself is being destroyed).
  void Cleanup(bool disconnect);
  void SetHandlers(std::vector<uint64_t> ids);
  void SetId(uint64_t id);

 private:
  // Hides the windows when they are shown; false when there was nothing
  // to hide (never shown, hidden already, or cleaned up).
  bool HideShown();

  base::Mutex mu_;
  uint64_t id_ GUARDED_BY(mu_) = 0;
  Handle panel_;
  std::vector<uint64_t> handlers_ GUARDED_BY(mu_);
  const BackdropOps ops_;
  const std::function<void()> on_dismiss_;
  std::vector<Handle> windows_ GUARDED_BY(mu_);
  bool shown_ GUARDED_BY(mu_) = false;
  bool destroyed_ GUARDED_BY(mu_) = false;
};

// The registry the signal handlers look controllers up in; ids start at 1
// and are never reused, id 0 is ignored.
uint64_t RegisterBackdrop(std::shared_ptr<BackdropController> c);
std::shared_ptr<BackdropController> LookupBackdrop(uint64_t id);
void UnregisterBackdrop(uint64_t id);

// The backdrop on GTK: from now on, while `panel` (a layer surface) is
// mapped, a transparent layer surface on the top layer covers each
// monitor (the panel lies on the overlay layer above it; the backdrops
// never take the keyboard), and a press on one of them is consumed, hides
// them all and runs `dismiss` once. It attaches nothing (and the panel
// closes only by its own means) without a panel or dismiss function, off
// Wayland, without the layer-shell library or the compositor's protocol,
// or when the panel is not a layer surface. The result detaches it (only
// its first call acts); the panel's destruction detaches it too.
std::function<void()> AttachWaylandLayerDismissBackdrop(GtkWindow* panel, std::function<void()> dismiss);

}  // namespace kivo::windowchrome
