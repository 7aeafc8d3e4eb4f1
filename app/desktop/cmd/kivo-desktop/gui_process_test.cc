// The gui role tested as a user meets it: kivo-desktop started on a fresh
// temporary profile under its own Xvfb with the kivod of this build, the
// setup screen read from the gui window's own element dump, clicked and
// typed at through XTEST, the state files checked on disk, and every
// process checked gone at the end.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/trayicon/trayicon.h"
#include "internal/base/base_testutil_test.h"
#include "internal/localapi/client.h"
#include "internal/v1migration/profile_writer_for_tests.h"
#include "internal/v1migration/secret_service_for_tests.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;

class GuiProcess : public LauncherProcessTest {
 protected:
  // Every test starts on a fresh profile: first-run setup is what they
  // go through.
  bool SetUpDone() const override { return false; }

  // A private X server with XTEST; false when the machine cannot.
  bool StartDisplay() { return ProcessTest::StartDisplay("1280x800x24", true); }

  // `more` changes the child's environment after the launcher's (which
  // has no session bus, so no keyring: the passphrase path).
  Outcome Run(const std::vector<std::string>& args, bool wait = true, std::function<void(ChildSetup&)> more = {}) {
    auto prepare = [&](ChildSetup& env) {
      LauncherEnvironment(env);
      if (more) more(env);
    };
    if (!wait) {
      const pid_t pid = StartChild(program_, args, prepare, "/dev/null", "/dev/null");
      started_.push_back(pid);
      return Outcome{pid, "", ""};
    }
    return RunChild(program_, args, prepare, dir_.path() + "/out", dir_.path() + "/err");
  }

  nlohmann::json RoleStatus(const std::string& role) {
    return nlohmann::json::parse(Run({"--command", "status", "--role", role}).out, nullptr, false);
  }

  pid_t Pid(const std::string& role) {
    auto j = nlohmann::json::parse(Run({"--command", "probe", "--role", role}).out, nullptr, false);
    if (!j.is_object() || !j.contains("pid")) return 0;
    pid_t pid = j["pid"].get<pid_t>();
    started_.push_back(pid);
    return pid;
  }

  std::optional<Element> Find(const std::string& key) {
    for (const Element& e : Dump()) {
      if (e.key == key) return e;
    }
    return std::nullopt;
  }
  bool Shows(const std::string& text) {
    for (const Element& e : Dump()) {
      if (e.text == text) return true;
    }
    return false;
  }
  // The element whose text or label is `text` (a button's caption).
  std::optional<Element> Titled(const std::string& text) {
    for (const Element& e : Dump()) {
      if (e.text == text || e.label == text) return e;
    }
    return std::nullopt;
  }

  // A list property of a window (windows, cardinals, atoms); empty when
  // it has none.
  std::vector<unsigned long> Property(Window w, const char* name, Atom kind, long longs = 1024) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x_, w, XInternAtom(x_, name, False), 0, longs, False, kind, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
      // Xlib hands 32-bit items out in longs, which a setter may have
      // filled sign-extended.
      auto* l = reinterpret_cast<unsigned long*>(data);
      for (unsigned long i = 0; i < n; ++i) out.push_back(l[i] & 0xffffffffUL);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  std::vector<unsigned long> RootList(const char* name, Atom kind) { return Property(DefaultRootWindow(x_), name, kind); }
  bool OfProcess(Window w, pid_t pid) {
    const auto p = Property(w, "_NET_WM_PID", XA_CARDINAL, 1);
    return p.size() == 1 && static_cast<pid_t>(p[0]) == pid;
  }

