#include "app/desktop/internal/ui/ui.h"

#include <cairo.h>

#include <algorithm>
#include <tuple>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/ui/dump_file.h"
#include "app/desktop/internal/ui/layout.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::ui {
namespace {

// The ancestors of a window's focused element in its last tree, for the
// frame being built (a window is built on one thread), and what they were
// worked out for.
struct FocusChain {
  const void* ui = nullptr;
  const void* tree = nullptr;
  size_t size = 0;
  uint64_t frame = 0, focused = 0;
  std::vector<uint64_t> ids;
};
thread_local FocusChain focus_chain;

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

uint64_t HashBytes(uint64_t h, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t x = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) x = (x ^ b[i]) * 1099511628211ull;
  return Mix(h, x);
}

uint64_t HashStr(uint64_t h, std::string_view s) { return HashBytes(h, s.data(), s.size()); }

template <class T>
uint64_t HashPod(uint64_t h, const T& v) {
  return HashBytes(h, &v, sizeof v);
}

uint64_t HashColor(uint64_t h, Color c) {
  return Mix(h, (uint64_t{c.r} << 24) | (uint64_t{c.g} << 16) | (uint64_t{c.b} << 8) | c.a);
}

// Folds the fields an element's PaintFields visits into its paint
// signature, recursing into the structs that list their own.
struct PaintHash {
  uint64_t h = 0;

  template <class T>
  void operator()(std::string_view /*name*/, const T& v) {
    Add(v);
  }
  void Add(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    h = Mix(h, bits);
  }
  void Add(bool v) { h = Mix(h, v ? 1 : 2); }
  template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  void Add(T v) {
    h = Mix(h, static_cast<uint64_t>(v));
  }
  void Add(Color c) { h = HashColor(h, c); }
  void Add(const std::string& s) { h = HashStr(h, s); }
  template <class T>
  void Add(const std::optional<T>& v) {
    h = Mix(h, v.has_value());
    if (v) Add(*v);
  }
  template <class T>
  void Add(const std::vector<T>& v) {
    h = Mix(h, v.size());
    for (const T& x : v) Add(x);
  }
  template <class T>
  void Add(const std::shared_ptr<T>& p) {
    h = Mix(h, reinterpret_cast<uintptr_t>(p.get()));
  }
  template <class T>
    requires requires(const T& t, PaintHash& self) { t.PaintFields(self); }
  void Add(const T& v) {
    v.PaintFields(*this);
  }
  template <class T>
  uint64_t Of(const T& v) {
    Add(v);
    return h;
  }
};

