// The Floating Stack and the Action Cue as programs on a real display: a
// real kivod behind the helper, openbox and an xev window with the focus.
// "--stack" starts a session and its overlay, new clips queue in it, the
// paste chord pastes the current one into xev, Ctrl+Alt+C ends and starts
// sessions, and a helper that dies takes the overlay with it. A cue shows
// without the focus, lets clicks beside its pill through to xev, and its
// action opens the link.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/submit_text_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "internal/clipboardintegration/waylandwire/conn.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include "internal/displaytest/xwindow_testutil_test.h"
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;

// The test's own pointer on a wlroots compositor's seat (its virtual
// pointer protocol, spoken on the project's Wayland client): no Debian
// package of this machine holds a client for it, and headless sway has no
// input device of its own.
class VirtualPointer {
 public:
  // Null when the compositor offers no virtual pointer.
  static std::unique_ptr<VirtualPointer> Create(const std::string& socket, int width, int height) {
    auto conn = kivo::waylandwire::Conn::Dial(socket);
    if (!conn) return nullptr;
    auto reg = (*conn)->DiscoverGlobals();
    if (!reg) return nullptr;
    auto manager = reg->globals.find("zwlr_virtual_pointer_manager_v1");
    if (manager == reg->globals.end()) return nullptr;
    // The test holds it for as long as it needs: no deadline counted from the dial.
    (*conn)->SetDeadline(std::nullopt);
    auto p = std::unique_ptr<VirtualPointer>(new VirtualPointer(std::move(*conn), width, height));
    const uint32_t manager_id = p->conn_->AllocateID();
    p->id_ = p->conn_->AllocateID();
    if (!p->conn_->BindGlobal(reg->id, manager->second.name, "zwlr_virtual_pointer_manager_v1", 1, manager_id) ||
        // create_virtual_pointer(seat: none, the compositor's own; id)
        !p->conn_->Send(manager_id, 0, kivo::waylandwire::Args().Uint(0).Uint(p->id_).bytes()) ||
        !p->conn_->Roundtrip(nullptr)) {
      return nullptr;
    }
    return p;
  }
  // Moves to (x, y) of the output, in one step.
  bool MoveTo(int x, int y) {
    const auto args = kivo::waylandwire::Args()
                          .Uint(Now())
                          .Uint(static_cast<uint32_t>(x))
                          .Uint(static_cast<uint32_t>(y))
                          .Uint(static_cast<uint32_t>(width_))
                          .Uint(static_cast<uint32_t>(height_))
                          .bytes();
    return conn_->Send(id_, kMotionAbsolute, args) && Frame();
  }
  // Presses and releases the left button where the pointer is.
  bool Click() { return Button(true) && Button(false); }
  // Presses (`down`) or releases the left button where the pointer is.
  bool Button(bool down) {
    return conn_->Send(id_, kButton,
                       kivo::waylandwire::Args().Uint(Now()).Uint(kLeftButton).Uint(down ? 1 : 0).bytes()) &&
           Frame();
  }

 private:
  static constexpr uint16_t kMotionAbsolute = 1, kButton = 2, kFrame = 4;
  static constexpr uint32_t kLeftButton = 0x110;  // BTN_LEFT
  VirtualPointer(std::unique_ptr<kivo::waylandwire::Conn> conn, int width, int height)
      : conn_(std::move(conn)), width_(width), height_(height) {}
  bool Frame() { return conn_->Send(id_, kFrame, {}) && conn_->Roundtrip(nullptr); }
  static uint32_t Now() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  std::unique_ptr<kivo::waylandwire::Conn> conn_;
  uint32_t id_ = 0;
  int width_, height_;
};

class OverlayProcess : public ProcessTest {
 protected:
  void QuitRoles() override { Run({"--command", "quit", "--role", "helper"}); }

  // The connection (x_) is opened by the test once openbox runs.
  bool StartDisplay() { return ProcessTest::StartDisplay("1024x768x24", false); }

  // A headless sway session as the user's: wev with the keyboard (the
  // test's own virtual keyboard stands for the user's; sway has no input
  // device here) and the helper on the service, the roles on Wayland.
  struct SwayDesk {
    // First: the compositor outlives its clients below.
    kivo::displaytest::Sway sway;
    std::string socket, ipc, wev_out;
    size_t before = 0;  // what wev had said once the helper ran
    std::unique_ptr<kivo::waylandwire::Conn> keyboard_conn;
    std::optional<kivo::quickpanel::VirtualKeyboard> keyboard;
  };
  void StartSwayDesk(SwayDesk& desk, std::vector<std::pair<std::string, std::string>> env) {
    if (!desk.sway.reason().empty()) GTEST_SKIP() << desk.sway.reason();
    for (const char* tool : {"wev", "stdbuf", "swaymsg"}) {
      if (!kivo::displaytest::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    desk.socket = runtime + "/" + std::getenv("WAYLAND_DISPLAY");
    for (const auto& e : fs::directory_iterator(runtime)) {
      if (e.path().filename().string().starts_with("sway-ipc.")) desk.ipc = e.path();
    }
    ASSERT_FALSE(desk.ipc.empty()) << "sway's command socket";
    env_ = {{"WAYLAND_DISPLAY", desk.socket}, {"GDK_BACKEND", "wayland"}, {"XDG_SESSION_TYPE", "wayland"},
            {"SWAYSOCK", desk.ipc}};
    env_.insert(env_.end(), env.begin(), env.end());
    auto conn = kivo::waylandwire::Conn::Dial(desk.socket);
    ASSERT_TRUE(conn);
    desk.keyboard_conn = std::move(*conn);
    // Typed on for the whole test: no deadline counted from the dial.
    desk.keyboard_conn->SetDeadline(std::nullopt);
    auto keymap = kivo::quickpanel::LoadSystemXkbKeymap();
    if (!keymap) GTEST_SKIP() << "libxkbcommon gives no keymap here";
    auto keyboard = kivo::quickpanel::VirtualKeyboard::Create(*desk.keyboard_conn, *keymap);
    ASSERT_TRUE(keyboard) << keyboard.error().Text();
    desk.keyboard.emplace(std::move(*keyboard));
    desk.wev_out = dir_ / "wev.txt";
    RunProgram("/usr/bin/stdbuf", {"-oL", "wev"}, false, desk.wev_out);
    ASSERT_TRUE(WaitUntil([&] { return Slurp(desk.wev_out).find("wl_keyboard] enter") != std::string::npos; }, 20s))
        << Slurp(desk.wev_out);
    ASSERT_NO_FATAL_FAILURE(StartHelper());
    desk.before = Slurp(desk.wev_out).size();
  }

  // Headless sway as the user's desk (above) on a 1920x1080 output, room
  // right of the centred panel for its preview, the pointer moving no
  // keyboard; a real kivod holds `text` (submitted as `tag`) and the
  // quick-panel role (`panel`) dumps its windows beside `dump`.
  void StartSwayPanel(SwayDesk& desk, const std::string& dump, const std::string& tag, const std::string& text,
                      pid_t& panel) {
    ASSERT_NO_FATAL_FAILURE(StartSwayDesk(desk, {{"KIVO_UI_DUMP", dump}}));
    if (IsSkipped()) return;
    // The pointer probes must not move the keyboard: this user's sway
    // gives it on a click only.
    ASSERT_EQ(RunProgram("/usr/bin/swaymsg", {"-s", desk.ipc, "focus_follows_mouse no"}, true).code, 0);
    ASSERT_EQ(RunProgram("/usr/bin/swaymsg", {"-s", desk.ipc, "output * resolution 1920x1080"}, true).code, 0);
    kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
    ASSERT_TRUE(SubmitText(client, tag, text));
    ASSERT_TRUE(WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  }

  // Xvfb with openbox, xev with the focus and the helper on a real kivod
  // that holds `text` (submitted as `tag`); the panel opens at the pointer
  // and dumps its windows beside `dump`. `panel`: the quick-panel role.
  void StartPanelAtThePointer(const std::string& dump, const std::string& tag, const std::string& text, pid_t& panel) {
    if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
    if (std::string why = MissingTools(); !why.empty()) GTEST_SKIP() << why;
    env_ = {{"KIVO_UI_DUMP", dump}};
    std::ofstream(profile_ + "/config.toml") << "[desktop]\nquick_panel_position = \"cursor\"\n";
    ASSERT_NO_FATAL_FAILURE(StartTarget());
    ASSERT_NO_FATAL_FAILURE(StartHelper());
    kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
    ASSERT_TRUE(SubmitText(client, tag, text));
    ASSERT_TRUE(WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  }
  // Opens the panel at the pointer, moved to (x, y): shown with the
  // keyboard, its rows (or preview) showing `text` in a dump beside `dump`.
  void OpenPanelAt(int x, int y, const std::string& dump, const std::string& text) {
    const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XSync(x_, False);
    ASSERT_EQ(Run({"--quick-panel"}).code, 0);
    nlohmann::json st;
    ASSERT_TRUE(WaitUntil([&] { return (st = PanelStatus())["visible"] == true && st["focused"] == true; }, 30s))
        << st << Slurp(log);
    ASSERT_TRUE(WaitUntil([&] { return PanelDump(dump, text).has_value(); }, 30s)) << Slurp(log);
  }
  // The quick-panel role's status (an empty object when it does not answer).
  nlohmann::json PanelStatus() {
    const nlohmann::json st =
        nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
    return st.is_object() ? st : nlohmann::json::object();
  }
  // Since wev's output had `since` bytes, the panel took the keyboard from
  // wev and kept it: wev never got it back.
  void PanelKeepsTheKeyboard(const SwayDesk& desk, size_t since, const std::string& when) {
    const std::string said = Slurp(desk.wev_out).substr(since);
    const size_t left = said.find("wl_keyboard] leave");
    EXPECT_NE(left, std::string::npos) << when << ": the panel never took the keyboard\n" << said;
    if (left != std::string::npos) {
      EXPECT_EQ(said.find("wl_keyboard] enter", left), std::string::npos) << when << ": wev got the keyboard back";
    }
    const nlohmann::json st = PanelStatus();
    EXPECT_EQ(st["focused"], true) << when << ": " << st;
  }
  // A key on the test's keyboard, with `modifier` (its code and its mask)
  // held around it when given.
  void SwayKey(SwayDesk& desk, uint32_t code, std::pair<uint32_t, uint32_t> modifier = {}) {
    const auto ms = [] {
      return static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    };
    if (modifier.first) {
      ASSERT_TRUE(desk.keyboard->Key(ms(), modifier.first, true));
      ASSERT_TRUE(desk.keyboard->Modifiers(modifier.second, 0, 0, 0));
    }
    ASSERT_TRUE(desk.keyboard->Key(ms(), code, true) && desk.keyboard->Key(ms() + 20, code, false));
    if (modifier.first) {
      ASSERT_TRUE(desk.keyboard->Key(ms() + 30, modifier.first, false));
      ASSERT_TRUE(desk.keyboard->Modifiers(0, 0, 0, 0));
    }
    ASSERT_TRUE(desk.keyboard->Roundtrip());
  }
  // The size of sway's first output.
  void OutputSize(const SwayDesk& desk, int& width, int& height) {
    const Outcome outputs = RunProgram("/usr/bin/swaymsg", {"-s", desk.ipc, "-t", "get_outputs", "-r"}, true);
    const nlohmann::json out = nlohmann::json::parse(outputs.out, nullptr, false);
    ASSERT_TRUE(out.is_array() && !out.empty() && out[0]["rect"].is_object()) << outputs.out << outputs.err;
    width = out[0]["rect"].value("width", 0);
    height = out[0]["rect"].value("height", 0);
  }

  // The last frame of the quick-panel role's window whose dump (beside
  // `base`) shows `text` somewhere (when given) and holds an element keyed
  // `key` (when given).
  std::optional<std::vector<Element>> PanelDump(const std::string& base, const std::string& text,
                                                const std::string& key = "", std::string* path = nullptr) {
    const std::string prefix = fs::path(base).filename().string() + ".quick-panel-";
    for (const auto& f : fs::directory_iterator(fs::path(base).parent_path())) {
      if (!f.path().filename().string().starts_with(prefix)) continue;
      std::vector<Element> d = ReadDump(f.path());
      const bool shows = text.empty() || std::any_of(d.begin(), d.end(), [&](const Element& e) {
                           return e.text.find(text) != std::string::npos;
                         });
      const bool keyed = key.empty() || std::any_of(d.begin(), d.end(), [&](const Element& e) { return e.key == key; });
      if (!d.empty() && shows && keyed) {
        if (path) *path = f.path();
        return d;
      }
    }
    return std::nullopt;
  }
  // The viewable top-level (or, under openbox's frame, its client) of
  // process `pid` that is `width` wide; 0 when there is none.
  unsigned long ViewableWindowOf(pid_t pid, int width) {
    const Atom pid_atom = XInternAtom(x_, "_NET_WM_PID", False);
    return FirstWindow([&](Window w) {
      Atom type;
      int format;
      unsigned long count = 0, after;
      unsigned char* data = nullptr;
      XWindowAttributes a{};
      const bool is = XGetWindowProperty(x_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                         &data) == Success &&
                      data && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
                      XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable && a.width == width;
      if (data) XFree(data);
      return is;
    });
  }

  std::string xev_out_ = dir_ / "xev.out";
  pid_t xev_ = 0;
  unsigned long target_ = 0;
  // More of the environment every program of the test runs in.
  std::vector<std::pair<std::string, std::string>> env_;

  // Tools the display tests run beside the program; empty when all are there.
  static std::string MissingTools() {
    for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xev"}) {
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    }
    return "";
  }
  // Openbox on the display and the target: xev over the whole screen with
  // the focus and its process id on its window.
  void StartTarget() {
    RunProgram("/usr/bin/openbox", {"--sm-disable"}, false);
    x_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(x_, nullptr);
    // Windows of the programs come and go while the test walks the tree:
    // a request on one that just went is no failure of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Openbox manages the screen once it has set its check window on the root.
    ASSERT_TRUE(WaitUntil(
        [&] {
          Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False), type;
          int format;
          unsigned long n = 0, after;
          unsigned char* data = nullptr;
          const bool set = XGetWindowProperty(x_, DefaultRootWindow(x_), check, 0, 1, False, AnyPropertyType, &type,
                                              &format, &n, &after, &data) == Success &&
                           data && n == 1;
          if (data) XFree(data);
          return set;
        },
        30s));

    // The target: xev with the focus and its process id on its window.
    xev_ = RunProgram("/usr/bin/xev",
                      {"-name", "paste-target", "-geometry", "1024x768+0+0", "-event", "keyboard", "-event", "button"},
                      false, xev_out_)
               .code;
    unsigned long& target = target_;
    ASSERT_TRUE(WaitUntil([&] { return (target = FindWindow("paste-target")) != 0; }, 30s));
    long pid = xev_;
    XChangeProperty(x_, target, XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // Activated as a pager would; asked again until openbox, which may still
    // be taking the window, has done it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (ActiveWindow() == target) return true;
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = target;
          e.xclient.message_type = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
          e.xclient.format = 32;
          e.xclient.data.l[0] = 2;
          XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
          XSync(x_, False);
          return false;
        },
        30s));
  }
  // The helper in the background, once the service it holds is ready; that
  // service goes with the test, whatever happens.
  void StartHelper() {
    Outcome background = Run({"--background"});
    ASSERT_EQ(background.code, 0) << background.err;
    ASSERT_GT(ProbePid("helper"), 0);
    nlohmann::json status;
    ASSERT_TRUE(WaitUntil(
        [&] {
          status = nlohmann::json::parse(Run({"--command", "status", "--role", "helper"}).out, nullptr, false);
          return status.is_object() && status["ready"] == true && status.value("service_pid", 0) > 0;
        },
        60s))
        << status;
    started_.push_back(status["service_pid"].get<pid_t>());
  }
  Outcome Run(const std::vector<std::string>& args) { return RunProgram(KIVO_DESKTOP_PATH, args, true); }
  // With `wait` false the program is left running (its output kept in
  // `out_path` if given) and its pid is returned as the outcome's code.
  Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, bool wait,
                     const std::string& out_path = "") {
    const std::string out = out_path.empty() ? dir_ / "out" : out_path, err = dir_ / "err";
    auto prepare = [&](ChildSetup& env) {
      ProfileEnvironment(env);
      env.Unset("XDG_SESSION_TYPE");
      env.Set("NO_AT_BRIDGE", "1");
      env.Set("XDG_CONFIG_HOME", dir_ / "xdg-config");
      for (const auto& [name, value] : env_) env.Set(name, value);
    };
    if (wait) return RunChild(program, args, prepare, out, err);
    const pid_t pid = StartChild(program, args, prepare, out_path.empty() ? "/dev/null" : out, "/dev/null");
    started_.push_back(pid);
    return Outcome{pid, "", ""};
  }
  pid_t ProbePid(const std::string& role) {
    Outcome o = Run({"--command", "probe", "--role", role});
    if (o.code != 0) return 0;
    auto j = nlohmann::json::parse(o.out, nullptr, false);
    if (!j.is_object() || !j.contains("pid")) return 0;
    pid_t pid = j["pid"].get<pid_t>();
    started_.push_back(pid);
    return pid;
  }
  nlohmann::json StackStatus() {
    return nlohmann::json::parse(Run({"--command", "stack-status", "--role", "helper"}).out, nullptr, false);
  }
  unsigned long ActiveWindow() {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    unsigned long w = 0;
    if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data && n == 1) {
      w = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return w;
  }
  // The first top-level, or under openbox's frame its client, that
  // `match` takes; 0 when none does.
  unsigned long FirstWindow(const std::function<bool(Window)>& match) {
    unsigned long found = 0;
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
      std::vector<Window> candidates{kids[i]};
      Window r2, p2, *inner = nullptr;
      unsigned int m = 0;
      if (XQueryTree(x_, kids[i], &r2, &p2, &inner, &m)) {
        for (unsigned int k = 0; k < m; ++k) candidates.push_back(inner[k]);
        if (inner) XFree(inner);
      }
      for (Window w : candidates) {
        if (!found && match(w)) found = w;
      }
    }
    if (kids) XFree(kids);
    return found;
  }
  // The top-level (or, under openbox's frame, its client) with this title.
  unsigned long FindWindow(const std::string& title) {
    return FirstWindow([&](Window w) {
      char* name = nullptr;
      const bool is = XFetchName(x_, w, &name) && name && title == name;
      if (name) XFree(name);
      return is;
    });
  }
  // Where the window's origin is on the screen.
  std::pair<int, int> Origin(unsigned long w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  unsigned long Parent(unsigned long w) { return kivo::displaytest::ParentWindow(x_, w); }
  std::string InputShape(unsigned long w) { return kivo::displaytest::ShapeRects(x_, w, ShapeInput); }
  // The fill of the element keyed `key` in the last frame of a dump.
  static std::string Background(const std::string& dump, const std::string& key) {
    std::ifstream in(dump);
    std::string line, found;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("key", "") == key) found = j.value("background", "");
    }
    return found;
  }
  void ClickAt(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
  }
  void Chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
    std::vector<KeySym> up(keys);
    for (auto it = up.rbegin(); it != up.rend(); ++it)
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, CurrentTime);
    XSync(x_, False);
  }
};

