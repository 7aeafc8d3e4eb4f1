// Ui: the frame context of one window. Each frame the window's view calls
// BeginFrame with the frame time and the input since the last frame, builds
// its element tree through Open/Close and the leaf calls, and calls
// EndFrame, which lays the tree out, settles element lifetimes and works out
// what changed on screen (the damage) for Paint.
//
// Identity: an element's id is its parent's id mixed with the key given by
// Key() just before it (or its kind and position among unkeyed siblings).
// State slots and animation channels belong to an id and live while the
// element is built in each frame; an element that stops being built loses
// them at the end of that frame, unless its style has an exit transition,
// in which case its last picture fades out first.
//
// Input is hit-tested against the previous frame's layout (what the user
// saw when acting). Outcomes (clicked, pressed outside, keys) hold for the
// frame that processes the event.
//
// Redraw policy: nothing here runs on its own. A window draws a frame on
// input, when an animation asked for the next frame (NextFrameAt), or when
// the view calls RequestRedraw after a data change; an idle window with
// nothing animating has no deadline and so no wake-ups.
//
// Thread-safety: UI thread only.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/desktop/internal/ui/dump_file.h"
#include "app/desktop/internal/ui/element.h"
#include "app/desktop/internal/ui/motion.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/text.h"
#include "app/desktop/internal/ui/theme.h"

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
  std::string text;  // committed text (input method or typed), pasted or dropped text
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

struct FrameInfo {
  double time_ms = 0;
  float width = 0, height = 0;
  double scale = 1;
  bool reduced_motion = false;
};

// What the user did to one element, as seen while it is built.
struct Interaction {
  uint64_t id = 0;
  bool hovered = false;
  bool pressed = false;  // the pointer went down on it and is still down
  bool clicked = false;
  bool pressed_outside = false;
  bool focused = false;
  bool focus_visible = false;
  bool focus_within = false;
  bool drag_over = false;  // a drag from outside hovers it (elements that take drops)
  Rect bounds;  // laid-out bounds of the previous frame (empty on the first)
};

// Parses "Ctrl+Shift+K" style accelerators; nullopt when malformed.
struct Accel {
  std::string key;
  uint32_t mods = 0;
};
std::optional<Accel> ParseAccel(std::string_view text);

class Ui {
 public:
  explicit Ui(TextEngine& text);
  // `dumped` false: a tree that is never shown (a rehearsal frame) writes
  // no element dump, so the dump files stay the windows' own.
  Ui(TextEngine& text, bool dumped);
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  void BeginFrame(const FrameInfo& info, std::vector<InputEvent> events);
  // Lays out, settles lifetimes and damage. Writes the element dump when
  // KIVO_UI_DUMP names a file (dump_file.h says which file each window
  // takes).
  void EndFrame();

  // Building.
  void Key(std::string key);
  Interaction Open(Kind kind, const Style& style);
  void Close();
  // The overlay layer: elements opened between OpenLayer and CloseLayer
  // become children of the window's root, above everything else, so a
  // popover is neither clipped nor laid out by the control that owns it.
  // Their keys must be unique within the root.
  void OpenLayer();
  void CloseLayer();
  // The element opened or added last (set its role, label, hooks there).
  Element& Current();
  // Index of Current() in this frame's tree, and an element by index, for
  // controls that settle an earlier sibling's look once a later one saw a
  // click in the same frame.
  int CurrentIndex() const { return current_; }
  Element& ElementAt(int index) { return elements_.at(static_cast<size_t>(index)); }
  // Makes the element at `index` of this frame's tree Current() again,
  // leaving the open containers as they are: a decoration that adds a
  // child to a container (its scroll thumb) hands the container back to
  // the caller that opened it.
  void SetCurrent(int index) {
    if (index >= 0 && static_cast<size_t>(index) < elements_.size()) current_ = index;
  }
  Interaction Text(std::string text, const TextStyle& ts, const Style& style = {});
  Interaction Rich(std::vector<Span> spans, const TextStyle& ts, const Style& style = {});
  void Spacer(float grow = 1);
  Interaction AddIcon(std::shared_ptr<const Icon> icon, float size, Color tint, const Style& style = {});

  // Element-local state of Current(), created with `init` on first use.
  template <class T>
  T& State(std::string_view name, T init = T{}) {
    std::any& a = SlotOf(Current().id)[std::string(name)];
    if (!a.has_value() || a.type() != typeid(T)) a = std::move(init);
    return *std::any_cast<T>(&a);
  }
  // Window-wide state that no element owns (kept for the window's life):
  // for bases that coordinate across elements, such as the tooltip's warm
  // start.
  template <class T>
  T& WindowState(std::string_view name, T init = T{}) {
    std::any& a = window_state_[std::string(name)];
    if (!a.has_value() || a.type() != typeid(T)) a = std::move(init);
    return *std::any_cast<T>(&a);
  }
  // Animation channels of Current(). Each returns the value for this frame
  // and asks for the next frame while it moves. Under reduced motion timed
  // moves jump unless `opacity_only` (fades still run).
  double Animate(std::string_view name, double target, double ms, const CubicBezier& easing,
                 bool opacity_only = false);
  double SpringTo(std::string_view name, double target, const SpringParams& p);
  void JumpChannel(std::string_view name, double value);
  // A colour channel of Current(): blends in Oklab towards `target`.
  Color AnimateColor(std::string_view name, Color target, double ms, const CubicBezier& easing);

