// The Floating Stack as a program on a real display: a real kivod behind
// the helper, openbox and an xev window with the focus. "--stack" starts a
// session and its overlay, new clips queue in it, the paste chord pastes
// the current one into xev, Ctrl+Alt+C ends and starts sessions, and a
// helper that dies takes the overlay with it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;

class StackProcess : public ProcessTest {
 protected:
  void QuitRoles() override { Run({"--command", "quit", "--role", "helper"}); }

  // The connection (x_) is opened by the test once openbox runs.
  bool StartDisplay() { return ProcessTest::StartDisplay("1024x768x24", false); }

  Outcome Run(const std::vector<std::string>& args) { return RunProgram(KIVO_DESKTOP_PATH, args, true); }
  // With `wait` false the program is left running (its output kept in
  // `out_path` if given) and its pid is returned as the outcome's code.
  Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, bool wait,
                     const std::string& out_path = "") {
    const std::string out = out_path.empty() ? dir_ / "out" : out_path, err = dir_ / "err";
    auto prepare = [&] {
      ProfileEnvironment();
      ::unsetenv("XDG_SESSION_TYPE");
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str(), 1);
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
  // The top-level (or, under openbox's frame, its client) with this title.
  unsigned long FindWindow(const std::string& title) {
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
        char* name = nullptr;
        if (XFetchName(x_, w, &name) && name && title == name) found = w;
        if (name) XFree(name);
      }
    }
    if (kids) XFree(kids);
    return found;
  }
  void Chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
    std::vector<KeySym> up(keys);
    for (auto it = up.rbegin(); it != up.rend(); ++it) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, CurrentTime);
    XSync(x_, False);
  }
  void Submit(kivo::api::Client& client, const std::string& id, const std::string& text) {
    kivo::api::SubmitInput in;
    in.request_id = id;
    in.local_only = true;
    in.snapshot = nlohmann::json{
        {"Parts", nlohmann::json::array({nlohmann::json{
                      {"Format", "text/plain"},
                      {"Data", kivo::encoding::Base64StdEncode(std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(text.data()), text.size()))}}})}};
    auto sub = client.Submit(kivo::runtime::Context::Background(), in);
    ASSERT_TRUE(sub) << sub.error().Text();
  }
};

TEST_F(StackProcess, ClipsQueueInTheOverlayAndThePasteChordPastesThemIntoTheFocusedWindow) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xev"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  RunProgram("/usr/bin/openbox", {"--sm-disable"}, false);
  x_ = XOpenDisplay(display_.c_str());
  ASSERT_NE(x_, nullptr);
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
  const std::string xev_out = dir_ / "xev.out";
  const pid_t xev = RunProgram("/usr/bin/xev", {"-name", "paste-target", "-event", "keyboard"}, false, xev_out).code;
  unsigned long target = 0;
  ASSERT_TRUE(WaitUntil([&] { return (target = FindWindow("paste-target")) != 0; }, 30s));
  long pid = xev;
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

  // No service yet: --stack says so.
  Outcome refused = Run({"--stack"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("kivo-desktop: kivod is not running or unavailable: ")) << refused.err;
  // The helper in the background holds the service.
  Outcome background = Run({"--background"});
  ASSERT_EQ(background.code, 0) << background.err;
  ASSERT_GT(ProbePid("helper"), 0);
  // The service the helper holds goes with the test, whatever happens.
  nlohmann::json status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = nlohmann::json::parse(Run({"--command", "status", "--role", "helper"}).out, nullptr, false);
        return status.is_object() && status["ready"] == true && status.value("service_pid", 0) > 0;
      },
      60s))
      << status;
  started_.push_back(status["service_pid"].get<pid_t>());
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

  // New clips queue in the session.
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  ASSERT_TRUE(WaitUntil([&] { return client.Service(kivo::runtime::Context::Background()).has_value(); }, 60s));
  Submit(client, "stack-first", "第一条");
  Submit(client, "stack-second", "second clip");
  ASSERT_TRUE(WaitUntil([&] { return (st = StackStatus()).is_object() && st.value("items", nlohmann::json::array()).size() == 2; },
                        60s))
      << st << "\nhelper:\n" << Slurp(profile_ + "/desktop-runtime/helper.log");
  EXPECT_EQ(st["items"][0]["title"], "第一条");
  ASSERT_TRUE(WaitUntil([&] { return (st = StackStatus()).is_object() && st["shortcuts_active"] == true; }, 30s)) << st;

  // The paste chord pastes the first into xev, which keeps the focus.
  Chord({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_v});
  ASSERT_TRUE(WaitUntil([&] { return (st = StackStatus()).is_object() && st.value("last_event", "") == "pasted"; }, 30s))
      << st << "\nhelper:\n" << Slurp(profile_ + "/desktop-runtime/helper.log");
  EXPECT_EQ(st["items"].size(), 1u);
  EXPECT_EQ(st["items"][0]["title"], "second clip");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string got = Slurp(xev_out);
        return got.find("(keysym 0x76, v)") != std::string::npos && got.find("Control_L") != std::string::npos;
      },
      30s))
      << Slurp(xev_out);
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

}  // namespace