TEST_F(OverlayProcess, ClipsQueueInTheOverlayAndThePasteChordPastesThemIntoTheFocusedWindow) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  if (std::string why = MissingTools(); !why.empty()) GTEST_SKIP() << why;
  const std::string dump = dir_ / "dump";
  env_ = {{"KIVO_UI_DUMP", dump}};
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  const pid_t xev = xev_;
  const unsigned long target = target_;

  // No service yet: --stack says so.
  Outcome refused = Run({"--stack"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("kivo-desktop: kivod is not running or unavailable: ")) << refused.err;
  // The helper in the background holds the service.
  ASSERT_NO_FATAL_FAILURE(StartHelper());
  // --stack toggles a session through it.
  Outcome stack = Run({"--stack"});
  ASSERT_EQ(stack.code, 0) << stack.err;
  nlohmann::json st;
  ASSERT_TRUE(WaitUntil([&] { return (st = StackStatus()).is_object() && st["active"] == true; }, 60s)) << st;
  EXPECT_EQ(st["mode"], "empty_collect");
  pid_t overlay = 0;
  ASSERT_TRUE(WaitUntil([&] { return (overlay = ProbePid("stack")) > 0; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return FindWindow("Kivo Floating Stack") != 0; }, 30s));
  EXPECT_EQ(ActiveWindow(), target) << "the overlay took the focus";

  // Copies made in another program queue in the session: the service
  // watches the display's clipboard, which the desktop switched on.
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  ASSERT_TRUE(WaitUntil([&] { return client.Service(kivo::runtime::Context::Background()).has_value(); }, 60s));
  // xclip runs on the test's display, set for this test alone.
  struct DisplayFor {
    std::optional<std::string> was;
    explicit DisplayFor(const std::string& d) {
      if (const char* v = std::getenv("DISPLAY")) was = v;
      ::setenv("DISPLAY", d.c_str(), 1);
    }
    ~DisplayFor() { was ? (void)::setenv("DISPLAY", was->c_str(), 1) : (void)::unsetenv("DISPLAY"); }
  } display(display_);
  auto copy = std::make_unique<kivo::displaytest::XclipOwner>("第一条", "UTF8_STRING");
  ASSERT_TRUE(WaitUntil(
      [&] { return (st = StackStatus()).is_object() && st.value("items", nlohmann::json::array()).size() == 1; }, 60s))
      << st << "\nhistory:\n"
      << client.DoWithStatus(kivo::runtime::Context::Background(), "GET", "/v1/history", "", true).value_or("?")
      << "\nstatus:\n"
      << client.DoWithStatus(kivo::runtime::Context::Background(), "GET", "/v1/status", "", true).value_or("?")
      << "\nclipboard: " << kivo::displaytest::RunTool({"xclip", "-selection", "clipboard", "-o"}).value_or("?");
  kivo::displaytest::ReplaceOwner(copy, "second clip", "UTF8_STRING");
  ASSERT_TRUE(WaitUntil(
      [&] { return (st = StackStatus()).is_object() && st.value("items", nlohmann::json::array()).size() == 2; }, 60s))
      << st << "\nhelper:\n"
      << Slurp(profile_ + "/desktop-runtime/helper.log");
  EXPECT_EQ(st["items"][0]["title"], "第一条");
  // No compositor runs: the deck's window shows its cards and the cat, and
  // beside them the window below as it is now (xev's is painted another
  // colour once the cards are up), not the window's black background.
  {
    const unsigned long below = 0x3366CC;
    XSetWindowBackground(x_, target, below);
    XClearWindow(x_, target);
    XSync(x_, False);
    auto pixel = [&](int x, int y) { return kivo::displaytest::ScreenPixel(x_, x, y); };
    std::optional<Element> card;
    ASSERT_TRUE(WaitUntil([&] { return (card = WindowHand::Find(ReadDump(dump + ".stack-1"), "stack-top-card")).has_value(); },
                          30s));
    const unsigned long window = FindWindow("Kivo Floating Stack");
    ASSERT_NE(window, 0u);
    const auto [wx, wy] = Origin(window);
    EXPECT_TRUE(WaitUntil([&] { return pixel(wx + 1, wy + 1) == below; }, 30s))
        << std::hex << "the stack window's corner shows " << pixel(wx + 1, wy + 1);
    EXPECT_NE(pixel(wx + static_cast<int>(card->x + card->w / 2), wy + static_cast<int>(card->y + card->h / 2)), below)
        << "the top card is not on the screen";
  }
  ASSERT_TRUE(WaitUntil([&] { return (st = StackStatus()).is_object() && st["shortcuts_active"] == true; }, 30s)) << st;

  // The paste chord pastes the first into xev, which keeps the focus.
  Chord({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_v});
  ASSERT_TRUE(
      WaitUntil([&] { return (st = StackStatus()).is_object() && st.value("last_event", "") == "pasted"; }, 30s))
      << st << "\nhelper:\n"
      << Slurp(profile_ + "/desktop-runtime/helper.log");
  EXPECT_EQ(st["items"].size(), 1u);
  EXPECT_EQ(st["items"][0]["title"], "second clip");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string got = Slurp(xev_out_);
        return got.find("(keysym 0x76, v)") != std::string::npos && got.find("Control_L") != std::string::npos;
      },
      30s))
      << Slurp(xev_out_);
  EXPECT_EQ(ActiveWindow(), target) << "the paste moved the focus";

  // Ctrl+Alt+C ends the session, and the overlay goes with it.
  Chord({XK_Control_L, XK_Alt_L, XK_c});
  ASSERT_TRUE(WaitUntil([&] { return (st = StackStatus()).is_object() && st["active"] == false; }, 30s)) << st;
  EXPECT_TRUE(WaitUntil([&] { return !Running(overlay); }, 30s)) << "the overlay closed";
  // And starts the next one.
  Chord({XK_Control_L, XK_Alt_L, XK_c});
  ASSERT_TRUE(WaitUntil([&] { return (st = StackStatus()).is_object() && st["active"] == true; }, 30s)) << st;
  ASSERT_TRUE(WaitUntil([&] { return (overlay = ProbePid("stack")) > 0; }, 60s));

  // A helper that dies takes the overlay with it (its watcher sees it).
  const pid_t helper = ProbePid("helper");
  ASSERT_GT(helper, 0);
  ::kill(helper, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !Running(overlay); }, 30s)) << "the overlay outlived its helper";
  EXPECT_EQ(ActiveWindow(), target);
  ::kill(xev, SIGTERM);
}

