// The settings workspace as a user meets it: kivo-desktop on a set-up
// temporary profile under its own Xvfb with the kivod of this build, the
// workspace opened by its keyboard command, its sections picked in the
// sidebar, its controls clicked and typed at (a switch, the relay address,
// a two-stroke shortcut recorded in the editor) through XTEST where the
// window's element dump shows them, each change read back from the
// profile's config.toml (still the owner's alone) and from the service,
// and a change made with `kivo config set` shown on the open page. The
// storage page's backup goes out and back through the toolkit's file
// dialogs (answered with xdotool), and on a Wayland session the shortcuts
// page keeps the compositor's key-binding file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/internal/configkeys/configkeys.h"
#include "internal/base/base_testutil_test.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/parse.h"

// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;

constexpr int kWidth = 1280, kHeight = 800;

constexpr std::string_view kConfig =
    "device_name = \"desk\"\n"
    "\n"
    "[desktop]\n"
    "language = \"en\"\n"
    "\n"
    "[sync]\n"
    "enabled = true\n"
    "automatic = false\n";

class SettingsProcess : public LauncherProcessTest {
 protected:
  // config.toml is read back as the programs read it: with the key-binding
  // catalogue's check of the shortcuts table (without it a file holding
  // one is refused).
  void SetUp() override {
    kivo::configkeys::Install();
    ProcessTest::SetUp();
  }
  bool StartDisplay() {
    return ProcessTest::StartDisplay(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", true);
  }

  // Answers the toolkit's file dialog titled `title` with `path` through
  // xdotool: a save dialog takes it in its name field, an open dialog in
  // its location field (Ctrl+L). The field's completion may still be
  // adding to what was typed when Return lands, and the dialog then stays:
  // typed again (all of the field replaced) until it closes. A loaded
  // machine may take seconds to close a dialog that took its Return (the
  // toolkit looks the file up first), so each answer is given that long
  // before it is typed again. False when no such dialog shows within 30 s
  // or it never takes the path. Each step goes to DialogTrace() for a
  // failure's text.
  bool AnswerFileDialog(const std::string& title, const std::string& path, bool open) {
    // The dialog is looked up again before each attempt: one that went away
    // before any Return of ours reached it (closed under us, or replaced by
    // another) is a failed answer, which the caller repeats from its
    // button, never one taken for the file being chosen.
    const std::string find = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | tail -1";
    const std::string trace = " >> '" + dir_.path() + "/dialog-trace.log' 2>&1";
    const std::string script =
        "export DISPLAY=" + display_ + "; echo \"$(date +%T.%N) " + title + "\"" + trace +
        "; for i in $(seq 1 300); do w=$(" + find +
        "); [ -n \"$w\" ] && break; sleep 0.1; done; [ -n \"$w\" ] || { echo '  no dialog in 30 s'" + trace +
        "; exit 3; };"
        " sent=0; for try in 1 2 3 4; do w=$(" + find + "); echo \"  $(date +%T.%N) try $try: window '$w'\"" +
        trace + "; [ -n \"$w\" ] || exit $((sent ? 0 : 5));" +
        " if xdotool windowfocus --sync $w" + trace + " && sleep 0.3 && " +
        (open ? std::string("xdotool key --window $w ctrl+l") + trace + " && sleep 0.2 && " : std::string()) +
        "xdotool key --window $w ctrl+a" + trace + " && sleep 0.1 && xdotool type --delay 10 '" + path + "'" +
        trace + " && sleep 0.5 && xdotool key Return" + trace +
        "; then sent=1; echo \"  $(date +%T.%N) answered\"" + trace + "; for j in $(seq 1 100); do [ -n \"$(" +
        find + ")\" ] || { echo \"  $(date +%T.%N) closed\"" + trace +
        "; exit 0; }; sleep 0.1; done; else echo '  a step failed'" + trace + "; fi; done; exit 4";
    return std::system(("bash -c \"" + Escape(script) + "\"").c_str()) == 0;
  }
  std::string DialogTrace() const { return "dialog steps:\n" + Slurp(dir_.path() + "/dialog-trace.log"); }
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }
  // The texts the window shows (toasts among them), for a failure's text.
  std::string Texts() {
    std::string out;
    for (const Element& e : Dump()) {
      if (e.w <= 0 || e.text.empty()) continue;
      out += "[" + e.text + "] ";
      if (out.size() > 6000) break;
    }
    return out;
  }
  // The mean colour on the screen under an element of the main window,
  // read off the display once it holds still (an animation may be under
  // way); the pointer is moved away first so that no hover colour shows.
  struct Rgb {
    double r = 0, g = 0, b = 0;
    double Distance(const Rgb& o) const { return std::abs(r - o.r) + std::abs(g - o.g) + std::abs(b - o.b); }
  };
  std::optional<Rgb> ScreenColour(const Element& e) {
    XTestFakeMotionEvent(x_, -1, kWidth - 4, kHeight - 4, CurrentTime);
    XFlush(x_);
    const Box w = Toplevel("Kivo").value_or(Box{});
    auto grab = [&]() -> std::optional<Rgb> {
      const int cw = std::max(1, static_cast<int>(e.w)), ch = std::max(1, static_cast<int>(e.h));
      XImage* img = XGetImage(x_, DefaultRootWindow(x_), w.x + static_cast<int>(e.x), w.y + static_cast<int>(e.y),
                              cw, ch, AllPlanes, ZPixmap);
      if (img == nullptr) return std::nullopt;
      Rgb sum;
      for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
          const unsigned long p = XGetPixel(img, x, y);
          sum.r += static_cast<double>(p >> 16 & 0xff);
          sum.g += static_cast<double>(p >> 8 & 0xff);
          sum.b += static_cast<double>(p & 0xff);
        }
      }
      XDestroyImage(img);
      const double n = static_cast<double>(cw) * ch;
      return Rgb{sum.r / n, sum.g / n, sum.b / n};
    };
    std::optional<Rgb> last;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(150ms);
      auto now = grab();
      if (!now) return std::nullopt;
      if (last && now->Distance(*last) < 1) return now;
      last = now;
    }
    return last;
  }
  // A drawn element showing exactly `text`.
  std::optional<Element> WithText(const std::string& text) {
    for (const Element& e : Dump()) {
      if (e.w > 0 && e.text == text) return e;
    }
    return std::nullopt;
  }
  bool ShowsText(const std::string& part) {
    for (const Element& e : Dump()) {
      if (e.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Waits for the helper's runtime and its service; keeps their pids and
  // the gui's for the clean-up.
  bool Ready() { return LauncherProcessTest::Ready({"helper", "gui"}); }

  void WriteConfig(std::string_view text) {
    std::ofstream(profile_ + "/config.toml") << text;
    ::chmod((profile_ + "/config.toml").c_str(), 0600);
  }
  std::string ConfigText() { return Slurp(profile_ + "/config.toml"); }
  std::optional<kivo::localconfig::Config> Config() {
    auto c = kivo::localconfig::Parse(ConfigText());
    if (!c) return std::nullopt;
    return *c;
  }
  // The configuration as the running service reports it to `kivo config
  // --json` (which must succeed), or null.
  nlohmann::json ServiceConfig() {
    std::string out;
    if (Kivo({"config", "--json"}, &out) != 0) return nullptr;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object() || !j.contains("config")) return nullptr;
    return j["config"];
  }
  // Runs the kivo command line on the profile; its exit code.
  int Kivo(const std::vector<std::string>& args, std::string* out_text = nullptr) {
    const std::string out = dir_.path() + "/kivo.out";
    const int code = WaitExit(StartChild(
        KIVO_CLI_PATH, args,
        [&](ChildSetup& env) {
          ProfileEnvironment(env);
          env.Set("HOME", home_);
          env.Set("ASAN_OPTIONS", "detect_leaks=0");
        },
        out, "/dev/null"));
    if (out_text) *out_text = Slurp(out);
    return code;
  }
  static std::string At(const nlohmann::json& j, std::initializer_list<const char*> path) {
    const nlohmann::json* at = &j;
    for (const char* p : path) {
      if (!at->is_object() || !at->contains(p)) return "<missing>";
      at = &(*at)[p];
    }
    return at->dump();
  }

  // When the window last wrote a frame.
  std::filesystem::file_time_type FrameStamp() const {
    std::error_code ec;
    return std::filesystem::last_write_time(dump_ + ".gui-1", ec);
  }
  // How long ago that was, for a failure's text: a window that stopped
  // drawing reads differently from one that drew and showed nothing.
  std::string FrameAge() const {
    const auto age = std::filesystem::file_time_type::clock::now() - FrameStamp();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()) + " ms";
  }

  // Clicks the row's details until its sheet shows its snippet. A click is
  // repeated only once the window has drawn two frames since it with no
  // sheet open (the click was taken and missed), or after 10 s without:
  // a loaded window may take seconds to draw the sheet, and a second click
  // before it shows would land on it.
  std::optional<Element> OpenSnippet(const Element& details) {
    std::optional<Element> code;
    WaitUntil(
        [&] {
          Click(details);
          std::filesystem::file_time_type seen = FrameStamp();
          int frames = 0;
          return WaitUntil(
              [&] {
                std::this_thread::sleep_for(20ms);
                if (const auto now = FrameStamp(); now != seen) {
                  seen = now;
                  ++frames;
                }
                const std::vector<Element> d = Dump();
                code = In(d, "snippet", "code");
                const bool sheet = std::any_of(d.begin(), d.end(), [](const Element& e) {
                  return e.role == "dialog" && e.w > 0;
                });
                return code.has_value() || (frames >= 2 && !sheet);
              },
              10s) &&
                 code.has_value();
        },
        30s);
    return code;
  }
  static bool Contains(const Element& outer, const Element& e) {
    const float cx = e.x + e.w / 2, cy = e.y + e.h / 2;
    return e.w > 0 && e.h > 0 && cx >= outer.x && cx <= outer.x + outer.w && cy >= outer.y && cy <= outer.y + outer.h;
  }
  // The first element keyed `key` inside the first one keyed `outer`.
  static std::optional<Element> In(const std::vector<Element>& all, const std::string& outer, const std::string& key) {
    for (const Element& o : Keyed(all, outer)) {
      for (const Element& e : Keyed(all, key)) {
        if (Contains(o, e)) return e;
      }
    }
    return std::nullopt;
  }
  // The first element with `role` inside the first one keyed `outer`.
  static std::optional<Element> RoleIn(const std::vector<Element>& all, const std::string& outer,
                                       const std::string& role) {
    for (const Element& o : Keyed(all, outer)) {
      for (const Element& e : all) {
        if (e.role == role && Contains(o, e)) return e;
      }
    }
    return std::nullopt;
  }
  // The sidebar entry of a settings section: the element keyed by its id
  // inside the sidebar group that lists it.
  static std::optional<Element> Section(const std::vector<Element>& all, const std::string& id) {
    for (const char* group : {"general-experience", "sync-data", "diagnostics-system"}) {
      if (auto e = In(all, group, id)) return e;
    }
    return std::nullopt;
  }
  // Whole inside the main window below its toolbar (the window is smaller
  // than the screen).
  bool OnScreen(const Element& e) {
    const Box w = Toplevel("Kivo").value_or(Box{0, 0, kWidth, kHeight});
    return e.w > 0 && e.y >= 48 && e.y + e.h <= static_cast<float>(w.h) - 8;
  }

  // Waits for `find` to see its element, scrolling the page's content
  // (the wheel over the right half of the window) a step at a time until
  // it is on screen; each step waits for the frames it brings.
  std::optional<Element> Reach(const std::function<std::optional<Element>(const std::vector<Element>&)>& find) {
    std::optional<Element> found;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      found = find(Dump());
      if (found && OnScreen(*found)) {
        // A scroll may still be under way: the place must hold.
        std::this_thread::sleep_for(200ms);
        auto again = find(Dump());
        if (again && again->x == found->x && again->y == found->y && OnScreen(*again)) return again;
        continue;
      }
      if (found) {
        const int button = found->y < 48 ? 4 : 5;
        const Box w = Toplevel("Kivo").value_or(Box{0, 0, kWidth, kHeight});
        XTestFakeMotionEvent(x_, -1, w.x + w.w * 3 / 4, w.y + w.h / 2, CurrentTime);
        XTestFakeButtonEvent(x_, button, True, CurrentTime);
        XTestFakeButtonEvent(x_, button, False, CurrentTime);
        XFlush(x_);
      }
      std::this_thread::sleep_for(150ms);
    }
    return std::nullopt;
  }
  std::optional<Element> Reach(const std::string& outer, const std::string& key) {
    return Reach([&](const std::vector<Element>& d) { return In(d, outer, key); });
  }

  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
  };
  // The viewable top-level window titled `title` (the largest), if any.
  std::optional<Box> Toplevel(const std::string& title) {
    XErrorHandler old = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    std::optional<Box> out;
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) {
      for (unsigned int i = 0; i < n; ++i) {
        char* name = nullptr;
        XWindowAttributes a;
        if (XFetchName(x_, kids[i], &name) && name != nullptr) {
          if (title == name && XGetWindowAttributes(x_, kids[i], &a) && a.map_state == IsViewable &&
              (!out || a.width * a.height > out->w * out->h)) {
            out = Box{a.x, a.y, a.width, a.height};
          }
          XFree(name);
        }
      }
      if (kids) XFree(kids);
    }
    XSync(x_, False);
    XSetErrorHandler(old);
    return out;
  }

  // The named top-level windows with their places, for a failure's text.
  std::string Windows() {
    XErrorHandler old = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    std::string out;
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) {
      for (unsigned int i = 0; i < n; ++i) {
        char* name = nullptr;
        XWindowAttributes a;
        if (XFetchName(x_, kids[i], &name) && name != nullptr && XGetWindowAttributes(x_, kids[i], &a)) {
          out += std::string(name) + "@" + std::to_string(a.x) + "," + std::to_string(a.y) + " " +
                 std::to_string(a.width) + "x" + std::to_string(a.height) +
                 (a.map_state == IsViewable ? " " : " unmapped ");
        }
        if (name) XFree(name);
      }
      if (kids) XFree(kids);
    }
    XSync(x_, False);
    XSetErrorHandler(old);
    return out;
  }

  // Clicks the middle of an element of the main window, wherever the
  // window sits.
  void Click(const Element& e) {
    const Box w = Toplevel("Kivo").value_or(Box{});
    Element at = e;
    at.x += static_cast<float>(w.x);
    at.y += static_cast<float>(w.y);
    ProcessTest::Click(at);
  }

  // Presses `keysym` with the modifiers held (keysyms of Control_L,
  // Alt_L, Shift_L).
  void Press(std::initializer_list<KeySym> mods, KeySym keysym) {
    for (KeySym m : mods) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, m), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, keysym), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, keysym), False, CurrentTime);
    for (auto m = std::rbegin(mods); m != std::rend(mods); ++m) {
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *m), False, CurrentTime);
    }
    XFlush(x_);
  }
  // Types printable ASCII, with Shift where the key's plain symbol is
  // another one (":" on the ";" key).
  void TypeText(const std::string& text) {
    for (char c : text) {
      const KeySym k = static_cast<KeySym>(static_cast<unsigned char>(c));
      const KeyCode code = XKeysymToKeycode(x_, k);
      const bool shift = XkbKeycodeToKeysym(x_, code, 0, 0) != k;
      if (shift) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Shift_L), True, CurrentTime);
      XTestFakeKeyEvent(x_, code, True, CurrentTime);
      XTestFakeKeyEvent(x_, code, False, CurrentTime);
      if (shift) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Shift_L), False, CurrentTime);
    }
    XFlush(x_);
  }

  // Starts the program on the profile, waits for its main window and
  // opens the settings workspace with the window's own Ctrl+,.
  void OpenSettings() {
    ASSERT_EQ(Run({}), 0);
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(WaitUntil([&] { return Dump().size() > 20 && Toplevel("Kivo"); }, 60s)) << Describe();
    // No window manager: the keyboard goes where the pointer is.
    XTestFakeMotionEvent(x_, -1, kWidth / 2, kHeight / 2, CurrentTime);
    XFlush(x_);
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (Has(Dump(), "sync-data")) return true;
          Press({XK_Control_L}, XK_comma);
          return WaitUntil([&] { return Has(Dump(), "sync-data"); }, 2s);
        },
        30s))
        << Describe();
  }
  void Pick(const std::string& section, const std::string& shows) {
    // Picking a section again changes nothing: clicked until it shows.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto e = Section(Dump(), section);
          if (!e) return false;
          Click(*e);
          return WaitUntil([&] { return Has(Dump(), shows); }, 3s);
        },
        30s))
        << section << " windows: " << Windows() << " " << Describe();
  }
  // Waits for config.toml to satisfy `want`; the file stays the owner's
  // alone.
  std::optional<kivo::localconfig::Config> Saved(const std::function<bool(const kivo::localconfig::Config&)>& want,
                                                 std::chrono::seconds within = 30s) {
    std::optional<kivo::localconfig::Config> c;
    WaitUntil(
        [&] {
          c = Config();
          return c && want(*c);
        },
        within);
    if (!c || !want(*c)) return std::nullopt;
    struct stat st {};
    EXPECT_EQ(::stat((profile_ + "/config.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return c;
  }

};

// Ctrl+, opens the workspace; a switch on the sync page and a new relay
// address each land in config.toml (that setting alone) and in what the
// service reports, and the page shows the saved state.
TEST_F(SettingsProcess, PageChangesLandInTheFileAndTheService) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  WriteConfig(kConfig);
  OpenSettings();
  if (HasFatalFailure()) return;
  // Each section picked in the sidebar replaces the page with its own.
  const struct {
    const char* section;
    const char* shows;
  } sections[] = {
      {"general", "language-device"}, {"quickPanel", "action-cue"},        {"notifications", "notification-switches"},
      {"storage", "app-storage"},     {"diagnostics", "diagnostic-files"}, {"sync", "automatic"},
  };
  const char* last = nullptr;
  for (const auto& c : sections) {
    Pick(c.section, c.shows);
    if (HasFatalFailure()) return;
    if (last) {
      EXPECT_FALSE(Has(Dump(), last)) << c.section << " still shows " << last;
    }
    last = c.shows;
  }

  auto before = Config();
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->sync.automatic);
  auto toggle = Reach([](const std::vector<Element>& d) { return RoleIn(d, "automatic", "switch"); });
  ASSERT_TRUE(toggle) << Describe();
  // What the screen shows of the switch, off, before it is clicked.
  const std::optional<Rgb> offPixels = ScreenColour(*toggle);
  ASSERT_TRUE(offPixels) << "the display's pixels cannot be read";
  Click(*toggle);
  auto after = Saved([](const kivo::localconfig::Config& c) { return c.sync.automatic; });
  ASSERT_TRUE(after) << ConfigText();
  {
    kivo::localconfig::Config want = *before;
    want.sync.automatic = true;
    EXPECT_EQ(kivo::localconfig::ToJson(*after).dump(1), kivo::localconfig::ToJson(want).dump(1))
        << "the switch changed that setting alone";
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        return At(ServiceConfig(), {"sync", "automatic"}) == "true";
      },
      30s))
      << ServiceConfig().dump();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto s = RoleIn(Dump(), "automatic", "switch");
        return s && s->checked;
      },
      30s))
      << "the switch shows the saved state";
  // And the pixels on the display show it too, not only the element tree.
  const std::optional<Rgb> onPixels = ScreenColour(*toggle);
  ASSERT_TRUE(onPixels);
  EXPECT_GT(onPixels->Distance(*offPixels), 60) << "the switch looks the same on as off";

  // A change made elsewhere (the command line, through the service) shows
  // on the open page without a reload by hand.
  std::string out;
  ASSERT_EQ(Kivo({"config", "set", "sync.automatic", "false"}, &out), 0) << out;
  after = Saved([](const kivo::localconfig::Config& c) { return !c.sync.automatic; });
  ASSERT_TRUE(after) << ConfigText();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto s = RoleIn(Dump(), "automatic", "switch");
        return s && !s->checked;
      },
      30s))
      << "the page follows the service's configuration";
  const std::optional<Rgb> offAgain = ScreenColour(*toggle);
  ASSERT_TRUE(offAgain);
  EXPECT_LT(offAgain->Distance(*offPixels), 12) << "off again looks as off did";

  // A self-hosted relay address, typed and sent with Enter.
  const std::string relay = "https://relay.example.test:8443";
  // The field's editor (the text input itself), once it takes input.
  auto input = [](const std::vector<Element>& d) { return In(d, "relay-url-field", "editor"); };
  auto field = Reach([&](const std::vector<Element>& d) -> std::optional<Element> {
    auto f = input(d);
    if (f && f->disabled) return std::nullopt;
    return f;
  });
  ASSERT_TRUE(field) << Describe();
  Click(*field);
  TypeText(relay);
  std::string typed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto f = input(Dump());
        typed = f ? f->value : "<no field>";
        return typed == relay;
      },
      30s))
      << "the field holds \"" << typed << "\"; clicked at " << field->x << "," << field->y << " " << field->w << "x"
      << field->h << "; windows " << Windows() << " " << Describe();
  Press({}, XK_Return);
  before = after;
  after = Saved([&](const kivo::localconfig::Config& c) { return c.sync.relay.url == relay; });
  ASSERT_TRUE(after) << ConfigText();
  {
    kivo::localconfig::Config want = *before;
    want.sync.relay.url = relay;
    EXPECT_EQ(kivo::localconfig::ToJson(*after).dump(1), kivo::localconfig::ToJson(want).dump(1));
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        return At(ServiceConfig(), {"sync", "relay", "url"}) == "\"" + relay + "\"";
      },
      30s))
      << ServiceConfig().dump();
  // The saved address offers its reset.
  EXPECT_TRUE(WaitUntil([&] { return In(Dump(), "relay-url", "relay-url-reset").has_value(); }, 30s)) << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// The shortcut editor records a two-stroke binding for the settings
