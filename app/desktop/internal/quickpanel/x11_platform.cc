#include "app/desktop/internal/quickpanel/x11_platform.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/mutex.h"

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace kivo::quickpanel {
namespace {

constexpr unsigned long kKeysymControlL = 0xFFE3;
constexpr unsigned long kKeysymV = 0x76;

// X errors arrive through one process-wide handler. Errors on the
// platforms' own connections are kept (the last failed serial per
// connection) for the operation that made the request; errors on every
// other connection (GTK's) go to the handler that was there before.
class ErrorTrap {
 public:
  static ErrorTrap& Get() {
    static ErrorTrap* trap = new ErrorTrap();  // lives as long as any handler may run
    return *trap;
  }
  void Watch(::Display* d) {
    base::MutexLock l(mu_);
    if (!installed_) {
      previous_ = XSetErrorHandler(&ErrorTrap::Handle);
      installed_ = true;
    }
    last_[d] = 0;
  }
  void Forget(::Display* d) {
    base::MutexLock l(mu_);
    last_.erase(d);
  }
  // The serial of the last failed request on `d`.
  unsigned long Last(::Display* d) {
    base::MutexLock l(mu_);
    auto it = last_.find(d);
    return it == last_.end() ? 0 : it->second;
  }

 private:
  static int Handle(::Display* d, XErrorEvent* e) {
    ErrorTrap& t = Get();
    XErrorHandler prev = nullptr;
    {
      base::MutexLock l(t.mu_);
      auto it = t.last_.find(d);
      if (it != t.last_.end()) {
        it->second = e->serial;
        return 0;
      }
      prev = t.previous_;
    }
    return prev ? prev(d, e) : 0;
  }
  base::Mutex mu_;
  bool installed_ GUARDED_BY(mu_) = false;
  XErrorHandler previous_ GUARDED_BY(mu_) = nullptr;
  std::map<::Display*, unsigned long> last_ GUARDED_BY(mu_);
};

// Holds the connection's lock for one operation; Checked() syncs and tells
// whether a request made since construction (or the last Checked) failed.
class Op {
 public:
  explicit Op(::Display* d) : d_(d) {
    XLockDisplay(d_);
    from_ = NextRequest(d_);
  }
  ~Op() { XUnlockDisplay(d_); }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  bool Checked() {
    XSync(d_, False);
    unsigned long last = ErrorTrap::Get().Last(d_);
    bool ok = last < from_;
    from_ = NextRequest(d_);
    return ok;
  }

 private:
  ::Display* d_;
  unsigned long from_;
};

// The double-tap watcher's own connection to the server, sampled 50 times
// a second. Through Xlib a sample took the display's lock, went through its
// event queue and woke whatever else used that connection; this connection
// selects no events and serves the watcher alone, so a sample is one
// QueryKeymap request and its reply. One thread at a time.
class KeymapProbe {
 public:
  static std::shared_ptr<KeymapProbe> Open(const char* display) {
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return nullptr;
    }
    return std::shared_ptr<KeymapProbe>(new KeymapProbe(c));
  }
  ~KeymapProbe() { xcb_disconnect(c_); }
  KeymapProbe(const KeymapProbe&) = delete;
  KeymapProbe& operator=(const KeymapProbe&) = delete;

  // The server's 32-byte vector of keys down; false when the connection
  // broke or the server refused, or no reply came within a second (a
  // stalled server fails that sample alone: its late reply is dropped).
  bool Read(std::array<uint8_t, 32>& keys) {
    if (xcb_connection_has_error(c_)) return false;
    const unsigned seq = xcb_query_keymap(c_).sequence;
    if (xcb_flush(c_) <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The reply is hardly ever there the moment after the request: wait
    // for it first, so a sample is one write, one wait and one read.
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        xcb_discard_reply(c_, seq);
        return false;
      }
      pollfd pf{xcb_get_file_descriptor(c_), POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, seq, &reply, &error)) {
        std::free(error);
        dropEvents();
        if (!reply) return false;
        std::memcpy(keys.data(), static_cast<xcb_query_keymap_reply_t*>(reply)->keys, keys.size());
        std::free(reply);
        return true;
      }
      if (xcb_connection_has_error(c_)) return false;
    }
  }

 private:
  explicit KeymapProbe(xcb_connection_t* c) : c_(c) {}

  // What the server sends every client unasked (a keyboard mapping's
  // change) would otherwise pile up unread.
  void dropEvents() {
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) std::free(e);
  }

  xcb_connection_t* c_;
};

