// Exception reports: what each cleaner lets through, the fingerprint's
// key frame, the limiter's cooldown, hourly cap and memory, and the JSON
// form that crosses processes.
#include "internal/observability/exceptions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::observability {
namespace {

using namespace std::chrono_literals;

TEST(ExceptionCleaners, Values) {
  const std::pair<const char*, const char*> cases[] = {
      {"runtime error: index out of range [5] with length 3", "runtime error: index out of range"},
      {"  timeout  ", "timeout"},
      {"", ""},
      {"could not open /home/alice/secret.txt", "redacted"},
      {"SIGSEGV: segmentation violation", "SIGSEGV"},
      {"fatal error: concurrent map writes", "fatal error: concurrent map access"},
      {"interface conversion: x is not y", "interface conversion error"},
      {"fatal error: all tasks are blocked", "fatal error: deadlock"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(SanitizeExceptionValue(in), out) << in;
    EXPECT_EQ(SanitizeExceptionValue(out), out) << "cleaning twice changes nothing: " << in;
  }
  EXPECT_EQ(SanitizeExceptionType("std::out_of_range"), "std::out_of_range");
  EXPECT_EQ(SanitizeExceptionType("bad type"), "UnknownException");
  EXPECT_EQ(SanitizeExceptionType(std::string(65, 'a')), "UnknownException");
  EXPECT_EQ(SanitizeExceptionType("runtime.Signal"), "runtime.Signal");
}

TEST(ExceptionCleaners, FileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\alice\\src\\kivo-client\\main.cc", "src/kivo-client/main.cc"},
      {"/home/alice/projects/thing.cc", "thing.cc"},
      {"/opt/build/app/engine/road.cc", "app/engine/road.cc"},
      {"/work/tree/kivo/engine/road.cc", "kivo/engine/road.cc"},
      {"/root/go/pkg/mod/example.com/x/y.go", "example.com/x/y.go"},
      {"/src/pkg/mod//opt/y.go", "y.go"},
      {"relative/dir/file.js?token=secret", "relative/dir/file.js"},
      {"///", "/"},
      {"/dir/\x01name.cc", "name.cc"},
      {"  ", ""},
      {fmt::format("/{}", std::string(200, 'a')), std::string(160, 'a')},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(SanitizeExceptionFilename(in), out) << in;
    EXPECT_EQ(SanitizeExceptionFilename(out), out) << "cleaning twice changes nothing: " << in;
  }
  // A control character cannot hide a marker from the first cleaning.
  EXPECT_EQ(SanitizeExceptionFilename("/opt/src/ki\x01vo/a.cc"), "kivo/a.cc");
  EXPECT_EQ(SanitizeExceptionFunction(" f\x7f()\n"), "f()");
  EXPECT_EQ(SanitizeExceptionFunction("\x01 f"), "f");
}

TEST(ExceptionCleaners, FramesAndReports) {
  std::vector<ExceptionFrame> frames;
  for (int i = 0; i < 40; i++) frames.push_back({fmt::format("f{}", i), "a.cc", i});
  frames[10] = {"", "", 1};  // among the 32 kept, and dropped as empty
  frames[39].lineno = -5;
  frames[38].function.clear();
  frames[37].filename = "/x/kivo/engine/a.cc";
  frames[36].platform = "cpp";
  frames[36].lang = "cobol";
  auto out = NormalizeExceptionFrames(frames);
  ASSERT_EQ(out.size(), 31u);
  EXPECT_EQ(out.front().function, "f8");
  EXPECT_EQ(out.back().lineno, 0);
  EXPECT_EQ(out[out.size() - 2].function, "<unknown>");
  EXPECT_TRUE(out[out.size() - 3].in_app);
  EXPECT_FALSE(out[out.size() - 4].in_app);
  EXPECT_EQ(out[out.size() - 4].platform, "cpp");
  EXPECT_EQ(out[out.size() - 4].lang, "");
  EXPECT_EQ(out.front().platform, "custom");

  ExceptionReport r{"tablet", "worker", "bad type", "user text", "nonsense", true, "has space"};
  r = SanitizeExceptionReport(r);
  EXPECT_EQ(r.product, "cli");
  EXPECT_EQ(r.process_role, "");
  EXPECT_EQ(r.type, "UnknownException");
  EXPECT_EQ(r.value, "redacted");
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.fingerprint, "");
  EXPECT_TRUE(r.handled);
}

