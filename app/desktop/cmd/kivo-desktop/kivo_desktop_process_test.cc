// kivo-desktop tested as a program: started on a temporary profile with its
// own socket directory (and, where windows are shown, its own Xvfb), its
// exit codes and output checked, and its processes checked gone after quit.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/submit_text_testutil_test.h"
#include "app/desktop/cmd/kivo-desktop/tray_menu.h"
#include "app/desktop/internal/cue/file_manager_testutil_test.h"
#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "app/desktop/internal/trayicon/trayicon.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/waylandwire/conn.h"
#include "internal/displaytest/bus_connect_testutil_test.h"
#include "internal/displaytest/session_bus_testutil_test.h"
#include "internal/displaytest/status_notifier_watcher_testutil_test.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::kivod::testing::Call;
using kivo::kivod::testing::Kivod;
using kivo::kivod::testing::Reply;

// Where a process that should have stopped is: its state and, per
// thread, the kernel function it waits in.
std::string StopReport(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string out = Slurp(proc + "/status").substr(0, 400);
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(proc + "/task", ec))
    out += t.path().filename().string() + " " + Slurp(t.path() / "comm").substr(0, 16) + " wchan=" +
           Slurp(t.path() / "wchan") + "\n";
  return out;
}

std::string Comm(pid_t pid) {
  std::string c = Slurp("/proc/" + std::to_string(pid) + "/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

class KivoDesktopProcess : public ProcessTest {
 protected:
  // Whatever a failed test left running goes with it.
  void QuitRoles() override {
    if (pid_t helper = ProbePid("helper"); helper > 0) Run({"--command", "quit", "--role", "helper"});
  }

  // Starts a private X server; false when the machine has none.
  bool StartDisplay() { return ProcessTest::StartDisplay("1024x768x24", false); }

  // openbox on the test's display and a connection of the test's own to
  // it, once openbox has taken the display (the connection is null when it
  // could not be made or openbox never came up).
  struct OpenboxDisplay {
    pid_t wm = 0;
    std::unique_ptr<Display, int (*)(Display*)> x{nullptr, XCloseDisplay};
  };
  OpenboxDisplay StartOpenbox() {
    OpenboxDisplay d;
    d.wm = RunProgram("/usr/bin/openbox", {"--sm-disable"}, false).code;
    d.x.reset(XOpenDisplay(display_.c_str()));
    if (d.x && !kivo::base::testing::WaitUntil(
                   [&] { return XInternAtom(d.x.get(), "_NET_SUPPORTING_WM_CHECK", True) != 0; }, 30s)) {
      d.x.reset();
    }
    return d;
  }

  Outcome Run(const std::vector<std::string>& args) { return RunProgram(program_, args, true); }

  // With `wait` false the program is left running and its pid is returned
  // as the outcome's code.
  Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, bool wait) {
    auto prepare = [&](ChildSetup& env) {
      ProfileEnvironment(env);
      env.Set("XDG_CONFIG_HOME", config_home_);
      for (const auto& [k, v] : env_) env.Set(k, v);
    };
    if (wait) return RunChild(program, args, prepare, dir_ / "out", dir_ / "err");
    const pid_t pid = StartChild(program, args, prepare, "/dev/null", "/dev/null");
    started_.push_back(pid);
    return Outcome{pid, "", ""};
  }

  // The pid of the role's owner, through the program's own probe.
  pid_t ProbePid(const std::string& role) {
    Outcome o = Run({"--command", "probe", "--role", role});
    if (o.code != 0) return 0;
    auto j = nlohmann::json::parse(o.out, nullptr, false);
    if (!j.is_object() || !j.contains("pid")) return 0;
    EXPECT_EQ(j["role"], role);
    EXPECT_EQ(j["profile"], fs::canonical(profile_).string());
    pid_t pid = j["pid"].get<pid_t>();
    started_.push_back(pid);
    return pid;
  }

  // Starts xev on the test's display, its window named `name`, writing the
  // keyboard events it gets to `out`; kept for the clean-up.
  pid_t StartXev(const std::string& name, const std::string& out) {
    const pid_t xev = StartChild(
        "/usr/bin/xev", {"-name", name, "-event", "keyboard"}, [&](ChildSetup& env) { env.Set("DISPLAY", display_); },
        out, "");
    started_.push_back(xev);
    return xev;
  }

  std::vector<std::string> Sockets() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run_.path() + "/kivo-desktop", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // What the helper's "status" answers now (discarded when it did not
  // answer JSON).
  nlohmann::json HelperStatus() {
    return nlohmann::json::parse(Run({"--command", "status", "--role", "helper"}).out, nullptr, false);
  }

  // The helper's status once its runtime is ready.
  nlohmann::json ReadyStatus() {
    nlohmann::json status;
    EXPECT_TRUE(kivo::base::testing::WaitUntil(
        [&] {
          status = HelperStatus();
          return status.is_object() && status["ready"] == true && status.value("service_pid", 0) > 0;
        },
        60s))
        << status;
    if (status.is_object() && status.value("service_pid", 0) > 0) started_.push_back(status["service_pid"]);
    return status;
  }

  // Waits up to 60 s for a ready helper whose service is another than
  // `service` (the helper replaced it); `replacement` its pid, or 0.
  bool ServiceReplaced(pid_t service, pid_t* replacement) {
    return kivo::base::testing::WaitUntil(
        [&] {
          auto o = HelperStatus();
          *replacement = o.is_object() && o["ready"] == true ? o.value("service_pid", 0) : 0;
          return *replacement > 0 && *replacement != service;
        },
        60s);
  }

  void WriteConfig(const std::string& text) { std::ofstream(profile_ + "/config.toml") << text; }

  // The main window's page as its role reports it.
  std::string GuiRoute() {
    auto st = nlohmann::json::parse(Run({"--command", "status", "--role", "gui"}).out, nullptr, false);
    return st.is_object() ? st.value("route", std::string("<none>")) : std::string("<no gui>");
  }

  // One of the quick-panel role's element dumps (KIVO_UI_DUMP at
  // dir_/ui.jsonl) shows `what`.
  bool QuickPanelShows(const std::string& what) {
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("ui.jsonl.quick-panel-")) continue;
      for (const Element& e : ReadDump(f.path())) {
        if (e.text.find(what) != std::string::npos) return true;
      }
    }
    return false;
  }

  std::string config_home_ = dir_ / "xdg-config";
  std::vector<std::pair<std::string, std::string>> env_;
  std::string program_ = KIVO_DESKTOP_PATH;
};

// A notification server of our own on a session bus: it reports the
// capabilities it is given, keeps what each Notify asked to show, and
// answers on the loop of the thread that made it.
class FakeNotificationServer {
 public:
  struct Shown {
    uint32_t id = 0;
    std::string summary, body;
    std::vector<std::string> actions;
  };

  FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities)
      : capabilities_(std::move(capabilities)) {
    conn_ = kivo::displaytest::ConnectToBus(address);
    if (conn_ == nullptr) return;
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* p,
            GDBusMethodInvocation* inv, gpointer d) { static_cast<FakeNotificationServer*>(d)->Answer(method, p, inv); },
        nullptr, nullptr, {}};
    reg_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node_->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    ok_ = owned != nullptr && reg_ != 0;
    if (owned != nullptr) g_variant_unref(owned);
  }
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;
  ~FakeNotificationServer() {
    if (conn_ == nullptr) return;
    if (reg_ != 0) g_dbus_connection_unregister_object(conn_, reg_);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  bool ok() const { return ok_; }

  // The user clicks the body of the notification `id`.
  void Click(uint32_t id) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  std::vector<Shown> shown;

 private:
  void Answer(const gchar* method, GVariant* p, GDBusMethodInvocation* inv) {
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      std::vector<const char*> caps;
      for (const std::string& c : capabilities_) caps.push_back(c.c_str());
      caps.push_back(nullptr);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps.data()));
      return;
    }
    const char *summary = nullptr, *body = nullptr;
    GVariant* actions = nullptr;
    g_variant_get(p, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, &actions, nullptr, nullptr);
    Shown s{.id = next_id_++, .summary = summary, .body = body, .actions = {}};
    gsize n = 0;
    const gchar** list = g_variant_get_strv(actions, &n);
    for (gsize i = 0; i < n; ++i) s.actions.emplace_back(list[i]);
    g_free(list);
    g_variant_unref(actions);
    shown.push_back(s);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s.id));
  }

  std::vector<std::string> capabilities_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint reg_ = 0;
  bool ok_ = false;
  uint32_t next_id_ = 7;
};

TEST_F(KivoDesktopProcess, EntryRefusalsAndTheirExactTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_last_line;
  } cases[] = {
      {{"extra"}, 1, "kivo-desktop: unexpected positional argument"},
      {{"--mode", "fast"}, 1, "kivo-desktop: mode must be normal or lightweight"},
      {{"--cue", "--stack"}, 1, "kivo-desktop: --cue and --cue-trigger must be used alone"},
      {{"--cue", "--cue-trigger=false"}, 1, "kivo-desktop: --cue and --cue-trigger must be used alone"},
      {{"--stack", "--mode", "normal"}, 1,
       "kivo-desktop: --stack cannot be combined with --quick-panel-favorites, --role, --command, --payload, "
       "--background, --mode, or positional arguments"},
      {{"--quick-panel", "--role", "gui"}, 1,
       "kivo-desktop: --quick-panel and --quick-panel-favorites cannot be combined with --role, --command, "
       "--payload, --background, --mode, or positional arguments"},
      {{"--command", "open", "--role", "gui", "--payload", "{"}, 1, "kivo-desktop: invalid JSON payload"},
      {{"--role", "sidebar"}, 1, "kivo-desktop: unknown desktop role"},
      {{"--role", "Helper"}, 1, "kivo-desktop: unknown desktop role"},
      {{"--command", "x", "--role", "sidebar"}, 1, "kivo-desktop: invalid desktop role"},
      {{"--bogus"}, 1, "kivo-desktop: flag provided but not defined: -bogus"},
      {{"--register-background-update", "inst-1"}, 0, ""},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(o.code, c.code) << joined << o.err;
    std::string last = o.err;
    if (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(last, c.err_last_line) << joined;
    EXPECT_EQ(o.out, "") << joined;
  }
  Outcome usage = Run({"--bogus"});
  EXPECT_NE(usage.err.find("Usage of kivo-desktop:\n"), std::string::npos);
  EXPECT_NE(usage.err.find("  -payload string\n    \tJSON command payload (default \"null\")\n"), std::string::npos);
  Outcome version = Run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("kivo-desktop 2.4.0")) << version.out;
}


// The launcher's refusals, each at its own step: a profile that is not
// there is told to run the desktop's setup before anything else is said
// of it; a profile still in setup says so before any service is looked
// for; past both, the missing service. Nothing is created or left running.
TEST_F(KivoDesktopProcess, TheQuickPanelLauncherRefusesEachProfileWithItsOwnText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;
  } cases[] = {
      {"missing", [&] { fs::remove_all(profile_); },
       "kivo-desktop: profile is not initialized and kivod is not running; run kivo-desktop to complete setup\n"},
      {"a file",
       [&] {
         fs::remove_all(profile_);
         std::ofstream(profile_) << "x";
       },
       "kivo-desktop: invalid profile directory\n"},
      {"in setup",
       [&] {
         fs::remove_all(profile_);
         fs::create_directories(profile_);
       },
       "kivo-desktop: profile setup is required; run kivo-desktop or kivo init to initialize\n"},
  };
  for (const Case& c : cases) {
    c.arrange();
    for (const char* flag : {"--quick-panel", "--quick-panel-favorites"}) {
      Outcome o = Run({flag});
      EXPECT_EQ(o.code, 1) << c.name << " " << flag;
      EXPECT_EQ(o.err, c.err) << c.name << " " << flag;
      EXPECT_EQ(o.out, "") << c.name << " " << flag;
    }
    if (std::string(c.name) == "missing") {
      EXPECT_FALSE(fs::exists(profile_)) << "nothing creates the profile";
    }
    EXPECT_LE(ProbePid("helper"), 0) << c.name;
    EXPECT_LE(ProbePid("quick-panel"), 0) << c.name;
  }
  fs::remove_all(profile_);
  fs::create_directories(profile_);
  MarkSetUpDone();
  Outcome o = Run({"--quick-panel"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("kivo-desktop: kivod is not running or unavailable: ")) << o.err;
}
TEST_F(KivoDesktopProcess, CommandToARoleNobodyHoldsIsUnavailable) {
  Outcome o = Run({"--command", "status", "--role", "helper"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("kivo-desktop: desktop role unavailable: ")) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(KivoDesktopProcess, LauncherStartsOneHelperAndASecondReachesIt) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  Outcome first = Run({});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  pid_t helper = ProbePid("helper");
  pid_t gui = ProbePid("gui");
  ASSERT_GT(helper, 0);
  ASSERT_GT(gui, 0);
  EXPECT_EQ(Comm(helper), "kivo-helper");
  EXPECT_EQ(Comm(gui), "kivo-gui");
  // The helper's runtime acquires the service beside the window: a kivod
  // it starts desktop-owned, with its clipboard adapter on.
  nlohmann::json status;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        Outcome o = Run({"--command", "status", "--role", "helper"});
        status = nlohmann::json::parse(o.out, nullptr, false);
        return o.code == 0 && status.is_object() && status["ready"] == true;
      },
      60s))
      << status;
  EXPECT_TRUE(Run({"--command", "status", "--role", "helper"}).out.starts_with("{\"ready\":true,\"setup_required\":false,\"visible\":false,\"service_pid\":"));
  pid_t service = status.value("service_pid", 0);
  ASSERT_GT(service, 0);
  started_.push_back(service);
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  auto [ctx, cancel] = kivo::runtime::Context::WithTimeout(kivo::runtime::Context::Background(), 5s);
  auto instance = client.Service(ctx);
  ASSERT_TRUE(instance) << instance.error().Text();
  EXPECT_EQ((*instance)["mode"], "desktop");
  EXPECT_EQ((*instance)["pid"], service);
  cancel();

  // The main window's threads carry the names of their jobs: only its main
  // thread is called "kivo-gui" (one just started carries that name until
  // it names itself).
  // The helper's long-lived loops are named too.
  auto thread_names = [](pid_t pid) {
    std::map<pid_t, std::string> names;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      // A thread may end between the listing and the read (which then
      // fails with ESRCH): it is left out.
      const int fd = ::open((t.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[64];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (got <= 0) continue;
      std::string n(buf, static_cast<size_t>(got));
      if (!n.empty() && n.back() == '\n') n.pop_back();
      names[static_cast<pid_t>(std::stoi(t.path().filename().string()))] = n;
    }
    return names;
  };
  auto listed = [](const std::map<pid_t, std::string>& names) {
    std::string out;
    for (const auto& [tid, n] : names) out += " " + std::to_string(tid) + ":" + n;
    return out;
  };
  const std::set<std::string> jobs = {"gui-config",  "role-record",   "role-command", "report-sample",
                                      "host-follow", "mirror-follow", "mirror-work",  "mirror-task"};
  std::map<pid_t, std::string> names;
  const bool named = kivo::base::testing::WaitUntil(
      [&] {
        names = thread_names(gui);
        std::set<std::string> seen;
        for (const auto& [tid, n] : names) {
          if (tid != gui && n == "kivo-gui") return false;
          seen.insert(n);
        }
        return std::includes(seen.begin(), seen.end(), jobs.begin(), jobs.end());
      },
      60s);
  EXPECT_TRUE(named) << "threads:" << listed(names);
  const std::set<std::string> loops = {"supervise",  "notice-watch", "status-push", "config-watch",
                                       "config-react", "cue-loop",   "stack-loop",  "stack-sync"};
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        std::set<std::string> seen;
        for (const auto& [tid, n] : thread_names(helper)) seen.insert(n);
        return std::includes(seen.begin(), seen.end(), loops.begin(), loops.end());
      },
      60s))
      << "threads:" << listed(thread_names(helper));

  // Supervision: a killed service is replaced within about 2 s.
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  pid_t replacement = 0;
  EXPECT_TRUE(ServiceReplaced(service, &replacement));
  ASSERT_GT(replacement, 0);
  started_.push_back(replacement);
  service = replacement;

  // The second launcher hands over to the first helper: nothing new starts.
  Outcome second = Run({});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(ProbePid("helper"), helper);
  EXPECT_EQ(ProbePid("gui"), gui);
  // In normal mode the Quick Panel is started ahead once the runtime runs.
  pid_t panel = 0;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  EXPECT_EQ(Sockets().size(), 3u);

  Outcome unknown = Run({"--command", "frobnicate", "--role", "helper"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "kivo-desktop: unknown tray command\n");

  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_EQ(quit.out, "null\n");
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] { return !Running(helper) && !Running(gui) && !Running(panel) && !Running(service); }, 60s));
  EXPECT_TRUE(Sockets().empty());
  std::string log = Slurp(profile_ + "/desktop-runtime/gui.log") + Slurp(profile_ + "/desktop-runtime/helper.log");
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The program's code that `pid` holds resident, in kB (its executable
// mappings of `program`, from smaps).
long ResidentCodeKb(pid_t pid, const std::string& program) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool ours = false;
  long kb = 0;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {
      const size_t path = line.find('/');
      ours = path != std::string::npos && line.substr(path) == program && line.size() > space + 3 &&
             line[space + 3] == 'x';
    } else if (ours && line.starts_with("Rss:")) {
      kb += std::atol(line.c_str() + 4);
    }
  }
  return kb;
}