// Every keysym of every keycode; keysyms_per_keycode 0 when the request
// failed.
struct KeyMap {
  int min = 0, per = 0;
  std::vector<KeySym> syms;
  int count() const { return per ? static_cast<int>(syms.size()) / per : 0; }
  KeySym at(int code, int i) const { return syms[static_cast<size_t>((code - min) * per + i)]; }
};

KeyMap ReadKeyMap(::Display* d) {
  KeyMap m;
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!syms) return m;
  if (per > 0) {
    m.min = min;
    m.per = per;
    m.syms.assign(syms, syms + static_cast<ptrdiff_t>(per) * (max - min + 1));
  }
  XFree(syms);
  return m;
}

// The keycode that types `sym`: the lowest position (group and level) it
// has on any key wins, and of keys with it at the same position the
// highest keycode. Searching every group and level finds "v" on a
// keyboard whose first layout is Cyrillic. 0: none.
uint8_t FindKey(const KeyMap& m, KeySym sym) {
  int best_pos = -1, best_code = 0;
  for (int c = 0; c < m.count(); ++c) {
    for (int i = 0; i < m.per; ++i) {
      if (m.at(m.min + c, i) != sym) continue;
      int code = m.min + c;
      if (best_pos < 0 || i < best_pos || (i == best_pos && code > best_code)) {
        best_pos = i;
        best_code = code;
      }
      break;
    }
  }
  return best_code > 0 && best_code < 256 ? static_cast<uint8_t>(best_code) : 0;
}

