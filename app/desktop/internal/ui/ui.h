// Ui: the frame context of one window, as its controls see it. Each frame
// the window's host calls BeginFrame with the frame time and the input
// since the last frame (through the window face, window_face.h), the view
// builds its element tree through Open/Close and the leaf calls, and the
// host calls EndFrame, which lays the tree out, settles element lifetimes
// and works out what changed on screen (the damage) for Paint. The frame
// calls are private here: a control cannot start, end or paint a frame.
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
// Passes: a frame runs the input pass at BeginFrame (input.h: events
// against the last tree, the focus and keys), then, at EndFrame, frame
// reuse or the layout (frame_reuse.h, layout.h) and the damage pass
// (damage.h); Paint and PaintAreas run the paint pass (paint_pass.h). Ui
// owns each pass's state and hands each pass only the tree and the
// settings it reads.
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

#include "app/desktop/internal/ui/damage.h"
#include "app/desktop/internal/ui/dump_file.h"
#include "app/desktop/internal/ui/element.h"
#include "app/desktop/internal/ui/frame_reuse.h"
#include "app/desktop/internal/ui/ghost.h"
#include "app/desktop/internal/ui/input.h"
#include "app/desktop/internal/ui/motion.h"
#include "app/desktop/internal/ui/paint_pass.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/text.h"
#include "app/desktop/internal/ui/theme.h"
#include "app/desktop/internal/ui/window_face.h"

namespace kivo::ui {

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

class Ui final : public WindowFace {
 public:
  explicit Ui(TextEngine& text);
  // `dumped` false: a tree that is never shown (a rehearsal frame) writes
  // no element dump, so the dump files stay the windows' own.
  Ui(TextEngine& text, bool dumped);
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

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
  const std::vector<InputEvent>& FrameInput() const { return input_.edits; }
  // Text committed this frame, whichever element has the focus: a host's
  // input method turns printable keys into text rather than key presses,
  // so a single-character shortcut reads it here.
  const std::string& FrameText() const { return input_.typed; }
  // The focused element (by the last frame's tree) is a text input, so
  // the keys typed now are its text.
  bool FocusOnTextInput() const;
  // A key held down now (lower-case name, "space", "shift"...).
  bool KeyHeld(std::string_view key) const;
  // A wheel turned this frame (anywhere in the window).
  bool WheelTurned() const { return input_.wheel_turned; }
  // Pointer buttons: only the primary button clicks. The modifiers held
  // at the last primary press; a second click on the same element within
  // kDoubleClickMs of the first (DoubleClicked, the frame of the second);
  // a secondary press (the context-menu gesture) landing on `who` or
  // inside it this frame, and where it landed.
  static constexpr double kDoubleClickMs = 400;
  uint32_t press_mods() const { return input_.press_mods; }
  bool DoubleClicked(const Interaction& who) const { return who.id != 0 && input_.double_clicked == who.id; }
  bool SecondaryPressed(const Interaction& who) const { return who.id != 0 && input_.secondary.contains(who.id); }
  std::optional<std::pair<float, float>> secondary_at() const { return input_.secondary_at; }
  // The pointer went down this frame; where (logical pixels).
  std::optional<std::pair<float, float>> pressed_at() const { return input_.down_at; }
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
    input_.clipboard_write = std::move(text);
    input_.clipboard_secret = secret;
  }
  void RequestPaste(uint64_t target) { input_.paste_for = target; }
  // Text pasted into `who` this frame (its request answered).
  std::optional<std::string> Pasted(const Interaction& who) const;
  // Marks Current() as taking drops; what was let go on it this frame.
  std::optional<DropData> DropTarget();
  // The pointer's position (logical pixels); inside is false once it left.
  float pointer_x() const { return input_.px; }
  float pointer_y() const { return input_.py; }
  bool pointer_inside() const { return input_.pointer_inside; }
  uint64_t focused() const { return input_.focused; }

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
  std::optional<double> NextFrameAt() const override { return next_frame_at_; }
  // After EndFrame, beside NextFrameAt: what asked for that frame, as
  // "animation", "redraw", "input", "exit" or "after" with the nearest keyed
  // element that asked and, for a channel, its name ("animation
  // row-3/opacity"); empty when no frame is due. An idle window that keeps
  // waking says here who wakes it.
  const std::string& NextFrameCause() const override { return next_frame_cause_; }