  // The gui's mapped top-level window, by its _NET_WM_PID (no window
  // manager reparents it here).
  std::optional<Window> TopLevel(pid_t gui) {
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    std::optional<Window> found;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) return std::nullopt;
    for (unsigned int i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      if (OfProcess(kids[i], gui) && XGetWindowAttributes(x_, kids[i], &a) && a.map_state == IsViewable) found = kids[i];
    }
    if (kids != nullptr) XFree(kids);
    return found;
  }

  // Asks the gui's top-level to close, as a window manager's close button
  // does (WM_DELETE_WINDOW).
  bool CloseWindow(pid_t gui) {
    const std::optional<Window> w = TopLevel(gui);
    if (!w) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = *w;
    ev.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x_, *w, False, NoEventMask, &ev) != 0;
    XFlush(x_);
    return sent;
  }

  // The window's _NET_WM_ICON: width, height and ARGB pixels, for each
  // size it offers.
  std::vector<unsigned long> Icon(Window w) { return Property(w, "_NET_WM_ICON", XA_CARDINAL, 1 << 20); }

  // Clicks `key` once it is drawn and enabled.
  void ClickWhenShown(const std::string& key) {
    std::optional<Element> e;
    ASSERT_TRUE(WaitUntil([&] { return (e = Find(key)).has_value(); }, 60s)) << key;
    Click(*e);
  }
  // Start-up measurement allowed, with an export that will take the
  // journal's attempts, so the service keeps them.
  void AllowStartupMeasurement() {
    std::ofstream(profile_ + "/config.toml")
        << "[telemetry]\nenabled = true\nendpoint = \"https://127.0.0.1:9/i\"\n[telemetry.metrics]\nenabled = true\n"
           "[desktop]\nlanguage = \"en\"\n";
  }
  // The start-up attempts in the journal, by their token directory.
  std::map<std::string, nlohmann::json> Attempts() {
    std::map<std::string, nlohmann::json> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profile_ + "/startup-metrics/desktop", ec)) {
      if (!e.path().filename().string().starts_with("attempt-")) continue;
      auto j = nlohmann::json::parse(Slurp(e.path() / "state"), nullptr, false);
      if (j.is_object()) out[e.path().filename().string()] = j;
    }
    return out;
  }
  // Waits for an attempt not among `known` to end as a success; null when
  // none does.
  nlohmann::json NextSucceededAttempt(const std::map<std::string, nlohmann::json>& known) {
    nlohmann::json found;
    WaitUntil([&] {
      for (const auto& [name, a] : Attempts()) {
        if (!known.contains(name) && a.value("result", "") == "succeeded") found = a;
      }
      return !found.is_null();
    }, 30s);
    return found;
  }
  std::string Stage() {
    auto e = Find("setup-stage");
    return e ? e->label : "";
  }
  // The import wizard's rail: each step's state (0 upcoming, 1 active,
  // 2 done, 3 warning, 4 failed) and its status line, as drawn.
  std::string Steps() {
    const std::vector<Element> all = Dump();
    std::string out;
    for (const char* i : {"0", "1", "2", "3"}) {
      auto e = WindowHand::Find(all, i, "j-steps");
      out += e ? e->label : "?";
    }
    return out;
  }
  std::string StepMeta(const std::string& i) {
    const std::vector<Element> all = Dump();
    const std::optional<size_t> row = WindowHand::IndexOf(all, i, "j-steps");
    if (!row) return "";
    for (size_t k = *row + 1; k < all.size() && all[k].depth > all[*row].depth; ++k) {
      if (all[k].key == "meta") {
        for (size_t t = k; t < all.size(); ++t) {
          if (!all[t].text.empty()) return all[t].text;
        }
      }
    }
    return "";
  }
  void Press(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, CurrentTime);
    }
    XFlush(x_);
  }

  // An earlier version's profile where the desktop looks for it, with
  // one text entry for each of `texts`, the last the newest, all recent
  // (the service's retention keeps them); its directory.
  std::string WriteV1Profile(kivo::v1migration::testing::ProfileSpec& spec, const std::vector<std::string>& texts) {
    namespace v1t = kivo::v1migration::testing;
    const std::string v1 = home_ + "/share/app.kivoria.desktop";
    spec.Write(v1);
    v1t::OldDatabase db(spec, v1);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    db.Exec("BEGIN");
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string id = "e" + std::to_string(i);
      db.Entry(id, now - 1000 * static_cast<int64_t>(texts.size() - i));
      db.Inline(id, "r1", "text/plain", v1t::B(texts[i]));
    }
    db.Exec("COMMIT");
    return v1;
  }

  // A window manager on the test's display (work areas, frames, focus);
  // false when it did not come up.
  bool StartOpenbox() {
    const pid_t wm = StartChild(
        "/usr/bin/openbox", {"--sm-disable"},
        [&](ChildSetup& env) {
          env.Set("DISPLAY", display_);
          env.Set("HOME", home_);
        },
        "/dev/null", "/dev/null");
    started_.push_back(wm);
    return WaitUntil([&] { return !RootList("_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); }, 30s);
  }
  // The gui's client window among those the window manager manages; 0
  // while there is none.
  Window ManagedWindow(pid_t gui) {
    Window client = 0;
    for (unsigned long w : RootList("_NET_CLIENT_LIST", XA_WINDOW)) {
      if (OfProcess(w, gui)) client = w;
    }
    return client;
  }
  // A window's content area on the screen.
  struct ScreenRect {
    int x = 0, y = 0, w = 0, h = 0;
  };
  ScreenRect ContentOf(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(x_, w, &a);
    int ox = 0, oy = 0;
    Window child;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &ox, &oy, &child);
    return ScreenRect{ox, oy, a.width, a.height};
  }
  // Clicks an element of a window the window manager placed.
  void ClickIn(Window w, const Element& e) {
    const ScreenRect at = ContentOf(w);
    Element moved = e;
    moved.x += static_cast<float>(at.x);
    moved.y += static_cast<float>(at.y);
    Click(moved);
  }
};

// A new user's first start: the welcome says no v1 data was found, nothing
// starts the service until setup ends, "开始使用" finishes setup on disk and
// the main window follows the start-up view; Ctrl+Q then ends the window,
// the helper and the service.
TEST_F(GuiProcess, AFirstStartGoesThroughSetupToTheMainWindowAndCtrlQEndsAll) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  Outcome panel = Run({"--quick-panel"});
  EXPECT_EQ(panel.code, 1);
  EXPECT_EQ(panel.err, "kivo-desktop: profile setup is required; run kivo-desktop or kivo init to initialize\n");
  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err;
  ASSERT_TRUE(WaitUntil([&] { return Find("setup-begin").has_value(); }, 60s));
  auto stage = Find("setup-stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->label, "welcome");
  EXPECT_TRUE(WaitUntil([&] { return Shows("No earlier (v1) data was found. You can start right away."); }, 30s));
  EXPECT_EQ(Slurp(profile_ + "/desktop-setup.json"), "{}\n");
  EXPECT_FALSE(fs::exists(profile_ + "/cli-migration.json"));
  nlohmann::json gui = RoleStatus("gui");
  EXPECT_EQ(gui["ready"], false) << gui;
  EXPECT_EQ(gui["setup_required"], true);
  EXPECT_EQ(gui["visible"], true);
  nlohmann::json helper = RoleStatus("helper");
  EXPECT_EQ(helper["setup_required"], true) << helper;
  EXPECT_EQ(helper.value("service_pid", -1), 0) << "no service before setup ends";
  pid_t helper_pid = Pid("helper"), gui_pid = Pid("gui");
  ASSERT_GT(helper_pid, 0);
  ASSERT_GT(gui_pid, 0);

  Click(*Find("setup-begin"));
  // The main window's frame replaces the start-up view.
  ASSERT_TRUE(WaitUntil([&] { return Find("workspace-shell").has_value(); }, 60s));
  EXPECT_EQ(nlohmann::json::parse(Slurp(profile_ + "/cli-migration.json")),
            (nlohmann::json{{"status", "complete"}, {"outcome", "fresh"}}));
  helper = RoleStatus("helper");
  EXPECT_EQ(helper["setup_required"], false);
  pid_t service = helper.value("service_pid", 0);
  EXPECT_GT(service, 0);
  started_.push_back(service);
  gui = RoleStatus("gui");
  EXPECT_EQ(gui["ready"], true) << gui;

  Press({XK_Control_L, XK_q});
  EXPECT_TRUE(WaitUntil([&] { return !Running(gui_pid) && !Running(helper_pid) && !Running(service); }, 60s));
}

// With start-up measurement allowed (and an export that will take the
// journal's attempts, so the service keeps them), the start the launcher measures is
// reported by the window itself: its setup kind, the history stage and its
// first drawn page end the attempt as a success in the profile's journal.
// Opening the default page again while the window shows it is a resumed
// start, ended by the helper at once.
// A window killed while its measured start runs (setup showing) ends that
// attempt as interrupted as soon as it is gone: the helper waits for the
// window's exit itself, not for a look now and then.
TEST_F(GuiProcess, AWindowKilledDuringSetupEndsItsMeasuredStartAsInterrupted) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  AllowStartupMeasurement();
  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err;
  ASSERT_TRUE(WaitUntil([&] { return Find("setup-begin").has_value(); }, 60s));
  const pid_t helper = Pid("helper"), gui = Pid("gui");
  ASSERT_GT(helper, 0);
  ASSERT_GT(gui, 0);
  ASSERT_TRUE(WaitUntil([&] {
    auto a = Attempts();
    return a.size() == 1 && a.begin()->second.value("kind", "") == "setup";
  }, 30s)) << ::testing::PrintToString(Attempts());
  const std::string first = Attempts().begin()->first;
  ASSERT_EQ(::kill(gui, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return Attempts()[first].value("result", "") == "interrupted"; }, 10s))
      << ::testing::PrintToString(Attempts());
  EXPECT_TRUE(Attempts()[first].value("stages", nlohmann::json::array()).empty()) << "an interrupted start keeps no times";
  EXPECT_TRUE(Running(helper)) << "the helper stays for the next window";
}