TEST_F(OverlayProcess, ACueShowsWithoutTheFocusLetsClicksBesideItsPillThroughAndItsActionOpensTheLink) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  if (std::string why = MissingTools(); !why.empty()) GTEST_SKIP() << why;
  // The service offers its developer cue route; the link opener is a fake
  // xdg-open first on the path, which notes what it was asked to open.
  const std::string bin = dir_ / "bin", opened = dir_ / "opened", dump = dir_ / "dump";
  fs::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened << "'\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  env_ = {{"KIVO_DEV_CUE", "1"}, {"PATH", bin + ":" + std::getenv("PATH")}, {"KIVO_UI_DUMP", dump}};
  // The longest a cue lasts, so a loaded machine still finds it there.
  std::ofstream(profile_ + "/config.toml") << "[desktop.cue]\nduration_ms = 15000\n";
  ASSERT_NO_FATAL_FAILURE(StartTarget());

  ASSERT_NO_FATAL_FAILURE(StartHelper());

  // A link arrives as from another device: its cue offers to open it.
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  auto cue = client.DoWithStatus(kivo::runtime::Context::Background(), "POST", "/v1/dev/cue", "{}", true);
  ASSERT_TRUE(cue) << cue.error().Text();
  const nlohmann::json slot = nlohmann::json::parse(*cue, nullptr, false).value("slot", nlohmann::json());
  ASSERT_TRUE(slot.is_object() && slot["actions"].size() == 1) << *cue;
  const std::string action = slot["actions"][0]["key"];
  unsigned long window = 0;
  ASSERT_TRUE(WaitUntil([&] { return (window = FindWindow("Kivo Cue")) != 0; }, 60s));
  const std::string cue_dump = dump + ".cue-1";
  std::optional<Element> pill, primary;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> d = ReadDump(cue_dump);
        pill = WindowHand::Find(d, "cue-pill-" + slot["cue_id"].get<std::string>());
        primary = WindowHand::Find(d, "cue-primary-" + action);
        return pill && primary;
      },
      30s))
      << Slurp(cue_dump);
  EXPECT_EQ(ActiveWindow(), target_) << "the cue took the focus";

  // A click on the cue window's corner, beside the pill, reaches xev below
  // as one away from the cue does.
  auto presses = [&] {
    const std::string got = Slurp(xev_out_);
    size_t n = 0;
    for (size_t at = got.find("ButtonPress event"); at != std::string::npos;
         at = got.find("ButtonPress event", at + 1)) {
      ++n;
    }
    return n;
  };
  ClickAt(100, 100);
  ASSERT_TRUE(WaitUntil([&] { return presses() == 1; }, 30s)) << "xev took no click\n" << Slurp(xev_out_);
  const auto [wx, wy] = Origin(window);
  ASSERT_GT(pill->x + pill->y, 2.0f) << "the pill fills the window's corner";
  // The pill's input shape leaves the window's corner out; openbox frames
  // the window and copies the shape to its frame when it hears of it, and
  // until then the frame would take the click itself.
  std::string shape;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shape = InputShape(window);
        return !shape.empty() && shape.find("0,0 ") == std::string::npos && Parent(window) != DefaultRootWindow(x_) &&
               InputShape(Parent(window)) == shape;
      },
      30s))
      << "the window's input shape " << shape << ", its frame's " << InputShape(Parent(window));
  // No compositor runs: beside the pill the screen shows the window below
  // as it is now, not the cue window's unpainted background (black, or
  // what was on the screen where it mapped). xev's window is painted
  // another colour once the cue is up.
  auto pixel = [&](int x, int y) { return kivo::displaytest::ScreenPixel(x_, x, y); };
  const unsigned long below = 0x3366CC;
  XSetWindowBackground(x_, target_, below);
  XClearWindow(x_, target_);
  XSync(x_, False);
  ASSERT_TRUE(WaitUntil([&] { return pixel(200, 200) == below; }, 30s)) << std::hex << pixel(200, 200);
  EXPECT_TRUE(WaitUntil([&] { return pixel(wx + 1, wy + 1) == below; }, 30s))
      << std::hex << "the cue window's corner shows " << pixel(wx + 1, wy + 1);
  // The pill itself is drawn: its middle line crosses the icon, the label
  // and the action.
  // Waited for: the window below was just repainted, and the cue's own
  // frame over it may come a moment later on a loaded machine.
  int drawn = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        drawn = 0;
        for (int x = static_cast<int>(pill->x) + 4; x < static_cast<int>(pill->x + pill->w) - 4; x += 2) {
          if (pixel(wx + x, wy + static_cast<int>(pill->y + pill->h / 2)) != below) ++drawn;
        }
        return drawn > 10;
      },
      30s))
      << "the pill is not on the screen (" << drawn << " pixels of it)";
  ClickAt(wx + 1, wy + 1);
  EXPECT_TRUE(WaitUntil([&] { return presses() == 2; }, 30s))
      << "the click beside the pill at " << wx + 1 << "," << wy + 1 << " did not reach the window below\n"
      << Slurp(xev_out_);
  EXPECT_EQ(ActiveWindow(), target_);

  // The pill's action opens the link, and the cue goes when it is done.
  const pid_t cue_role = ProbePid("cue");
  // The press comes once a frame has seen the pointer over the action (it
  // is drawn darker), as a hand's would.
  const std::string primary_key = "cue-primary-" + action, resting = Background(cue_dump, primary_key);
  const int bx = wx + static_cast<int>(primary->x + primary->w / 2),
            by = wy + static_cast<int>(primary->y + primary->h / 2);
  XTestFakeMotionEvent(x_, -1, bx, by, CurrentTime);
  XSync(x_, False);
  ASSERT_TRUE(WaitUntil([&] { return Background(cue_dump, primary_key) != resting; }, 30s))
      << "the pill never saw the pointer: " << resting << "\ncue:\n"
      << Slurp(profile_ + "/desktop-runtime/cue.log") << "\nhelper:\n"
      << Slurp(profile_ + "/desktop-runtime/helper.log");
  ClickAt(bx, by);
  EXPECT_TRUE(WaitUntil([&] { return Slurp(opened).starts_with("https://"); }, 30s)) << "opened: " << Slurp(opened);
  EXPECT_EQ(Slurp(opened).find('\n'), Slurp(opened).size() - 1) << "opened more than once: " << Slurp(opened);
  EXPECT_EQ(ActiveWindow(), target_) << "the action moved the focus";
  EXPECT_TRUE(WaitUntil([&] { return FindWindow("Kivo Cue") == 0; }, 30s)) << "the cue stayed after its action";
  if (cue_role > 0) {
    EXPECT_TRUE(WaitUntil([&] { return !Running(cue_role); }, 30s)) << "the cue role stayed";
  }
  ::kill(xev_, SIGTERM);
}


// On headless sway the cue is a layer surface over the user's program
// (wev): wev keeps the keyboard while the pill shows, sway tiles no window
// of it, a click beside the pill inside the surface reaches wev, and the
// pill's action opens the link without the click reaching wev.
TEST_F(OverlayProcess, OnHeadlessSwayTheCueLeavesTheProgramTheKeyboardAndClicksBesideItsPill) {
  SwayDesk desk;
  std::ofstream(profile_ + "/config.toml") << "[desktop.cue]\nduration_ms = 15000\n";
  // The link opener is a fake xdg-open first on the path.
  const std::string bin = dir_ / "bin", opened = dir_ / "opened", dump = dir_ / "dump";
  fs::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened << "'\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(StartSwayDesk(desk, {{"KIVO_DEV_CUE", "1"}, {"KIVO_UI_DUMP", dump},
                                               {"PATH", bin + ":" + std::getenv("PATH")}}));
  if (IsSkipped()) return;
  const std::string &socket = desk.socket, &ipc = desk.ipc, &wev_out = desk.wev_out;
  const size_t before = desk.before;

  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  auto cue = client.DoWithStatus(kivo::runtime::Context::Background(), "POST", "/v1/dev/cue", "{}", true);
  ASSERT_TRUE(cue) << cue.error().Text();
  const nlohmann::json slot = nlohmann::json::parse(*cue, nullptr, false).value("slot", nlohmann::json());
  ASSERT_TRUE(slot.is_object()) << *cue;
  ASSERT_TRUE(WaitUntil(
      [&] { return WindowHand::Find(ReadDump(dump + ".cue-1"), "cue-pill-" + slot.value("cue_id", "")).has_value(); },
      60s))
      << Slurp(dump + ".cue-1") << "\n"
      << Slurp(profile_ + "/desktop-runtime/cue.log");
  // Long enough for a focus change to reach wev.
  std::this_thread::sleep_for(1s);
  const std::string said = Slurp(wev_out).substr(before);
  EXPECT_EQ(said.find("wl_keyboard] leave"), std::string::npos) << "the cue took the keyboard\n" << said;
  const Outcome tree = RunProgram("/usr/bin/swaymsg", {"-s", ipc, "-t", "get_tree"}, true);
  ASSERT_EQ(tree.code, 0) << tree.err;
  EXPECT_EQ(tree.out.find("Kivo Cue"), std::string::npos) << "sway holds the cue as a window\n" << tree.out;
  EXPECT_NE(tree.out.find("\"focused\": true"), std::string::npos);
  EXPECT_GT(ProbePid("cue"), 0) << "the cue role runs";

  // The pointer. The surface is anchored at the output's bottom centre with
  // its bottom edge 106 px above the output's, and the pill centred in it.
  const Outcome outputs = RunProgram("/usr/bin/swaymsg", {"-s", ipc, "-t", "get_outputs", "-r"}, true);
  const nlohmann::json out = nlohmann::json::parse(outputs.out, nullptr, false);
  ASSERT_TRUE(out.is_array() && !out.empty() && out[0]["rect"].is_object()) << outputs.out << outputs.err;
  const int ow = out[0]["rect"].value("width", 0), oh = out[0]["rect"].value("height", 0);
  auto pointer = VirtualPointer::Create(socket, ow, oh);
  if (!pointer) GTEST_SKIP() << "sway offers no virtual pointer here";
  const std::vector<Element> d = ReadDump(dump + ".cue-1");
  const auto pill = WindowHand::Find(d, "cue-pill-" + slot.value("cue_id", ""));
  ASSERT_TRUE(slot["actions"].is_array() && slot["actions"].size() == 1) << *cue;
  const std::string primary_key = "cue-primary-" + slot["actions"][0].value("key", "");
  const auto primary = WindowHand::Find(d, primary_key);
  ASSERT_TRUE(pill && primary) << Slurp(dump + ".cue-1");
  ASSERT_GT(pill->x, 2.0f) << "the pill fills the surface's corner";
  const int sx = (ow - static_cast<int>(pill->w + 2 * pill->x)) / 2, sy = oh - 106;
  auto presses = [&] {
    const std::string got = Slurp(wev_out);
    size_t n = 0;
    for (size_t at = got.find("state: 1 (pressed)"); at != std::string::npos; at = got.find("state: 1 (pressed)", at + 1)) {
      ++n;
    }
    return n;
  };
  // Away from the cue, then in the surface's corner beside the pill: both
  // reach wev. wev makes its pointer only once the seat announces one (the
  // virtual pointer just made it one), and a click sent before it has
  // gone to nobody: the pointer's entry into wev's window says it has.
  ASSERT_TRUE(pointer->MoveTo(ow / 2, oh / 4));
  ASSERT_TRUE(WaitUntil([&] { return Slurp(wev_out).find("wl_pointer] enter", before) != std::string::npos; }, 20s))
      << "the pointer never entered wev's window\n" << Slurp(wev_out).substr(before);
  ASSERT_TRUE(pointer->Click());
  ASSERT_TRUE(WaitUntil([&] { return presses() == 1; }, 20s)) << "wev took no click\n" << Slurp(wev_out).substr(before);
  ASSERT_TRUE(pointer->MoveTo(sx + 1, sy + 1) && pointer->Click());
  EXPECT_TRUE(WaitUntil([&] { return presses() == 2; }, 20s))
      << "the click beside the pill at " << sx + 1 << "," << sy + 1 << " did not reach wev";
  // Over the action the pill draws it hovered (so the corner above was in
  // the surface), and its click opens the link and stays the pill's.
  const int bx = sx + static_cast<int>(primary->x + primary->w / 2),
            by = sy + static_cast<int>(primary->y + primary->h / 2);
  const std::string resting = Background(dump + ".cue-1", primary_key);
  ASSERT_TRUE(pointer->MoveTo(bx, by));
  ASSERT_TRUE(WaitUntil([&] { return Background(dump + ".cue-1", primary_key) != resting; }, 30s))
      << "the pill never saw the pointer at " << bx << "," << by << " (output " << ow << "x" << oh << ")";
  ASSERT_TRUE(pointer->Click());
  EXPECT_TRUE(WaitUntil([&] { return Slurp(opened).starts_with("https://"); }, 30s)) << "opened: " << Slurp(opened);
  EXPECT_EQ(presses(), 2u) << "the click on the pill reached wev too";
  EXPECT_EQ(Slurp(wev_out).substr(before).find("wl_keyboard] leave"), std::string::npos) << "the click took the keyboard";
}