// The helper process of `profile` (its name and its KIVO_HOME), found in
// /proc without starting a process; 0 while there is none.
pid_t HelperOf(const std::string& profile) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (Comm(std::stoi(name)) != "kivo-helper") continue;
    const std::string env = Slurp(e.path() / "environ");
    if (env.find(std::string("KIVO_HOME=") + profile + '\0') != std::string::npos) return std::stoi(name);
  }
  return 0;
}

// Once a launcher's start has settled, the helper gives back the pages of
// the start-up code it will not run again: its resident code, followed
// from the helper's first moments, falls well below what the start left,
// and the helper still answers.
TEST_F(KivoDesktopProcess, TheSettledHelperGivesBackItsStartUpCode) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  RunProgram(program_, {}, /*wait=*/false);
  pid_t helper = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (helper = HelperOf(profile_)) > 0; }, 60s));
  started_.push_back(helper);
  const std::string program = fs::canonical(program_).string();
  long peak = 0, now = 0;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        now = ResidentCodeKb(helper, program);
        peak = std::max(peak, now);
        return peak > 0 && now < peak / 2;
      },
      60s))
      << "resident code " << now << " kB, at most " << peak << " kB";
  auto status = HelperStatus();
  EXPECT_TRUE(status.is_object() && status.contains("ready")) << status;
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper); }, 60s));
}

// Each tray entry's pick, sent to the helper's socket as the menu sends
// it: the main window opened, then raised at the pending requests' page
// (the same window, not a new one); the Quick Panel's command starts its
// role; the update check answers what this build allows.
TEST_F(KivoDesktopProcess, TrayPicksReachTheHelperAndTheMainWindowPage) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  Outcome launch = Run({"--background"});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  ASSERT_GT(helper, 0);
  ReadyStatus();
  auto pick = [&](const std::string& id, const kivo::desktop::TrayMenuState& menu) {
    auto c = kivo::desktop::TrayPickCommand(id, menu);
    EXPECT_TRUE(c.has_value()) << id;
    if (!c) return Outcome{};
    std::vector<std::string> args{"--command", c->command, "--role", "helper"};
    if (!c->action.empty()) args.insert(args.end(), {"--payload", nlohmann::json(c->action).dump()});
    return Run(args);
  };
  kivo::desktop::TrayMenuState menu{.language = "en"};
  Outcome open = pick(kivo::desktop::kTrayOpen, menu);
  EXPECT_EQ(open.code, 0) << open.err;
  pid_t gui = ProbePid("gui");
  ASSERT_GT(gui, 0);
  EXPECT_EQ(GuiRoute(), "");
  struct Case {
    int pending;
    std::string first, route;
  } cases[] = {{2, "", "devices"}, {1, "dev-7", "devices:dev-7"}};
  for (const Case& c : cases) {
    menu.pending = c.pending;
    menu.first_pending = c.first;
    Outcome o = pick(kivo::desktop::kTrayPending, menu);
    EXPECT_EQ(o.code, 0) << c.route << o.err;
    EXPECT_EQ(GuiRoute(), c.route);
    EXPECT_EQ(ProbePid("gui"), gui) << "the open window is raised, not replaced";
  }
  // The panel's entry starts the Quick Panel's role and opens it.
  Outcome panel = pick(kivo::desktop::kTrayQuickPanel, menu);
  EXPECT_EQ(panel.code, 0) << panel.err;
  pid_t quick = 0;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return (quick = ProbePid("quick-panel")) > 0; }, 60s));
  if (quick > 0) started_.push_back(quick);
  // This build has no verifying key: the check answers that in-app updates
  // are not supported here.
  Outcome check = pick(kivo::desktop::kTrayCheckUpdates, menu);
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_NE(check.out.find("\"supported\":false"), std::string::npos) << check.out;
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && !Running(gui); }, 60s));
}

// The labels of a dbusmenu layout's top items, in order, with each
// label's item number.
std::vector<std::pair<int, std::string>> TopLabels(GVariant* reply) {
  std::vector<std::pair<int, std::string>> out;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", nullptr, &root);
  GVariant* kids = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
    GVariant* v = g_variant_get_child_value(kids, i);
    GVariant* item = g_variant_get_variant(v);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &id, &props, nullptr);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(v);
  }
  g_variant_unref(kids);
  g_variant_unref(root);
  return out;
}

// The settings page's test notification through the helper, shown by a
// notification server on the session bus; its click opens the main window
// at the notification settings.
TEST_F(KivoDesktopProcess, TheTestNotificationReachesTheServerAndItsClickOpensItsPage) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  kivo::displaytest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.reason();
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  FakeNotificationServer server(bus.address(), {"actions", "body"});
  ASSERT_TRUE(server.ok());

  WriteConfig("[desktop]\nlanguage = \"en\"\n[desktop.notifications]\nenabled = false\n");
  Outcome launch = Run({"--background"});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  ASSERT_GT(helper, 0);
  // The server answers on this thread's loop while the command waits.
  Outcome sent;
  std::atomic<bool> done{false};
  std::thread ask([&] {
    sent = Run({"--command", "test-notification", "--role", "helper"});
    done.store(true);
  });
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return done.load();
      },
      60s));
  ask.join();
  EXPECT_EQ(sent.code, 0) << sent.err;
  ASSERT_EQ(server.shown.size(), 1u) << "the test goes past notifications turned off";
  EXPECT_EQ(server.shown[0].summary, "Test Notification");
  server.Click(server.shown[0].id);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return GuiRoute() == "settings:notifications"; }, 60s))
      << GuiRoute();
  pid_t gui = ProbePid("gui");
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && (gui <= 0 || !Running(gui)); }, 60s));
}

// A second machine with its own service asks to pair through this one's
// ticket: the helper, following its service, shows one notification naming
// the device (its name escaped, as the server reads body markup), none more
// while the request waits, and a click on it opens the main window at that
// device's request.
TEST_F(KivoDesktopProcess, APairRequestFromASecondServiceShowsOneNotificationWhoseClickOpensTheRequest) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  kivo::displaytest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.reason();
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Nothing reaches the maker's servers; the services inherit these.
  env_.emplace_back("KIVO_RELEASE_SERVER_URL", "http://127.0.0.1:9");
  env_.emplace_back("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json");
  env_.emplace_back("KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9");
  FakeNotificationServer server(bus.address(), {"actions", "body", "body-markup"});
  ASSERT_TRUE(server.ok());

  // The other machine: a prepared profile whose name a markup reader
  // would take for tags.
  kivo::fsutil::testing::TestDir home_b;
  {
    Kivod init(home_b, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  const std::string config_b = home_b / ".config/kivo/config.toml";
  const std::string written = Slurp(config_b);
  std::ofstream(config_b) << "device_name = \"Lab <b>box</b> & co\"\n" << written;
  Kivod b(home_b, {}, {{"KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9"}});
  started_.push_back(b.pid());
  const std::string sb = home_b / ".config/kivo/kivo.sock";
  ASSERT_TRUE(kivo::kivod::testing::WaitForFile(sb)) << b.Stderr();

  WriteConfig("[desktop]\nlanguage = \"en\"\n");
  Outcome launch = Run({"--background"});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  ASSERT_GT(helper, 0);
  ReadyStatus();
  const std::string sa = fs::canonical(profile_).string() + "/kivo.sock";
  Reply ticket;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        ticket = Call(sa, "POST", "/v1/pairing-ticket");
        return ticket.status == 200 && !ticket.body.value("ticket", "").empty();
      },
      30s))
      << ticket.raw;
  const std::string idb = Call(sb, "GET", "/v1/status").body.value("id", "");
  ASSERT_FALSE(idb.empty());
  EXPECT_TRUE(server.shown.empty()) << "nothing is shown before a device asks";

  // The other machine asks at once: the helper's event stream may still be
  // opening, and the request must be notified all the same.
  Reply joined = Call(sb, "POST", "/v1/peers", nlohmann::json{{"addr", ticket.body["ticket"]}}.dump());
  ASSERT_LT(joined.status, 300) << joined.raw;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return !server.shown.empty();
      },
      60s))
      << Call(sa, "GET", "/v1/pending").raw;
  Reply pending = Call(sa, "GET", "/v1/pending");
  ASSERT_TRUE(pending.body.is_array() && pending.body.size() == 1) << pending.raw;
  EXPECT_EQ(pending.body[0].value("id", ""), idb);
  const FakeNotificationServer::Shown first = server.shown[0];
  EXPECT_EQ(first.summary, "New device");
  // The device came with an exported ticket, not the code typed on it.
  EXPECT_EQ(first.body,
            "Lab &lt;b&gt;box&lt;/b&gt; &amp; co used a pairing ticket exported from this device. Open kivo, verify "
            "fingerprints and approve.");
  EXPECT_EQ(first.actions, (std::vector<std::string>{"default", ""}));

  // The request stays waiting (and the service keeps announcing its
  // peers): still the one notification.
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.shown.size(), 1u);

  server.Click(first.id);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return GuiRoute() == "devices:" + idb; }, 60s)) << GuiRoute();
  pid_t gui = ProbePid("gui");
  EXPECT_GT(gui, 0);
  EXPECT_EQ(server.shown.size(), 1u) << "the click shows nothing new";
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && (gui <= 0 || !Running(gui)); }, 60s));
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

