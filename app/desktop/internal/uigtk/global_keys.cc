#include "app/desktop/internal/uigtk/global_keys.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/Xlib.h>

namespace kivo::uigtk {
namespace {

// The modifiers a chord names; the lock keys (Caps Lock, Num Lock) are
// grabbed in every state, so a press counts whatever the lights show.
constexpr unsigned kChordMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
constexpr std::array<unsigned, 4> kLockStates{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// The desktop's key names that are not their own X keysym names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kKeys{{
    {"arrowup", "Up"},        {"arrowdown", "Down"},       {"arrowleft", "Left"},   {"arrowright", "Right"},
    {"pageup", "Page_Up"},     {"pagedown", "Page_Down"},   {"home", "Home"},        {"end", "End"},
    {"enter", "Return"},       {"escape", "Escape"},        {"tab", "Tab"},          {"space", "space"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},       {"insert", "Insert"},    {"backquote", "grave"},
    {"quote", "apostrophe"},   {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"},
    {"minus", "minus"},        {"period", "period"},        {"comma", "comma"},
}};

struct Parsed {
  KeySym sym = NoSymbol;
  unsigned mods = 0;
};

std::optional<Parsed> ParseChord(std::string_view chord) {
  Parsed p;
  size_t plus;
  while ((plus = chord.find('+')) != std::string_view::npos && plus + 1 < chord.size()) {
    std::string_view m = chord.substr(0, plus);
    if (m == "ctrl") p.mods |= ControlMask;
    else if (m == "alt") p.mods |= Mod1Mask;
    else if (m == "shift") p.mods |= ShiftMask;
    else if (m == "super") p.mods |= Mod4Mask;
    else return std::nullopt;
    chord.remove_prefix(plus + 1);
  }
  if (chord.empty()) return std::nullopt;
  std::string name(chord);
  for (const auto& [key, x] : kKeys) {
    if (chord == key) name = std::string(x);
  }
  // Function keys are upper case in X ("F5"); other single keys and the
  // punctuation names (equal, slash, semicolon, backslash) are their own.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' && name[1] >= '1' && name[1] <= '9') name[0] = 'F';
  p.sym = XStringToKeysym(name.c_str());
  if (p.sym == NoSymbol) return std::nullopt;
  return p;
}

}  // namespace

struct GlobalKeys::Impl {
  GdkDisplay* display = nullptr;
  Display* x = nullptr;
  ::Window root = 0;
  struct Held {
    int keycode;
    unsigned mods;
    std::function<void()> action;
  };
  std::vector<Held> held;

  void Release() {
    for (const Held& h : held) {
      for (unsigned lock : kLockStates) XUngrabKey(x, h.keycode, h.mods | lock, root);
    }
    XFlush(x);
    held.clear();
  }

  static GdkFilterReturn Filter(GdkXEvent* xev, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* e = static_cast<XEvent*>(xev);
    if (e->type != KeyPress || e->xkey.window != self->root) return GDK_FILTER_CONTINUE;
    for (const Held& h : self->held) {
      if (static_cast<int>(e->xkey.keycode) == h.keycode && (e->xkey.state & kChordMods) == h.mods) {
        // A copy: the action may apply other chords, replacing `held`.
        auto action = h.action;
        if (action) action();
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }
};

base::Result<std::unique_ptr<GlobalKeys>> GlobalKeys::Open() {
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return base::Fail(base::Error::New("global shortcuts unavailable"));
  auto impl = std::make_unique<Impl>();
  impl->display = d;
  impl->x = gdk_x11_display_get_xdisplay(d);
  impl->root = DefaultRootWindow(impl->x);
  gdk_window_add_filter(nullptr, &Impl::Filter, impl.get());
  return std::unique_ptr<GlobalKeys>(new GlobalKeys(std::move(impl)));
}

GlobalKeys::GlobalKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalKeys::~GlobalKeys() {
  gdk_window_remove_filter(nullptr, &Impl::Filter, impl_.get());
  impl_->Release();
}

std::vector<std::string> GlobalKeys::Apply(const std::vector<GlobalKey>& keys) {
  impl_->Release();
  std::vector<std::string> failed;
  for (const GlobalKey& k : keys) {
    auto p = ParseChord(k.chord);
    int keycode = p ? XKeysymToKeycode(impl_->x, p->sym) : 0;
    if (keycode == 0) {
      failed.push_back(k.chord + ": unknown key");
      continue;
    }
    // Another client holding the chord makes the server refuse the grab
    // (BadAccess), reported asynchronously: trapped and waited for here.
    gdk_x11_display_error_trap_push(impl_->display);
    for (unsigned lock : kLockStates) {
      XGrabKey(impl_->x, keycode, p->mods | lock, impl_->root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(impl_->x, False);
    if (gdk_x11_display_error_trap_pop(impl_->display) != 0) {
      // Whatever lock states were had are let go: half a chord is none.
      gdk_x11_display_error_trap_push(impl_->display);
      for (unsigned lock : kLockStates) XUngrabKey(impl_->x, keycode, p->mods | lock, impl_->root);
      XSync(impl_->x, False);
      gdk_x11_display_error_trap_pop_ignored(impl_->display);
      failed.push_back(k.chord + ": already taken by another program");
      continue;
    }
    impl_->held.push_back({keycode, p->mods, k.action});
  }
  return failed;
}

}  // namespace kivo::uigtk
