#include "app/desktop/internal/ui/list_view.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <tuple>
#include <utility>

#include "app/desktop/internal/ui/layout.h"

namespace kivo::ui {

uint64_t SelectionSet::NextStamp() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool SelectionSet::Add(std::string_view key) {
  if (Has(key)) return false;
  keys_.emplace(key);
  stamp_ = NextStamp();
  return true;
}

bool SelectionSet::Remove(std::string_view key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  keys_.erase(it);
  stamp_ = NextStamp();
  return true;
}

void SelectionSet::Clear() {
  if (keys_.empty()) return;
  keys_.clear();
  stamp_ = NextStamp();
}

struct ListRun {
  Ui& ui;
  ListViewState& st;
  const ListProps& p;
  int n = 0;
  int local_cursor = -1;
  int* cur = nullptr;

  bool Header(int i) const { return st.header && i >= 0 && i < n && st.header(i); }
  std::string Key(int i) const { return st.key ? st.key(i) : std::to_string(i); }
  // The row of key `k`; `hint` is where it was last frame, and most often
  // still is (keys are unique, so a match there is the row).
  int Find(std::string_view k, int hint = -1) const {
    if (k.empty()) return -1;
    if (hint >= 0 && hint < n && Key(hint) == k) return hint;
    if (st.find) {
      int r = st.find(k);
      return r >= 0 && r < n ? r : -1;
    }
    for (int i = 0; i < n; ++i) {
      if (Key(i) == k) return i;
    }
    return -1;
  }
  float Top(int i) const { return st.tops_[static_cast<size_t>(i)]; }
  float Height(int i) const { return Top(i + 1) - Top(i); }

  void Heights() {
    if (p.revision != 0 && p.revision == st.tops_revision_ && !st.tops_stale_ &&
        st.tops_.size() == static_cast<size_t>(n) + 1) {
      return;
    }
    st.tops_revision_ = p.revision;
    st.tops_stale_ = false;
    st.tops_.resize(static_cast<size_t>(n) + 1);
    st.headers_.clear();
    float y = 0;
    bool measured = !st.measured_.empty();
    for (int i = 0; i < n; ++i) {
      st.tops_[static_cast<size_t>(i)] = y;
      if (Header(i)) st.headers_.push_back(i);
      float h = p.row_estimate ? p.row_estimate(i) : p.estimate;
      if (measured) {
        if (auto it = st.measured_.find(Key(i)); it != st.measured_.end()) h = it->second;
      }
      y += std::max(0.f, h);
    }
    st.tops_[static_cast<size_t>(n)] = y;
  }

  // The nearest row from `from` in direction `dir` that is not a header;
  // failing that, the nearest the other way; -1 when every row is one.
  int Selectable(int from, int dir) const {
    from = std::clamp(from, 0, n - 1);
    for (int i = from; i >= 0 && i < n; i += dir) {
      if (!Header(i)) return i;
    }
    for (int i = from; i >= 0 && i < n; i -= dir) {
      if (!Header(i)) return i;
    }
    return -1;
  }

  // The header of row r's section (r itself when it is one), -1 before
  // the first; and the first header after row r, -1 after the last. Found
  // in the list of headers the tops were made with, so a row deep in a
  // long section costs no walk back to its header.
  int SectionHeader(int r) const {
    auto it = std::upper_bound(st.headers_.begin(), st.headers_.end(), r);
    return it == st.headers_.begin() ? -1 : *std::prev(it);
  }
  int NextHeader(int r) const {
    auto it = std::upper_bound(st.headers_.begin(), st.headers_.end(), r);
    return it == st.headers_.end() ? -1 : *it;
  }

  int RowAt(float y) const {
    auto it = std::upper_bound(st.tops_.begin(), st.tops_.begin() + n, y);
    int r = static_cast<int>(it - st.tops_.begin()) - 1;
    return std::clamp(r, 0, n - 1);
  }

  void SelectOnly(int row) {
    st.selection->Clear();
    st.selection->Add(Key(row));
  }

  void SelectRange(int from, int to, bool add) {
    if (!add) st.selection->Clear();
    if (from < 0 || from >= n) from = to;
    int lo = std::min(from, to), hi = std::max(from, to);
    for (int i = std::max(0, lo); i <= hi && i < n; ++i) {
      if (!Header(i)) st.selection->Add(Key(i));
    }
  }

  void SetPivot(int row) {
    st.pivot_ = row;
    st.pivot_key_ = row >= 0 ? Key(row) : std::string();
  }

  void SetCursor(int row) {
    *cur = row;
    st.cursor_key_ = row >= 0 && row < n ? Key(row) : std::string();
  }