TEST_F(GuiProcess, TheWindowReportsItsMeasuredStartToTheHelper) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  AllowStartupMeasurement();
  auto attempts = [&] { return Attempts(); };
  auto phases = [](const nlohmann::json& a) {
    std::vector<std::string> out;
    for (const auto& s : a.value("stages", nlohmann::json::array())) out.push_back(s.value("phase", ""));
    return out;
  };
  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err;
  ASSERT_TRUE(WaitUntil([&] { return Find("setup-begin").has_value(); }, 60s));
  pid_t helper = Pid("helper"), gui = Pid("gui");
  ASSERT_GT(helper, 0);
  ASSERT_GT(gui, 0);
  // The window has claimed the attempt: it runs while setup shows.
  ASSERT_TRUE(WaitUntil([&] {
    auto a = attempts();
    return a.size() == 1 && a.begin()->second.value("kind", "") == "setup";
  }, 30s)) << ::testing::PrintToString(attempts());
  EXPECT_EQ(attempts().begin()->second["result"], "running");
  const std::string first = attempts().begin()->first;

  // What the journal held, change by change, for a failure's message.
  std::vector<std::string> seen;
  auto note = [&] {
    auto a = attempts();
    std::string d = ::testing::PrintToString(a);
    if (seen.empty() || seen.back() != d) seen.push_back(d);
  };
  Click(*Find("setup-begin"));
  ASSERT_TRUE(WaitUntil([&] { note(); return Find("workspace-shell").has_value(); }, 60s));
  const pid_t service = RoleStatus("helper").value("service_pid", 0);
  if (service > 0) started_.push_back(service);
  nlohmann::json done;
  auto result = [](const nlohmann::json& a) { return a.is_object() ? a.value("result", "") : ""; };
  EXPECT_TRUE(WaitUntil([&] {
    note();
    auto a = attempts();
    done = a.contains(first) ? a[first] : nlohmann::json();
    return result(done) == "succeeded";
  }, 30s)) << ::testing::PrintToString(seen) << Slurp(profile_ + "/desktop-runtime/helper.log")
           << Slurp(profile_ + "/desktop-runtime/gui.log");
  EXPECT_EQ(done["kind"], "setup");
  EXPECT_EQ(done["service"], "cold") << "setup's end started the service";
  EXPECT_EQ(done["phase"], "history");
  EXPECT_EQ(phases(done), (std::vector<std::string>{"tray", "service", "window", "history"}));

  // The default page asked for again: the window is up and loaded.
  Outcome open = Run({"--command", "open-gui", "--role", "helper"});
  EXPECT_EQ(open.code, 0) << open.err;
  nlohmann::json resumed;
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& [name, a] : attempts()) {
      if (name != first) resumed = a;
    }
    return result(resumed) == "succeeded";
  }, 30s)) << ::testing::PrintToString(attempts());
  EXPECT_EQ(resumed["kind"], "resume");
  EXPECT_EQ(resumed["service"], "reused");
  EXPECT_EQ(Pid("gui"), gui) << "the same window, raised";

  Press({XK_Control_L, XK_q});
  EXPECT_TRUE(WaitUntil([&] { return !Running(gui) && !Running(helper) && (service <= 0 || !Running(service)); }, 60s));
}

