// Crash output: a process that dies of an uncaught exception or a fatal
// signal leaves its report in the profile's logs; a clean run leaves
// nothing; the number of crash files is bounded.
#include "app/service/cmd/kivod/crash_output.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

std::vector<std::string> CrashFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/logs", ec)) {
    if (e.path().filename().string().starts_with("crash-")) out.push_back(e.path().string());
  }
  return out;
}

void CallNoexcept(void (*f)()) noexcept { f(); }

TEST(CrashOutput, CleanRunLeavesNothingAndTheCountIsBounded) {
  TestDir d;
  auto restore = InstallCrashOutput(d.path(), "kivod");
  ASSERT_TRUE(restore) << restore.error().Text();
  auto files = CrashFiles(d.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::filesystem::path(files[0]).filename().string().starts_with("crash-kivod-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  (*restore)();
  EXPECT_TRUE(CrashFiles(d.path()).empty());

  for (int i = 0; i < kMaxCrashFiles; ++i) WriteFile(d / ("logs/crash-old-" + std::to_string(i) + ".json"), "x");
  auto full = InstallCrashOutput(d.path(), "kivod");
  ASSERT_TRUE(full);
  EXPECT_EQ(CrashFiles(d.path()).size(), static_cast<size_t>(kMaxCrashFiles));
  (*full)();

  EXPECT_EQ(InstallCrashOutput("", "kivod").error().Text(), "empty profile directory");
}

TEST(CrashOutputDeathTest, AnUncaughtExceptionAndTheSignalAreWrittenDown) {
  // Forked as it is ("fast"): the child writes into this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  TestDir d;
  EXPECT_DEATH(
      {
        auto restore = InstallCrashOutput(d.path(), "kivod");
        if (!restore) std::_Exit(3);
        // An exception that nobody catches (gtest would catch one thrown
        // here directly).
        CallNoexcept(+[] { throw std::runtime_error("the last words"); });
      },
      "");
  auto files = CrashFiles(d.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string report = ReadFile(files[0]);
  EXPECT_NE(report.find("panic: the last words"), std::string::npos) << report;
  EXPECT_NE(report.find("SIGABRT: abort"), std::string::npos) << report;
  EXPECT_NE(report.find("thread 1 [running]:\n"), std::string::npos) << report;
  // The form the analytics start reads back.
  auto parsed = observability::ParseManagedCrashReport(report, "cli", "kivod", runtime::TimePoint{});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->type, "runtime.Panic");
  EXPECT_FALSE(parsed->frames.empty());
}

}  // namespace
}  // namespace kivo::kivod