// command in its popover; the binding is saved beside the default, and
// pressing its two strokes in the history workspace opens the settings.
TEST_F(SettingsProcess, TheEditorRecordsTwoStrokesThatThenWork) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  WriteConfig(kConfig);
  OpenSettings();
  if (HasFatalFailure()) return;
  Pick("shortcuts", "nav.settings");

  auto add = Reach("nav.settings", "add-binding");
  ASSERT_TRUE(add) << Describe();
  // An X11 session binds its global shortcuts itself: no compositor file.
  EXPECT_FALSE(Has(Dump(), "wayland-compositor-row"));
  for (const char* file : {"niri-binds.kdl", "hyprland-binds.conf", "sway-binds.conf"}) {
    EXPECT_FALSE(fs::exists(home_ + "/config/kivo/" + file)) << file;
  }
  Click(*add);
  ASSERT_TRUE(WaitUntil([&] { return Has(Dump(), "record"); }, 30s)) << Describe();
  XTestFakeMotionEvent(x_, -1, kWidth / 2, kHeight / 2, CurrentTime);
  Press({XK_Control_L, XK_Alt_L}, XK_j);
  Press({XK_Control_L, XK_Alt_L}, XK_k);
  ASSERT_TRUE(WaitUntil([&] { return In(Dump(), "record", "second").has_value(); }, 30s))
      << "the popover shows both strokes " << Describe();
  // Enter alone stores it: no other input follows, and the window's own
  // periodic wakes come far later than this wait.
  Press({}, XK_Return);
  auto saved = Saved([](const kivo::localconfig::Config& c) { return c.desktop.shortcuts.Contains("nav.settings"); },
                     10s);
  ASSERT_TRUE(saved) << ConfigText();
  const auto* list = saved->desktop.shortcuts.Find("nav.settings");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (std::vector<std::string>{"mod+comma", "ctrl+alt+j ctrl+alt+k"})) << ConfigText();
  EXPECT_EQ(saved->desktop.shortcuts.size(), 1u) << ConfigText();

  // Ctrl+, still toggles the workspace away; the two strokes bring it back.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!Has(Dump(), "sync-data")) return true;
        Press({XK_Control_L}, XK_comma);
        return WaitUntil([&] { return !Has(Dump(), "sync-data"); }, 2s);
      },
      30s))
      << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        Press({XK_Control_L, XK_Alt_L}, XK_j);
        Press({XK_Control_L, XK_Alt_L}, XK_k);
        return WaitUntil([&] { return Has(Dump(), "sync-data"); }, 2s);
      },
      30s))
      << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// Clearing a filled history from the storage page: the window asks first,