  // Keyboard. Shortcut: the window's accelerator pressed this frame;
  // KeyPressed: the same, only while `who` has focus.
  bool Shortcut(std::string_view accel);
  bool KeyPressed(const Interaction& who, std::string_view accel);
  // Text committed this frame while `who` has focus.
  std::string TypedText(const Interaction& who) const;
  // Zeroes this frame's committed text (the edit events' and TypedText's
  // bytes) and the text pasted into `who` once the focused `who` has taken
  // them: a password field leaves no copy of what was entered in the
  // frame's buffers.
  void WipeEnteredText(const Interaction& who);
  // The key presses and committed text of this frame in the order they
  // came, while `who` has focus (empty otherwise); editors replay them.
  const std::vector<InputEvent>& EditEvents(const Interaction& who) const;
  // How often the accelerator was pressed this frame (each repeat of a
  // held key is a press of its own).
  int ShortcutCount(std::string_view accel) const;
  // The key presses and committed text of this frame in the order they
  // came, whichever element has the focus (a Tab that moved the focus is
  // not among them). Window-level commands read strokes here.
  const std::vector<InputEvent>& FrameInput() const { return edits_; }
  // Text committed this frame, whichever element has the focus: a host's
  // input method turns printable keys into text rather than key presses,
  // so a single-character shortcut reads it here.
  const std::string& FrameText() const { return typed_; }
  // The focused element (by the last frame's tree) is a text input, so
  // the keys typed now are its text.
  bool FocusOnTextInput() const;
  // A key held down now (lower-case name, "space", "shift"...).
  bool KeyHeld(std::string_view key) const;
  // A wheel turned this frame (anywhere in the window).
  bool WheelTurned() const { return wheel_turned_; }
  // Pointer buttons: only the primary button clicks. The modifiers held
  // at the last primary press; a second click on the same element within
  // kDoubleClickMs of the first (DoubleClicked, the frame of the second);
  // a secondary press (the context-menu gesture) landing on `who` or
  // inside it this frame, and where it landed.
  static constexpr double kDoubleClickMs = 400;
  uint32_t press_mods() const { return press_mods_; }
  bool DoubleClicked(const Interaction& who) const { return who.id != 0 && double_clicked_ == who.id; }
  bool SecondaryPressed(const Interaction& who) const { return who.id != 0 && secondary_.contains(who.id); }
  std::optional<std::pair<float, float>> secondary_at() const { return secondary_at_; }
  // The pointer went down this frame; where (logical pixels).
  std::optional<std::pair<float, float>> pressed_at() const { return down_at_; }
  // A key released this frame while `who` has focus.
  bool KeyReleased(const Interaction& who, std::string_view key) const;
  void Focus(uint64_t id);
  // Tab traversal: the next (or previous) tab stop of the last frame gets
  // the focus. The window does this itself on Tab, except while the
  // focused element takes Tab (Element::takes_tab), which then calls it
  // for a Tab it did not use.
  void MoveFocus(bool backward);
  // Scrolls the innermost scroll container around Current() by the least
  // amount that shows Current() whole (by the previous frame's layout; an
  // element new this frame is left alone). A list calls it in the frame a
  // keyboard highlight moves, so the row comes into view once and the user
  // may scroll away from it afterwards.
  void ScrollIntoView();

  // The system clipboard, reached through the host after the frame: a
  // text to put on it, and requests for its text, answered by a Paste
  // event to the asking element in a later frame (reading may take a
  // round trip to another program, so it never blocks the frame).
  // A secret (a token) is offered with the password managers' mark, so
  // clipboard histories, the service's own included, leave it out.
  void WriteClipboard(std::string text, bool secret = false) {
    clipboard_write_ = std::move(text);
    clipboard_secret_ = secret;
  }
  bool clipboard_write_secret() const { return clipboard_secret_; }
  void RequestPaste(uint64_t target) { paste_for_ = target; }
  std::optional<std::string> TakeClipboardWrite() { return std::exchange(clipboard_write_, std::nullopt); }
  uint64_t TakePasteRequest() { return std::exchange(paste_for_, 0); }
  // Text pasted into `who` this frame (its request answered).
  std::optional<std::string> Pasted(const Interaction& who) const;
  // Marks Current() as taking drops; what was let go on it this frame.
  std::optional<DropData> DropTarget();
  // The pointer's position (logical pixels); inside is false once it left.
  float pointer_x() const { return px_; }
  float pointer_y() const { return py_; }
  bool pointer_inside() const { return pointer_inside_; }
  uint64_t focused() const { return focused_; }