std::string LowerKey(std::string_view s) {
  std::string out(s);
  if (out.size() == 1) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Held and released keys compare without case ("Space" and "space").
std::string FoldKey(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

constexpr double kFrameMs = 1000.0 / 60;

}  // namespace

std::optional<Accel> ParseAccel(std::string_view text) {
  Accel a;
  while (!text.empty()) {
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

Ui::Ui(TextEngine& text) : text_(text) {}
Ui::Ui(TextEngine& text, bool dumped) : text_(text), dumped_(dumped) {}

void Ui::BeginFrame(const FrameInfo& info, std::vector<InputEvent> events) {
  info_ = info;
  ++frame_;
  text_made_ = text_.made();
  previous_.swap(elements_);
  // The children lists of the tree before last go back to a pool, in
  // build order, and are handed out again in that order: a tree built as
  // it was then gets lists that already hold room enough, so a frame
  // allocates none (a list per parent, each growing as its children come,
  // was a large share of a frame's allocations).
  spare_children_.clear();
  spare_next_ = 0;
  for (Element& e : elements_) {
    if (e.children.capacity() == 0 || e.children.capacity() > kMaxSpareChildren) continue;
    e.children.clear();
    spare_children_.push_back(std::move(e.children));
  }
  elements_.clear();
  stack_.clear();
  saved_stacks_.clear();
  child_counts_.clear();
  current_ = -1;
  pending_key_.clear();
  redraw_requested_ = false;
  animating_ = false;
  frame_after_.reset();
  animating_cause_.clear();
  redraw_cause_.clear();
  frame_after_cause_.clear();
  ProcessEvents(std::move(events));
}

std::vector<int> Ui::HitChain(float x, float y) const {
  // Deepest element under the point, walking children topmost first
  // (highest z, then last built), through clips and scroll offsets.
  std::vector<int> chain;
  if (previous_.empty()) return chain;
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
      if (e.transform_input && !tf.Identity() && tf.scale != 0) {
        float ox = e.rect.x + e.rect.w * tf.origin_x, oy = e.rect.y + e.rect.h * tf.origin_y;
        x = ox + (x - ox - tf.tx) / tf.scale;
        y = oy + (y - oy - tf.ty) / tf.scale;
      }
      // Pass-through lets the pointer reach what is below the element, but
      // its children still take it (an overlay layer over the window).
      bool inside = e.rect.Contains(x, y) && !e.pass_through;
      if (!e.rect.Contains(x, y) && (e.style.clip || e.kind == Kind::Scroll)) return false;
      // Children in build order unless one is raised or lowered: the walk
      // visits every box under an open container, so it sorts (and copies)
      // only where z asks for it.
      bool any_z = false;
      for (int c : e.children) any_z = any_z || t[c].style.z != 0;
      if (any_z) {
        std::vector<int> kids = e.children;
        std::stable_sort(kids.begin(), kids.end(), [&](int a, int b) { return t[a].style.z < t[b].style.z; });
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
          if (Walk(*it, x, y)) {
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
  } w{previous_, chain};
  w.Walk(0, x, y);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void Ui::ProcessEvents(std::vector<InputEvent> events) {
  clicked_.clear();
  double_clicked_ = 0;
  secondary_.clear();
  secondary_at_.reset();
  keys_.clear();
  edits_.clear();
  released_.clear();
  typed_.clear();
  down_at_.reset();
  wheel_turned_ = false;
  pastes_.clear();
  dropped_.reset();
  auto drop_target = [&](float x, float y) -> uint64_t {
    auto chain = HitChain(x, y);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (previous_[*it].accepts_drop && !previous_[*it].disabled) return previous_[*it].id;
    }
    return 0;
  };
  auto deepest_hit = [&](const std::vector<int>& chain) -> uint64_t {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Element& e = previous_[*it];
      if (e.hit || e.focusable || e.kind == Kind::Scroll) {
        if (e.hit || e.focusable) return e.id;
      }
    }
    return 0;
  };
  for (InputEvent& ev : events) {
    switch (ev.type) {
      case InputEvent::Type::Move:
        px_ = ev.x;
        py_ = ev.y;
        pointer_inside_ = true;
        break;
      case InputEvent::Type::Leave:
        pointer_inside_ = false;
        break;
      case InputEvent::Type::Down: {
        px_ = ev.x;
        py_ = ev.y;
        pointer_inside_ = true;
        down_at_ = {ev.x, ev.y};
        auto chain = HitChain(ev.x, ev.y);
        if (ev.button == 3) {
          secondary_at_ = {ev.x, ev.y};
          for (int i : chain) secondary_.insert(previous_[i].id);
        }
        if (ev.button == 1) press_mods_ = ev.mods;
        pressed_ = ev.button == 1 ? deepest_hit(chain) : 0;
        uint64_t focus_to = 0;
        bool keep = false;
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
          focused_ = focus_to;
          focus_visible_ = false;
        }
        break;
      }
      case InputEvent::Type::Up: {
        px_ = ev.x;
        py_ = ev.y;
        auto chain = HitChain(ev.x, ev.y);
        if (pressed_ != 0 && deepest_hit(chain) == pressed_) {
          clicked_.insert(pressed_);
          if (pressed_ == last_click_ && info_.time_ms - last_click_ms_ <= kDoubleClickMs) {
            double_clicked_ = pressed_;
            last_click_ = 0;
          } else {
            last_click_ = pressed_;
            last_click_ms_ = info_.time_ms;
          }
        }
        pressed_ = 0;
        break;
      }
      case InputEvent::Type::Wheel: {
        wheel_turned_ = true;
        auto chain = HitChain(ev.x, ev.y);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
          const Element& e = previous_[*it];
          if (e.kind != Kind::Scroll) continue;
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
        held_.erase(FoldKey(ev.key));
        released_.push_back(FoldKey(ev.key));
        break;
      case InputEvent::Type::Key:
        held_.insert(FoldKey(ev.key));
        if (ev.key == "Tab" && (ev.mods & ~kShift) == 0 && !focus_order_.empty() && !FocusedTakesTab()) {
          MoveFocus((ev.mods & kShift) != 0);
        } else {
          ev.key = LowerKey(ev.key);
          edits_.push_back(ev);
          keys_.push_back(std::move(ev));
        }
        break;
      case InputEvent::Type::Text:
        typed_ += ev.text;
        edits_.push_back(ev);
        // The frame keeps its own copies; this one is not needed again.
        explicit_bzero(ev.text.data(), ev.text.size());
        break;
      case InputEvent::Type::Paste:
        pastes_.push_back(std::move(ev));
        break;
      case InputEvent::Type::DragOver:
        dragging_ = true;
        drag_x_ = ev.x;
        drag_y_ = ev.y;
        break;
      case InputEvent::Type::DragLeave:
        dragging_ = false;
        break;
      case InputEvent::Type::Drop: {
        dragging_ = false;
        uint64_t to = drop_target(ev.x, ev.y);
        if (to != 0) dropped_ = {to, DropData{std::move(ev.text), std::move(ev.uris)}};
        break;
      }
    }
  }
  drag_target_ = dragging_ ? drop_target(drag_x_, drag_y_) : 0;
  hover_.clear();
  if (pointer_inside_) {
    for (int i : HitChain(px_, py_)) hover_.insert(previous_[i].id);
  }
}

uint64_t Ui::NextId(Kind kind) {
  uint64_t parent = stack_.empty() ? 0x6b69766fu : elements_[stack_.back()].id;
  uint64_t h;
  if (!pending_key_.empty()) {
    h = HashStr(Mix(parent, 0x4b), pending_key_);
  } else {
    int& n = stack_.empty() ? child_counts_.emplace_back(0) : child_counts_[stack_.back()];
    h = Mix(Mix(parent, static_cast<uint64_t>(kind) + 1), static_cast<uint64_t>(n));
    ++n;
  }
  return h;
}

void Ui::Key(std::string key) { pending_key_ = std::move(key); }

Interaction Ui::Open(Kind kind, const Style& style) {
  Element e;
  e.kind = kind;
  e.style = style;
  e.id = NextId(kind);
  e.key = std::move(pending_key_);
  pending_key_.clear();
  e.parent = stack_.empty() ? -1 : stack_.back();
  int index = static_cast<int>(elements_.size());
  if (e.parent >= 0) {
    std::vector<int>& siblings = elements_[e.parent].children;
    if (siblings.capacity() == 0 && spare_next_ < spare_children_.size()) {
      siblings = std::move(spare_children_[spare_next_++]);
    }
    siblings.push_back(index);
  }
  elements_.push_back(std::move(e));
  child_counts_.resize(elements_.size(), 0);
  stack_.push_back(index);
  current_ = index;

  Element& el = elements_[index];
  Slots& s = states_[el.id];
  s.seen = frame_;
  s.exits = el.style.exit.ms > 0;
  if (kind == Kind::Scroll) {
    auto& v = s.values["scroll"];
    el.scroll_y = v.has_value() ? std::any_cast<float>(v) : 0.f;
  }

  Interaction in;
  in.id = el.id;
  if (auto it = bounds_.find(el.id); it != bounds_.end()) in.bounds = it->second;
  in.hovered = hover_.contains(el.id);
  in.pressed = pressed_ == el.id;
  in.clicked = clicked_.contains(el.id);
  in.focused = focused_ == el.id;
  in.focus_visible = in.focused && focus_visible_;
  in.drag_over = drag_target_ != 0 && drag_target_ == el.id;
  if (down_at_ && !in.bounds.Empty()) in.pressed_outside = !in.bounds.Contains(down_at_->first, down_at_->second);
  if (focused_ != 0) {
    // Focus within: the focused element was built under this one last
    // frame. Its ancestors are looked up once a frame (and again only when
    // the focus moves within it): a search of the last tree for every
    // element built made any frame with a focused element quadratic.
    FocusChain& fc = focus_chain;
    if (fc.ui != this || fc.tree != previous_.data() || fc.size != previous_.size() || fc.frame != frame_ ||
        fc.focused != focused_) {
      fc.ids.clear();
      for (const Element& p : previous_) {
        if (p.id != focused_) continue;
        for (int a = p.parent; a >= 0; a = previous_[a].parent) fc.ids.push_back(previous_[a].id);
        break;
      }
      fc.ui = this;
      fc.tree = previous_.data();
      fc.size = previous_.size();
      fc.frame = frame_;
      fc.focused = focused_;
    }
    in.focus_within = in.focused || std::find(fc.ids.begin(), fc.ids.end(), el.id) != fc.ids.end();
  }
  return in;
}

void Ui::Close() {
  if (!stack_.empty()) {
    current_ = stack_.back();
    stack_.pop_back();
  }
}

void Ui::OpenLayer() {
  saved_stacks_.push_back(stack_);
  stack_.assign(1, 0);
}

void Ui::CloseLayer() {
  if (saved_stacks_.empty()) return;
  stack_ = std::move(saved_stacks_.back());
  saved_stacks_.pop_back();
}

Element& Ui::Current() { return elements_.at(static_cast<size_t>(current_)); }

Interaction Ui::Text(std::string text, const TextStyle& ts, const Style& style) {
  Interaction in = Open(Kind::Text, style);
  Element& e = Current();
  e.text = std::move(text);
  e.text_style = ts;
  Close();
  return in;
}

Interaction Ui::Rich(std::vector<Span> spans, const TextStyle& ts, const Style& style) {
  Interaction in = Open(Kind::Text, style);
  Element& e = Current();
  e.spans = std::move(spans);
  e.text_style = ts;
  Close();
  return in;
}

void Ui::Spacer(float grow) {
  Style s;
  s.grow = grow;
  Open(Kind::Spacer, s);
  Close();
}

Interaction Ui::AddIcon(std::shared_ptr<const Icon> icon, float size, Color tint, const Style& style) {
  Style s = style;
  if (std::isnan(s.width)) s.width = size;
  if (std::isnan(s.height)) s.height = size;
  s.shrink = 0;
  Interaction in = Open(Kind::Icon, s);
  Element& e = Current();
  e.icon = std::move(icon);
  e.icon_color = tint;
  Close();
  return in;
}

std::unordered_map<std::string, std::any>& Ui::SlotOf(uint64_t id) { return states_[id].values; }

Channel& Ui::ChannelOf(std::string_view name) {
  auto& chans = states_[Current().id].channels;
  std::string k(name);
  auto it = chans.find(k);
  if (it == chans.end()) it = chans.emplace(k, Channel()).first;
  return it->second;
}

double Ui::Animate(std::string_view name, double target, double ms, const CubicBezier& easing, bool opacity_only) {
  auto& chans = states_[Current().id].channels;
  std::string k(name);
  auto it = chans.find(k);
  if (it == chans.end()) {
    // A channel starts at its first target: nothing animates on first sight.
    it = chans.emplace(k, Channel(target)).first;
  }
  Channel& c = it->second;
  if (info_.reduced_motion && !opacity_only) ms = 0;
  c.To(target, ms, easing, info_.time_ms);
  double v = c.Advance(info_.time_ms);
  if (c.animating()) Animating(current_, name);
  return v;
}

double Ui::SpringTo(std::string_view name, double target, const SpringParams& p) {
  auto& chans = states_[Current().id].channels;
  std::string k(name);
  auto it = chans.find(k);
  if (it == chans.end()) it = chans.emplace(k, Channel(target)).first;
  Channel& c = it->second;
  if (info_.reduced_motion) {
    c.Jump(target);
    return target;
  }
  c.Spring(target, p, info_.time_ms);
  double v = c.Advance(info_.time_ms);
  if (c.animating()) Animating(current_, name);
  return v;
}

namespace {
struct ColorBlend {
  Color from, to;
  double start = 0, ms = 0;
  CubicBezier easing = CubicBezier::Linear();
  Color At(double now) const {
    if (ms <= 0 || now >= start + ms) return to;
    return MixOklab(from, to, easing.At((now - start) / ms));
  }
};
}  // namespace

Color Ui::Blend(int element, const std::string& name, Color target, double ms, const CubicBezier& easing) {
  std::any& a = states_[elements_[static_cast<size_t>(element)].id].values[name];
  if (!a.has_value()) a = ColorBlend{target, target, 0, 0, easing};
  ColorBlend& b = *std::any_cast<ColorBlend>(&a);
  double now = info_.time_ms;
  if (!(b.to == target)) {
    b.from = b.At(now);
    b.to = target;
    b.start = now;
    b.ms = ms;
    b.easing = easing;
  }
  Color c = b.At(now);
  if (b.ms > 0 && now < b.start + b.ms) Animating(element, name);
  return c;
}

Color Ui::AnimateColor(std::string_view name, Color target, double ms, const CubicBezier& easing) {
  Current();  // checks that there is one
  return Blend(current_, "color." + std::string(name), target, ms, easing);
}

void Ui::ApplyTransitions() {
  for (Element& e : elements_) {
    const Style& s = e.style;
    if (s.transition_ms <= 0) continue;
    CubicBezier ease(s.transition_ease[0], s.transition_ease[1], s.transition_ease[2], s.transition_ease[3]);
    double ms = info_.reduced_motion ? 0 : s.transition_ms;
    const int at = static_cast<int>(&e - elements_.data());
    e.style.background = Blend(at, "transition.background", s.background, ms, ease);
    e.style.border_color = Blend(at, "transition.border", s.border_color, ms, ease);
    if (e.kind == Kind::Text) e.text_style.color = Blend(at, "transition.text", e.text_style.color, ms, ease);
  }
}

bool Ui::KeyHeld(std::string_view key) const { return held_.contains(FoldKey(key)); }

bool Ui::KeyReleased(const Interaction& who, std::string_view key) const {
  if (who.id == 0 || who.id != focused_) return false;
  return std::find(released_.begin(), released_.end(), FoldKey(key)) != released_.end();
}

void Ui::JumpChannel(std::string_view name, double value) { ChannelOf(name).Jump(value); }

bool Ui::Matches(const InputEvent& e, const Accel& a) const { return e.key == a.key && e.mods == a.mods; }

bool Ui::Shortcut(std::string_view accel) {
  auto a = ParseAccel(accel);
  if (!a) return false;
  for (const InputEvent& e : keys_) {
    if (Matches(e, *a)) return true;
  }
  return false;
}

int Ui::ShortcutCount(std::string_view accel) const {
  auto a = ParseAccel(accel);
  if (!a) return 0;
  int n = 0;
  for (const InputEvent& e : keys_) n += Matches(e, *a) ? 1 : 0;
  return n;
}

bool Ui::FocusOnTextInput() const {
  if (focused_ == 0) return false;
  for (const Element& e : previous_) {
    // A text input dressed as a combobox (a search field, a combo field
    // with suggestions) still takes the typed text.
    if (e.id == focused_) return e.role == "textbox" || e.role == "combobox";
  }
  return false;
}

bool Ui::KeyPressed(const Interaction& who, std::string_view accel) {
  if (who.id == 0 || who.id != focused_) return false;
  return Shortcut(accel);
}

std::string Ui::TypedText(const Interaction& who) const {
  if (who.id == 0 || who.id != focused_) return {};
  return typed_;
}

void Ui::WipeEnteredText(const Interaction& who) {
  if (who.id == 0 || who.id != focused_) return;
  for (InputEvent& e : edits_) {
    if (e.type != InputEvent::Type::Text) continue;
    explicit_bzero(e.text.data(), e.text.size());
    e.text.clear();
  }
  explicit_bzero(typed_.data(), typed_.size());
  typed_.clear();
  for (InputEvent& e : pastes_) {
    if (e.target != who.id) continue;
    explicit_bzero(e.text.data(), e.text.size());
    e.text.clear();
  }
}

const std::vector<InputEvent>& Ui::EditEvents(const Interaction& who) const {
  static const std::vector<InputEvent> kNone;
  if (who.id == 0 || who.id != focused_) return kNone;
  return edits_;
}

std::optional<std::string> Ui::Pasted(const Interaction& who) const {
  if (who.id == 0) return std::nullopt;
  for (const InputEvent& e : pastes_) {
    if (e.target == who.id) return e.text;
  }
  return std::nullopt;
}

std::optional<DropData> Ui::DropTarget() {
  Element& e = Current();
  e.accepts_drop = true;
  if (dropped_ && dropped_->first == e.id) return dropped_->second;
  return std::nullopt;
}

void Ui::Focus(uint64_t id) {
  focused_ = id;
  focus_visible_ = true;
}

bool Ui::FocusedTakesTab() const {
  if (focused_ == 0) return false;
  for (const Element& e : previous_) {
    if (e.id == focused_) return e.takes_tab;
  }
  return false;
}

void Ui::MoveFocus(bool backward) {
  if (focus_order_.empty()) return;
  auto it = std::find(focus_order_.begin(), focus_order_.end(), focused_);
  long n = static_cast<long>(focus_order_.size());
  long at = it == focus_order_.end() ? -1 : it - focus_order_.begin();
  long next = backward ? (at <= 0 ? n - 1 : at - 1) : (at + 1) % n;
  focused_ = focus_order_[static_cast<size_t>(next)];
  focus_visible_ = true;
}

void Ui::ScrollIntoView() {
  if (current_ < 0) return;
  auto own = bounds_.find(elements_[current_].id);
  if (own == bounds_.end() || own->second.Empty()) return;
  for (int a = elements_[current_].parent; a >= 0; a = elements_[a].parent) {
    Element& s = elements_[a];
    if (s.kind != Kind::Scroll) continue;
    auto view = bounds_.find(s.id);
    if (view == bounds_.end() || view->second.Empty()) return;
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
    float top = r.y - v.y + was;
    // Measured against the offset as it will be drawn, the new one lies
    // on device pixels on the side that keeps the box inside: none of it
    // is cut by a part of one.
    const float shown = DrawnScrollOffset(s.scroll_y, std::numeric_limits<float>::infinity(), info_.scale);
    if (top < shown) {
      s.scroll_y = std::max(0.f, SnapOffsetDown(top, info_.scale));
    } else if (top + r.h > shown + v.h) {
      // Its bottom at the viewport's, or its top for a box taller.
      s.scroll_y = std::max(0.f, std::min(SnapOffsetUp(top + r.h - v.h, info_.scale), SnapOffsetDown(top, info_.scale)));
    }
    return;
  }
}

void Ui::RequestRedraw() {
  if (!redraw_requested_) redraw_cause_ = "redraw " + KeyedAt(current_);
  redraw_requested_ = true;
}

void Ui::RequestFrameAfter(double ms) {
  double at = info_.time_ms + std::max(0.0, ms);
  if (!frame_after_ || at < *frame_after_) {
    frame_after_cause_ = "after " + KeyedAt(current_) + " " + std::to_string(std::lround(std::max(0.0, ms))) + " ms";
  }
  frame_after_ = frame_after_ ? std::min(*frame_after_, at) : at;
}

std::string Ui::KeyedAt(int element) const {
  for (int i = element; i >= 0 && static_cast<size_t>(i) < elements_.size(); i = elements_[static_cast<size_t>(i)].parent) {
    if (!elements_[static_cast<size_t>(i)].key.empty()) return elements_[static_cast<size_t>(i)].key;
  }
  return "root";
}

void Ui::Animating(int element, std::string_view channel) {
  if (!animating_) animating_cause_ = "animation " + KeyedAt(element) + "/" + std::string(channel);
  animating_ = true;
}

std::optional<double> Ui::NextFrameAt() const { return next_frame_at_; }

void Ui::EndFrame() {
  while (!stack_.empty()) Close();
  ApplyTransitions();
  // Only a window with a keep_backdrop element (a small picture redrawn
  // sixty times a second over one that stands still) weighs whether its
  // boxes can stay: every other window lays out each frame as it always
  // did.
  keeper_ = -1;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].keep_backdrop && !elements_[i].hidden) {
      keeper_ = static_cast<int>(i);
      break;
    }
  }
  if (keeper_ < 0) layout_inputs_.reset();
  if (!elements_.empty() && !(keeper_ >= 0 && ReuseLayout())) {
    LayoutTree(elements_, 0, Rect{0, 0, info_.width, info_.height}, text_, info_.scale);
    ++layouts_;
  }
  ApplyLayoutMotion();
  for (const Element& e : elements_) {
    if (!e.redraw_on_width) continue;
    auto it = bounds_.find(e.id);
    if (it != bounds_.end() && it->second.w != e.rect.w && !redraw_requested_) {
      redraw_requested_ = true;
      redraw_cause_ = "redraw " + KeyedAt(static_cast<int>(&e - elements_.data())) + " width";
    }
  }
  // The places are written over last frame's entries, and only those of
  // elements not built now are dropped: emptied and filled again, the map
  // gave back and took a node for every element of every frame.
  focus_order_.clear();
  for (Element& e : elements_) {
    bounds_[e.id] = e.rect;
    if (e.focusable && !e.disabled && !e.hidden) focus_order_.push_back(e.id);
    if (e.kind == Kind::Scroll) states_[e.id].values["scroll"] = e.scroll_y;
  }
  std::erase_if(bounds_, [&](const auto& b) {
    auto it = states_.find(b.first);
    return it == states_.end() || it->second.seen != frame_;
  });
  if (focused_ != 0 && !bounds_.contains(focused_)) focused_ = 0;
  SettleLifetimes();
  ComputeDamage();
  // The blocks past the text cache's budget are freed in a frame that made
  // none (one showing new texts, a search's results, pays for those only).
  if (text_.made() == text_made_) text_.Trim();

  // A click, a key, typed text, a paste or a drop is read by the view while
  // it builds this frame, and what it changes (a toggle, an opened menu, a
  // filtered list) was decided after the elements showing the old state
  // were made. One more frame shows the outcome; that frame has no such
  // input, so it asks for nothing more.
  const bool acted = !clicked_.empty() || double_clicked_ != 0 || secondary_at_ || !keys_.empty() ||
                     !released_.empty() || !typed_.empty() || !pastes_.empty() || dropped_;
  std::optional<double> next;
  if (animating_ || redraw_requested_ || acted || !ghosts_.empty()) next = info_.time_ms + kFrameMs;
  if (frame_after_) next = next ? std::min(*next, *frame_after_) : *frame_after_;
  next_frame_at_ = next;
  next_frame_cause_ = !next                                 ? std::string()
                      : frame_after_ && *frame_after_ == *next ? frame_after_cause_
                      : animating_                           ? animating_cause_
                      : redraw_requested_                    ? redraw_cause_
                      : acted                                ? std::string("input")
                                                             : std::string("exit");

  if (auto path = dumped_ ? DumpPathFromEnv(dump_window_.number()) : std::nullopt) {
    // A dump that cannot be written is only a missing aid; the frame goes on.
    if (WriteDumpFile(*path, Dump())) dump_path_ = std::move(*path);
  }
}

