// The window chrome on GTK 3: the frameless window, the session probes
// (display kind, compositing, XShape, the compositor's decoration
// preference, a window's visual and edges) and the per-frame root
// decoration that rounds a window's corners by the means the session has.
//
// The host (uigtk::Window) paints the whole GtkWindow itself, with no GTK
// drawing widget inside, so there is no widget to clip with a draw hook:
// the corners are cut by the root element's own radius and clip (over a
// transparent window background where the surface has alpha) and, on X11
// without alpha, by the window's bounding shape. libXext is opened at run
// time; without it X11 windows without alpha keep square corners.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <memory>
#include <string>

#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/internal/windowchrome/caption.h"
#include "app/desktop/internal/windowchrome/corners.h"
#include "app/desktop/internal/windowchrome/session_caps.h"

typedef struct _GtkWindow GtkWindow;

namespace kivo::windowchrome {

// An undecorated window for the overlays (Quick Panel, Action Cue,
// Floating Stack): an RGBA visual where the screen can show it, the
// "kivo-csd" class and the chrome's CSS when it got one, its shape-cache
// entry dropped when it is destroyed. Before Show. Never fails because of
// the chrome: without alpha the window is returned opaque.
std::unique_ptr<uigtk::Window> NewFramelessWindow(std::string title, int width, int height, uigtk::Window::View view);

// An ordinary window of the desktop (the main window, the update window).
// With the system frame: the toolkit's window as it comes, the window
// manager's frame and title bar around it. Without: the program's own
// frame, prepared as NewFramelessWindow's (the host paints the whole
// window, so GTK's client-side title bar has no place here); its caption
// buttons come from ViewWithLayout or ControlsForSide, its moving from
// EnableCaptionDrag and its resizing from EnableEdgeResize.
std::unique_ptr<uigtk::Window> NewWindow(bool system_frame, std::string title, int width, int height,
                                         uigtk::Window::View view);

// A flyout of the Quick Panel: prepared as the frameless overlays; its
// corners (radius 12) come with DecorateFloatingRoot.
std::unique_ptr<uigtk::Window> NewFlyout(std::string title, int width, int height, uigtk::Window::View view);

// A press on the caption strip (ViewWithLayout's "caption", outside its
// buttons) moves the window, as a title bar would: the press goes to the
// window manager's move and not to the view.
void EnableCaptionDrag(uigtk::Window& window);

// A window without the system frame has no borders to pull: a press within
// kResizeBorder logical pixels of an edge (not while maximized or full
// screen) starts the window manager's resize from that edge or corner.
inline constexpr float kResizeBorder = 6;
void EnableEdgeResize(uigtk::Window& window);
// The edge or corner a press at (x, y) of a w × h window resizes from, as
// GdkWindowEdge's value; -1 when the press is not on the border.
int ResizeEdgeAt(float x, float y, float w, float h);

// The caption buttons' actions on a GTK top-level: iconify, maximize or
// restore, close (as the window manager's close: the window's delete
// handler decides), and the maximized state.
Actions GtkWindowActions(GtkWindow* window);

// Probes of the running GTK session.
std::string DetectLinuxDisplayRuntime();  // "wayland", "x11" or "unknown"
std::string DetectDisplay(const std::string& os);
bool LinuxX11Composited();
bool LinuxXShapeSupported();
bool LinuxCompositorPrefersSSD();
bool LinuxTransparentSurface(bool system_frame);
bool LinuxWindowHasRGBA(GtkWindow* window);
WindowEdges LinuxWindowEdges(GtkWindow* window);

// The live session: GTK's "gtk-decoration-layout" for the buttons, the
// probes afresh on every call (a change of compositing shows next frame).
SessionCaps DetectCurrentSessionCaps(bool system_frame);
SessionCaps LinuxWindowSurfaceCaps(bool floating);
// Without a toolkit radius of its own: the session's, else 12.
float WindowCornerRadius(GtkWindow* window, bool system_frame);

// Sets the corner classes on the window's style context (tested first, so
// an unchanged frame changes nothing).
void SyncLinuxWindowRadii(GtkWindow* window, bool system_frame, bool tiled, const CornerRadii& radii);
// The X11 bounding shape for the radii (logical pixels); rebuilt only when
// the X window, its size or the radii changed. Nothing on a composited
// screen with an RGBA window, on Wayland, or without libXext.
void SyncLinuxWindowShape(GtkWindow* window, bool system_frame, const CornerRadii& radii);

// One frame of a decorated window: corner radii from the window's state,
// classes, shape and the root element's frame. `context_root` may be null.
void DecorateLinuxWindowRoot(GtkWindow* window, ui::Element* context_root, ui::Element& root, bool dark, bool floating,
                             float scale);

// The entry for frameless overlays: with a window, a framed root reserves
// the frame line's place with a transparent one-pixel border and is then
// decorated as a floating window at scale 1; before the window exists
// (null), radius 12 and a one-pixel border of `border`.
void DecorateFloatingRoot(GtkWindow* window, ui::Element* context_root, ui::Element& root, bool dark, bool framed,
                          ui::Color border);

}  // namespace kivo::windowchrome
