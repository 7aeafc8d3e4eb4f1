/*
 * Turns one frame's batch of raw events into state that controls query while they build the next
 * tree. ProcessEvents clears the last batch's outcomes, runs the events in order against
 * previous_, and then works out hover and drag target from where the pointer ended up. HitChain
 * supplies the path of elements under a point, and the handlers for presses, wheel turns and drops
 * search that path from its deepest end. The query methods read input_ afterwards without
 * consuming events, so two callers can see the same key. Focus gates the per-control readers of
 * keys and text, while pastes and drops are matched by element id.
 */
#include "app/desktop/internal/ui/input.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "app/desktop/internal/ui/layout.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

std::string LowerKey(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  if (out.size() == 1) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string FoldKey(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Peels modifiers off the front until no separator is left; the rest is the key. "Ctrl+Shift+K"
// gives kCtrl | kShift and "k". Modifier names are case-sensitive, and an unknown one rejects the
// whole text. "Ctrl+" also fails, because nothing remains once the prefix is removed.
std::optional<Accel> ParseAccel(std::string_view text) {
  Accel a;
  while (!text.empty()) {
    // The search starts at index 1 so that a plus sign in first place counts as a key: "Ctrl++"
    // leaves "+" after the modifier, which becomes the key.
    size_t plus = text.find('+', 1);
    std::string_view part = text.substr(0, plus);
    if (plus == std::string_view::npos) {
      a.key = LowerKey(part);
      return a.key.empty() ? std::nullopt : std::optional<Accel>(a);
    }
    if (part == "Ctrl") a.mods |= kCtrl;
    else if (part == "Shift") a.mods |= kShift;
    else if (part == "Alt") a.mods |= kAlt;
    else if (part == "Super" || part == "Cmd") a.mods |= kSuper;
    else return std::nullopt;
    text.remove_prefix(plus + 1);
  }
  return std::nullopt;
}

bool InputState::Acted() const {
  return !clicked.empty() || double_clicked != 0 || secondary_at || !keys.empty() || !released.empty() ||
         !typed.empty() || !pastes.empty() || dropped;
}

std::vector<int> HitChain(const std::vector<Element>& tree, float x, float y) {
  // Deepest element under the point, walking children topmost first
  // (highest z, then last built), through clips and scroll offsets.
  std::vector<int> chain;
  // The walk below starts at index 0 as the root, so an empty tree has to leave here.
  if (tree.empty()) return chain;
  struct Walker {
    const std::vector<Element>& t;
    std::vector<int>& out;
    bool Walk(int i, float x, float y) {
      const Element& e = t[i];
      if (e.hidden) return false;
      // An element whose input follows its transform (a zoomed window
      // root) is painted moved and scaled about its origin: take the point
      // back into its untransformed layout, so it hits what it shows.
      const Transform& tf = e.style.transform;
      // A scale of zero has no inverse, so such an element keeps the untransformed point. With
      // scale 2 about the top left corner at 0, a pointer at 130 becomes 65. The changed x and y
      // are this call's own copies: descendants get them, siblings do not.
      if (e.transform_input && !tf.Identity() && tf.scale != 0) {
        float ox = e.rect.x + e.rect.w * tf.origin_x, oy = e.rect.y + e.rect.h * tf.origin_y;
        x = ox + (x - ox - tf.tx) / tf.scale;
        y = oy + (y - oy - tf.ty) / tf.scale;
      }
      // Pass-through lets the pointer reach what is below the element, but
      // its children still take it (an overlay layer over the window).
      bool inside = e.rect.Contains(x, y) && !e.pass_through;
      // Outside a clipping or scrolling element the whole subtree is skipped; children of other
      // elements may overflow their parent and still be hit. Scroll offsets need no arithmetic
      // here, since layout has already moved the children's rects by the drawn offset.
      if (!e.rect.Contains(x, y) && (e.style.clip || e.kind == Kind::Scroll)) return false;
      // Children in build order unless one is raised or lowered: the walk
      // visits every box under an open container, so it sorts (and copies)
      // only where z asks for it.
      bool any_z = false;
      for (int c : e.children) any_z = any_z || t[c].style.z != 0;
      if (any_z) {
        std::vector<int> kids = e.children;
        // The stable sort keeps build order among equal z, and the reverse walk then meets the
        // last built first. Children a, b, c with z 0, 1, 0 sort to a, c, b and are tried as b, c,
        // a.
        std::stable_sort(kids.begin(), kids.end(), [&](int a, int b) { return t[a].style.z < t[b].style.z; });
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
          if (Walk(*it, x, y)) {
            // The parent joins the chain because a child took the point, even if its own box does
            // not contain it or it is pass-through.
            out.push_back(i);
            return true;
          }
        }
      } else {
        for (auto it = e.children.rbegin(); it != e.children.rend(); ++it) {
          if (Walk(*it, x, y)) {
            out.push_back(i);
            return true;
          }
        }
      }
      if (inside) {
        out.push_back(i);
        return true;
      }
      return false;
    }
  } w{tree, chain};
  w.Walk(0, x, y);
  // Indices are pushed as the recursion unwinds, deepest first, so they are turned round to put
  // the root first.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void Ui::ProcessEvents(std::vector<InputEvent> events) {
  input_.clicked.clear();
  input_.double_clicked = 0;
  input_.secondary.clear();
  input_.secondary_at.reset();
  input_.keys.clear();
  input_.edits.clear();
  input_.released.clear();
  input_.typed.clear();
  input_.down_at.reset();
  input_.wheel_turned = false;
  input_.pastes.clear();
  input_.dropped.reset();
  auto drop_target = [&](float x, float y) -> uint64_t {
    auto chain = HitChain(previous_, x, y);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (previous_[*it].accepts_drop && !previous_[*it].disabled) return previous_[*it].id;
    }
    return 0;
  };
  auto deepest_hit = [&](const std::vector<int>& chain) -> uint64_t {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Element& e = previous_[*it];
      // Climbs from the deepest element to the first that takes presses, so a press on a plain
      // label inside a button resolves to the button. A scroll container that is neither hit nor
      // focusable is passed over like any other element.
      if (e.hit || e.focusable || e.kind == Kind::Scroll) {
        if (e.hit || e.focusable) return e.id;
      }
    }
    return 0;
  };
  for (InputEvent& ev : events) {
    switch (ev.type) {
      case InputEvent::Type::Move:
        input_.px = ev.x;
        input_.py = ev.y;
        input_.pointer_inside = true;
        break;
      case InputEvent::Type::Leave: input_.pointer_inside = false; break;
      case InputEvent::Type::Down: {
        input_.px = ev.x;
        input_.py = ev.y;
        input_.pointer_inside = true;
        input_.down_at = {ev.x, ev.y};
        auto chain = HitChain(previous_, ev.x, ev.y);
        if (ev.button == 3) {
          input_.secondary_at = {ev.x, ev.y};
          // The whole chain is recorded, so an ancestor can answer a secondary press made on one
          // of its descendants.
          for (int i : chain) input_.secondary.insert(previous_[i].id);
        }
        if (ev.button == 1) input_.press_mods = ev.mods;
        // A press of another button drops a primary press still in progress, which then yields no
        // click.
        input_.pressed = ev.button == 1 ? deepest_hit(chain) : 0;
        uint64_t focus_to = 0;
        bool keep = false;
        // The deepest element that either keeps the focus or can take it decides. On one element
        // keep_focus wins, as it is tested first. If neither kind is found, focus_to stays 0 and
        // the press clears the focus.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
          if (previous_[*it].keep_focus) {
            keep = true;
            break;
          }
          if (previous_[*it].focusable && !previous_[*it].disabled) {
            focus_to = previous_[*it].id;
            break;
          }
        }
        if (!keep) {
          input_.focused = focus_to;
          input_.focus_visible = false;
        }
        break;
      }
      case InputEvent::Type::Up: {
        input_.px = ev.x;
        input_.py = ev.y;
        auto chain = HitChain(previous_, ev.x, ev.y);
        // The press is held as an id rather than an index, since press and release may fall in
        // different frames with a rebuilt tree between them.
        if (input_.pressed != 0 && deepest_hit(chain) == input_.pressed) {
          input_.clicked.insert(input_.pressed);
          // Times are those of the frame, so two clicks in one batch are 0 ms apart. Resetting
          // last_click after a pair makes a third quick click start a new pair instead of counting
          // as a second double click. The second click is still in clicked as well.
          if (input_.pressed == input_.last_click && info_.time_ms - input_.last_click_ms <= kDoubleClickMs) {
            input_.double_clicked = input_.pressed;
            input_.last_click = 0;
          } else {
            input_.last_click = input_.pressed;
            input_.last_click_ms = info_.time_ms;
          }
        }
        input_.pressed = 0;
        break;
      }
      case InputEvent::Type::Wheel: {
        input_.wheel_turned = true;
        auto chain = HitChain(previous_, ev.x, ev.y);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
          const Element& e = previous_[*it];
          if (e.kind != Kind::Scroll) continue;
          // The deepest scroll container takes the turn even when it is already at its end; outer
          // ones do not move. With content 500 high in a box of 200 the limit is 300, so an offset
          // of 280 turned by 50 stops at 300. The stored value must be a float, or any_cast
          // throws.
          float max_off = std::max(0.f, e.content_height - e.rect.h);
          auto& v = states_[e.id].values["scroll"];
          float cur = v.has_value() ? std::any_cast<float>(v) : 0.f;
          float next = std::clamp(cur + ev.dy, 0.f, max_off);
          v = next;
          break;
        }
        break;
      }
      case InputEvent::Type::KeyUp:
        input_.held.erase(FoldKey(ev.key));
        input_.released.push_back(FoldKey(ev.key));
        break;
      case InputEvent::Type::Key:
        input_.held.insert(FoldKey(ev.key));
        // Tab alone or with Shift moves the focus and is withheld from keys and edits. With
        // another modifier, no tab stops, or a focused element that takes tabs, it goes through as
        // an ordinary key.
        if (ev.key == "Tab" && (ev.mods & ~kShift) == 0 && !input_.focus_order.empty() && !FocusedTakesTab()) {
          MoveFocus((ev.mods & kShift) != 0);
        } else {
          ev.key = LowerKey(ev.key);
          // The copy into edits has to come before the move into keys, which gives up the event's
          // strings.
          input_.edits.push_back(ev);
          input_.keys.push_back(std::move(ev));
        }
        break;
      case InputEvent::Type::Text:
        // typed joins the frame's text into one string, while edits keeps each piece in order
        // among the key presses.
        input_.typed += ev.text;
        input_.edits.push_back(ev);
        // The frame keeps its own copies; this one is not needed again.
        explicit_bzero(ev.text.data(), ev.text.size());
        break;
      case InputEvent::Type::Paste: input_.pastes.push_back(std::move(ev)); break;
      case InputEvent::Type::DragOver:
        input_.dragging = true;
        input_.drag_x = ev.x;
        input_.drag_y = ev.y;
        break;
      case InputEvent::Type::DragLeave: input_.dragging = false; break;
      case InputEvent::Type::Drop: {
        input_.dragging = false;
        uint64_t to = drop_target(ev.x, ev.y);
        if (to != 0) input_.dropped = {to, DropData{std::move(ev.text), std::move(ev.uris)}};
        break;
      }
    }
  }
  // Drag target and hover are worked out even without a new event, because the tree may have
  // changed under a resting pointer. Hover takes the whole chain, so ancestors of the deepest
  // element count as hovered too.
  input_.drag_target = input_.dragging ? drop_target(input_.drag_x, input_.drag_y) : 0;
  input_.hover.clear();
  if (input_.pointer_inside) {
    for (int i : HitChain(previous_, input_.px, input_.py)) input_.hover.insert(previous_[i].id);
  }
}

