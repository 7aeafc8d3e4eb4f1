// desktopservices_bench: the tray and desktop services' hot steps, one
// JSON object a line:
//
//   icon_render_glyph      the glyph drawn and encoded (goal <= 3 ms)
//   icon_render_cat        a 64 x 64 picture decoded, scaled, encoded (<= 3 ms)
//   icon_png_floor         the floor: encoding a 22 x 22 canvas alone
//   tray_pending_update    a new pending summary through the controller to
//                          the menu and tooltip handed to the tray
//   tray_pending_on_bus    the same through the tray on a private session bus
//                          until a panel's connection has the menu's
//                          LayoutUpdated and the item's NewToolTip (goal
//                          <= 50 ms)
//   feed_parse_1mib        a 1 MiB announcements feed parsed (goal <= 15 ms)
//   feed_json_floor        the floor: the same document only decoded as JSON
//   cli_install            kivo and kivlet linked, recorded (goal <= 10 ms)
//   cli_remove             and removed again (goal <= 10 ms)
//   shortcut_press         a chord pressed through XTEST on a private Xvfb
//                          until its action runs in the helper's shortcuts
//                          (goal <= 5 ms)
//   shortcut_x_roundtrip   the floor: one request's round trip to that server
//   shortcut_reapply       X requests sent when the same settings are applied
//                          again (goal 0)
//   prepare_update         "prepare-update" asked of a running helper (a
//                          build that trusts the test key, installed in a
//                          folder of its own) until the helper and the
//                          service it started are both gone (goal <= 3 s)
//   prepare_update_reply   the same until the command's reply
//   prepare_update_floor   the floor: that profile's kivod started alone and
//                          stopped by SIGTERM until it exits
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/helper_shortcuts.h"
#include "app/desktop/cmd/kivo-desktop/tray_menu.h"
#include "app/desktop/internal/announcements/announcements.h"
#include "app/desktop/internal/cliinstall/cliinstall.h"
#include "app/desktop/internal/trayicon/trayicon.h"
#include "app/desktop/internal/uigtk/bus_tray.h"
#include "internal/displaytest/session_bus_testutil_test.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/keysym.h>
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"
#undef Status

