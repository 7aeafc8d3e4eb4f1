// quickpanel_bench [--profile DIR] [--items N] [--rounds N]: the Quick
// Panel end to end, as a user meets it. A private Xvfb with openbox, the
// launcher on a set-up profile (its helper, the kivod it owns and the
// quick-panel role it starts ahead), a target window of this program that
// has the focus, and XTEST for the keyboard. One JSON object a line, each
// beside its goal and its floor:
//
//   shortcut_to_panel       Ctrl+Alt+V pressed -> the first drawing into
//                           the panel's window after it was mapped (XDamage
//                           on the window; goal median 50 ms, p99 100)
//   shortcut_to_map         the same press -> the panel's window mapped
//   shortcut_to_keyboard    the same press -> the keyboard away from the
//                           target, to the panel: from then on the user's
//                           typing reaches the panel
//   shortcut_after_keymap_change_<gap>ms, shortcut_after_layout_switch_<gap>ms
//                           the same press 0, 300 and 1000 ms after a
//                           character typed through a spare key code (the
//                           keyboard mapping changed and given back), or
//                           after a layout switch (setxkbmap): goal median
//                           50 ms at every distance; "role_asked" is the
//                           press -> the role's first request on the
//                           panel's window (its title, before its map),
//                           "to_map" and "to_keyboard" as above; the floor
//                           is a bare managed window of this program
//                           mapped after the same change at the same
//                           distance: the window manager handles a map
//                           only after its own work on the change (openbox
//                           reloads its keyboard setup on each mapping
//                           notification), and no managed window is shown
//                           sooner
//   shortcut_after_layout_move_300ms
//                           the same press 300 ms after a switch to or
//                           from a layout that puts V on another key code
//                           (Dvorak); "missed": rounds with no panel; only
//                           here do the bench's own key lookups follow the
//                           mapping changes
//   shortcut_to_panel_cold  the role quit first, so the helper starts it:
//                           the press -> a panel window viewable (goal
//                           350 ms)
//   key_echo                a letter typed into the open panel -> the
//                           first drawing that follows (goal p99 16 ms)
//   key_to_results_<kind>   a query typed (three letters, one letter,
//                           Chinese) at once: the model's 300 ms debounce
//                           deadline -> the first drawing after the one at
//                           the deadline whose rows' pixels differ from it
//                           (goal median 15 ms, p99 35 at 1,000,000 items)
//   enter_to_paste          Enter on the first row -> the Ctrl+V key press
//                           the target receives (goal median 80 ms, p99
//                           150); "focus_back" counts the rounds whose
//                           target had the input focus again afterwards
//   stack_chord_to_paste    a Floating Stack session holding one copy:
//                           Ctrl+Alt+Shift+V pressed -> the Ctrl+V key
//                           press the target receives (goal median 80 ms)
//   hidden_rss_mb, hidden_wakeups_per_second
//                           the hidden role over 10 s (goals 40 MB, 0)
//   open_close_200          the role's RSS, threads and descriptors before
//                           and after 200 open/close cycles (goal +3 MB,
//                           the same threads and descriptors)
//   floor_search_<kind>     the floor: POST /v1/history/search of the same
//                           query alone, on the same service
//   floor_x_roundtrip       the floor of the X figures: one request's round
//                           trip to the server
//
// DIR is a profile whose kivo.db `store_bench DIR N --fill-only` filled
// (kept; the service writes its identity into it); without it a scratch
// profile of N submitted clips (default 100,000) is made and removed on
// every way out. kivo-desktop and kivod are taken from this program's
// directory. Needs /usr/bin/Xvfb and /usr/bin/openbox; says so and stops
// without them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/bench_launch.h"
#include "app/desktop/internal/desktopui/mirror/live_browsing.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"

// After the project's headers: Xlib's macros (Status, None) would rename
// their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDebounce = 300ms;  // the panel model's query debounce
constexpr int kPanelWidth = 380;   // the panel's window; its preview is 400 wide

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::atomic<bool> gStop{false};
void onSignal(int) { gStop.store(true); }