// On headless sway the Floating Stack's overlay is a layer surface too: a
// session started with --stack shows it while wev keeps the keyboard, and
// sway holds no window of it.
TEST_F(OverlayProcess, OnHeadlessSwayTheStacksOverlayLeavesTheProgramTheKeyboard) {
  SwayDesk desk;
  const std::string dump = dir_ / "dump";
  ASSERT_NO_FATAL_FAILURE(StartSwayDesk(desk, {{"KIVO_UI_DUMP", dump}}));
  if (IsSkipped()) return;
  Outcome stack = Run({"--stack"});
  ASSERT_EQ(stack.code, 0) << stack.err;
  nlohmann::json st;
  ASSERT_TRUE(WaitUntil([&] { return (st = StackStatus()).is_object() && st["active"] == true; }, 60s)) << st;
  pid_t overlay = 0;
  ASSERT_TRUE(WaitUntil([&] { return (overlay = ProbePid("stack")) > 0; }, 60s));
  // Its first frame is drawn: the role's dump names elements.
  std::string drawn;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : fs::directory_iterator(dir_.path())) {
          if (e.path().filename().string().starts_with("dump.stack") && !ReadDump(e.path()).empty()) {
            drawn = e.path();
          }
        }
        return !drawn.empty();
      },
      60s))
      << Slurp(profile_ + "/desktop-runtime/stack.log");
  // Long enough for a focus change to reach wev.
  std::this_thread::sleep_for(1s);
  const std::string said = Slurp(desk.wev_out).substr(desk.before);
  EXPECT_EQ(said.find("wl_keyboard] leave"), std::string::npos) << "the overlay took the keyboard\n" << said;
  const Outcome tree = RunProgram("/usr/bin/swaymsg", {"-s", desk.ipc, "-t", "get_tree"}, true);
  ASSERT_EQ(tree.code, 0) << tree.err;
  EXPECT_EQ(tree.out.find("Kivo Floating Stack"), std::string::npos) << "sway holds the overlay as a window\n"
                                                                     << tree.out;
  EXPECT_TRUE(Running(overlay));
}


// On headless sway the Quick Panel's preview beside it never takes the
// keyboard from the panel, and it follows a zoom of the panel: a Wayland
// popup stays where it was mapped, so one whose anchor and size both
// change is mapped anew at its new place. A click beside them dismisses
// the panel and leaves the program below the keyboard.
TEST_F(OverlayProcess, OnHeadlessSwayThePanelsPreviewNeverTakesTheKeyboardAndFollowsAZoom) {
  SwayDesk desk;
  const std::string dump = dir_ / "dump";
  const std::string text = "预览在旁";
  pid_t panel = 0;
  // Room on the right of the centred panel for its zoomed preview.
  ASSERT_NO_FATAL_FAILURE(StartSwayPanel(desk, dump, "sway-preview", text, panel));
  if (IsSkipped()) return;
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  nlohmann::json st;
  auto status = [&] { return st = PanelStatus(); };
  // The root (the size it was drawn at) of the role's window with the
  // search field (the panel) or without it (the preview, which draws the
  // text).
  auto root = [&](bool panel) -> std::optional<Element> {
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("dump.quick-panel-")) continue;
      const std::vector<Element> d = ReadDump(f.path());
      const bool field = std::any_of(d.begin(), d.end(), [](const Element& e) { return e.key == "search"; });
      const bool shown =
          std::any_of(d.begin(), d.end(), [&](const Element& e) { return e.text.find(text) != std::string::npos; });
      if (field == panel && (panel || shown) && !d.empty()) return d.front();
    }
    return std::nullopt;
  };
  auto preview = [&] { return root(false); };
  const size_t before_open = Slurp(desk.wev_out).size();
  ASSERT_EQ(Run({"--quick-panel"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return status()["visible"] == true && st["focused"] == true; }, 30s)) << st << Slurp(log);
  std::optional<Element> sat;
  ASSERT_TRUE(WaitUntil([&] { return (sat = preview()).has_value(); }, 30s)) << Slurp(log);
  // Long enough for a focus change to reach wev.
  std::this_thread::sleep_for(1s);
  auto keyboard_stays = [&](const std::string& when) { PanelKeepsTheKeyboard(desk, before_open, when); };
  keyboard_stays("the preview shown");

  // The test's pointer presses where the preview should be.
  int ow = 0, oh = 0;
  ASSERT_NO_FATAL_FAILURE(OutputSize(desk, ow, oh));
  auto pointer = VirtualPointer::Create(desk.socket, ow, oh);
  if (!pointer) GTEST_SKIP() << "sway offers no virtual pointer here";
  // The panel on the output: a layer surface without anchors, centred,
  // as large as its frame.
  auto panel_rect = [&] {
    const std::optional<Element> p = root(true);
    if (!p) return nlohmann::json::object();
    const int w = static_cast<int>(p->w), h = static_cast<int>(p->h);
    return nlohmann::json{{"x", (ow - w) / 2}, {"y", (oh - h) / 2}, {"width", w}, {"height", h}};
  };
  // Where the preview is: beside the panel, level with its top, 8 px away.
  auto preview_right = [&](int& right, int& top) {
    const nlohmann::json r = panel_rect();
    ASSERT_TRUE(r.is_object() && r.contains("x"));
    right = r.value("x", 0) + r.value("width", 0) + 8 + static_cast<int>(sat->w);
    top = r.value("y", 0);
    ASSERT_LT(right + 40, ow) << "no room right of the preview";
  };
  // A press just inside the preview's right edge lands on it: the panel
  // stays, with the keyboard (a press on the backdrop around them would
  // dismiss it).
  auto probe = [&](const std::string& when) {
    SCOPED_TRACE(when);
    int right = 0, top = 0;
    ASSERT_NO_FATAL_FAILURE(preview_right(right, top));
    ASSERT_TRUE(pointer->MoveTo(right - 6, top + 18) && pointer->Click());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status()["visible"], true) << "the press at " << right - 6 << "," << top + 18
                                         << " was not on the preview: " << st;
    keyboard_stays(when + ", a press on the preview");
  };
  ASSERT_NO_FATAL_FAILURE(probe("before the zoom"));

  // Ctrl+= makes the panel and its preview a tenth larger: the preview
  // moves right with the panel's edge and grows.
  const float before_w = sat->w;
  const auto ms = [] {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  constexpr uint32_t kCtrl = 29, kEqual = 13;  // Linux event codes
  constexpr uint32_t kControlMask = 4;
  ASSERT_TRUE(desk.keyboard->Key(ms(), kCtrl, true));
  ASSERT_TRUE(desk.keyboard->Modifiers(kControlMask, 0, 0, 0));
  ASSERT_TRUE(desk.keyboard->Key(ms(), kEqual, true));
  ASSERT_TRUE(desk.keyboard->Key(ms() + 20, kEqual, false));
  ASSERT_TRUE(desk.keyboard->Key(ms() + 30, kCtrl, false));
  ASSERT_TRUE(desk.keyboard->Modifiers(0, 0, 0, 0));
  ASSERT_TRUE(desk.keyboard->Roundtrip());
  ASSERT_TRUE(WaitUntil([&] { return panel_rect().value("width", 0) == 418; }, 30s)) << panel_rect();
  ASSERT_TRUE(WaitUntil([&] { return (sat = preview()).has_value() && sat->w > before_w; }, 30s))
      << (sat ? sat->w : 0.0f);
  std::this_thread::sleep_for(1s);
  keyboard_stays("the zoomed preview");
  ASSERT_NO_FATAL_FAILURE(probe("after the zoom"));

  // A press just past the preview's right edge is beside both: it
  // dismisses the panel; wev has the keyboard again.
  int right = 0, top = 0;
  ASSERT_NO_FATAL_FAILURE(preview_right(right, top));
  const size_t before_click = Slurp(desk.wev_out).size();
  ASSERT_TRUE(pointer->MoveTo(right + 20, top + 18) && pointer->Click());
  EXPECT_TRUE(WaitUntil([&] { return status()["visible"] == false; }, 30s)) << st;
  EXPECT_TRUE(WaitUntil(
      [&] { return Slurp(desk.wev_out).find("wl_keyboard] enter", before_click) != std::string::npos; }, 30s))
      << Slurp(desk.wev_out).substr(before_click);
  EXPECT_TRUE(Running(panel));
}