// The helper's tray as a panel on the session bus sees it: it registers
// with the panel's watcher, its menu is the tray menu in the configured
// language and follows a language change in the file, and clicking the
// open entry opens the main window through the helper. The helper shows
// all this without a toolkit of its own.
TEST_F(KivoDesktopProcess, TheTrayOnTheSessionBusShowsTheMenuAndItsClickOpensTheMainWindow) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  kivo::displaytest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.reason();
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  GDBusConnection* panel = kivo::displaytest::ConnectToBus(bus.address());
  ASSERT_NE(panel, nullptr);
  // The panel's watcher, there before the helper: registrations are
  // collected on this thread's loop.
  kivo::displaytest::StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.Serve(panel));
  const std::vector<std::string>& registered = watcher.registered;

  WriteConfig("[desktop]\nlanguage = \"en\"\n");
  Outcome launch = Run({"--background"});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  ASSERT_GT(helper, 0);
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(helper) + "-1";
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return !registered.empty();
      },
      30s));
  EXPECT_EQ(registered, std::vector<std::string>{item});
  auto layout = [&] {
    GVariant* r = g_dbus_connection_call_sync(panel, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return std::vector<std::pair<int, std::string>>{};
    auto labels = TopLabels(r);
    g_variant_unref(r);
    return labels;
  };
  auto expected = [](const std::string& language) {
    std::vector<std::string> out;
    for (const auto& e : kivo::desktop::TrayMenuEntries({.language = language})) {
      if (!e.separator) out.push_back(e.label);
    }
    return out;
  };
  auto labels_of = [](const std::vector<std::pair<int, std::string>>& items) {
    std::vector<std::string> out;
    for (const auto& [_, l] : items) out.push_back(l);
    return out;
  };
  auto menu = layout();
  EXPECT_EQ(labels_of(menu), expected("en"));
  GVariant* tip = g_dbus_connection_call_sync(panel, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(tip, nullptr);
  GVariant* tipv = nullptr;
  g_variant_get(tip, "(v)", &tipv);
  const char* tip_title = nullptr;
  g_variant_get(tipv, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip_title, nullptr);
  EXPECT_EQ(std::string(tip_title), kivo::desktop::TrayTooltip({.language = "en"}));
  g_variant_unref(tipv);
  g_variant_unref(tip);

  // The picture itself: the configured style's 22 x 22 pixels, ARGB32.
  auto pixmap = [&] {
    GVariant* r = g_dbus_connection_call_sync(panel, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::vector<uint8_t> bytes;
    if (r == nullptr) return bytes;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    if (g_variant_n_children(v) == 1) {
      gint32 w = 0, h = 0;
      GVariant* data = nullptr;
      g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &data);
      gsize n = 0;
      const auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
      if (w == 22 && h == 22) bytes.assign(p, p + n);
      g_variant_unref(data);
    }
    g_variant_unref(v);
    g_variant_unref(r);
    return bytes;
  };
  auto pixels_of = [](const char* style) {
    auto png = kivo::trayicon::Render(style, kivo::trayicon::kLightGlyph);
    return png ? kivo::trayicon::ToArgb32(*kivo::trayicon::DecodePng(png->png)) : std::vector<uint8_t>{};
  };
  EXPECT_EQ(pixmap(), pixels_of("cat")) << "the default style";

  // The open entry, clicked as the panel would.
  const std::string open_label = kivo::desktop::TrayMenuEntries({.language = "en"})[0].label;
  int open_item = 0;
  for (const auto& [id, l] : menu) {
    if (l == open_label) open_item = id;
  }
  ASSERT_GT(open_item, 0) << open_label;
  GVariant* r = g_dbus_connection_call_sync(panel, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", open_item, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  pid_t gui = 0;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return (gui = ProbePid("gui")) > 0; }, 60s))
      << "the click opened no main window";
  // Only the resident helper skips GnuTLS's set-up at load; the roles it
  // starts do not inherit that.
  EXPECT_NE(Slurp("/proc/" + std::to_string(helper) + "/environ").find("GNUTLS_NO_IMPLICIT_INIT=1"), std::string::npos);
  EXPECT_EQ(Slurp("/proc/" + std::to_string(gui) + "/environ").find("GNUTLS_NO_IMPLICIT_INIT"), std::string::npos);

  // The language and the picture changed in the file: the tray follows.
  WriteConfig("[desktop]\nlanguage = \"ja\"\ntray_icon = \"tin-robot\"\n");
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return labels_of(layout()) == expected("ja"); }, 30s))
      << ::testing::PrintToString(labels_of(layout()));
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return pixmap() == pixels_of("tin-robot"); }, 30s));

  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && (gui == 0 || !Running(gui)); }, 60s));
  watcher.Leave(panel);
  g_dbus_connection_close_sync(panel, nullptr, nullptr);
  g_object_unref(panel);
}

// A global shortcut from the configuration, pressed on the display as any
// keyboard would press it, opens the main window through the helper. The
// chord is added to the file while the helper runs: the change reaches
// the shortcuts on the helper's UI thread with nothing else asked.
TEST_F(KivoDesktopProcess, AGlobalShortcutAddedToTheFileOpensTheMainWindow) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  Display* x = XOpenDisplay(display_.c_str());
  ASSERT_NE(x, nullptr);
  int ev, er, maj, min;
  if (!XTestQueryExtension(x, &ev, &er, &maj, &min)) {
    XCloseDisplay(x);
    GTEST_SKIP() << "the X server has no XTEST";
  }
  Outcome launch = Run({"--background"});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  ASSERT_GT(helper, 0);
  ReadyStatus();
  auto press = [x](std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), 1, CurrentTime);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, *it), 0, CurrentTime);
    }
    XFlush(x);
  };
  press({XK_Control_L, XK_Alt_L, XK_m});  // not bound yet
  EXPECT_EQ(ProbePid("gui"), 0) << "a background start opens no window, nor does an unbound chord";
  WriteConfig("[desktop.shortcuts]\n\"global.showMainWindow\" = [\"ctrl+alt+m\"]\n");
  pid_t gui = 0;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        press({XK_Control_L, XK_Alt_L, XK_m});
        return (gui = ProbePid("gui")) > 0;
      },
      30s));
  // Registered again on request; the helper answers once that is done.
  Outcome retry = Run({"--command", "retry-shortcut", "--role", "helper"});
  EXPECT_EQ(retry.code, 0) << retry.err;
  EXPECT_EQ(retry.out, "null\n");
  XCloseDisplay(x);
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && !Running(gui); }, 60s));
}

// Whether another client holds `key` with `mods` on the root window: a grab
// of it is refused then. A free chord is let go again at once.
bool HeldElsewhere(Display* x, KeySym key, unsigned mods) {
  static bool refused;
  refused = false;
  XSync(x, False);
  XErrorHandler old = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) refused = true;
    return 0;
  });
  KeyCode code = XKeysymToKeycode(x, key);
  XGrabKey(x, code, mods, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  if (!refused) XUngrabKey(x, code, mods, DefaultRootWindow(x));
  XSync(x, False);
  XSetErrorHandler(old);
  return refused;
}

// A sequence holds its first chord only; its second is the helper's just
// after the first was pressed, and runs the action then. A change asking
// for a chord another program grabbed first fails as a whole: the status
// says so, the old shortcuts still hold, the new ones made are let go; a
// retry once the chord is free takes it.
TEST_F(KivoDesktopProcess, SequencesAndAChordAnotherProgramHolds) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  Display* x = XOpenDisplay(display_.c_str());
  ASSERT_NE(x, nullptr);
  int ev, er, maj, min;
  if (!XTestQueryExtension(x, &ev, &er, &maj, &min)) {
    XCloseDisplay(x);
    GTEST_SKIP() << "the X server has no XTEST";
  }
  constexpr unsigned kCtrlAlt = ControlMask | Mod1Mask;
  // Another program holds ctrl+alt+j from the start.
  Display* other = XOpenDisplay(display_.c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_j), kCtrlAlt, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  WriteConfig("[desktop]\nquick_panel_shortcut = \"Win+V\"\n[desktop.shortcuts]\n"
              "\"global.showMainWindow\" = [\"ctrl+alt+k ctrl+c\"]\n\"global.toggleFloatingStack\" = []\n");
  Outcome launch = Run({"--background"});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  ASSERT_GT(helper, 0);
  ReadyStatus();
  auto shortcut = [&] {
    auto s = HelperStatus();
    return s.is_object() ? s["shortcut"] : nlohmann::json();
  };
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return HeldElsewhere(x, XK_k, kCtrlAlt); }, 30s));
  EXPECT_EQ(shortcut(), (nlohmann::json{{"requested", "Ctrl+Alt+V"}, {"effective", "Ctrl+Alt+V"}, {"error", ""}}));
  EXPECT_TRUE(HeldElsewhere(x, XK_v, kCtrlAlt)) << "Win+V is ctrl+alt+v";
  EXPECT_FALSE(HeldElsewhere(x, XK_c, ControlMask)) << "a second chord is not held before its first is pressed";

  auto key = [x](KeySym k, bool down) { XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), down, CurrentTime); };
  auto press = [&](std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) key(k, true);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) key(*it, false);
    XSync(x, False);
  };
  // The helper grabs ctrl+c when it sees ctrl+alt+k; presses of ctrl+c
  // before that reach nobody, so it is pressed until the window opens,
  // ctrl+alt+k again each round in case a round took its whole second.
  pid_t gui = 0;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        press({XK_Control_L, XK_Alt_L, XK_k});
        for (int i = 0; i < 10 && (gui = ProbePid("gui")) == 0; ++i) press({XK_Control_L, XK_c});
        return gui > 0;
      },
      60s));
  // Within the second or after it, ctrl+c goes back to the other programs.
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !HeldElsewhere(x, XK_c, ControlMask); }, 30s));

  // The change wants ctrl+alt+m and the held ctrl+alt+j.
  WriteConfig("[desktop]\nquick_panel_shortcut = \"Ctrl+Alt+V\"\n[desktop.shortcuts]\n"
              "\"global.showMainWindow\" = [\"ctrl+alt+m\"]\n\"global.showFavoritePanel\" = [\"ctrl+alt+j\"]\n"
              "\"global.toggleFloatingStack\" = []\n");
  const nlohmann::json refused{{"requested", "Ctrl+Alt+V"},
                               {"effective", "Ctrl+Alt+V"},
                               {"error", "快捷键注册失败。原快捷键保持有效。请检查冲突后重试。"}};
  nlohmann::json now;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return (now = shortcut()) == refused; }, 30s)) << now;
  EXPECT_TRUE(HeldElsewhere(x, XK_k, kCtrlAlt)) << "the old sequence still holds";
  EXPECT_TRUE(HeldElsewhere(x, XK_v, kCtrlAlt));
  EXPECT_FALSE(HeldElsewhere(x, XK_m, kCtrlAlt)) << "the new chord made in the failed change was let go";

  // Freed by its holder, the chord is taken on the retry.
  XUngrabKey(other, XKeysymToKeycode(other, XK_j), kCtrlAlt, DefaultRootWindow(other));
  XSync(other, False);
  Outcome retry = Run({"--command", "retry-shortcut", "--role", "helper"});
  EXPECT_EQ(retry.code, 0) << retry.err;
  EXPECT_EQ(shortcut(), (nlohmann::json{{"requested", "Ctrl+Alt+V"}, {"effective", "Ctrl+Alt+V"}, {"error", ""}}));
  EXPECT_TRUE(HeldElsewhere(other, XK_j, kCtrlAlt));
  EXPECT_TRUE(HeldElsewhere(x, XK_m, kCtrlAlt));
  EXPECT_FALSE(HeldElsewhere(x, XK_k, kCtrlAlt)) << "the sequence's first chord went with the change";
  XCloseDisplay(other);
  XCloseDisplay(x);
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && !Running(gui); }, 60s));
}

// The map state of the top-level windows titled "Kivo" that process `pid`
// made on `x` (IsUnmapped, IsUnviewable, IsViewable: the most visible one
// when there are several, as GDK's hidden leader window may carry the
// title too), or -1 when it has none yet. Windows that vanish while they
// are looked at are skipped.
int KivoWindowState(Display* x, pid_t pid) {
  XErrorHandler old = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  Atom pid_atom = XInternAtom(x, "_NET_WM_PID", False);
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  int state = -1;
  if (XQueryTree(x, DefaultRootWindow(x), &root_return, &parent_return, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) != Success) {
        continue;
      }
      bool ours = data != nullptr && format == 32 && items == 1 &&
                  static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data != nullptr) XFree(data);
      char* name = nullptr;
      if (ours && XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        XWindowAttributes a;
        if (std::string(name) == "Kivo" && XGetWindowAttributes(x, children[i], &a) != 0) {
          state = std::max(state, a.map_state);
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XSync(x, False);
  XSetErrorHandler(old);
  return state;
}

// The Quick Panel started ahead has its window made on the display but
// not mapped (nothing summoned it), while the main window of the start
// shows. Element dumps asked of the launcher, which has no window of its
// own, come from each role's window under a name of its own.
TEST_F(KivoDesktopProcess, ThePreStartedQuickPanelStaysUnmappedAndEachRoleDumpsToItsOwnFile) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  std::string dump = dir_ / "ui.jsonl";
  env_.emplace_back("KIVO_UI_DUMP", dump);
  Display* x = XOpenDisplay(display_.c_str());
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(Run({}).code, 0);
  pid_t helper = ProbePid("helper");
  pid_t gui = ProbePid("gui");
  ASSERT_GT(gui, 0);
  pid_t panel = 0;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return KivoWindowState(x, gui) == IsViewable; }, 60s));
  int panel_state = -1;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel_state = KivoWindowState(x, panel)) >= 0; }, 60s));
  EXPECT_EQ(panel_state, IsUnmapped);
  XCloseDisplay(x);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return fs::exists(dump + ".gui-1"); }, 60s));
  EXPECT_FALSE(fs::exists(dump)) << "the launcher and the helper have no window";
  EXPECT_FALSE(fs::exists(dump + ".quick-panel-1")) << "a hidden panel draws no frame";
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && !Running(gui) && !Running(panel); }, 60s));
}

// What the next test ends without any clean-up: a launcher's helper with
// its service, the main window and the Quick Panel on a private display.
// It notes this program's mark and the roles' pids in the file it is
// given, waits to be told to go on, and aborts as a crash would (or is
// killed before that, as a runner's time limit does). It runs only as
// that test's child.
TEST_F(KivoDesktopProcess, StartsTheRolesAndDiesWithoutCleaningUp) {
  const char* record = std::getenv("DESKTOPTEST_DYING_RECORD");
  if (record == nullptr) GTEST_SKIP() << "runs only as the child of ATestThatDiesTakesEveryProcessItStartedWithIt";
  ASSERT_TRUE(StartDisplay());
  const Outcome launched = Run({});
  ASSERT_EQ(launched.code, 0) << launched.err;
  const pid_t helper = ProbePid("helper"), gui = ProbePid("gui");
  const pid_t service = ReadyStatus().value("service_pid", 0);
  pid_t panel = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  const std::string go = std::string(record) + ".go";
  {
    std::ofstream out(std::string(record) + ".part");
    out << ProgramMark::Get().entry() << "\n" << helper << " " << gui << " " << service << " " << panel << "\n";
  }
  fs::rename(std::string(record) + ".part", record);
  (void)kivo::base::testing::WaitUntil([&] { return fs::exists(go); }, 120s);
  std::abort();
}

