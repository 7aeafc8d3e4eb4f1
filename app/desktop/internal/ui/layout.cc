#include "app/desktop/internal/ui/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace kivo::ui {

Rect Rect::Intersect(const Rect& o) const {
  float nx = std::max(x, o.x), ny = std::max(y, o.y);
  float nr = std::min(right(), o.right()), nb = std::min(bottom(), o.bottom());
  if (nr <= nx || nb <= ny) return {nx, ny, 0, 0};
  return {nx, ny, nr - nx, nb - ny};
}

Rect Rect::Union(const Rect& o) const {
  if (Empty()) return o;
  if (o.Empty()) return *this;
  float nx = std::min(x, o.x), ny = std::min(y, o.y);
  return {nx, ny, std::max(right(), o.right()) - nx, std::max(bottom(), o.bottom()) - ny};
}

namespace {

// Vectors a layout borrows for one box and gives back: a frame's layout
// otherwise made and freed several small vectors for every box it placed
// or measured, and a heap churned by that, frame after frame, hands out
// scattered memory after a long scroll. Kept across frames; a vector
// taken is always empty (or as long as asked, zeroed).
template <class T>
class ScratchPool {
 public:
  class Lease {
   public:
    Lease(ScratchPool& pool, size_t n = 0) : pool_(pool) {
      if (!pool_.free_.empty()) {
        v_ = std::move(pool_.free_.back());
        pool_.free_.pop_back();
      }
      v_.assign(n, T{});
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      v_.clear();
      pool_.free_.push_back(std::move(v_));
    }
    std::vector<T>& operator*() { return v_; }
    std::vector<T>* operator->() { return &v_; }
    T& operator[](size_t k) { return v_[k]; }

   private:
    ScratchPool& pool_;
    std::vector<T> v_;
  };