// On headless sway the Quick Panel is a layer surface over every window:
// it takes the keyboard while shown and gives it back when it goes. A
// layer surface hears of no click elsewhere, so a transparent backdrop
// below it takes the first press beside the panel, which dismisses it and
// reaches nothing underneath; at the next open it is there again.
TEST_F(OverlayProcess, OnHeadlessSwayAPressBesideThePanelDismissesItAndReachesNothingBelow) {
  SwayDesk desk;
  ASSERT_NO_FATAL_FAILURE(StartSwayDesk(desk, {}));
  if (IsSkipped()) return;
  ASSERT_EQ(RunProgram("/usr/bin/swaymsg", {"-s", desk.ipc, "focus_follows_mouse no"}, true).code, 0);
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  ASSERT_TRUE(SubmitText(client, "sway-backdrop", "背后的点击"));
  pid_t panel = 0;
  ASSERT_TRUE(WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  nlohmann::json st;
  auto status = [&] { return st = PanelStatus(); };
  int ow = 0, oh = 0;
  ASSERT_NO_FATAL_FAILURE(OutputSize(desk, ow, oh));
  auto pointer = VirtualPointer::Create(desk.socket, ow, oh);
  if (!pointer) GTEST_SKIP() << "sway offers no virtual pointer here";
  const std::string title = "kivo · 快捷面板";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("open " + std::to_string(round));
    const size_t before_open = Slurp(desk.wev_out).size();
    ASSERT_EQ(Run({"--quick-panel"}).code, 0);
    ASSERT_TRUE(WaitUntil([&] { return status()["visible"] == true && st["focused"] == true; }, 30s))
        << st << Slurp(log);
    ASSERT_TRUE(WaitUntil(
        [&] { return Slurp(desk.wev_out).find("wl_keyboard] leave", before_open) != std::string::npos; }, 30s))
        << "the panel never took the keyboard\n"
        << Slurp(desk.wev_out).substr(before_open);
    // Not one of sway's windows: a surface on a layer above them.
    const std::string tree = RunProgram("/usr/bin/swaymsg", {"-s", desk.ipc, "-t", "get_tree", "-r"}, true).out;
    EXPECT_EQ(tree.find(title), std::string::npos) << "the panel is an ordinary window of sway";
    // Long enough for the backdrop to be mapped behind the shown panel.
    std::this_thread::sleep_for(1s);

    // A press on wev's side of the screen, away from the centred panel,
    // held as a user's is until the panel has gone: its release comes
    // after the backdrop, to wev.
    const size_t before_click = Slurp(desk.wev_out).size();
    ASSERT_TRUE(pointer->MoveTo(ow / 8, oh - oh / 8) && pointer->Button(true));
    EXPECT_TRUE(WaitUntil([&] { return status()["visible"] == false; }, 30s)) << st << Slurp(log);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(pointer->Button(false));
    EXPECT_TRUE(WaitUntil(
        [&] { return Slurp(desk.wev_out).find("wl_keyboard] enter", before_click) != std::string::npos; }, 30s))
        << "wev never got the keyboard back\n"
        << Slurp(desk.wev_out).substr(before_click);
    // Keys reach wev again.
    const size_t before_key = Slurp(desk.wev_out).size();
    const auto now = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    constexpr uint32_t kA = 30;  // the Linux event code of A
    ASSERT_TRUE(desk.keyboard->Key(now, kA, true) && desk.keyboard->Key(now + 20, kA, false));
    ASSERT_TRUE(desk.keyboard->Roundtrip());
    EXPECT_TRUE(
        WaitUntil([&] { return Slurp(desk.wev_out).find("sym: a", before_key) != std::string::npos; }, 30s))
        << Slurp(desk.wev_out).substr(before_key);
    std::this_thread::sleep_for(500ms);
    // The release may follow to wev once the backdrop has gone: not the press.
    const std::string said = Slurp(desk.wev_out).substr(before_click);
    for (size_t at = said.find("wl_pointer] button"); at != std::string::npos;
         at = said.find("wl_pointer] button", at + 1)) {
      EXPECT_EQ(said.substr(at, said.find('\n', at) - at).find("(pressed)"), std::string::npos)
          << "the press reached wev\n"
          << said;
    }
    EXPECT_EQ(status()["visible"], false) << st;
  }
  EXPECT_TRUE(Running(panel));
}

// The Quick Panel's suggestions have a window of their own over the
// panel's search row, under openbox: typing "/" shows it without the
// focus (the panel keeps the keyboard), below the search row when the
// panel opens at the screen's top and above it otherwise, the best
// suggestion next to the field; a click on a suggestion applies its type
// filter, a paste afterwards still finds the focus back on xev, and a
// press on the flyout's cut corner reaches the window below.
TEST_F(OverlayProcess, TheSuggestionFlyoutShowsWithoutTheFocusAndAClickOnItAppliesTheSuggestion) {
  const std::string dump = dir_ / "dump";
  const std::string text = "建议之后粘贴";
  pid_t panel = 0;
  ASSERT_NO_FATAL_FAILURE(StartPanelAtThePointer(dump, "flyout-paste", text, panel));
  if (IsSkipped()) return;
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  nlohmann::json st;
  unsigned long panel_window = 0;
  // Opens the panel at the pointer (x, y); the panel has the keyboard.
  auto open = [&](int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XSync(x_, False);
    ASSERT_EQ(Run({"--quick-panel"}).code, 0);
    ASSERT_TRUE(WaitUntil([&] { return (st = PanelStatus())["visible"] == true && st["focused"] == true; }, 30s))
        << st << Slurp(log);
    ASSERT_TRUE(WaitUntil([&] { return (panel_window = ActiveWindow()) != target_; }, 30s)) << "no keyboard";
  };
  std::vector<Element> shown;
  auto row = [&](const std::string& type) { return WindowHand::Find(shown, "suggest-type" + type); };
  unsigned long flyout = 0;
  // "/" offers the five types in the flyout's own 248 px window, which
  // never takes the focus; it lies `below` the search row or above it,
  // 8 px away, from the field's left edge.
  auto suggest = [&](bool below) {
    Chord({XK_slash});
    ASSERT_TRUE(WaitUntil(
        [&] {
          flyout = ViewableWindowOf(panel, 248);
          auto d = PanelDump(dump, "", "suggest-flyout-body");
          if (d) shown = *d;
          return flyout != 0 && row("文本") && row("文件夹") && (row("文本")->y < row("文件夹")->y) == below;
        },
        30s))
        << "no flyout drawn " << (below ? "top-down" : "bottom-up") << Slurp(log);
    std::this_thread::sleep_for(500ms);  // long enough for a focus change to show
    EXPECT_EQ(ActiveWindow(), panel_window) << "the flyout took the focus";
    EXPECT_EQ(PanelStatus()["focused"], true);
    const unsigned long panel_client = ViewableWindowOf(panel, 380);
    ASSERT_NE(panel_client, 0u);
    const auto [px, py] = Origin(panel_client);
    const auto [fx, fy] = Origin(flyout);
    XWindowAttributes fa{};
    ASSERT_TRUE(XGetWindowAttributes(x_, flyout, &fa));
    EXPECT_EQ(fa.height, static_cast<int>(shown.front().h));
    if (below) {
      EXPECT_EQ(fy, py + 48 + 8) << "the flyout is not below the search row";
    } else {
      EXPECT_EQ(fy + fa.height + 8, py) << "the flyout is not above the search row";
    }
    EXPECT_GE(fx, px);
    EXPECT_LE(fx + fa.width, px + 380);
  };

  // At the screen's top there is no room above the panel; at its left the
  // preview has room beside it and stays away from the flyout.
  ASSERT_NO_FATAL_FAILURE(open(20, 60));
  ASSERT_TRUE(WaitUntil([&] { return PanelDump(dump, text).has_value(); }, 30s)) << Slurp(log);
  ASSERT_NO_FATAL_FAILURE(suggest(true));
  // The pointer over a row focuses it; a click applies the type filter.
  const std::optional<Element> image = row("图片");
  ASSERT_TRUE(image);
  const auto [fx, fy] = Origin(flyout);
  const int ix = fx + static_cast<int>(image->x + image->w / 2), iy = fy + static_cast<int>(image->y + image->h / 2);
  // The press comes once a frame has seen the pointer over the row (it is
  // drawn as the focused one), as a hand's would.
  std::string flyout_dump;
  ASSERT_TRUE(PanelDump(dump, "", "suggest-flyout-body", &flyout_dump));
  const std::string resting = Background(flyout_dump, "suggest-type图片");
  XTestFakeMotionEvent(x_, -1, ix, iy, CurrentTime);
  XSync(x_, False);
  ASSERT_TRUE(WaitUntil([&] { return Background(flyout_dump, "suggest-type图片") != resting; }, 30s))
      << "the flyout never saw the pointer at " << ix << "," << iy << ": " << resting;
  ClickAt(ix, iy);
  auto field = [&]() -> std::optional<std::string> {
    auto d = PanelDump(dump, "", "search");
    if (!d) return std::nullopt;
    auto e = WindowHand::Find(*d, "search");
    return e ? std::optional<std::string>(e->value) : std::nullopt;
  };
  auto named = [&](const std::string& what) {
    auto d = PanelDump(dump, "", "search");
    return d && std::any_of(d->begin(), d->end(), [&](const Element& e) { return e.text == what; });
  };
  EXPECT_TRUE(WaitUntil([&] { return field() == "" && named("图片") && ViewableWindowOf(panel, 248) == 0; }, 30s))
      << field().value_or("<no field>") << Slurp(log);
  EXPECT_EQ(ActiveWindow(), panel_window) << "the click moved the focus";
  EXPECT_EQ(PanelStatus()["focused"], true);

  // Ctrl+Backspace clears the filter; Enter pastes into xev, which has the
  // focus again.
  Chord({XK_Control_L, XK_BackSpace});
  ASSERT_TRUE(WaitUntil([&] { return !named("图片") && PanelDump(dump, text).has_value(); }, 30s)) << Slurp(log);
  Chord({XK_Return});
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string got = Slurp(xev_out_);
        return got.find("(keysym 0x76, v)") != std::string::npos && got.find("Control_L") != std::string::npos;
      },
      30s))
      << Slurp(xev_out_) << Slurp(log);
  EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == target_; }, 30s)) << "the focus went back";

  // Lower on the screen the flyout goes above the panel, over xev; a press
  // on its cut corner reaches xev.
  ASSERT_NO_FATAL_FAILURE(open(20, 700));
  ASSERT_NO_FATAL_FAILURE(suggest(false));
  std::string shape;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shape = kivo::displaytest::ShapeRects(x_, flyout, ShapeBounding);
        return !shape.empty() && shape.find("0,0 ") == std::string::npos &&
               kivo::displaytest::ShapeRects(x_, Parent(flyout), ShapeBounding) == shape;
      },
      30s))
      << "the flyout's shape " << shape << ", its frame's "
      << kivo::displaytest::ShapeRects(x_, Parent(flyout), ShapeBounding);
  auto presses = [&] {
    const std::string got = Slurp(xev_out_);
    size_t n = 0;
    for (size_t at = got.find("ButtonPress event"); at != std::string::npos; at = got.find("ButtonPress event", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t before = presses();
  const auto [cx, cy] = Origin(flyout);
  ClickAt(cx + 1, cy + 1);
  EXPECT_TRUE(WaitUntil([&] { return presses() == before + 1; }, 30s))
      << "the press at the flyout's corner " << cx + 1 << "," << cy + 1 << " did not reach xev\n"
      << Slurp(xev_out_);
  EXPECT_TRUE(Running(panel));
  ::kill(xev_, SIGTERM);
}

// The panel's flyouts are placed against it: when the window manager moves
// the panel elsewhere, the preview goes with it, 8 px to its right and
// centred on the row it previews, and so does the suggestion flyout,
// going below the search row where the screen's top leaves no room above
// it (the list then drawn top-down) and above it again lower down.
TEST_F(OverlayProcess, TheFlyoutsGoWithThePanelWhenItMoves) {
  const std::string dump = dir_ / "dump";
  const std::string text = "随面板移动";
  pid_t panel = 0;
  ASSERT_NO_FATAL_FAILURE(StartPanelAtThePointer(dump, "flyout-move", text, panel));
  if (IsSkipped()) return;
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  ASSERT_NO_FATAL_FAILURE(OpenPanelAt(20, 700, dump, text));
  unsigned long panel_window = 0, preview = 0;
  ASSERT_TRUE(WaitUntil([&] { return (panel_window = ViewableWindowOf(panel, 380)) != 0; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return (preview = ViewableWindowOf(panel, 400)) != 0; }, 30s)) << "no preview";
  // The band of the row that shows the text: the button labelled with it.
  auto row_band = [&]() -> std::optional<Element> {
    const std::optional<std::vector<Element>> d = PanelDump(dump, "", "search");
    if (!d) return std::nullopt;
    for (const Element& e : *d) {
      if (e.label.find(text) != std::string::npos && e.w >= 300 && e.h > 0) return e;
    }
    return std::nullopt;
  };
  // 8 px right of the panel, centred on the row it previews.
  auto beside = [&] {
    const auto [px, py] = Origin(panel_window);
    const auto [sx, sy] = Origin(preview);
    XWindowAttributes sa{};
    const std::optional<Element> band = row_band();
    if (!band || !XGetWindowAttributes(x_, preview, &sa)) return false;
    const int centre = py + static_cast<int>(band->y + band->h / 2);
    return sx == px + 380 + 8 && std::abs(sy + sa.height / 2 - centre) <= 1;
  };
  auto where = [&](unsigned long w) {
    const auto [x, y] = Origin(w);
    return fmt::format("{},{}", x, y);
  };
  auto placement = [&] {
    const std::optional<Element> band = row_band();
    XWindowAttributes sa{};
    XGetWindowAttributes(x_, preview, &sa);
    return fmt::format("the panel at {}, its row at {}+{}, the preview at {}, {} high", where(panel_window),
                       band ? band->y : -1.0f, band ? band->h : -1.0f, where(preview), sa.height);
  };
  EXPECT_TRUE(WaitUntil(beside, 30s)) << placement();

  // The panel moved to (x, y) by the window manager, as a pager or a
  // window-moving tool asks it (_NET_MOVERESIZE_WINDOW), away from the
  // screen's edges.
  auto move = [&](int x, int y) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = panel_window;
    e.xclient.message_type = XInternAtom(x_, "_NET_MOVERESIZE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = NorthWestGravity | (1 << 8) | (1 << 9) | (2 << 12);  // x and y given, from a pager
    e.xclient.data.l[1] = x;
    e.xclient.data.l[2] = y;
    XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    XSync(x_, False);
    ASSERT_TRUE(WaitUntil([&] { return Origin(panel_window) == std::pair{x, y}; }, 30s))
        << "openbox did not move the panel: " << where(panel_window);
    EXPECT_EQ(PanelStatus()["visible"], true) << "the move dismissed the panel";
  };
  ASSERT_NO_FATAL_FAILURE(move(120, 100));
  EXPECT_TRUE(WaitUntil(beside, 30s)) << placement();

  // The suggestion flyout, 248 px wide, 8 px from the search row.
  std::vector<Element> shown;
  auto row = [&](const std::string& type) { return WindowHand::Find(shown, "suggest-type" + type); };
  unsigned long flyout = 0;
  auto placed = [&](bool below) {
    const auto [px, py] = Origin(panel_window);
    const auto [fx, fy] = Origin(flyout);
    XWindowAttributes fa{};
    if (!XGetWindowAttributes(x_, flyout, &fa)) return false;
    return below ? fy == py + 48 + 8 : fy + fa.height + 8 == py;
  };
  auto follows = [&](bool below) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          flyout = ViewableWindowOf(panel, 248);
          auto d = PanelDump(dump, "", "suggest-flyout-body");
          if (d) shown = *d;
          return flyout != 0 && row("文本") && row("文件夹") && (row("文本")->y < row("文件夹")->y) == below &&
                 placed(below);
        },
        30s))
        << "the flyout is not drawn " << (below ? "top-down below" : "bottom-up above") << " the search row: the panel at "
        << where(panel_window) << ", the flyout at " << where(flyout) << Slurp(log);
  };
  Chord({XK_slash});
  ASSERT_NO_FATAL_FAILURE(follows(true));  // 100 px from the screen's top: no room above
  ASSERT_NO_FATAL_FAILURE(move(120, 350));
  ASSERT_NO_FATAL_FAILURE(follows(false));
  ASSERT_NO_FATAL_FAILURE(move(120, 60));
  ASSERT_NO_FATAL_FAILURE(follows(true));
  EXPECT_EQ(PanelStatus()["focused"], true);
  EXPECT_TRUE(Running(panel));
}

