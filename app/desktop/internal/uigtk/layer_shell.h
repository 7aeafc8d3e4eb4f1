// Layer surfaces: on a Wayland compositor that speaks the layer-shell
// protocol, a window can be placed on one of the compositor's layers
// (above every ordinary window for the overlay windows of the desktop
// program) and anchored to the output's edges, through gtk-layer-shell,
// loaded at run time ("libgtk-layer-shell.so.0").
//
// Where that is not possible (X11, no library, a compositor without the
// protocol) the window stays an ordinary top-level; Window then makes it an
// undecorated utility window kept above the others, the nearest X11 has.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _GdkMonitor GdkMonitor;

namespace kivo::uigtk {

struct LayerOptions {
  // gtk-layer-shell's layers: background 0, bottom 1, top 2, overlay 3.
  enum class Layer { Background = 0, Bottom = 1, Top = 2, Overlay = 3 } layer = Layer::Overlay;
  // Anchored edges; an unanchored axis centres the surface.
  bool left = false, right = false, top = false, bottom = false;
  int margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;
  // gtk-layer-shell's keyboard modes: none 0, exclusive 1, on demand 2.
  enum class Keyboard { None = 0, Exclusive = 1, OnDemand = 2 } keyboard = Keyboard::OnDemand;
  // -1: cover the whole output, ignoring other surfaces' exclusive zones.
  int exclusive_zone = 0;
  std::string name_space = "kivo";
};

// The library is present and the compositor supports layer surfaces (the
// display must be open). Answered once per process.
bool LayerShellAvailable();

// Makes a GtkWindow that is not realised yet a layer surface; false (and
// nothing changed) when layer surfaces are not available.
bool MakeLayerSurface(GtkWindow* window, const LayerOptions& options);

// The window is a layer surface.
bool IsLayerSurface(GtkWindow* window);

// A layer surface's keyboard mode, mapped or not (the compositor applies
// it at the next commit). False (and nothing done) for a window that is
// not a layer surface.
bool SetLayerKeyboard(GtkWindow* window, LayerOptions::Keyboard mode);
// The same as on demand (take) or none (give back).
bool SetLayerTakesKeyboard(GtkWindow* window, bool take);

// Puts a layer surface on `monitor` (null: the one the compositor picks).
// False for a window that is not a layer surface or a library without the
// call.
bool SetLayerMonitor(GtkWindow* window, GdkMonitor* monitor);

// Puts a layer surface's top-left corner at (x, y) of the screen (logical
// pixels), on the monitor holding that point: the surface is anchored at
// that monitor's top and left edges with margins to the point. False (and
// nothing done) for a window that is not a layer surface.
bool PlaceLayerSurface(GtkWindow* window, int x, int y);

// Where a layer surface lies on the screen (logical pixels), as the
// compositor lays it out from its anchors, margins, output and size (other
// surfaces' exclusive zones aside): a Wayland client is told no position,
// and a popup of a layer surface is not told where it went either.
// None for a window that is not a layer surface or a library without the
// getters.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};
std::optional<ScreenRect> LayerSurfaceBounds(GtkWindow* window);

}  // namespace kivo::uigtk
