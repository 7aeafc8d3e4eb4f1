// The /proc parsers on awkward input, the probes of real processes, and the
// sampling windows with injected snapshots: sleep detection, implausible
// windows, counters that go backwards and failed figures.
#include "internal/procmetrics/procmetrics.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kivo::procmetrics {
namespace {

using namespace std::chrono_literals;

// SwapPss stands before Pss and ends like it, Pss_Anon begins like it, and a later Pss line holds
// 99. Asking for Pss times 1024 must pass over SwapPss, accept the indented line and give 12 *
// 1024 = 12288.
TEST(ProcParse, FieldsMatchTheirWholeKeyAndIgnoreUnits) {
  const std::string status =
      "Name:\tkivod\nSwapPss:   9 kB\n  Pss:   12 kB  \nPss_Anon: 3 kB\nPss: 99 kB\nvoluntary_ctxt_switches:\t0\n"
      "Bad: x\nHuge: 18446744073709551615 kB\n";
  struct Case {
    const char* key;
    uint64_t multiplier;
    std::optional<uint64_t> want;
  } cases[] = {
      {"Pss", 1024, 12 * 1024},  // the first line of exactly that key
      {"SwapPss", 0, 9},         // a multiplier of 0 counts as 1
      {"voluntary_ctxt_switches", 1, 0},
      {"Pss_Anon", 1, 3},
      {"Ps", 1, std::nullopt},
      {"Bad", 1, std::nullopt},
      {"Missing", 1, std::nullopt},
      {"Huge", 1, UINT64_MAX},
      {"Huge", 1024, std::nullopt},  // past 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProcField(status, c.key, c.multiplier), c.want) << c.key;
}

// After the last closing parenthesis the state letter is field 1, so user and system ticks are
// fields 12 and 13. Here that is 250 + 50 = 300 ticks: 3.0 s at 100 per second, 1.2 s at 250.
TEST(ProcParse, StatCPUUsesTheLastParenthesisAndTheRealTickRate) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 1";
  EXPECT_EQ(ParseProcStatCPU("42 (kivod)" + tail, 100), std::optional<double>(3.0));
  // A command name may itself hold parentheses and spaces. Cutting at the first closing one would
  // shift the fields by two and take 9 and 10 for the ticks, 0.19 s instead of 3.0.
  EXPECT_EQ(ParseProcStatCPU("42 (a) b) (c)" + tail, 100), std::optional<double>(3.0));
  EXPECT_EQ(ParseProcStatCPU("42 (kivod)" + tail, 250), std::optional<double>(1.2)) << "ticks are not fixed at 100";
  EXPECT_EQ(ParseProcStatCPU("42 (kivod) S 1 2 3 4 5 6 7 8 9 10 250", 100), std::nullopt) << "12 fields";
  EXPECT_EQ(ParseProcStatCPU("42 (kivod)", 100), std::nullopt);
  EXPECT_EQ(ParseProcStatCPU("42 kivod S 1 2 3", 100), std::nullopt);
  EXPECT_EQ(ParseProcStatCPU("42 (kivod) S 1 2 3 4 5 6 7 8 9 10 -1 50", 100), std::nullopt);
  EXPECT_EQ(TicksPerSecond(), ::sysconf(_SC_CLK_TCK));
}

TEST(ProcProbe, OwnAndOtherProcesses) {
  const Snapshot own = ReadOwnSnapshot();
  EXPECT_EQ(own.cpu_status, kOk);
  EXPECT_EQ(own.memory_status, kOk);
  EXPECT_GT(own.memory_footprint_bytes, 0u);
  EXPECT_EQ(own.context_switches_status, kOk);
  EXPECT_GT(own.boot_elapsed.count(), 0);
  EXPECT_TRUE(own.wakeups_status.empty());
  const Snapshot by_pid = ReadPIDSnapshot(::getpid());
  EXPECT_EQ(by_pid.cpu_status, kOk);
  EXPECT_EQ(by_pid.memory_status, kOk);
  // The heap figure is not filled in by a read by process id, even when the id is our own.
  EXPECT_EQ(by_pid.managed_heap_bytes, 0u);
  for (int pid : {0, -1}) {
    const Snapshot e = ReadPIDPerformanceSnapshot(pid);
    EXPECT_EQ(e.cpu_status, kError);
    EXPECT_EQ(e.memory_status, kError);
    EXPECT_EQ(e.boot_elapsed.count(), 0);
    EXPECT_TRUE(e.context_switches_status.empty());
  }
}

// Sets the two clocks apart, so that a case can let boot time run ahead, stand still or go back.
// Memory and context switches are the same in every result, so only clocks and CPU tell two
// snapshots apart.
Snapshot At(std::chrono::seconds mono, std::chrono::seconds boot, double cpu = 1, std::string cpu_status = "ok") {
  Snapshot s;
  s.monotonic = std::chrono::steady_clock::time_point(mono);
  s.boot_elapsed = boot;
  s.cpu_time = cpu;
  s.cpu_status = std::move(cpu_status);
  s.memory_footprint_bytes = 4096;
  s.memory_status = "ok";
  s.context_switches = 10;
  s.context_switches_status = "ok";
  return s;
}

TEST(Sampler, WindowsJumpsAndCounters) {
  struct Case {
    const char* name;
    Snapshot before, after;
    // The limit for a long window is three times this, and strict: with 60 s, a window of 180 s
    // passes and 181 s counts as a jump.
    std::chrono::nanoseconds expected;
    double window;
    bool jumped;
    // A counter that went down, as from 9 to 2 when another process took over the id, gives 0
    // seconds and "error", not a negative figure.
    double cpu;
    const char* cpu_status;
  } cases[] = {
      {"a plain minute", At(100s, 1000s, 1), At(160s, 1060s, 4), 60s, 60, false, 3, "ok"},
      {"a 30 s suspend", At(100s, 1000s), At(160s, 1090s), 60s, 60, true, 0, "ok"},
      {"exactly 10 s of boot time ahead", At(100s, 1000s), At(160s, 1070s), 0s, 60, false, 0, "ok"},
      {"181 s of three minutes", At(0s, 1000s), At(181s, 1181s), 60s, 181, true, 0, "ok"},
      {"180 s of three minutes", At(0s, 1000s), At(180s, 1180s), 60s, 180, false, 0, "ok"},
      {"no boot clock, 181 s", At(0s, 0s), At(181s, 0s), 60s, 181, true, 0, "ok"},
      {"no boot clock, nothing expected", At(0s, 0s), At(10000s, 0s), 0s, 10000, false, 0, "ok"},
      {"no time passed", At(5s, 0s), At(5s, 0s), 0s, 0, true, 0, "ok"},
      {"boot clock backwards", At(0s, 1000s), At(10s, 900s), 0s, 10, true, 0, "ok"},
      {"process replaced", At(0s, 1000s, 9), At(60s, 1060s, 2), 60s, 60, false, 0, "error"},
      {"failed before", At(0s, 1000s, 0, "error"), At(60s, 1060s, 2), 60s, 60, false, 0, "error"},
      {"failed now", At(0s, 1000s), At(60s, 1060s, 0, "error"), 60s, 60, false, 0, "error"},
  };
  for (const auto& c : cases) {
    // A new sampler for each case has no previous snapshot, so the first call can only store one.
    // The snapshots come from the table, not from this probe.
    Sampler s([] { return Snapshot{}; });
    const Delta first = s.SampleSnapshot(c.expected, c.before);
    EXPECT_FALSE(first.has_window) << c.name;
    // Memory is a level and not an advance, so it is reported even without a window.
    EXPECT_EQ(first.memory_status, "ok") << c.name;
    EXPECT_EQ(first.cpu_seconds, 0) << c.name;
    const Delta d = s.SampleSnapshot(c.expected, c.after);
    EXPECT_TRUE(d.has_window) << c.name;
    EXPECT_DOUBLE_EQ(d.window_seconds, c.window) << c.name;
    EXPECT_EQ(d.sleep_jumped, c.jumped) << c.name;
    EXPECT_DOUBLE_EQ(d.cpu_seconds, c.cpu) << c.name;
    EXPECT_EQ(d.cpu_status, c.cpu_status) << c.name;
    EXPECT_EQ(d.context_switches_status, "ok") << c.name;
    EXPECT_TRUE(d.wakeups_status.empty()) << c.name;
  }
}

TEST(Sampler, PrimeResetAndUtilization) {
  int probes = 0;
  Snapshot next = At(0s, 1000s, 1);
  // The capture is by reference: assigning next changes what the following probe returns.
  Sampler s([&] {
    probes++;
    return next;
  });
  s.Prime();
  next = At(60s, 1060s, 31);
  // CPU time went from 1 to 31 s over 60 s, so utilisation is 30 / 60 = 0.5.
  Delta d = s.Sample(60s);
  ASSERT_TRUE(d.has_window);
  EXPECT_EQ(d.CPUUtilization(), std::optional<double>(0.5));
  EXPECT_EQ(d.CPUPercent(), std::optional<double>(50));
  s.Reset();
  EXPECT_FALSE(s.Sample(60s).has_window);
  // Prime and the two Sample calls probe once each; Reset drops the stored snapshot without
  // probing.
  EXPECT_EQ(probes, 3);
  // Windows of 0.05 s and less give no utilisation.
  Delta tiny;
  tiny.has_window = true;
  tiny.cpu_status = "ok";
  tiny.cpu_seconds = 0.01;
  tiny.window_seconds = 0.05;
  EXPECT_EQ(tiny.CPUUtilization(), std::nullopt);
  tiny.window_seconds = 0.06;
  EXPECT_TRUE(tiny.CPUUtilization());
  // A jump rules out utilisation even though the window is now long enough.
  tiny.sleep_jumped = true;
  EXPECT_EQ(tiny.CPUUtilization(), std::nullopt);
}

}  // namespace
}  // namespace kivo::procmetrics