  // Cursor and pivot follow their rows' keys.
  void Follow() {
    if (*cur != st.cursor_written_) st.cursor_key_.clear();
    if (!st.cursor_key_.empty()) {
      if (int r = Find(st.cursor_key_, *cur); r >= 0) *cur = r;
    }
    if (*cur >= n) *cur = n - 1;
    if (*cur < -1) *cur = -1;
    if (st.cursor_key_.empty() && *cur >= 0) st.cursor_key_ = Key(*cur);
    if (!st.pivot_key_.empty()) {
      if (int r = Find(st.pivot_key_, st.pivot_); r >= 0) st.pivot_ = r;
    }
    if (st.pivot_ >= n) st.pivot_ = n - 1;
  }

  // Keys while the list has focus; true when the cursor moved.
  bool Keys(const Interaction& in, float vh, bool& submitted) {
    bool moved = false;
    for (const InputEvent& e : ui.EditEvents(in)) {
      if (e.type != InputEvent::Type::Key || n == 0) continue;
      st.keyboard_ = true;
      bool ctrl = (e.mods & kCtrl) != 0, shift = (e.mods & kShift) != 0 && p.multi;
      if ((e.mods & (kAlt | kSuper)) != 0) continue;
      int c = *cur;
      int target = -2;
      if (e.key == "ArrowDown") target = c < 0 ? Selectable(0, 1) : Selectable(std::min(c + 1, n - 1), 1);
      else if (e.key == "ArrowUp") target = c < 0 ? Selectable(n - 1, -1) : Selectable(std::max(c - 1, 0), -1);
      else if (e.key == "Home") target = Selectable(0, 1);
      else if (e.key == "End") target = Selectable(n - 1, -1);
      else if (e.key == "PageDown") target = Selectable(RowAt(Top(std::max(c, 0)) + vh), 1);
      else if (e.key == "PageUp") target = Selectable(RowAt(std::max(0.f, Top(std::max(c, 0)) - vh)), -1);
      if (target >= -1) {
        if (target < 0) continue;
        if (ctrl && !shift) {
          // The cursor alone.
        } else if (shift) {
          SelectRange(st.pivot_ < 0 ? (c >= 0 ? c : target) : st.pivot_, target, false);
          if (st.pivot_ < 0) SetPivot(c >= 0 ? c : target);
        } else {
          SelectOnly(target);
          SetPivot(target);
        }
        SetCursor(target);
        moved = true;
        continue;
      }
      if (e.key == "a" && ctrl && !(e.mods & kShift)) {
        if (p.multi) SelectRange(0, n - 1, false);
        continue;
      }
      if (e.key == "Space" && ctrl && !(e.mods & kShift)) {
        if (c >= 0 && c < n && !Header(c)) {
          if (p.multi) st.selection->Toggle(Key(c));
          else SelectOnly(c);
        }
        continue;
      }
      if (e.key == "Enter" && e.mods == 0 && c >= 0 && c < n && !Header(c)) submitted = true;
    }
    return moved;
  }

  // A click on row i with the modifiers of its press.
  void Click(int i) {
    st.keyboard_ = false;
    if (Header(i)) return;
    uint32_t m = ui.press_mods();
    bool ctrl = (m & kCtrl) != 0 && p.multi, shift = (m & kShift) != 0 && p.multi;
    if (shift) {
      int from = st.pivot_ >= 0 ? st.pivot_ : (*cur >= 0 ? *cur : i);
      SelectRange(from, i, ctrl);
      if (st.pivot_ < 0) SetPivot(from);
    } else if (ctrl) {
      st.selection->Toggle(Key(i));
      SetPivot(i);
    } else {
      SelectOnly(i);
      SetPivot(i);
    }
    SetCursor(i);
  }

  // One frame of the list, in steps: the scroll container, the offset,
  // the window of rows it shows, the rows, the pinned header.
  static ListResult Run(Ui& ui, ListViewState& st, const ListProps& p, const Style& style,
                        const std::function<void(int row, bool selected)>& row,
                        const std::function<void()>& on_open);

  // What one frame works out and its steps share.
  ListResult res;
  bool laid_out = false;
  float vh = 0;     // the viewport's height
  float total = 0;  // the height of all rows
  float off = 0;    // the scroll offset
  int first = -1, last = -1;  // the rows the viewport meets
  int lo = 0, hi = 0;         // the rows built: those with the overscan
  bool relayout = false;      // a built row's height differs from the one used