// The action menu has the preview's window beside the panel, under
// openbox: Ctrl+K draws it there (the panel draws none of it), with the
// keyboard's row marked on the screen, and the panel keeps the focus; Down,
// typed to the panel, moves the mark in the satellite; a click on
// "粘贴到原应用" there pastes the item into xev, which has the focus again.
TEST_F(OverlayProcess, TheActionMenuOpensInThePreviewsWindowAndAClickThereRunsARow) {
  const std::string dump = dir_ / "dump";
  const std::string text = "菜单在旁";
  pid_t panel = 0;
  ASSERT_NO_FATAL_FAILURE(StartPanelAtThePointer(dump, "menu-beside", text, panel));
  if (IsSkipped()) return;
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  ASSERT_NO_FATAL_FAILURE(OpenPanelAt(20, 200, dump, text));
  unsigned long panel_window = 0, satellite = 0;
  ASSERT_TRUE(WaitUntil([&] { return (panel_window = ActiveWindow()) != target_; }, 30s)) << "no keyboard";
  ASSERT_TRUE(WaitUntil([&] { return (satellite = ViewableWindowOf(panel, 400)) != 0; }, 30s)) << "no preview";
  auto focus_stays = [&](const std::string& when) {
    std::this_thread::sleep_for(500ms);  // long enough for a focus change to show
    EXPECT_EQ(ActiveWindow(), panel_window) << when << ": the focus left the panel";
    EXPECT_EQ(PanelStatus()["focused"], true) << when;
  };
  // The satellite's last frame showing the menu, and its dump file.
  std::string menu_dump;
  std::vector<Element> menu;
  auto shown = [&] {
    auto d = PanelDump(dump, "", "sat-menu", &menu_dump);
    if (d) menu = *d;
    return d.has_value();
  };
  // The window's size, as the last frame in its dump was drawn at it.
  auto drawn_at_its_size = [&] {
    XWindowAttributes a{};
    return !menu.empty() && XGetWindowAttributes(x_, satellite, &a) && a.width == static_cast<int>(menu.front().w) &&
           a.height == static_cast<int>(menu.front().h);
  };
  // The colour of a fill as the screen shows it.
  auto rgb = [](const std::string& hex) { return hex.size() >= 7 ? std::stoul(hex.substr(1, 6), nullptr, 16) : ~0ul; };
  // The screen at the left end of a menu row, inside its rounded fill.
  auto row_pixel = [&](const std::string& key) {
    const std::optional<Element> r = WindowHand::Find(menu, key);
    if (!r) return ~0ul;
    const auto [sx, sy] = Origin(satellite);
    return kivo::displaytest::ScreenPixel(x_, sx + static_cast<int>(r->x) + 3, sy + static_cast<int>(r->y + r->h / 2));
  };

  Chord({XK_Control_L, XK_k});
  ASSERT_TRUE(WaitUntil([&] { return shown() && drawn_at_its_size() && menu.front().w == 380; }, 30s))
      << "the menu is not in the satellite's window: "
      << (menu.empty() ? std::string("no frame") : fmt::format("{}x{}", menu.front().w, menu.front().h)) << Slurp(log);
  const std::optional<std::vector<Element>> in_panel = PanelDump(dump, "", "search");
  ASSERT_TRUE(in_panel);
  for (const char* key : {"sat-menu", "paste", "copy"}) {
    EXPECT_FALSE(WindowHand::Find(*in_panel, key)) << key << " is drawn in the panel";
  }
  const auto [px, py] = Origin(panel_window);
  const auto [sx, sy] = Origin(satellite);
  EXPECT_EQ(sx, px + 380 + 8) << "the menu is not beside the panel";
  // As tall as its nine rows, the last one in view.
  const std::optional<Element> settings = WindowHand::Find(menu, "settings");
  ASSERT_TRUE(settings);
  EXPECT_LE(settings->y + settings->h, menu.front().h) << "the last row is cut off";
  EXPECT_GT(menu.front().h, 9 * 30);
  // The keyboard's row is the first, "粘贴到原应用", marked on the screen.
  const std::string accent = Background(menu_dump, "paste");
  ASSERT_FALSE(accent.empty()) << "the first row is not marked";
  EXPECT_TRUE(WaitUntil([&] { return row_pixel("paste") == rgb(accent); }, 30s))
      << std::hex << "the marked row shows " << row_pixel("paste") << ", not " << accent;
  focus_stays("the menu shown");

  // Down goes to the panel, which has the keys; the mark moves beside it.
  Chord({XK_Down});
  ASSERT_TRUE(WaitUntil(
      [&] { return shown() && Background(menu_dump, "plain") == accent && Background(menu_dump, "paste").empty(); },
      30s))
      << "the mark did not move" << Slurp(log);
  EXPECT_TRUE(WaitUntil([&] { return row_pixel("plain") == rgb(accent) && row_pixel("paste") != rgb(accent); }, 30s))
      << std::hex << row_pixel("plain") << " " << row_pixel("paste");
  focus_stays("Down typed");

  // The pointer over the menu takes no focus; a click on "粘贴到原应用"
  // pastes into xev.
  const std::optional<Element> paste = WindowHand::Find(menu, "paste");
  ASSERT_TRUE(paste);
  EXPECT_FALSE(paste->disabled);
  const int cx = sx + static_cast<int>(paste->x + paste->w / 2), cy = sy + static_cast<int>(paste->y + paste->h / 2);
  XTestFakeMotionEvent(x_, -1, cx, cy, CurrentTime);
  XSync(x_, False);
  focus_stays("the pointer over the menu");
  const size_t before = Slurp(xev_out_).size();
  ClickAt(cx, cy);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string got = Slurp(xev_out_).substr(before);
        return got.find("(keysym 0x76, v)") != std::string::npos && got.find("Control_L") != std::string::npos;
      },
      30s))
      << Slurp(xev_out_).substr(before) << Slurp(log);
  EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == target_; }, 30s)) << "the focus did not go back";
  EXPECT_TRUE(WaitUntil([&] { return PanelStatus()["visible"] == false; }, 30s));
  EXPECT_TRUE(Running(panel));
  ::kill(xev_, SIGTERM);
}