// A normal start on a set-up profile starts a service of its own when none
// runs and uses the one running otherwise, and its measured start says
// which: the first start's service is the desktop's ("cold") and Ctrl+Q
// stops it; with a standalone service already running the next start
// reuses it ("reused"), the helper never owns it, and Ctrl+Q leaves it
// running.
TEST_F(GuiProcess, ANormalStartStartsItsServiceOrReusesTheOneRunning) {
#ifndef KIVOD_PATH
  GTEST_SKIP() << "built without the service program";
#else
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  MarkSetUpDone();
  AllowStartupMeasurement();
  const std::string socket = fs::canonical(profile_).string() + "/kivo.sock";
  // The service's own record: its pid and mode, or null while it does
  // not answer.
  auto instance = [&]() -> nlohmann::json {
    kivo::api::Client client(socket);
    auto [ctx, cancel] = kivo::runtime::Context::WithTimeout(kivo::runtime::Context::Background(), 2s);
    auto got = client.Service(ctx);
    cancel();
    return got ? nlohmann::json(*got) : nlohmann::json();
  };
  struct Case {
    const char* how;
    bool standalone;  // a service started on its own runs before the launch
    const char* service;
  };
  std::map<std::string, nlohmann::json> known;
  for (const Case& c : {Case{"nothing running", false, "cold"}, Case{"standalone running", true, "reused"}}) {
    SCOPED_TRACE(c.how);
    pid_t standalone = 0;
    if (c.standalone) {
      standalone = StartChild(KIVOD_PATH, {}, [&](ChildSetup& env) {
        ProfileEnvironment(env);
        env.Set("HOME", home_);
        env.Set("ASAN_OPTIONS", "detect_leaks=0");
      }, "/dev/null", dir_.path() + "/kivod.err");
      started_.push_back(standalone);
      ASSERT_TRUE(WaitUntil([&] { return instance().is_object(); }, 60s)) << Slurp(dir_.path() + "/kivod.err");
      EXPECT_EQ(instance()["mode"], "standalone");
      EXPECT_EQ(instance()["pid"], standalone);
    }
    fs::remove(dump_ + ".gui-1");
    Outcome launch = Run({});
    ASSERT_EQ(launch.code, 0) << launch.err;
    EXPECT_FALSE(Find("setup-begin").has_value());
    ASSERT_TRUE(WaitUntil([&] { return Find("workspace-shell").has_value(); }, 60s));
    const pid_t helper = Pid("helper"), gui = Pid("gui");
    ASSERT_GT(helper, 0);
    ASSERT_GT(gui, 0);
    nlohmann::json done = NextSucceededAttempt(known);
    ASSERT_TRUE(done.is_object()) << ::testing::PrintToString(Attempts())
                                  << Slurp(profile_ + "/desktop-runtime/helper.log");
    EXPECT_EQ(done["kind"], "normal");
    EXPECT_EQ(done["service"], std::string(c.service)) << done;
    known = Attempts();

    nlohmann::json service = instance();
    ASSERT_TRUE(service.is_object());
    const pid_t pid = service.value("pid", 0);
    started_.push_back(pid);
    EXPECT_EQ(RoleStatus("helper").value("service_pid", 0), pid);
    if (c.standalone) {
      EXPECT_EQ(pid, standalone);
      EXPECT_EQ(service["mode"], "standalone");
    } else {
      EXPECT_EQ(service["mode"], "desktop");
    }

    Press({XK_Control_L, XK_q});
    EXPECT_TRUE(WaitUntil([&] { return !Running(gui) && !Running(helper); }, 60s));
    if (c.standalone) {
      // Not the desktop's to stop.
      EXPECT_TRUE(Running(standalone));
      EXPECT_EQ(instance().value("pid", 0), standalone);
      ::kill(standalone, SIGTERM);
      EXPECT_EQ(WaitExit(standalone), 0) << Slurp(dir_.path() + "/kivod.err");
    } else {
      EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 60s)) << "the desktop's service goes with it";
    }
  }
#endif
}

// A v1 profile in the earlier version's place: the welcome offers its
// import; without a keyring the wizard asks for the passphrase, imports,
// shows the result, and entering opens the main window with the imported
// entries.
TEST_F(GuiProcess, AV1ProfileIsImportedWithItsPassphrase) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  namespace v1t = kivo::v1migration::testing;
  v1t::ProfileSpec spec;
  const std::string v1 = WriteV1Profile(spec, {"alpha", "beta"});
  ASSERT_EQ(Run({}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return Shows("Kivo v1 data found"); }, 60s));
  ClickWhenShown("setup-begin");
  ASSERT_TRUE(WaitUntil([&] { return Stage() == "confirm"; }, 30s));
  EXPECT_EQ(nlohmann::json::parse(Slurp(profile_ + "/desktop-setup.json"), nullptr, false).value("source", ""), v1);
  // The wizard beside its rail: the first step is active, the directory
  // is shown as valid with what will and will not be imported.
  EXPECT_TRUE(WaitUntil([&] { return Steps() == "1000"; }, 30s)) << Steps();
  EXPECT_EQ(StepMeta("0"), "Ready");
  EXPECT_TRUE(Shows("Confirm what to import and from where"));
  EXPECT_TRUE(Find("src-ok").has_value());
  EXPECT_TRUE(Shows(v1));
  EXPECT_TRUE(Shows("Quit Kivo v1 before you start."));
  ClickWhenShown("start");
  ASSERT_TRUE(WaitUntil([&] { return Stage() == "password"; }, 60s)) << Stage();
  EXPECT_TRUE(Shows("Couldn't unlock the earlier data. Check the v1 passphrase and try again."));
  EXPECT_TRUE(WaitUntil([&] { return Steps() == "2300"; }, 30s)) << Steps();
  EXPECT_TRUE(Shows("Passphrase needed"));
  EXPECT_TRUE(Find("unlock").has_value() && Find("unlock")->disabled) << "nothing typed yet";
  ClickWhenShown("passphrase");
  Type(spec.passphrase);
  // The field holds what was typed, and the dump shows it masked.
  auto masked = [&] {
    for (const Element& e : Dump()) {
      if (!e.value.empty() && e.value.find("•") != std::string::npos) return e.value;
    }
    return std::string();
  };
  EXPECT_TRUE(WaitUntil([&] { return masked().size() == spec.passphrase.size() * std::string("•").size(); }, 30s))
      << masked() << "\n" << Slurp(dump_ + ".gui-1").substr(0, 6000);
  EXPECT_EQ(Slurp(dump_ + ".gui-1").find(spec.passphrase), std::string::npos) << "the dump masks the passphrase";
  ClickWhenShown("unlock");
  ASSERT_TRUE(WaitUntil([&] { return Stage() == "complete"; }, 120s)) << Stage();
  EXPECT_TRUE(WaitUntil([&] { return Steps() == "2222"; }, 30s)) << Steps();
  EXPECT_EQ(StepMeta("2"), "2 kept");
  EXPECT_TRUE(Shows("Migration complete"));
  // The new records' tile is the lit one and counts both.
  {
    const std::vector<Element> all = Dump();
    const std::optional<size_t> tile = WindowHand::IndexOf(all, "本次新导入", "primary-stats");
    ASSERT_TRUE(tile.has_value());
    EXPECT_EQ(all[*tile + 1].text, "2");
    EXPECT_EQ(all[*tile + 2].text, "New this time");
  }
  auto rec = nlohmann::json::parse(Slurp(profile_ + "/cli-migration.json"), nullptr, false);
  EXPECT_EQ(rec.value("status", ""), "complete") << rec;
  EXPECT_EQ(rec.value("outcome", ""), "imported") << rec;
  ClickWhenShown("enter");
  // The service serves the imported entries, and the main window shows them.
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  size_t served = 0;
  std::string why;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto page = client.ListHistory(kivo::runtime::Context::Background(), "", "");
        served = page ? page->items.size() : 0;
        why = page ? "" : page.error().Text();
        return served == 2;
      },
      60s))
      << served << " " << why;
  EXPECT_TRUE(WaitUntil([&] { return Shows("alpha") && Shows("beta") && !Find("read-error"); }, 60s));
  pid_t helper = Pid("helper"), gui = Pid("gui");
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(WaitUntil([&] { return !Running(helper) && !Running(gui); }, 60s));
}