namespace {
// An element's glide from its old place: the offset at `start`, shrinking
// to zero over `ms`.
struct Glide {
  float dx = 0, dy = 0;
  double start = 0, ms = 0;
  std::pair<float, float> At(double now) const {
    if (ms <= 0 || now >= start + ms) return {0.f, 0.f};
    float k = static_cast<float>(1 - EaseOutCubic((now - start) / ms));
    return {dx * k, dy * k};
  }
};
}  // namespace

bool Ui::ReuseLayout() {
  // What the layout reads: every field an element shows but its draw
  // hooks' key (a hook paints inside the box it was given), its place in
  // the tree and the window's size. A glide or a scroll container moves
  // boxes from state the tree does not show, so a tree with one is laid
  // out every frame.
  uint64_t h = HashPod(HashPod(HashPod(Mix(0, elements_.size()), info_.width), info_.height), info_.scale);
  bool reusable = previous_.size() == elements_.size();
  for (const Element& e : elements_) {
    if (e.kind == Kind::Scroll || e.scroll_thumb || e.style.layout_motion.ms > 0) reusable = false;
    PaintHash ph{Mix(Mix(Mix(h, static_cast<uint64_t>(e.parent + 1)), e.children.size()), e.hidden ? 1 : 2)};
    auto fields = [&ph](std::string_view name, const auto& v) {
      if (name != "paint_key") ph(name, v);
    };
    e.PaintFields(fields);
    e.style.LayoutFields(ph);
    h = ph.h;
  }
  const bool same = reusable && layout_inputs_ && h == *layout_inputs_;
  layout_inputs_ = h;
  if (!same) return false;
  for (size_t i = 0; i < elements_.size(); ++i) {
    Element& e = elements_[i];
    const Element& was = previous_[i];
    e.rect = was.rect;
    e.content_height = was.content_height;
    e.scroll_y = was.scroll_y;
    e.scroll_drawn = was.scroll_drawn;
    e.text_block = was.text_block;
  }
  return true;
}