// A test program that dies (a crash, a failed check that skips the
// fixture's clean-up, the runner's time limit) takes with it every process
// it started and every one those started: the launcher's roles left its
// session, the service is the helper's child, the display server is the
// test's own.
TEST_F(KivoDesktopProcess, ATestThatDiesTakesEveryProcessItStartedWithIt) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb on this machine";
  struct Case {
    const char* name;
    bool killed;  // killed from outside, else it aborts itself
    int code;
  };
  for (const Case& c : {Case{"aborts", false, 128 + SIGABRT}, Case{"is killed", true, 128 + SIGKILL}}) {
    SCOPED_TRACE(c.name);
    const std::string record = dir_ / (std::string("dying-") + (c.killed ? "killed" : "aborted"));
    const pid_t child = StartChild(
        "/proc/self/exe", {"--gtest_filter=KivoDesktopProcess.StartsTheRolesAndDiesWithoutCleaningUp"},
        [&](ChildSetup& env) {
          env.Set("DESKTOPTEST_DYING_RECORD", record);
          for (const char* v : {"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
            env.Unset(v);
        },
        record + ".out", record + ".err");
    started_.push_back(child);
    ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return fs::exists(record) || !Running(child); }, 180s));
    std::ifstream in(record);
    std::string mark;
    pid_t helper = 0, gui = 0, service = 0, panel = 0;
    ASSERT_TRUE(std::getline(in, mark) && in >> helper >> gui >> service >> panel)
        << Slurp(record + ".out") << Slurp(record + ".err");
    ASSERT_NE(mark, ProgramMark::Get().entry());
    // Everything is up and carries the dying program's mark.
    std::vector<pid_t> marked = ProgramMark::Carrying(mark);
    std::vector<std::string> names;
    for (pid_t pid : marked) names.push_back(Comm(pid));
    for (pid_t pid : {helper, gui, service, panel}) {
      ASSERT_GT(pid, 0);
      EXPECT_NE(std::find(marked.begin(), marked.end(), pid), marked.end()) << pid << " " << Comm(pid);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "Xvfb"), names.end()) << ::testing::PrintToString(names);
    if (c.killed) {
      ::kill(child, SIGKILL);
    } else {
      std::ofstream(record + ".go") << "go\n";
    }
    EXPECT_EQ(WaitExit(child), c.code);
    // Gone, not only marked no more: a killed process loses its
    // environment a while before it has ended.
    std::vector<pid_t> left;
    EXPECT_TRUE(kivo::base::testing::WaitUntil(
        [&] {
          left = ProgramMark::Carrying(mark);
          for (pid_t pid : marked) {
            if (Running(pid) && std::find(left.begin(), left.end(), pid) == left.end()) left.push_back(pid);
          }
          return left.empty();
        },
        15s));
    for (pid_t pid : left) ADD_FAILURE() << "still running: " << pid << " " << Comm(pid);
  }
}

// The tests' X server answers a connection made just after its last
// client left, each time: a server that reset then refused it or never
// answered, and the role that made it failed to start or hung in its start
// past any quit.
TEST(PrivateXvfb, AConnectionJustAfterTheLastClientLeftIsAnswered) {
  PrivateXvfb xvfb;
  if (!xvfb.Start("640x480x24")) GTEST_SKIP() << "no Xvfb on this machine";
  for (int round = 0; round < 60; ++round) {
    Display* first = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(first, nullptr) << "round " << round;
    XCloseDisplay(first);
    // Opened on a thread of its own: a connection the server never answers
    // blocks for good (it ends when the server stops).
    auto next = std::async(std::launch::async, [&] {
      Display* d = XOpenDisplay(xvfb.display().c_str());
      const bool up = d != nullptr && XSync(d, False) != 0;
      if (d != nullptr) XCloseDisplay(d);
      return up;
    });
    if (next.wait_for(10s) != std::future_status::ready) {
      xvfb.Stop();  // lets the waiting connection fail, so that the thread ends
      FAIL() << "round " << round << ": never answered";
    }
    ASSERT_TRUE(next.get()) << "round " << round << ": refused";
  }
}

// The main window mirrors the service's history: a row per entry keyed by
// its history id, a clip committed later shows up, and a service killed
// and replaced by the helper brings the rows back, each once.
TEST_F(KivoDesktopProcess, TheMainWindowMirrorsTheHistoryAndRecoversFromARestartedService) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  std::string dump = dir_ / "ui.jsonl";
  env_.emplace_back("KIVO_UI_DUMP", dump);
  ASSERT_EQ(Run({}).code, 0);
  nlohmann::json status = ReadyStatus();
  pid_t service = status.value("service_pid", 0);
  ASSERT_GT(service, 0);
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const auto bg = kivo::runtime::Context::Background();
  int submitted = 0;
  auto submit = [&](const std::string& text) {
    kivo::api::SubmitInput in;
    in.request_id = "process-" + std::to_string(++submitted);
    in.local_only = true;
    in.snapshot = kivo::api::PlainTextSnapshot(text);
    auto r = client.Submit(bg, in);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->phase, "committed") << r->raw.dump();
  };
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(submit("seeded " + std::to_string(i)));
  auto ids = [&] {
    std::vector<std::string> out;
    auto page = client.ListHistory(bg, "", "");
    if (page) {
      for (const auto& item : page->items) out.push_back(item.id);
    }
    return out;
  };
  // The rows of the window's last dump, by key.
  auto rows = [&] {
    std::vector<std::string> keys;
    std::ifstream in(dump + ".gui-1");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("key") && j["key"].is_string()) keys.push_back(j["key"].get<std::string>());
    }
    return keys;
  };
  // Each item is a row of the history list, keyed by its id (the selected
  // one's detail pane carries the id too).
  auto shows = [&](const std::vector<std::string>& want) {
    auto keys = rows();
    if (std::find(keys.begin(), keys.end(), "list") == keys.end()) return false;
    for (const auto& id : want) {
      if (std::count(keys.begin(), keys.end(), id) < 1) return false;
    }
    return std::find(keys.begin(), keys.end(), "read-error") == keys.end();
  };
  std::vector<std::string> seeded = ids();
  ASSERT_EQ(seeded.size(), 3u);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return shows(seeded); }, 60s)) << ::testing::PrintToString(rows());
  ASSERT_NO_FATAL_FAILURE(submit("a new clip"));
  std::vector<std::string> all = ids();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return shows(all); }, 60s)) << ::testing::PrintToString(rows());
  // The service dies; the helper replaces it and the rows come back.
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  pid_t replacement = 0;
  EXPECT_TRUE(ServiceReplaced(service, &replacement));
  if (replacement > 0) started_.push_back(replacement);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return shows(all); }, 60s)) << ::testing::PrintToString(rows());
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
}

// "quit" closes the update window too; a termination signal leaves it
// (an update may be under way) and still closes the windows and the
// service the helper owns.
TEST_F(KivoDesktopProcess, QuitClosesTheUpdateRoleButASignalLeavesIt) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  // Only a build with a verifying key runs an update role.
  program_ = KIVO_DESKTOP_TESTKEY_PATH;
  for (bool by_signal : {false, true}) {
    Outcome launch = Run({});
    ASSERT_EQ(launch.code, 0) << launch.err;
    pid_t helper = ProbePid("helper");
    pid_t gui = ProbePid("gui");
    ASSERT_GT(helper, 0);
    const pid_t service = ReadyStatus().value("service_pid", 0);
    ASSERT_GT(service, 0);
    RunProgram(program_, {"--role", "update"}, false);
    pid_t update = 0;
    ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (update = ProbePid("update")) > 0; }, 60s));
    if (by_signal) {
      ASSERT_EQ(::kill(helper, SIGTERM), 0);
    } else {
      Outcome quit = Run({"--command", "quit", "--role", "helper"});
      ASSERT_EQ(quit.code, 0) << quit.err;
    }
    EXPECT_TRUE(kivo::base::testing::WaitUntil(
        [&] { return !Running(helper) && !Running(gui) && !Running(service); }, 60s))
        << (by_signal ? "signal" : "quit") << ": helper " << Running(helper) << ", gui " << Running(gui)
        << ", service " << Running(service) << "\nhelper:\n" << StopReport(helper) << "gui:\n" << StopReport(gui)
        << "service:\n" << StopReport(service);
    // The window lets its role go before its process has ended.
    if (!by_signal) {
      EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(update); }, 60s));
    }
    if (by_signal) {
      EXPECT_TRUE(Running(update));
      EXPECT_EQ(ProbePid("update"), update);
      EXPECT_EQ(Run({"--command", "quit", "--role", "update"}).code, 0);
      EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(update); }, 60s));
    }
  }
}

TEST_F(KivoDesktopProcess, AKilledWindowIsStartedAgainAndQuitEndsEverything) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  pid_t gui = ProbePid("gui");
  ASSERT_GT(helper, 0);
  ASSERT_GT(gui, 0);
  pid_t service = ReadyStatus().value("service_pid", 0);

  // Twice, so a replacement is watched as its predecessor was.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::kill(gui, SIGKILL), 0);
    pid_t replacement = 0;
    EXPECT_TRUE(kivo::base::testing::WaitUntil(
        [&] {
          replacement = ProbePid("gui");
          return replacement > 0 && replacement != gui;
        },
        60s))
        << "round " << round;
    ASSERT_GT(replacement, 0);
    EXPECT_EQ(Comm(replacement), "kivo-gui");
    EXPECT_EQ(ProbePid("helper"), helper) << "the helper itself stays";
    gui = replacement;
  }

  // A window that ends normally (asked to quit) is not started again: the
  // helper starts it on the next supervision tick or not at all, so after
  // one more tick's worth of probing it is still gone.
  Outcome closed = Run({"--command", "quit", "--role", "gui"});
  EXPECT_EQ(closed.code, 0) << closed.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(gui); }, 60s));
  EXPECT_FALSE(kivo::base::testing::WaitUntil([&] { return ProbePid("gui") > 0; }, 5s));

  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] { return !Running(helper) && !Running(gui) && (service == 0 || !Running(service)); }, 60s));
  EXPECT_TRUE(Sockets().empty());
}

// Each role writes its fatal crash text to a crash file of its own: a
// window killed by a fault leaves its text there for the service to report;
// the helper's file, empty, goes when it ends normally.
TEST_F(KivoDesktopProcess, ARoleKilledByAFaultLeavesItsCrashFile) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  pid_t gui = ProbePid("gui");
  ASSERT_GT(helper, 0);
  ASSERT_GT(gui, 0);
  pid_t service = ReadyStatus().value("service_pid", 0);
  if (service > 0) started_.push_back(service);
  // The crash files of `role` and `pid` in the profile's logs directory.
  auto crash_files = [&](const std::string& role, pid_t pid) {
    std::vector<fs::path> found;
    const std::string prefix = "crash-" + role + "-" + std::to_string(pid) + "-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(profile_) / "logs", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".txt")) found.push_back(e.path());
    }
    return found;
  };
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return crash_files("gui", gui).size() == 1; }, 60s));
  EXPECT_EQ(crash_files("tray", helper).size(), 1u) << "the helper's own";

  ASSERT_EQ(::kill(gui, SIGSEGV), 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(gui); }, 60s));
  auto left = crash_files("gui", gui);
  ASSERT_EQ(left.size(), 1u);
  std::ifstream in(left[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty()) << "the fault's text";

  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && (service == 0 || !Running(service)); },
                                             60s));
  EXPECT_TRUE(crash_files("tray", helper).empty()) << "an empty crash file goes at a normal end";
  EXPECT_EQ(crash_files("gui", gui).size(), 1u) << "the crashed window's file stays for the service";
}

TEST_F(KivoDesktopProcess, HelperCommandsRestartWindowsAndRuntime) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  ASSERT_EQ(Run({}).code, 0);
  pid_t helper = ProbePid("helper");
  pid_t gui = ProbePid("gui");
  pid_t service = ReadyStatus().value("service_pid", 0);
  ASSERT_GT(service, 0);

  struct Reply {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } replies[] = {
      // The mode is checked before anything else.
      {{"--payload", "\"sideways\""}, 1, "", "kivo-desktop: invalid Desktop startup mode\n"},
      {{"--payload", "{\"mode\":\"\",\"token\":\"t\"}"}, 0, "null\n", ""},
      {{"--payload", "5"}, 1, "",
       "kivo-desktop: start-runtime payload: want an object with a string mode, or a string\n"},
  };
  for (const Reply& r : replies) {
    std::vector<std::string> args{"--command", "start-runtime", "--role", "helper"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Outcome o = Run(args);
    EXPECT_EQ(o.code, r.code) << r.args.back();
    EXPECT_EQ(o.out, r.out) << r.args.back();
    EXPECT_EQ(o.err, r.err) << r.args.back();
  }
  struct Plain {
    const char* command;
    const char* payload;
    const char* out;
  } plain[] = {
      {"retry-shortcut", "null", "null\n"},
      {"startup-update", "{\"stage\":\"window\"}", "null\n"},
      {"retry-login", "null", "null\n"},
  };
  for (const Plain& p : plain) {
    Outcome o = Run({"--command", p.command, "--role", "helper", "--payload", p.payload});
    EXPECT_EQ(o.code, 0) << p.command << o.err;
    EXPECT_EQ(o.out, p.out) << p.command;
  }
  // The update owner: the build tree is a direct installation, and a
  // build without a verifying key offers no in-app updates.
  Outcome owner = Run({"--command", "resolve-update-owner", "--role", "helper"});
  EXPECT_EQ(owner.code, 0) << owner.err;
  EXPECT_EQ(owner.out,
            "{\"supported\":false,\"owner\":\"direct\",\"auto_check_update\":false,\"auto_download_update\":false}\n");
  EXPECT_EQ(Run({"--command", "update-owner", "--role", "helper"}).out, "\"direct\"\n");
  EXPECT_EQ(Run({"--command", "check-updates", "--role", "helper"}).out, owner.out);
  // The About page's switches: an installation that does not update
  // itself keeps nothing and answers with the status it already had.
  Outcome prefs = Run({"--command", "set-update-prefs", "--role", "helper", "--payload", "{\"auto_check_update\":true}"});
  EXPECT_EQ(prefs.code, 0) << prefs.err;
  EXPECT_EQ(prefs.out, owner.out);
  // Commands whose parts are not there yet say so.
  for (const char* command : {"prepare-update", "test-notification"}) {
    Outcome o = Run({"--command", command, "--role", "helper"});
    EXPECT_EQ(o.code, 1) << command;
    EXPECT_EQ(o.err, "kivo-desktop: unsupported operation\n") << command;
  }

  // restart-gui replaces the window and keeps the service.
  Outcome gui_only = Run({"--command", "restart-gui", "--role", "helper", "--payload", "\"main\""});
  EXPECT_EQ(gui_only.code, 0) << gui_only.err;
  EXPECT_EQ(gui_only.out, "null\n");
  // The old window answers no more; its process ends right after.
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(gui); }, 30s));
  pid_t gui2 = ProbePid("gui");
  EXPECT_GT(gui2, 0);
  EXPECT_NE(gui2, gui);
  EXPECT_EQ(ReadyStatus().value("service_pid", 0), service);
  EXPECT_EQ(GuiRoute(), "") << "\"main\" is the default page";
  // A restart at a page opens the new window there.
  Outcome at_page = Run({"--command", "restart-gui", "--role", "helper", "--payload", "\"devices\""});
  EXPECT_EQ(at_page.code, 0) << at_page.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(gui2); }, 30s));
  gui2 = ProbePid("gui");
  EXPECT_GT(gui2, 0);
  EXPECT_EQ(GuiRoute(), "devices");

  // A full restart also stops the service the helper started and starts
  // another.
  Outcome full = Run({"--command", "restart", "--role", "helper"});
  EXPECT_EQ(full.code, 0) << full.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(gui2) && !Running(service); }, 30s));
  pid_t gui3 = ProbePid("gui");
  EXPECT_GT(gui3, 0);
  EXPECT_NE(gui3, gui2);
  pid_t service2 = ReadyStatus().value("service_pid", 0);
  EXPECT_GT(service2, 0);
  EXPECT_NE(service2, service);
  EXPECT_EQ(ProbePid("helper"), helper);

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] { return !Running(helper) && !Running(gui3) && !Running(service2); }, 60s));
  EXPECT_TRUE(Sockets().empty());
}