// With the earlier version's key in the desktop keyring (a Secret Service
// on a private session bus), the import unlocks the old data without
// asking for its passphrase, over an encrypted session.
TEST_F(GuiProcess, AV1ProfileIsUnlockedFromTheKeyringWithoutItsPassphrase) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  namespace v1t = kivo::v1migration::testing;
  // The test's own bus, ended with it; only the desktop's run below is
  // told its address.
  v1t::PrivateBus bus("unix:dir=" + dir_.path());
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
  v1t::ProfileSpec spec;
  WriteV1Profile(spec, {"from the keyring"});
  v1t::FakeSecretService keyring(
      bus.address(),
      {v1t::FakeItem{{{"target", "default"}, {"service", "Kivoria"}, {"username", "kek:v1:profile:" + spec.profile_id}},
                     spec.kek}});
  ASSERT_TRUE(keyring.ok());
  auto on_bus = [&](ChildSetup& env) {
    env.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.Set("NO_AT_BRIDGE", "1");  // no accessibility bus started on it
  };
  ASSERT_EQ(Run({}, true, on_bus).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return Shows("Kivo v1 data found"); }, 60s));
  ClickWhenShown("setup-begin");
  ASSERT_TRUE(WaitUntil([&] { return Stage() == "confirm"; }, 30s));
  ClickWhenShown("start");
  std::vector<std::string> stages;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string now = Stage();
    if (stages.empty() || stages.back() != now) stages.push_back(now);
    return now == "complete" || now == "password" || now == "failed";
  }, 120s)) << ::testing::PrintToString(stages);
  EXPECT_EQ(stages.back(), "complete") << ::testing::PrintToString(stages);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "password"), 0) << "the passphrase was asked for";
  EXPECT_EQ(keyring.algorithms(), std::vector<std::string>{std::string(kivo::v1migration::kSecretSessionAlgorithm)});
  auto rec = nlohmann::json::parse(Slurp(profile_ + "/cli-migration.json"), nullptr, false);
  EXPECT_EQ(rec.value("status", ""), "complete") << rec;
  EXPECT_EQ(rec.value("outcome", ""), "imported") << rec;
  ClickWhenShown("enter");
  EXPECT_TRUE(WaitUntil([&] { return Shows("from the keyring"); }, 60s));
  const pid_t helper = Pid("helper"), gui = Pid("gui");
  if (pid_t service = RoleStatus("helper").value("service_pid", 0); service > 0) started_.push_back(service);
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(WaitUntil([&] { return !Running(helper) && !Running(gui); }, 60s));
}

// An import that meets a service holding the profile stops before any
// record and says so; with the service gone the retry imports until the
// user stops it, the stop ends in "stopped" (no failure), the profile
// keeps its import pending, and leaving the wizard skips it into the
// main window.
TEST_F(GuiProcess, AnImportMeetsARunningServiceThenStopsMidWayAndIsSkipped) {
#ifndef KIVOD_PATH
  GTEST_SKIP() << "built without the service program";
#else
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  namespace v1t = kivo::v1migration::testing;
  v1t::ProfileSpec spec;
  // Enough records that the import is still running when stop is pressed.
  std::vector<std::string> texts;
  for (int i = 0; i < 20'000; ++i) texts.push_back("record number " + std::to_string(i));
  WriteV1Profile(spec, texts);
  ASSERT_EQ(Run({}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return Shows("Kivo v1 data found"); }, 60s));
  ClickWhenShown("setup-begin");
  ASSERT_TRUE(WaitUntil([&] { return Stage() == "confirm"; }, 30s));

  // A service the user started on the profile holds its data directory.
  const std::string socket = fs::canonical(profile_).string() + "/kivo.sock";
  const pid_t service = StartChild(KIVOD_PATH, {}, [&](ChildSetup& env) {
    ProfileEnvironment(env);
    env.Set("HOME", home_);
    env.Set("ASAN_OPTIONS", "detect_leaks=0");
  }, "/dev/null", dir_.path() + "/kivod.err");
  started_.push_back(service);
  ASSERT_TRUE(WaitUntil([&] {
    kivo::api::Client client(socket);
    auto [ctx, cancel] = kivo::runtime::Context::WithTimeout(kivo::runtime::Context::Background(), 2s);
    const bool up = client.Service(ctx).has_value();
    cancel();
    return up;
  }, 60s)) << Slurp(dir_.path() + "/kivod.err");
  ClickWhenShown("start");
  ASSERT_TRUE(WaitUntil([&] { return Stage() == "conflict"; }, 60s)) << Stage();
  EXPECT_TRUE(WaitUntil([&] { return Shows("Another kivo service is using the target data directory"); }, 30s));
  EXPECT_TRUE(Titled("Retry").has_value());
  EXPECT_FALSE(fs::exists(profile_ + "/cli-migration.json")) << "nothing was imported nor marked";

  ASSERT_EQ(::kill(service, SIGTERM), 0);
  EXPECT_EQ(WaitExit(service), 0) << Slurp(dir_.path() + "/kivod.err");
  ClickWhenShown("retry");
  ASSERT_TRUE(WaitUntil([&] { return Stage() == "password"; }, 60s)) << Stage();
  ClickWhenShown("passphrase");
  Type(spec.passphrase);
  ASSERT_TRUE(WaitUntil([&] { auto u = Find("unlock"); return u && !u->disabled; }, 30s));
  ClickWhenShown("unlock");
  ASSERT_TRUE(WaitUntil([&] { return Stage() == "import"; }, 120s)) << Stage();
  ClickWhenShown("stop");
  std::vector<std::string> stages;
  auto settled = [&] {
    const std::string now = Stage();
    if (stages.empty() || stages.back() != now) stages.push_back(now);
    return now != "import" && now != "verify" && now != "stopping";
  };
  ASSERT_TRUE(WaitUntil(settled, 120s)) << ::testing::PrintToString(stages);
  EXPECT_EQ(stages.back(), "cancelled") << ::testing::PrintToString(stages);
  EXPECT_TRUE(WaitUntil([&] { return Shows("The migration stopped safely and released the store lock."); }, 30s));
  EXPECT_FALSE(Shows("The migration did not finish. Check the data directory, free disk space and access permissions, "
                     "then try again.")) << "a stop is not a failure";
  auto rec = nlohmann::json::parse(Slurp(profile_ + "/cli-migration.json"), nullptr, false);
  EXPECT_EQ(rec.value("status", ""), "pending") << "kept for a later run: " << rec;

  ClickWhenShown("enter");
  ASSERT_TRUE(WaitUntil([&] { return Find("workspace-shell").has_value(); }, 60s));
  EXPECT_EQ(nlohmann::json::parse(Slurp(profile_ + "/cli-migration.json"), nullptr, false),
            (nlohmann::json{{"status", "complete"}, {"outcome", "fresh"}}));
  const pid_t helper = Pid("helper"), gui = Pid("gui");
  if (pid_t again = RoleStatus("helper").value("service_pid", 0); again > 0) started_.push_back(again);
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(WaitUntil([&] { return !Running(helper) && !Running(gui); }, 60s));
#endif
}