void Ui::ApplyLayoutMotion() {
  // bounds_ still holds the previous frame's places here.
  double now = info_.time_ms;
  for (Element& e : elements_) {
    if (e.style.layout_motion.ms <= 0) continue;
    std::any& a = states_[e.id].values["ui.glide"];
    if (!a.has_value()) a = Glide{};
    Glide& g = *std::any_cast<Glide>(&a);
    auto [ox, oy] = g.At(now);
    auto prev = bounds_.find(e.id);
    if (prev != bounds_.end() && (prev->second.x != e.rect.x || prev->second.y != e.rect.y)) {
      if (info_.reduced_motion) {
        g = Glide{};
        ox = oy = 0;
      } else {
        // From where it is seen now (mid-glide included) to the new place.
        g = Glide{prev->second.x + ox - e.rect.x, prev->second.y + oy - e.rect.y, now, e.style.layout_motion.ms};
        ox = g.dx;
        oy = g.dy;
      }
    }
    if (ox != 0 || oy != 0) {
      e.style.transform.tx += ox;
      e.style.transform.ty += oy;
      Animating(static_cast<int>(&e - elements_.data()), "glide");
    }
  }
}

void Ui::SettleLifetimes() {
  // Elements that left this frame: an exit transition keeps their last
  // picture as a ghost until it has played.
  // Where each element of the last frame sat, worked out only once one of
  // them has left (most frames build the same elements again).
  std::unordered_map<uint64_t, int> prev_index;
  bool indexed = false;
  for (auto it = states_.begin(); it != states_.end();) {
    Slots& s = it->second;
    if (s.seen == frame_) {
      ++it;
      continue;
    }
    bool ghosted = std::any_of(ghosts_.begin(), ghosts_.end(), [&](const Ghost& g) { return g.id == it->first; });
    if (ghosted) {
      ++it;
      continue;
    }
    if (s.exits && !indexed) {
      for (size_t i = 0; i < previous_.size(); ++i) prev_index[previous_[i].id] = static_cast<int>(i);
      indexed = true;
    }
    auto pi = prev_index.find(it->first);
    if (s.exits && pi != prev_index.end() && s.seen + 1 == frame_) {
      Ghost g;
      g.id = it->first;
      g.start_ms = info_.time_ms;
      g.exit = previous_[pi->second].style.exit;
      // Copy the subtree with indices renumbered from 0.
      std::vector<int> order{pi->second};
      std::unordered_map<int, int> remap;
      for (size_t k = 0; k < order.size(); ++k) {
        remap[order[k]] = static_cast<int>(k);
        for (int c : previous_[order[k]].children) order.push_back(c);
      }
      for (int old : order) {
        Element e = previous_[old];
        for (int& c : e.children) c = remap[c];
        e.parent = e.parent >= 0 && remap.contains(e.parent) ? remap[e.parent] : -1;
        g.tree.push_back(std::move(e));
      }
      ghosts_.push_back(std::move(g));
      ++it;
      continue;
    }
    it = states_.erase(it);
  }
  // Ghosts that have played out drop their state.
  for (auto g = ghosts_.begin(); g != ghosts_.end();) {
    double ms = info_.reduced_motion ? 0 : g->exit.ms;
    if (info_.time_ms - g->start_ms >= ms || states_[g->id].seen == frame_) {
      if (states_[g->id].seen != frame_) states_.erase(g->id);
      g = ghosts_.erase(g);
    } else {
      ++g;
    }
  }
}

namespace {

float Area(const Rect& r) { return r.Empty() ? 0 : r.w * r.h; }

// The damage rectangles, in the order they were found, as the few areas a
// frame repaints: each joins an area it touches (within 8 pixels) when the
// joined box costs little more than the two apart (a scroll thumb's thin
// column beside a pinned header's wide strip stays two areas, not the box
// around both). At most eight areas are kept: past that the two whose box
// adds the fewest pixels join, so a page whose texts change here and there
// (another device's detail: its name, its paths, a date) repaints those
// few places rather than the box around all of them.
std::vector<Rect> MergeDamage(const std::vector<Rect>& rects, const Rect& window) {
  constexpr size_t kMaxAreas = 8;
  std::vector<Rect> areas;
  auto join_cheapest = [&] {
    size_t bi = 0, bj = 1;
    float best = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < areas.size(); ++i) {
      for (size_t j = i + 1; j < areas.size(); ++j) {
        float added = Area(areas[i].Union(areas[j])) - Area(areas[i]) - Area(areas[j]);
        if (added < best) {
          best = added;
          bi = i;
          bj = j;
        }
      }
    }
    areas[bi] = areas[bi].Union(areas[bj]);
    areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(bj));
  };
  for (Rect r : rects) {
    r = r.Intersect(window);
    if (r.Empty()) continue;
    bool merged = false;
    for (Rect& a : areas) {
      Rect grown{a.x - 8, a.y - 8, a.w + 16, a.h + 16};
      if (!grown.Intersect(r).Empty() && Area(a.Union(r)) <= 1.25f * (Area(a) + Area(r)) + 1024) {
        a = a.Union(r);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    areas.push_back(r);
    if (areas.size() > kMaxAreas) join_cheapest();
  }
  return areas;
}

}  // namespace

namespace {

bool PaintsNothingOfItsOwn(const Element& e) {
  const Style& s = e.style;
  return (e.kind == Kind::Box || e.kind == Kind::Scroll || e.kind == Kind::Spacer) && s.background.a == 0 &&
         !s.gradient && (s.border_width <= 0 || s.border_color.a == 0) && s.shadows.empty() && s.blur <= 0 &&
         s.transform.Identity() && !e.draw && !e.draw_over && !e.focusable;
}

}  // namespace