  double time_ms() const { return info_.time_ms; }
  float width() const { return info_.width; }
  float height() const { return info_.height; }
  double scale() const { return info_.scale; }
  bool reduced_motion() const { return info_.reduced_motion; }
  TextEngine& text() { return text_; }
  // The theme the element layer draws its own parts with; it stays until
  // replaced (a view installs its design system's theme every frame).
  const Theme& theme() const { return theme_; }
  void SetTheme(Theme t) { theme_ = std::move(t); }
  MenuPresentation menu_presentation() const { return menus_; }
  void SetMenuPresentation(MenuPresentation m) { menus_ = m; }

  void RequestRedraw();
  void RequestFrameAfter(double ms);
  // After EndFrame: the frame time at which the next frame is due, or
  // nullopt when the window may sleep until input.
  std::optional<double> NextFrameAt() const;
  // After EndFrame, beside NextFrameAt: what asked for that frame, as
  // "animation", "redraw", "input", "exit" or "after" with the nearest keyed
  // element that asked and, for a channel, its name ("animation
  // row-3/opacity"); empty when no frame is due. An idle window that keeps
  // waking says here who wakes it.
  const std::string& NextFrameCause() const { return next_frame_cause_; }

  // The built tree of the last frame (root first).
  const std::vector<Element>& elements() const { return elements_; }
  const Element* Find(std::string_view key) const;
  // One JSON object per element: key, kind, role, label, bounds, colours.
  std::string Dump() const;
  // The file this window last wrote its dump to (empty before its first).
  const std::string& dump_path() const { return dump_path_; }

  // Damage of the last EndFrame against the frame before it, and the one
  // scroll container whose content moved (to be blitted) if any.
  struct ScrollMove {
    Rect area;
    float dy = 0;  // pixels move by dy (content scrolled up: negative)
  };
  // The bounding box of the damage, and the separate areas it is made of
  // (a spinner in one corner and a scroll strip in another stay two small
  // areas rather than one large box).
  const Rect& damage() const { return damage_; }
  const std::vector<Rect>& damage_areas() const { return damage_areas_; }
  const std::optional<ScrollMove>& scroll_move() const { return scroll_move_; }
  // Paints what lies inside `clip` (everything when it covers the window).
  void Paint(cairo_t* cr, double scale, PaintCache& cache, const Rect& clip, Color clear);
  // Paints only inside `areas`.
  void PaintAreas(cairo_t* cr, double scale, PaintCache& cache, const std::vector<Rect>& areas, Color clear);

  // Frames laid out so far: in a window with a keep_backdrop element, a
  // frame whose tree shows the same as the last one's but for its draw
  // hooks' keys keeps the last frame's boxes.
  uint64_t layouts() const { return layouts_; }
  // Repaints that took the pixels behind a keep_backdrop element from the
  // frame that painted them.
  uint64_t backdrops_reused() const;
  size_t live_states() const { return states_.size(); }
  size_t ghosts() const { return ghosts_.size(); }
  uint64_t frame() const { return frame_; }

 private:
  struct Slots {
    uint64_t seen = 0;
    bool exits = false;
    std::unordered_map<std::string, std::any> values;
    std::unordered_map<std::string, Channel> channels;
  };
  struct Ghost {
    std::vector<Element> tree;  // root at 0
    ExitTransition exit;
    double start_ms = 0;
    uint64_t id = 0;
  };
  struct Painted {
    uint64_t sig = 0;
    Rect visual;
    uint64_t scroller = 0;  // innermost scroll container
  };

  std::unordered_map<std::string, std::any>& SlotOf(uint64_t id);
  Channel& ChannelOf(std::string_view name);
  uint64_t NextId(Kind kind);
  void ProcessEvents(std::vector<InputEvent> events);
  std::vector<int> HitChain(float x, float y) const;
  void SettleLifetimes();
  // Takes the last frame's boxes when nothing the layout reads changed.
  bool ReuseLayout();
  void ComputeDamage();
  // ComputeDamage's steps: what every element (and ghost) paints now; the
  // scroll containers whose offset changed (by how much); the damage of
  // their move (setting scroll_move_ for one that can be blitted); the
  // damage of the elements whose picture changed, came or went.
  using PaintedMap = std::unordered_map<uint64_t, Painted>;
  // Fills `out` (empty) with this frame's pictures, in nodes taken from
  // spare_painted_ where it has some.
  void PaintedNow(PaintedMap& out);
  std::unordered_map<uint64_t, float> MovedScrollers();
  void ScrollDamage(const std::unordered_map<uint64_t, float>& moved, const PaintedMap& now,
                    std::vector<Rect>& out);
  void ChangedDamage(const PaintedMap& now, uint64_t shifted, std::vector<Rect>& out) const;
  void ApplyTransitions();
  void ApplyLayoutMotion();
  Color Blend(int element, const std::string& name, Color target, double ms, const CubicBezier& easing);
  void PaintElement(Painter& p, const std::vector<Element>& tree, int i, const Rect& clip) const;
  Rect SubtreeBounds(const std::vector<Element>& tree, int i) const;
  bool Matches(const InputEvent& e, const Accel& a) const;
  bool FocusedTakesTab() const;