// then every item leaves the service, and the page says how many went.
TEST_F(SettingsProcess, ClearAllEmptiesAFilledHistoryAndSaysHowMany) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  WriteConfig(kConfig);
  OpenSettings();
  if (HasFatalFailure()) return;
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const auto bg = kivo::runtime::Context::Background();
  constexpr int kItems = 300;
  for (int i = 0; i < kItems; ++i) {
    kivo::api::SubmitInput in;
    in.request_id = "clear-all-" + std::to_string(i);
    in.local_only = true;
    const std::string text = "clip number " + std::to_string(i);
    in.snapshot = kivo::api::PlainTextSnapshot(text);
    auto r = client.Submit(bg, in);
    ASSERT_TRUE(r) << r.error().Text();
  }
  auto page = client.ListHistory(bg, "", "");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_FALSE(page->items.empty());

  Pick("storage", "clear-history");
  auto clear = Reach("clear-history", "clear");
  ASSERT_TRUE(clear) << Describe();
  ASSERT_FALSE(clear->disabled);
  // The window's confirmation (a press that lands before a frame has seen
  // the pointer there is not taken: pressed again until it shows).
  auto confirmIn = [](const std::vector<Element>& d) -> std::optional<Element> {
    for (const Element& e : d) {
      if (e.w > 0 && e.text == "Confirm clear") return e;
    }
    return std::nullopt;
  };
  std::optional<Element> confirm;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Click(*clear);
        return WaitUntil([&] { return (confirm = confirmIn(Dump())).has_value(); }, 2s);
      },
      30s))
      << Describe();
  auto still = client.ListHistory(bg, "", "");
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->items.empty()) << "nothing goes before the confirmation";
  Click(*confirm);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto p = client.ListHistory(bg, "", "");
        return p && p->items.empty();
      },
      120s));
  const std::string done = "Deleted " + std::to_string(kItems) + " history entries.";
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const Element& e : Dump()) {
          if (e.text.find(done) != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << Describe();
  EXPECT_FALSE(Has(Dump(), "clear-progress")) << "the run has ended";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// The storage page's backup: the portable preferences written to a new
// file through the save dialog, then, after the service changed two of
// them and a setting of the device's own, read back through the open
// dialog. The preview lists exactly the two and writes nothing; applying
// it (and confirming) puts them back and leaves the device's name alone.
TEST_F(SettingsProcess, ABackupFileBringsThePreferencesBackThroughItsPreview) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool to answer the file dialogs";
  WriteConfig(std::string(kConfig) + "\n[history]\nmax_items = 500\n");
  OpenSettings();
  if (HasFatalFailure()) return;
  Pick("storage", "app-storage");
  if (HasFatalFailure()) return;

  const std::string backup = dir_.path() + "/prefs.json";
  auto exportButton = Reach("export-row", "export-settings");
  ASSERT_TRUE(exportButton) << Describe();
  // A press before a frame has seen the pointer there is not taken:
  // pressed again until the dialog shows.
  ASSERT_TRUE(WaitUntil(
      [&] {
        Click(*exportButton);
        return AnswerFileDialog("Export preferences", backup, false);
      },
      60s))
      << "the save dialog did not show\n"
      << DialogTrace();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(backup) && !Slurp(backup).empty(); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return ShowsText("Configuration exported") && ShowsText(backup); }, 30s)) << Describe();
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup is the owner's alone";
  const std::string bytes = Slurp(backup);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_LT(bytes.size(), 262144u);
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << bytes;
  EXPECT_EQ(doc.value("format", ""), "kivo-portable-preferences");
  EXPECT_EQ(doc.value("version", 0), 2);
  ASSERT_TRUE(doc["preferences"].is_object()) << bytes;
  const nlohmann::json& prefs = doc["preferences"];
  EXPECT_EQ(prefs.size(), 25u) << bytes;
  EXPECT_EQ(prefs.value("history.max_items", -1), 500);
  EXPECT_EQ(prefs.value("sync.automatic", true), false);
  EXPECT_EQ(prefs.value("desktop.language", ""), "en");
  EXPECT_EQ(bytes.find("\"desk\""), std::string::npos) << "the device's name stays on the device";
  // Two spaces of indent, as the document is always written.
  EXPECT_NE(bytes.find("\n  \"preferences\": {\n    \""), std::string::npos) << bytes;

  std::string out;
  for (const auto& [key, value] :
       {std::pair{"sync.automatic", "true"}, std::pair{"device_name", "\"other\""}, std::pair{"history.max_items", "900"}}) {
    ASSERT_EQ(Kivo({"config", "set", key, value}, &out), 0) << key << ": " << out;
  }
  auto changed = Saved([](const kivo::localconfig::Config& c) {
    return c.sync.automatic && c.history.max_items == 900 && c.device_name == "other";
  });
  ASSERT_TRUE(changed) << ConfigText();

  auto importButton = Reach("import-row", "import-settings");
  ASSERT_TRUE(importButton) << Describe();
  // The page has the service's new configuration before the import reads
  // the file against it: the limit, set last, shows. Read against the one
  // before, the file would match it and no preview would open.
  ASSERT_TRUE(WaitUntil([&] { return Has(Dump(), "app-storage") && ShowsText("900 entries"); }, 30s)) << Texts();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Click(*importButton);
        return AnswerFileDialog("Import preferences", backup, true);
      },
      60s))
      << "the open dialog did not show\n"
      << DialogTrace();
  ASSERT_TRUE(WaitUntil([&] { return Has(Dump(), "preview-card"); }, 30s))
      << DialogTrace() << "last frame " << FrameAge() << " ago\n"
      << Describe();
  const auto dump = Dump();
  EXPECT_TRUE(In(dump, "preview-card", "ch-history.max_items")) << Describe();
  EXPECT_TRUE(In(dump, "preview-card", "ch-sync.automatic")) << Describe();
  int rows = 0;
  for (const Element& e : dump) rows += e.key.starts_with("ch-") && e.w > 0;
  EXPECT_EQ(rows, 2) << "only what differs is listed " << Describe();
  EXPECT_TRUE(ShowsText("2 changes")) << Describe();
  EXPECT_EQ(Config()->history.max_items, 900) << "the preview writes nothing";

  auto apply = Reach([](const std::vector<Element>& d) -> std::optional<Element> {
    auto e = In(d, "preview-card", "confirm-settings-preview");
    if (e && e->disabled) return std::nullopt;
    return e;
  });
  ASSERT_TRUE(apply) << Describe();
  std::optional<Element> confirm;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Click(*apply);
        return WaitUntil([&] { return (confirm = WithText("Confirm import")).has_value(); }, 2s);
      },
      30s))
      << Describe();
  Click(*confirm);
  auto restored = Saved([](const kivo::localconfig::Config& c) { return !c.sync.automatic && c.history.max_items == 500; });
  ASSERT_TRUE(restored) << ConfigText();
  {
    kivo::localconfig::Config want = *changed;
    want.sync.automatic = false;
    want.history.max_items = 500;
    EXPECT_EQ(kivo::localconfig::ToJson(*restored).dump(1), kivo::localconfig::ToJson(want).dump(1))
        << "the import replaced those two preferences alone";
  }
  EXPECT_TRUE(WaitUntil([&] { return ShowsText("Preferences imported."); }, 30s)) << Describe();
  EXPECT_TRUE(WaitUntil([&] { return !Has(Dump(), "preview-card"); }, 30s)) << "the preview is done";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// The general page's command-line tools: "install" links the shipped kivo
