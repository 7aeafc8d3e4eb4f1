// The record filter's rules and the line format: which events and values
// pass, the key order, the escapes and the level names.
#include "internal/observability/log_filter.h"

#include <gtest/gtest.h>

#include "internal/observability/local_segments.h"
#include "internal/observability/vocabulary.h"

namespace kivo::observability {
namespace {

// One table row: the rule, key and text given to SafeValue, and whether a value should come back.
struct Case {
  Rule rule;
  const char* key;
  std::string value;
  bool passes;
};

// Many rows come in pairs around a limit: 65535 passes as a task_count and 65536 does not. Others
// give the same key and value to both relay rules to pin the direction, as with duration_us,
// transfer_count and "eof". A new key or word needs a passing row and a near miss.
TEST(LogFilterRules, ValuesPassOnlyUnderTheirOwnKeyAndRule) {
  const Case cases[] = {
      {Rule::kGeneral, "code", "in_use", true},
      {Rule::kGeneral, "code", "restart_required", true},
      {Rule::kGeneral, "code", "In_use", false},
      {Rule::kGeneral, "code", "/home/u/secret.txt", false},
      {Rule::kGeneral, "path", "/home/u/secret.txt", false},
      {Rule::kGeneral, "stage", "send_queue", true},
      {Rule::kGeneral, "result", "deferred", true},
      {Rule::kGeneral, "result", "closed", false},
      {Rule::kGeneral, "source", "override", true},
      {Rule::kGeneral, "target", "remote", true},
      {Rule::kGeneral, "backend", "nettrell", true},
      {Rule::kGeneral, "content_kind", "mixed", true},
      {Rule::kGeneral, "target", "config", false},  // a value of another key
      {Rule::kHang, "task_count", "65535", true},
      {Rule::kHang, "task_count", "0", false},
      {Rule::kHang, "task_count", "65536", false},
      {Rule::kHang, "task_count", "+12", false},
      {Rule::kHang, "service_probe", "timeout", true},
      {Rule::kHang, "code", "in_use", false},
      {Rule::kPeerSend, "duration_ms", "9223372036854775807", true},
      {Rule::kPeerSend, "duration_ms", "9223372036854775808", false},
      {Rule::kPeerSend, "duration_ms", "00000000000000000001", false},  // 20 characters
      {Rule::kPeerSend, "route", "hybrid", true},
      {Rule::kPeerSend, "stage", "observe", false},
      {Rule::kPeerSend, "reason", "verification_timeout", true},
      {Rule::kRelaySend, "duration_us", "1500", true},
      {Rule::kRelayReceive, "duration_us", "1500", false},
      {Rule::kRelaySend, "relay_ray", "0123456789abcdef", true},
      {Rule::kRelaySend, "relay_ray", "0123456789ABCDEF", false},
      {Rule::kRelaySend, "relay_ray", "0123456789abcde", false},
      {Rule::kRelaySend, "http_status", "404", true},
      {Rule::kRelayReceive, "http_status", "599", true},
      {Rule::kRelaySend, "http_status", "600", false},
      {Rule::kRelaySend, "http_status", "099", false},
      {Rule::kRelaySend, "http_status", "+99", false},
      {Rule::kRelaySend, "http_status", "99", false},
      {Rule::kRelaySend, "workers", "0", true},
      {Rule::kRelaySend, "connection_count", "0", false},
      {Rule::kRelayReceive, "transfer_count", "0", true},
      {Rule::kRelaySend, "transfer_count", "0", false},
      {Rule::kRelaySend, "http_attempt", "3", false},
      {Rule::kRelaySend, "blocked_ip", "10.0.0.1", true},
      {Rule::kRelaySend, "blocked_ip", "010.0.0.1", false},
      {Rule::kRelaySend, "blocked_ip", "::ffff:10.0.0.1", false},
      {Rule::kRelaySend, "blocked_ip", "2001:db8::1", true},
      {Rule::kRelaySend, "blocked_ip", "2001:DB8::1", false},
      {Rule::kRelaySend, "blocked_ip", "2001:db8:0:0:0:0:0:1", false},
      {Rule::kRelaySend, "blocked_ip", "fe80::1%eth0", false},
      {Rule::kRelayReceive, "result", "catch_up", true},
      {Rule::kRelaySend, "result", "catch_up", false},
      {Rule::kRelayReceive, "relay_code", "eof", true},
      {Rule::kRelaySend, "relay_code", "eof", false},
      {Rule::kRelaySend, "relay_step", "object_put", true},
      {Rule::kRelayReceive, "relay_step", "object_put", false},
      {Rule::kRelayReceive, "relay_trigger", "manual", true},
      {Rule::kRelaySend, "switch_reason", "offer_refused", true},
  };
  // The attribute is a named local because SafeValue returns a view into it. The failure text
  // shows key and value but not the rule, so rows that differ only by rule must be told apart by
  // the expected result.
  for (const auto& c : cases) {
    Attr a{c.key, c.value};
    EXPECT_EQ(SafeValue(c.rule, a).has_value(), c.passes) << c.key << "=" << c.value;
  }
  // Only text values pass: a number under a known key is dropped.
  EXPECT_FALSE(SafeValue(Rule::kGeneral, Attr{"code", int64_t{5}}));
  // The same status passes as the text "404" in the table. The type is checked before the key's
  // rule is consulted.
  EXPECT_FALSE(SafeValue(Rule::kRelaySend, Attr{"http_status", int64_t{404}}));
  EXPECT_FALSE(SafeValue(Rule::kGeneral, Attr{"source", true}));
  // The general rule bounds its values at 256 bytes before any list.
  EXPECT_FALSE(SafeValue(Rule::kGeneral, Attr{"code", std::string(300, 'a')}));
}

TEST(LogFilterRules, EventsAndTheirRules) {
  // An empty optional never equals a Rule, so these comparisons also prove that the event is
  // allowed.
  EXPECT_EQ(RuleFor("engine.started"), Rule::kGeneral);
  EXPECT_EQ(RuleFor("telemetry.degraded"), Rule::kGeneral);
  EXPECT_EQ(RuleFor("service.hang_detected"), Rule::kHang);
  EXPECT_EQ(RuleFor("sync.peer_send"), Rule::kPeerSend);
  EXPECT_EQ(RuleFor("sync.relay_send"), Rule::kRelaySend);
  EXPECT_EQ(RuleFor("sync.relay_receive"), Rule::kRelayReceive);
  EXPECT_FALSE(RuleFor("clip.copied"));
  // A capital letter is enough to miss, since names are compared byte by byte.
  EXPECT_FALSE(RuleFor("Engine.started"));
  EXPECT_FALSE(RuleFor("sync.connection"));  // written directly, never through the handler
  EXPECT_TRUE(LocalOnlyEvent("sync.peer_send"));
  EXPECT_FALSE(LocalOnlyEvent("engine.started"));
}

TEST(LogFilterLine, KeysAscendTimeDropsTrailingZerosAndEscapes) {
  using namespace std::chrono;
  // 1,700,000,000 seconds is 2023-11-14T22:13:20Z. The 120 ms must print as ".12", not ".120".
  runtime::TimePoint t = runtime::TimePoint(seconds(1'700'000'000)) + milliseconds(120);
  EXPECT_EQ(EncodeLine(t, kLevelWarn, "telemetry.degraded", {{"code", std::string("timeout")}}),
            R"({"code":"timeout","level":"WARN","msg":"telemetry.degraded","time":"2023-11-14T22:13:20.12Z"})");
  // RuleFor has no rule for this event, yet the line is written, because EncodeLine does not check
  // names. "phase" sorts between "msg" and "time", so the fixed members are split around it. The
  // whole second has no fraction and no dot.
  EXPECT_EQ(EncodeLine(runtime::TimePoint(seconds(1'700'000'000)), kLevelDebug, "sync.connection",
                       {{"duration_ms", int64_t{42}}, {"phase", std::string("dial")}}),
            R"({"duration_ms":42,"level":"DEBUG","msg":"sync.connection","phase":"dial","time":"2023-11-14T22:13:20Z"})");

  std::string s;
  // Besides the ASCII cases, the input holds the control byte 0x01, U+2028 and U+2029 in UTF-8, a
  // lone 0xFF that cannot begin a sequence, and a valid two-byte letter.
  AppendJsonString(s, "a<b>&\"\\\n\x01\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9");
  // The raw part shows the escapes as they appear in the output. The ordinary literals after it
  // hold real bytes: U+FFFD for the bad byte, then the letter copied unchanged and the closing
  // quote.
  EXPECT_EQ(s, R"("a\u003cb\u003e\u0026\"\\\n\u0001\u2028\u2029)" "\xef\xbf\xbd" "\xc3\xa9\"");
}

// AppendLogTime is local to its source file, so it is reached through EncodeLine. The test holds
// it to the text of FormatLogTime; changing the format of one without the other fails here.
TEST(LogFilterLine, TimeTextMatchesTheSegmentFormatter) {
  using namespace std::chrono;
  // The values cover the epoch, a fraction that needs all nine digits, the borrow across second
  // and day at -1, whole seconds, a single fraction digit, a leap day, the last nanosecond of 2099
  // and the start of 1900.
  const int64_t cases_ns[] = {0,
                              1,
                              -1,
                              999'999'999,
                              1'700'000'000'000'000'000,
                              1'700'000'000'100'000'000,
                              951'782'400'000'000'000,  // 2000-02-29
                              4'102'444'799'999'999'999,
                              -2'208'988'800'000'000'000};
  for (int64_t ns : cases_ns) {
    // The cast avoids assuming that the clock counts in nanoseconds. Both formatters receive the
    // same `t`, so the comparison holds even if a coarser unit drops digits.
    runtime::TimePoint t{duration_cast<runtime::TimePoint::duration>(nanoseconds(ns))};
    std::string line = EncodeLine(t, kLevelInfo, "engine.created", {});
    // The closing quote is part of the search, so extra digits after the expected text would not
    // match.
    EXPECT_NE(line.find("\"time\":\"" + FormatLogTime(t) + "\""), std::string::npos) << ns << " " << line;
  }
  // Members between and after the fixed ones keep the byte order.
  EXPECT_EQ(EncodeLine(runtime::TimePoint{}, kLevelInfo, "m", {{"a", int64_t{1}}, {"n", int64_t{2}}, {"z", int64_t{3}}}),
            R"({"a":1,"level":"INFO","msg":"m","n":2,"time":"1970-01-01T00:00:00Z","z":3})");
}

TEST(LogFilterLine, LevelNames) {
  EXPECT_EQ(LevelName(-4), "DEBUG");
  EXPECT_EQ(LevelName(0), "INFO");
  EXPECT_EQ(LevelName(4), "WARN");
  EXPECT_EQ(LevelName(8), "ERROR");
  EXPECT_EQ(LevelName(2), "INFO+2");
  // The distance is counted up from the lower name: -2 is 2 above DEBUG at -4, although INFO is
  // just as near.
  EXPECT_EQ(LevelName(-2), "DEBUG+2");
  // ERROR is the highest name, so anything above 8 is written as a distance from it.
  EXPECT_EQ(LevelName(12), "ERROR+4");
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
  EXPECT_EQ(LevelOfWord("warn"), 4);
  EXPECT_EQ(LevelOfWord("WARN"), 0);  // any other word counts as info
  EXPECT_EQ(LevelOfWord(""), 0);
}

TEST(Vocabulary, CodesStagesAndPatterns) {
  EXPECT_TRUE(ValidCode("timeout"));
  EXPECT_FALSE(ValidCode("Timeout"));
  // Words are not trimmed before the lookup.
  EXPECT_FALSE(ValidCode("timeout "));
  EXPECT_FALSE(ValidCode(""));
  // "deferred" belongs to the apply stage alone among the seven used in this test; the loop checks
  // the other six.
  EXPECT_TRUE(StageAllows("apply", "deferred"));
  for (auto st : {"observe", "process", "commit", "send_queue", "send", "receive"}) {
    EXPECT_FALSE(StageAllows(st, "deferred")) << st;
  }
  // The mirror case: "accepted" goes with observe, and apply joins the stages that refuse it.
  EXPECT_TRUE(StageAllows("observe", "accepted"));
  for (auto st : {"process", "commit", "send_queue", "send", "receive", "apply"}) {
    EXPECT_FALSE(StageAllows(st, "accepted")) << st;
  }
  EXPECT_FALSE(StageAllows("paste", "succeeded"));
  EXPECT_TRUE(ValidVersion("2.4.0"));
  EXPECT_FALSE(ValidVersion("2.4 0"));
  // With the next line this fixes the limit: 64 characters pass, 65 do not.
  EXPECT_FALSE(ValidVersion(std::string(65, '1')));
  EXPECT_TRUE(ValidVersion(std::string(64, '1')));
  // The patterns differ: a slash is refused in an exception type but accepted in a fingerprint,
  // while a colon passes in both.
  EXPECT_TRUE(ValidExceptionType("std::bad_alloc"));
  EXPECT_FALSE(ValidExceptionType("a/b"));
  EXPECT_TRUE(ValidFingerprint("a/b:c"));
  // The index is a position in kFailureCodes, so inserting or moving an entry before "internal"
  // breaks this expectation.
  EXPECT_EQ(FailureCodeIndex("internal"), 6u);
  // An unknown code gives the table's size, one past the last entry, so a caller must compare
  // before using it as an index.
  EXPECT_EQ(FailureCodeIndex("nope"), kFailureCodes.size());
}

}  // namespace
}  // namespace kivo::observability