// A second gui start raises the first and exits 0; the role's commands
// answer as their table says; SIGTERM ends the gui without ending the
// helper, which hears nothing.
TEST_F(GuiProcess, TheRoleHandsOverAnswersItsCommandsAndASignalLeavesTheHelper) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  ASSERT_EQ(Run({}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return Pid("gui") > 0; }, 60s));
  pid_t gui = Pid("gui"), helper = Pid("helper");
  // The window shows the program's own picture as its icon, whatever icon
  // theme the desktop has.
  {
    std::optional<Window> top;
    ASSERT_TRUE(WaitUntil([&] { return (top = TopLevel(gui)).has_value(); }, 30s));
    auto picture = kivo::trayicon::DecodePng(kivo::trayicon::BuiltInPicture(kivo::trayicon::kProgramPicture));
    ASSERT_TRUE(picture.has_value());
    std::vector<unsigned long> want{static_cast<unsigned long>(picture->width),
                                    static_cast<unsigned long>(picture->height)};
    for (size_t i = 0; i + 3 < picture->rgba.size(); i += 4) {
      const uint8_t* p = &picture->rgba[i];
      want.push_back(static_cast<unsigned long>(p[3]) << 24 | static_cast<unsigned long>(p[0]) << 16 |
                     static_cast<unsigned long>(p[1]) << 8 | p[2]);
    }
    const std::vector<unsigned long> icon = Icon(*top);
    ASSERT_GE(icon.size(), 2u) << "no icon on the window";
    EXPECT_EQ(icon[0], want[0]);
    EXPECT_EQ(icon[1], want[1]);
    EXPECT_TRUE(icon == want) << "the icon is not the program's picture (" << icon.size() << " values)";
  }
  Outcome second = Run({"--role", "gui"});
  EXPECT_EQ(second.code, 0) << second.err;
  // A hand-over asks the first window before it sets up a toolkit of its
  // own: a display it cannot open does not stop it.
  Outcome blind = Run({"--role", "gui"}, true, [](ChildSetup& env) { env.Set("DISPLAY", ":7731"); });
  EXPECT_EQ(blind.code, 0) << blind.err;
  EXPECT_TRUE(Running(gui));
  EXPECT_EQ(Pid("gui"), gui);

  Outcome raise = Run({"--command", "raise-update-window", "--role", "gui"});
  EXPECT_EQ(raise.code, 1);
  EXPECT_EQ(raise.err, "kivo-desktop: unsupported operation\n");
  Outcome foo = Run({"--command", "foo", "--role", "gui"});
  EXPECT_EQ(foo.code, 1);
  EXPECT_EQ(foo.err, "kivo-desktop: unknown GUI command\n");
  Outcome act = Run({"--command", "activate", "--role", "gui", "--payload", R"({"action":"main","token":"t"})"});
  EXPECT_EQ(act.code, 0) << act.err;
  auto reply = nlohmann::json::parse(act.out, nullptr, false);
  EXPECT_EQ(reply["claimed"], false) << act.out;
  Outcome plain = Run({"--command", "activate", "--role", "gui", "--payload", "\"main\""});
  EXPECT_EQ(plain.out, "null\n");
  // An unreadable setup state is "status"'s error; mended, its answer.
  Outcome fine = Run({"--command", "status", "--role", "gui"});
  ASSERT_EQ(fine.code, 0) << fine.err;
  EXPECT_EQ(nlohmann::json::parse(fine.out, nullptr, false).value("setup_required", true), false) << fine.out;
  const std::string setup = profile_ + "/desktop-setup.json";
  ASSERT_FALSE(fs::exists(setup)) << "a profile set up by the command line has none";
  std::ofstream(setup) << "{";
  Outcome broken = Run({"--command", "status", "--role", "gui"});
  EXPECT_EQ(broken.code, 1) << broken.out;
  EXPECT_TRUE(broken.err.starts_with("kivo-desktop: ") && broken.err.size() > 15) << broken.err;
  fs::remove(setup);
  Outcome mended = Run({"--command", "status", "--role", "gui"});
  ASSERT_EQ(mended.code, 0) << mended.err;
  EXPECT_EQ(nlohmann::json::parse(mended.out, nullptr, false).value("setup_required", true), false) << mended.out;

  ASSERT_EQ(::kill(gui, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Running(gui); }, 30s));
  EXPECT_TRUE(Running(helper)) << "a signal tells the helper nothing";
  EXPECT_EQ(RoleStatus("helper")["ready"], true);
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(WaitUntil([&] { return !Running(helper); }, 60s));
}