bool Ui::KeyHeld(std::string_view key) const { return input_.held.contains(FoldKey(key)); }

bool Ui::KeyReleased(const Interaction& who, std::string_view key) const {
  if (!input_.HasFocus(who.id)) return false;
  return std::find(input_.released.begin(), input_.released.end(), FoldKey(key)) != input_.released.end();
}

// Modifiers must match exactly: "K" does not match Ctrl+K. Keys compare directly because both
// sides went through LowerKey.
bool Ui::Matches(const InputEvent& e, const Accel& a) const { return e.key == a.key && e.mods == a.mods; }

bool Ui::Shortcut(std::string_view accel) {
  auto a = ParseAccel(accel);
  if (!a) return false;
  for (const InputEvent& e : input_.keys) {
    if (Matches(e, *a)) return true;
  }
  return false;
}

int Ui::ShortcutCount(std::string_view accel) const {
  auto a = ParseAccel(accel);
  if (!a) return 0;
  int n = 0;
  // Automatic repeats arrive as further key events, so three of them in one batch count as 3.
  for (const InputEvent& e : input_.keys) n += Matches(e, *a) ? 1 : 0;
  return n;
}

bool Ui::FocusOnTextInput() const {
  if (input_.focused == 0) return false;
  for (const Element& e : previous_) {
    // A text input dressed as a combobox (a search field, a combo field
    // with suggestions) still takes the typed text.
    if (e.id == input_.focused) return e.role == "textbox" || e.role == "combobox";
  }
  return false;
}