void Ui::PaintedNow(PaintedMap& now) {
  struct Walk {
    const std::vector<Element>& t;
    PaintedMap& out;
    std::vector<PaintedMap::node_type>* spare = nullptr;
    // An id built twice in a frame keeps the picture of the last built.
    void Put(uint64_t id, const Painted& p) {
      if (spare == nullptr || spare->empty()) {
        out[id] = p;
        return;
      }
      PaintedMap::node_type node = std::move(spare->back());
      spare->pop_back();
      node.key() = id;
      node.mapped() = p;
      auto put = out.insert(std::move(node));
      if (!put.inserted) {
        put.position->second = p;
        spare->push_back(std::move(put.node));
      }
    }
    void Go(int i, uint64_t inherited, Rect clip, uint64_t scroller, float scroll_y) {
      const Element& e = t[i];
      if (e.hidden) return;
      const Style& s = e.style;
      // The box relative to the scroll container's content, so a scroll
      // that only moves an element's pixels does not count as a change.
      Rect rel = e.rect;
      rel.y += scroll_y;
      PaintHash ph{HashPod(inherited, rel)};
      e.PaintFields(ph);
      uint64_t h = ph.h;
      // A draw hook's picture is known only by its element: one that comes
      // is never taken for one that left (see ChangedDamage).
      if (e.draw || e.draw_over) h = Mix(h, e.id);
      float o = PaintOverhang(e);
      Rect vis{e.rect.x - o, e.rect.y - o, e.rect.w + 2 * o, e.rect.h + 2 * o};
      if (e.kind == Kind::Text && e.text_block) {
        // A text taller or wider than its box is drawn past it, unclipped.
        float bw = s.border_width;
        // Its shadow reaches as far past the glyphs as the overhang says.
        float so = e.text_style.shadow ? TextShadowReach(*e.text_style.shadow) : 0;
        vis = vis.Union(Rect{e.rect.x + bw + s.padding.left - 1 - so, e.rect.y + bw + s.padding.top - 1 - so,
                             e.text_block->width() + 2 + 2 * so, e.text_block->height() + 2 + 2 * so});
      }
      if (!s.transform.Identity()) {
        // A transformed element may cover more than its box: a generous box
        // keeps the damage honest without tracking the exact quad.
        float grow = std::max(e.rect.w, e.rect.h) * (std::max(1.f, s.transform.scale) - 1 + 0.5f);
        vis = Rect{vis.x + s.transform.tx - grow, vis.y + s.transform.ty - grow, vis.w + 2 * grow, vis.h + 2 * grow};
      }
      // A box that draws nothing of its own (no fill, border, shadow, hook
      // or focus ring; not blurred or transformed, which would move or
      // spread its children's pixels past their own boxes) changes no pixel
      // when it comes, goes or changes: its children's pictures say what
      // moved. A pane keyed by what it shows (another device's detail) is
      // then repainted where its contents differ, not as one whole box.
      if (PaintsNothingOfItsOwn(e)) vis = Rect{e.rect.x, e.rect.y, 0, 0};
      vis = vis.Intersect(clip);
      Put(e.id, Painted{h, vis, scroller});
      // What children inherit: the parent's opacity, transform and clip.
      uint64_t inh = HashPod(HashPod(HashPod(inherited, s.opacity), s.blur), s.transform);
      Rect cclip = clip;
      if (s.clip || e.kind == Kind::Scroll) {
        cclip = clip.Intersect(e.rect);
        inh = HashPod(inh, Rect{e.rect.x, e.rect.y + scroll_y, e.rect.w, e.rect.h});
      }
      uint64_t sc = scroller;
      float sy = scroll_y;
      if (e.kind == Kind::Scroll) {
        sc = e.id;
        sy = e.scroll_drawn;
        inh = Mix(inh, e.id);
      }
      for (int c : e.children) Go(c, inh, cclip, sc, sy);
    }
  };

  Rect window{0, 0, info_.width, info_.height};
  if (!elements_.empty()) Walk{elements_, now, &spare_painted_}.Go(0, 0, window, 0, 0);
  // The focus ring is part of the focused element's picture, and is drawn
  // around its box, as far out as its offset and the theme's width reach.
  if (auto it = now.find(focused_); it != now.end()) {
    Painted& p = it->second;
    p.sig = Mix(p.sig, focus_visible_ ? 2 : 1);
    p.sig = PaintHash{p.sig}.Of(theme_.focus_ring_width);
    auto e = std::find_if(elements_.begin(), elements_.end(), [&](const Element& x) { return x.id == focused_; });
    if (focus_visible_ && e != elements_.end() && e->focus_ring) {
      float o = std::max(0.f, e->focus_ring_offset) + theme_.focus_ring_width + 1;
      p.visual = p.visual.Union(Rect{e->rect.x - o, e->rect.y - o, e->rect.w + 2 * o, e->rect.h + 2 * o});
    }
  }
  for (const Ghost& g : ghosts_) {
    PaintedMap gp;
    Walk{g.tree, gp}.Go(0, Mix(0x67686f7374ull, static_cast<uint64_t>(info_.time_ms * 1000)), window, 0, 0);
    // A ghost that blurs as it leaves spreads past its boxes.
    float spread = 3 * g.exit.blur;
    for (auto& [id, p] : gp) {
      p.visual = Rect{p.visual.x - spread, p.visual.y - spread, p.visual.w + 2 * spread, p.visual.h + 2 * spread};
      now[Mix(id, 0x67)] = p;
    }
  }
}

std::unordered_map<uint64_t, float> Ui::MovedScrollers() {
  std::unordered_map<uint64_t, float> moved;
  std::unordered_map<uint64_t, float> seen;
  for (const Element& e : elements_) {
    if (e.kind != Kind::Scroll) continue;
    // What moved is what was drawn: an offset that changed within a
    // device pixel moved nothing.
    seen[e.id] = e.scroll_drawn;
    if (auto it = scroll_seen_.find(e.id); it != scroll_seen_.end() && it->second != e.scroll_drawn) {
      moved[e.id] = it->second - e.scroll_drawn;
    }
  }
  scroll_seen_ = std::move(seen);
  return moved;
}

void Ui::ScrollDamage(const std::unordered_map<uint64_t, float>& moved, const PaintedMap& now,
                      std::vector<Rect>& out) {
  Rect window{0, 0, info_.width, info_.height};
  if (moved.size() != 1) {
    for (auto& [id, dy] : moved) {
      for (const Element& e : elements_) {
        if (e.id == id) out.push_back(e.rect.Intersect(window));
      }
    }
    return;
  }
  // One scroll container whose offset changed: its pixels move, and only
  // the strip it uncovers is painted (unless it sits in another scroller,
  // moved by more than its height or by a part of a device pixel).
  uint64_t sid = moved.begin()->first;
  float dy = moved.begin()->second;
  const Element* sc = nullptr;
  for (const Element& e : elements_) {
    if (e.id == sid) sc = &e;
  }
  Rect area = sc->rect.Intersect(window);
  bool nested = false;
  if (auto it = now.find(sid); it != now.end()) nested = it->second.scroller != 0;
  // Pixels move by whole device pixels only: shifted by a rounded amount
  // they would leave every kept row that part of a pixel off from where
  // the content now draws it, until something repaints it. Content is
  // drawn at offsets on device pixels, so a move is whole, except where a
  // float cannot hold such an offset (deep in a long text at a scale like
  // 1.25): that one repaints.
  const double device_dy = static_cast<double>(dy) * info_.scale;
  const bool whole_pixels = std::fabs(device_dy - std::round(device_dy)) < 1e-3;
  if (!nested && whole_pixels && std::fabs(dy) < area.h) {
    scroll_move_ = ScrollMove{area, dy};
    out.push_back(dy < 0 ? Rect{area.x, area.bottom() + dy, area.w, -dy} : Rect{area.x, area.y, area.w, dy});
    // The move carries every picture in the area, also those that are not
    // the container's content: an element over it (a floating button, a
    // ghost fading out) or under it and seen through it. Such a picture is
    // painted again where it was and where its copy went. The container
    // and its ancestors lie behind the content as fills the move keeps.
    const size_t at = static_cast<size_t>(sc - elements_.data());
    std::unordered_set<uint64_t> moving = {sid}, behind = {sid};
    for (size_t j = at + 1; j < elements_.size() && elements_[j].parent >= static_cast<int>(at); ++j) {
      if (elements_[j].kind == Kind::Scroll) moving.insert(elements_[j].id);
    }
    for (int a = sc->parent; a >= 0; a = elements_[a].parent) behind.insert(elements_[a].id);
    for (const auto& [id, p] : painted_) {
      if (moving.contains(p.scroller) || behind.contains(id)) continue;
      const Rect was = p.visual.Intersect(area);
      if (was.Empty()) continue;
      out.push_back(was);
      out.push_back(Rect{p.visual.x, p.visual.y + dy, p.visual.w, p.visual.h}.Intersect(area));
    }
  } else {
    out.push_back(area);
  }
}

