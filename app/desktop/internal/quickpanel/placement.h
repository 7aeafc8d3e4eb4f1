// Where a small pop-up window (the Quick Panel; the Floating Stack uses
// the two conversions) shows up: beside the pointer, under the text caret,
// or centred, always kept inside one display's work area with an 8 DIP
// margin. Coordinates are device-independent pixels (96 per inch) unless a
// field says physical.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::quickpanel {

struct Point {
  int X = 0, Y = 0;
};

struct Rect {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

// One screen as the toolkit reports it.
struct Display {
  int64_t ID = 0;
  Rect Bounds;
  Rect WorkArea;  // without panels and docks
  double ScaleFactor = 1;
  bool Primary = false;
};

// One screen in physical pixels; the same identifiers as Display.
struct PhysicalMonitor {
  int64_t ID = 0;
  Rect Bounds;
};

// What a platform captured when the panel opened.
struct PlacementAnchor {
  bool HasCursor = false;
  Point Cursor;
  bool Logical = false;  // Cursor and Rect are DIP already
  bool HasWindow = false;
  quickpanel::Rect Window;  // the target's frame, physical pixels
  uint8_t Kind = 0;  // 0: no caret; 1, 2: Rect is the caret
  quickpanel::Rect Rect;
  std::vector<PhysicalMonitor> Monitors;
};

struct Placed {
  int x = 0, y = 0;
};

// The top-left corner for a window of `width` × `height` in mode
// "cursor", "caret" or "center" (anything else); none without a display
// or with a size that is not positive.
std::optional<Placed> ResolvePlacement(const std::string& mode, int width, int height,
                                       const std::vector<Display>& displays, const PlacementAnchor& anchor);

struct DipPoint {
  int x = 0, y = 0;
  Display display;
};
struct DipRect {
  int x = 0, y = 0, width = 0, height = 0;
  Display display;
};

std::optional<DipPoint> PhysicalPointToDIP(int x, int y, const std::vector<PhysicalMonitor>& monitors,
                                           const std::vector<Display>& displays);
std::optional<DipRect> PhysicalRectToDIP(int x, int y, int w, int h, const std::vector<PhysicalMonitor>& monitors,
                                         const std::vector<Display>& displays);

// The left edge of a flyout `width` wide beside a panel that spans
// [panelX, panelX + panelWidth), `gap` away from it: on its right when it
// fits the area there, else on its left when it fits there; when neither
// side has the room, the side with more of it, kept inside the area. A
// flyout never covers the panel while either side has room for it.
int PlaceBeside(int panelX, int panelWidth, int width, int gap, const Rect& area);

// "cursor", "caret" or "center".
std::string NormalizePlacementMode(const std::string& mode);

// Hyprland's reply to "cursorpos": "x, y"; none unless exactly two
// decimal integers.
std::optional<Point> ParseHyprlandCursor(const std::string& reply);

// Asks Hyprland (HYPRLAND_INSTANCE_SIGNATURE) for the pointer; at most
// 150 ms to connect and 150 ms to exchange per socket path.
std::optional<Point> HyprlandCursorPosition();

}  // namespace kivo::quickpanel