class X11Platform final : public Platform,
                          public HeldKeys,
                          public PositionResolver,
                          public ModifierReader,
                          public Closer {
 public:
  X11Platform(::Display* d, Window root, Atom active, Atom pid) : d_(d), root_(root), active_(active), pid_(pid) {}
  ~X11Platform() override { Close(); }

  void Close() override {
    std::lock_guard l(close_mu_);
    if (!d_) return;
    ErrorTrap::Get().Forget(d_);
    XCloseDisplay(d_);
    d_ = nullptr;
  }

  // A window that names no process (_NET_WM_PID: xev, a program shown
  // through SSH forwarding, other bare X clients) is a target of its own,
  // known by the window alone. It is never one of this program's: the
  // toolkit names the process on every window it makes, so those are told
  // by their process id (here this process's; the caller compares the
  // program's other processes).
  Result<Target> Capture() override {
    Op op(d_);
    auto fg = Foreground(op);
    if (!fg || fg->second == ::getpid()) return Fail(kErrTarget);
    if (fg->second == 0) return Target{fg->first, 0, 0, "原应用"};
    uint64_t born = ProcessStartTime(fg->second);
    if (born == 0) return Fail(kErrTarget);
    return Target{fg->first, fg->second, born, "原应用"};
  }

  Status Check(const Target& t) override {
    Op op(d_);
    return CheckLocked(op, t);
  }

  bool OwnsForeground() override {
    Op op(d_);
    auto fg = Foreground(op);
    return fg && fg->second == ::getpid();
  }

  Status Activate(const Target& t) override {
    Op op(d_);
    if (auto s = CheckLocked(op, t); !s) return s;
    unsigned long current = 0;
    if (auto a = ReadCardinal(op, root_, active_)) current = *a;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(t.ID);
    e.xclient.message_type = active_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a pager or tool asks: window managers honour it without a user time
    e.xclient.data.l[1] = 0;  // current time
    e.xclient.data.l[2] = static_cast<long>(current);
    int sent = XSendEvent(d_, root_, False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    if (!sent || !op.Checked()) return Fail(kErrFocus);
    return Ok();
  }

  Result<bool> Ready(const Target& t) override {
    Op op(d_);
    return ReadyLocked(op, t);
  }

  bool KeyHeldIn(const Target& t) override {
    Op op(d_);
    auto s = StateLocked(op, t);
    return s && *s == Readiness::kKeyHeld;
  }

  Status Paste(const Target& t) override {
    Op op(d_);
    auto r = ReadyLocked(op, t);
    if (!r) return Fail(r.error());
    if (!*r) return Fail(kErrFocus);
    // The keys of the layout in use now: a layout switch since the role
    // started may have put V on another key (Dvorak's V is QWERTY's
    // period), and the key V had would type something else.
    const KeyMap m = ReadKeyMap(d_);
    const uint8_t control = FindKey(m, kKeysymControlL), v = FindKey(m, kKeysymV);
    if (!op.Checked() || control == 0 || v == 0) return Fail(kErrInput);
    bool ok = XTestFakeKeyEvent(d_, control, True, 0) && op.Checked();
    ok = ok && XTestFakeKeyEvent(d_, v, True, 0) && op.Checked();
    ok = ok && XTestFakeKeyEvent(d_, v, False, 0) && op.Checked();
    ok = ok && XTestFakeKeyEvent(d_, control, False, 0) && op.Checked();
    if (!ok) {
      // Never leave Control held in the user's session.
      XTestFakeKeyEvent(d_, v, False, 0);
      XTestFakeKeyEvent(d_, control, False, 0);
      op.Checked();
      return Fail(kErrInput);
    }
    return Ok();
  }

  std::pair<PlacementAnchor, bool> CapturePlacement(const std::string& mode, const Target&) override {
    std::string m = NormalizePlacementMode(mode);
    if (m != "cursor" && m != "caret") return {{}, false};
    Op op(d_);
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d_, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask) || !op.Checked()) return {{}, false};
    PlacementAnchor a;
    a.HasCursor = true;
    a.Cursor = {rx, ry};
    a.Logical = true;
    return {a, true};
  }

  ModifierSampler ModifierSnapshot(const std::string& name) override {
    std::vector<KeySym> set;
    if (name == "alt") set = {0xFFE9, 0xFFEA};
    else if (name == "control") set = {0xFFE3, 0xFFE4};
    else if (name == "meta") set = {0xFFEB, 0xFFEC, 0xFFE7, 0xFFE8};
    else return nullptr;
    std::array<uint8_t, 32> mask{};
    bool any = false;
    {
      Op op(d_);
      KeyMap m = ReadKeyMap(d_);
      if (!op.Checked() || m.per == 0) return nullptr;
      for (int c = 0; c < m.count(); ++c) {
        int code = m.min + c;
        KeySym first = m.at(code, 0);
        for (KeySym s : set) {
          if (first == s && code < 256) {
            mask[static_cast<size_t>(code / 8)] |= static_cast<uint8_t>(1u << (code % 8));
            any = true;
          }
        }
      }
    }
    if (!any) return nullptr;
    auto probe = KeymapProbe::Open(DisplayString(d_));
    if (!probe) return nullptr;
    return [probe, mask]() -> std::pair<bool, bool> {
      std::array<uint8_t, 32> keys;
      if (!probe->Read(keys)) return {false, true};
      bool down = false, other = false;
      for (size_t i = 0; i < 32; ++i) {
        if (keys[i] & mask[i]) down = true;
        if (keys[i] & static_cast<uint8_t>(~mask[i])) other = true;
      }
      return {down, other};
    };
  }

 private:
  // A 32-bit property value of exactly one item.
  std::optional<unsigned long> ReadCardinal(Op& op, Window w, Atom prop) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(d_, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
    bool ok = op.Checked() && rc == Success;
    std::optional<unsigned long> v;
    // Xlib hands format-32 items as longs.
    if (ok && format == 32 && n == 1 && data) v = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;
    if (data) XFree(data);
    return v;
  }

  // (window, process id) of the focused window; the process id 0 when
  // its property does not read.
  std::optional<std::pair<Window, int>> Foreground(Op& op) {
    auto w = ReadCardinal(op, root_, active_);
    if (!w || *w == 0) return std::nullopt;
    auto pid = ReadCardinal(op, static_cast<Window>(*w), pid_);
    return std::pair<Window, int>{static_cast<Window>(*w), pid ? static_cast<int>(*pid) : 0};
  }

  // The captured window is still there and still the same program's: its
  // process (same id, same start time), or, for a window that named none,
  // the window itself, still naming none (a window that now names a
  // process is another one under a reused id).
  Status CheckLocked(Op& op, const Target& t) {
    if (t.ID == 0 || t.PID == ::getpid()) return Fail(kErrTarget);
    if (t.PID == 0) {
      if (t.Born != 0) return Fail(kErrTarget);
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d_, static_cast<Window>(t.ID), &attrs) || !op.Checked()) return Fail(kErrTarget);
      if (ReadCardinal(op, static_cast<Window>(t.ID), pid_)) return Fail(kErrTarget);
      return Ok();
    }
    if (t.Born == 0) return Fail(kErrTarget);
    auto pid = ReadCardinal(op, static_cast<Window>(t.ID), pid_);
    if (!pid || static_cast<int>(*pid) != t.PID) return Fail(kErrTarget);
    if (ProcessStartTime(t.PID) != t.Born) return Fail(kErrTarget);
    return Ok();
  }

  enum class Readiness { kReady, kFocusOnItsWay, kKeyHeld };

  Result<bool> ReadyLocked(Op& op, const Target& t) {
    auto s = StateLocked(op, t);
    if (!s) return Fail(s.error());
    return *s == Readiness::kReady;
  }

  // Not yet while the focus is on its way back: the panel still has it, no
  // window is active (the manager between the panel's unmap and the
  // target), or the target is active but the keyboard is not yet in it;
  // nor while a key is down. Only another program's window in front is a
  // changed focus.
  Result<Readiness> StateLocked(Op& op, const Target& t) {
    constexpr Readiness kNotYet = Readiness::kFocusOnItsWay;
    if (auto s = CheckLocked(op, t); !s) return Fail(s.error());
    auto fg = Foreground(op);
    if (!fg) return kNotYet;
    if (fg->first != static_cast<Window>(t.ID)) {
      if (fg->second == ::getpid()) return kNotYet;  // the panel still has the focus
      return Fail(kErrFocus);
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    if (!op.Checked()) return Fail(kErrFocus);
    Window w = focus;
    for (int step = 0;; ++step) {
      if (w == static_cast<Window>(t.ID)) break;
      if (w == 0 /* None */ || w == PointerRoot || w == root_ || step >= 64) return kNotYet;
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned int n = 0;
      int ok = XQueryTree(d_, w, &r, &parent, &kids, &n);
      if (kids) XFree(kids);
      // A focus window destroyed under the walk: the manager moves it on.
      if (!ok || !op.Checked() || parent == w) return kNotYet;
      w = parent;
    }
    char keys[32];
    if (!XQueryKeymap(d_, keys) || !op.Checked()) return Fail(kErrInput);
    for (char k : keys) {
      if (k != 0) return Readiness::kKeyHeld;
    }
    return Readiness::kReady;
  }

  std::mutex close_mu_;
  ::Display* d_;
  Window root_;
  Atom active_, pid_;
};

}  // namespace