  // The built tree of the last frame (root first).
  const std::vector<Element>& elements() const { return elements_; }
  const Element* Find(std::string_view key) const;
  // One JSON object per element: key, kind, role, label, bounds, colours.
  std::string Dump() const;
  // The file this window last wrote its dump to (empty before its first).
  const std::string& dump_path() const { return dump_path_; }

  // Damage of the last EndFrame against the frame before it, and the one
  // scroll container whose content moved (to be blitted) if any: the
  // window face's, readable here too, as tests and benchmarks read a
  // window's figures through its Ui.
  using ScrollMove = ui::ScrollMove;
  const Rect& damage() const override { return damage_.box(); }
  const std::vector<Rect>& damage_areas() const override { return damage_.areas(); }
  const std::optional<ScrollMove>& scroll_move() const override { return damage_.scroll_move(); }

  // Frames laid out so far: in a window with a keep_backdrop element, a
  // frame whose tree shows the same as the last one's but for its draw
  // hooks' keys keeps the last frame's boxes.
  uint64_t layouts() const { return reuse_.layouts; }
  // Repaints that took the pixels behind a keep_backdrop element from the
  // frame that painted them.
  uint64_t backdrops_reused() const { return paint_.backdrops_reused(); }
  size_t live_states() const { return states_.size(); }
  size_t ghosts() const { return ghosts_.size(); }
  uint64_t frame() const { return frame_; }

 private:
  // The window face (window_face.h): only the host drives the frame.
  void BeginFrame(const FrameInfo& info, std::vector<InputEvent> events) override;
  // Lays out, settles lifetimes and damage. Writes the element dump when
  // KIVO_UI_DUMP names a file (dump_file.h says which file each window
  // takes).
  void EndFrame() override;
  const FrameInfo& frame_info() const override { return info_; }
  void Paint(cairo_t* cr, double scale, PaintCache& cache, const Rect& clip, Color clear) override;
  void PaintAreas(cairo_t* cr, double scale, PaintCache& cache, const std::vector<Rect>& areas, Color clear) override;
  std::optional<std::string> TakeClipboardWrite() override {
    return std::exchange(input_.clipboard_write, std::nullopt);
  }
  bool clipboard_write_secret() const override { return input_.clipboard_secret; }
  uint64_t TakePasteRequest() override { return std::exchange(input_.paste_for, 0); }

  struct Slots {
    uint64_t seen = 0;
    bool exits = false;
    std::unordered_map<std::string, std::any> values;
    std::unordered_map<std::string, Channel> channels;
  };

  std::unordered_map<std::string, std::any>& SlotOf(uint64_t id);
  Channel& ChannelOf(std::string_view name);
  uint64_t NextId(Kind kind);
  // The input pass (input.cc): this frame's events against the last tree.
  void ProcessEvents(std::vector<InputEvent> events);
  bool Matches(const InputEvent& e, const Accel& a) const;
  bool FocusedTakesTab() const;
  void SettleLifetimes();
  void ApplyTransitions();
  void ApplyLayoutMotion();
  Color Blend(int element, const std::string& name, Color target, double ms, const CubicBezier& easing);
  void Animating(int element, std::string_view channel);
  std::string KeyedAt(int element) const;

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

  // The passes of a frame, each with the state it keeps between frames.
  InputState input_;
  FrameReuse reuse_;
  Damage damage_;
  PaintPass paint_;

  bool redraw_requested_ = false;
  bool animating_ = false;
  std::optional<double> frame_after_;
  std::optional<double> next_frame_at_;
  // Who asked for the next frame: the first animation and redraw of the
  // frame, and the earliest timed request (NextFrameCause).
  std::string animating_cause_, redraw_cause_, frame_after_cause_, next_frame_cause_;

  DumpWindow dump_window_;
  bool dumped_ = true;
  std::string dump_path_;
};

}  // namespace kivo::ui
