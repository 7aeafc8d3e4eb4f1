#include "app/desktop/internal/ui/dump_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/render.h"
#include "app/desktop/internal/ui/text.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::ui {
namespace {

namespace fs = std::filesystem;

TEST(DumpFileTest, OnlyTheFirstWindowOfTheProcessStartedWithTheVariableTakesItsName) {
  struct Case {
    const char* role;
    int window;
    const char* want;
  };
  const Case cases[] = {
      {"", 1, "/d/ui.jsonl"},
      {"", 2, "/d/ui.jsonl.kit-gallery-2"},
      {"gui", 1, "/d/ui.jsonl.gui-1"},
      {"gui", 3, "/d/ui.jsonl.gui-3"},
      {"quick-panel", 1, "/d/ui.jsonl.quick-panel-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpPath("/d/ui.jsonl", c.role, "kit-gallery", c.window), c.want) << c.role << " " << c.window;
  }
}

TEST(DumpFileTest, LiveWindowsHoldDistinctNumbersAndTheLowestFreeOneIsReused) {
  std::optional<DumpWindow> a(std::in_place), b(std::in_place);
  EXPECT_NE(a->number(), b->number());
  int first = a->number();
  a.reset();
  DumpWindow c;
  EXPECT_EQ(c.number(), first);
  EXPECT_NE(c.number(), b->number());
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two windows of one process dump at once: each to a file of its own,
// whole, with no temporary file left beside them; a role process's first
// window takes the role's name too.
TEST(DumpFileTest, TwoWindowsOfAProcessNeverShareAFile) {
  fsutil::testing::TestDir dir;
  std::string base = dir / "ui.jsonl";
  runtime::FakeClock clock;
  struct Case {
    const char* role;  // KIVO_UI_DUMP_ROLE, nullptr: unset
    std::string first, second;
  };
  const std::string program = program_invocation_short_name;
  const Case cases[] = {
      {nullptr, base, base + "." + program + "-2"},
      {"quick-panel", base + ".quick-panel-1", base + ".quick-panel-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role ? c.role : "(none)");
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    ::setenv(kDumpEnv, base.c_str(), 1);
    if (c.role) ::setenv(kDumpRoleEnv, c.role, 1);
    {
      HeadlessWindow one(clock, 100, 100), two(clock, 100, 100);
      ASSERT_EQ(one.ui().dump_path(), "");
      auto view = [](const char* key) {
        return [key](Ui& ui) {
          ui.Key(key);
          ui.Open(Kind::Box, Style{});
          ui.Close();
        };
      };
      one.Frame(view("one"));
      two.Frame(view("two"));
      one.Frame(view("one"));
      EXPECT_EQ(one.ui().dump_path(), c.first);
      EXPECT_EQ(two.ui().dump_path(), c.second);
      EXPECT_EQ(Slurp(c.first), one.ui().Dump());
      EXPECT_EQ(Slurp(c.second), two.ui().Dump());
      EXPECT_NE(one.ui().Dump(), two.ui().Dump());
    }
    ::unsetenv(kDumpEnv);
    ::unsetenv(kDumpRoleEnv);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path())) files.insert(e.path().string());
    EXPECT_EQ(files, (std::set<std::string>{c.first, c.second}));
  }
}

// A rehearsal frame is laid out with the text engine it is given but is no
// window: beside a window dumping its frames it writes no file of its own,
// leaves the window's dump as it was and takes no window number for good.
TEST(DumpFileTest, ARehearsalFrameLaysOutItsTextsAndWritesNoDump) {
  fsutil::testing::TestDir dir;
  const std::string base = dir / "ui.jsonl";
  runtime::FakeClock clock;
  ::setenv(kDumpEnv, base.c_str(), 1);
  ::unsetenv(kDumpRoleEnv);
  std::string shown;
  {
    HeadlessWindow window(clock, 200, 100);
    window.Frame([](Ui& ui) { ui.Text("shown", TextStyle{}); });
    shown = Slurp(base);
    ASSERT_NE(shown.find("shown"), std::string::npos);

    TextEngine text;
    const size_t before = text.misses();
    Rehearse(text, FrameInfo{0, 200, 100, 2, false}, [](Ui& ui) {
      ui.Key("rehearsed");
      ui.Text("rehearsed", TextStyle{});
    });
    EXPECT_GT(text.misses(), before) << "the rehearsal's text was laid out in the engine given";
    EXPECT_EQ(Slurp(base), shown);
    DumpWindow next;
    EXPECT_EQ(next.number(), 2) << "the rehearsal's number is free again";
  }
  ::unsetenv(kDumpEnv);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path())) files.insert(e.path().string());
  EXPECT_EQ(files, std::set<std::string>{base});
}

}  // namespace
}  // namespace kivo::ui