bool LocalDisplay(const std::string& display) {
  return display.starts_with(":") || display.starts_with("unix:");
}

std::unique_ptr<Platform> NewX11Platform(const std::string& display) {
  if (!LocalDisplay(display)) return nullptr;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return nullptr;
  ErrorTrap::Get().Watch(d);
  auto fail = [&]() -> std::unique_ptr<Platform> {
    ErrorTrap::Get().Forget(d);
    XCloseDisplay(d);
    return nullptr;
  };
  int ev = 0, er = 0, maj = 0, min = 0;
  if (!XTestQueryExtension(d, &ev, &er, &maj, &min)) return fail();
  Window root = DefaultRootWindow(d);
  Atom active = 0, pid = 0;
  {
    Op op(d);
    active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    pid = XInternAtom(d, "_NET_WM_PID", True);
    if (!op.Checked() || active == 0 || pid == 0) return fail();
    // A keyboard that cannot type Control+V has no paste road; each paste
    // looks the keys up again in the layout of its moment.
    KeyMap m = ReadKeyMap(d);
    if (!op.Checked() || m.per == 0) return fail();
    if (FindKey(m, kKeysymControlL) == 0 || FindKey(m, kKeysymV) == 0) return fail();
  }
  return std::make_unique<X11Platform>(d, root, active, pid);
}

}  // namespace kivo::quickpanel