void Ui::ChangedDamage(const PaintedMap& now, uint64_t shifted, std::vector<Rect>& out) const {
  // In the scroller whose pixels moved, the old pictures moved with them.
  float shift = scroll_move_ ? scroll_move_->dy : 0;
  auto old_visual = [&](const Painted& p) {
    Rect r = p.visual;
    if (shifted != 0 && p.scroller == shifted) {
      r.y += shift;
      r = r.Intersect(scroll_move_->area);
    }
    return r;
  };
  // Pictures that left, by signature: an element that comes with the very
  // picture one of them had, in the same place, repaints nothing (a card
  // keyed by the device it shows, when another device is picked: its
  // texts differ and say so themselves, its frame does not).
  std::unordered_multimap<uint64_t, const Painted*> gone;
  for (auto& [id, p] : painted_) {
    if (!now.contains(id)) gone.emplace(p.sig, &p);
  }
  auto same_as_gone = [&](const Painted& p) {
    auto [lo, hi] = gone.equal_range(p.sig);
    for (auto g = lo; g != hi; ++g) {
      if (g->second->scroller == p.scroller && g->second->visual == p.visual &&
          (p.scroller == 0 || p.scroller != shifted)) {
        gone.erase(g);
        return true;
      }
    }
    return false;
  };
  for (auto& [id, p] : now) {
    auto it = painted_.find(id);
    if (it == painted_.end()) {
      if (!same_as_gone(p)) out.push_back(p.visual);
    } else if (it->second.sig != p.sig) {
      out.push_back(p.visual);
      out.push_back(old_visual(it->second));
    } else if (p.scroller == 0 || p.scroller != shifted) {
      if (!(it->second.visual == p.visual)) {
        out.push_back(p.visual);
        out.push_back(old_visual(it->second));
      }
    }
  }
  for (auto& [sig, p] : gone) out.push_back(old_visual(*p));
}

void Ui::ComputeDamage() {
  PaintedMap& now = painting_;
  PaintedNow(now);
  scroll_move_.reset();
  bool full = info_.width != last_w_ || info_.height != last_h_ || info_.scale != last_scale_;
  last_w_ = info_.width;
  last_h_ = info_.height;
  last_scale_ = info_.scale;
  std::unordered_map<uint64_t, float> moved = MovedScrollers();
  Rect window{0, 0, info_.width, info_.height};
  std::vector<Rect> areas = {window};
  if (!full) {
    std::vector<Rect> rects;
    ScrollDamage(moved, now, rects);
    ChangedDamage(now, scroll_move_ ? moved.begin()->first : 0, rects);
    // The rects come in the maps' order, which hangs on what the maps held
    // before; merged in an order of their own, the same two frames give
    // the same areas however long the window has drawn.
    std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) {
      return std::tie(a.y, a.x, a.h, a.w) < std::tie(b.y, b.x, b.h, b.w);
    });
    areas = MergeDamage(rects, window);
  }
  // Whole device pixels, so a partial repaint never blends an edge twice
  // (at a scale like 1.5 a whole logical pixel is not one).
  const double s = info_.scale > 0 ? info_.scale : 1;
  auto down = [s](float v) { return static_cast<float>(std::floor(v * s) / s); };
  auto up = [s](float v) { return static_cast<float>(std::ceil(v * s) / s); };
  Rect box;
  for (Rect& a : areas) {
    float x0 = down(a.x), y0 = down(a.y);
    a = Rect{x0, y0, up(a.right()) - x0, up(a.bottom()) - y0}.Intersect(window);
    box = box.Union(a);
  }
  damage_areas_ = std::move(areas);
  damage_ = box;
  painted_.swap(now);
  // The frame before last's pictures: their nodes serve the next frame.
  while (!now.empty()) spare_painted_.push_back(now.extract(now.begin()));
}

void Ui::Paint(cairo_t* cr, double scale, PaintCache& cache, const Rect& clip, Color clear) {
  PaintAreas(cr, scale, cache, {clip}, clear);
}

namespace {
// The box the damage gives an element: its own, with the edge its
// antialiasing and shadows reach.
Rect BackdropBox(const Element& e) {
  const float o = PaintOverhang(e);
  return Rect{e.rect.x - o, e.rect.y - o, e.rect.w + 2 * o, e.rect.h + 2 * o};
}
}  // namespace

struct Ui::Backdrop {
  cairo_surface_t* pixels = nullptr;
  int x = 0, y = 0, w = 0, h = 0;  // device pixels
  uint64_t behind = 0;             // what the pixels were painted from
  bool valid = false;
  uint64_t reused = 0;
  // This pass: the element, and whether it takes or uses the pixels.
  int at = -1;
  bool skip = false, capture = false;
  Backdrop() = default;
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;
  ~Backdrop() {
    if (pixels) cairo_surface_destroy(pixels);
  }
};

uint64_t Ui::backdrops_reused() const { return backdrop_ ? backdrop_->reused : 0; }

int Ui::BackdropElement(double scale, Color clear, uint64_t* behind) const {
  const int at = keeper_;
  if (at < 0 || !ghosts_.empty()) return -1;
  const Element& e = elements_[at];
  if (!e.style.transform.Identity()) return -1;
  // Only plain ancestors: a group, a transform, a clip or a z order would
  // paint what lies behind the element on another road than a copy.
  for (int a = e.parent; a >= 0; a = elements_[a].parent) {
    const Element& an = elements_[a];
    const Style& s = an.style;
    if (an.hidden || !s.transform.Identity() || s.opacity < 1 || s.blur * scale >= 0.5 || s.clip ||
        an.kind == Kind::Scroll) {
      return -1;
    }
    for (int c : an.children) {
      if (elements_[c].style.z != 0) return -1;
    }
  }
  // What is painted before it over its box: its ancestors and every
  // earlier element whose picture reaches into the box.
  const Rect box = BackdropBox(e);
  uint64_t h = HashPod(HashPod(Mix(0, static_cast<uint64_t>(at)), scale), box);
  h = HashColor(h, clear);
  std::vector<bool> ancestor(elements_.size(), false);
  for (int a = e.parent; a >= 0; a = elements_[a].parent) ancestor[a] = true;
  for (int j = 0; j < at; ++j) {
    auto it = painted_.find(elements_[j].id);
    if (it == painted_.end()) continue;  // paints nothing
    if (ancestor[j] || !it->second.visual.Intersect(box).Empty()) h = Mix(Mix(h, j), it->second.sig);
  }
  *behind = h;
  return at;
}

void Ui::PaintBackdrop(Painter& p, int i) const {
  Backdrop& b = *backdrop_;
  cairo_t* cr = p.cairo();
  if (b.capture && i == b.at) {
    cairo_surface_t* target = cairo_get_group_target(cr);
    if (!b.pixels || cairo_image_surface_get_width(b.pixels) != b.w || cairo_image_surface_get_height(b.pixels) != b.h) {
      if (b.pixels) cairo_surface_destroy(b.pixels);
      b.pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.w, b.h);
    }
    cairo_surface_flush(target);
    cairo_t* c = cairo_create(b.pixels);
    cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(c, target, -b.x, -b.y);
    cairo_paint(c);
    cairo_destroy(c);
    b.valid = cairo_surface_status(b.pixels) == CAIRO_STATUS_SUCCESS;
    b.capture = false;
  } else if (b.skip && i == b.at) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, b.pixels, b.x, b.y);
    cairo_paint(cr);
    cairo_restore(cr);
    b.skip = false;
    ++b.reused;
  }
}