// The helper's side of an import into a running profile: "pause-runtime"
// stops the service and marks the import begun, so nothing starts the
// service again until setup ends; "skip-migration" ends it and starts it.
TEST_F(GuiProcess, APauseForImportHoldsTheServiceUntilSetupEnds) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  ASSERT_EQ(Run({}).code, 0);
  pid_t service = 0;
  ASSERT_TRUE(WaitUntil([&] { return (service = RoleStatus("helper").value("service_pid", 0)) > 0; }, 60s));
  started_.push_back(service);
  Outcome pause = Run({"--command", "pause-runtime", "--role", "helper"});
  ASSERT_EQ(pause.code, 0) << pause.err;
  EXPECT_TRUE(WaitUntil([&] { return !Running(service); }, 30s));
  auto rec = nlohmann::json::parse(Slurp(profile_ + "/cli-migration.json"), nullptr, false);
  EXPECT_EQ(rec.value("status", ""), "pending") << rec;
  EXPECT_EQ(rec.value("resume_desktop", false), true) << rec;
  EXPECT_EQ(RoleStatus("helper")["setup_required"], true);
  EXPECT_EQ(RoleStatus("gui")["setup_required"], true);
  Outcome plain = Run({"--command", "start-runtime", "--role", "helper", "--payload", "\"\""});
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "kivo-desktop: v1 migration is pending; run kivo-desktop or kivo migrate to finish migration\n");
  Outcome skip = Run({"--command", "start-runtime", "--role", "helper", "--payload", "\"skip-migration\""});
  EXPECT_EQ(skip.code, 0) << skip.err;
  rec = nlohmann::json::parse(Slurp(profile_ + "/cli-migration.json"), nullptr, false);
  EXPECT_EQ(rec.value("status", ""), "complete") << rec;
  // The helper names its service once the service answers it within a
  // second, which a loaded machine may take a few tries to do.
  pid_t again = 0;
  EXPECT_TRUE(WaitUntil([&] { return (again = RoleStatus("helper").value("service_pid", 0)) > 0; }, 30s));
  started_.push_back(again);
  EXPECT_NE(again, service);
}

// In lightweight mode the first close explains that only the service
// stays and keeps the window; "Don't ask again" with "Got it" closes it
// and is remembered in the setup state.
TEST_F(GuiProcess, ALightweightCloseExplainsItselfOnceAndIsRemembered) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  std::ofstream(profile_ + "/config.toml") << "[desktop]\nmode = \"lightweight\"\n";
  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err;
  ASSERT_TRUE(WaitUntil([&] { return Find("workspace-shell").has_value(); }, 60s));
  pid_t gui = Pid("gui");
  ASSERT_GT(gui, 0);
  if (pid_t service = RoleStatus("helper").value("service_pid", 0); service > 0) started_.push_back(service);

  ASSERT_TRUE(CloseWindow(gui));
  ASSERT_TRUE(WaitUntil([&] { return Titled("Lightweight mode is enabled").has_value(); }, 60s))
      << Slurp(dump_ + ".gui-1").substr(0, 4000);
  EXPECT_TRUE(Running(gui)) << "the notice keeps the window";
  auto keep = Titled("Don't ask again");
  ASSERT_TRUE(keep);
  Click(*keep);
  auto ok = Titled("Got it");
  ASSERT_TRUE(ok);
  Click(*ok);
  EXPECT_TRUE(WaitUntil([&] { return !Running(gui); }, 60s));
  auto state = nlohmann::json::parse(Slurp(profile_ + "/desktop-setup.json"), nullptr, false);
  EXPECT_EQ(state.value("dismissed_lightweight_close_prompt", false), true) << state;
}