namespace {

// The helper's shortcuts on a private X server, pressed as a keyboard
// would press them. Without Xvfb or XTEST the lines are left out.
void ShortcutBench(int reps) {
  using namespace kivo;
  // Declared first so that it is destroyed last: the shortcuts and the connection below both talk
  // to this server.
  desktop::processtest::PrivateXvfb server;
  if (!server.Start("640x480x24")) return;
  const std::string display = server.display();
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // This connection plays the keyboard. Key events are injected through it, while the shortcuts
  // under test are driven separately through HelperShortcuts.
  Display* x = desktop::processtest::OpenXTest(display);
  if (x == nullptr) return;

  desktop::HelperShortcuts keys;
  keys.Start(true);
  // The zero time point means "the action has not run yet". The handler stamps the time itself, so
  // the measured end is the moment the action runs and not the moment the loop below notices it.
  std::chrono::steady_clock::time_point ran{};
  const desktop::GlobalShortcuts::Handlers handlers{
      {"global.showMainWindow", [&] { ran = std::chrono::steady_clock::now(); }},
      {"global.showFavoritePanel", [] {}},
  };
  localconfig::Desktop settings;
  settings.quick_panel_shortcut = "Ctrl+Alt+V";
  // The chord that gets pressed. The binding after it has two steps, so the applied settings hold
  // more than single chords when they are applied again at the end.
  settings.shortcuts.Set("global.showMainWindow", {"ctrl+alt+m"});
  settings.shortcuts.Set("global.showFavoritePanel", {"ctrl+alt+k ctrl+c"});
  if (!keys.Apply(false, handlers, settings).error.empty()) return;
  // XTEST takes keycodes, not keysyms, so the keys are looked up once in this server's own
  // keyboard mapping, outside the timed part.
  const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L), alt = XKeysymToKeycode(x, XK_Alt_L),
                m = XKeysymToKeycode(x, XK_m);
  std::vector<double> press_ms;
  for (int i = 0; i < reps; ++i) {
    // Back to "not yet" before the keys go down; otherwise the stamp of the previous round would
    // end the wait at once.
    ran = {};
    auto t0 = std::chrono::steady_clock::now();
    // The modifiers go down before the letter, so that ctrl and alt are already held when the
    // server sees m.
    XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(x, alt, True, CurrentTime);
    XTestFakeKeyEvent(x, m, True, CurrentTime);
    // Xlib buffers requests. Without the flush the presses could stay in this process while the
    // loop below waits for them.
    XFlush(x);
    auto limit = t0 + std::chrono::seconds(5);
    while (ran == std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() < limit) {
      // A non-blocking iteration, so the loop spins instead of sleeping and no wake-up delay is
      // added to the few milliseconds being measured. The five second limit ends the wait if the
      // action never runs.
      g_main_context_iteration(nullptr, FALSE);
    }
    // One missed press gives up the whole group: no shortcut line is printed from a partial set of
    // samples.
    if (ran == std::chrono::steady_clock::time_point{}) return;
    press_ms.push_back(std::chrono::duration<double, std::milli>(ran - t0).count());
    // Released in the reverse order of the presses. Keys still held would make the next round's
    // press something other than a fresh chord.
    XTestFakeKeyEvent(x, m, False, CurrentTime);
    XTestFakeKeyEvent(x, alt, False, CurrentTime);
    XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
    // Waits until the server has handled the releases. The loop after it then drains what is
    // already pending here, so that this work is not counted in the next round's time.
    XSync(x, False);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  benchstat::PrintLatency("shortcut_press", reps, benchstat::Summarize(press_ms));
  benchstat::PrintLatency("shortcut_x_roundtrip", reps, benchstat::Measure(reps, [&] { XSync(x, False); }));
  // The count is read around a second Apply with the same handlers and settings, so the difference
  // is what that call alone sent. With 40 requests before and 40 after, the line reports 0.
  const uint64_t before = keys.RequestsSent();
  (void)keys.Apply(false, handlers, settings);
  benchstat::PrintValue("shortcut_reapply", 1, "x_requests", static_cast<double>(keys.RequestsSent() - before), 0);
  keys.Stop();
  XCloseDisplay(x);
}

// The helper's tray as the panel hears it: the real item on a private
// session bus, each new pending summary timed until both of its signals
// reached another connection. Without dbus-daemon the line is left out.
void TrayBusBench(int reps) {
  using namespace kivo;
  displaytest::SessionBus bus;
  if (!bus.ok()) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // A connection of its own for the listening side, so the tray's signals have to travel through
  // the bus daemon as they would to another process. The message bus flag makes GLib do the Hello
  // exchange that gives the connection its name.
  GDBusConnection* panel = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (panel == nullptr) return;
  // Running totals that are never reset. Each round compares them with a copy taken before its
  // update, so two signals for one update do no harm.
  struct Seen {
    int layout = 0, tooltip = 0;
  } seen;
  // The unary plus turns the captureless lambda into a plain function pointer, as the C callback
  // needs. That leaves no room for captures, so the counters come in through the user data
  // pointer.
  auto count = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                   gpointer d) {
    auto* s = static_cast<Seen*>(d);
    if (g_strcmp0(signal, "LayoutUpdated") == 0) ++s->layout;
    if (g_strcmp0(signal, "NewToolTip") == 0) ++s->tooltip;
  };
  // Sender and path are left null and so match anything. Signals are delivered from the main
  // context, so they are counted only while this function iterates it.
  const guint menu_sub = g_dbus_connection_signal_subscribe(panel, nullptr, "com.canonical.dbusmenu", "LayoutUpdated",
                                                            nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, count, &seen,
                                                            nullptr);
  const guint tip_sub = g_dbus_connection_signal_subscribe(panel, nullptr, "org.kde.StatusNotifierItem", "NewToolTip",
                                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, count, &seen,
                                                           nullptr);
  {
    desktop::TrayConstructor make = [](const desktop::TrayOptions& o) -> Result<desktop::TrayHost> {
      auto made = uigtk::BusTray::Create(o.id, "edit-paste", o.tooltip, o.pick);
      if (!made) return Fail(made.error());
      // Shared because each of the three handlers below keeps a copy: the item lives as long as
      // any of them does.
      std::shared_ptr<uigtk::BusTray> tray = std::move(*made);
      tray->SetMenu(o.menu);
      desktop::TrayHost h;
      h.set_icon = [tray](const std::string& png, bool) -> Status {
        // The controller hands over an encoded PNG while the item takes raw ARGB32 pixels, so the
        // picture is decoded here. A decoding error goes back to the controller as the status.
        auto px = trayicon::DecodePng(png);
        if (!px) return Fail(px.error());
        tray->SetPixmap(px->width, px->height, trayicon::ToArgb32(*px));
        return Ok();
      };
      h.set_menu = [tray](const std::vector<uigtk::TrayEntry>& m) { tray->SetMenu(m); };
      h.set_tooltip = [tray](const std::string& t) { tray->SetTitle(t); };
      return h;
    };
    auto tray = desktop::TrayController::Setup(runtime::Context::Background(), make, localconfig::Desktop{}, {}, {});
    // The item settles on the bus first.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
    std::vector<double> ms;
    for (int i = 0; i < reps; ++i) {
      const Seen before = seen;
      const auto t0 = std::chrono::steady_clock::now();
      // The device id changes each round, so a summary never equals the one before it. The count
      // runs from 1 to 5 and never reaches zero: i = 4 gives 5 with "dev-4", i = 5 gives 1 with
      // "dev-5".
      tray->UpdatePending({1 + i % 5, "dev-" + std::to_string(i), "Laptop"});
      const auto limit = t0 + std::chrono::seconds(5);
      // Goes on while either signal is still missing, so the time taken is that of the later one,
      // in whichever order they arrive.
      while ((seen.layout == before.layout || seen.tooltip == before.tooltip) &&
             std::chrono::steady_clock::now() < limit) {
        g_main_context_iteration(nullptr, FALSE);
      }
      if (seen.layout == before.layout || seen.tooltip == before.tooltip) {
        std::fprintf(stderr, "tray_pending_on_bus: the panel heard nothing\n");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // A round that timed out leaves fewer samples than reps, and then no line is printed.
    if (static_cast<int>(ms.size()) == reps) benchstat::PrintLatency("tray_pending_on_bus", reps, benchstat::Summarize(ms));
  }
  // The tray is gone with the block above. What its end left in the main context is dispatched
  // while the counters and the panel's connection still exist.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_dbus_connection_signal_unsubscribe(panel, menu_sub);
  g_dbus_connection_signal_unsubscribe(panel, tip_sub);
  g_dbus_connection_close_sync(panel, nullptr, nullptr);
  g_object_unref(panel);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

#if defined(KIVO_DESKTOP_TESTKEY_PATH) && defined(KIVOD_PATH)
// Each round a fresh profile: the helper started in the background with
// its service, then "prepare-update" until both processes are gone.
void PrepareUpdateBench(const std::string& display, int rounds) {
  using namespace kivo::desktop::processtest;
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/prepare-update-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  const std::string root = tmpl;
  // Every process started or found is listed here. The list is declared before the cleanup that
  // refers to it, so it is still alive when that destructor runs.
  std::vector<pid_t> started;
  struct Cleanup {
    std::string dir;
    std::vector<pid_t>& pids;
    ~Cleanup() {
      // Processes are killed before the folder is removed, so they cannot go on writing into it.
      // The p > 0 checks matter: kill with pid 0 would signal this program's own process group.
      for (pid_t p : pids) {
        if (p > 0 && Running(p)) ::kill(p, SIGKILL);
        if (p > 0) ::waitpid(p, nullptr, WNOHANG);
      }
      std::filesystem::remove_all(dir);
    }
  } cleanup{root, started};
  const std::string install = root + "/opt/kivo";
  fs::create_directories(install);
  // A real copy, since the kernel reports a symlinked program under its target's path. Copied, the
  // helper's own path lies in this install folder, with kivod beside it.
  fs::copy_file(KIVO_DESKTOP_TESTKEY_PATH, install + "/kivo-desktop");
  fs::create_symlink(KIVOD_PATH, install + "/kivod");
  // Polls every 5 ms, which is also how finely the shutdown time is resolved. The last call after
  // the deadline still accepts a condition that came true during the final sleep.
  auto until = [](auto done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };
  std::vector<double> total_ms, reply_ms, floor_ms;
  for (int i = 0; i < rounds; ++i) {
    const std::string profile = root + "/profile-" + std::to_string(i), run = root + "/run-" + std::to_string(i);
    fs::create_directories(profile);
    fs::create_directories(run);
    ::chmod(profile.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the helper starts.
    std::ofstream(profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
    auto prepare = [&](ChildSetup& env) {
      env.Set("KIVO_HOME", profile);
      env.Set("XDG_RUNTIME_DIR", run);
      env.Set("DISPLAY", display);
      env.Set("GDK_BACKEND", "x11");
      env.Set("HOME", root + "/home");
      env.Set("XDG_CONFIG_HOME", root + "/config");
      env.Set("LANGUAGE", "en");
      for (const char* v : {"WAYLAND_DISPLAY", "KIVO_SOCK", "KIVO_PROFILE", "KIVO_DESKTOP_PROFILE_KIND",
                            "DBUS_SESSION_BUS_ADDRESS"}) {
        env.Unset(v);
      }
      // Nothing reaches the maker's servers.
      env.Set("KIVO_RELEASE_SERVER_URL", "http://127.0.0.1:9");
      env.Set("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json");
      env.Set("KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9");
    };
    auto ask = [&](const std::vector<std::string>& args) {
      // Parsed without exceptions: empty or broken output becomes a discarded value, for which
      // is_object() is false. The callers test that, so a helper that is not answering yet just
      // means another poll.
      return nlohmann::json::parse(RunChild(install + "/kivo-desktop", args, prepare, root + "/out", "/dev/null").out,
                                   nullptr, false);
    };
    started.push_back(StartChild(install + "/kivo-desktop", {"--role", "helper", "--background"}, prepare,
                                 "/dev/null", "/dev/null"));
    pid_t helper = 0, service = 0;
    const bool up = until(
        [&] {
          // Asked in steps: until the owner query says "supported", the other two commands are not
          // run. The service pid falls back to 0 whenever the status is not ready, so a pid from
          // an earlier poll is not kept.
          auto owner = ask({"--command", "resolve-update-owner", "--role", "helper"});
          if (!owner.is_object() || !owner.value("supported", false)) return false;
          auto st = ask({"--command", "status", "--role", "helper"});
          service = st.is_object() && st.value("ready", false) ? st.value("service_pid", 0) : 0;
          auto probe = ask({"--command", "probe", "--role", "helper"});
          helper = probe.is_object() ? probe.value("pid", 0) : 0;
          return service > 0 && helper > 0;
        },
        120s);
    // Listed before the check below, so that a round that fails halfway still has its processes
    // cleaned up. Pids that were never found are 0 and are skipped there.
    started.push_back(helper);
    started.push_back(service);
    if (!up) {
      std::fprintf(stderr, "prepare_update: the helper and its service did not come up\n");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The timed span includes starting the command's own process, as it would for anyone running
    // it.
    const Outcome o = RunChild(install + "/kivo-desktop", {"--command", "prepare-update", "--role", "helper"},
                               prepare, root + "/out", root + "/err");
    const auto replied = std::chrono::steady_clock::now();
    if (o.code != 0) {
      std::fprintf(stderr, "prepare_update: exit %d: %s\n", o.code, o.err.c_str());
      return;
    }
    const bool gone = until(
        [&] {
          // An exited child keeps its pid as a zombie until it is waited for, so each poll reaps
          // what it can without blocking. For a process that is not a child of this one waitpid
          // merely fails.
          for (pid_t p : started) {
            if (p > 0) ::waitpid(p, nullptr, WNOHANG);
          }
          return !Running(helper) && !Running(service);
        },
        30s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!gone) {
      std::fprintf(stderr, "prepare_update: the helper or its service stayed\n");
      return;
    }
    total_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reply_ms.push_back(std::chrono::duration<double, std::milli>(replied - t0).count());

    // The floor: the same profile's service alone, up and then stopped.
    const pid_t alone = StartChild(KIVOD_PATH, {}, prepare, "/dev/null", "/dev/null");
    started.push_back(alone);
    kivo::api::Client client(profile + "/kivo.sock");
    const bool answering = until(
        [&] {
          return client.DoWithStatus(kivo::runtime::Context::Background(), "GET", "/v1/status", std::nullopt, true)
              .has_value();
        },
        60s);
    // Only the floor sample of this round is dropped. The process stays in the list and is killed
    // at the end.
    if (!answering) continue;
    // The blocking wait returns as soon as the service exits, so unlike the total this figure has
    // no polling step in it.
    const auto f0 = std::chrono::steady_clock::now();
    ::kill(alone, SIGTERM);
    ::waitpid(alone, nullptr, 0);
    floor_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
  }
  // Any failed round has returned by now, so these two hold exactly one sample per round. The
  // floor may hold fewer, and is printed with its own count.
  kivo::benchstat::PrintLatency("prepare_update", rounds, kivo::benchstat::Summarize(total_ms));
  kivo::benchstat::PrintLatency("prepare_update_reply", rounds, kivo::benchstat::Summarize(reply_ms));
  if (!floor_ms.empty()) {
    kivo::benchstat::PrintLatency("prepare_update_floor", static_cast<int64_t>(floor_ms.size()),
                                  kivo::benchstat::Summarize(floor_ms));
  }
}
#endif

}  // namespace

int main() {
  using namespace kivo;
  constexpr int reps = 60;
  // Volatile, so the compiler has to keep each addition and cannot drop the measured work as
  // unused.
  volatile size_t sink = 0;
  benchstat::PrintLatency("icon_render_glyph", reps, benchstat::Measure(reps, [&] {
                            sink = sink + trayicon::Render("glyph", trayicon::kLightGlyph)->png.size();
                          }));
  (void)trayicon::BuiltInPicture("cat");  // the pictures are encoded once, at first use
  benchstat::PrintLatency("icon_render_cat", reps, benchstat::Measure(reps, [&] {
                            sink = sink + trayicon::Render("cat", trayicon::kLightGlyph)->png.size();
                          }));
  // Drawn once outside the measurement, so that the floor times the encoding alone.
  trayicon::Pixels canvas = trayicon::RasteriseGlyph(trayicon::kCanvas, trayicon::kLightGlyph);
  benchstat::PrintLatency("icon_png_floor", reps, benchstat::Measure(reps, [&] {
                            sink = sink + trayicon::EncodePng(canvas)->size();
                          }));

  // A host without a tray behind it: the handlers only consume what they are given, so the line
  // times the controller's own work and no bus traffic.
  desktop::TrayConstructor make = [&](const desktop::TrayOptions&) -> Result<desktop::TrayHost> {
    desktop::TrayHost h;
    h.set_icon = [](const std::string&, bool) -> Status { return Ok(); };
    h.set_menu = [&](const std::vector<uigtk::TrayEntry>& m) { sink = sink + m.size(); };
    h.set_tooltip = [&](const std::string& t) { sink = sink + t.size(); };
    return h;
  };
  auto tray = desktop::TrayController::Setup(runtime::Context::Background(), make, localconfig::Desktop{}, {}, {});
  int n = 0;
  benchstat::PrintLatency("tray_pending_update", reps, benchstat::Measure(reps, [&] {
                            ++n;
                            // A new id each time keeps the summary different from the last. Here
                            // the count runs from 0 to 4, so every fifth update has nothing
                            // pending.
                            tray->UpdatePending({n % 5, "dev-" + std::to_string(n), "Laptop"});
                          }));
  TrayBusBench(reps);

  std::string feed = R"({"announcements":[)";
  // An entry is well under 400 bytes. The last one starts below 1,048,176 bytes, so the finished
  // document ends just short of 1 MiB (1,048,576).
  for (int i = 0; feed.size() < (1u << 20) - 400; ++i) {
    if (i) feed += ",";
    feed += R"({"id":"a)" + std::to_string(i) +
            R"(","severity":"info","title":"Release notes","content":"Faster sync over the relay, fewer wake-ups.",)"
            R"("actionUrl":"https://kivo.example/news/1","publishedAt":"2026-12-30T10:00:00Z","endsAt":null})";
  }
  feed += "]}";
  const int feed_reps = 20;
  benchstat::PrintLatency("feed_parse_1mib", feed_reps, benchstat::Measure(feed_reps, [&] {
                            sink = sink + announcements::ParseResponse(feed)->size();
                          }));
  benchstat::PrintLatency("feed_json_floor", feed_reps, benchstat::Measure(feed_reps, [&] {
                            sink = sink + nlohmann::json::parse(feed).size();
                          }));

  char tmpl[] = "/tmp/desktopservices-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{root};
  std::filesystem::create_directories(root + "/app");
  // Small scripts are enough, as the installer is given files to link to and this benchmark never
  // runs them.
  for (const char* f : {"kivo-desktop", "kivo", "kivod"}) {
    std::ofstream(root + "/app/" + f) << "#!/bin/sh\n";
    std::filesystem::permissions(root + "/app/" + f, std::filesystem::perms::owner_all);
  }
  cliinstall::Environment env;
  // The installer sees just one variable, HOME, inside the temporary folder. Every other name
  // reads as empty, so the caller's real environment does not leak in through this function.
  env.getenv = [root](const std::string& name) { return name == "HOME" ? root + "/home" : std::string(); };
  env.flatpak_info = root + "/none";
  cliinstall::Installer in(root + "/app/kivo-desktop", env);
  (void)in.Install();
  (void)in.Remove();
  std::vector<double> install_ms, remove_ms;
  for (int i = 0; i < reps; ++i) {
    // Install and remove alternate, so each install starts with nothing linked and each remove has
    // something to undo. Measure runs once per call, which makes its median that single sample.
    // The samples are summarised after the loop.
    install_ms.push_back(benchstat::Measure(1, [&] { sink = sink + !in.Install().error; }).median_ms);
    remove_ms.push_back(benchstat::Measure(1, [&] { sink = sink + !in.Remove().error; }).median_ms);
  }
  benchstat::PrintLatency("cli_install", reps, benchstat::Summarize(install_ms));
  benchstat::PrintLatency("cli_remove", reps, benchstat::Summarize(remove_ms));
  ShortcutBench(reps);
#if defined(KIVO_DESKTOP_TESTKEY_PATH) && defined(KIVOD_PATH)
  {
    // A new server in a block of its own, separate from the one used for the shortcuts. It
    // outlives all five rounds and is stopped when the block ends.
    desktop::processtest::PrivateXvfb server;
    if (server.Start("640x480x24")) PrepareUpdateBench(server.display(), 5);
  }
#endif
  return 0;
}
