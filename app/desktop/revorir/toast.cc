/*
 * Edits a list of toast records on request and, once a frame, trims it, ages it and draws a card
 * for each record left. Store methods change records without drawing; the frame step reads them
 * from items_, works out the time left, turns them into card options and gives these to the card
 * builder, which reports clicks instead of acting on them. Click callbacks and dismissals run
 * after the boxes are closed. The pause flag set while drawing one frame is read by the countdown
 * of the next.
 */
#include "app/desktop/revorir/toast.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::revorir {

toastRecord* ToastStore::Find(std::string_view id) {
  for (toastRecord& r : items_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Builds a fresh record, so a toast shown again under an existing id keeps its place in the list
// but gets a new revision and an empty lastTick: its countdown starts over and its card enters
// anew. Generated ids have their own counter, which does not advance when the caller gives an id.
std::string ToastStore::Show(std::string_view title, ToastOptions o) {
  std::string id = o.ID;
  if (id.empty()) id = "toast-" + std::to_string(++nextID_);
  ++rev_;
  toastRecord r;
  r.id = id;
  r.revision = rev_;
  r.title = std::string(title);
  r.description = std::move(o.Description);
  r.timestamp = std::move(o.Timestamp);
  // Stored in this normal form because SyncPersistent maps an empty status the same way before it
  // compares.
  r.status = o.Status.empty() ? "neutral" : std::move(o.Status);
  r.titleImage = std::move(o.TitleImage);
  r.loading = o.Loading;
  r.progress = o.Progress;
  r.closeLabel = std::move(o.CloseLabel);
  r.actions = std::move(o.Actions);
  r.duration = o.Duration;
  r.nonDismissible = o.NonDismissible;
  r.onDismiss = std::move(o.OnDismiss);
  if (toastRecord* old = Find(id)) {
    *old = std::move(r);  // in place; the old record's callback does not run
  } else {
    items_.push_back(std::move(r));
  }
  return id;
}

// The status set here replaces whatever the options held, as in the three methods that follow; ids
// and replacement work as in Show.
std::string ToastStore::Info(std::string_view title, ToastOptions o) {
  o.Status = "information";
  return Show(title, std::move(o));
}
std::string ToastStore::Success(std::string_view title, ToastOptions o) {
  o.Status = "success";
  return Show(title, std::move(o));
}
std::string ToastStore::Warning(std::string_view title, ToastOptions o) {
  o.Status = "warning";
  return Show(title, std::move(o));
}
std::string ToastStore::Error(std::string_view title, ToastOptions o) {
  o.Status = "error";
  return Show(title, std::move(o));
}

// Changes an existing toast by showing it again. An empty title, empty status, zero duration or
// absent dismiss callback keeps the old value; the other fields are taken from the options as they
// are, so an empty description clears the old one. The countdown restarts, as after any Show.
void ToastStore::Update(std::string_view id, std::string_view title, ToastOptions o) {
  if (id.empty()) return;
  toastRecord* r = Find(id);
  if (!r) return;
  o.ID = std::string(id);
  // A copy, because Show overwrites the record that r points to.
  std::string t = title.empty() ? r->title : std::string(title);
  if (o.Status.empty()) o.Status = r->status;
  if (o.Duration == Millis(0)) o.Duration = r->duration;
  if (!o.OnDismiss) o.OnDismiss = r->onDismiss;
  Show(t, std::move(o));
}

// Meant to be called again and again with the current state. The first call creates a toast that
// does not expire; later calls edit the record directly instead of going through Show, so the
// revision, and with it the card's key, stays the same and the card does not enter again.
void ToastStore::SyncPersistent(std::string_view id, std::string_view title, ToastOptions o) {
  if (id.empty()) return;
  o.ID = std::string(id);
  o.Duration = Millis(-1);
  toastRecord* r = Find(id);
  if (!r) {
    Show(title, std::move(o));
    return;
  }
  // Set before the comparison and left out of it, so a new image is taken over on both paths.
  r->titleImage = o.TitleImage;
  std::string status = o.Status.empty() ? "neutral" : o.Status;
  // Equal when both are absent or both hold the same number; absent and 0 count as different.
  bool same_progress = (!r->progress && !o.Progress) || (r->progress && o.Progress && *r->progress == *o.Progress);
  bool unchanged = r->title == title && r->description == o.Description && r->timestamp == o.Timestamp &&
                   r->status == status && r->loading == o.Loading && r->nonDismissible == o.NonDismissible &&
                   same_progress && r->closeLabel == o.CloseLabel;
  if (unchanged) {
    // Callbacks cannot be compared for equality, so they are taken over on each call; the latest
    // captures are the ones that run.
    r->actions = std::move(o.Actions);
    r->onDismiss = std::move(o.OnDismiss);
    return;
  }
  r->title = std::string(title);
  r->description = std::move(o.Description);
  r->timestamp = std::move(o.Timestamp);
  r->status = status;
  r->loading = o.Loading;
  r->progress = o.Progress;
  r->closeLabel = std::move(o.CloseLabel);
  r->actions = std::move(o.Actions);
  r->nonDismissible = o.NonDismissible;
  r->onDismiss = std::move(o.OnDismiss);
  r->duration = Millis(-1);
  // The countdown reads duration only for a record without lastTick. Clearing the resolved time is
  // what stops a toast that was already counting down.
  r->resolvedDuration = Millis(0);
  r->remaining = Millis(0);
}

// An unknown or already removed id is ignored, so a second call does not run the callback again.
void ToastStore::Dismiss(std::string_view id) {
  if (id.empty()) return;
  auto it = std::find_if(items_.begin(), items_.end(), [&](const toastRecord& r) { return r.id == id; });
  if (it == items_.end()) return;
  // Moved out before the erase and run after it: the callback may show or dismiss toasts itself,
  // which would invalidate the iterator.
  std::function<void()> cb = std::move(it->onDismiss);
  items_.erase(it);
  if (cb) cb();
}

namespace {

struct StatusLook {
  const char* background;
  const char* foreground;
};

// Gives the colour names for the icon disc and the icon. An unknown status ends the program here,
// when the card is drawn, not when the toast is stored.
StatusLook LookOf(const std::string& status) {
  if (status == "neutral" || status.empty()) return {"background-tertiary-default", "text-secondary"};
  if (status == "information") return {"notification-information-background", "notification-information-foreground"};
  if (status == "success") return {"notification-success-background", "notification-success-foreground"};
  if (status == "warning") return {"status-yellow-background", "status-yellow-text"};
  if (status == "error") return {"notification-error-background", "notification-error-foreground"};
  Fatal("revorir: unknown notification status " + status);
}

struct Placement {
  const char* name;
  bool top;
  ui::Align across;
};

// Maps left and right to start and end, and an empty position to bottom-end: "top-left" becomes
// "top-start". An unknown name is fatal.
Placement Normalise(const std::string& p) {
  if (p == "top-start" || p == "top-left") return {"top-start", true, ui::Align::Start};
  if (p == "top-center") return {"top-center", true, ui::Align::Center};
  if (p == "top-end" || p == "top-right") return {"top-end", true, ui::Align::End};
  if (p == "bottom-start" || p == "bottom-left") return {"bottom-start", false, ui::Align::Start};
  if (p == "bottom-center") return {"bottom-center", false, ui::Align::Center};
  if (p == "bottom-end" || p == "bottom-right" || p.empty()) return {"bottom-end", false, ui::Align::End};
  Fatal("revorir: unknown toast position " + p);
}

}  // namespace

// Draws one card and reports what was clicked in it. It changes no store, so the caller must act
// on Dismissed and Action. The caller also sets the key before the call.
NotificationResult Notification(const Kit& kit, ui::Ui& ui, const NotificationOptions& o) {
  std::string status = o.Status.empty() ? "neutral" : o.Status;
  StatusLook look = LookOf(status);
  auto icon = NotificationIcon(status);
  bool close = !o.NonDismissible;
  NotificationResult res;
  ui::Style card;
  card.axis = ui::Axis::Row;
  card.align_items = ui::Align::Start;
  card.align_self = ui::Align::Stretch;
  card.gap = 12;
  // The wider right edge keeps the text clear of the close button, which is placed absolutely and
  // so takes no room in the row.
  card.padding = ui::Edges{16, close ? 44.f : 16.f, 16, 16};
  card.radius = ui::Corners::All(16);
  card.clip = true;
  card.background = kit.Color("background-primary-default");
  card.border_width = 1;
  card.border_color = kit.Color("border-button-default");
  kit.shadows(card, "dropdown");
  res.Element = ui.Open(ui::Kind::Box, card);
  ui.Current().role = status == "error" ? "alert" : "status";
  ui.Current().hit = true;

  ui::Color fg = kit.Color(look.foreground);
  ui::Style visual;
  visual.width = visual.height = 40;
  visual.radius = ui::Corners::All(20);
  visual.shrink = 0;
  visual.align_items = ui::Align::Center;
  visual.justify = ui::Align::Center;
  visual.background = kit.Color(look.background);
  ui.Key("visual");
  ui.Open(ui::Kind::Box, visual);
  if (o.Loading) {
    ui.Key("spin");
    ui::Spinner(ui, 20, fg);
  } else {
    ui.Key("ico");
    ui.AddIcon(icon, 20, fg);
  }
  ui.Close();

  ui::Style content;
  content.grow = 1;
  // Lets the column become narrower than its longest text line, so that a long title wraps instead
  // of pushing out of the card.
  content.min_width = 0;
  content.gap = 4;
  content.align_items = ui::Align::Start;
  ui.Key("content");
  ui.Open(ui::Kind::Box, content);
  ui::Style header;
  header.axis = ui::Axis::Row;
  header.gap = 8;
  header.align_items = ui::Align::Center;
  ui.Key("header");
  ui.Open(ui::Kind::Box, header);
  if (o.TitleImage) {
    ui::Style img;
    img.width = img.height = 16;
    img.shrink = 0;
    ui.Key("title-image");
    ui.Open(ui::Kind::Image, img);
    ui.Current().image = o.TitleImage;
    ui.Close();
  }
  ui.Key("title");
  kit.Text(ui, o.Title, "body-medium");
  if (!o.Timestamp.empty()) {
    ui.Key("ts");
    kit.Text(ui, o.Timestamp, "body-regular");
    // Recolours the text element just added, so it has to follow kit.Text directly.
    ui.Current().text_style.color = kit.Color("text-tertiary");
  }
  ui.Close();
  if (!o.Description.empty()) {
    ui.Key("desc");
    kit.Text(ui, o.Description, "body-regular");
    ui.Current().text_style.color = kit.Color("text-secondary");
  }
  if (!o.Actions.empty()) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.margin.top = 6;
    row.gap = 8;
    row.align_items = ui::Align::Center;
    ui.Key("actions");
    ui.Open(ui::Kind::Box, row);
    for (size_t i = 0; i < o.Actions.size(); ++i) {
      const ToastAction& a = o.Actions[i];
      ButtonOptions bo;
      // Without a variant of its own, the first action is drawn as secondary and later ones as
      // primary.
      bo.Variant = !a.Variant.empty() ? a.Variant : i == 0 ? "secondary" : "primary";
      bo.Size = "small";
      bo.Disabled = a.Disabled;
      bo.Busy = a.Busy;
      ui.Key(std::to_string(i));
      // Holds the index into Actions; it stays -1 when no button was activated.
      if (Button(kit, ui, a.Label, bo).activated) res.Action = static_cast<int>(i);
    }
    ui.Close();
  }
  ui.Close();  // content

  if (close) {
    ui.Key("close");
    ui::Style abs;
    abs.absolute = true;
    abs.top = 12;
    abs.right = 12;
    ui.Open(ui::Kind::Box, abs);
    if (CloseButton(kit, ui, "xs", o.CloseLabel.empty() ? "Dismiss notification" : o.CloseLabel, false).activated) {
      res.Dismissed = true;
    }
    ui.Close();
  }
  // A progress of 1.5 fills the bar as 1 does; at 0 or below no bar is opened, even if
  // ShowProgress is set.
  float p = std::clamp(o.Progress, 0.f, 1.f);
  if (o.ShowProgress && p > 0) {
    ui::Style bar;
    bar.absolute = true;
    bar.left = 0;
    bar.bottom = 0;
    bar.height = 3;
    // The card's width is known from the previous frame; the first frame
    // draws the bar at its fraction of the stack width the toaster gives.
    float w = res.Element.bounds.Empty() ? 0 : res.Element.bounds.w;
    bar.width = p * w;
    bar.background = kit.Color("accent-600");
    ui.Key("countdown");
    ui.Open(ui::Kind::Box, bar);
    // The bar lies over the card's lower edge and must not take the pointer from it.
    ui.Current().pass_through = true;
    ui.Close();
  }
  ui.Close();
  return res;
}

namespace {

// Trims the oldest toasts beyond `max`; their dismiss callbacks run once
// the list is consistent.
void toasterTrim(std::vector<toastRecord>& items, int max) {
  if (static_cast<int>(items.size()) <= max) return;
  std::vector<std::function<void()>> callbacks;
  // With four toasts and a max of 3 this is 1, the front of the list, where the oldest are.
  size_t drop = items.size() - static_cast<size_t>(max);
  for (size_t i = 0; i < drop; ++i) {
    if (items[i].onDismiss) callbacks.push_back(std::move(items[i].onDismiss));
  }
  items.erase(items.begin(), items.begin() + static_cast<long>(drop));
  for (auto& cb : callbacks) cb();
}

// Counts every timed toast down by the frame time (not while paused) and
// drops those whose time ran out; a new toast starts its count here. Their
// dismiss callbacks run once the list is consistent.
void toasterCountDown(std::vector<toastRecord>& items, double now, Millis def, bool paused) {
  std::vector<std::function<void()>> callbacks;
  std::vector<toastRecord> kept;
  for (toastRecord& r : items) {
    // First frame of this record: only the time is resolved, nothing is subtracted. A zero
    // duration takes the default; a negative result becomes 0, which marks a toast without a
    // countdown.
    if (!r.lastTick) {
      Millis d = r.duration != Millis(0) ? r.duration : def;
      r.resolvedDuration = r.remaining = d < Millis(0) ? Millis(0) : d;
      r.lastTick = now;
      kept.push_back(std::move(r));
      continue;
    }
    if (r.resolvedDuration > Millis(0)) {
      // The time since the last frame, with a clock that steps back counted as 0. A 2000 ms toast
      // drawn every 100 ms starts at 2000 and is dropped on the 20th frame after its first.
      if (!paused) r.remaining -= Millis(std::max(0.0, now - *r.lastTick));
      // Moved on while paused too; otherwise the whole pause would be subtracted at once on the
      // first frame after it.
      r.lastTick = now;
      if (r.remaining <= Millis(0)) {
        if (r.onDismiss) callbacks.push_back(std::move(r.onDismiss));
        continue;
      }
    }
    kept.push_back(std::move(r));
  }
  // Must come before the callbacks: a toast that one of them shows would be overwritten by this
  // assignment.
  items = std::move(kept);
  for (auto& cb : callbacks) cb();
}

// Opens the overlay over the window (inset by the width) and the stack of
// cards in it, labelled as a region; both let the pointer through.
void toasterOpenStack(ui::Ui& ui, const Placement& place, const std::string& region) {
  // A width of 0 gives the wide layout, inset 24 and stack 400. Otherwise the stack is the width
  // less 24, held between 240 and 400: 300 gives 276, 200 gives 240, 1280 gives 400.
  float w = ui.width();
  float inset = w > 0 && w < 640 ? 12 : 24;
  float stack_w = w > 0 ? std::min(std::max(w - 24, 240.f), 400.f) : 400;
  ui::Style overlay;
  overlay.absolute = true;
  overlay.left = overlay.top = overlay.right = overlay.bottom = 0;
  overlay.z = 130;
  overlay.padding = ui::Edges::All(inset);
  overlay.justify = place.top ? ui::Align::Start : ui::Align::End;
  overlay.align_items = place.across;
  ui.Key("revorir.toaster");
  ui.Open(ui::Kind::Box, overlay);
  ui.Current().pass_through = true;
  ui::Style stack;
  stack.width = stack_w;
  stack.gap = 12;
  stack.align_items = ui::Align::Stretch;
  ui.Key("stack");
  // Both boxes are left open for the cards; the caller has to close them with two Close calls.
  ui.Open(ui::Kind::Box, stack);
  ui.Current().role = "region";
  ui.Current().label = region;
  ui.Current().pass_through = true;
}

// What a toast's card shows: its texts, status, actions and its progress
// (the caller's, or the time left of a timed toast).
NotificationOptions toasterCardOptions(const toastRecord& r, const std::string& close_label) {
  NotificationOptions no;
  no.Title = r.title;
  no.TitleImage = r.titleImage;
  no.Description = r.description;
  no.Timestamp = r.timestamp;
  no.Status = r.status;
  no.Loading = r.loading;
  // Absent actions and an empty list look the same on the card: no button row.
  if (r.actions) no.Actions = *r.actions;
  no.NonDismissible = r.nonDismissible;
  no.CloseLabel = r.closeLabel.empty() ? close_label : r.closeLabel;
  if (r.progress) {
    no.ShowProgress = true;
    no.Progress = *r.progress;
  } else {
    no.ShowProgress = r.resolvedDuration > Millis(0);
    // Dividing two durations gives a plain ratio: 1500 ms left of 2000 draws the bar at 0.75.
    no.Progress = r.resolvedDuration > Millis(0) ? static_cast<float>(r.remaining / r.resolvedDuration) : 0.f;
  }
  return no;
}

// One toast's card in its wrapper. Enter: the wrapper's pose eases from
// the enter offset, sharpening from a blur; exit: the wrapper's last
// picture fades, blurs and moves towards the exit offset. Cards that
// change place (one above left, a new one pushed them) glide there.
NotificationResult toasterCard(const Kit& kit, ui::Ui& ui, const toastRecord& r, const std::string& close_label,
                               bool reduced, float enter, float exit) {
  char key[160];
  // The revision is part of the key, so a toast shown again under its old id is a new element: the
  // old card leaves and the new one enters.
  std::snprintf(key, sizeof key, "toast-%s-%llu", r.id.c_str(), static_cast<unsigned long long>(r.revision));
  NotificationOptions no = toasterCardOptions(r, close_label);
  ui.Key(key);
  ui::Style wrap;
  wrap.align_items = ui::Align::Stretch;
  if (!reduced) {
    wrap.exit = ui::ExitTransition{180, exit, 0.96f, 3};
    wrap.layout_motion.ms = 250;
  }
  ui.Open(ui::Kind::Box, wrap);
  if (!reduced) {
    bool& started = ui.State<bool>("entered", false);
    // Puts the channel at 0 once per wrapper, so the first frame draws the start pose. Doing it
    // each frame would hold the card there.
    if (!started) {
      ui.JumpChannel("enter", 0);
      started = true;
    }
    double t = ui.Animate("enter", 1, 250, ui::CubicBezier(0.33, 1, 0.68, 1));  // the cubic ease-out
    // Taken while the wrapper is still the current element, before Notification opens the card
    // inside it. Halfway, at t = 0.5, a card with an enter offset of 12 is 6 away, at scale 0.985
    // and blur 2.
    ui::Style& ws = ui.Current().style;
    ws.opacity = static_cast<float>(t);
    ws.transform.ty = static_cast<float>(enter * (1 - t));
    ws.transform.scale = static_cast<float>(0.97 + 0.03 * t);
    ws.blur = static_cast<float>(4 * (1 - t));
  }
  NotificationResult res = Notification(kit, ui, no);
  ui.Close();
  return res;
}

// When the next frame is due for the countdowns: the soonest end of a
// timed toast, at most 33 ms away (100 under reduced motion) so the
// progress bars move; none without a timed toast.
std::optional<double> toasterNextWake(const std::vector<toastRecord>& items, bool reduced) {
  double hi = reduced ? 100 : 33;
  std::optional<double> next;
  for (const toastRecord& r : items) {
    if (r.resolvedDuration <= Millis(0)) continue;
    // With 2000 ms left the wait is 33, with 10 left it is 10, and it is at least 1.
    double v = std::clamp(r.remaining.count(), 1.0, hi);
    next = next ? std::min(*next, v) : v;
  }
  return next;
}

}  // namespace

void Toaster(const Kit& kit, ui::Ui& ui, ToastStore* store, const ToasterOptions& o) {
  // Returns before the position is looked at, so without a store even an unknown name is accepted.
  if (!store) return;
  Placement place = Normalise(o.Position);
  int max = o.Max <= 0 ? 3 : o.Max;
  Millis def = o.Duration == Millis(0) ? Millis(5000) : o.Duration;
  std::string region = o.Label.empty() ? "Notifications" : o.Label;
  std::string close_label = o.CloseLabel.empty() ? "Dismiss notification" : o.CloseLabel;

  // 2. Trim the oldest beyond Max; callbacks after the store is consistent.
  toasterTrim(store->items_, max);
  // 3.-5. Count down by frame time.
  toasterCountDown(store->items_, ui.time_ms(), def, store->paused_);
  if (store->items_.empty()) store->paused_ = false;

  // 7.-8. Geometry and the overlay.
  bool reduced = ui.reduced_motion();
  toasterOpenStack(ui, place, region);
  bool pause = false;
  std::vector<std::string> dismiss;
  std::vector<std::function<void()>> callbacks;
  // Offsets point to the window edge the stack sits at: cards at the top come from above, cards at
  // the bottom from below.
  float enter = place.top ? -12 : 12, exit = place.top ? -8 : 8;
  // Copies: callbacks may change the store.
  std::vector<toastRecord> shown = store->items_;
  for (const toastRecord& r : shown) {
    NotificationResult res = toasterCard(kit, ui, r, close_label, reduced, enter, exit);
    if (res.Element.hovered || res.Element.focus_within) pause = true;
    if (res.Dismissed) dismiss.push_back(r.id);
    if (r.actions && res.Action >= 0 && res.Action < static_cast<int>(r.actions->size())) {
      const ToastAction& a = (*r.actions)[static_cast<size_t>(res.Action)];
      if (a.OnClick) callbacks.push_back(a.OnClick);
      // An action dismisses its toast even without an OnClick, unless KeepOpen is set.
      if (!a.KeepOpen) dismiss.push_back(r.id);
    }
  }
  ui.Close();
  ui.Close();
  // 9.-11.
  store->paused_ = pause && !store->items_.empty();
  // Click callbacks run before the dismissals. Dismissal goes by id, so a toast the callback has
  // already removed is skipped, and one it shows again under the same id is removed.
  for (auto& cb : callbacks) cb();
  for (const std::string& id : dismiss) store->Dismiss(id);
  // 12. Wake-up.
  if (store->items_.empty()) {
    store->paused_ = false;
    return;
  }
  // No time runs out while paused, so no wake-up is needed for the countdown.
  if (store->paused_) return;
  if (auto next = toasterNextWake(store->items_, reduced)) ui.RequestFrameAfter(*next);
}

}  // namespace kivo::revorir