bool Ui::KeyPressed(const Interaction& who, std::string_view accel) {
  if (!input_.HasFocus(who.id)) return false;
  return Shortcut(accel);
}

std::string Ui::TypedText(const Interaction& who) const {
  if (!input_.HasFocus(who.id)) return {};
  return input_.typed;
}

// Call this after the control has taken its text, since later readers in the frame find it empty.
// Bytes are zeroed before clear, which by itself just resets the length. Text events stay in edits
// with empty text, and pastes meant for other elements are left alone.
void Ui::WipeEnteredText(const Interaction& who) {
  if (!input_.HasFocus(who.id)) return;
  for (InputEvent& e : input_.edits) {
    if (e.type != InputEvent::Type::Text) continue;
    explicit_bzero(e.text.data(), e.text.size());
    e.text.clear();
  }
  explicit_bzero(input_.typed.data(), input_.typed.size());
  input_.typed.clear();
  for (InputEvent& e : input_.pastes) {
    if (e.target != who.id) continue;
    explicit_bzero(e.text.data(), e.text.size());
    e.text.clear();
  }
}

const std::vector<InputEvent>& Ui::EditEvents(const Interaction& who) const {
  // Gives the unfocused case something to refer to. The list returned otherwise is emptied by the
  // next ProcessEvents, so copy what must outlive the frame.
  static const std::vector<InputEvent> kNone;
  if (!input_.HasFocus(who.id)) return kNone;
  return input_.edits;
}