  void OpenContainer(const Style& style, const std::function<void()>& on_open);
  void IntoView(int r);
  void Position(bool moved);
  void Window();
  void Spacer(const char* key, float h);
  void BuildRow(int i, bool pinned, float pin_top, const std::function<void(int row, bool selected)>& row);
  void PinnedHeader(const std::function<void(int row, bool selected)>& row);
};

ListResult List(Ui& ui, ListViewState& st, const ListProps& p, const Style& style,
                const std::function<void(int row, bool selected)>& row, const std::function<void()>& on_open) {
  return ListRun::Run(ui, st, p, style, row, on_open);
}

ListResult ListRun::Run(Ui& ui, ListViewState& st, const ListProps& p, const Style& style,
                        const std::function<void(int row, bool selected)>& row,
                        const std::function<void()>& on_open) {
  SelectionSet fallback_sel;
  ListRun run{ui, st, p};
  run.n = std::max(0, p.count);
  run.cur = st.cursor ? st.cursor : &run.local_cursor;
  if (!st.selection) st.selection = &fallback_sel;

  run.Heights();
  run.Follow();
  run.OpenContainer(style, on_open);

  uint64_t stamp_before = st.selection->stamp();
  // Unbound (a view that does its own selection, the grid): the keys are
  // the view's, and moving a cursor of its own here would scroll to it.
  bool moved = st.cursor ? run.Keys(run.res.list, run.vh, run.res.submitted) : false;
  run.Position(moved);
  run.Window();

  run.Spacer("\x01" "above", run.lo < run.n ? run.Top(run.lo) : 0);
  for (int i = run.lo; i < run.hi; ++i) run.BuildRow(i, false, 0, row);
  run.Spacer("\x01" "below", run.n > 0 ? run.total - run.Top(run.hi) : 0);
  run.PinnedHeader(row);
  ui.Close();  // the scroll container
  if (run.relayout) ui.RequestRedraw();
  if (st.selection->stamp() != stamp_before) ui.RequestRedraw();
  st.cursor_written_ = *run.cur;
  if (st.selection == &fallback_sel) st.selection = nullptr;
  return run.res;
}

// Opens the scroll container as the list box and takes the viewport's
// height: the container's own once laid out, else the last one known.
void ListRun::OpenContainer(const Style& style, const std::function<void()>& on_open) {
  res.list = ui.Open(Kind::Scroll, style);
  res.index = ui.CurrentIndex();
  {
    Element& e = ui.Current();
    e.focusable = true;
    e.focus_ring = false;
    e.role = "listbox";
    e.label = p.label;
    e.multiselectable = p.multi;
  }
  if (on_open) on_open();
  laid_out = !res.list.bounds.Empty();
  vh = laid_out ? res.list.bounds.h : (st.viewport_ > 0 ? st.viewport_ : ui.height());
  st.viewport_ = vh;
}

// Moves the offset the least that shows row r whole.
void ListRun::IntoView(int r) {
  if (r < 0 || r >= n) return;
  // A pinned header covers the top of the viewport: keep the row below it.
  float cover = 0;
  if (int h = SectionHeader(r - 1); h >= 0) cover = Height(h);
  if (Header(r)) cover = 0;
  // On device pixels, on the side that keeps the row whole as drawn.
  if (Top(r) - cover < off) off = SnapOffsetDown(Top(r) - cover, ui.scale());
  else if (Top(r + 1) > off + vh) off = SnapOffsetUp(Top(r + 1) - vh, ui.scale());
}

// The position: held on the anchor row, moved by the wheel since the
// last frame, then by this frame's request.
void ListRun::Position(bool moved) {
  total = n > 0 ? Top(n) : 0;
  float state_off = ui.Current().scroll_y;
  float wheel = state_off - st.offset_;
  off = st.offset_;
  if (int a = Find(st.anchor_key_, st.anchor_row_); a >= 0) off = Top(a) + st.anchor_delta_;
  off += wheel;
  if (st.request_ == ListViewState::Request::Top) off = 0;
  else if (st.request_ == ListViewState::Request::Row) IntoView(st.request_row_);
  st.request_ = ListViewState::Request::None;
  if (moved) IntoView(*cur);
  off = std::clamp(off, 0.f, std::max(0.f, total - vh));
  if (!std::isfinite(off)) off = 0;
}

// The rows the viewport meets, the anchor the next frame holds on, and the
// rows meeting the viewport with some margin either side.
void ListRun::Window() {
  const float before = st.offset_;  // last frame's offset
  const bool shown_before = st.laid_out_;
  if (n > 0) {
    first = RowAt(off);
    last = RowAt(std::max(off, off + vh - 0.5f));
    st.anchor_key_ = Key(first);
    st.anchor_row_ = first;
    st.anchor_delta_ = off - Top(first);
  } else {
    st.anchor_key_.clear();
    st.anchor_row_ = -1;
    st.anchor_delta_ = 0;
  }
  ui.Current().scroll_y = off;
  st.offset_ = off;
  st.laid_out_ = laid_out && n > 0;
  st.first_ = st.laid_out_ ? first : 0;
  st.last_ = st.laid_out_ ? last : -1;
  if (!laid_out) ui.RequestRedraw();  // the first frame measures the viewport
  if (p.decorate) {
    int container = ui.CurrentIndex();
    p.decorate();
    ui.SetCurrent(container);
  }
  if (n > 0) {
    // The rows meeting the viewport and `overscan` pixels of rows beyond
    // it in all: half on each side, and at an end of the list all on the
    // side that has rows. A step deep in a list so builds as many rows as
    // one at its top, where no row lies above.
    const auto built = [&](float at) {
      const float half = p.overscan / 2;
      const float below = std::min(std::max(0.f, total - (at + vh)), p.overscan - std::min(at, half));
      const float above = std::min(at, p.overscan - below);
      return std::pair{RowAt(std::max(0.f, at - above)), RowAt(at + vh + below) + 1};
    };
    std::tie(lo, hi) = built(off);
    // After a step smaller than the viewport, last frame's rows are built
    // too. A row's height is measured from its last frame's layout, so a
    // row at an edge that a wheel turned back and forth brings in every
    // other frame would be new each time, never measured, and every row
    // after it would be placed off the scrolled pixels by its error: all
    // of them repainted at every step instead of the uncovered strip.
    if (shown_before && std::fabs(off - before) < vh) {
      const auto [was_lo, was_hi] = built(before);
      lo = std::min(lo, was_lo);
      hi = std::max(hi, was_hi);
    }
  }
}

// The room of the rows not built, above or below those that are.
void ListRun::Spacer(const char* key, float h) {
  if (h <= 0) return;
  Style s;
  s.height = h;
  s.shrink = 0;
  ui.Key(key);
  ui.Open(Kind::Box, s);
  ui.Current().role = "presentation";
  ui.Close();
}

// Row i: its box (selection, hover, focus ring), its measured height, its
// click, then the caller's content. `pinned`: the copy of a header held
// at the top, `pin_top` from the viewport's top.
void ListRun::BuildRow(int i, bool pinned, float pin_top, const std::function<void(int row, bool selected)>& row) {
  const Theme& theme = ui.theme();
  std::string k = Key(i);
  bool header = Header(i);
  bool selected = !header && st.selection->Has(k);
  Style rs;
  rs.shrink = 0;
  if (pinned) {
    rs.absolute = true;
    rs.left = 0;
    rs.right = 0;
    rs.top = pin_top;
    rs.z = 1;
  }
  ui.Key(pinned ? std::string("\x01" "pinned") : k);
  Interaction in = ui.Open(Kind::Box, rs);
  Element& e = ui.Current();
  e.hit = true;
  e.role = header ? "presentation" : "option";
  e.selected = selected;
  if (st.label && !header) e.label = st.label(i);
  if (!header) {
    if (selected && theme.selection.a > 0) e.style.background = theme.selection;
    else if (in.hovered && theme.surface_hovered.a > 0) e.style.background = theme.surface_hovered;
    e.style.radius = Corners::All(theme.radius);
    // The cursor row of a list focused from the keys wears the focus
    // ring: a cursor moved with Ctrl selects nothing and would not show.
    if (!pinned && i == *cur && res.list.focused && (res.list.focus_visible || st.keyboard_)) {
      e.style.border_width = theme.focus_ring_width;
      e.style.border_color = theme.focus_ring;
    }
  }
  if (!pinned && !in.bounds.Empty()) {
    float used = Height(i);
    float est = p.row_estimate ? p.row_estimate(i) : p.estimate;
    // Any change of what is stored moves the rows below: the tops are
    // made again next frame.
    if (std::fabs(in.bounds.h - est) > 0.5f) {
      auto [it, added] = st.measured_.try_emplace(k, in.bounds.h);
      if (added || it->second != in.bounds.h) st.tops_stale_ = true;
      it->second = in.bounds.h;
    } else if (st.measured_.erase(k) != 0) {
      st.tops_stale_ = true;
    }
    if (std::fabs(in.bounds.h - used) > 0.5f) relayout = true;
  }
  if (!pinned && in.clicked) {
    Click(i);
    if (ui.DoubleClicked(in) && !header) res.submitted = true;
  }
  row(i, selected);
  ui.Close();
}

// The header of the section at the top stays pinned while the section
// scrolls under it; the next header pushes it out.
void ListRun::PinnedHeader(const std::function<void(int row, bool selected)>& row) {
  if (n == 0 || !st.header) return;
  const int h = SectionHeader(first);
  // The rows are drawn at the offset on device pixels: the pinned copy
  // meets the next header where that one is drawn.
  const float drawn = DrawnScrollOffset(off, std::max(0.f, total - vh), ui.scale());
  if (h < 0 || Top(h) >= drawn) return;
  float top = 0;
  if (int next = NextHeader(h); next >= 0 && next <= last + 1) top = std::min(0.f, Top(next) - drawn - Height(h));
  BuildRow(h, true, top, row);
}

}  // namespace kivo::ui