// (beside kivo-desktop, as in an installation) into ~/.local/bin as "kivo"
// and "kivlet" with the record of what it made; "remove" takes exactly
// those away. A file of another program where a link belongs is kept,
// named on the page, and nothing is linked beside it.
TEST_F(SettingsProcess, TheGeneralPageLinksTheCommandLineIntoTheUsersBinAndRemovesIt) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  // No other kivo on the search path.
  env_.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
  WriteConfig(kConfig);
  OpenSettings();
  if (HasFatalFailure()) return;
  Pick("general", "language-device");
  if (HasFatalFailure()) return;
  const std::string bin = home_ + "/.local/bin";
  const std::string cli = (fs::canonical(KIVO_DESKTOP_PATH).parent_path() / "kivo").string();
  ASSERT_TRUE(fs::exists(cli)) << "the build puts kivo beside kivo-desktop";
  auto linked = [&](const std::string& name) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(bin + "/" + name, ec)) && fs::read_symlink(bin + "/" + name, ec) == cli;
  };
  auto absent = [&](const std::string& name) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(bin + "/" + name, ec));
  };
  // Pressed until it takes (a press before a frame saw the pointer there
  // is not taken).
  auto press = [&](const std::string& key, const std::function<bool()>& done) {
    return WaitUntil(
        [&] {
          auto button = Reach("cli-commands", key);
          if (!button) return false;
          Click(*button);
          return WaitUntil(done, 3s);
        },
        60s);
  };

  // The record is written once the links are in place: wait for it too.
  ASSERT_TRUE(press("install", [&] {
    return linked("kivo") && linked("kivlet") && !Slurp(bin + "/.kivo-cli-install").empty();
  })) << Describe() << "\nrecord: " << Slurp(bin + "/.kivo-cli-install");
  ASSERT_TRUE(press("remove", [&] { return absent("kivo") && absent("kivlet"); })) << Describe();

  std::ofstream(bin + "/kivo") << "#!/bin/sh\necho other\n";
  fs::permissions(bin + "/kivo", fs::perms::owner_all);
  ASSERT_TRUE(press("install", [&] { return ShowsText("was preserved. Resolve the conflict"); })) << Describe();
  EXPECT_EQ(Slurp(bin + "/kivo"), "#!/bin/sh\necho other\n") << "another program's file is never touched";
  EXPECT_TRUE(absent("kivlet")) << "nothing is linked beside a conflict";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// On a Wayland session under sway (its socket variable set) the global