// A lightweight desktop starts no Quick Panel ahead; switching the file to
// normal mode does, without a restart.
TEST_F(KivoDesktopProcess, SwitchingToNormalModeStartsTheQuickPanelAhead) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  WriteConfig("[desktop]\nmode = \"lightweight\"\n");
  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err;
  pid_t helper = ProbePid("helper");
  ASSERT_GT(ReadyStatus().value("service_pid", 0), 0);
  EXPECT_EQ(Run({"--command", "probe", "--role", "quick-panel"}).code, 1);
  WriteConfig("[desktop]\nmode = \"normal\"\n");
  pid_t panel = 0;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && !Running(panel); }, 60s))
      << "still running: helper " << Running(helper) << ", panel " << Running(panel) << "\nhelper:\n"
      << Slurp(profile_ + "/desktop-runtime/helper.log") << "\npanel:\n"
      << Slurp(profile_ + "/desktop-runtime/quick-panel.log");
}

TEST_F(KivoDesktopProcess, LightweightWindowClosedLeavesTheServiceStandalone) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  WriteConfig("[desktop]\nmode = \"lightweight\"\n");
  ASSERT_EQ(Run({}).code, 0);
  pid_t helper = ProbePid("helper");
  pid_t gui = ProbePid("gui");
  pid_t service = ReadyStatus().value("service_pid", 0);
  ASSERT_GT(service, 0);
  // The window closes: the helper hands the service over and ends.
  EXPECT_EQ(Run({"--command", "close", "--role", "gui"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && !Running(gui); }, 60s));
  EXPECT_TRUE(Running(service));
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  auto [ctx, cancel] = kivo::runtime::Context::WithTimeout(kivo::runtime::Context::Background(), 5s);
  auto instance = client.Service(ctx);
  cancel();
  ASSERT_TRUE(instance) << instance.error().Text();
  EXPECT_EQ((*instance)["mode"], "standalone");
  EXPECT_EQ((*instance)["pid"], service);
  ::kill(service, SIGTERM);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(service); }, 30s));
}

#ifdef KIVO_CLI_PATH
// `kivo daemon stop` of the standalone service a running desktop reuses:
// the stop holds (supervision looks again and again and leaves it down)
// until `kivo daemon start`, whose service the desktop takes up again.
TEST_F(KivoDesktopProcess, AServiceStoppedFromTheCommandLineStaysDownUntilStartedAgain) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  const std::string dir = fs::canonical(profile_).string();
  kivo::api::Client client(dir + "/kivo.sock");
  // The pid of the service that answers on the socket, and its mode.
  std::string mode;
  auto service_pid = [&]() -> pid_t {
    auto [ctx, cancel] = kivo::runtime::Context::WithTimeout(kivo::runtime::Context::Background(), 5s);
    auto in = client.Service(ctx);
    cancel();
    mode = in ? (*in).value("mode", "") : "";
    return in ? (*in)["pid"].get<pid_t>() : 0;
  };
  auto status = [&] {
    return HelperStatus();
  };
  Outcome started = RunProgram(KIVO_CLI_PATH, {"daemon", "start"}, true);
  ASSERT_EQ(started.code, 0) << started.err;
  const pid_t first = service_pid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(mode, "standalone");
  started_.push_back(first);
  pid_t helper = RunProgram(program_, {"--role", "helper", "--background"}, false).code;
  ASSERT_GT(helper, 0);
  EXPECT_EQ(ReadyStatus().value("service_pid", 0), first) << "the standalone service is reused";

  Outcome stopped = RunProgram(KIVO_CLI_PATH, {"daemon", "stop"}, true);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "✓ daemon stopped (pid " + std::to_string(first) + ", profile custom)\n");
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(first); }, 30s));
  // Supervision looks three more times (or a service comes back).
  nlohmann::json st = status();
  const int seen_at = st.value("supervision_ticks", 0);
  pid_t back = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        if ((back = service_pid()) > 0) started_.push_back(back);
        return back > 0 || ((st = status()).is_object() && st.value("supervision_ticks", 0) >= seen_at + 3);
      },
      60s))
      << st;
  EXPECT_EQ(back, 0) << "a service came back, mode " << mode;
  EXPECT_EQ(st["ready"], false) << st;
  EXPECT_EQ(st.value("service_pid", -1), 0) << st;
  EXPECT_EQ(st.value("stopped_by_user", false), true) << st;
  Outcome status_out = RunProgram(KIVO_CLI_PATH, {"daemon", "status"}, true);
  EXPECT_NE(status_out.out.find("status     stopped\n"), std::string::npos) << status_out.out;

  // Started again from the command line: the desktop takes it up.
  started = RunProgram(KIVO_CLI_PATH, {"daemon", "start"}, true);
  ASSERT_EQ(started.code, 0) << started.err;
  const pid_t second = service_pid();
  ASSERT_GT(second, 0);
  EXPECT_EQ(mode, "standalone");
  started_.push_back(second);
  EXPECT_EQ(started.out.substr(0, started.out.find('\n') + 1),
            "✓ daemon started (pid " + std::to_string(second) + ", profile custom)\n");
  EXPECT_EQ(ReadyStatus().value("service_pid", 0), second);
  EXPECT_FALSE(status().contains("stopped_by_user"));

  // The helper leaves the standalone service it reused; the command line
  // stops it, and nothing is left.
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper); }, 60s));
  EXPECT_TRUE(Running(second));
  stopped = RunProgram(KIVO_CLI_PATH, {"daemon", "stop"}, true);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(second); }, 30s));
}
#endif

// A helper that no launcher started (the main window or the update window
// started it) starts itself: in the background without a window, else with
// the main window.
TEST_F(KivoDesktopProcess, AHelperStartedOnItsOwnStartsItself) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  for (bool background : {true, false}) {
    std::vector<std::string> args{"--role", "helper"};
    if (background) args.push_back("--background");
    pid_t helper = RunProgram(program_, args, false).code;
    ASSERT_GT(helper, 0);
    pid_t service = ReadyStatus().value("service_pid", 0);
    EXPECT_GT(service, 0) << background;
    pid_t gui = 0;
    if (background) {
      EXPECT_EQ(Run({"--command", "probe", "--role", "gui"}).code, 1) << "no window in a background start";
    } else {
      EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return (gui = ProbePid("gui")) > 0; }, 60s));
    }
    EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
    EXPECT_TRUE(kivo::base::testing::WaitUntil(
        [&] { return !Running(helper) && !Running(service) && (gui == 0 || !Running(gui)); }, 60s))
        << background;
  }
}

// Whether `pid` holds a descriptor that is the pipe `link` ("pipe:[N]").
bool HoldsPipe(pid_t pid, const std::string& link) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec).string() == link) return true;
  }
  return false;
}

// The service dies while the helper waits for it to confirm the hand-over:
// the window's close fails, the helper says so and keeps the desktop (it
// starts the service again) instead of ending as if the service lived on.
TEST_F(KivoDesktopProcess, AFailedHandOverAtTheWindowsCloseIsShownAndTheHelperStays) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  WriteConfig("[desktop]\nmode = \"lightweight\"\n");
  ASSERT_EQ(Run({}).code, 0);
  pid_t helper = ProbePid("helper");
  pid_t gui = ProbePid("gui");
  pid_t service = ReadyStatus().value("service_pid", 0);
  ASSERT_GT(service, 0);
  std::error_code ec;
  std::string owner_pipe = fs::read_symlink("/proc/" + std::to_string(service) + "/fd/0", ec).string();
  ASSERT_TRUE(owner_pipe.starts_with("pipe:")) << owner_pipe;
  ASSERT_TRUE(HoldsPipe(helper, owner_pipe));
  // Held still, the service cannot confirm; the helper closes its end of
  // the owner pipe once it has asked for the hand-over.
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  EXPECT_EQ(Run({"--command", "close", "--role", "gui"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !HoldsPipe(helper, owner_pipe); }, 60s));
  ::kill(service, SIGKILL);
  nlohmann::json j;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        j = HelperStatus();
        return j.is_object() && j.value("gui_closed_error", "") != "";
      },
      60s));
  EXPECT_EQ(j.value("gui_closed_error", ""), "owned service exited before release confirmation") << j.dump();
  EXPECT_TRUE(Running(helper));
  EXPECT_NE(Slurp(profile_ + "/desktop-runtime/helper.log").find("gui-closed: owned service exited"),
            std::string::npos);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(gui); }, 60s));
  // Supervision brings a service back, since the desktop is still wanted.
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        auto s = HelperStatus();
        return s.is_object() && s.value("service_pid", 0) > 0 && s.value("service_pid", 0) != service;
      },
      60s));
  pid_t again = ReadyStatus().value("service_pid", 0);
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && !Running(again); }, 60s));
}

TEST_F(KivoDesktopProcess, LaunchAtLoginFollowsTheConfigurationAndRetries) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  env_.push_back({"KIVO_DESKTOP_PROFILE_KIND", "default"});
  WriteConfig("[desktop]\nlaunch_at_login = true\n");
  std::string entry = config_home_ + "/autostart/kivo-desktop.desktop";
  std::string record = profile_ + "/desktop-login.json";
  ASSERT_EQ(Run({}).code, 0);
  pid_t helper = ProbePid("helper");
  auto login_enabled = [&](bool want) {
    return kivo::base::testing::WaitUntil(
        [&] {
          auto j = HelperStatus();
          return j.is_object() && j["login_enabled"] == want && j["login_error"] == "";
        },
        60s);
  };
  EXPECT_TRUE(login_enabled(true));
  EXPECT_EQ(Slurp(record), "{\"requested\":true}");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(Slurp(entry).find("\nExec=\"" + fs::canonical(program_).string() + "\" --opened-at-login\n"), std::string::npos)
      << Slurp(entry);

  // The user removes the entry in the session's settings: a retry puts it
  // back, since it is forced.
  fs::remove(entry);
  EXPECT_EQ(Run({"--command", "retry-login", "--role", "helper"}).code, 0);
  EXPECT_TRUE(login_enabled(true));
  EXPECT_TRUE(fs::exists(entry));

  // Turned off in the configuration: the entry goes.
  WriteConfig("[desktop]\nlaunch_at_login = false\n");
  EXPECT_EQ(Run({"--command", "retry-login", "--role", "helper"}).code, 0);
  EXPECT_TRUE(login_enabled(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(Slurp(record), "{\"requested\":false}");

  // Turned on and off again with no command: the helper sees each change
  // of the file.
  WriteConfig("[desktop]\nlaunch_at_login = true\n");
  EXPECT_TRUE(login_enabled(true));
  EXPECT_TRUE(fs::exists(entry));
  WriteConfig("[desktop]\nlaunch_at_login = false\n");
  EXPECT_TRUE(login_enabled(false));
  EXPECT_FALSE(fs::exists(entry));

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper); }, 60s));

  // A profile of its own (KIVO_HOME set) may not start at login: refused,
  // reported, and nothing written.
  env_.clear();
  WriteConfig("[desktop]\nlaunch_at_login = true\n");
  ASSERT_EQ(Run({}).code, 0);
  helper = ProbePid("helper");
  nlohmann::json j;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        j = HelperStatus();
        return j.is_object() && j["login_error"] != "";
      },
      60s));
  EXPECT_EQ(j["login_error"], "登录启动设置未生效。请检查系统登录项权限。");
  EXPECT_EQ(j["login_enabled"], false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(Slurp(record), "{\"requested\":false}") << "the old request stays";
  EXPECT_NE(Slurp(profile_ + "/desktop-runtime/helper.log").find("login startup requires the default profile"),
            std::string::npos);
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper); }, 60s));
}