 private:
  std::vector<std::vector<T>> free_;
};

// What a box measured at one width: the first two widths asked of each
// element are held beside it (nearly every box is asked at one or two),
// any further ones in a map.
struct MemoSlot {
  uint32_t width[2] = {0, 0};
  Size size[2];
  uint8_t n = 0;
};

// What a layout keeps from one frame to the next: the capacity of its
// memo and of its borrowed vectors, never their contents.
struct LayoutScratch {
  std::vector<MemoSlot> memo;
  std::unordered_map<uint64_t, Size> memo_more;
  ScratchPool<int> ints;
  ScratchPool<float> floats;
  bool in_use = false;
};

float Clamp(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

thread_local std::function<void(int)> text_measure_hook;

class Layouter {
 public:
  Layouter(std::vector<Element>& e, TextEngine& t, LayoutScratch& scratch, double scale)
      : el_(e), text_(t), sc_(scratch), scale_(scale) {
    sc_.memo.assign(el_.size(), MemoSlot{});
    sc_.memo_more.clear();
  }

  Size Measure(int i, float avail_w) {
    uint32_t bits;
    std::memcpy(&bits, &avail_w, sizeof bits);
    MemoSlot& m = sc_.memo[static_cast<size_t>(i)];
    for (uint8_t k = 0; k < m.n; ++k) {
      if (m.width[k] == bits) return m.size[k];
    }
    const uint64_t key = Key(i, bits);
    if (m.n == 2) {
      if (auto it = sc_.memo_more.find(key); it != sc_.memo_more.end()) return it->second;
    }
    Size s = MeasureUncached(i, avail_w);
    if (m.n < 2) {
      m.width[m.n] = bits;
      m.size[m.n] = s;
      ++m.n;
    } else {
      sc_.memo_more[key] = s;
    }
    return s;
  }

  void Place(int i, Rect r) {
    Element& e = el_[i];
    e.rect = r;
    const Style& st = e.style;
    float bw = st.border_width;
    Rect inner{r.x + bw + st.padding.left, r.y + bw + st.padding.top,
               std::max(0.f, r.w - 2 * bw - st.padding.left - st.padding.right),
               std::max(0.f, r.h - 2 * bw - st.padding.top - st.padding.bottom)};
    if (e.kind == Kind::Text) {
      e.text_block = text_.Layout(KeyOf(i), e.text, e.spans, e.text_style, inner.w + 0.5f);
      return;
    }
    // Drawn where its flow places it; a container with none draws nothing
    // that scrolls.
    if (e.kind == Kind::Scroll) e.scroll_drawn = 0;
    const float outer_room = room_;
    room_ = inner.w;
    ScratchPool<int>::Lease flow(sc_.ints), abs(sc_.ints);
    for (int c : e.children) (el_[c].style.absolute ? *abs : *flow).push_back(c);
    if (!flow->empty()) PlaceFlow(e, inner, *flow);
    Rect box{r.x + bw, r.y + bw, r.w - 2 * bw, r.h - 2 * bw};
    for (int c : *abs) {
      if (e.kind == Kind::Scroll && el_[c].scroll_thumb) {
        PlaceThumb(e, c, box);
      } else {
        PlaceAbsolute(c, box);
      }
    }
    room_ = outer_room;
  }

 private:
  // A text's cache key, made at its first layout of the frame.
  const TextKey& KeyOf(int i) {
    if (keys_.size() <= static_cast<size_t>(i)) keys_.resize(el_.size());
    TextKey& k = keys_[static_cast<size_t>(i)];
    if (k.key.empty()) k = text_.Key(el_[i].text, el_[i].spans, el_[i].text_style);
    return k;
  }

  static uint64_t Key(int i, uint32_t width_bits) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(i)) << 32) | width_bits;
  }

  Size MeasureUncached(int i, float avail_w) {
    Element& e = el_[i];
    const Style& st = e.style;
    float pad_x = st.padding.left + st.padding.right + 2 * st.border_width;
    float pad_y = st.padding.top + st.padding.bottom + 2 * st.border_width;
    float fixed_w = st.width, fixed_h = st.height;
    float content_avail = (std::isnan(fixed_w) ? std::min(avail_w, st.max_width) : fixed_w) - pad_x;
    Size s;
    switch (e.kind) {
      case Kind::Text: {
        if (text_measure_hook) text_measure_hook(i);
        // A one-line text given no room (a card of width 0 that takes its
        // share of a row once placed) is measured for its line's height
        // only: laid out unbounded it is the layout that serves it when
        // placed, where one shaped at no width would be shown nowhere.
        const bool no_room = e.text_style.single_line && content_avail <= 0;
        // Past the room of the box being placed around it, a text that
        // only ever gets that room measures the same to its row.
        const float enough = e.text_style.single_line && e.text_style.fits_room ? room_ : kNone;
        auto b = text_.Layout(KeyOf(i), e.text, e.spans, e.text_style, no_room ? kNone : std::max(0.f, content_avail),
                              enough);
        // A set line height is the height of each line, whichever fonts it
        // falls back to: runs of two fonts on one baseline (a Latin name
        // with a Han word) reach past it by a fraction of a pixel, and a
        // pane of such names would move by a pixel from one to the next.
        float h = b->height();
        if (e.text_style.line_height > 0 && b->lines() > 0) {
          h = std::min(h, e.text_style.line_height * static_cast<float>(b->lines()));
        }
        s = {(no_room ? 0 : std::ceil(b->width())) + pad_x, std::ceil(h) + pad_y};
        // Laid out unbounded, the natural width is what a row shares out.
        if (!std::isfinite(content_avail)) s.w = std::ceil(b->width()) + pad_x;
        break;
      }
      case Kind::Spacer:
      case Kind::Icon:
      case Kind::Image:
        s = {pad_x, pad_y};
        break;
      case Kind::Box:
      case Kind::Scroll: {
        // A box of fixed size is that size whatever its children measure
        // (a grid's cards): they are laid out when it is placed.
        if (e.kind == Kind::Box && !std::isnan(fixed_w) && !std::isnan(fixed_h)) {
          s = {fixed_w, fixed_h};
          break;
        }
        if (st.wrap && st.axis == Axis::Row && std::isfinite(content_avail)) {
          ScratchPool<int>::Lease flow(sc_.ints);
          for (int c : e.children) {
            if (!el_[c].style.absolute) flow->push_back(c);
          }
          float line_gap = std::isnan(st.line_gap) ? st.gap : st.line_gap;
          Size z = WrapLines(*flow, std::max(0.f, content_avail), st.gap, line_gap, st.align_items, st.justify, nullptr);
          s = {z.w + pad_x, z.h + pad_y};
          break;
        }
        float main = 0, cross = 0;
        int n = 0;
        bool row = st.axis == Axis::Row;
        ScratchPool<int>::Lease flow(sc_.ints);
        ScratchPool<float>::Lease widths(sc_.floats);
        for (int c : e.children) {
          const Element& ce = el_[c];
          if (ce.style.absolute) continue;
          const Style& cs = ce.style;
          float mx = cs.margin.left + cs.margin.right, my = cs.margin.top + cs.margin.bottom;
          Size cz = Measure(c, row ? kNone : content_avail - mx);
          if (row) {
            main += cz.w + mx;
            cross = std::max(cross, cz.h + my);
            flow->push_back(c);
            widths->push_back(cz.w);
          } else {
            main += cz.h + my;
            cross = std::max(cross, cz.w + mx);
          }
          ++n;
        }
        if (n > 1) main += st.gap * (n - 1);
        // A row wider than its room is shrunk when placed; a text given
        // less width there takes more lines, so the row is as tall as its
        // children are at the widths they will get.
        if (row && std::isfinite(content_avail) && main > content_avail) {
          Shrink(*flow, *widths, main - content_avail, true);
          cross = 0;
          for (size_t k = 0; k < flow->size(); ++k) {
            const Style& cs = el_[flow[k]].style;
            cross = std::max(cross, Measure(flow[k], widths[k]).h + cs.margin.top + cs.margin.bottom);
          }
        }
        s = row ? Size{main + pad_x, cross + pad_y} : Size{cross + pad_x, main + pad_y};
        // A scroll container asks for its content's height only up to its
        // maximum height; without one it takes the height it is given and
        // scrolls the rest (a long list must not size its window).
        if (e.kind == Kind::Scroll && !std::isfinite(st.max_height)) s.h = pad_y;
        break;
      }
    }
    if (!std::isnan(fixed_w)) s.w = fixed_w;
    if (!std::isnan(fixed_h)) s.h = fixed_h;
    s.w = Clamp(s.w, st.min_width, st.max_width);
    s.h = Clamp(s.h, st.min_height, st.max_height);
    return s;
  }

  // Takes `over` off the main sizes of `flow`, from each child by its
  // shrink factor times its size, none below its floor.
  void Shrink(const std::vector<int>& flow, std::vector<float>& main, float over, bool row) {
    float shrink = 0;
    for (size_t k = 0; k < flow.size(); ++k) shrink += el_[flow[k]].style.shrink * main[k];
    if (shrink <= 0) return;
    for (size_t k = 0; k < flow.size(); ++k) {
      const Element& ce = el_[flow[k]];
      const Style& cs = ce.style;
      float cut = over * cs.shrink * main[k] / shrink;
      float floor = row ? cs.min_width : cs.min_height;
      // In a column nothing shrinks below its content's height (it would
      // overlap what follows) unless it scrolls or clips it; in a row
      // boxes and labels may, and labels ellipsize.
      if (!row && ce.kind != Kind::Scroll && !cs.clip && std::isnan(cs.height)) floor = std::max(floor, main[k]);
      main[k] = std::max(floor, main[k] - cut);
    }
  }

  // Lays `flow` out in lines no wider than `avail` (each child starting at
  // its basis or natural width, at most `avail`; children that grow share
  // the rest of their line), gap apart both ways; returns the extent, and
  // places the children at `origin` when given.
  Size WrapLines(const std::vector<int>& flow, float avail, float gap, float line_gap, Align align, Align justify,
                 const Rect* origin) {
    size_t n = flow.size();
    ScratchPool<float>::Lease w(sc_.floats, n), mx(sc_.floats, n);
    for (size_t k = 0; k < n; ++k) {
      const Style& cs = el_[flow[k]].style;
      mx[k] = cs.margin.left + cs.margin.right;
      float base = std::isnan(cs.basis) ? Measure(flow[k], kNone).w : cs.basis;
      w[k] = std::min(std::max(base, cs.min_width), std::max(0.f, avail - mx[k]));
    }
    float y = 0, widest = 0;
    size_t first = 0;
    while (first < n) {
      // The line: as many children as fit (at least one).
      size_t last = first + 1;
      float used = w[first] + mx[first];
      while (last < n && used + gap + w[last] + mx[last] <= avail) {
        used += gap + w[last] + mx[last];
        ++last;
      }
      float grow = 0;
      for (size_t k = first; k < last; ++k) grow += el_[flow[k]].style.grow;
      float free = avail - used;
      float x = 0, line_h = 0;
      if (free > 0 && grow > 0) {
        for (size_t k = first; k < last; ++k) {
          const Style& cs = el_[flow[k]].style;
          w[k] = Clamp(w[k] + free * cs.grow / grow, cs.min_width, cs.max_width);
        }
      } else if (free > 0) {
        x = justify == Align::End ? free : justify == Align::Center ? free / 2 : 0;
      }
      ScratchPool<float>::Lease h(sc_.floats, last - first);
      for (size_t k = first; k < last; ++k) {
        const Style& cs = el_[flow[k]].style;
        h[k - first] = Measure(flow[k], w[k]).h;
        line_h = std::max(line_h, h[k - first] + cs.margin.top + cs.margin.bottom);
      }
      for (size_t k = first; k < last; ++k) {
        const Style& cs = el_[flow[k]].style;
        float hk = h[k - first];
        float room = line_h - hk - cs.margin.top - cs.margin.bottom;
        Align a = cs.align_self.value_or(align);
        float off = a == Align::Center ? room / 2 : a == Align::End ? room : 0;
        if (origin) Place(flow[k], Rect{origin->x + x + cs.margin.left, origin->y + y + off + cs.margin.top, w[k], hk});
        x += w[k] + mx[k] + gap;
      }
      widest = std::max(widest, x - gap);
      y += line_h + (last < n ? line_gap : 0);
      first = last;
    }
    return {widest, y};
  }

  void PlaceFlow(Element& e, const Rect& inner, const std::vector<int>& flow) {
    const Style& st = e.style;
    if (st.wrap && st.axis == Axis::Row) {
      float line_gap = std::isnan(st.line_gap) ? st.gap : st.line_gap;
      WrapLines(flow, inner.w, st.gap, line_gap, st.align_items, st.justify, &inner);
      return;
    }
    bool row = st.axis == Axis::Row;
    bool scroll = e.kind == Kind::Scroll;
    float inner_main = row ? inner.w : inner.h;
    float inner_cross = row ? inner.h : inner.w;
    size_t n = flow.size();
    ScratchPool<float>::Lease main(sc_.floats, n), cross(sc_.floats, n), mlead(sc_.floats, n),
        mtrail(sc_.floats, n), clead(sc_.floats, n), ctrail(sc_.floats, n);
    float used = st.gap * static_cast<float>(n - 1);
    float grow = 0, shrink = 0;
    for (size_t k = 0; k < n; ++k) {
      const Style& cs = el_[flow[k]].style;
      mlead[k] = row ? cs.margin.left : cs.margin.top;
      mtrail[k] = row ? cs.margin.right : cs.margin.bottom;
      clead[k] = row ? cs.margin.top : cs.margin.left;
      ctrail[k] = row ? cs.margin.bottom : cs.margin.right;
      Size z = Measure(flow[k], row ? kNone : inner_cross - clead[k] - ctrail[k]);
      main[k] = row ? z.w : z.h;
      used += main[k] + mlead[k] + mtrail[k];
      grow += cs.grow;
      shrink += cs.shrink * main[k];
    }
    float free = scroll ? 0 : inner_main - used;
    if (free > 0 && grow > 0) {
      for (size_t k = 0; k < n; ++k) {
        const Style& cs = el_[flow[k]].style;
        main[k] += free * cs.grow / grow;
        main[k] = Clamp(main[k], row ? cs.min_width : cs.min_height, row ? cs.max_width : cs.max_height);
      }
      free = 0;
    } else if (free < 0 && shrink > 0) {
      Shrink(flow, *main, -free, row);
      free = 0;
    }
    // Space that growing children could not take (held by their maximum
    // sizes) is left for the justification.
    if (!scroll && free == 0 && grow > 0) {
      float taken = st.gap * static_cast<float>(n - 1);
      for (size_t k = 0; k < n; ++k) taken += main[k] + mlead[k] + mtrail[k];
      free = std::max(0.f, inner_main - taken);
    }
    float lead = 0, between = st.gap;
    if (free > 0) {
      switch (st.justify) {
        case Align::Center: lead = free / 2; break;
        case Align::End: lead = free; break;
        case Align::SpaceBetween:
          if (n > 1) between += free / static_cast<float>(n - 1);
          break;
        default: break;
      }
    }
    if (scroll) {
      // The content's height and so the offset it allows are known from
      // the sizes alone: the children are placed once, at the offset as
      // drawn.
      float total = 0;
      for (size_t k = 0; k < n; ++k) total += mlead[k] + main[k] + mtrail[k] + (k + 1 < n ? between : 0);
      e.content_height = total + st.padding.top + st.padding.bottom;
      float max_off = std::max(0.f, e.content_height - (e.rect.h - 2 * st.border_width));
      e.scroll_y = Clamp(e.scroll_y, 0, max_off);
      e.scroll_drawn = DrawnScrollOffset(e.scroll_y, max_off, scale_);
    }
    float pos = (row ? inner.x : inner.y) + lead;
    for (size_t k = 0; k < n; ++k) {
      const Element& ce = el_[flow[k]];
      const Style& cs = ce.style;
      Align a = cs.align_self.value_or(st.align_items);
      float avail_cross = inner_cross - clead[k] - ctrail[k];
      bool auto_cross = std::isnan(row ? cs.height : cs.width);
      if (a == Align::Stretch && auto_cross) {
        cross[k] = Clamp(avail_cross, row ? cs.min_height : cs.min_width, row ? cs.max_height : cs.max_width);
      } else {
        Size z = Measure(flow[k], row ? main[k] : avail_cross);
        cross[k] = row ? z.h : std::min(z.w, std::max(avail_cross, row ? cs.min_height : cs.min_width));
        if (!row && !auto_cross) cross[k] = z.w;
      }
      float coff = 0;
      if (a == Align::Center) coff = (avail_cross - cross[k]) / 2;
      if (a == Align::End) coff = avail_cross - cross[k];
      float cpos = (row ? inner.y : inner.x) + clead[k] + coff;
      pos += mlead[k];
      Rect cr = row ? Rect{pos, cpos, main[k], cross[k]} : Rect{cpos, pos, cross[k], main[k]};
      if (scroll) cr.y -= e.scroll_drawn;
      Place(flow[k], cr);
      pos += main[k] + mtrail[k] + (k + 1 < n ? between : 0);
    }
  }

  // After the flow: the content height and the clamped offset are known.
  void PlaceThumb(const Element& sc, int c, const Rect& box) {
    const Style& cs = el_[c].style;
    float w = std::isnan(cs.width) ? 0 : cs.width;
    float right = std::isnan(cs.right) ? 0 : cs.right;
    float view = box.h, content = sc.content_height;
    Rect r{box.right() - right - w, box.y, w, 0};
    if (content > view && view > 0) {
      float thumb = std::min(view, std::max(cs.min_height, view * view / content));
      r.y += (view - thumb) * Clamp(sc.scroll_drawn / (content - view), 0, 1);
      r.h = thumb;
    }
    Place(c, r);
  }

  void PlaceAbsolute(int c, const Rect& box) {
    const Style& cs = el_[c].style;
    float w = cs.width, h = cs.height;
    if (!std::isnan(cs.width_fraction)) w = (std::isnan(w) ? 0 : w) + cs.width_fraction * box.w;
    if (std::isnan(w) && !std::isnan(cs.left) && !std::isnan(cs.right)) w = box.w - cs.left - cs.right;
    if (std::isnan(h) && !std::isnan(cs.top) && !std::isnan(cs.bottom)) h = box.h - cs.top - cs.bottom;
    if (std::isnan(w) || std::isnan(h)) {
      Size z = Measure(c, std::isnan(w) ? box.w : w);
      if (std::isnan(w)) w = z.w;
      if (std::isnan(h)) h = z.h;
    }
    float x = !std::isnan(cs.left) ? box.x + cs.left : !std::isnan(cs.right) ? box.right() - cs.right - w : box.x;
    if (!std::isnan(cs.left_fraction)) x = box.x + (std::isnan(cs.left) ? 0 : cs.left) + cs.left_fraction * box.w;
    float y = !std::isnan(cs.top) ? box.y + cs.top : !std::isnan(cs.bottom) ? box.bottom() - cs.bottom - h : box.y;
    Place(c, Rect{x + cs.margin.left, y + cs.margin.top, w, h});
  }

  std::vector<Element>& el_;
  TextEngine& text_;
  LayoutScratch& sc_;
  const double scale_;
  // The inner width of the box being placed: what its children are
  // measured for is shown in at most that room.
  float room_ = kNone;
  std::vector<TextKey> keys_;
};

}  // namespace