TEST(ExceptionFingerprint, KeyFrameDecides) {
  ExceptionReport r{"desktop", "gui", "runtime.Panic", "redacted"};
  r.frames = {{"main", "main.cc", 10, 0, "", false}, {"kivo::Road", "kivo/engine/road.cc", 20, 0, "", true},
              {"memcpy", "libc.c", 30}};
  const std::string fp = ComputeExceptionFingerprint(r);
  EXPECT_EQ(fp.size(), 24u);
  auto other = r;
  other.frames[0].lineno = 11;  // not the key frame
  other.frames[2].lineno = 31;
  EXPECT_EQ(ComputeExceptionFingerprint(other), fp);
  other.frames[1].lineno = 21;  // the innermost in-app frame
  EXPECT_NE(ComputeExceptionFingerprint(other), fp);
  other.fingerprint = "given:key";
  EXPECT_EQ(ComputeExceptionFingerprint(other), "given:key");
  ExceptionReport bare{"cli", "kivod", "runtime.Signal", "SIGSEGV"};
  EXPECT_NE(ComputeExceptionFingerprint(bare), fp);
}

TEST(ExceptionLimiter, CooldownHourlyCapAndMemory) {
  const runtime::TimePoint t0{std::chrono::hours(1000)};
  ExceptionLimiter l;
  EXPECT_TRUE(l.Allow("a", t0));
  EXPECT_FALSE(l.Allow("a", t0 + 9min)) << "within 10 minutes";
  EXPECT_TRUE(l.Allow("a", t0 + 10min));
  for (int i = 0; i < 18; i++) EXPECT_TRUE(l.Allow(fmt::format("k{}", i), t0 + 11min));
  EXPECT_FALSE(l.Allow("twenty-first", t0 + 12min));
  EXPECT_TRUE(l.Allow("twenty-first", t0 + 1h + 1s)) << "the first report has left the hour";

  // 256 remembered fingerprints: a new one evicts the oldest, which is then
  // allowed again at once.
  ExceptionLimiter big(600s, 10000);
  for (int i = 0; i < 256; i++) EXPECT_TRUE(big.Allow(fmt::format("f{}", i), t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(big.Allow("f1", t0 + 300s));
  EXPECT_TRUE(big.Allow("new", t0 + 300s));
  EXPECT_TRUE(big.Allow("f0", t0 + 301s)) << "f0 was the oldest and was forgotten";
  EXPECT_FALSE(big.Allow("f2", t0 + 302s)) << "f2 is still remembered";
}

TEST(ExceptionReportJson, RoundTripAndRefusals) {
  ExceptionReport r{"desktop", "gui", "runtime.Panic", "timeout", "timeout", true, "fp:1"};
  r.frames = {{"kivo::Main", "kivo/app/main.cc", 3, 4, "m", true, "cpp", "cpp"}};
  r.timestamp = runtime::TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  const std::string body = ToJson(r).dump();
  EXPECT_EQ(body,
            R"({"product":"desktop","process_role":"gui","type":"runtime.Panic","value":"timeout","code":"timeout",)"
            R"("handled":true,"fingerprint":"fp:1","frames":[{"function":"kivo::Main","filename":"kivo/app/main.cc",)"
            R"("lineno":3,"colno":4,"module":"m","in_app":true,"platform":"cpp","lang":"cpp"}],)"
            R"("timestamp":"2023-11-14T22:13:20.000000005Z"})");
  auto back = ExceptionReportFromJson(body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->frames, r.frames);
  EXPECT_EQ(back->timestamp, r.timestamp);
  EXPECT_EQ(back->fingerprint, "fp:1");
  ExceptionReport none{"cli", "", "runtime.Panic"};
  auto zero = ExceptionReportFromJson(ToJson(none).dump());
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->timestamp.has_value()) << "the zero time is no time";
  for (const char* bad : {"[]", "{\"type\":1}", "{\"frames\":{}}", "{\"timestamp\":\"yesterday\"}", "{"}) {
    EXPECT_FALSE(ExceptionReportFromJson(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kivo::observability