// The display is the service's clipboard; no window is shown.
TEST_F(KivoDesktopProcess, BackgroundStartsLeaveALightweightServiceStandalone) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  WriteConfig("[desktop]\nmode = \"lightweight\"\n");
  std::string sock = fs::canonical(profile_).string() + "/kivo.sock";
  for (const char* how : {"--background", "--opened-at-login"}) {
    Outcome o = Run({how});
    ASSERT_EQ(o.code, 0) << how << o.err;
    EXPECT_EQ(Run({"--command", "probe", "--role", "helper"}).code, 1) << how << ": no helper stays";
    kivo::api::Client client(sock);
    auto [ctx, cancel] = kivo::runtime::Context::WithTimeout(kivo::runtime::Context::Background(), 5s);
    auto instance = client.Service(ctx);
    cancel();
    ASSERT_TRUE(instance) << how << instance.error().Text();
    EXPECT_EQ((*instance)["mode"], "standalone") << how;
    pid_t service = (*instance)["pid"].get<pid_t>();
    started_.push_back(service);
    ::kill(service, SIGTERM);
    // The other process tests give a stopping service 60 s too: a stop
    // under a loaded machine's sanitizers has been seen to take over 30.
    EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(service); }, 60s))
        << how << ": still running\n" << StopReport(service);
  }
}

TEST_F(KivoDesktopProcess, OpenedAtLoginStartsInTheBackgroundWhenConfigured) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  WriteConfig("[desktop]\nstart_in_background = true\n");
  Outcome o = Run({"--opened-at-login"});
  ASSERT_EQ(o.code, 0) << o.err;
  pid_t helper = ProbePid("helper");
  ASSERT_GT(helper, 0);
  pid_t service = ReadyStatus().value("service_pid", 0);
  EXPECT_GT(service, 0);
  EXPECT_EQ(Run({"--command", "probe", "--role", "gui"}).code, 1) << "no window in the background";
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] { return !Running(helper) && (service == 0 || !Running(service)); }, 60s));
}

TEST_F(KivoDesktopProcess, AGuiOfAReplacedBuildIsRetiredAndReplaced) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  // A private install: the program and the service beside it.
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(KIVO_DESKTOP_PATH, bin / "kivo-desktop");
  fs::create_symlink(fs::canonical(fs::path(KIVO_DESKTOP_PATH).parent_path() / "kivod"), bin / "kivod");
  program_ = (bin / "kivo-desktop").string();
  // The window of the old build, on a profile still in setup (no service),
  // without the helper it starts (so that only the window is old).
  fs::remove(profile_ + "/cli-migration.json");
  pid_t old_gui = RunProgram(program_, {"--role", "gui"}, false).code;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return Run({"--command", "probe", "--role", "gui"}).code == 0; },
                                             60s));
  pid_t old_helper = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (old_helper = ProbePid("helper")) > 0; }, 60s));
  ASSERT_EQ(::kill(old_helper, SIGKILL), 0);
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(old_helper); }, 30s));
  // An update renames a new build over the program's path.
  fs::copy_file(KIVO_DESKTOP_PATH, bin / "kivo-desktop.new");
  std::ofstream(bin / "kivo-desktop.new", std::ios::app) << "new build";
  fs::rename(bin / "kivo-desktop.new", bin / "kivo-desktop");
  Outcome probe = Run({"--command", "probe", "--role", "gui"});
  EXPECT_EQ(probe.code, 1);
  EXPECT_EQ(probe.err, "kivo-desktop: desktop role belongs to a previous build: desktop IPC peer executable replaced\n");

  Outcome launch = Run({});
  ASSERT_EQ(launch.code, 0) << launch.err << "gui:\n"
                            << Slurp(profile_ + "/desktop-runtime/gui.log") << "helper:\n"
                            << Slurp(profile_ + "/desktop-runtime/helper.log");
  int status = 0;
  EXPECT_EQ(::waitpid(old_gui, &status, 0), old_gui) << "the old window's process ended";
  pid_t gui = ProbePid("gui");
  EXPECT_GT(gui, 0);
  EXPECT_NE(gui, old_gui);
  pid_t helper = ProbePid("helper");
  Outcome quit = Run({"--command", "quit", "--role", "helper"});
  EXPECT_EQ(quit.code, 0) << quit.err;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(helper) && !Running(gui); }, 60s));
}

// The whole road under openbox: a clip in a real kivod, an xev window with
// the focus, --quick-panel opens the panel over it, Enter puts the clip on
// the clipboard, hands the focus back and types Ctrl+V into xev.
TEST_F(KivoDesktopProcess, QuickPanelPastesIntoTheWindowThatHadTheFocus) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  const std::string dump = dir_ / "ui.jsonl";
  env_.emplace_back("KIVO_UI_DUMP", dump);
  for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xev", "/usr/bin/xclip"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  Outcome wm = RunProgram("/usr/bin/openbox", {"--sm-disable"}, false);
  Display* x = XOpenDisplay(display_.c_str());
  ASSERT_NE(x, nullptr);
  Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  auto active_window = [&]() -> unsigned long {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    unsigned long w = 0;
    if (XGetWindowProperty(x, DefaultRootWindow(x), active, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1) {
      w = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return w;
  };
  ASSERT_TRUE(
      kivo::base::testing::WaitUntil([&] { return XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", True) != 0; }, 30s));
  // A double tap of Ctrl opens the panel too (tried after the chord).
  WriteConfig("[desktop]\nquick_panel_double_tap = \"control\"\n");
  ASSERT_EQ(Run({}).code, 0);
  ReadyStatus();
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  kivo::api::SubmitInput in;
  in.request_id = "process-paste";
  in.local_only = true;
  const std::string text = "粘贴到 xev";
  in.snapshot = kivo::api::PlainTextSnapshot(text);
  auto sub = client.Submit(kivo::runtime::Context::Background(), in);
  ASSERT_TRUE(sub) << sub.error().Text();
  pid_t panel = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));

  // The target: xev, with the process id a real program sets on its window.
  std::string xev_out = dir_ / "xev.out";
  const pid_t xev = StartXev("paste-target", xev_out);
  // xev's top-level, found by its title; then activated as a pager would.
  unsigned long target = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        Window root, parent, *kids = nullptr;
        unsigned int n = 0;
        if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &kids, &n)) {
          for (unsigned int i = 0; i < n && !target; ++i) {
            // openbox frames the client: look one level down too.
            Window r2, p2, *inner = nullptr;
            unsigned int m = 0;
            std::vector<Window> candidates{kids[i]};
            if (XQueryTree(x, kids[i], &r2, &p2, &inner, &m)) {
              for (unsigned int k = 0; k < m; ++k) candidates.push_back(inner[k]);
              if (inner) XFree(inner);
            }
            for (Window w : candidates) {
              char* name = nullptr;
              if (XFetchName(x, w, &name) && name && std::string(name) == "paste-target") target = w;
              if (name) XFree(name);
            }
          }
          if (kids) XFree(kids);
        }
        return target != 0;
      },
      30s));
  auto activate = [&] {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    XSync(x, False);
  };
  activate();
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return active_window() == target; }, 30s));
  long pid = xev;
  XChangeProperty(x, target, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSync(x, False);

  // What a failed wait saw: each of the role's dumps and its keyed elements.
  auto seen = [&] {
    std::string out;
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("ui.jsonl.quick-panel-")) continue;
      out += f.path().filename().string() + ":";
      for (const Element& e : ReadDump(f.path())) {
        if (!e.key.empty() && out.size() < 8000) out += " " + e.key;
        if (!e.text.empty() && out.size() < 8000) out += " '" + e.text + "'";
      }
      out += "\n";
    }
    return out;
  };
  // One of the role's dumps shows `text`.
  auto shows = [&](const std::string& what) { return QuickPanelShows(what); };
  Outcome open = Run({"--quick-panel"});
  ASSERT_EQ(open.code, 0) << open.err;
  nlohmann::json st;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
        return st.is_object() && st["visible"] == true && st["focused"] == true;
      },
      30s))
      << st;
  // Enter acts on the rows the panel shows, so the test waits for them as a user would.
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return shows(text); }, 30s)) << seen();
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Return), True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Return), False, CurrentTime);
  XSync(x, False);
  // xev reports the Ctrl+V it was sent.
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        std::string got = Slurp(xev_out);
        return got.find("KeyPress event") != std::string::npos && got.find("(keysym 0x76, v)") != std::string::npos &&
               got.find("Control_L") != std::string::npos;
      },
      30s))
      << Slurp(xev_out) << "\npanel:\n"
      << Slurp(profile_ + "/desktop-runtime/quick-panel.log") << seen();
  EXPECT_EQ(active_window(), target) << "the focus went back";
  Outcome read = RunProgram("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, true);
  EXPECT_EQ(read.out, text);
  st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
  EXPECT_EQ(st["visible"], false);
  // The helper's Ctrl+Alt+V opens the panel over xev, and toggles it shut.
  auto chord = [&] {
    for (KeySym k : {XK_Control_L, XK_Alt_L, XK_v}) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
    for (KeySym k : {XK_v, XK_Alt_L, XK_Control_L}) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), False, CurrentTime);
    XSync(x, False);
  };
  auto visible = [&](bool want) {
    return kivo::base::testing::WaitUntil(
        [&] {
          st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
          return st.is_object() && st["visible"] == want;
        },
        30s);
  };
  chord();
  EXPECT_TRUE(visible(true)) << st;
  // The panel is a card: without a compositor its corners are cut by the
  // window's bounding shape, so its top row starts inside the corner.
  // The viewable window of the panel's process that is `width` wide (the
  // panel 380, the preview beside it 400).
  auto panel_window = [&](int width = 380) -> Window {
    Atom pid_atom = XInternAtom(x, "_NET_WM_PID", False);
    std::vector<Window> todo{DefaultRootWindow(x)};
    for (int depth = 0; depth < 3 && !todo.empty(); ++depth) {
      std::vector<Window> next;
      for (Window w : todo) {
        Window r, p, *kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(x, w, &r, &p, &kids, &n)) continue;
        for (unsigned int i = 0; i < n; ++i) {
          Atom type;
          int format;
          unsigned long count = 0, after;
          unsigned char* data = nullptr;
          XWindowAttributes a{};
          if (XGetWindowProperty(x, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                 &data) == Success &&
              data != nullptr && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == panel &&
              XGetWindowAttributes(x, kids[i], &a) && a.map_state == IsViewable && a.width == width) {
            XFree(data);
            Window found = kids[i];
            XFree(kids);
            return found;
          }
          if (data != nullptr) XFree(data);
          next.push_back(kids[i]);
        }
        if (kids != nullptr) XFree(kids);
      }
      todo = std::move(next);
    }
    return 0;
  };
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        Window w = panel_window();
        if (w == 0) return false;
        int count = 0, ordering = 0;
        XRectangle* r = XShapeGetRectangles(x, w, ShapeBounding, &count, &ordering);
        const bool rounded = r != nullptr && count > 1 && r[0].y == 0 && r[0].x > 0;
        if (r != nullptr) XFree(r);
        return rounded;
      },
      30s))
      << "the panel's corners are square";
  chord();
  EXPECT_TRUE(visible(false)) << st;

  // Two lone taps of Ctrl open the panel and two more close it. The
  // helper samples the keyboard every 20 ms: each state is held for
  // several samples, as a hand holds it.
  auto helper_status = HelperStatus();
  EXPECT_EQ(helper_status["shortcut"]["error"], "") << "the double tap is watched on X11";
  auto double_tap = [&] {
    for (int i = 0; i < 2; ++i) {
      for (bool down : {true, false}) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Control_L), down, CurrentTime);
        XSync(x, False);
        std::this_thread::sleep_for(100ms);
      }
    }
  };
  for (bool want : {true, false}) {
    bool reached = false;
    for (int round = 0; round < 5 && !reached; ++round) {
      double_tap();
      reached = kivo::base::testing::WaitUntil(
          [&] {
            st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
            return st.is_object() && st["visible"] == want;
          },
          5s);
    }
    EXPECT_TRUE(reached) << "a double tap for visible=" << want << ": " << st;
  }

  // Two rows marked with Space show as a queue beside the panel; a click
  // on its "merge and copy" puts the merged text on the clipboard, and the
  // click never took the keyboard from the panel, which gives it back.
  for (const std::string t : {"merge one", "merge two"}) {
    in.request_id = "process-" + t;
    in.snapshot["Parts"][0]["Data"] = kivo::encoding::Base64StdEncode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    ASSERT_TRUE(client.Submit(kivo::runtime::Context::Background(), in));
  }
  activate();
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return active_window() == target; }, 30s));
  chord();
  ASSERT_TRUE(visible(true)) << st;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
        return st.is_object() && st["focused"] == true;
      },
      30s));
  auto press = [&](std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) {
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, *k), False, CurrentTime);
    }
    XSync(x, False);
  };
  // The queue view's element `key`, from whichever of the role's dumps has it.
  auto queued = [&](const std::string& key) -> std::optional<Element> {
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("ui.jsonl.quick-panel-")) continue;
      for (const Element& e : ReadDump(f.path())) {
        if (e.key == key && e.w > 0) return e;
      }
    }
    return std::nullopt;
  };
  // Waits for the first frame with the new rows before marking.
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return shows("merge two"); }, 30s)) << seen();
  press({XK_space});
  press({XK_Down});
  press({XK_space});
  std::optional<Element> copy;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] { return (copy = queued("multi-merge-copy")).has_value() && queued("merge-preview").has_value(); }, 30s))
      << seen() << "panel:\n"
      << Slurp(profile_ + "/desktop-runtime/quick-panel.log");
  Window sat = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (sat = panel_window(400)) != 0; }, 30s));
  // The satellite grows or shrinks to the queue view as its texts arrive:
  // the button is where frames at the window's own height keep putting it.
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        XWindowAttributes wa{};
        const std::optional<Element> before = queued("multi-merge-copy");
        std::this_thread::sleep_for(300ms);
        const std::optional<Element> root = queued("quick-satellite");
        copy = queued("multi-merge-copy");
        return before && copy && root && before->y == copy->y && XGetWindowAttributes(x, sat, &wa) &&
               static_cast<int>(root->h) == wa.height;
      },
      30s))
      << seen();
  int sx = 0, sy = 0;
  Window child;
  XTranslateCoordinates(x, sat, DefaultRootWindow(x), 0, 0, &sx, &sy, &child);
  XTestFakeMotionEvent(x, -1, sx + static_cast<int>(copy->x + copy->w / 2),
                       sy + static_cast<int>(copy->y + copy->h / 2), CurrentTime);
  XSync(x, False);
  std::this_thread::sleep_for(100ms);  // the hover frame, as a hand would
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  std::string merged;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        merged = RunProgram("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, true).out;
        return merged == "merge two\nmerge one";
      },
      30s))
      << merged << "\npanel:\n"
      << Slurp(profile_ + "/desktop-runtime/quick-panel.log");
  EXPECT_TRUE(visible(false)) << st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return active_window() == target; }, 30s)) << "the focus went back";

  auto type = [&](const std::string& word) {
    for (char c : word) press({static_cast<KeySym>(c)});
  };
  auto open_focused = [&] {
    chord();
    return visible(true) && kivo::base::testing::WaitUntil(
                                [&] {
                                  st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out,
                                                             nullptr, false);
                                  return st.is_object() && st["focused"] == true;
                                },
                                30s);
  };
  // Typing narrows the rows; Escape first clears what was typed (every
  // row shows again, the panel stays), then closes the panel, which gives
  // the focus back.
  // The history holds the first text, the two merged ones and their
  // merge; "one" is in the last two. Each row shown carries its Ctrl+N.
  auto rows = [&] {
    int n = 0;
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("ui.jsonl.quick-panel-")) continue;
      for (const Element& e : ReadDump(f.path())) {
        n += e.text.size() == 6 && e.text.starts_with("Ctrl+") && e.text[5] >= '1' && e.text[5] <= '9';
      }
    }
    return n;
  };
  ASSERT_TRUE(open_focused()) << st;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return rows() == 4; }, 30s)) << seen();
  type("one");
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return rows() == 2; }, 30s)) << seen();
  press({XK_Escape});
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return rows() == 4; }, 30s)) << seen();
  st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
  EXPECT_EQ(st["visible"], true) << "the first Escape only cleared the query";
  press({XK_Escape});
  EXPECT_TRUE(visible(false)) << st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return active_window() == target; }, 30s)) << "the focus went back";
  EXPECT_EQ(RunProgram("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, true).out, merged) << "Escape copies nothing";

  // Ctrl+C right after typing copies the one row the words leave (the
  // search runs at once, not on the rows shown before) and closes the
  // panel. The next open comes back with that query and its rows, the
  // caret at its end: three Backspaces empty it again.
  auto field = [&]() -> std::optional<std::string> {
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("ui.jsonl.quick-panel-")) continue;
      for (const Element& e : ReadDump(f.path())) {
        if (e.key == "search" && e.w > 0) return e.value;
      }
    }
    return std::nullopt;
  };
  ASSERT_TRUE(open_focused()) << st;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return rows() == 4; }, 30s)) << seen();
  type("xev");
  press({XK_Control_L, XK_c});
  std::string copied;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        copied = RunProgram("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, true).out;
        return copied == text;
      },
      30s))
      << copied << "\npanel:\n"
      << Slurp(profile_ + "/desktop-runtime/quick-panel.log") << seen();
  EXPECT_TRUE(visible(false)) << st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return active_window() == target; }, 30s)) << "the focus went back";
  ASSERT_TRUE(open_focused()) << st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return rows() == 1 && field() == "xev"; }, 30s))
      << field().value_or("<no field>") << "\n"
      << seen();
  for (int i = 0; i < 3; ++i) press({XK_BackSpace});
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return rows() == 4 && field() == ""; }, 30s))
      << field().value_or("<no field>") << "\n"
      << seen();

  // Tab walks the type filter, named beside the field: text keeps every
  // row, rich text has none, and four more steps (images, files, folders)
  // come back to all.
  auto named = [&](const std::string& what) {
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("ui.jsonl.quick-panel-")) continue;
      for (const Element& e : ReadDump(f.path())) {
        if (e.text == what) return true;
      }
    }
    return false;
  };
  press({XK_Tab});
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return named("文本") && rows() == 4; }, 30s)) << seen();
  press({XK_Tab});
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return named("富文本") && rows() == 0; }, 30s)) << seen();
  for (int i = 0; i < 4; ++i) press({XK_Tab});
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return named("全部") && rows() == 4; }, 30s)) << seen();

  // Ctrl+= makes the window a tenth larger, and the next open keeps it;
  // Ctrl+- takes it back.
  press({XK_Control_L, XK_equal});
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return panel_window(418) != 0; }, 30s)) << "not 418 px wide";
  press({XK_Escape});
  EXPECT_TRUE(visible(false)) << st;
  ASSERT_TRUE(open_focused()) << st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return panel_window(418) != 0; }, 30s)) << "the zoom carried over";
  press({XK_Control_L, XK_minus});
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return panel_window(380) != 0; }, 30s)) << "not 380 px wide";

  // A click outside the panel, on xev, dismisses it; xev keeps the focus
  // the click gave it. xev is made large enough to have a place beside
  // the panel.
  XMoveResizeWindow(x, target, 0, 0, 900, 700);
  XSync(x, False);
  auto rect_of = [&](Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(x, w, &a);
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &rx, &ry, &child);
    return XRectangle{static_cast<short>(rx), static_cast<short>(ry), static_cast<unsigned short>(a.width),
                      static_cast<unsigned short>(a.height)};
  };
  auto inside = [](const XRectangle& r, int px, int py) {
    return px >= r.x && py >= r.y && px < r.x + r.width && py < r.y + r.height;
  };
  std::optional<std::pair<int, int>> spot;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        const XRectangle xr = rect_of(target), pr = rect_of(panel_window());
        spot.reset();
        for (auto [fx, fy] : {std::pair{0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}, {0.9, 0.9}}) {
          const int px = xr.x + static_cast<int>(xr.width * fx), py = xr.y + static_cast<int>(xr.height * fy);
          if (!spot && xr.width >= 600 && !inside(pr, px, py)) spot = {px, py};
        }
        return spot.has_value();
      },
      30s))
      << "no place on xev beside the panel";
  XTestFakeMotionEvent(x, -1, spot->first, spot->second, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  EXPECT_TRUE(visible(false)) << st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return active_window() == target; }, 30s)) << "xev has the focus";

  // A window of the program itself is no target (here xev claims the
  // helper's process): the panel opens over it as a copier (its footer and
  // Ctrl+C say so) and Ctrl+C still copies. (A window that names no
  // process at all is a target: QuickPanelPastesIntoAWindowThatNamesNoProcess.)
  long helper_pid = ProbePid("helper");
  ASSERT_GT(helper_pid, 0);
  XChangeProperty(x, target, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&helper_pid), 1);
  XSync(x, False);
  ASSERT_TRUE(open_focused()) << st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return shows("复制到剪贴板") && named("Ctrl+C"); }, 30s))
      << seen();
  EXPECT_FALSE(shows("粘贴到原应用"));
  type("two");
  press({XK_Control_L, XK_c});
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        copied = RunProgram("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, true).out;
        return copied == merged;
      },
      30s))
      << copied << "\npanel:\n"
      << Slurp(profile_ + "/desktop-runtime/quick-panel.log") << seen();
  EXPECT_TRUE(visible(false)) << st;
  XCloseDisplay(x);
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  ::kill(xev, SIGTERM);
  ::kill(wm.code, SIGTERM);
}

