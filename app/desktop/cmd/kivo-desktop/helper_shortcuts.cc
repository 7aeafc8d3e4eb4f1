/*
 * Binds global chords and the double-tap watcher to one key grabber and keeps the status of the
 * last attempt. Start picks the X11 grabber, or one that refuses everything, and StartWith builds
 * the GlobalShortcuts on top of it. Apply then brings the watcher and the chords in line with the
 * settings and stores the result under `mu_`, where Current reads it. Grab and Release reach the
 * same grabber directly. Stop tears down in dependency order: watcher, shortcuts, grabber.
 */
#include "app/desktop/cmd/kivo-desktop/helper_shortcuts.h"

#include <glib.h>

#include <cstdio>
#include <utility>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/uigtk/global_keys.h"

namespace kivo::desktop {
namespace {

// Runs `fn` on the default main context, the helper's UI loop, `d` from
// now. The cancel must be called on that thread, before the helper's
// shortcuts go.
std::function<void()> AfterOnLoop(runtime::Duration d, std::function<void()> fn) {
  // The source owns this heap copy: its destroy notify deletes it, whether the timeout ran or was
  // removed.
  auto* owned = new std::function<void()>(std::move(fn));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  guint id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms < 0 ? 0 : ms),
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // Removing a source that already ran would remove another's id.
  auto fired = std::make_shared<bool>(false);
  *owned = [inner = std::move(*owned), fired] {
    *fired = true;
    // The flag is already set here, so a cancel made from inside `inner` does nothing and
    // G_SOURCE_REMOVE ends the source.
    inner();
  };
  return [id, fired] {
    if (!*fired) g_source_remove(id);
  };
}

// No display to grab on: every chord is refused.
class NoGrabber final : public KeyGrabber {
 public:
  Status Grab(const std::string&, std::function<void()>) override {
    return Fail(Error::New("global shortcuts unavailable"));
  }
  void Release(const std::string&) override {}
};

class XGrabber final : public KeyGrabber {
 public:
  explicit XGrabber(std::unique_ptr<uigtk::GlobalKeys> keys) : keys_(std::move(keys)) {}
  Status Grab(const std::string& chord, std::function<void()> press) override {
    return keys_->Grab(chord, std::move(press));
  }
  void Release(const std::string& chord) override { keys_->Release(chord); }
  uint64_t RequestsSent() const { return keys_->RequestsSent(); }

 private:
  std::unique_ptr<uigtk::GlobalKeys> keys_;
};

}  // namespace

// Holds the storage `keys_` points into after Start, so it has to outlive `shortcuts_`; `x` stays
// null when no X11 connection was opened.
struct HelperShortcuts::Display {
  std::unique_ptr<XGrabber> x;
  NoGrabber none;
};

nlohmann::ordered_json ShortcutStatus::Json() const {
  return {{"requested", requested}, {"effective", effective}, {"error", error}};
}

HelperShortcuts::HelperShortcuts() = default;
HelperShortcuts::~HelperShortcuts() { Stop(); }

void HelperShortcuts::Start(bool display) {
  display_ = std::make_unique<Display>();
  KeyGrabber* keys = &display_->none;
  if (display) {
    // A failed open is only logged: `keys` still points at the refusing grabber, so later
    // registrations report the failure.
    if (auto k = uigtk::GlobalKeys::Open(); k) {
      display_->x = std::make_unique<XGrabber>(std::move(*k));
      keys = display_->x.get();
    } else {
      std::fprintf(stderr, "helper: %s\n", k.error().Text().c_str());
    }
  }
  StartWith(keys, nullptr);
}

void HelperShortcuts::StartWith(KeyGrabber* keys, runtime::Clock* clock) {
  keys_ = keys;
  shortcuts_ = std::make_unique<GlobalShortcuts>(GlobalShortcuts::Deps{keys, clock, &AfterOnLoop});
}

void HelperShortcuts::Stop() {
  StopWatching();
  shortcuts_.reset();  // its chords go before the grabber
  // From here Grab fails and Release does nothing, instead of reaching a destroyed grabber.
  keys_ = nullptr;
  display_.reset();
}

void HelperShortcuts::SetDoubleTap(quickpanel::Platform* platform, runtime::Context parent,
                                   std::function<void()> open) {
  // A running watcher still uses the old platform and callback; the next Apply starts one with the
  // new values.
  StopWatching();
  tap_platform_ = platform;
  tap_parent_ = std::move(parent);
  tap_open_ = std::move(open);
}

void HelperShortcuts::StopWatching() {
  if (tap_cancel_) tap_cancel_();
  tap_watch_.reset();  // joins the watcher: it wakes at the cancel
  tap_cancel_ = nullptr;
  watched_.clear();
}

ShortcutStatus HelperShortcuts::Apply(bool paused, const GlobalShortcuts::Handlers& handlers,
                                      const localconfig::Desktop& desktop, bool force) {
  // Starts from the last status so that a failed registration keeps the old `effective`.
  ShortcutStatus now = Current();
  now.requested = RequestedQuickPanelShortcut(desktop);
  now.error.clear();
  const std::string tap = paused ? "" : desktop.quick_panel_double_tap;
  // With "ctrl" watched and "ctrl" wanted, nothing happens unless `force` is set; pausing makes
  // `tap` empty, which only stops the watcher. A failed start leaves `watched_` empty, so the next
  // Apply tries again even without `force`.
  if (tap != watched_ || (force && !tap.empty())) {
    StopWatching();
    if (!tap.empty() && tap_open_) {
      auto [child, cancel] = runtime::Context::WithCancel(tap_parent_);
      auto [watch, ok] = quickpanel::WatchModifier(child, tap_platform_, tap, tap_open_);
      if (ok) {
        tap_watch_ = std::move(watch);
        tap_cancel_ = std::move(cancel);
        watched_ = tap;
      } else {
        cancel();
      }
    }
  }
  // Still different only if the watcher could not start or SetDoubleTap gave no callback.
  if (tap != watched_) {
    std::fprintf(stderr, "helper: the double tap of \"%s\" cannot be watched in this session\n", tap.c_str());
    now.error = kDoubleTapFailedText;
  }
  Status st = shortcuts_ ? shortcuts_->Apply(paused, handlers, desktop)
                         : Fail(Error::New("global shortcuts unavailable"));
  if (st) {
    now.effective = paused ? "" : now.requested;
  } else {
    std::fprintf(stderr, "helper: global shortcuts: %s\n", st.error().Text().c_str());
    // Replaces a double-tap error from above: one text is reported, and the chords' failure wins.
    now.error = kShortcutFailedText;
  }
  // Taken only now, since Current above locks `mu_` itself.
  base::MutexLock l(mu_);
  status_ = now;
  return now;
}

Status HelperShortcuts::Grab(const std::string& chord, std::function<void()> press) {
  if (keys_ == nullptr) return Fail(Error::New("global shortcuts unavailable"));
  return keys_->Grab(chord, std::move(press));
}

void HelperShortcuts::Release(const std::string& chord) {
  if (keys_ != nullptr) keys_->Release(chord);
}

ShortcutStatus HelperShortcuts::Current() const {
  base::MutexLock l(mu_);
  return status_;
}

uint64_t HelperShortcuts::RequestsSent() const {
  return display_ && display_->x ? display_->x->RequestsSent() : 0;
}

}  // namespace kivo::desktop