// Without the system frame the window draws its own caption buttons in the
// main window's toolbar, as the desktop's button layout names them; under
// openbox maximize fills the screen and turns into restore, restore gives
// the window back, and close ends the window as the frame's close would.
TEST_F(GuiProcess, TheOwnCaptionButtonsMaximizeRestoreAndCloseTheWindow) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
  fs::create_directories(home_ + "/config/gtk-3.0");
  std::ofstream(home_ + "/config/gtk-3.0/settings.ini")
      << "[Settings]\ngtk-decoration-layout=menu:minimize,maximize,close\n";
  std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  ASSERT_TRUE(StartOpenbox()) << "openbox did not start";

  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err;
  ASSERT_TRUE(WaitUntil([&] { return Find("workspace-shell").has_value(); }, 60s));
  pid_t gui = Pid("gui");
  ASSERT_GT(gui, 0);
  if (pid_t service = RoleStatus("helper").value("service_pid", 0); service > 0) started_.push_back(service);

  Window client = 0;
  ASSERT_TRUE(WaitUntil([&] { return (client = ManagedWindow(gui)) != 0; }, 30s))
      << "openbox does not manage the gui window";
  auto maximized = [&] {
    Atom vert = XInternAtom(x_, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    Atom horz = XInternAtom(x_, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    int found = 0;
    if (XGetWindowProperty(x_, client, XInternAtom(x_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &n, &after, &data) == Success &&
        data != nullptr) {
      auto* a = reinterpret_cast<unsigned long*>(data);
      for (unsigned long i = 0; i < n; ++i) found += a[i] == vert || a[i] == horz;
    }
    if (data != nullptr) XFree(data);
    return found == 2;
  };
  auto width = [&] {
    XWindowAttributes a{};
    XGetWindowAttributes(x_, client, &a);
    return a.width;
  };
  // A caption button of the toolbar's host group as laid out for the
  // window's present width: the group ends at the toolbar's right padding
  // (a frame drawn just after a resize can still hold the group on its way,
  // or the leaving picture of the old one).
  auto button_in = [&](const std::vector<Element>& all, const std::string& name) -> std::optional<Element> {
    const float w = static_cast<float>(width());
    for (const Element& group : all) {
      if (group.key != "window-controls-trailing" || group.x + group.w > w || group.x + group.w < w - 16) continue;
      for (const Element& e : all) {
        if (e.key == name && e.x >= group.x && e.x + e.w <= group.x + group.w + 0.5f && e.y >= group.y &&
            e.y + e.h <= group.y + group.h + 0.5f) {
          return e;
        }
      }
    }
    return std::nullopt;
  };
  auto button = [&](const std::string& name) { return button_in(Dump(), name); };
  // The button once it has come to rest in the window's frames, showing
  // `label` when one is given: the group glides after a resize, and two
  // reads of the dump may read one frame while it is still on its way.
  const WindowHand hand(x_, dump_ + ".gui-1");
  auto at_rest = [&](const std::string& name, const std::string& label) {
    return hand.Settled([&](const std::vector<Element>& all) -> std::optional<Element> {
      std::optional<Element> e = button_in(all, name);
      if (e && !label.empty() && e->label != label) return std::nullopt;
      return e;
    });
  };
  // A press once a frame has seen the pointer over the button, as a hand
  // gives it.
  auto click = [&](const Element& e) {
    const ScreenRect at = ContentOf(client);
    Element moved = e;
    moved.x += static_cast<float>(at.x);
    moved.y += static_cast<float>(at.y);
    hand.Press(moved);
  };

  std::optional<Element> max = at_rest("maximize", "");
  ASSERT_TRUE(max) << Slurp(dump_ + ".gui-1").substr(0, 4000);
  EXPECT_TRUE(button("minimize").has_value());
  EXPECT_TRUE(button("close").has_value());
  EXPECT_EQ(max->label, "Maximize");
  const int normal_width = width();
  EXPECT_FALSE(maximized());
  click(*max);
  ASSERT_TRUE(WaitUntil([&] { return maximized(); }, 30s)) << "openbox did not maximize the window";
  EXPECT_TRUE(WaitUntil([&] { return width() == 1280; }, 30s)) << width();
  std::optional<Element> restore = at_rest("maximize", "Restore");
  ASSERT_TRUE(restore) << Slurp(dump_ + ".gui-1").substr(0, 4000);
  click(*restore);
  ASSERT_TRUE(WaitUntil([&] { return !maximized() && width() == normal_width; }, 30s)) << width();

  // Close once the group is back with maximize in it.
  ASSERT_TRUE(at_rest("maximize", "Maximize"));
  std::optional<Element> close = at_rest("close", "");
  ASSERT_TRUE(close);
  click(*close);
  EXPECT_TRUE(WaitUntil([&] { return !Running(gui); }, 60s))
      << "the close button did not end the window; clicked " << close->x << "," << close->y << " " << close->w << "x"
      << close->h << " in a window " << width() << " wide\n"
      << Slurp(profile_ + "/desktop-runtime/gui.log").substr(0, 3000);
}

// Under a window manager whose work area leaves out a 100-pixel panel at
// the top, first-run setup opens at 780 x 540 (no smaller than 600 x 480),
// and leaving it grows the window to 1100 x 720: too tall for the work
// area, it is pushed back inside it, the work area's top edge winning.
// Minimised it answers "status" as not visible until a second start
// raises it.
TEST_F(GuiProcess, LeavingSetupGrowsTheWindowInsideTheWorkArea) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
  ASSERT_TRUE(StartOpenbox()) << "openbox did not start";
  // A panel along the screen's top, as a desktop's bar reserves it.
  Window panel = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1280, 100, 0, 0, 0);
  Atom dock = XInternAtom(x_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(x_, panel, XInternAtom(x_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock), 1);
  long strut[12] = {0, 0, 100, 0, 0, 0, 0, 0, 0, 1279, 0, 0};
  XChangeProperty(x_, panel, XInternAtom(x_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 12);
  XChangeProperty(x_, panel, XInternAtom(x_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  // Mapped again until openbox manages it: a map made while openbox
  // still starts up may pass it by.
  auto mapped_at = std::chrono::steady_clock::now() - 1h;
  ASSERT_TRUE(WaitUntil([&] {
    auto area = RootList("_NET_WORKAREA", XA_CARDINAL);
    if (area.size() >= 4 && area[1] == 100 && area[3] == 700) return true;
    if (std::chrono::steady_clock::now() - mapped_at > 1s) {
      XUnmapWindow(x_, panel);
      XMapWindow(x_, panel);
      XFlush(x_);
      mapped_at = std::chrono::steady_clock::now();
    }
    return false;
  }, 30s)) << "openbox did not take the panel's strut: " << ::testing::PrintToString(RootList("_NET_WORKAREA", XA_CARDINAL));

  ASSERT_EQ(Run({}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return Find("setup-begin").has_value(); }, 60s));
  const pid_t gui = Pid("gui");
  ASSERT_GT(gui, 0);
  Window client = 0;
  ASSERT_TRUE(WaitUntil([&] { return (client = ManagedWindow(gui)) != 0; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { const ScreenRect r = ContentOf(client); return r.w == 780 && r.h == 540; }, 30s))
      << ContentOf(client).w << "x" << ContentOf(client).h;
  {
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x_, client, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 600);
    EXPECT_EQ(hints.min_height, 480);
  }

  ClickIn(client, *Find("setup-begin"));
  ASSERT_TRUE(WaitUntil([&] { return Find("workspace-shell").has_value(); }, 60s));
  if (pid_t service = RoleStatus("helper").value("service_pid", 0); service > 0) started_.push_back(service);
  ScreenRect main;
  ASSERT_TRUE(WaitUntil([&] { main = ContentOf(client); return main.w == 1100 && main.h == 720; }, 30s))
      << main.w << "x" << main.h;
  // The frame the window manager drew around it, and where it stands.
  std::vector<unsigned long> ext = Property(client, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
  if (ext.size() != 4) ext = {0, 0, 0, 0};
  const int left = static_cast<int>(ext[0]), right = static_cast<int>(ext[1]), top = static_cast<int>(ext[2]);
  EXPECT_TRUE(WaitUntil([&] { main = ContentOf(client); return main.y - top == 100; }, 30s))
      << "the window's top " << main.y - top << " is not the work area's";
  EXPECT_GE(main.x - left, 0);
  EXPECT_LE(main.x + main.w + right, 1280);

  // Minimised, the window says it is not visible; a second start brings
  // it back.
  EXPECT_EQ(RoleStatus("gui")["visible"], true);
  XIconifyWindow(x_, client, DefaultScreen(x_));
  XFlush(x_);
  EXPECT_TRUE(WaitUntil([&] { return RoleStatus("gui")["visible"] == false; }, 30s)) << RoleStatus("gui");
  Outcome second = Run({"--role", "gui"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(WaitUntil([&] { return RoleStatus("gui")["visible"] == true; }, 30s)) << RoleStatus("gui");
  EXPECT_EQ(Pid("gui"), gui);

  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(WaitUntil([&] { return !Running(gui); }, 60s));
  XDestroyWindow(x_, panel);
  XFlush(x_);
}

}  // namespace
