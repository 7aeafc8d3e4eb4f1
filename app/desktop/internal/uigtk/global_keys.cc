#include "app/desktop/internal/uigtk/global_keys.h"

#include <glib-unix.h>
#include <glib.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/Xlib.h>
// Xlib's Status would stand for int in this file's own signatures.
#undef Status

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

// BadAccess from a refused grab, seen by the handler below while Apply
// waits for the server's answer. Only the UI thread grabs.
bool g_refused = false;

int NoteRefusal(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_refused = true;
  return 0;
}

}  // namespace

// The connection is the helper's own, not a toolkit's: the helper draws
// nothing, and a plain Xlib connection costs a fraction of a toolkit's.
// Its events are read on the GLib loop of the UI thread.
struct GlobalKeys::Impl {
  Display* x = nullptr;
  ::Window root = 0;
  guint watch = 0;
  guint drain = 0;
  guint remap = 0;
  struct Held {
    KeySym sym;
    // 0 while the key is on no key code, or its key code is another
    // program's: nothing is grabbed then.
    int keycode;
    unsigned mods;
    std::function<void()> action;
  };
  std::map<std::string, Held, std::less<>> held;

  void Ungrab(const Held& h) {
    if (h.keycode == 0) return;
    for (unsigned lock : kLockStates) XUngrabKey(x, h.keycode, h.mods | lock, root);
  }

  // Grabs `h`'s key code in every lock state; false, holding none of them,
  // when another client holds it (the server's BadAccess comes
  // asynchronously: trapped and waited for here).
  bool GrabChecked(const Held& h) {
    XSync(x, False);
    g_refused = false;
    auto* before = XSetErrorHandler(&NoteRefusal);
    for (unsigned lock : kLockStates) {
      XGrabKey(x, h.keycode, h.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(x, False);
    const bool refused = g_refused;
    if (refused) {
      // Whatever lock states were had are let go: half a chord is none.
      Ungrab(h);
      XSync(x, False);
    }
    XSetErrorHandler(before);
    DrainLater();
    return !refused;
  }

  // The keyboard's mapping changed: a layout switch may have moved a
  // chord's key to another key code. The grabs follow once the changes
  // that came together are all in (a layout switch sends several, a
  // program typing through a spare key code two), on a later turn of the
  // loop: a press queued behind the changes is matched first, and one on a
  // key code that did not move (the common case) costs no grab.
  void MappingChanged(XEvent e) {
    if (e.xmapping.request == MappingPointer) return;
    XRefreshKeyboardMapping(&e.xmapping);
    if (e.xmapping.request == MappingKeyboard && remap == 0) remap = g_idle_add(&Impl::OnRemap, this);
  }
  static gboolean OnRemap(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->remap = 0;
    self->Regrab();
    return G_SOURCE_REMOVE;
  }
  void Regrab() {
    for (auto& [_, h] : held) {
      const int now = XKeysymToKeycode(x, h.sym);
      if (now == h.keycode) continue;
      Ungrab(h);
      h.keycode = now;
      // A key code another program holds leaves the chord without one
      // until the next change.
      if (now != 0 && !GrabChecked(h)) h.keycode = 0;
    }
    XFlush(x);
  }

  void Handle(const XEvent& e) {
    if (e.type == MappingNotify) {
      MappingChanged(e);
      return;
    }
    if (e.type != KeyPress || e.xkey.window != root) return;
    for (const auto& [_, h] : held) {
      if (h.keycode != 0 && static_cast<int>(e.xkey.keycode) == h.keycode && (e.xkey.state & kChordMods) == h.mods) {
        // A copy: the action may grab or release chords, changing `held`.
        auto action = h.action;
        if (action) action();
        return;
      }
    }
  }

  void DrainLater() {
    if (QLength(x) > 0 && drain == 0) drain = g_idle_add(&Impl::OnQueued, this);
  }

  // Every event Xlib has read or can read without waiting.
  void Drain() {
    while (XPending(x) > 0) {
      XEvent e;
      XNextEvent(x, &e);
      Handle(e);
    }
  }

  static gboolean OnReadable(gint, GIOCondition, gpointer data) {
    static_cast<Impl*>(data)->Drain();
    return G_SOURCE_CONTINUE;
  }
  // Events Xlib queued while it waited for a reply leave the socket
  // quiet: they are taken on the next turn of the loop.
  static gboolean OnQueued(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->drain = 0;
    self->Drain();
    return G_SOURCE_REMOVE;
  }
};

base::Result<std::unique_ptr<GlobalKeys>> GlobalKeys::Open() {
  // A Wayland session gives no client the keyboard: its X server serves
  // only the X programs in it.
  const char* backend = std::getenv("GDK_BACKEND");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool x11_chosen = backend != nullptr && std::string_view(backend).starts_with("x11");
  if (wayland != nullptr && *wayland != '\0' && !x11_chosen) {
    return base::Fail(base::Error::New("global shortcuts unavailable"));
  }
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return base::Fail(base::Error::New("global shortcuts unavailable"));
  auto impl = std::make_unique<Impl>();
  impl->x = x;
  impl->root = DefaultRootWindow(x);
  impl->watch = g_unix_fd_add(ConnectionNumber(x), G_IO_IN, &Impl::OnReadable, impl.get());
  return std::unique_ptr<GlobalKeys>(new GlobalKeys(std::move(impl)));
}

GlobalKeys::GlobalKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalKeys::~GlobalKeys() {
  g_source_remove(impl_->watch);
  if (impl_->drain != 0) g_source_remove(impl_->drain);
  if (impl_->remap != 0) g_source_remove(impl_->remap);
  for (const auto& [_, h] : impl_->held) impl_->Ungrab(h);
  XCloseDisplay(impl_->x);  // flushes the ungrabs
}

base::Status GlobalKeys::Grab(const std::string& chord, std::function<void()> action) {
  if (impl_->held.contains(chord)) return base::Fail(base::Error::New(chord + ": already registered"));
  auto p = ParseChord(chord);
  int keycode = p ? XKeysymToKeycode(impl_->x, p->sym) : 0;
  if (keycode == 0) return base::Fail(base::Error::New(chord + ": unknown key"));
  Impl::Held h{p->sym, keycode, p->mods, std::move(action)};
  if (!impl_->GrabChecked(h)) return base::Fail(base::Error::New(chord + ": already taken by another program"));
  impl_->held.emplace(chord, std::move(h));
  return base::Ok();
}

void GlobalKeys::Release(const std::string& chord) {
  auto it = impl_->held.find(chord);
  if (it == impl_->held.end()) return;
  impl_->Ungrab(it->second);
  XFlush(impl_->x);
  impl_->held.erase(it);
}

bool GlobalKeys::Holds(const std::string& chord) const { return impl_->held.contains(chord); }

uint64_t GlobalKeys::RequestsSent() const { return XNextRequest(impl_->x) - 1; }

}  // namespace kivo::uigtk