void printFigure(const std::string& name, const std::vector<double>& ms, double goalMedian, double goalP99,
                 std::optional<double> floorMs, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["runs"] = ms.size();
  j["median_ms"] = kivo::benchstat::Percentile(ms, 0.5);
  j["p99_ms"] = kivo::benchstat::Percentile(ms, 0.99);
  if (goalMedian > 0) j["goal_median_ms"] = goalMedian;
  if (goalP99 > 0) j["goal_p99_ms"] = goalP99;
  if (floorMs) j["floor_ms"] = *floorMs;
  for (auto& [k, v] : extra.items()) j[k] = v;
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

void printValue(const std::string& name, const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json j;
  j["name"] = name;
  for (auto& [k, v] : fields.items()) j[k] = v;
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

// What the bench started, stopped on every way out: the launcher's helper
// through its own command (it takes its kivod and roles along), then
// whatever is left by signal, then the scratch directory.
struct Scratch {
  std::string root, profile, run, display, desktop;
  bool keepProfile = false;
  std::vector<pid_t> pids;  // Xvfb last
  ~Scratch() {
    if (!desktop.empty() && !profile.empty()) {
      pid_t q = Spawn({desktop, "--command", "quit", "--role", "helper"}, "/dev/null");
      if (q > 0) ::waitpid(q, nullptr, 0);
      std::this_thread::sleep_for(500ms);
    }
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) const {
    return kivo::desktop::bench::Launch{
        .profile = profile, .run = run, .display = display, .home = root + "/home", .keepErrors = true}
        .Spawn(argv, out);
  }
  // Runs kivo-desktop with `args` to its end; its standard output.
  std::string Command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{desktop};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path = root + "/command.out";
    pid_t pid = Spawn(argv, path);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  nlohmann::json Status(const std::string& role) const {
    return nlohmann::json::parse(Command({"--command", "status", "--role", role}), nullptr, false);
  }
  pid_t Pid(const std::string& role) const {
    auto j = nlohmann::json::parse(Command({"--command", "probe", "--role", role}), nullptr, false);
    return j.is_object() ? j.value("pid", 0) : 0;
  }
};

long Count(const std::string& dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

long TaskSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

// The X side: the target window, the keyboard and what the panel's
// windows draw.
class XSide {
 public:
  bool Open(const std::string& display) {
    x_ = XOpenDisplay(display.c_str());
    if (x_ == nullptr) return false;
    // A window of the role may go between a scan and a request about it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int ev, er, maj, min;
    if (!XTestQueryExtension(x_, &ev, &er, &maj, &min) || !XDamageQueryExtension(x_, &damageEvent_, &er)) return false;
    root_ = DefaultRootWindow(x_);
    activeAtom_ = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
    pidAtom_ = XInternAtom(x_, "_NET_WM_PID", False);
    return true;
  }
  ~XSide() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  Display* x() const { return x_; }

  // The target: a window of this program, mapped and given the focus as
  // a pager would.
  bool MakeTarget() {
    target_ = XCreateSimpleWindow(x_, root_, 100, 100, 400, 300, 0, 0, 0xffffff);
    XStoreName(x_, target_, "paste-target");
    long pid = ::getpid();
    XChangeProperty(x_, target_, pidAtom_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid),
                    1);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(x_, target_, &hints);
    XSelectInput(x_, target_, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    XMapWindow(x_, target_);
    XSync(x_, False);
    return Until([&] { return Viewable(target_); }, 10s) && Focus();
  }
  bool Focus() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target_;
    e.xclient.message_type = activeAtom_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    XSendEvent(x_, root_, False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    XSync(x_, False);
    return Until([&] { return TargetFocused(); }, 10s);
  }
  bool TargetFocused() {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(x_, &f, &revert);
    return f == target_;
  }

  // Watches every window of `pid` for mapping, unmapping and drawing.
  void Watch(pid_t pid) {
    pid_ = pid;
    Rescan();
  }
  void Rescan() {
    for (Window w : Windows()) {
      XWindowAttributes a{};
      if (OwnedBy(w) && !watched(w) && XGetWindowAttributes(x_, w, &a) && a.c_class == InputOutput) {
        // Its properties too: the role names the panel's window before it
        // asks for its map, the first thing it does to it on an open.
        XSelectInput(x_, w, StructureNotifyMask | PropertyChangeMask);
        damages_.push_back({w, XDamageCreate(x_, w, XDamageReportNonEmpty)});
      }
    }
    XSync(x_, False);
  }
  // A viewable panel-wide window of any process but this one: the panel
  // of a role not watched yet.
  bool AnyPanelShown() {
    for (Window w : Windows()) {
      XWindowAttributes a{};
      if (w != target_ && XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable && a.width == kPanelWidth &&
          a.c_class == InputOutput && PidOf(w) > 0) {
        return true;
      }
    }
    return false;
  }
  bool AnyPanelViewable() {
    for (auto& [w, d] : damages_) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable && a.width == kPanelWidth) return true;
    }
    return false;
  }

  struct Seen {
    std::optional<Clock::time_point> mapped, firstDamage, lastDamage, unmapped, ctrlV, focusIn, firstProperty;
    // The keyboard left the target for another window (the panel): a
    // focus change, not a grab's (the chord's own passive grab sends the
    // target a FocusOut of that kind at the press).
    std::optional<Clock::time_point> focusOut;
    std::vector<Clock::time_point> damages;  // every drawing of the panel
    // From this moment on, each drawing's rows are read back (a hash of
    // the pixels below the search row).
    std::optional<Clock::time_point> hashAfter;
    std::vector<std::pair<Clock::time_point, size_t>> rowHashes;
  };
  // Reads events until `done` holds or `limit` passes; drawings of the
  // watched windows, their (un)mapping and the target's keys and focus.
  Seen Read(const std::function<bool(const Seen&)>& done, Clock::duration limit,
            std::optional<Clock::time_point> hashAfter = std::nullopt) {
    Seen s;
    s.hashAfter = hashAfter;
    const auto end = Clock::now() + limit;
    while (!done(s) && Clock::now() < end && !gStop.load()) {
      if (XPending(x_) == 0) {
        pollfd p{ConnectionNumber(x_), POLLIN, 0};
        ::poll(&p, 1, 2);
        continue;
      }
      XEvent e;
      XNextEvent(x_, &e);
      const auto now = Clock::now();
      Remapped(e);
      if (e.type == damageEvent_ + XDamageNotify) {
        auto* d = reinterpret_cast<XDamageNotifyEvent*>(&e);
        XDamageSubtract(x_, d->damage, None, None);
        // The panel's own window only: the preview beside it opens after a
        // delay of its own.
        XWindowAttributes a{};
        if (XGetWindowAttributes(x_, d->drawable, &a) && a.width == kPanelWidth) {
          if (!s.firstDamage) s.firstDamage = now;
          s.lastDamage = now;
          s.damages.push_back(now);
          if (s.hashAfter && now >= *s.hashAfter) s.rowHashes.push_back({now, RowsHash(d->drawable, a)});
        }
      } else if (e.type == PropertyNotify && e.xproperty.window != target_) {
        if (!s.firstProperty) s.firstProperty = now;
      } else if (e.type == MapNotify && e.xmap.window != target_) {
        if (!s.mapped) s.mapped = now;
      } else if (e.type == UnmapNotify && e.xunmap.window != target_) {
        s.unmapped = now;
      } else if (e.type == KeyPress && e.xkey.window == target_) {
        // Control alone: the Floating Stack's own chord holds Shift and Alt
        // too, and reaches the target only when nothing grabbed it.
        if (XLookupKeysym(&e.xkey, 0) == XK_v && (e.xkey.state & (ControlMask | ShiftMask | Mod1Mask)) == ControlMask) {
          s.ctrlV = now;
        }
      } else if (e.type == FocusIn && e.xfocus.window == target_) {
        s.focusIn = now;
      } else if (e.type == FocusOut && e.xfocus.window == target_ && !s.focusOut &&
                 (e.xfocus.mode == NotifyNormal || e.xfocus.mode == NotifyWhileGrabbed) &&
                 e.xfocus.detail != NotifyPointer && e.xfocus.detail != NotifyInferior) {
        s.focusOut = now;
      }
    }
    return s;
  }
  // The pixels of the panel's rows: below its search row, above its foot.
  size_t RowsHash(Drawable w, const XWindowAttributes& a) {
    const int top = 64, height = a.height - top - 24;
    if (height <= 0) return 0;
    XImage* img = XGetImage(x_, w, 0, top, a.width, height, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    const size_t h = std::hash<std::string_view>{}(
        std::string_view(img->data, static_cast<size_t>(img->bytes_per_line) * img->height));
    XDestroyImage(img);
    return h;
  }

  // While set, a change of the keyboard's mapping (a layout switch) has
  // the keys this program presses looked up in the new one.
  void FollowMapping(bool on) { followMapping_ = on; }
  void Remapped(XEvent& e) {
    if (followMapping_ && e.type == MappingNotify && e.xmapping.request != MappingPointer) {
      XRefreshKeyboardMapping(&e.xmapping);
    }
  }
  // Drops what is queued, so the next Read sees only what follows.
  void Drain() {
    XSync(x_, False);
    while (XPending(x_) > 0) {
      XEvent e;
      XNextEvent(x_, &e);
      Remapped(e);
      if (e.type == damageEvent_ + XDamageNotify) {
        XDamageSubtract(x_, reinterpret_cast<XDamageNotifyEvent*>(&e)->damage, None, None);
      }
    }
  }

  void Press(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) {
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *k), False, CurrentTime);
    }
    XFlush(x_);
  }
  void Chord() { Press({XK_Control_L, XK_Alt_L, XK_v}); }
  // The key codes that type `text` (UTF-8): ASCII by their own keys,
  // anything else by spare key codes mapped to the characters' keysyms
  // now, so the time of the typing does not hold the mapping.
  std::vector<KeyCode> Keys(const std::string& text) {
    std::vector<KeyCode> out;
    size_t spare = 0;
    for (size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out.push_back(XKeysymToKeycode(x_, static_cast<KeySym>(c)));
        ++i;
        continue;
      }
      const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      uint32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
      for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
      i += len;
      KeySym sym = 0x01000000 | cp;
      const KeyCode code = Spare(spare++);
      XChangeKeyboardMapping(x_, code, 1, &sym, 1);
      out.push_back(code);
    }
    if (spare > 0) {
      XSync(x_, False);
      std::this_thread::sleep_for(100ms);  // the clients read the new map first
    }
    return out;
  }
  // Types one character without a key of its own as xdotool does: a
  // spare key code mapped to its keysym for the press and given back
  // after, two keyboard mapping changes every client hears of.
  void TypeRemapped(KeySym sym) {
    const KeyCode code = Spare(0);
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(x_, code, 1, &sym, 1);
    XSync(x_, False);
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, False, CurrentTime);
    XSync(x_, False);
    XChangeKeyboardMapping(x_, code, 1, &none, 1);
    XSync(x_, False);
  }
  void Type(const std::vector<KeyCode>& keys) {
    for (KeyCode k : keys) {
      XTestFakeKeyEvent(x_, k, True, CurrentTime);
      XTestFakeKeyEvent(x_, k, False, CurrentTime);
    }
    XFlush(x_);
  }
  // A bare window of this program's own, mapped as a window manager
  // manages it (it never takes the focus): how long any managed window
  // waits for its map at this moment, the floor of the panel's. Destroyed
  // after; nullopt when it was not mapped within `limit`.
  std::optional<double> BareManagedMapMs(Clock::duration limit) {
    // One pixel narrower than the panel: never taken for it.
    const Window w = XCreateSimpleWindow(x_, root_, 200, 200, kPanelWidth - 1, 200, 0, 0, 0x808080);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(x_, w, &hints);
    XSelectInput(x_, w, StructureNotifyMask);
    XSync(x_, False);
    const auto t0 = Clock::now();
    XMapWindow(x_, w);
    XFlush(x_);
    std::optional<double> ms;
    while (!ms && Clock::now() - t0 < limit && !gStop.load()) {
      XEvent e;
      if (XCheckTypedWindowEvent(x_, w, MapNotify, &e)) {
        ms = Ms(Clock::now() - t0);
        break;
      }
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&p, 1, 1);
    }
    XDestroyWindow(x_, w);
    XSync(x_, False);
    return ms;
  }
  double RoundTripMs() {
    auto t0 = Clock::now();
    XSync(x_, False);
    return Ms(Clock::now() - t0);
  }

  template <typename F>
  bool Until(F&& f, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && !gStop.load()) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  // The windows three levels below the root: top-levels, and the clients
  // inside a window manager's frames.
  std::vector<Window> Windows() {
    std::vector<Window> all, todo{root_};
    for (int depth = 0; depth < 3 && !todo.empty(); ++depth) {
      std::vector<Window> next;
      for (Window w : todo) {
        Window r, p, *kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(x_, w, &r, &p, &kids, &n)) continue;
        next.insert(next.end(), kids, kids + n);
        if (kids != nullptr) XFree(kids);
      }
      all.insert(all.end(), next.begin(), next.end());
      todo = std::move(next);
    }
    return all;
  }
  bool Viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable;
  }
  pid_t PidOf(Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(x_, w, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && count == 1) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }
  bool OwnedBy(Window w) { return PidOf(w) == pid_; }
  bool watched(Window w) const {
    for (auto& [v, d] : damages_) {
      if (v == w) return true;
    }
    return false;
  }
  // The `n`th key code without symbols, counted from the top.
  KeyCode Spare(size_t n) {
    if (spares_.empty()) {
      int lo = 0, hi = 0, per = 0;
      XDisplayKeycodes(x_, &lo, &hi);
      KeySym* map = XGetKeyboardMapping(x_, lo, hi - lo + 1, &per);
      for (int kc = hi; kc >= lo; --kc) {
        bool empty = true;
        for (int k = 0; k < per; ++k) empty = empty && map[(kc - lo) * per + k] == NoSymbol;
        if (empty) spares_.push_back(static_cast<KeyCode>(kc));
      }
      XFree(map);
    }
    return spares_.empty() ? 0 : spares_[n % spares_.size()];
  }

  Display* x_ = nullptr;
  bool followMapping_ = false;
  Window root_ = 0, target_ = 0;
  Atom activeAtom_ = 0, pidAtom_ = 0;
  int damageEvent_ = 0;
  pid_t pid_ = 0;
  std::vector<KeyCode> spares_;
  std::vector<std::pair<Window, Damage>> damages_;
};