// On headless sway the action menu has the preview's popup beside the
// panel: Ctrl+K draws it there, wev stays without the keyboard and the
// panel keeps it, Down moves the mark in the popup, and a press on
// "进入多选模式" there runs it: the popup shows the queue, the panel still
// open with the keys.
TEST_F(OverlayProcess, OnHeadlessSwayTheActionMenuOpensInThePreviewPopupAndAPressThereRunsARow) {
  SwayDesk desk;
  const std::string dump = dir_ / "dump";
  const std::string text = "弹出菜单";
  pid_t panel = 0;
  ASSERT_NO_FATAL_FAILURE(StartSwayPanel(desk, dump, "sway-menu", text, panel));
  if (IsSkipped()) return;
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  nlohmann::json st;
  const size_t before_open = Slurp(desk.wev_out).size();
  ASSERT_EQ(Run({"--quick-panel"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return (st = PanelStatus())["visible"] == true && st["focused"] == true; }, 30s))
      << st << Slurp(log);
  // The preview draws the text in its popup (the panel's own window has the field).
  auto preview = [&] {
    auto d = PanelDump(dump, text);
    return d && !WindowHand::Find(*d, "search");
  };
  ASSERT_TRUE(WaitUntil(preview, 30s)) << Slurp(log);
  constexpr uint32_t kCtrl = 29, kK = 37, kDown = 108;  // Linux event codes
  constexpr uint32_t kControlMask = 4;
  std::string menu_dump;
  std::vector<Element> menu;
  auto shown = [&] {
    auto d = PanelDump(dump, "", "sat-menu", &menu_dump);
    if (d) menu = *d;
    return d.has_value();
  };
  ASSERT_NO_FATAL_FAILURE(SwayKey(desk, kK, {kCtrl, kControlMask}));
  ASSERT_TRUE(WaitUntil([&] { return shown() && menu.front().w == 380 && WindowHand::Find(menu, "enter_multi"); }, 30s))
      << "the menu is not in the popup: " << (menu.empty() ? 0.0f : menu.front().w) << Slurp(log);
  const std::optional<std::vector<Element>> in_panel = PanelDump(dump, "", "search");
  ASSERT_TRUE(in_panel);
  EXPECT_FALSE(WindowHand::Find(*in_panel, "sat-menu")) << "the menu is drawn in the panel";
  std::this_thread::sleep_for(1s);  // long enough for a focus change to reach wev
  PanelKeepsTheKeyboard(desk, before_open, "the menu shown");

  // The mark is on one row; Down, typed to the panel, moves it.
  auto marked = [&] {
    for (const Element& e : menu) {
      if (e.role == "button" && !Background(menu_dump, e.key).empty()) return e.key;
    }
    return std::string();
  };
  const std::string first = marked();
  ASSERT_FALSE(first.empty()) << "no row is marked";
  ASSERT_NO_FATAL_FAILURE(SwayKey(desk, kDown));
  EXPECT_TRUE(WaitUntil([&] { return shown() && !marked().empty() && marked() != first; }, 30s))
      << "the mark stayed on " << first;

  // The press on "进入多选模式" where the popup is: beside the centred
  // panel, level with its top, 8 px away.
  int ow = 0, oh = 0;
  ASSERT_NO_FATAL_FAILURE(OutputSize(desk, ow, oh));
  auto pointer = VirtualPointer::Create(desk.socket, ow, oh);
  if (!pointer) GTEST_SKIP() << "sway offers no virtual pointer here";
  const Element frame = in_panel->front();
  const int px = (ow - static_cast<int>(frame.w)) / 2, py = (oh - static_cast<int>(frame.h)) / 2;
  const std::optional<Element> multi = WindowHand::Find(menu, "enter_multi");
  ASSERT_TRUE(multi);
  const int cx = px + static_cast<int>(frame.w) + 8 + static_cast<int>(multi->x + multi->w / 2),
            cy = py + static_cast<int>(multi->y + multi->h / 2);
  ASSERT_TRUE(pointer->MoveTo(cx, cy));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(pointer->Click());
  EXPECT_TRUE(WaitUntil([&] { return PanelDump(dump, "", "multi-footer").has_value(); }, 30s))
      << "the press at " << cx << "," << cy << " ran nothing" << Slurp(log);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(PanelStatus()["visible"], true);
  PanelKeepsTheKeyboard(desk, before_open, "a press on the menu");
  EXPECT_TRUE(Running(panel));
}

// On headless sway the suggestion flyout is a popup of the panel over its
// search row: typing "/" shows it while wev stays without the keyboard and
// the panel keeps it, the best suggestion is drawn next to the field, and
// a press on a suggestion applies it, the panel still open with the keys.
// On a tall output the centred panel has room above it for the flyout; on
// a short one the compositor puts the flyout below the search row, and the
// list is drawn top-down there. When the output grows under the open panel,
// the panel is centred anew and the flyout goes above it again.
TEST_F(OverlayProcess, OnHeadlessSwayTheSuggestionFlyoutLeavesThePanelTheKeyboardAndAPressAppliesOne) {
  SwayDesk desk;
  const std::string dump = dir_ / "dump";
  ASSERT_NO_FATAL_FAILURE(StartSwayDesk(desk, {{"KIVO_UI_DUMP", dump}}));
  if (IsSkipped()) return;
  ASSERT_EQ(RunProgram("/usr/bin/swaymsg", {"-s", desk.ipc, "focus_follows_mouse no"}, true).code, 0);
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const std::string text = "浮层建议";
  ASSERT_TRUE(SubmitText(client, "sway-flyout", text));
  pid_t panel = 0;
  ASSERT_TRUE(WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  nlohmann::json st;
  auto status = [&] { return st = PanelStatus(); };
  // A key, or with `modifier` (its code and its mask) held around it.
  auto key = [&](uint32_t code, std::pair<uint32_t, uint32_t> modifier = {}) { SwayKey(desk, code, modifier); };
  constexpr uint32_t kSlash = 53, kCtrl = 29, kQ = 16, kBackspace = 14;  // Linux event codes
  constexpr uint32_t kControlMask = 4;
  size_t before_open = 0;
  auto keyboard_stays = [&](const std::string& when) { PanelKeepsTheKeyboard(desk, before_open, when); };
  int ow = 0, oh = 0;
  auto output = [&](const std::string& size) {
    ASSERT_EQ(RunProgram("/usr/bin/swaymsg", {"-s", desk.ipc, "output * resolution " + size}, true).code, 0);
    ASSERT_NO_FATAL_FAILURE(OutputSize(desk, ow, oh));
  };
  auto open = [&] {
    before_open = Slurp(desk.wev_out).size();
    ASSERT_EQ(Run({"--quick-panel"}).code, 0);
    ASSERT_TRUE(WaitUntil([&] { return status()["visible"] == true && st["focused"] == true; }, 30s))
        << st << Slurp(log);
    ASSERT_TRUE(WaitUntil([&] { return PanelDump(dump, text).has_value(); }, 30s)) << Slurp(log);
  };
  std::vector<Element> shown;
  auto row = [&](const std::string& type) { return WindowHand::Find(shown, "suggest-type" + type); };
  // The best suggestion is drawn next to the field: lowest above it,
  // highest below it. Where the compositor put the flyout reached it.
  auto drawn = [&](bool below) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto d = PanelDump(dump, "", "suggest-flyout-body");
          if (d) shown = *d;
          return row("文本") && row("文件夹") && (row("文本")->y < row("文件夹")->y) == below;
        },
        30s))
        << "no flyout drawn " << (below ? "top-down" : "bottom-up") << Slurp(log);
  };
  // "/" typed on the test's keyboard shows the flyout `below` the search
  // row or above it; the panel keeps the keyboard.
  auto suggest = [&](bool below) {
    ASSERT_NO_FATAL_FAILURE(key(kSlash));
    ASSERT_NO_FATAL_FAILURE(drawn(below));
    std::this_thread::sleep_for(1s);  // long enough for a focus change to reach wev
    keyboard_stays("the flyout shown");
  };
  // The press on "图片" where the flyout should be: the panel is centred on
  // the output, the flyout 8 px from its search row (48 px high), from the
  // search field's left edge. A press anywhere else would reach the
  // dismissing backdrop or the panel, and apply nothing.
  auto press = [&](bool below) {
    const std::optional<std::vector<Element>> frame = PanelDump(dump, "", "search");
    ASSERT_TRUE(frame && !frame->empty());
    const Element& root = frame->front();
    const std::optional<Element> search = WindowHand::Find(*frame, "search");
    ASSERT_TRUE(search);
    const std::optional<Element> image = row("图片");
    ASSERT_TRUE(image);
    const int panel_x = (ow - static_cast<int>(root.w)) / 2, panel_y = (oh - static_cast<int>(root.h)) / 2;
    const int flyout_h = static_cast<int>(shown.front().h);
    const int flyout_y = below ? panel_y + 48 + 8 : panel_y - 8 - flyout_h;
    ASSERT_GE(flyout_y, 0) << "the flyout would stick out of the output";
    const int x = panel_x + static_cast<int>(search->x) - 8 + static_cast<int>(image->x + image->w / 2);
    const int y = flyout_y + static_cast<int>(image->y + image->h / 2);
    auto pointer = VirtualPointer::Create(desk.socket, ow, oh);
    ASSERT_TRUE(pointer) << "sway offers no virtual pointer here";
    ASSERT_TRUE(pointer->MoveTo(x, y));
    std::this_thread::sleep_for(200ms);  // the hover frame, as a hand would
    ASSERT_TRUE(pointer->Click());
    auto applied = [&] {
      auto d = PanelDump(dump, "", "search");
      if (!d) return false;
      auto field = WindowHand::Find(*d, "search");
      return field && field->value.empty() &&
             std::any_of(d->begin(), d->end(), [](const Element& e) { return e.text == "图片"; });
    };
    EXPECT_TRUE(WaitUntil(applied, 30s)) << "the press at " << x << "," << y << " applied nothing\n" << Slurp(log);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(status()["visible"], true) << st;
    keyboard_stays("a press on the flyout");
    // Ctrl+Backspace clears the filter again (a later open would bring it back).
    ASSERT_NO_FATAL_FAILURE(key(kBackspace, {kCtrl, kControlMask}));
    ASSERT_TRUE(WaitUntil([&] { return PanelDump(dump, text).has_value(); }, 30s)) << Slurp(log);
  };
  {
    SCOPED_TRACE("a tall output: room above the centred panel (366 px) for the flyout (191 px, 8 apart)");
    ASSERT_NO_FATAL_FAILURE(output("1920x1080"));
    if (!VirtualPointer::Create(desk.socket, ow, oh)) GTEST_SKIP() << "sway offers no virtual pointer here";
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(suggest(false));
    ASSERT_NO_FATAL_FAILURE(press(false));
    // Ctrl+Q dismisses the panel.
    ASSERT_NO_FATAL_FAILURE(key(kQ, {kCtrl, kControlMask}));
    ASSERT_TRUE(WaitUntil([&] { return status()["visible"] == false; }, 30s)) << st;
  }
  {
    SCOPED_TRACE("a short output: no room above");
    ASSERT_NO_FATAL_FAILURE(output("1280x720"));
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(suggest(true));
    ASSERT_NO_FATAL_FAILURE(press(true));
  }
  {
    SCOPED_TRACE("the output grows under the open panel");
    ASSERT_NO_FATAL_FAILURE(suggest(true));
    ASSERT_NO_FATAL_FAILURE(output("1920x1080"));
    ASSERT_NO_FATAL_FAILURE(drawn(false));
    ASSERT_NO_FATAL_FAILURE(press(false));
  }
  EXPECT_TRUE(Running(panel));
}

