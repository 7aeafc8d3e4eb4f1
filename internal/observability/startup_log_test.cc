// The start-up log: which lines it writes for phases and statuses, how an
// error is classified, and that it is silent without a log.
#include "internal/observability/startup_log.h"

#include <dirent.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/context.h"

namespace kivo::observability {
namespace {

using fsutil::testing::TestDir;
using namespace std::chrono_literals;

// Reads back every line of the segment files under "logs", in file name order. A missing directory
// gives an empty result, which the test without a log accepts, and a line that is not valid JSON
// throws and so fails the calling test.
std::vector<nlohmann::ordered_json> Lines(const TestDir& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir((dir / "logs").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name).starts_with("segment-")) names.push_back(e->d_name);
    ::closedir(d);
  }
  // readdir promises no order, so the names are sorted to make the sequence of lines repeatable.
  std::sort(names.begin(), names.end());
  std::vector<nlohmann::ordered_json> out;
  for (const auto& n : names) {
    std::istringstream in(fsutil::testing::ReadFile(dir / ("logs/" + n)));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  }
  return out;
}

// Several cases wrap their error once, which checks that classification looks down the chain and
// not just at the outermost error. The last case has "in use" in its message but no such code, so
// it must end as unavailable: message text plays no part.
TEST(StartupOutcome, ClassifiesErrorsFirstMatchFirst) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::string result, code;
  } cases[] = {
      {"none", std::nullopt, "succeeded", ""},
      {"an installed plug-in that cannot be used",
       Error::Coded("plugin_unavailable", "plugin \"p.x\" is not usable").Wrap("host"), "failed", "plugin_unavailable"},
      {"a deadline", Error::Of(runtime::kDeadlineExceeded).Wrap("open"), "failed", "timeout"},
      {"a cancellation", Error::Of(runtime::kCanceled), "cancelled", "cancelled"},
      {"a refused file", fsutil::ErrnoError("open kivo.db", EACCES).Wrap("store"), "failed", "permission_denied"},
      {"a missing file", fsutil::ErrnoError("open config.toml", ENOENT), "failed", "not_found"},
      {"a held data directory", Error::Coded("in_use", "the data directory is in use").Wrap("engine"), "failed",
       "directory_in_use"},
      {"another identity", Error::Coded("identity_mismatch", "device key changed"), "failed", "identity_mismatch"},
      {"anything else", Error::New("socket: address in use"), "failed", "unavailable"},
  };
  // The case name is added to each expectation, since the loop would otherwise not tell which row
  // failed.
  for (const auto& c : cases) {
    StartupOutcome o = ClassifyStartup(c.err);
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
  }
}

// Mixes accepted and refused calls on one log, then compares the complete output, so a line that
// should have been dropped fails the test just as a missing one does.
TEST(StartupLog, PhasesAndStatusesWriteTheirLinesAndNothingElse) {
  TestDir dir;
  // Time moves only through Advance, which makes the timestamps and durations below exact.
  runtime::FakeClock clock;
  EXPECT_EQ(StartupLog::Open(dir.path(), "cli", clock), nullptr) << "only four roles keep a start-up log";
  auto log = StartupLog::Open(dir.path(), "kivod", clock);
  // Stops here on a null log, because log-> is used further down.
  ASSERT_NE(log, nullptr);

  PhaseEnd end = Phase(log, "host_open");
  // The extra 900 us shows that durations are cut to whole milliseconds: 1500.9 ms must appear as
  // 1500, where rounding would give 1501.
  clock.Advance(1500ms + 900us);
  end(Error::Coded("in_use", "held"));
  // Begun and ended with no Advance between, so both lines carry the same time and a duration of
  // 0.
  Phase(log, "engine_start")(std::nullopt);
  Phase(log, "not_a_phase")(std::nullopt);                      // unknown phase: nothing
  log->Status("existing_service", "rejected", "desktop_owned");  // a WARN line
  log->Status("existing_service", "rejected", "made_up_code");   // unknown code: nothing
  log->Status("existing_service", "exploded", "");               // unknown result: nothing
  log->Close();
  Phase(log, "http_ready")(std::nullopt);  // after Close: dropped silently

  auto lines = Lines(dir);
  std::vector<std::string> got;
  // Comparing dumped text rather than parsed values also checks the order of the keys and that an
  // empty code is left out.
  for (const auto& j : lines) got.push_back(j.dump());
  // The clock advanced once, after host_open began, so taking that step back gives the time of the
  // first line; the other four share t2.
  const std::string t = FormatLogTime(clock.Now() - 1500ms - 900us);
  const std::string t2 = FormatLogTime(clock.Now());
  std::vector<std::string> want = {
      R"({"time":")" + t + R"(","level":"INFO","msg":"desktop.startup","role":"kivod","phase":"host_open","result":"started","duration_ms":0})",
      R"({"time":")" + t2 + R"(","level":"WARN","msg":"desktop.startup","role":"kivod","phase":"host_open","result":"failed","code":"directory_in_use","duration_ms":1500})",
      R"({"time":")" + t2 + R"(","level":"INFO","msg":"desktop.startup","role":"kivod","phase":"engine_start","result":"started","duration_ms":0})",
      R"({"time":")" + t2 + R"(","level":"INFO","msg":"desktop.startup","role":"kivod","phase":"engine_start","result":"succeeded","duration_ms":0})",
      R"({"time":")" + t2 + R"(","level":"WARN","msg":"desktop.startup","role":"kivod","phase":"existing_service","result":"rejected","code":"desktop_owned","duration_ms":0})",
  };
  EXPECT_EQ(got, want);
}

// Both a failure and a success are ended, since neither may write or crash when the log pointer is
// null.
TEST(StartupLog, WithoutALogAPhaseWritesNothing) {
  TestDir dir;
  std::shared_ptr<StartupLog> none;
  Phase(none, "host_open")(Error::New("failed anyway"));
  Phase(none, "host_open")(std::nullopt);
  EXPECT_TRUE(Lines(dir).empty());
}

// The fraction has up to nine digits: 120 ms shortens to .12, 1 ns needs all nine, and a whole
// second loses the point as well.
TEST(FormatLogTime, DropsTrailingZerosOfTheFraction) {
  const auto base = runtime::FromUnixMs(1'700'000'000'000);
  EXPECT_EQ(FormatLogTime(base), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatLogTime(base + 120ms), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatLogTime(base + 1ns), "2023-11-14T22:13:20.000000001Z");
}

}  // namespace
}  // namespace kivo::observability
