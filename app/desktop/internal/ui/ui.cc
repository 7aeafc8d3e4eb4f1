#include "app/desktop/internal/ui/ui.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/ui/dump_file.h"
#include "app/desktop/internal/ui/layout.h"
#include "app/desktop/internal/ui/paint_hash.h"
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

constexpr double kFrameMs = 1000.0 / 60;

}  // namespace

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
  const uint64_t id = NextId(kind);
  const int parent = stack_.empty() ? -1 : stack_.back();
  int index = static_cast<int>(elements_.size());
  if (parent >= 0) {
    std::vector<int>& siblings = elements_[parent].children;
    if (siblings.capacity() == 0 && spare_next_ < spare_children_.size()) {
      siblings = std::move(spare_children_[spare_next_++]);
    }
    siblings.push_back(index);
  }
  // Made in its place: an element is large, and a frame opens hundreds, so
  // building one aside and moving it in was a measurable part of a frame.
  Element& el = elements_.emplace_back();
  el.kind = kind;
  el.style = style;
  el.id = id;
  el.key = std::move(pending_key_);
  pending_key_.clear();
  el.parent = parent;
  child_counts_.resize(elements_.size(), 0);
  stack_.push_back(index);
  current_ = index;

  Slots& s = states_[el.id];
  s.seen = frame_;
  s.exits = el.style.exit.ms > 0;
  if (kind == Kind::Scroll) {
    auto& v = s.values["scroll"];
    el.scroll_y = v.has_value() ? std::any_cast<float>(v) : 0.f;
  }

  Interaction in;
  in.id = el.id;
  if (auto it = input_.bounds.find(el.id); it != input_.bounds.end()) in.bounds = it->second;
  in.hovered = input_.hover.contains(el.id);
  in.pressed = input_.pressed == el.id;
  in.clicked = input_.clicked.contains(el.id);
  in.focused = input_.focused == el.id;
  in.focus_visible = in.focused && input_.focus_visible;
  in.drag_over = input_.drag_target != 0 && input_.drag_target == el.id;
  if (input_.down_at && !in.bounds.Empty()) {
    in.pressed_outside = !in.bounds.Contains(input_.down_at->first, input_.down_at->second);
  }
  if (input_.focused != 0) {
    // Focus within: the focused element was built under this one last
    // frame. Its ancestors are looked up once a frame (and again only when
    // the focus moves within it): a search of the last tree for every
    // element built made any frame with a focused element quadratic.
    FocusChain& fc = focus_chain;
    if (fc.ui != this || fc.tree != previous_.data() || fc.size != previous_.size() || fc.frame != frame_ ||
        fc.focused != input_.focused) {
      fc.ids.clear();
      for (const Element& p : previous_) {
        if (p.id != input_.focused) continue;
        for (int a = p.parent; a >= 0; a = previous_[a].parent) fc.ids.push_back(previous_[a].id);
        break;
      }
      fc.ui = this;
      fc.tree = previous_.data();
      fc.size = previous_.size();
      fc.frame = frame_;
      fc.focused = input_.focused;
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

void Ui::JumpChannel(std::string_view name, double value) { ChannelOf(name).Jump(value); }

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

void Ui::EndFrame() {
  while (!stack_.empty()) Close();
  ApplyTransitions();
  // Only a window with a keep_backdrop element weighs whether its boxes
  // can stay: every other window lays out each frame as it always did.
  reuse_.FindKeeper(elements_);
  if (!elements_.empty() &&
      !(reuse_.keeper >= 0 && reuse_.Reuse(elements_, previous_, info_.width, info_.height, info_.scale))) {
    LayoutTree(elements_, 0, Rect{0, 0, info_.width, info_.height}, text_, info_.scale);
    ++reuse_.layouts;
  }
  ApplyLayoutMotion();
  for (const Element& e : elements_) {
    if (!e.redraw_on_width) continue;
    auto it = input_.bounds.find(e.id);
    if (it != input_.bounds.end() && it->second.w != e.rect.w && !redraw_requested_) {
      redraw_requested_ = true;
      redraw_cause_ = "redraw " + KeyedAt(static_cast<int>(&e - elements_.data())) + " width";
    }
  }
  // The places are written over last frame's entries, and only those of
  // elements not built now are dropped: emptied and filled again, the map
  // gave back and took a node for every element of every frame.
  input_.focus_order.clear();
  for (Element& e : elements_) {
    input_.bounds[e.id] = e.rect;
    if (e.focusable && !e.disabled && !e.hidden) input_.focus_order.push_back(e.id);
    if (e.kind == Kind::Scroll) states_[e.id].values["scroll"] = e.scroll_y;
  }
  std::erase_if(input_.bounds, [&](const auto& b) {
    auto it = states_.find(b.first);
    return it == states_.end() || it->second.seen != frame_;
  });
  if (input_.focused != 0 && !input_.bounds.contains(input_.focused)) input_.focused = 0;
  SettleLifetimes();
  damage_.Compute(DamageScene{elements_, ghosts_, input_.focused, input_.focus_visible, theme_.focus_ring_width,
                              info_.time_ms, info_.width, info_.height, info_.scale});
  // The blocks past the text cache's budget are freed in a frame that made
  // none (one showing new texts, a search's results, pays for those only).
  if (text_.made() == text_made_) text_.Trim();

  // A click, a key, typed text, a paste or a drop is read by the view while
  // it builds this frame, and what it changes (a toggle, an opened menu, a
  // filtered list) was decided after the elements showing the old state
  // were made. One more frame shows the outcome; that frame has no such
  // input, so it asks for nothing more.
  const bool acted = input_.Acted();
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

void Ui::ApplyLayoutMotion() {
  // input_.bounds still holds the previous frame's places here.
  double now = info_.time_ms;
  for (Element& e : elements_) {
    if (e.style.layout_motion.ms <= 0) continue;
    std::any& a = states_[e.id].values["ui.glide"];
    if (!a.has_value()) a = Glide{};
    Glide& g = *std::any_cast<Glide>(&a);
    auto [ox, oy] = g.At(now);
    auto prev = input_.bounds.find(e.id);
    if (prev != input_.bounds.end() && (prev->second.x != e.rect.x || prev->second.y != e.rect.y)) {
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
void Ui::Paint(cairo_t* cr, double scale, PaintCache& cache, const Rect& clip, Color clear) {
  PaintAreas(cr, scale, cache, {clip}, clear);
}

void Ui::PaintAreas(cairo_t* cr, double scale, PaintCache& cache, const std::vector<Rect>& areas, Color clear) {
  paint_.Paint(cr, scale, cache, areas, clear,
               PaintScene{elements_, ghosts_, damage_.painted(), reuse_.keeper, input_.focused, input_.focus_visible,
                          theme_.focus_ring_width, info_.time_ms});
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
    jsonutil::PutIfTrue(j, "focused", e.id == input_.focused);
    out += j.dump();
    out += '\n';
  }
  return out;
}

}  // namespace kivo::ui