// The pointer over the pill stops its countdown (and keeps the slot alive
// at the service) until it leaves; the Quick Panel showing takes the cue
// away.
TEST_F(OverlayProcess, HoverHoldsTheCuePastItsDurationAndTheQuickPanelTakesItAway) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  if (std::string why = MissingTools(); !why.empty()) GTEST_SKIP() << why;
  const std::string dump = dir_ / "dump";
  env_ = {{"KIVO_DEV_CUE", "1"}, {"KIVO_UI_DUMP", dump}};
  // A short countdown, long enough for a loaded machine to reach the pill.
  std::ofstream(profile_ + "/config.toml") << "[desktop.cue]\nduration_ms = 4000\n";
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartHelper());
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  auto newCue = [&] {
    auto cue = client.DoWithStatus(kivo::runtime::Context::Background(), "POST", "/v1/dev/cue", "{}", true);
    EXPECT_TRUE(cue) << cue.error().Text();
    return cue ? nlohmann::json::parse(*cue, nullptr, false).value("slot", nlohmann::json()).value("cue_id", "")
               : std::string();
  };
  auto currentCue = [&] {
    auto got = client.DoWithStatus(kivo::runtime::Context::Background(), "GET", "/v1/cue", "", true);
    if (!got) return std::string();
    const nlohmann::json j = nlohmann::json::parse(*got, nullptr, false);
    return j.is_object() && j.contains("slot") && j["slot"].is_object() ? j["slot"].value("cue_id", "") : std::string();
  };
  const std::string id = newCue();
  ASSERT_FALSE(id.empty());
  unsigned long window = 0;
  ASSERT_TRUE(WaitUntil([&] { return (window = FindWindow("Kivo Cue")) != 0; }, 60s));
  std::optional<Element> pill;
  ASSERT_TRUE(WaitUntil([&] { return (pill = WindowHand::Find(ReadDump(dump + ".cue-1"), "cue-pill-" + id)).has_value(); },
                        30s))
      << Slurp(dump + ".cue-1");
  // The pointer reaches the pill once openbox has copied its input shape to
  // the frame.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string shape = InputShape(window);
        return !shape.empty() && Parent(window) != DefaultRootWindow(x_) && InputShape(Parent(window)) == shape;
      },
      30s));
  const auto [wx, wy] = Origin(window);
  const std::string primary = "cue-primary-host.open/url", resting = Background(dump + ".cue-1", primary);
  // The pill slides in: the button is aimed at once its place holds across
  // a few frames, or a loaded machine lands the pointer on the pill beside
  // it (the countdown held, the button never hovered).
  std::optional<Element> button;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto before = WindowHand::Find(ReadDump(dump + ".cue-1"), primary);
        std::this_thread::sleep_for(200ms);
        button = WindowHand::Find(ReadDump(dump + ".cue-1"), primary);
        return before && button && before->x == button->x && before->y == button->y;
      },
      30s))
      << Slurp(dump + ".cue-1");
  // One jump of the pointer onto the button, and no motion after it: a
  // frame draws it hovered.
  XTestFakeMotionEvent(x_, -1, wx + static_cast<int>(button->x + button->w / 2),
                       wy + static_cast<int>(button->y + button->h / 2), CurrentTime);
  XSync(x_, False);
  ASSERT_TRUE(WaitUntil([&] { return Background(dump + ".cue-1", primary) != resting; }, 30s))
      << "the pill never saw the pointer (" << resting << "); the cue window is "
      << (FindWindow("Kivo Cue") ? "there" : "gone");

  // More than twice its countdown later the pill is still there, and so is
  // its slot at the service, kept alive while hovered.
  std::this_thread::sleep_for(9s);
  EXPECT_NE(FindWindow("Kivo Cue"), 0u) << "the hovered cue went\ncue:\n"
                                       << Slurp(profile_ + "/desktop-runtime/cue.log") << "\nhelper:\n"
                                       << Slurp(profile_ + "/desktop-runtime/helper.log") << "\ndump:\n"
                                       << Slurp(dump + ".cue-1").substr(0, 3000);
  EXPECT_EQ(currentCue(), id) << "the slot expired at the service while hovered";
  // Once the pointer leaves, what was left of the countdown runs out.
  XTestFakeMotionEvent(x_, -1, 50, 50, CurrentTime);
  XSync(x_, False);
  EXPECT_TRUE(WaitUntil([&] { return FindWindow("Kivo Cue") == 0; }, 30s)) << "the cue stayed after the pointer left";

  // A new cue shows; the Quick Panel opening takes it away.
  const std::string second = newCue();
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(WaitUntil([&] { return FindWindow("Kivo Cue") != 0; }, 60s));
  Outcome panel = Run({"--quick-panel"});
  ASSERT_EQ(panel.code, 0) << panel.err;
  ASSERT_TRUE(WaitUntil([&] { return ProbePid("quick-panel") > 0; }, 60s));
  EXPECT_TRUE(WaitUntil([&] { return FindWindow("Kivo Cue") == 0; }, 30s))
      << "the cue stayed over the Quick Panel\nhelper:\n"
      << Slurp(profile_ + "/desktop-runtime/helper.log");
  Chord({XK_Escape});
  ::kill(xev_, SIGTERM);
}

// The Quick Panel showing takes the Action Cue away at once, long before
// its countdown ends (the service still holds its slot then): the helper
// is told of the panel's opening itself, not only of its hiding.
TEST_F(OverlayProcess, TheQuickPanelOpeningTakesTheCueAwayBeforeItsCountdownEnds) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  if (std::string why = MissingTools(); !why.empty()) GTEST_SKIP() << why;
  env_ = {{"KIVO_DEV_CUE", "1"}};
  // The longest countdown there is.
  std::ofstream(profile_ + "/config.toml") << "[desktop.cue]\nduration_ms = 15000\n";
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartHelper());
  nlohmann::json st;
  auto panel_visible = [&](bool want) {
    return WaitUntil(
        [&] {
          st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
          // Shown with the keyboard, so an Escape reaches it.
          return st.is_object() && st["visible"] == want && (!want || st["focused"] == true);
        },
        60s);
  };
  // Once open and shut: the role runs, so the opening below is quick.
  ASSERT_EQ(Run({"--quick-panel"}).code, 0);
  ASSERT_TRUE(panel_visible(true)) << st;
  Chord({XK_Escape});
  ASSERT_TRUE(panel_visible(false)) << st;

  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  auto currentCue = [&] {
    auto got = client.DoWithStatus(kivo::runtime::Context::Background(), "GET", "/v1/cue", "", true);
    if (!got) return std::string();
    const nlohmann::json j = nlohmann::json::parse(*got, nullptr, false);
    return j.is_object() && j.contains("slot") && j["slot"].is_object() ? j["slot"].value("cue_id", "") : std::string();
  };
  auto cue = client.DoWithStatus(kivo::runtime::Context::Background(), "POST", "/v1/dev/cue", "{}", true);
  ASSERT_TRUE(cue) << cue.error().Text();
  const std::string id =
      nlohmann::json::parse(*cue, nullptr, false).value("slot", nlohmann::json()).value("cue_id", "");
  ASSERT_FALSE(id.empty()) << *cue;
  ASSERT_TRUE(WaitUntil([&] { return FindWindow("Kivo Cue") != 0; }, 60s));

  ASSERT_EQ(Run({"--quick-panel"}).code, 0);
  ASSERT_TRUE(panel_visible(true)) << st;
  EXPECT_TRUE(WaitUntil([&] { return FindWindow("Kivo Cue") == 0; }, 30s))
      << "the cue stayed over the Quick Panel\nhelper:\n"
      << Slurp(profile_ + "/desktop-runtime/helper.log");
  EXPECT_EQ(currentCue(), id) << "the cue went only with its countdown, not with the panel";
  Chord({XK_Escape});
  ::kill(xev_, SIGTERM);
}


// The panel opens where its placement puts it in every mode, each time, on
// openbox's 1600x1000 screen (the work area is the whole screen, the
// margin 8): centred for "center" wherever the pointer is, beside the
// pointer for "cursor" and for "caret" (X11 knows no caret). Its preview
// lies beside it inside the screen, on its left where the right has no
// room, never over the panel.
TEST_F(OverlayProcess, ThePanelOpensWhereItsPlacementPutsItInEveryModeWithItsPreviewBeside) {
  if (!ProcessTest::StartDisplay("1600x1000x24", false)) GTEST_SKIP() << "no Xvfb on this machine";
  if (std::string why = MissingTools(); !why.empty()) GTEST_SKIP() << why;
  const std::string dump = dir_ / "dump";
  const std::string text = "放在该放的地方";
  env_ = {{"KIVO_UI_DUMP", dump}};
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartHelper());
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  ASSERT_TRUE(SubmitText(client, "placement", text));
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  struct Case {
    const char* mode;
    int pointerX, pointerY;
    int x, y;      // the panel's (380 x 366)
    int previewX;  // the preview's (400 wide)
  } cases[] = {
      {"center", 800, 500, 610, 317, 998},
      {"center", 1590, 990, 610, 317, 998},
      {"cursor", 300, 400, 308, 410, 696},
      // Top right: left of the pointer; the preview left of the panel.
      {"cursor", 1590, 5, 1202, 15, 794},
      // Bottom right: left of and above the pointer.
      {"caret", 1590, 990, 1202, 614, 794},
  };
  std::string mode;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("\"{}\" with the pointer at {},{}", c.mode, c.pointerX, c.pointerY));
    if (c.mode != mode) {
      // The role reads its configuration when it starts: it is quit, and
      // the next open starts it on this mode.
      mode = c.mode;
      std::ofstream(profile_ + "/config.toml") << "[desktop]\nquick_panel_position = \"" << mode << "\"\n";
      if (const pid_t old = ProbePid("quick-panel"); old > 0) {
        ASSERT_EQ(Run({"--command", "quit", "--role", "quick-panel"}).code, 0);
        ASSERT_TRUE(WaitUntil([&] { return !Running(old); }, 30s));
      }
    }
    for (int open = 0; open < 3; ++open) {
      SCOPED_TRACE(fmt::format("open {}", open + 1));
      ASSERT_NO_FATAL_FAILURE(OpenPanelAt(c.pointerX, c.pointerY, dump, text));
      const pid_t panel = ProbePid("quick-panel");
      unsigned long panel_window = 0, preview = 0;
      ASSERT_TRUE(WaitUntil([&] { return (panel_window = ViewableWindowOf(panel, 380)) != 0; }, 30s));
      ASSERT_TRUE(WaitUntil([&] { return (preview = ViewableWindowOf(panel, 400)) != 0; }, 30s)) << "no preview";
      auto where = [&] {
        const auto [px, py] = Origin(panel_window);
        const auto [sx, sy] = Origin(preview);
        return fmt::format("the panel at {},{}, its preview at {},{}", px, py, sx, sy);
      };
      EXPECT_TRUE(WaitUntil([&] { return Origin(panel_window) == std::pair{c.x, c.y}; }, 30s)) << where();
      EXPECT_TRUE(WaitUntil([&] { return Origin(preview).first == c.previewX; }, 30s)) << where();
      // Inside the screen, beside the panel: no column of it over the panel.
      XWindowAttributes sa{};
      ASSERT_TRUE(XGetWindowAttributes(x_, preview, &sa));
      const auto [sx, sy] = Origin(preview);
      EXPECT_TRUE(sx + 400 <= c.x || sx >= c.x + 380) << where();
      EXPECT_TRUE(sy >= 0 && sy + sa.height <= 1000) << where() << ", " << sa.height << " high";
      // Where it stays once shown: nothing moves it after its map.
      EXPECT_EQ(Origin(panel_window), (std::pair{c.x, c.y})) << where();
      Chord({XK_Escape});
      ASSERT_TRUE(WaitUntil([&] { return PanelStatus()["visible"] == false; }, 30s)) << Slurp(log);
      ASSERT_TRUE(WaitUntil([&] { return ActiveWindow() == target_; }, 30s)) << "xev has the focus again";
    }
  }
  ::kill(xev_, SIGTERM);
}


// Under headless sway the panel is a layer surface placed where its
// placement puts it: a compositor without a pointer query (only Hyprland
// answers one) gives "cursor" no anchor, so the panel is centred on the
// 1920x1080 output wherever the pointer is, at (770, 357). A press where
// its favourites toggle lies there switches the filter on: it landed on
// the panel, not on the backdrop beside it.
TEST_F(OverlayProcess, OnHeadlessSwayThePanelOpensWhereItsPlacementPutsIt) {
  SwayDesk desk;
  const std::string dump = dir_ / "dump";
  const std::string text = "层上的位置";
  std::ofstream(profile_ + "/config.toml") << "[desktop]\nquick_panel_position = \"cursor\"\n";
  pid_t panel = 0;
  ASSERT_NO_FATAL_FAILURE(StartSwayPanel(desk, dump, "sway-place", text, panel));
  if (IsSkipped()) return;
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  int ow = 0, oh = 0;
  ASSERT_NO_FATAL_FAILURE(OutputSize(desk, ow, oh));
  ASSERT_EQ(std::pair(ow, oh), std::pair(1920, 1080));
  auto pointer = VirtualPointer::Create(desk.socket, ow, oh);
  if (!pointer) GTEST_SKIP() << "sway offers no virtual pointer here";
  ASSERT_TRUE(pointer->MoveTo(100, 100));
  nlohmann::json st;
  ASSERT_EQ(Run({"--quick-panel"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return (st = PanelStatus())["visible"] == true && st["focused"] == true; }, 30s))
      << st << Slurp(log);
  std::optional<std::vector<Element>> shown;
  ASSERT_TRUE(WaitUntil([&] { return (shown = PanelDump(dump, "", "favorites-toggle")).has_value(); }, 30s))
      << Slurp(log);
  const std::optional<Element> toggle = WindowHand::Find(*shown, "favorites-toggle");
  ASSERT_TRUE(toggle);
  ASSERT_TRUE(pointer->MoveTo(770 + static_cast<int>(toggle->x + toggle->w / 2),
                              357 + static_cast<int>(toggle->y + toggle->h / 2)) &&
              pointer->Click());
  EXPECT_TRUE(WaitUntil([&] { return PanelDump(dump, "已收藏", "search").has_value(); }, 30s))
      << "the press beside where the panel should be did not reach its toggle: " << PanelStatus() << Slurp(log);
  EXPECT_EQ(PanelStatus()["visible"], true);
  EXPECT_TRUE(Running(panel));
}

}  // namespace
