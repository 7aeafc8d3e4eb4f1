#include "app/desktop/internal/desktopprocess/directory.h"

#include <gtest/gtest.h>

#include <map>

#include "app/desktop/internal/desktopprocess/ipc.h"

namespace kivo::desktopprocess {
namespace {

using nlohmann::json;

// The processes that run, by pid, with their start times: a test ends a
// process by erasing it and reuses a pid by giving it another start time.
struct Processes {
  base::Mutex mu;
  std::map<pid_t, uint64_t> running GUARDED_BY(mu);
  void Start(pid_t pid, uint64_t born) {
    base::MutexLock l(mu);
    running[pid] = born;
  }
  void End(pid_t pid) {
    base::MutexLock l(mu);
    running.erase(pid);
  }
  RoleDirectory::StartTime Seam() {
    return [this](pid_t pid) -> uint64_t {
      base::MutexLock l(mu);
      auto it = running.find(pid);
      return it == running.end() ? 0 : it->second;
    };
  }
};

RoleRecord Panel(pid_t pid, uint64_t born, bool visible) {
  return RoleRecord{kRoleQuickPanel, pid, born, {}, visible, false};
}

TEST(RoleRecordWire, CrossesTheSocketAndRefusesWhatNamesNoRunningRole) {
  const RoleRecord gui{kRoleGui, 4242, 987654321, {0x3a00007, 0x3a0001c}, true, true};
  auto back = RecordFromJson(json(RecordToJson(gui)));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, gui);
  // The flags and the windows may be left out; they read as none.
  auto bare = RecordFromJson(json{{"role", "quick-panel"}, {"pid", 7}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, Panel(7, 0, false));

  const json refused[] = {
      json::array(),
      json{{"pid", 7}},
      json{{"role", "tray"}, {"pid", 7}},  // the helper's lock name, not a role
      json{{"role", "gui"}},
      json{{"role", "gui"}, {"pid", 0}},
      json{{"role", "gui"}, {"pid", -3}},
      json{{"role", "gui"}, {"pid", 7.5}},
      json{{"role", "gui"}, {"pid", "7"}},
      json{{"role", "gui"}, {"pid", uint64_t(1) << 40}},
      json{{"role", "gui"}, {"pid", 7}, {"born", -1}},
      json{{"role", "gui"}, {"pid", 7}, {"windows", 5}},
      json{{"role", "gui"}, {"pid", 7}, {"windows", {0}}},
      json{{"role", "gui"}, {"pid", 7}, {"windows", {"0x3a00007"}}},
      json{{"role", "gui"}, {"pid", 7}, {"visible", 1}},
      json{{"role", "gui"}, {"pid", 7}, {"focused", "yes"}},
  };
  for (const json& j : refused) EXPECT_FALSE(RecordFromJson(j)) << j.dump();
}

TEST(RoleDirectory, AnswersFromTheLatestWordOfEachRole) {
  Processes procs;
  procs.Start(100, 5000);
  procs.Start(200, 6000);
  RoleDirectory dir(procs.Seam());
  EXPECT_FALSE(dir.Find(kRoleQuickPanel)) << "nothing told yet is unknown";

  ASSERT_TRUE(dir.Tell(Panel(100, 5000, false)));
  ASSERT_TRUE(dir.Tell(RoleRecord{kRoleGui, 200, 6000, {0x3a00007}, true, false}));
  EXPECT_FALSE(dir.Find(kRoleQuickPanel)->visible);
  ASSERT_TRUE(dir.Tell(Panel(100, 5000, true)));
  EXPECT_TRUE(dir.Find(kRoleQuickPanel)->visible);
  ASSERT_TRUE(dir.Tell(Panel(100, 5000, false)));
  EXPECT_FALSE(dir.Find(kRoleQuickPanel)->visible);

  struct Case {
    pid_t pid;
    uint64_t window;
    std::optional<Role> owner;
  } cases[] = {
      {100, 0, kRoleQuickPanel},  // by its process
      {200, 0, kRoleGui},
      {0, 0x3a00007, kRoleGui},  // by its window, whoever names the process
      {300, 0x3a00008, std::nullopt},
      {0, 0, std::nullopt},
  };
  const std::vector<Role> ours{kRoleGui, kRoleQuickPanel};
  for (const Case& c : cases) {
    EXPECT_EQ(dir.Owner(ours, c.pid, c.window), c.owner) << c.pid << " " << c.window;
  }
  // Only the roles asked about count.
  EXPECT_EQ(dir.Owner({kRoleQuickPanel}, 200, 0x3a00007), std::nullopt);
}

TEST(RoleDirectory, ARoleWhoseProcessEndedIsForgotten) {
  Processes procs;
  procs.Start(100, 5000);
  procs.Start(200, 6000);
  RoleDirectory dir(procs.Seam());
  ASSERT_TRUE(dir.Tell(Panel(100, 5000, true)));
  ASSERT_TRUE(dir.Tell(RoleRecord{kRoleGui, 200, 6000, {0x3a00007}, true, true}));

  // Ended without a word: the next lookup finds it gone.
  procs.End(100);
  EXPECT_FALSE(dir.Find(kRoleQuickPanel));
  EXPECT_EQ(dir.Owner({kRoleQuickPanel}, 100, 0), std::nullopt);
  // Its pid given to another program is not the role.
  procs.Start(100, 9000);
  EXPECT_FALSE(dir.Find(kRoleQuickPanel));

  // The helper saw the exit: only the process that ended is forgotten.
  dir.Forget(kRoleGui, 201);
  EXPECT_TRUE(dir.Find(kRoleGui));
  dir.Forget(kRoleGui, 200);
  EXPECT_FALSE(dir.Find(kRoleGui));
  EXPECT_EQ(dir.Owner({kRoleGui}, 0, 0x3a00007), std::nullopt) << "its windows went with it";

  // A word that comes after its process ended changes nothing.
  procs.End(200);
  EXPECT_FALSE(dir.Tell(RoleRecord{kRoleGui, 200, 6000, {}, true, true}));
  EXPECT_FALSE(dir.Find(kRoleGui));
}

TEST(RoleDirectory, ANewerProcessOfARoleReplacesTheOlder) {
  Processes procs;
  procs.Start(100, 5000);
  procs.Start(150, 5500);
  RoleDirectory dir(procs.Seam());
  ASSERT_TRUE(dir.Tell(Panel(100, 5000, true)));
  ASSERT_TRUE(dir.Tell(Panel(150, 5500, false)));
  EXPECT_EQ(dir.Find(kRoleQuickPanel)->pid, 150);
  // The older one's late word (it is on its way out) is dropped.
  EXPECT_FALSE(dir.Tell(Panel(100, 5000, true)));
  EXPECT_EQ(dir.Find(kRoleQuickPanel), Panel(150, 5500, false));
  // Once the newer has ended, whatever runs of the role is told anew.
  procs.End(150);
  ASSERT_TRUE(dir.Tell(Panel(100, 5000, true)));
  EXPECT_EQ(dir.Find(kRoleQuickPanel)->pid, 100);
}

}  // namespace
}  // namespace kivo::desktopprocess