// Each opening of the panel is measured and its samples reach the service.
// With the user's telemetry on and the service's local log at debug (asked
// for through its API), the log holds the open's stages, its milestones,
// its result and the session's end; every duration is taken between two
// readings of the processes' monotonic clock from the launcher's trigger
// on, so none is longer than the test saw the open (or the session) last.
// xev names no process on its window, nor do the programs of an
// SSH-forwarded session. With only the helper running (no main window),
// the launcher's panel and the helper's chord both paste into it.
TEST_F(KivoDesktopProcess, QuickPanelPastesIntoAWindowThatNamesNoProcess) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  env_.emplace_back("KIVO_UI_DUMP", dir_ / "ui.jsonl");
  for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xev"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  RunProgram("/usr/bin/openbox", {"--sm-disable"}, false);
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_.c_str()), XCloseDisplay);
  Display* x = display.get();
  ASSERT_NE(x, nullptr);
  ASSERT_TRUE(
      kivo::base::testing::WaitUntil([&] { return XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", True) != 0; }, 30s));
  const Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False), pid_atom = XInternAtom(x, "_NET_WM_PID", False);
  auto cardinal = [&](Window w, Atom a) -> std::optional<unsigned long> {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::optional<unsigned long> v;
    if (XGetWindowProperty(x, w, a, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data && n == 1) {
      v = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return v;
  };
  ASSERT_EQ(Run({"--background"}).code, 0);
  ReadyStatus();
  EXPECT_EQ(ProbePid("gui"), 0) << "no main window";
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  kivo::api::SubmitInput in;
  in.request_id = "process-paste-no-pid";
  in.local_only = true;
  const std::string text = "无进程号的窗口";
  in.snapshot = kivo::api::PlainTextSnapshot(text);
  auto sub = client.Submit(kivo::runtime::Context::Background(), in);
  ASSERT_TRUE(sub) << sub.error().Text();

  std::string xev_out = dir_ / "xev.out";
  const pid_t xev = StartXev("no-pid-target", xev_out);
  // xev's window once openbox made it the active one.
  unsigned long target = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        auto w = cardinal(DefaultRootWindow(x), active);
        char* name = nullptr;
        bool found = w && *w && XFetchName(x, static_cast<Window>(*w), &name) && name &&
                     std::string(name) == "no-pid-target";
        if (name) XFree(name);
        if (found) target = *w;
        return found;
      },
      30s));
  ASSERT_FALSE(cardinal(target, pid_atom).has_value()) << "xev names its process after all";

  // Ctrl+V presses xev reported.
  auto pastes = [&] {
    const std::string got = Slurp(xev_out);
    size_t n = 0;
    for (size_t at = got.find("KeyPress event"); at != std::string::npos; at = got.find("KeyPress event", at + 1)) {
      const size_t end = got.find("\n\n", at);
      const std::string event = got.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (event.find("(keysym 0x76, v)") != std::string::npos && event.find("state 0x4") != std::string::npos) ++n;
    }
    return n;
  };
  nlohmann::json st;
  auto panel = [&](bool visible) {
    return kivo::base::testing::WaitUntil(
        [&] {
          st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
          return st.is_object() && st["visible"] == visible && (!visible || st["focused"] == true);
        },
        60s);
  };
  auto press = [&](std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, *it), False, CurrentTime);
    }
    XSync(x, False);
  };
  auto paste_from_open_panel = [&](size_t want) {
    ASSERT_TRUE(panel(true)) << st;
    ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return QuickPanelShows(text); }, 30s));
    EXPECT_FALSE(QuickPanelShows("未找到原应用。请从其他应用使用全局快捷键打开面板。"));
    press({XK_Return});
    EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return pastes() == want; }, 30s))
        << Slurp(xev_out) << "\npanel:\n"
        << Slurp(profile_ + "/desktop-runtime/quick-panel.log");
    EXPECT_EQ(cardinal(DefaultRootWindow(x), active), target) << "the focus went back";
    EXPECT_TRUE(panel(false)) << st;
  };
  Outcome open = Run({"--quick-panel"});
  ASSERT_EQ(open.code, 0) << open.err;
  ASSERT_NO_FATAL_FAILURE(paste_from_open_panel(1));
  press({XK_Control_L, XK_Alt_L, XK_v});
  ASSERT_NO_FATAL_FAILURE(paste_from_open_panel(2));
  ::kill(xev, SIGTERM);
}