// shortcut group offers the compositor export, and the managed binding
// file is kept private and follows a changed shortcut; the sheet shows the
// include line, and its copy button puts that line on the clipboard.
TEST_F(SettingsProcess, OnWaylandTheShortcutsPageKeepsTheCompositorsBindingFile) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  // The toolkit still draws on the X server (GDK_BACKEND stays x11): only
  // the session's kind and the compositor's variable are Wayland's.
  env_ = {{"XDG_SESSION_TYPE", "wayland"}, {"SWAYSOCK", dir_.path() + "/sway-ipc.sock"}};
  WriteConfig(kConfig);
  OpenSettings();
  if (HasFatalFailure()) return;
  Pick("shortcuts", "nav.settings");
  if (HasFatalFailure()) return;
  auto details = Reach("wayland-compositor-row", "open-config");
  ASSERT_TRUE(details) << Describe();

  const std::string managed = home_ + "/config/kivo/sway-binds.conf";
  const std::string exe = fs::canonical(KIVO_DESKTOP_PATH).string();
  // The file's line binding `chord` (sway's spelling), or "".
  auto lineOf = [&](const std::string& chord) -> std::string {
    const std::string text = Slurp(managed);
    const size_t at = text.find("bindsym " + chord + " exec ");
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
  };
  ASSERT_TRUE(WaitUntil([&] { return !lineOf("Control+Mod1+v").empty(); }, 30s)) << Slurp(managed);
  {
    const std::string line = lineOf("Control+Mod1+v");
    EXPECT_NE(line.find(exe), std::string::npos) << line;
    EXPECT_NE(line.find("KIVO_HOME=" + profile_), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" --quick-panel")) << line;
  }
  struct stat st {};
  ASSERT_EQ(::stat(managed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(managed).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(WaitUntil([&] { return ShowsText("Sway · Synced"); }, 30s)) << Describe();

  // Another shortcut for the Quick Panel, set elsewhere: the open page
  // writes the file again.
  std::string out;
  ASSERT_EQ(Kivo({"config", "set", "desktop.quick_panel_shortcut", "\"CmdOrCtrl+Shift+Space\""}, &out), 0) << out;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return lineOf("Control+Shift+Space").ends_with(" --quick-panel") && lineOf("Control+Mod1+v").empty();
      },
      30s))
      << Slurp(managed);
  ASSERT_EQ(::stat(managed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the rewrite keeps the file private";

  // The sheet: the include line for sway's configuration, copied.
  details = Reach("wayland-compositor-row", "open-config");
  ASSERT_TRUE(details) << Describe();
  const std::string include = "include " + managed;
  std::optional<Element> code = OpenSnippet(*details);
  ASSERT_TRUE(code) << Describe();
  EXPECT_TRUE(code->text == include || code->text == "include '" + managed + "'") << code->text;
  const std::string shown = code->text;
  auto copy = In(Dump(), "snippet", "copy");
  ASSERT_TRUE(copy) << Describe();
  Click(*copy);
  if (auto clip = ClipboardText()) {
    EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == shown; }, 10s)) << ClipboardText().value_or("");
  }

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// The compositor the session names picks the export: niri and Hyprland get
// a private managed file in their own syntax and an include line of their
// own; a Wayland session that names none gets the plain commands to bind by
// hand, and no file.
struct CompositorCase {
  std::string name;
  std::string variable;  // set to a socket-like value; the others empty
  std::string file;      // the managed file under config/kivo, "" for none
  std::string line;      // how the file (or the snippet) begins the Quick Panel's binding
  std::string pill;
};

