/*
 * Checks the activation record's JSON form and then the opening procedure, with no real role
 * process or socket behind it. CountedRoles plays the roles: its link records commands and probes
 * in order and answers from a map of running roles, which its launch function can extend.
 * DirectoryOf builds the helper's view from such a map, and CaptureOf supplies a ready target. The
 * opening tests pass these to ActivateQuickPanel, then compare the recorded messages, the launch
 * count and the decoded activation payload.
 */
#include "app/desktop/cmd/kivo-desktop/panel_activation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/quickpanel/wayland_platform.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using nlohmann::json;

TEST(PanelActivation, TheRecordCrossesProcessesWithEmptyFieldsLeftOut) {
  PanelActivation a;
  a.target = {0x4000012, 4321, 987654321, "原应用"};
  a.action = "toggle";
  a.trigger = "hotkey";
  a.warmth = "cold";
  a.target_capture_ns = 1200;
  a.process_launch_ns = 90000000;
  auto j = EncodeActivation(a);
  // The window 0x4000012 appears as decimal 67108882. error, favorites and pre_ipc_ns still have
  // their defaults, so their keys are missing.
  EXPECT_EQ(j.dump(),
            R"({"target":{"ID":67108882,"PID":4321,"Born":987654321,"Name":"原应用"},"action":"toggle",)"
            R"("trigger":"hotkey","warmth":"cold","target_capture_ns":1200,"process_launch_ns":90000000})");
  // Encoding gives ordered_json and decoding takes plain json, so the record goes through text
  // here, which also shows that the name survives as UTF-8.
  auto back = DecodeActivation(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->target.ID, a.target.ID);
  EXPECT_EQ(back->target.Born, a.target.Born);
  EXPECT_EQ(back->target.Name, "原应用");
  EXPECT_EQ(back->process_launch_ns, a.process_launch_ns);
  EXPECT_FALSE(back->favorites);

  // A failed capture still writes its target object, with zeros and an empty name; the other
  // defaults are dropped.
  PanelActivation failed;
  failed.error = "unsupported";
  failed.favorites = true;
  EXPECT_EQ(EncodeActivation(failed).dump(),
            R"({"target":{"ID":0,"PID":0,"Born":0,"Name":""},"error":"unsupported","favorites":true})");
  // One wrong type at each level: the record, the target, a window ID and a flag. The last one,
  // 1.5e40, parses as a float, so it is refused before any conversion to an integer could cut it.
  for (const char* bad : {R"("x")", R"({"target":5})", R"({"target":{"ID":"a"}})", R"({"favorites":"yes"})",
                          R"({"target":{"PID":1.5e40}})"}) {
    auto r = DecodeActivation(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid panel activation") << bad;
  }
}

// The pids differ so that a match points to one role; kOtherPid is given to no role and plays
// another program.
constexpr pid_t kGuiPid = 200, kPanelPid = 100, kOtherPid = 555;
constexpr uint64_t kGuiWindow = 0x3a00007;

// The roles as an opening reaches them: every command and probe is
// recorded, and each role answers as its running state says (a role that
// does not run is unavailable, as a socket nobody listens on).
struct CountedRoles {
  struct Running {
    pid_t pid;
    bool visible = false, focused = false;
  };
  std::map<std::string, Running> running;
  std::vector<std::string> sent;  // "role command" in order
  std::optional<json> activation;
  int launches = 0;

  // The lambdas hold this, so the CountedRoles object must stay in place and outlive the link made
  // from it.
  RoleLink Link(std::shared_ptr<dp::RoleDirectory> directory) {
    RoleLink link;
    link.call = [this](const runtime::Context&, const std::string& role, const std::string& command,
                       const std::optional<json>& payload, nlohmann::ordered_json* result) -> Status {
      // Recorded before the lookup, so a call to a role that does not run is counted too.
      sent.push_back(role + " " + command);
      auto it = running.find(role);
      if (it == running.end()) return Fail(dp::WrapKind(dp::kErrUnavailable, "no owner"));
      if (command == "status" && result != nullptr) {
        *result = {{"visible", it->second.visible}, {"focused", it->second.focused}};
      }
      // Kept as sent, so a test can decode it the way the receiving side would.
      if (command == "activate") activation = payload;
      return Ok();
    };
    link.probe = [this](const runtime::Context&, const std::string& role) -> Result<dp::Info> {
      // Probes share the list with commands under a made-up command name, which lets a test check
      // the order across both.
      sent.push_back(role + " __probe");
      auto it = running.find(role);
      if (it == running.end()) return Fail(dp::WrapKind(dp::kErrUnavailable, "no owner"));
      // The opening compares just the pid of a probe's answer, so the other fields stay empty.
      return dp::Info{role, it->second.pid, "", "", "", ""};
    };
    link.directory = std::move(directory);
    return link;
  }
  PanelLaunch Launch() {
    return [this](const runtime::Context&) -> Status {
      ++launches;
      // A started panel has to appear in the map, or the activate command that follows would fail
      // as unavailable. try_emplace leaves a panel that already runs as it was, though the launch
      // is still counted.
      running.try_emplace(dp::kRoleQuickPanel, Running{kPanelPid});
      return Ok();
    };
  }
};

// A directory whose processes run as `running` says, each told once.
std::shared_ptr<dp::RoleDirectory> DirectoryOf(const std::map<std::string, CountedRoles::Running>& running) {
  // Shared with the lambda below, which the directory may call long after this function has
  // returned.
  auto pids = std::make_shared<std::map<pid_t, uint64_t>>();
  // The start value is made from the pid: the main window's 200 gives 1200. The records told below
  // carry the same sum, so they agree with what the lookup returns for that pid, and a pid outside
  // the map gives 0.
  for (const auto& [role, r] : running) (*pids)[r.pid] = 1000 + r.pid;
  auto dir = std::make_shared<dp::RoleDirectory>([pids](pid_t pid) -> uint64_t {
    auto it = pids->find(pid);
    return it == pids->end() ? 0 : it->second;
  });
  for (const auto& [role, r] : running) {
    std::vector<uint64_t> windows;
    // The other roles get no window here, so they can be recognised by pid alone unless a test
    // tells more.
    if (role == dp::kRoleGui) windows.push_back(kGuiWindow);
    EXPECT_TRUE(dir->Tell(dp::RoleRecord{role, r.pid, uint64_t(1000 + r.pid), windows, r.visible, r.focused}));
  }
  return dir;
}

// The error stays empty, as after a successful capture, and so replaces the "target" code that an
// opening starts from.
PanelCapture CaptureOf(quickpanel::Target t) {
  return [t] {
    PanelActivation a;
    a.target = t;
    return a;
  };
}

TEST(PanelOpening, AChordTheDirectoryAnswersIsOneMessageToThePanel) {
  const quickpanel::Target other{0x4000012, kOtherPid, 42, "editor"};
  const quickpanel::Target gui_window{kGuiWindow, kGuiPid, 1200, "Kivo"};
  // Without a pid the target cannot be matched to a process, so the main window's focus decides:
  // focused means it is refused, otherwise it is kept.
  const quickpanel::Target wayland{quickpanel::kWaylandTargetID, 0, 0, ""};
  struct Case {
    const char* name;
    bool panel_visible, gui_focused;
    std::string action;
    quickpanel::Target target;
    std::string sent;          // the one message
    bool target_kept = true;   // else refused as the program's own
  } cases[] = {
      {"hidden panel, another program's window", false, false, "toggle", other, "quick-panel activate"},
      {"hidden panel, the main window", false, false, "open", gui_window, "quick-panel activate", false},
      {"the panel itself", false, false, "open", {0x5000001, kPanelPid, 1100, ""}, "quick-panel activate", false},
      {"Wayland, main window focused", false, true, "toggle", wayland, "quick-panel activate", false},
      {"Wayland, main window in the back", false, false, "toggle", wayland, "quick-panel activate"},
      {"shown panel, toggle", true, false, "toggle", other, "quick-panel close"},
      {"shown panel, favourites", true, false, "favorites", other, "quick-panel favorites"},
      {"shown panel, open", true, false, "open", other, "quick-panel focus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountedRoles roles;
    roles.running = {{dp::kRoleGui, {kGuiPid, true, c.gui_focused}},
                     {dp::kRoleQuickPanel, {kPanelPid, c.panel_visible, false}}};
    Status st = ActivateQuickPanel(runtime::Context::Background(), roles.Link(DirectoryOf(roles.running)), c.action,
                                   CaptureOf(c.target), "hotkey", std::chrono::steady_clock::now(), roles.Launch());
    ASSERT_TRUE(st) << st.error().Text();
    // Comparing the whole list also proves that no status call or probe went out beside the one
    // message.
    EXPECT_EQ(roles.sent, std::vector<std::string>{c.sent});
    EXPECT_EQ(roles.launches, 0) << "a panel the directory knows is not started";
    // The commands to a panel that shows carry no payload, so there is no activation to decode.
    if (c.sent != "quick-panel activate") continue;
    ASSERT_TRUE(roles.activation);
    auto a = DecodeActivation(*roles.activation);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->warmth, "warm");
    EXPECT_EQ(a->action, c.action);
    if (c.target_kept) {
      EXPECT_EQ(a->target.PID, c.target.PID);
      EXPECT_EQ(a->target.ID, c.target.ID);
      EXPECT_EQ(a->error, "");
    } else {
      // A refused target is cleared as a whole, so neither the pid nor the window of the program's
      // own window reaches the panel.
      EXPECT_EQ(a->target.PID, 0);
      EXPECT_EQ(a->target.ID, 0u);
      EXPECT_EQ(a->error, "target");
    }
  }
}

// The cue, the stack's overlay and the update window are the program's
// own too once they have told the helper their records: their windows
// are refused as targets. Unknown to the directory, or in the launcher,
// they are never probed, and their windows stay targets as they were.
TEST(PanelOpening, TheOtherRolesWindowsAreOursWhenTheDirectoryKnowsThem) {
  constexpr pid_t kRolePid = 300;
  constexpr uint64_t kRoleWindow = 0x5c00003;
  for (const char* role : {dp::kRoleCue, dp::kRoleStack, dp::kRoleUpdate}) {
    struct Case {
      const char* name;
      quickpanel::Target target;
      // told says whether the role's record is in the directory, directory whether there is one at
      // all, and kept whether the target survives. The first row pairs the role's window with a
      // foreign pid and the second its pid with a foreign window: either match alone is enough to
      // refuse.
      bool told, directory, kept;
    } cases[] = {
        {"its window", {kRoleWindow, kOtherPid, 1200, ""}, true, true, false},
        {"its process", {0x4000012, kRolePid, 1200, ""}, true, true, false},
        {"another program", {0x4000012, kOtherPid, 42, ""}, true, true, true},
        {"not told", {kRoleWindow, kRolePid, 1200, ""}, false, true, true},
        {"the launcher", {kRoleWindow, kRolePid, 1200, ""}, false, false, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(role) + ": " + c.name);
      CountedRoles roles;
      // The role runs in all the cases, so a probe would find it; that a target is kept when the
      // role was not told shows that nobody asked.
      roles.running = {{dp::kRoleGui, {kGuiPid, true, false}},
                       {dp::kRoleQuickPanel, {kPanelPid, false, false}},
                       {role, {kRolePid, true, true}}};
      std::shared_ptr<dp::RoleDirectory> directory;
      if (c.directory) {
        auto known = roles.running;
        // Removed from the copy alone: the role goes on running in roles.running while the
        // directory has no record of it.
        if (!c.told) known.erase(role);
        directory = DirectoryOf(known);
        if (c.told) {
          // DirectoryOf told this role without windows. This second record, with the same pid and
          // start value, adds the window that the first row needs.
          ASSERT_TRUE(directory->Tell(dp::RoleRecord{role, kRolePid, 1000 + kRolePid, {kRoleWindow}, true, true}));
        }
      }
      Status st = ActivateQuickPanel(runtime::Context::Background(), roles.Link(directory), "open",
                                     CaptureOf(c.target), "hotkey", std::chrono::steady_clock::now(), roles.Launch());
      ASSERT_TRUE(st) << st.error().Text();
      // The space ends the role's name, so another role whose name merely begins the same way
      // would not match.
      for (const std::string& sent : roles.sent) EXPECT_FALSE(sent.starts_with(std::string(role) + " ")) << sent;
      ASSERT_TRUE(roles.activation);
      auto a = DecodeActivation(*roles.activation);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->error, c.kept ? "" : "target");
      EXPECT_EQ(a->target.PID, c.kept ? c.target.PID : 0);
    }
  }
}