std::optional<std::string> Ui::Pasted(const Interaction& who) const {
  // Events that name no target carry 0, so an id of 0 must not be allowed to match them.
  if (who.id == 0) return std::nullopt;
  for (const InputEvent& e : input_.pastes) {
    if (e.target == who.id) return e.text;
  }
  return std::nullopt;
}

std::optional<DropData> Ui::DropTarget() {
  Element& e = Current();
  // Drops are resolved against the last frame's tree, so an element has to call this in each frame
  // it is built to go on receiving them.
  e.accepts_drop = true;
  if (input_.dropped && input_.dropped->first == e.id) return input_.dropped->second;
  return std::nullopt;
}

void Ui::Focus(uint64_t id) {
  input_.focused = id;
  input_.focus_visible = true;
}

bool Ui::FocusedTakesTab() const {
  if (input_.focused == 0) return false;
  for (const Element& e : previous_) {
    if (e.id == input_.focused) return e.takes_tab;
  }
  return false;
}

void Ui::MoveFocus(bool backward) {
  if (input_.focus_order.empty()) return;
  auto it = std::find(input_.focus_order.begin(), input_.focus_order.end(), input_.focused);
  long n = static_cast<long>(input_.focus_order.size());
  // A focus outside the order counts as -1: forward then goes to the first stop and backward to
  // the last. With three stops, forward from index 2 wraps to 0 and backward from 0 wraps to 2.
  long at = it == input_.focus_order.end() ? -1 : it - input_.focus_order.begin();
  long next = backward ? (at <= 0 ? n - 1 : at - 1) : (at + 1) % n;
  input_.focused = input_.focus_order[static_cast<size_t>(next)];
  input_.focus_visible = true;
}

void Ui::ScrollIntoView() {
  if (current_ < 0) return;
  auto own = input_.bounds.find(elements_[current_].id);
  // An element with no box from the last frame cannot be located yet, so the call does nothing.
  if (own == input_.bounds.end() || own->second.Empty()) return;
  for (int a = elements_[current_].parent; a >= 0; a = elements_[a].parent) {
    Element& s = elements_[a];
    if (s.kind != Kind::Scroll) continue;
    auto view = input_.bounds.find(s.id);
    if (view == input_.bounds.end() || view->second.Empty()) return;
    // Work in the container's content coordinates: last frame's boxes
    // carry last frame's offset as drawn, and a wheel may have moved it
    // since.
    float was = 0;
    for (const Element& p : previous_) {
      if (p.id == s.id) {
        was = p.scroll_drawn;
        break;
      }
    }
    const Rect& r = own->second;
    const Rect& v = view->second;
    // Adding back the offset drawn last frame gives a position within the content: a box at 350 in
    // a viewport at 100, drawn at offset 40, has its top at 290.
    float top = r.y - v.y + was;
    // Measured against the offset as it will be drawn, the new one lies
    // on device pixels on the side that keeps the box inside: none of it
    // is cut by a part of one.
    const float shown = DrawnScrollOffset(s.scroll_y, std::numeric_limits<float>::infinity(), info_.scale);
    // A box already in view leaves the offset alone. At scale 1, with a viewport 200 high and
    // offset 40, a box at 290 that is 30 high needs 320 - 200 = 120. One 300 high would need 390,
    // but its top caps that at 290 so its start shows.
    if (top < shown) {
      s.scroll_y = std::max(0.f, SnapOffsetDown(top, info_.scale));
    } else if (top + r.h > shown + v.h) {
      // Its bottom at the viewport's, or its top for a box taller.
      s.scroll_y = std::max(0.f,
                            std::min(SnapOffsetUp(top + r.h - v.h, info_.scale), SnapOffsetDown(top, info_.scale)));
    }
    return;
  }
}

}  // namespace kivo::ui