bool submit(kivo::api::Client& c, int n, const std::string& text) {
  kivo::api::SubmitInput in;
  in.request_id = fmt::format("quickpanel-bench-{}-{}", ::getpid(), n);
  in.local_only = true;
  in.suppress_cue = true;
  in.snapshot = kivo::api::PlainTextSnapshot(text);
  auto r = c.Submit(kivo::runtime::Context::Background(), in);
  return r.has_value();
}

// Clips in four threads, each with its own connection.
bool seed(const std::string& socket, int items) {
  const char* words[] = {"report", "invoice", "meeting", "recipe", "travel", "budget", "draft", "notes"};
  const char* zh[] = {"会议纪要", "旅行计划", "预算草稿", "读书笔记"};
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      kivo::api::Client c(socket);
      for (int i; (i = next.fetch_add(1)) < items && !gStop.load() && failed.load() == 0;) {
        const std::string text =
            fmt::format("clip {} about the {} {} {}", i, words[i % 8], words[(i / 8) % 8], zh[(i / 3) % 4]);
        if (!submit(c, i, text) && !submit(c, i, text)) failed.fetch_add(1);
        if (i > 0 && i % 20000 == 0) {
          std::fprintf(stderr, "quickpanel_bench: %d clips submitted (%.0f s)\n", i,
                       std::chrono::duration<double>(Clock::now() - t0).count());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed.load() == 0 && !gStop.load();
}

}  // namespace

int main(int argc, char** argv) {
  std::string profileArg;
  int items = 100000, rounds = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--profile" && i + 1 < argc) {
      profileArg = argv[++i];
    } else if (a == "--items" && i + 1 < argc) {
      items = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(3, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: quickpanel_bench [--profile DIR] [--items N] [--rounds N]\n");
      return 2;
    }
  }
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox"}) {
    if (::access(tool, X_OK) != 0) {
      std::printf("{\"name\":\"quickpanel\",\"skipped\":\"%s is not installed\"}\n", tool);
      return 0;
    }
  }
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);

  Scratch s;
  const fs::path dir = fs::canonical("/proc/self/exe").parent_path();
  s.desktop = (dir / "kivo-desktop").string();
  char tmpl[] = "/tmp/quickpanel_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  s.root = tmpl;
  s.run = s.root + "/run";
  fs::create_directories(s.root + "/home");
  ::mkdir(s.run.c_str(), 0700);
  if (profileArg.empty()) {
    s.profile = s.root + "/profile";
    fs::create_directories(s.profile);
    ::chmod(s.profile.c_str(), 0700);
  } else {
    s.profile = fs::canonical(profileArg).string();
    s.keepProfile = true;
  }
  if (!fs::exists(s.profile + "/cli-migration.json")) {
    std::ofstream(s.profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }
  pid_t xvfb = -1;
  auto display = kivo::desktop::bench::StartXvfb("1600x1000x24", xvfb);
  if (xvfb > 0) s.pids.push_back(xvfb);
  if (!display) {
    std::fprintf(stderr, "quickpanel_bench: Xvfb did not start\n");
    return 1;
  }
  s.display = *display;
  s.pids.insert(s.pids.begin() + 1, s.Spawn({"/usr/bin/openbox", "--sm-disable"}, s.root + "/openbox.out"));
  XSide scr;
  if (!scr.Open(s.display)) {
    std::fprintf(stderr, "quickpanel_bench: the X server has no XTEST or DAMAGE\n");
    return 1;
  }
  if (!scr.Until([&] { return XInternAtom(scr.x(), "_NET_SUPPORTING_WM_CHECK", True) != 0; }, 30s)) {
    std::fprintf(stderr, "quickpanel_bench: openbox did not start\n");
    return 1;
  }

  // The launcher, then its helper's readiness and the role it starts ahead.
  if (pid_t l = s.Spawn({s.desktop}, s.root + "/launcher.out"); l > 0) ::waitpid(l, nullptr, 0);
  const auto readyEnd = Clock::now() + 120s;
  nlohmann::json st;
  while (Clock::now() < readyEnd && !gStop.load()) {
    st = s.Status("helper");
    if (st.is_object() && st["ready"] == true && st.value("service_pid", 0) > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!st.is_object() || st["ready"] != true) {
    std::fprintf(stderr, "quickpanel_bench: the helper never became ready: %s\n", st.dump().c_str());
    return 1;
  }
  const std::string socket = s.profile + "/kivo.sock";
  if (!s.keepProfile) {
    std::fprintf(stderr, "quickpanel_bench: submitting %d clips\n", items);
    if (!seed(socket, items)) {
      std::fprintf(stderr, "quickpanel_bench: a seed submission failed\n");
      return 1;
    }
  }
  pid_t panel = 0;
  scr.Until([&] { return (panel = s.Pid("quick-panel")) > 0; }, 60s);
  if (panel <= 0) {
    std::fprintf(stderr, "quickpanel_bench: the quick-panel role was not started ahead\n");
    return 1;
  }
  if (!scr.MakeTarget()) {
    std::fprintf(stderr, "quickpanel_bench: the target window never had the focus\n");
    return 1;
  }
  scr.Watch(panel);

  std::vector<double> rt;
  for (int i = 0; i < 200; ++i) rt.push_back(scr.RoundTripMs());
  const double xFloor = kivo::benchstat::Percentile(rt, 0.5);
  printFigure("floor_x_roundtrip", rt, 0, 0, std::nullopt);

  // Opens the panel over the focused target; the times of its map and
  // first drawing. Each open rescans, in case the role made a window anew.
  auto settled = [](Clock::duration quiet) {
    return [quiet](const XSide::Seen& v) { return v.lastDamage && Clock::now() - *v.lastDamage > quiet; };
  };
  // `focus`: the reading goes on until the panel has the keyboard too.
  auto open = [&](Clock::time_point* t0, bool focus = false) -> XSide::Seen {
    scr.Drain();
    *t0 = Clock::now();
    scr.Chord();
    XSide::Seen v = scr.Read(
        [focus](const XSide::Seen& v) {
          return v.mapped && v.firstDamage && *v.firstDamage > *v.mapped && (!focus || v.focusOut);
        },
        5s);
    if (!v.mapped) {
      scr.Rescan();
      v = scr.Read([](const XSide::Seen& v) { return v.mapped.has_value(); }, 2s);
    }
    return v;
  };
  auto close = [&]() -> bool {
    for (int attempt = 0; attempt < 3; ++attempt) {
      scr.Press({XK_Escape});
      scr.Read([](const XSide::Seen&) { return false; }, 150ms);
      if (!scr.AnyPanelViewable()) break;
    }
    if (scr.AnyPanelViewable()) return false;
    if (!scr.TargetFocused()) scr.Focus();
    scr.Read([](const XSide::Seen&) { return false; }, 100ms);
    return true;
  };

  // Chord -> first frame, warm.
  std::vector<double> toFrame, toMap, toFocus;
  for (int r = 0; r < rounds + 3 && !gStop.load(); ++r) {
    Clock::time_point t0;
    XSide::Seen v = open(&t0, /*focus=*/true);
    if (!v.mapped || !v.firstDamage) {
      std::fprintf(stderr, "quickpanel_bench: the panel did not show (round %d)\n", r);
      return 1;
    }
    if (r >= 3) {  // the first opens load fonts and the first page
      toMap.push_back(Ms(*v.mapped - t0));
      toFrame.push_back(Ms(*v.firstDamage - t0));
      if (v.focusOut) toFocus.push_back(Ms(*v.focusOut - t0));
    }
    scr.Read(settled(150ms), 3s);
    if (!close()) {
      std::fprintf(stderr, "quickpanel_bench: the panel did not close\n");
      return 1;
    }
  }
  printFigure("shortcut_to_panel", toFrame, 50, 100, xFloor, {{"floor", "x_roundtrip"}});
  printFigure("shortcut_to_map", toMap, 0, 0, xFloor, {{"floor", "x_roundtrip"}});
  // The press -> the keyboard away from the target (the panel took it):
  // the moment the user's typing reaches the panel.
  printFigure("shortcut_to_keyboard", toFocus, 0, 0, xFloor, {{"floor", "x_roundtrip"}});

  // The chord right after the keyboard mapping changed, at three
  // distances: after a character typed through a spare key code into the
  // target (a mapping changed and given back), and after a switch of the
  // keyboard layout (setxkbmap, between two layouts).
  auto afterChange = [&](const std::string& name, const std::function<bool()>& change) -> bool {
    for (auto gap : {0ms, 300ms, 1000ms}) {
      std::vector<double> ms, asked, mapped, keyboard, bare;
      for (int r = 0; r < rounds && !gStop.load(); ++r) {
        if (!scr.TargetFocused()) scr.Focus();
        if (!change()) return false;
        std::this_thread::sleep_for(gap);  // the distance measured, not a wait for anything
        Clock::time_point t0;
        XSide::Seen v = open(&t0, /*focus=*/true);
        if (!v.mapped || !v.firstDamage) {
          std::fprintf(stderr, "quickpanel_bench: the panel did not show after a mapping change\n");
          return false;
        }
        ms.push_back(Ms(*v.firstDamage - t0));
        mapped.push_back(Ms(*v.mapped - t0));
        if (v.focusOut) keyboard.push_back(Ms(*v.focusOut - t0));
        if (v.firstProperty) asked.push_back(Ms(*v.firstProperty - t0));
        scr.Read(settled(150ms), 3s);
        if (!close()) return false;
      }
      // The floor: the same change at the same distance, then a bare
      // managed window of this program mapped instead of the chord. A
      // window manager that takes one request at a time handles a map
      // only after what the change queued before it, whoever asks.
      for (int r = 0; r < rounds && !gStop.load(); ++r) {
        if (!change()) return false;
        std::this_thread::sleep_for(gap);
        if (auto b = scr.BareManagedMapMs(5s)) bare.push_back(*b);
        // Past the window manager's work on this change (some 100 ms
        // here) before the next one; the distance of a round, as above.
        std::this_thread::sleep_for(400ms);
      }
      // "role_asked": the press -> the role's first request on the panel's
      // window; what follows until its map ("to_map") is the window
      // manager's. "to_keyboard": the press -> the keyboard away from the
      // target, to the panel.
      printFigure(fmt::format("{}_{}ms", name, gap.count()), ms, 50, 0, kivo::benchstat::Percentile(bare, 0.5),
                  {{"floor", "bare_managed_window_map"},
                   {"floor_runs", bare.size()},
                   {"role_asked_median_ms", kivo::benchstat::Percentile(asked, 0.5)},
                   {"to_map_median_ms", kivo::benchstat::Percentile(mapped, 0.5)},
                   {"to_keyboard_median_ms", kivo::benchstat::Percentile(keyboard, 0.5)},
                   {"to_keyboard_runs", keyboard.size()}});
    }
    return true;
  };
  if (!afterChange("shortcut_after_keymap_change", [&] {
        scr.TypeRemapped(0x01000000 | 0x00e9);  // é
        return true;
      })) {
    return 1;
  }
  if (::access("/usr/bin/setxkbmap", X_OK) == 0) {
    bool german = false;
    if (!afterChange("shortcut_after_layout_switch", [&] {
          german = !german;
          return kivo::desktop::bench::Launch{.display = s.display}.Run(
                     {"/usr/bin/setxkbmap", "-display", s.display, german ? "de" : "us"}, "/dev/null") == 0;
        })) {
      return 1;
    }
    // A layout that puts the chord's key on another key code (Dvorak's V
    // is on QWERTY's period), switched to and back each round: the chord
    // on its key's new place, 300 ms after the switch. The helper moves
    // its grab once it hears of the change; "missed" counts the rounds
    // whose chord showed no panel.
    std::vector<double> moved;
    int missed = 0;
    bool dvorak = false;
    scr.FollowMapping(true);
    for (int r = 0; r < rounds && !gStop.load(); ++r) {
      if (!scr.TargetFocused()) scr.Focus();
      dvorak = !dvorak;
      std::vector<std::string> argv{"/usr/bin/setxkbmap", "-display", s.display, "us"};
      if (dvorak) argv.insert(argv.end(), {"-variant", "dvorak"});
      if (kivo::desktop::bench::Launch{.display = s.display}.Run(argv, "/dev/null") != 0) break;
      std::this_thread::sleep_for(300ms);  // the distance measured
      Clock::time_point t0;
      XSide::Seen v = open(&t0);
      if (!v.mapped || !v.firstDamage) {
        ++missed;
        continue;
      }
      moved.push_back(Ms(*v.firstDamage - t0));
      scr.Read(settled(150ms), 3s);
      if (!close()) return 1;
    }
    scr.FollowMapping(false);
    printFigure("shortcut_after_layout_move_300ms", moved, 50, 0, xFloor,
                {{"floor", "x_roundtrip"}, {"rounds", rounds}, {"missed", missed}});
    kivo::desktop::bench::Launch{.display = s.display}.Run({"/usr/bin/setxkbmap", "-display", s.display, "us"},
                                                            "/dev/null");
  }

  // A query typed into the open panel: its echo, then the frame of its
  // results once the debounce ran out.
  struct Query {
    const char* kind;
    std::string text;
  };
  const std::vector<Query> queries = {{"three_letters", "mee"}, {"one_letter", "v"}, {"chinese", "会议"}};
  kivo::api::Client client(socket);
  std::vector<double> echo;
  for (const Query& q : queries) {
    std::vector<double> results, floor;
    int unchanged = 0;  // rounds whose rows never changed after the deadline
    for (int r = 0; r < rounds && !gStop.load(); ++r) {
      Clock::time_point t0;
      XSide::Seen v = open(&t0);
      if (!v.mapped) return 1;
      scr.Read(settled(200ms), 3s);
      const std::vector<KeyCode> keys = scr.Keys(q.text);
      scr.Drain();
      const auto k0 = Clock::now();
      scr.Type(keys);
      XSide::Seen typed = scr.Read(settled(250ms), kDebounce + 3s, k0 + kDebounce);
      if (typed.firstDamage) echo.push_back(Ms(*typed.firstDamage - k0));
      // A key is answered at once by its echo (and the field's short
      // animation, over well before the deadline). The drawing at the
      // deadline starts the search; the first later one whose rows differ
      // from it shows the results.
      bool changed = false;
      if (!typed.rowHashes.empty()) {
        const size_t started = typed.rowHashes.front().second;
        for (const auto& [t, h] : typed.rowHashes) {
          if (h != started) {
            results.push_back(Ms(t - k0 - kDebounce));
            changed = true;
            break;
          }
        }
      }
      if (!changed) ++unchanged;
      close();
      kivo::desktopui::historySearchRequest req;
      req.query.text_terms = {q.text};
      auto f0 = Clock::now();
      if (client.SearchHistory(kivo::runtime::Context::Background(), req.toJson())) floor.push_back(Ms(Clock::now() - f0));
    }
    printFigure(std::string("key_to_results_") + q.kind, results, 15, 35,
                kivo::benchstat::Percentile(floor, 0.5),
                {{"floor", "search_alone"}, {"debounce_ms", 300}, {"rounds_without_new_rows", unchanged}});
  }
  printFigure("key_echo", echo, 0, 16, xFloor, {{"floor", "x_roundtrip"}});

  // Enter on the first row -> the target's Ctrl+V, and the focus back. A
  // filled profile's newest rows may be pictures or files from other
  // devices: a text of this device goes on top first.
  if (!submit(client, -1, "quickpanel bench: the text Enter pastes")) {
    std::fprintf(stderr, "quickpanel_bench: the text to paste was not taken\n");
    return 1;
  }
  std::vector<double> paste;
  int focusBack = 0;
  for (int r = 0; r < rounds && !gStop.load(); ++r) {
    Clock::time_point t0;
    XSide::Seen v = open(&t0);
    if (!v.mapped) return 1;
    scr.Read(settled(200ms), 3s);
    scr.Drain();
    const auto e0 = Clock::now();
    scr.Press({XK_Return});
    XSide::Seen got = scr.Read([](const XSide::Seen& v) { return v.ctrlV.has_value(); }, 5s);
    if (got.ctrlV) paste.push_back(Ms(*got.ctrlV - e0));
    scr.Read([](const XSide::Seen&) { return false; }, 200ms);
    if (scr.TargetFocused() && !scr.AnyPanelViewable()) ++focusBack;
    if (scr.AnyPanelViewable()) close();
    if (!scr.TargetFocused()) scr.Focus();
  }
  printFigure("enter_to_paste", paste, 80, 150, xFloor,
              {{"floor", "x_roundtrip"}, {"focus_back", focusBack}, {"rounds", rounds}});

  // The hidden role, then 200 open/close cycles.
  std::this_thread::sleep_for(2s);
  const long w0 = TaskSwitches(panel);
  std::this_thread::sleep_for(10s);
  const double wakes = (TaskSwitches(panel) - w0) / 10.0;
  const double rss0 = kivo::desktop::bench::ProcStatusMb(panel, "VmRSS:");
  printValue("hidden_role", {{"rss_mb", rss0}, {"goal_rss_mb", 40}, {"rss_anon_mb", kivo::desktop::bench::ProcStatusMb(panel, "RssAnon:")},
                             {"rss_file_mb", kivo::desktop::bench::ProcStatusMb(panel, "RssFile:")}, {"wakeups_per_second", wakes},
                             {"goal_wakeups_per_second", 0}, {"items", s.keepProfile ? -1 : items}});
  const std::string procDir = "/proc/" + std::to_string(panel);
  const long threads0 = Count(procDir + "/task"), fds0 = Count(procDir + "/fd");
  int cycles = 0;
  for (; cycles < 200 && !gStop.load(); ++cycles) {
    Clock::time_point t0;
    if (!open(&t0).mapped) {
      std::fprintf(stderr, "quickpanel_bench: cycle %d: the panel did not show\n", cycles);
      break;
    }
    if (!close()) {
      std::fprintf(stderr, "quickpanel_bench: cycle %d: the panel did not close\n", cycles);
      break;
    }
  }
  std::this_thread::sleep_for(2s);
  printValue("open_close_200",
             {{"cycles", cycles},
              {"rss_before_mb", rss0},
              {"rss_after_mb", kivo::desktop::bench::ProcStatusMb(panel, "VmRSS:")},
              {"goal_growth_mb", 3},
              {"threads_before", threads0},
              {"threads_after", Count(procDir + "/task")},
              {"fds_before", fds0},
              {"fds_after", Count(procDir + "/fd")}});
  if (cycles != 200) return 1;

  // Cold: the role quit, so the chord has the helper start it.
  std::vector<double> cold;
  for (int r = 0; r < 5 && !gStop.load(); ++r) {
    const pid_t old = s.Pid("quick-panel");
    if (old > 0) s.Command({"--command", "quit", "--role", "quick-panel"});
    if (old > 0 && !scr.Until([&] { return ::kill(old, 0) != 0; }, 10s)) {
      std::fprintf(stderr, "quickpanel_bench: the quick-panel role did not quit\n");
      return 1;
    }
    if (!scr.TargetFocused()) scr.Focus();
    scr.Drain();
    const auto t0 = Clock::now();
    scr.Chord();
    if (!scr.Until([&] { return scr.AnyPanelShown(); }, 10s)) {
      std::fprintf(stderr, "quickpanel_bench: a cold role showed no panel\n");
      return 1;
    }
    cold.push_back(Ms(Clock::now() - t0));
    const pid_t fresh = s.Pid("quick-panel");
    scr.Watch(fresh);
    scr.Read(settled(300ms), 3s);
    close();
  }
  printFigure("shortcut_to_panel_cold", cold, 350, 0, std::nullopt, {{"to", "panel window viewable"}});

  // The Floating Stack's paste chord on the same paste road: a session
  // that collects new copies, one text queued before each round, the chord
  // pressed and let go as a hand does (the paste waits for every key to be
  // up) -> the target's Ctrl+V. Last: the session holds Escape while it
  // runs.
  auto stack = [&] {
    return nlohmann::json::parse(s.Command({"--command", "stack-status", "--role", "helper"}), nullptr, false);
  };
  s.Command({"--command", "stack-toggle", "--role", "helper"});
  std::vector<double> stackPaste;
  int pasted = 0;
  for (int r = 0; r < rounds && !gStop.load(); ++r) {
    nlohmann::json st;
    if (!submit(client, -2 - r, fmt::format("stack bench clip {}", r)) || !scr.Until(
            [&] {
              st = stack();
              return st.is_object() && st.value("active", false) && st.value("shortcuts_active", false) &&
                     st.contains("items") && !st["items"].empty();
            },
            10s)) {
      std::fprintf(stderr, "quickpanel_bench: the stack never held a clip: %s\n", st.dump().c_str());
      break;
    }
    if (!scr.TargetFocused()) scr.Focus();
    scr.Drain();
    const auto c0 = Clock::now();
    scr.Press({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_v});
    XSide::Seen got = scr.Read([](const XSide::Seen& v) { return v.ctrlV.has_value(); }, 5s);
    if (got.ctrlV) stackPaste.push_back(Ms(*got.ctrlV - c0));
    // The session took the clip out: the keystroke was its paste.
    if (scr.Until(
            [&] {
              st = stack();
              return st.is_object() && st.value("last_event", "") == "pasted" && !st.contains("items");
            },
            5s)) {
      ++pasted;
    }
  }
  s.Command({"--command", "stack-toggle", "--role", "helper"});
  printFigure("stack_chord_to_paste", stackPaste, 80, 0, xFloor,
              {{"floor", "x_roundtrip"}, {"rounds", rounds}, {"pasted", pasted}});
  return 0;
}
