// The input pass of a window's frame: what the events since the last frame
// did, hit-tested against the last frame's tree (what the user saw when
// acting). Ui owns one InputState and fills it at BeginFrame
// (ProcessEvents, input.cc); the controls read it while they build the
// frame (Open's Interaction, Shortcut, TypedText, Pasted...).
//
// Outcomes (clicks, keys, typed text, pastes, a drop) hold for the one frame
// that processes the event; the focus, the pointer, held keys and the
// press in progress carry over from frame to frame.
//
// Thread-safety: UI thread only, as the Ui that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/desktop/internal/ui/element.h"

namespace kivo::ui {

enum Mod : uint32_t { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct InputEvent {
  // Paste: clipboard text the host read for a RequestPaste, delivered to
  // the element that asked. DragOver, DragLeave and Drop: something dragged
  // from another program over the window, and let go on it.
  enum class Type : uint8_t { Move, Down, Up, Leave, Wheel, Key, KeyUp, Text, Paste, DragOver, DragLeave, Drop };
  Type type = Type::Move;
  float x = 0, y = 0;
  int button = 1;
  float dx = 0, dy = 0;  // wheel, logical pixels
  std::string key;       // "Tab", "Escape", "Enter", "Space", "ArrowUp", "a"...
  uint32_t mods = 0;
  std::string text;               // committed text (input method or typed), pasted or dropped text
  std::vector<std::string> uris;  // dropped files and links
  uint64_t target = 0;            // Paste: the element that asked
  // Key, Text: the host's automatic repeat of a key still held down.
  bool repeat = false;
};

// What was let go on an element that takes drops.
struct DropData {
  std::string text;
  std::vector<std::string> uris;
};

// Parses "Ctrl+Shift+K" style accelerators; nullopt when malformed.
struct Accel {
  std::string key;
  uint32_t mods = 0;
};
std::optional<Accel> ParseAccel(std::string_view text);

// A one-character key name in lower case ("A" and "a" are one key); longer
// names ("Tab", "ArrowUp") as given.
std::string LowerKey(std::string_view s);
// Held and released keys compare without case ("Space" and "space").
std::string FoldKey(std::string_view s);

// The chain of elements under (x, y) in `tree`, root first, deepest last:
// children topmost first (highest z, then last built), through clips,
// scroll offsets and input-following transforms. Empty for an empty tree.
std::vector<int> HitChain(const std::vector<Element>& tree, float x, float y);

struct InputState {
  // Carried over from frame to frame.
  std::unordered_map<uint64_t, Rect> bounds;  // previous frame's bounds by id
  std::vector<uint64_t> focus_order;          // previous frame's tab stops
  std::unordered_set<uint64_t> hover;
  uint64_t pressed = 0;
  uint32_t press_mods = 0;
  uint64_t last_click = 0;
  double last_click_ms = -1e9;
  bool dragging = false;
  float drag_x = 0, drag_y = 0;
  uint64_t drag_target = 0;
  bool pointer_inside = false;
  float px = -1, py = -1;
  uint64_t focused = 0;
  bool focus_visible = false;
  std::unordered_set<std::string> held;
  // The clipboard requests of the frame being built, taken by the host
  // after it.
  std::optional<std::string> clipboard_write;
  bool clipboard_secret = false;
  uint64_t paste_for = 0;

  // This frame's outcomes.
  std::unordered_set<uint64_t> clicked;
  uint64_t double_clicked = 0;
  std::unordered_set<uint64_t> secondary;
  std::optional<std::pair<float, float>> secondary_at;
  std::optional<std::pair<float, float>> down_at;
  bool wheel_turned = false;
  std::vector<InputEvent> pastes;
  std::optional<std::pair<uint64_t, DropData>> dropped;
  std::vector<InputEvent> keys;
  std::vector<InputEvent> edits;
  std::vector<std::string> released;
  std::string typed;

  // Whether this frame's input asks the view for a frame that shows what
  // it did (a click, a key, typed text, a paste or a drop).
  bool Acted() const;
  // Only the focused element reads keys, typed text and edits.
  bool HasFocus(uint64_t who) const { return who != 0 && who == focused; }
};

}  // namespace kivo::ui