void Ui::PaintAreas(cairo_t* cr, double scale, PaintCache& cache, const std::vector<Rect>& areas, Color clear) {
  // One area at a time: Cairo composites through a clip of several boxes
  // on another road than through one box, and that road rounds the
  // coverage of antialiased edges differently, so a partial repaint of two
  // areas at once left pixels a unit away from what a whole repaint draws.
  // An area painted after one it overlaps paints the overlap again whole.
  if (areas.size() > 1) {
    for (const Rect& a : areas) PaintAreas(cr, scale, cache, {a}, clear);
    return;
  }
  if (areas.empty() || areas[0].Empty()) return;
  const Rect clip = areas[0];
  cairo_save(cr);
  cairo_scale(cr, scale, scale);
  cairo_new_path(cr);
  cairo_rectangle(cr, clip.x, clip.y, clip.w, clip.h);
  cairo_clip(cr);
  uint64_t behind = 0;
  const int at = BackdropElement(scale, clear, &behind);
  if (at >= 0) {
    if (!backdrop_) backdrop_ = std::make_shared<Backdrop>();
    Backdrop& b = *backdrop_;
    const Rect r = BackdropBox(elements_[at]);
    const int x0 = static_cast<int>(std::floor(r.x * scale)), y0 = static_cast<int>(std::floor(r.y * scale));
    const int x1 = static_cast<int>(std::ceil(r.right() * scale)), y1 = static_cast<int>(std::ceil(r.bottom() * scale));
    const bool same = b.valid && b.behind == behind && b.x == x0 && b.y == y0 && b.w == x1 - x0 && b.h == y1 - y0;
    const bool inside = clip.x * scale >= x0 && clip.y * scale >= y0 && clip.right() * scale <= x1 &&
                        clip.bottom() * scale <= y1;
    const bool covers = clip.x * scale <= x0 && clip.y * scale <= y0 && clip.right() * scale >= x1 &&
                        clip.bottom() * scale >= y1;
    b.at = at;
    b.skip = same && inside;
    b.capture = !b.skip && covers && x1 > x0 && y1 > y0;
    if (b.capture) {
      b.valid = false;
      b.behind = behind;
      b.x = x0;
      b.y = y0;
      b.w = x1 - x0;
      b.h = y1 - y0;
    }
  } else if (backdrop_) {
    backdrop_->at = -1;
    backdrop_->skip = backdrop_->capture = false;
  }
  // Kept pixels to restore cover the whole area: no clearing under them.
  if (!backdrop_ || !backdrop_->skip) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, clear.r / 255.0, clear.g / 255.0, clear.b / 255.0, clear.a / 255.0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  Painter p(cr, scale, cache);
  if (!elements_.empty()) PaintElement(p, elements_, 0, clip);
  if (backdrop_) backdrop_->skip = backdrop_->capture = false;
  for (const Ghost& g : ghosts_) {
    double ms = g.exit.ms > 0 ? g.exit.ms : 1;
    double t = std::clamp((info_.time_ms - g.start_ms) / ms, 0.0, 1.0);
    double k = EaseOutCubic(t);
    const Rect& r = g.tree[0].rect;
    cairo_save(cr);
    cairo_translate(cr, 0, g.exit.dy * k);
    double sc = 1 + (g.exit.scale - 1) * k;
    cairo_translate(cr, r.x + r.w / 2, r.y + r.h / 2);
    cairo_scale(cr, sc, sc);
    cairo_translate(cr, -(r.x + r.w / 2), -(r.y + r.h / 2));
    cairo_push_group(cr);
    PaintElement(p, g.tree, 0, Rect{-1e6f, -1e6f, 2e6f, 2e6f});
    cairo_pattern_t* pic = cairo_pop_group(cr);
    if (g.exit.blur > 0) {
      cairo_surface_t* surface = nullptr;
      if (cairo_pattern_get_surface(pic, &surface) == CAIRO_STATUS_SUCCESS) BlurImage(surface, g.exit.blur * k * scale);
    }
    cairo_set_source(cr, pic);
    cairo_paint_with_alpha(cr, 1 - k);
    cairo_pattern_destroy(pic);
    cairo_restore(cr);
  }
  cairo_restore(cr);
}

Rect Ui::SubtreeBounds(const std::vector<Element>& tree, int i) const {
  const Element& e = tree[i];
  float o = PaintOverhang(e);
  Rect r{e.rect.x - o, e.rect.y - o, e.rect.w + 2 * o, e.rect.h + 2 * o};
  if (!e.style.transform.Identity()) {
    float g = std::max(e.rect.w, e.rect.h) * std::max(1.f, e.style.transform.scale) + std::fabs(e.style.transform.tx) +
              std::fabs(e.style.transform.ty);
    r = Rect{r.x - g, r.y - g, r.w + 2 * g, r.h + 2 * g};
  }
  if (e.style.clip || e.kind == Kind::Scroll) return r;
  for (int c : e.children) r = r.Union(SubtreeBounds(tree, c));
  return r;
}

namespace {

// An element's opaque fill paints over its own shadow at once: the part it
// covers whole (clear of the rounded corners and of the fill's blended
// edge pixel), most of a large card's pixels, is clipped out of the shadow
// on whole device pixels, which Cairo keeps as boxes on its fast path.
// Saves the context when it clips (the caller restores it).
bool ClipOutCoveredMiddle(cairo_t* cr, const Element& e) {
  const Style& s = e.style;
  if (s.gradient || s.background.a != 255) return false;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) return false;
  const float in = std::max({s.radius.tl, s.radius.tr, s.radius.br, s.radius.bl}) + 1;
  double x0 = e.rect.x + in, y0 = e.rect.y + in, x1 = e.rect.right() - in, y1 = e.rect.bottom() - in;
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  x0 = std::ceil(x0), y0 = std::ceil(y0), x1 = std::floor(x1), y1 = std::floor(y1);
  if (x1 - x0 < 8 || y1 - y0 < 8) return false;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, -1e6, -1e6, 2e6, 2e6);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_matrix(cr, &m);
  return true;
}

}  // namespace

namespace {
// Whether an element's edge pictures can reach `clip`: its border and
// inset shadows lie within `reach` of its edges and inside the squares of
// its rounded corners, antialiasing a pixel further.
bool EdgesReach(const Element& e, const Rect& clip) {
  const Style& s = e.style;
  float reach = s.border_width;
  for (const Shadow& sh : s.shadows) {
    if (sh.inset) reach = std::max(reach, std::abs(sh.x) + std::abs(sh.y) + std::max(0.f, sh.spread));
  }
  reach += 1;
  const Rect& r = e.rect;
  const Rect inner{r.x + reach, r.y + reach, r.w - 2 * reach, r.h - 2 * reach};
  if (!(inner.w > 0 && inner.h > 0 && clip.x >= inner.x && clip.y >= inner.y && clip.right() <= inner.right() &&
        clip.bottom() <= inner.bottom())) {
    return true;
  }
  auto corner = [&](float radius, float x, float y) {
    return radius > 0 && !clip.Intersect(Rect{x, y, radius + reach, radius + reach}).Empty();
  };
  const Corners& k = s.radius;
  return corner(k.tl, r.x, r.y) || corner(k.tr, r.right() - k.tr - reach, r.y) ||
         corner(k.br, r.right() - k.br - reach, r.bottom() - k.br - reach) ||
         corner(k.bl, r.x, r.bottom() - k.bl - reach);
}
}  // namespace