TEST_F(KivoDesktopProcess, QuickPanelOpenSamplesReachTheServiceTimedFromTheTrigger) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
  env_.emplace_back("KIVO_UI_DUMP", dir_ / "ui.jsonl");
  const OpenboxDisplay openbox = StartOpenbox();
  Display* x = openbox.x.get();
  ASSERT_NE(x, nullptr) << "no display connection, or openbox did not take the display";
  // The export goes nowhere (the discard port, and no network here): the
  // samples are kept by the service all the same.
  WriteConfig("[telemetry]\nenabled = true\nendpoint = \"https://127.0.0.1:9/i\"\n[telemetry.metrics]\nenabled = true\n");
  ASSERT_EQ(Run({"--background"}).code, 0);
  ReadyStatus();
  const std::string sock = fs::canonical(profile_).string() + "/kivo.sock";
  Reply debug = Call(sock, "PUT", "/v1/diagnostics/log-level",
                     R"({"target":"local","level":"debug","duration_seconds":600})");
  ASSERT_EQ(debug.status, 200) << debug.raw;
  kivo::api::Client client(sock);
  const std::string text = "measured open";
  ASSERT_TRUE(SubmitText(client, "process-telemetry", text));
  pid_t panel = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));

  // The service's lines of the panel's samples: the sample's members
  // beside the line's time and level.
  auto samples = [&] { return kivo::kivod::testing::LocalLogLines(profile_, "desktop.quick_panel"); };
  auto of = [&](const std::string& event) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& s : samples()) {
      if (s.value("event", "") == event) out.push_back(s);
    }
    return out;
  };
  nlohmann::json st;
  auto status = [&] {
    st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
    return st.is_object() ? st : nlohmann::json::object();
  };
  const auto opened = std::chrono::steady_clock::now();
  Outcome open = Run({"--quick-panel"});
  ASSERT_EQ(open.code, 0) << open.err;
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] { return status()["visible"] == true && status()["focused"] == true && QuickPanelShows(text); }, 30s))
      << st;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return !of("open_attempt").empty(); }, 30s))
      << ::testing::PrintToString(samples()) << Slurp(profile_ + "/desktop-runtime/quick-panel.log");
  const double open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
  const std::vector<nlohmann::ordered_json> attempt = of("open_attempt");
  ASSERT_EQ(attempt.size(), 1u) << ::testing::PrintToString(samples());
  EXPECT_EQ(attempt[0]["result"], "succeeded");
  EXPECT_EQ(attempt[0]["code"], "none");
  EXPECT_EQ(attempt[0]["trigger"], "cli");
  EXPECT_EQ(attempt[0]["warmth"], "warm") << "the role was started ahead";
  EXPECT_EQ(attempt[0]["action"], "open");
  // The three milestones, each counted from the launcher's trigger: more
  // than nothing (the capture and the request came first), never more
  // than the whole open the test saw.
  std::vector<std::string> milestones;
  for (const auto& m : of("open_duration")) {
    milestones.push_back(m.value("milestone", ""));
    EXPECT_EQ(m["trigger"], "cli");
    EXPECT_GT(m.value("duration_ms", -1), 0) << m;
    EXPECT_LE(m.value("duration_ms", 1 << 30), open_ms) << m;
  }
  std::sort(milestones.begin(), milestones.end());
  EXPECT_EQ(milestones, (std::vector<std::string>{"first_frame", "history_ready", "input_ready"}));
  std::vector<std::string> stages;
  for (const auto& s : of("open_stage")) {
    stages.push_back(s.value("stage", ""));
    EXPECT_GE(s.value("duration_ms", -1), 0) << s;
    EXPECT_LE(s.value("duration_ms", 1 << 30), open_ms) << s;
  }
  for (const char* stage : {"target_capture", "main_dispatch", "placement", "window_create", "first_frame"}) {
    EXPECT_EQ(std::count(stages.begin(), stages.end(), stage), 1) << stage << " in "
                                                                 << ::testing::PrintToString(stages);
  }
  EXPECT_TRUE(of("session").empty()) << "the session is still open";

  // Escape ends the session: one more sample, no longer than the session.
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Escape), True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Escape), False, CurrentTime);
  XSync(x, False);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return status()["visible"] == false; }, 30s)) << st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !of("session").empty(); }, 30s))
      << ::testing::PrintToString(samples());
  const double session_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
  const std::vector<nlohmann::ordered_json> session = of("session");
  ASSERT_EQ(session.size(), 1u) << ::testing::PrintToString(samples());
  EXPECT_EQ(session[0]["outcome"], "dismissed_escape");
  EXPECT_EQ(session[0]["used_search"], false);
  EXPECT_EQ(session[0]["used_filter"], false);
  EXPECT_GT(session[0].value("duration_ms", -1), 0);
  EXPECT_LE(session[0].value("duration_ms", 1 << 30), session_ms);
  EXPECT_EQ(of("open_attempt").size(), 1u) << "the finished open is not concluded again";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(panel); }, 60s));
  ::kill(openbox.wm, SIGTERM);
}

// A file copied on this machine and then a text that is one web link, in
// a real kivod's history: Ctrl+O on the link's row opens it with the
// desktop's opener (a stand-in first on the path); on the file's row it
// asks the session's file manager (a stand-in on a private bus) to show
// the file, by its URI.
TEST_F(KivoDesktopProcess, QuickPanelCtrlOOpensALinkTextAndShowsAFileRowInTheFileManager) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb on this machine";
  if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
  kivo::displaytest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.reason();
  kivo::cue::testing::FakeFileManager files(bus.address());
  ASSERT_TRUE(files.ok());
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  env_.emplace_back("NO_AT_BRIDGE", "1");  // no accessibility bus started on it
  env_.emplace_back("KIVO_UI_DUMP", dir_ / "ui.jsonl");
  const std::string opened = FakeOpener(dir_.path(), env_);
  const OpenboxDisplay openbox = StartOpenbox();
  Display* x = openbox.x.get();
  ASSERT_NE(x, nullptr) << "no display connection, or openbox did not take the display";
  ASSERT_EQ(Run({"--background"}).code, 0);
  ReadyStatus();
  const std::string report = fs::canonical(dir_.path()).string() + "/quarterly report.txt";
  std::ofstream(report) << "numbers";
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  kivo::api::SubmitInput in;
  in.request_id = "process-reveal";
  in.local_only = true;
  in.snapshot = {{"Files", nlohmann::json::array({{{"Name", "quarterly report.txt"}, {"Path", report}, {"Size", 7}}})}};
  auto sub = client.Submit(kivo::runtime::Context::Background(), in);
  ASSERT_TRUE(sub) << sub.error().Text();
  const std::string link = "https://example.com/ctrl-o";
  in.request_id = "process-link";
  in.snapshot = kivo::api::PlainTextSnapshot(link);
  sub = client.Submit(kivo::runtime::Context::Background(), in);
  ASSERT_TRUE(sub) << sub.error().Text();
  pid_t panel = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  nlohmann::json st;
  ASSERT_EQ(Run({"--quick-panel"}).code, 0);
  ASSERT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
        return st.is_object() && st["visible"] == true && st["focused"] == true &&
               QuickPanelShows(link);  // the pointed row's preview
      },
      30s))
      << st << Slurp(profile_ + "/desktop-runtime/quick-panel.log");
  EXPECT_TRUE(files.calls().empty());
  auto ctrlO = [&] {
    for (KeySym k : {XK_Control_L, XK_o}) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
    for (KeySym k : {XK_o, XK_Control_L}) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), False, CurrentTime);
    XSync(x, False);
  };
  // The newest row, the link, is the pointed one: the opener gets it as
  // its one argument, and the file manager is not asked.
  ctrlO();
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return Slurp(opened) == "1\n" + link + "\n"; }, 30s))
      << Slurp(opened) << Slurp(profile_ + "/desktop-runtime/quick-panel.log");
  EXPECT_TRUE(files.calls().empty());
  // Then the file's row, below it (in the panel opened again should the
  // first Ctrl+O have sent it away).
  auto panelFocused = [&] {
    st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
    return st.is_object() && st["visible"] == true && st["focused"] == true;
  };
  if (!kivo::base::testing::WaitUntil(panelFocused, 5s)) {
    ASSERT_EQ(Run({"--quick-panel"}).code, 0);
  }
  ASSERT_TRUE(kivo::base::testing::WaitUntil(panelFocused, 30s)) << st;
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Down), True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Down), False, CurrentTime);
  XSync(x, False);
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return QuickPanelShows("quarterly report.txt"); }, 30s));
  ctrlO();
  const std::string uri = "file://" + fs::canonical(dir_.path()).string() + "/quarterly%20report.txt";
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !files.calls().empty(); }, 30s))
      << Slurp(profile_ + "/desktop-runtime/quick-panel.log");
  EXPECT_EQ(files.calls(), (std::vector<std::vector<std::string>>{{uri}}));
  EXPECT_FALSE(QuickPanelShows("文件不在本机磁盘上，无法在文件夹中显示。"));
  EXPECT_FALSE(QuickPanelShows("无法打开文件夹。"));
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(panel); }, 60s));
  ::kill(openbox.wm, SIGTERM);
}

// On a Wayland session, a private headless sway: the launcher opens the
// panel as the compositor's key binding would run it, the panel takes the
// keyboard from wev (the user's program) and draws as sway's client (no X
// server at all); sway lists the virtual keyboard, so the panel offers to
// paste into the program that had the keyboard, and Enter does. sway has
// no input devices here: the test's own virtual keyboard stands for the
// user's.
TEST_F(KivoDesktopProcess, OnHeadlessSwayThePanelTakesTheKeyboardAndPastesIntoTheProgramThatHadIt) {
  kivo::displaytest::Sway sway;
  if (!sway.reason().empty()) GTEST_SKIP() << sway.reason();
  if (!kivo::displaytest::HaveProgram("wev") || !kivo::displaytest::HaveProgram("stdbuf")) {
    GTEST_SKIP() << "wev or stdbuf is not installed";
  }
  const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + std::getenv("WAYLAND_DISPLAY");
  auto kconn = kivo::waylandwire::Conn::Dial(socket);
  ASSERT_TRUE(kconn);
  // The system's keymap: the user's Enter is on it (the built-in one holds
  // only what a paste types).
  auto keymap = kivo::quickpanel::LoadSystemXkbKeymap();
  if (!keymap) GTEST_SKIP() << "libxkbcommon gives no keymap here";
  auto keyboard = kivo::quickpanel::VirtualKeyboard::Create(**kconn, *keymap);
  ASSERT_TRUE(keyboard) << keyboard.error().Text();
  (*kconn)->SetDeadline(std::nullopt);
  const std::string dump = dir_ / "ui.jsonl";
  // sway names its command socket to the programs it starts; the helper
  // knows its compositor by it.
  env_ = {{"WAYLAND_DISPLAY", socket},
          {"GDK_BACKEND", "wayland"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"SWAYSOCK", dir_ / "sway-ipc.sock"},
          {"KIVO_UI_DUMP", dump}};
  // In the background: no main window to take the keyboard from wev.
  Outcome launch = Run({"--background"});
  ASSERT_EQ(launch.code, 0) << launch.err;
  ReadyStatus();
  // The helper keeps sway's key-binding file: the panel's chord runs the
  // launcher on this profile; private to the user.
  const std::string binds = config_home_ + "/kivo/sway-binds.conf";
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        const std::string t = Slurp(binds);
        const size_t at = t.find("bindsym Control+Mod1+v exec ");
        return at != std::string::npos && t.find("KIVO_HOME=" + profile_, at) != std::string::npos &&
               t.find(" --quick-panel\n", at) != std::string::npos;
      },
      30s))
      << Slurp(binds);
  struct stat bst {};
  EXPECT_EQ(::stat(binds.c_str(), &bst), 0);
  EXPECT_EQ(bst.st_mode & 0777, 0600u);
  const std::string wev_out = dir_ / "wev.txt";
  const int wfd = ::open(wev_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(wfd, 0);
  const pid_t wev = kivo::displaytest::Spawn({"stdbuf", "-oL", "wev"}, -1, wfd);
  ::close(wfd);
  // wev outlives its compositor: ended here on every way out.
  const kivo::displaytest::Reaped reap{wev};
  ASSERT_GT(wev, 0);
  // wev's lines from `from` on.
  auto wev_said = [&](size_t from = 0) {
    const std::string t = Slurp(wev_out);
    return from < t.size() ? t.substr(from) : std::string();
  };
  // The user's program, started last: sway gives it the keyboard.
  ASSERT_TRUE(
      kivo::base::testing::WaitUntil([&] { return wev_said().find("wl_keyboard] enter") != std::string::npos; }, 20s))
      << wev_said();

  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const std::string text = "在 sway 上复制";
  ASSERT_TRUE(SubmitText(client, "process-sway", text));
  pid_t panel = 0;
  ASSERT_TRUE(kivo::base::testing::WaitUntil([&] { return (panel = ProbePid("quick-panel")) > 0; }, 60s));
  auto shows = [&](const std::string& what) { return QuickPanelShows(what); };
  const std::string log = profile_ + "/desktop-runtime/quick-panel.log";
  const size_t before_open = wev_said().size();
  Outcome open = Run({"--quick-panel"});
  ASSERT_EQ(open.code, 0) << open.err;
  nlohmann::json st;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
        return st.is_object() && st["visible"] == true && st["focused"] == true;
      },
      30s))
      << st << "\n"
      << Slurp(log);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return shows(text); }, 30s)) << Slurp(log);
  // What the panel's dumps hold, for a failure's message.
  auto seen = [&] {
    std::string out;
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("ui.jsonl.quick-panel-")) continue;
      out += f.path().filename().string() + ":";
      for (const Element& e : ReadDump(f.path())) {
        if (!e.text.empty() && out.size() < 4000) out += " '" + e.text + "'";
      }
      out += "\n";
    }
    return out;
  };
  // A paste road: the footer names the program the paste goes to.
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return shows("粘贴到原应用"); }, 30s)) << seen() << "\n"
                                                                                           << Slurp(log);
  EXPECT_FALSE(shows("复制到剪贴板")) << "not the copy-only footer";
  EXPECT_NE(wev_said(before_open).find("wl_keyboard] leave"), std::string::npos) << "the panel took the keyboard\n"
                                                                                 << wev_said();

  // Left alone, the panel keeps the keyboard: the preview of the pointed
  // item comes beside it (a window of the role without the search field
  // draws the text) and nothing it maps may read as the user going
  // elsewhere.
  auto preview_shows = [&](const std::string& what) {
    for (const auto& f : fs::directory_iterator(dir_.path())) {
      if (!f.path().filename().string().starts_with("ui.jsonl.quick-panel-")) continue;
      const std::vector<Element> dump = ReadDump(f.path());
      const bool panel = std::any_of(dump.begin(), dump.end(), [](const Element& e) { return e.key == "search"; });
      const bool shown =
          std::any_of(dump.begin(), dump.end(), [&](const Element& e) { return e.text.find(what) != std::string::npos; });
      if (!panel && shown) return true;
    }
    return false;
  };
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return preview_shows(text); }, 30s)) << seen();
  std::this_thread::sleep_for(1s);
  st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
  EXPECT_EQ(st["visible"], true) << st << "\n" << Slurp(log);
  // Enter on the user's keyboard pastes: the panel goes, wev has the
  // keyboard again and gets Ctrl+V from the panel's own keyboard.
  const size_t before_enter = wev_said().size();
  const auto ms = [] {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  constexpr uint32_t kEnter = 28;  // the Linux event code of Return
  ASSERT_TRUE(keyboard->Key(ms(), kEnter, true));
  ASSERT_TRUE(keyboard->Key(ms() + 20, kEnter, false));
  ASSERT_TRUE(keyboard->Roundtrip());
  std::string typed;
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        typed = wev_said(before_enter);
        const size_t back = typed.find("wl_keyboard] enter");
        const size_t ctrl = typed.find("sym: Control_L", back == std::string::npos ? 0 : back);
        return back != std::string::npos && ctrl != std::string::npos && typed.find("sym: v", ctrl) != std::string::npos;
      },
      30s))
      << typed << "\n"
      << Slurp(log);
  EXPECT_TRUE(kivo::base::testing::WaitUntil(
      [&] {
        st = nlohmann::json::parse(Run({"--command", "status", "--role", "quick-panel"}).out, nullptr, false);
        return st.is_object() && st["visible"] == false;
      },
      30s))
      << st;

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}).code, 0);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return !Running(panel); }, 60s));
}

}  // namespace