void LayoutTree(std::vector<Element>& elements, int root, const Rect& viewport, TextEngine& text,
                double device_scale) {
  if (root < 0 || root >= static_cast<int>(elements.size())) return;
  // One layout at a time takes the thread's scratch; one started inside
  // it (a test's hook) makes its own.
  thread_local LayoutScratch kept;
  LayoutScratch own;
  LayoutScratch& scratch = kept.in_use ? own : kept;
  scratch.in_use = true;
  {
    Layouter l(elements, text, scratch, device_scale);
    l.Place(root, viewport);
  }
  scratch.in_use = false;
}

namespace {
// Offsets put on device pixels and back: a value a float error off a
// whole pixel counts as that pixel.
constexpr double kPixelSlack = 1e-3;
bool NoDeviceGrid(double scale) { return !(scale > 0) || !std::isfinite(scale); }
}  // namespace

float SnapOffsetDown(float offset, double device_scale) {
  if (NoDeviceGrid(device_scale)) return offset;
  return static_cast<float>(std::floor(offset * device_scale + kPixelSlack) / device_scale);
}

float SnapOffsetUp(float offset, double device_scale) {
  if (NoDeviceGrid(device_scale)) return offset;
  return static_cast<float>(std::ceil(offset * device_scale - kPixelSlack) / device_scale);
}

float DrawnScrollOffset(float offset, float max_offset, double device_scale) {
  if (NoDeviceGrid(device_scale)) return offset;
  double drawn = std::round(offset * device_scale);
  if (drawn > max_offset * device_scale + kPixelSlack) drawn = std::floor(max_offset * device_scale + kPixelSlack);
  return static_cast<float>(std::max(0.0, drawn) / device_scale);
}

void SetTextMeasureHookForTest(std::function<void(int)> hook) { text_measure_hook = std::move(hook); }

}  // namespace kivo::ui