void Ui::PaintElement(Painter& p, const std::vector<Element>& tree, int i, const Rect& clip) const {
  const Element& e = tree[i];
  if (e.hidden || e.style.opacity <= 0) return;
  // Behind the keep_backdrop element: its kept pixels stand for every
  // earlier picture over its box, so only its ancestors are walked (for
  // what they paint above it).
  bool kept = false;
  if (backdrop_ && backdrop_->at >= 0 && &tree == &elements_ && (backdrop_->skip || backdrop_->capture)) {
    if (i == backdrop_->at) {
      PaintBackdrop(p, i);
    } else if (backdrop_->skip) {
      bool ancestor = false;
      for (int a = elements_[backdrop_->at].parent; a >= 0 && !ancestor; a = elements_[a].parent) ancestor = a == i;
      if (!ancestor) return;
      kept = true;
    }
  }
  const Style& s = e.style;
  cairo_t* cr = p.cairo();
  float o = PaintOverhang(e);
  Rect vis{e.rect.x - o, e.rect.y - o, e.rect.w + 2 * o, e.rect.h + 2 * o};
  bool transformed = !s.transform.Identity();
  bool own_visible = transformed || !vis.Intersect(clip).Empty();
  if (!own_visible && (s.clip || e.kind == Kind::Scroll)) return;
  // A blur under half a device pixel shows nothing: no group for it.
  bool blurred = s.blur * p.scale() >= 0.5;
  bool group = s.opacity < 1 || blurred;
  // An element that paints nothing here and makes no group changes no
  // state its children see: they save and restore their own. Most of a
  // small repaint's elements are such (a wheel step repaints a strip of a
  // window of some hundred elements), and a save copies the whole state.
  const bool saves = own_visible || group;
  if (saves) cairo_save(cr);
  if (transformed) {
    const Transform& t = s.transform;
    double ox = e.rect.x + e.rect.w * t.origin_x, oy = e.rect.y + e.rect.h * t.origin_y;
    cairo_translate(cr, ox + t.tx, oy + t.ty);
    if (t.rotate != 0) cairo_rotate(cr, t.rotate * 3.14159265358979323846 / 180);
    if (t.scale != 1) cairo_scale(cr, t.scale, t.scale);
    cairo_translate(cr, -ox, -oy);
  }
  if (group) {
    // A group surface is as large as the clip: bound it to the element's
    // picture so a faded control does not clear a window-sized buffer.
    Rect sub = vis;
    for (int c : e.children) {
      const Element& ch = tree[c];
      float co = PaintOverhang(ch);
      sub = sub.Union(Rect{ch.rect.x - co, ch.rect.y - co, ch.rect.w + 2 * co, ch.rect.h + 2 * co});
    }
    if (!e.children.empty() && !transformed) sub = sub.Union(SubtreeBounds(tree, i));
    cairo_rectangle(cr, sub.x, sub.y, sub.w, sub.h);
    cairo_clip(cr);
    cairo_push_group(cr);
  }

  if (own_visible && !kept) {
    const bool outer = std::any_of(s.shadows.begin(), s.shadows.end(), [](const Shadow& sh) { return !sh.inset; });
    const bool holed = outer && ClipOutCoveredMiddle(cr, e);
    for (const Shadow& sh : s.shadows) {
      if (!sh.inset) p.Shadow(e.rect, s.radius, sh);
    }
    if (holed) cairo_restore(cr);
    if (s.gradient) {
      p.FillGradient(e.rect, s.radius, *s.gradient);
    } else {
      p.FillRect(e.rect, s.radius, s.background);
    }
    if (e.draw) e.draw(p, e.rect);
    if (e.kind == Kind::Text && e.text_block) {
      float bw = s.border_width;
      float tx = e.rect.x + bw + s.padding.left, ty = e.rect.y + bw + s.padding.top;
      if (e.text_style.shadow) p.TextShadow(*e.text_block, tx, ty, *e.text_style.shadow);
      p.Text(*e.text_block, tx, ty, e.text_style.color);
    } else if (e.kind == Kind::Icon && e.icon) {
      p.DrawIcon(*e.icon, e.rect, e.icon_color);
    } else if (e.kind == Kind::Image && e.image) {
      p.DrawImage(static_cast<cairo_surface_t*>(e.image.get()), e.rect, e.image_contain);
    }
  }
  Rect cclip = clip;
  bool clips = s.clip || e.kind == Kind::Scroll;
  bool rounded = clips && s.radius.Any();
  if (clips) {
    // A plain rectangle clip for every child; the rounded one only for
    // children that reach into a rounded corner (rounded clips make Cairo
    // mask every operation under them).
    cairo_save(cr);
    p.Clip(e.rect, Corners{});
    cclip = clip.Intersect(e.rect);
    if (transformed) cclip = clip;
  }
  // Only what this repaint reaches of the child counts: away from the
  // corners the rounded clip and the plain one keep the same pixels.
  auto touches_corner = [&](int c) {
    Rect b = SubtreeBounds(tree, c).Intersect(Rect{cclip.x - 1, cclip.y - 1, cclip.w + 2, cclip.h + 2});
    const Rect& r = e.rect;
    const Corners& k = s.radius;
    return (k.tl > 0 && !b.Intersect(Rect{r.x, r.y, k.tl, k.tl}).Empty()) ||
           (k.tr > 0 && !b.Intersect(Rect{r.right() - k.tr, r.y, k.tr, k.tr}).Empty()) ||
           (k.br > 0 && !b.Intersect(Rect{r.right() - k.br, r.bottom() - k.br, k.br, k.br}).Empty()) ||
           (k.bl > 0 && !b.Intersect(Rect{r.x, r.bottom() - k.bl, k.bl, k.bl}).Empty());
  };
  auto paint_child = [&](int c) {
    if (rounded && touches_corner(c)) {
      cairo_save(cr);
      p.Clip(e.rect, s.radius);
      PaintElement(p, tree, c, cclip);
      cairo_restore(cr);
    } else {
      PaintElement(p, tree, c, cclip);
    }
  };
  if (!e.children.empty()) {
    bool any_z = false;
    for (int c : e.children) any_z = any_z || tree[c].style.z != 0;
    if (any_z) {
      std::vector<int> kids = e.children;
      std::stable_sort(kids.begin(), kids.end(), [&](int a, int b) { return tree[a].style.z < tree[b].style.z; });
      for (int c : kids) paint_child(c);
    } else {
      for (int c : e.children) paint_child(c);
    }
  }
  if (clips) cairo_restore(cr);
  // Over the kept pixels only the area around the keep_backdrop element
  // is painted: an ancestor's edges far from it are left out.
  if (own_visible && (!kept || EdgesReach(e, clip))) {
    for (const Shadow& sh : s.shadows) {
      if (sh.inset) p.Shadow(e.rect, s.radius, sh);
    }
    p.StrokeInside(e.rect, s.radius, s.border_width, s.border_color);
  }
  if (own_visible) {
    if (e.draw_over) e.draw_over(p, e.rect);
    if (e.focus_ring && focus_visible_ && e.id == focused_) {
      p.FocusRing(e.rect, e.focus_ring_custom_radius ? e.focus_ring_radius : s.radius, e.focus_ring_color,
                  e.focus_ring_offset, theme_.focus_ring_width);
    }
  }
  if (group) {
    cairo_pattern_t* pic = cairo_pop_group(cr);
    if (blurred) {
      cairo_surface_t* surface = nullptr;
      if (cairo_pattern_get_surface(pic, &surface) == CAIRO_STATUS_SUCCESS) BlurImage(surface, s.blur * p.scale());
    }
    cairo_set_source(cr, pic);
    cairo_paint_with_alpha(cr, s.opacity);
    cairo_pattern_destroy(pic);
  }
  if (saves) cairo_restore(cr);
}

const Element* Ui::Find(std::string_view key) const {
  for (const Element& e : elements_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

std::string Ui::Dump() const {
  static constexpr const char* kKinds[] = {"box", "text", "spacer", "image", "icon", "scroll"};
  std::string out;
  // In tree order, not build order: an overlay built while another box is
  // open (a tooltip beside its item) is a child of the root, listed after
  // the root's earlier children and not between that box's items.
  std::vector<std::pair<int, int>> todo;  // element, depth; the next one last
  for (size_t i = elements_.size(); i-- > 0;) {
    if (elements_[i].parent < 0) todo.emplace_back(static_cast<int>(i), 0);
  }
  while (!todo.empty()) {
    const auto [i, d] = todo.back();
    todo.pop_back();
    const Element& e = elements_[static_cast<size_t>(i)];
    for (auto c = e.children.rbegin(); c != e.children.rend(); ++c) todo.emplace_back(*c, d + 1);
    nlohmann::ordered_json j;
    j["depth"] = d;
    j["kind"] = kKinds[static_cast<int>(e.kind)];
    jsonutil::PutIfNotEmpty(j, "key", e.key);
    jsonutil::PutIfNotEmpty(j, "role", e.role);
    jsonutil::PutIfNotEmpty(j, "label", e.label);
    // A secret never leaves the window through its dump.
    auto shown = [&](const std::string& s) {
      return e.secret && !s.empty() ? std::string("\u2022\u2022\u2022\u2022") : s;
    };
    jsonutil::PutIfNotEmpty(j, "value", shown(e.value));
    if (!e.text.empty()) j["text"] = shown(e.text);
    if (e.text_block && e.text_block->unknown_glyphs() > 0) j["unknown_glyphs"] = e.text_block->unknown_glyphs();
    // Cut short with an ellipsis where it was placed: a label that does not
    // fit its room shows in the dump, not only on the screen.
    if (e.text_block && e.text_block->ellipsized()) j["ellipsized"] = true;
    j["x"] = e.rect.x;
    j["y"] = e.rect.y;
    j["w"] = e.rect.w;
    j["h"] = e.rect.h;
    if (e.style.background.a != 0) j["background"] = e.style.background.Hex();
    if (e.style.gradient) j["gradient"] = {e.style.gradient->from.Hex(), e.style.gradient->to.Hex()};
    if (e.kind == Kind::Text) j["color"] = e.text_style.color.Hex();
    if (e.style.border_width > 0) j["border"] = e.style.border_color.Hex();
    if (e.style.opacity != 1) j["opacity"] = e.style.opacity;
    jsonutil::PutIfTrue(j, "disabled", e.disabled);
    jsonutil::PutIfTrue(j, "checked", e.checked);
    jsonutil::PutIfTrue(j, "selected", e.selected);
    jsonutil::PutIfTrue(j, "expanded", e.expanded);
    jsonutil::PutIfTrue(j, "multiselectable", e.multiselectable);
    if (e.kind == Kind::Text && e.text_style.shadow) {
      const TextShadow& sh = *e.text_style.shadow;
      j["text_shadow"] = {{"x", sh.x}, {"y", sh.y}, {"blur", sh.blur}, {"color", sh.color.Hex()}};
    }
    jsonutil::PutIfTrue(j, "focused", e.id == focused_);
    out += j.dump();
    out += '\n';
  }
  return out;
}

}  // namespace kivo::ui