  TextEngine& text_;
  // The text engine's blocks made when this frame began.
  size_t text_made_ = 0;
  Theme theme_ = Theme::Light();
  MenuPresentation menus_ = MenuPresentation::Native;
  FrameInfo info_;
  uint64_t frame_ = 0;
  std::vector<Element> elements_, previous_;
  std::vector<int> stack_;
  std::vector<std::vector<int>> saved_stacks_;
  std::vector<int> child_counts_;
  // Children lists kept from the tree before last (see BeginFrame); a
  // list longer than this is let go rather than kept.
  static constexpr size_t kMaxSpareChildren = 1024;
  std::vector<std::vector<int>> spare_children_;
  size_t spare_next_ = 0;
  int current_ = -1;
  std::string pending_key_;
  std::unordered_map<uint64_t, Slots> states_;
  std::unordered_map<std::string, std::any> window_state_;
  std::vector<Ghost> ghosts_;

  // Input state.
  std::unordered_map<uint64_t, Rect> bounds_;  // previous frame's bounds by id
  std::vector<uint64_t> focus_order_;
  std::unordered_set<uint64_t> hover_;
  uint64_t pressed_ = 0;
  std::unordered_set<uint64_t> clicked_;
  uint32_t press_mods_ = 0;
  uint64_t double_clicked_ = 0, last_click_ = 0;
  double last_click_ms_ = -1e9;
  std::unordered_set<uint64_t> secondary_;
  std::optional<std::pair<float, float>> secondary_at_;
  std::optional<std::pair<float, float>> down_at_;
  bool wheel_turned_ = false;
  std::optional<std::string> clipboard_write_;
  bool clipboard_secret_ = false;
  uint64_t paste_for_ = 0;
  std::vector<InputEvent> pastes_;
  bool dragging_ = false;
  float drag_x_ = 0, drag_y_ = 0;
  uint64_t drag_target_ = 0;
  std::optional<std::pair<uint64_t, DropData>> dropped_;
  bool pointer_inside_ = false;
  float px_ = -1, py_ = -1;
  uint64_t focused_ = 0;
  bool focus_visible_ = false;
  std::vector<InputEvent> keys_;
  std::vector<InputEvent> edits_;
  std::vector<std::string> released_;
  std::unordered_set<std::string> held_;
  std::string typed_;

  bool redraw_requested_ = false;
  bool animating_ = false;
  std::optional<double> frame_after_;
  std::optional<double> next_frame_at_;
  // Who asked for the next frame: the first animation and redraw of the
  // frame, and the earliest timed request (NextFrameCause).
  std::string animating_cause_, redraw_cause_, frame_after_cause_, next_frame_cause_;
  void Animating(int element, std::string_view channel);
  std::string KeyedAt(int element) const;

  PaintedMap painted_;
  // The map this frame's pictures are gathered in, and the nodes of the
  // frame before last's, kept for the next frame: the map has a node per
  // element, and a frame that freed and allocated them all anew spent a
  // good share of its allocations on it.
  PaintedMap painting_;
  std::vector<PaintedMap::node_type> spare_painted_;
  std::unordered_map<uint64_t, float> scroll_seen_;
  Rect damage_;
  std::vector<Rect> damage_areas_;
  std::optional<ScrollMove> scroll_move_;
  float last_w_ = -1, last_h_ = -1;
  std::optional<uint64_t> layout_inputs_;
  // This frame's keep_backdrop element (the first one shown), or -1.
  int keeper_ = -1;
  // The pixels behind the keep_backdrop element (device pixels at its
  // box), what they were painted from, and the pass that takes or uses
  // them.
  struct Backdrop;
  int BackdropElement(double scale, Color clear, uint64_t* behind) const;
  void PaintBackdrop(Painter& p, int i) const;
  std::shared_ptr<Backdrop> backdrop_;
  uint64_t layouts_ = 0;
  double last_scale_ = 0;

  DumpWindow dump_window_;
  bool dumped_ = true;
  std::string dump_path_;
};

}  // namespace kivo::ui