TEST(PanelOpening, WhatTheDirectoryDoesNotKnowIsAskedOfTheRoles) {
  const quickpanel::Target gui_window{kGuiWindow, kGuiPid, 1200, "Kivo"};
  // The launcher has no directory; a helper whose roles started before it
  // has an empty one. Either asks each role, as before there was one.
  for (bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "helper" : "launcher");
    CountedRoles roles;
    // The helper gets a pid other than this process's own, as it would have when seen from the
    // launcher.
    roles.running = {{dp::kRoleHelper, {::getpid() + 1}},
                     {dp::kRoleGui, {kGuiPid, true, false}},
                     {dp::kRoleQuickPanel, {kPanelPid, false, false}}};
    // An empty directory is not the same as none: its presence alone marks this process as the
    // helper.
    auto directory = helper ? DirectoryOf({}) : nullptr;
    Status st = ActivateQuickPanel(runtime::Context::Background(), roles.Link(directory), "toggle",
                                   CaptureOf(gui_window), "hotkey", std::chrono::steady_clock::now(), roles.Launch());
    ASSERT_TRUE(st) << st.error().Text();
    // The panel's state is asked first, then the owners in the order helper, main window, panel.
    // The search stops at the main window, whose pid 200 is the target's, so the panel is not
    // probed.
    std::vector<std::string> want{"quick-panel status"};
    // The helper is this process in the helper: it never asks itself.
    if (!helper) want.push_back("helper __probe");
    want.push_back("gui __probe");
    want.push_back("quick-panel activate");
    EXPECT_EQ(roles.sent, want);
    // The panel answered its status call, yet launch still runs: it is skipped for a panel found
    // in the directory, not for one that is merely warm.
    EXPECT_EQ(roles.launches, 1);
    auto a = DecodeActivation(*roles.activation);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, "target") << "the main window found by its probe";
  }
  // A panel that is not running is started, and the opening is cold.
  CountedRoles cold;
  // No role runs at first, so the status call fails and makes the opening cold. The probes fail as
  // well, which leaves the foreign target alone, and the launch then adds the panel that takes the
  // activation.
  Status st = ActivateQuickPanel(runtime::Context::Background(), cold.Link(DirectoryOf({})), "open",
                                 CaptureOf({0x4000012, kOtherPid, 42, ""}), "hotkey", std::chrono::steady_clock::now(),
                                 cold.Launch());
  ASSERT_TRUE(st);
  EXPECT_EQ(cold.launches, 1);
  EXPECT_EQ(DecodeActivation(*cold.activation)->warmth, "cold");
}

}  // namespace
}  // namespace kivo::desktop
