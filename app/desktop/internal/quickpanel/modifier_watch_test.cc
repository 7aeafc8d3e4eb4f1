/*
 * The detector is tested on scripted timestamps, so its cases need no real waiting, while the
 * watcher runs on its real thread with a sampler that counts its calls. The remaining tests read
 * process start times from made-up stat files and check that each error yields the expected code
 * and message.
 */
#include "app/desktop/internal/quickpanel/modifier_watch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop/internal/quickpanel/errors.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/tracked.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::quickpanel {
namespace {

using Ms = std::chrono::milliseconds;

// A sample: time in ms, modifier down, another key down.
struct S {
  int t;
  bool down, other;
};

// Feeds the samples to a fresh detector and counts the steps that return true. Only differences
// between times matter, so they are offsets from the clock's epoch.
int Fires(bool down_at_start, const std::vector<S>& samples) {
  TapDetector d(down_at_start);
  TapDetector::Time zero{};
  int n = 0;
  for (const S& s : samples) n += d.Step(zero + Ms(s.t), s.down, s.other);
  return n;
}

// Only releases are timed. In the case over 400 ms, the releases at 40 and 480 lie 440 apart, so
// 480 starts a new pair that 620 completes. In the three-tap case 40 and 120 fire and 200 is left
// waiting. A key between the taps at 100 drops the tap of 40, so 220 is merely a first tap.
TEST(TapDetector, TwoLoneTapsWithin400msFireOnce) {
  struct Case {
    const char* name;
    bool at_start;
    std::vector<S> samples;
    int fires;
  } cases[] = {
      {"double tap", false, {{20, true, false}, {40, false, false}, {200, true, false}, {240, false, false}}, 1},
      {"releases exactly 400 ms apart", false, {{20, true, false}, {40, false, false}, {420, true, false}, {440, false, false}}, 1},
      {"a gap over 400 ms makes a new first tap", false,
       {{20, true, false}, {40, false, false}, {460, true, false}, {480, false, false}, {600, true, false}, {620, false, false}}, 1},
      {"a third quick tap starts a new pair", false,
       {{20, true, false}, {40, false, false}, {100, true, false}, {120, false, false}, {180, true, false}, {200, false, false}}, 1},
      {"four quick taps fire twice", false,
       {{20, true, false}, {40, false, false}, {100, true, false}, {120, false, false}, {180, true, false}, {200, false, false},
        {260, true, false}, {280, false, false}}, 2},
      {"another key between the taps", false,
       {{20, true, false}, {40, false, false}, {100, false, true}, {120, false, false}, {200, true, false}, {220, false, false}}, 0},
      {"another key during the second press", false,
       {{20, true, false}, {40, false, false}, {200, true, false}, {220, true, true}, {240, true, false}, {260, false, false}}, 0},
      {"another key during the first press", false,
       {{20, true, true}, {40, false, false}, {200, true, false}, {240, false, false}}, 0},
      {"held at start never counts", true, {{20, false, false}, {200, true, false}, {240, false, false}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Fires(c.at_start, c.samples), c.fires) << c.name;
}

// A sampler fed by the test: the watcher fires from its own thread.
TEST(TapDetector, WatchModifierRunsOnItsThreadUntilTheContextEnds) {
  struct Reader final : Platform, ModifierReader {
    // Atomic because the watcher's thread advances it while the test reads it. It equals the
    // number of samples taken.
    std::atomic<int> step{0};
    Status Activate(const Target&) override { return Ok(); }
    Result<Target> Capture() override { return Target{}; }
    Status Check(const Target&) override { return Ok(); }
    bool OwnsForeground() override { return false; }
    Status Paste(const Target&) override { return Ok(); }
    Result<bool> Ready(const Target&) override { return true; }
    ModifierSampler ModifierSnapshot(const std::string& name) override {
      // A null sampler is how an unknown name is reported, which the "hyper" check relies on.
      if (name != "control") return nullptr;
      // down, up, down, up, then idle: one double tap.
      return [this]() -> std::pair<bool, bool> {
        // Sample 0 is the one that seeds the detector and must be up, or the first press would be
        // tainted. Samples 1 and 3 are presses, 2 and 4 their releases, about 40 ms apart, so the
        // fire comes at sample 4.
        int s = step++;
        return {s == 1 || s == 3, false};
      };
    }
  } reader;
  UnsupportedPlatform none;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  EXPECT_FALSE(WatchModifier(ctx, &none, "control", [] {}).second) << "a platform that cannot watch";
  EXPECT_FALSE(WatchModifier(ctx, &reader, "", [] {}).second);
  EXPECT_FALSE(WatchModifier(ctx, &reader, "hyper", [] {}).second);
  std::atomic<int> fired{0};
  auto [watch, ok] = WatchModifier(ctx, &reader, "control", [&] { fired++; });
  ASSERT_TRUE(ok);
  // More than 6 steps means samples 5 and 6 were taken as well, so the watcher went on past the
  // double tap.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return fired.load() == 1 && reader.step.load() > 6; },
                                       std::chrono::seconds(10)));
  // Cancelling must come first: the reset joins the thread, which leaves its loop only when the
  // context ends.
  cancel();
  watch.reset();
  // Read after the join, when no thread is left to advance the counter.
  int steps = reader.step.load();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(reader.step.load(), steps) << "the watcher stopped with its context";
}

TEST(ProcessStartTime, ReadsField22AfterTheLastParenthesis) {
  fsutil::testing::TestDir dir;
  // Builds <dir>/<pid>/stat, the layout of /proc. The temporary stream closes at the end of its
  // statement, so the line is on disk before it is read.
  auto write = [&](int pid, const std::string& line) {
    std::filesystem::path p = std::filesystem::path(dir.path()) / std::to_string(pid);
    std::filesystem::create_directories(p);
    std::ofstream(p / "stat") << line;
  };
  // A command name with spaces and parentheses.
  write(10, "10 (a) b (c)) S 1 10 10 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10");
  // Ends after field 6, so there is no field 22 to read.
  write(11, "11 (short) S 1 2 3");
  // Field 22 is "12a": a number with trailing characters gives 0, not 12.
  write(12, "12 (x) S 1 10 10 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 12a 1000 10");
  // The command name holds spaces and parentheses, so counting fields from the start of the line
  // would land on the wrong one.
  EXPECT_EQ(ProcessStartTime(10, dir.path()), 987654u);
  EXPECT_EQ(ProcessStartTime(11, dir.path()), 0u);
  EXPECT_EQ(ProcessStartTime(12, dir.path()), 0u);
  // No directory was written for 13; a missing process gives 0 as well.
  EXPECT_EQ(ProcessStartTime(13, dir.path()), 0u);
  EXPECT_GT(ProcessStartTime(::getpid()), 0u) << "this process in the real /proc";
}

// Wrapped errors and one with a cause must map like bare ones. Four different messages share the
// code "target", and having no error gives an empty code but still the target-unavailable text.
// kErrBusy has no row of its own, so it gets the same result as an error of unknown kind.
TEST(FailureCode, MapsEveryKindThroughWrapping) {
  struct Case {
    std::optional<Error> err;
    const char* code;
    const char* message;
  } cases[] = {
      {std::nullopt, "", "未找到原应用。请从其他应用使用全局快捷键打开面板。"},
      {Error::Of(kErrUnsupported).Wrap("x11"), "unsupported", "当前桌面会话不支持自动粘贴。请使用复制。"},
      {Error::Of(kErrPermission), "permission", "自动粘贴需要系统辅助功能权限。请在系统设置中授权后重试。"},
      {Error::Of(kErrProtected), "protected", "原应用启用了安全输入。请使用复制。"},
      {Error::Of(kErrFocus), "focus", "原应用未取得焦点，或按键尚未松开。未发送粘贴指令。"},
      {Error::Of(clipboardintegration::kErrNoPlainText), "plain", "此记录没有纯文本表示。请使用普通粘贴或复制。"},
      {Error::Of(clipboardintegration::kErrClipboardChanged).Wrap("apply"), "clipboard", "剪贴板已变化。未发送粘贴指令。"},
      {Error::Of(kErrInput), "input", "系统未确认发送粘贴指令。请检查目标应用后重试。"},
      {Error::Of(kErrTarget), "target", "未找到原应用。请从其他应用使用全局快捷键打开面板。"},
      {Error::Of(kErrServiceUnavailable).WithCause(Error::New("connect: refused")), "target", "Kivo 服务不可用。未发送粘贴指令。"},
      {Error::Of(kErrBusy), "target", "操作未能确认完成。请检查剪贴板后重试。"},
      {Error::New("disk on fire"), "target", "操作未能确认完成。请检查剪贴板后重试。"},
  };
  for (const Case& c : cases) {
    // The error's text is printed on failure to show which case broke.
    EXPECT_EQ(FailureCode(c.err), c.code) << (c.err ? c.err->Text() : "none");
    EXPECT_EQ(StatusMessage(c.err), c.message) << (c.err ? c.err->Text() : "none");
  }
}

}  // namespace
}  // namespace kivo::quickpanel