class SettingsWaylandProcess : public SettingsProcess, public ::testing::WithParamInterface<CompositorCase> {};

TEST_P(SettingsWaylandProcess, TheShortcutExportFollowsTheSessionsCompositor) {
  const CompositorCase& c = GetParam();
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  env_ = {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", ""}, {"XDG_SESSION_DESKTOP", ""}};
  for (const char* v : {"NIRI_SOCKET", "HYPRLAND_INSTANCE_SIGNATURE", "SWAYSOCK"}) {
    env_.emplace_back(v, v == c.variable ? dir_.path() + "/compositor.sock" : "");
  }
  WriteConfig(kConfig);
  OpenSettings();
  if (HasFatalFailure()) return;
  Pick("shortcuts", "nav.settings");
  if (HasFatalFailure()) return;
  auto details = Reach("wayland-compositor-row", "open-config");
  ASSERT_TRUE(details) << Describe();
  EXPECT_TRUE(WaitUntil([&] { return ShowsText(c.pill); }, 30s)) << Describe();

  const std::string folder = home_ + "/config/kivo";
  const std::string managed = c.file.empty() ? "" : folder + "/" + c.file;
  const std::string exe = fs::canonical(KIVO_DESKTOP_PATH).string();
  if (!c.file.empty()) {
    ASSERT_TRUE(WaitUntil([&] { return Slurp(managed).find(c.line) != std::string::npos; }, 30s)) << Slurp(managed);
    const std::string text = Slurp(managed);
    const size_t at = text.find(c.line);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(exe), std::string::npos) << line;
    EXPECT_NE(line.find("KIVO_HOME=" + profile_), std::string::npos) << line;
    EXPECT_NE(line.find("--quick-panel"), std::string::npos) << line;
    struct stat st {};
    ASSERT_EQ(::stat(managed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // The sheet's snippet: the compositor's include line, or the commands.
  std::optional<Element> code = OpenSnippet(*details);
  ASSERT_TRUE(code) << Describe();
  if (c.name == "niri") {
    EXPECT_EQ(code->text, "include \"" + managed + "\"");
  } else if (c.name == "hyprland") {
    EXPECT_EQ(code->text, "source = " + managed);
  } else {
    EXPECT_NE(code->text.find(c.line), std::string::npos) << code->text;
    EXPECT_NE(code->text.find("--quick-panel"), std::string::npos) << code->text;
    for (const char* f : {"niri-binds.kdl", "hyprland-binds.conf", "sway-binds.conf"}) {
      EXPECT_FALSE(fs::exists(folder + "/" + f)) << f << " is written for no compositor";
    }
  }

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

INSTANTIATE_TEST_SUITE_P(
    Compositors, SettingsWaylandProcess,
    ::testing::Values(CompositorCase{"niri", "NIRI_SOCKET", "niri-binds.kdl", "Ctrl+Alt+V hotkey-overlay-title=",
                                     "Niri · Synced"},
                      CompositorCase{"hyprland", "HYPRLAND_INSTANCE_SIGNATURE", "hyprland-binds.conf",
                                     "bind = CTRL ALT, V, exec, ", "Hyprland · Synced"},
                      CompositorCase{"generic", "", "", "CTRL+ALT+V -> ", "Generic commands"}),
    [](const ::testing::TestParamInfo<CompositorCase>& i) { return i.param.name; });

}  // namespace
