/*
 * Decides which form the overlay takes, where it stands and when it is drawn again, and leaves the
 * window work itself to the Surface. Start sets the first mode and bounds and must run before
 * signals and ticks, which compare against them. ApplySignal takes in a new snapshot, OnTick
 * follows the pointer and the cat, and ForFrame hands the view a copy of the state. The snapshot,
 * mode and cat are guarded by mu_, which is released before the surface is called.
 */
#include "app/desktop/internal/stackui/window_model.h"

#include <cmath>

#include "app/desktop/internal/stackui/placement.h"

namespace kivo::stackui {

using namespace std::chrono_literals;

namespace {

// The events the cat reacts to; another event leaves its current reaction and start time as they
// were.
bool catEvent(const std::string& e) {
  return e == "full" || e == "pasted" || e == "enqueued" || e == "duplicate_ignored";
}

}  // namespace

// The cursor stack needs everything at once: no "cue" preference, active shortcuts, a known
// pointer and at least one display. If one is lacking, the bar is used, which can be placed
// without a pointer.
DisplayMode ChooseMode(const stackhelper::Snapshot& s, const PointerSample& p,
                       const std::vector<quickpanel::Display>& displays) {
  if (s.DisplayModePref == "cue" || !s.ShortcutsActive || !p.HasPointer || displays.empty()) {
    return DisplayMode::ControlBar;
  }
  return DisplayMode::CursorStack;
}

// The first entry raises the cursor window from 140 to 170, so a new snapshot can resize it while
// the pointer stands still.
WindowSize SizeFor(DisplayMode m, size_t entries) {
  if (m == DisplayMode::ControlBar) return {604, 124};
  return {306, entries > 0 ? 170 : 140};
}

WindowModel::WindowModel(Surface& surface, runtime::Clock& clock, stackhelper::Snapshot initial)
    : surface_(surface), clock_(clock), snap_(std::move(initial)) {}

// The caller holds mu_. The same event arriving again restarts its time.
void WindowModel::catEventLocked(const std::string& event) {
  if (!catEvent(event)) return;
  cat_.activeEvent = event;
  cat_.eventAt = clock_.Now();
}

WindowModel::Geometry WindowModel::Start() {
  const auto displays = surface_.Displays();
  const PointerSample p = surface_.Sample();
  Geometry g;
  size_t entries;
  {
    base::MutexLock l(mu_);
    catEventLocked(snap_.LastEvent);
    mode_ = ChooseMode(snap_, p, displays);
    g.Mode = mode_;
    entries = snap_.Items.size();
  }
  const WindowSize sz = SizeFor(g.Mode, entries);
  const Position pos = g.Mode == DisplayMode::CursorStack
                           ? ResolveCursorStackPosition(p.X, p.Y, sz.W, sz.H, displays)
                           : ResolveControlBarPosition(sz.W, sz.H, p.Target, 0, displays);
  // Remembered so that syncBounds can skip a call that would change nothing; a failed placement
  // starts at 0, 0.
  g.W = last_w_ = sz.W;
  g.H = last_h_ = sz.H;
  g.X = last_x_ = pos.ok ? pos.X : 0;
  g.Y = last_y_ = pos.ok ? pos.Y : 0;
  if (g.Mode == DisplayMode::CursorStack) surface_.SetInputRegion(std::nullopt);
  return g;
}

// When no position can be resolved the window stays where it was, but a new size is still applied.
void WindowModel::syncBounds(DisplayMode m, const PointerSample& p, const std::vector<quickpanel::Display>& displays,
                             size_t entries) {
  const WindowSize sz = SizeFor(m, entries);
  const Position pos = m == DisplayMode::CursorStack ? ResolveCursorStackPosition(p.X, p.Y, sz.W, sz.H, displays)
                                                     : ResolveControlBarPosition(sz.W, sz.H, p.Target, 0, displays);
  const int x = pos.ok ? pos.X : last_x_, y = pos.ok ? pos.Y : last_y_;
  if (sz.W == last_w_ && sz.H == last_h_ && x == last_x_ && y == last_y_) return;
  last_w_ = sz.W;
  last_h_ = sz.H;
  last_x_ = x;
  last_y_ = y;
  surface_.SetBounds(x, y, sz.W, sz.H);
}

void WindowModel::ApplySignal(const Signal& sig) {
  if (closing_ || quit_) return;
  if (sig.Close || !sig.Snapshot.Active) {
    if (sig.Snapshot.LastEvent == "completed") {
      {
        base::MutexLock l(mu_);
        snap_ = sig.Snapshot;
      }
      // From here on signals and ticks are ignored, so nothing replaces the completed snapshot
      // during the 550 ms it stays visible.
      closing_ = true;
      surface_.Redraw();
      surface_.After(550ms, [this] {
        quit_ = true;
        surface_.Quit();
      });
    } else {
      quit_ = true;
      surface_.Quit();
    }
    return;
  }
  const auto displays = surface_.Displays();
  const PointerSample p = surface_.Sample();
  const DisplayMode m = ChooseMode(sig.Snapshot, p, displays);
  // Forgets the place last followed, so the next tick positions the window again even if the
  // pointer has not moved.
  followed_.reset();
  {
    base::MutexLock l(mu_);
    snap_ = sig.Snapshot;
    mode_ = m;
    catEventLocked(sig.Snapshot.LastEvent);
  }
  if (m == DisplayMode::CursorStack) {
    // The input region is removed here, so the remembered pill must go too. Otherwise a return to
    // the bar with the same pill rectangle would look unchanged in OnBarLayout, and the region
    // would not be set again.
    last_bounds_ = {};
    surface_.SetInputRegion(std::nullopt);
  }
  syncBounds(m, p, displays, sig.Snapshot.Items.size());
  surface_.Redraw();
}

void WindowModel::OnTick(uint64_t n) {
  if (closing_ || quit_) return;
  DisplayMode m;
  size_t entries;
  bool fast, idle_redraw;
  {
    base::MutexLock l(mu_);
    m = mode_;
    entries = snap_.Items.size();
    // While this holds, each tick redraws; otherwise the cat is compared only on every 18th, about
    // 18 * 33 = 594 ms apart.
    fast = cat_.NeedsFastTick(clock_.Now(), false);
    // The idle cat changes a few times a minute: a frame that would paint
    // the same pixels is not drawn.
    idle_redraw = n % 18 == 0 && (!drawn_cat_ || cat_.Frame(clock_.Now(), drawn_reduced_) != *drawn_cat_);
  }
  if (m == DisplayMode::CursorStack) {
    // Thirty times a second: the pointer's place is one round trip, the
    // monitors and their work areas more, and are read only once it moved.
    const PointerSample p = surface_.Sample();
    const std::pair<int, int> at{p.X, p.Y};
    // Without a pointer the window keeps its place.
    if (p.HasPointer && followed_ != at) {
      syncBounds(m, PointerSample{p.X, p.Y, true, std::nullopt}, surface_.Displays(), entries);
      followed_ = at;
    }
  }
  if (fast || idle_redraw) surface_.Redraw();
}

void WindowModel::OnBarLayout(const ui::Rect& r) {
  if (quit_) return;
  {
    base::MutexLock l(mu_);
    // A bar layout reported after the switch to the cursor stack must not give that window an
    // input region.
    if (mode_ != DisplayMode::ControlBar) return;
  }
  if (r.x == last_bounds_.x && r.y == last_bounds_.y && r.w == last_bounds_.w && r.h == last_bounds_.h) return;
  if (!(r.w > 0) || !(r.h > 0)) return;
  last_bounds_ = r;
  const int x = static_cast<int>(std::floor(r.x)), y = static_cast<int>(std::floor(r.y));
  surface_.SetInputRegion(
      quickpanel::Rect{x, y, static_cast<int>(std::ceil(r.w)), static_cast<int>(std::ceil(r.h))});
}

// Returns copies, so the view draws without the lock. The cat and motion setting are kept for
// OnTick to compare with.
WindowModel::Frame WindowModel::ForFrame(runtime::TimePoint now, bool reduce_motion) {
  base::MutexLock l(mu_);
  Frame f{snap_, mode_, cat_.Frame(now, reduce_motion)};
  drawn_cat_ = f.Cat;
  drawn_reduced_ = reduce_motion;
  return f;
}

// The cursor stack samples the pointer on each tick; the bar needs them all only while the cat
// moves fast.
bool WindowModel::WantsEveryTick() {
  base::MutexLock l(mu_);
  return mode_ == DisplayMode::CursorStack || cat_.NeedsFastTick(clock_.Now(), false);
}

}  // namespace kivo::stackui
