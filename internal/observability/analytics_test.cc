// What product analytics may let leave the machine: the identity file's
// life, the event allow-list, an event's properties, and the outbound
// filter that rebuilds usage and exception events and refuses uploads to
// anywhere else.
#include "internal/observability/analytics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/test_dir.h"

namespace kivo::observability {
namespace {

namespace fs = std::filesystem;

// Returns the bytes unchanged, a final newline included, and an empty string for a file that
// cannot be opened.
std::string Read(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Follows one file through its states: absent, created, cleared, marked as destroyed, malformed,
// and replaced by a link. The first and the fourth lead to a new identity, while the last two are
// refused with different errors.
TEST(AnalyticsIdentity, CreatedKeptDestroyedAndRefused) {
  fsutil::testing::TestDir d;
  const std::string file = d.path() + "/analytics-id";
  auto id = AnalyticsIdentity(d.path());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 32u);
  // The file holds the 32 characters and nothing else, which is why the added newline further down
  // makes it invalid.
  EXPECT_EQ(Read(file), *id);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the identity.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AnalyticsIdentity(d.path()).value_or(""), *id) << "kept";
  ASSERT_TRUE(ClearAnalyticsIdentity(d.path()).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(ClearAnalyticsIdentity(d.path()).has_value()) << "a missing file is fine";

  // This word in place of an identity means that it was destroyed on purpose. It is not an error:
  // the next call makes a new identity, which must not equal the old one.
  std::ofstream(file) << "disabled";
  auto fresh = AnalyticsIdentity(d.path());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *id) << "a destroyed identity is replaced by a new one";

  // One newline makes 33 characters. The text is not trimmed, and the call reports an error
  // instead of replacing the file.
  std::ofstream(file) << *fresh << "\n";
  EXPECT_EQ(AnalyticsIdentity(d.path()).error().message(), "invalid identity");
  // The name has to be free, as create_symlink fails on an existing file.
  fs::remove(file);
  fs::create_symlink("/etc/hostname", file);
  EXPECT_EQ(AnalyticsIdentity(d.path()).error().message(), "invalid identity file");
  ASSERT_TRUE(ClearAnalyticsIdentity(d.path()).has_value());
  EXPECT_FALSE(fs::is_symlink(file)) << "the link is removed, its target untouched";
  EXPECT_TRUE(fs::exists("/etc/hostname"));
}

TEST(DailyMarkers, DaysMarkersAndTheirChecks) {
  // Days are counted in UTC. 1709251200 is 19783 * 86400, the first second of a day, so one second
  // less still belongs to the leap day before it.
  EXPECT_EQ(DayOf(runtime::TimePoint(std::chrono::seconds(1709251199))), "2024-02-29");
  EXPECT_EQ(DayOf(runtime::TimePoint(std::chrono::seconds(1709251200))), "2024-03-01");
  // Covers form and calendar: missing zero padding, trailing characters and letters are refused,
  // and so is 2023-02-29, which is well formed but falls in a year without that day.
  for (const char* bad : {"2024-2-29", "2023-02-29", "2024-02-30", "2024-13-01", "2024-02-29Z", "abcd-ef-gh", ""}) {
    EXPECT_FALSE(ValidDay(bad)) << bad;
  }
  EXPECT_TRUE(ValidDay("2024-02-29"));

  fsutil::testing::TestDir d;
  const std::string id(32, 'a');
  // The order matters here. The leftover blocks the first write, the load then removes it, and
  // only after that does the same write succeed.
  std::ofstream(d.path() + "/.analytics-active-day.tmp") << "half";  // an interrupted write
  EXPECT_FALSE(WriteDailyMarker(d.path(), kActiveDayMarker, id, "2024-03-01").has_value())
      << "the temporary is created exclusively";
  // The fallback "x" tells an error from a successful load without a day: an error would give "x",
  // not the empty string. The check with another identity below relies on the same trick.
  EXPECT_EQ(LoadDailyMarker(d.path(), kActiveDayMarker, id).value_or("x"), "") << "none yet";
  EXPECT_FALSE(fs::exists(d.path() + "/.analytics-active-day.tmp")) << "a leftover temporary goes at load";
  ASSERT_TRUE(WriteDailyMarker(d.path(), kActiveDayMarker, id, "2024-03-01").has_value());
  // Pins the exact bytes, key order and final newline included.
  EXPECT_EQ(Read(d.path() + "/analytics-active-day"), "{\"identity\":\"" + id + "\",\"day\":\"2024-03-01\"}\n");
  EXPECT_EQ(LoadDailyMarker(d.path(), kActiveDayMarker, id).value_or(""), "2024-03-01");
  EXPECT_EQ(LoadDailyMarker(d.path(), kActiveDayMarker, std::string(32, 'b')).value_or("x"), "")
      << "another identity's marker marks nothing";
  std::ofstream(d.path() + "/analytics-remote-day") << "{\"identity\":\"" + id + "\",\"day\":\"2024-02-30\"}\n";
  // Unlike a missing marker or one of another identity, a damaged one is an error and not simply
  // an empty day.
  EXPECT_FALSE(LoadDailyMarker(d.path(), kRemoteDayMarker, id).has_value()) << "a date that does not exist";
}

// Clearing takes the identity, both day markers, their temporaries and waiting exception reports.
// The markers are removed whatever they contain; here they hold only "x".
TEST(AnalyticsIdentity, SwitchingOffDestroysIdentityMarkersAndCrashFiles) {
  fsutil::testing::TestDir d;
  ASSERT_TRUE(AnalyticsIdentity(d.path()).has_value());
  for (const char* m : {"analytics-remote-day", ".analytics-remote-day.tmp", "analytics-active-day",
                        ".analytics-active-day.tmp"}) {
    std::ofstream(d.path() + "/" + m) << "x";
  }
  fs::create_directories(d.path() + "/logs");
  // Named with the pid of this running process. Such a file is still in use by its owner, so
  // clearing must leave it, while the pending report beside it goes.
  const std::string own = "crash-kivod-" + std::to_string(::getpid()) + "-1.txt";
  std::ofstream(d.path() + "/logs/" + own) << "";
  std::ofstream(d.path() + "/logs/crash-pending-gui-1-2.json") << "{}";
  ASSERT_TRUE(ClearAnalyticsData(d.path()).has_value());
  EXPECT_FALSE(fs::exists(d.path() + "/analytics-id"));
  for (const char* m : {"analytics-remote-day", ".analytics-remote-day.tmp", "analytics-active-day",
                        ".analytics-active-day.tmp"}) {
    EXPECT_FALSE(fs::exists(d.path() + "/" + m)) << m;
  }
  EXPECT_FALSE(fs::exists(d.path() + "/logs/crash-pending-gui-1-2.json"));
  EXPECT_TRUE(fs::exists(d.path() + "/logs/" + own));
}

// An unknown code is repaired only for a failed result, where "bogus" and an empty code both
// become "internal". With "succeeded" the same "bogus" makes the whole event invalid. An unknown
// value in any other field is refused, never replaced.
TEST(AnalyticsEvents, AllowListAndProperties) {
  struct Case {
    UsageEvent e;
    bool ok;
    const char* code;
  };
  const Case cases[] = {
      {{"app_started", "desktop"}, true, ""},
      {{"history_applied", "", "failed", "bogus"}, true, "internal"},
      {{"history_applied", "", "failed", ""}, true, "internal"},
      {{"history_applied", "", "succeeded", "bogus"}, false, ""},
      {{"history_applied", "", "exploded"}, false, ""},
      {{"clipboard_read"}, false, ""},
      {{"app_started", "tablet"}, false, ""},
      {{"action_completed", "", "succeeded", "", "audio"}, false, ""},
      {{"action_completed", "", "succeeded", "", "text", "mine"}, false, ""},
      {{"action_completed", "", "succeeded", "", "text", "builtin", "clipboard"}, false, ""},
  };
  for (const auto& c : cases) {
    // A copy, because CheckUsageEvent writes the repaired code back into the event it is given.
    UsageEvent e = c.e;
    EXPECT_EQ(CheckUsageEvent(e), c.ok) << c.e.name << "/" << c.e.result << "/" << c.e.code;
    if (c.ok) {
      EXPECT_EQ(e.code, c.code);
    }
  }
  UsageEvent e{"manual_send_completed", "", "failed", "timeout", "image", "", "local"};
  ASSERT_TRUE(CheckUsageEvent(e));
  // The text comparison fixes the key order as well as the values. A version with a space in it is
  // replaced by "dev", and the field left empty in the event produces no key at all.
  EXPECT_EQ(UsageProperties(e, "desktop", "2.4.0 beta").dump(),
            R"({"schema_version":1,"product":"desktop","product_version":"dev","os":"linux","arch":"amd64",)"
            R"("$process_person_profile":false,"$geoip_disable":true,"result":"failed","code":"timeout",)"
            R"("content_kind":"image","source_kind":"local"})");
  // An unknown product falls back to "cli" here, whereas CheckUsageEvent above refuses an event
  // that names one itself.
  EXPECT_EQ(UsageProperties({"app_started"}, "tablet", "1.0").at("product"), "cli");
}

// Fills in only the URL and the body; the method and the other request fields keep their defaults.
HttpRequest Upload(std::string url, nlohmann::json batch) {
  HttpRequest r;
  r.url = std::move(url);
  r.body = nlohmann::json{{"api_key", "phc_x"}, {"batch", std::move(batch)}}.dump();
  return r;
}

// The usage event shows keys being dropped ("$lib", "user_name") and a privacy flag being forced:
// "$geoip_disable" comes in false and leaves true. The exception event does the same at each
// depth, down to a single stack frame.
TEST(AnalyticsUpload, EventsAreRebuiltFromTheirAllowListedKeys) {
  const nlohmann::json usage = {{"uuid", "u1"},
                                {"timestamp", "2024-01-01T00:00:00Z"},
                                {"distinct_id", "id"},
                                {"event", "app_started"},
                                {"$lib", "client"},
                                {"properties",
                                 {{"product", "cli"}, {"user_name", "alice"}, {"$geoip_disable", false}, {"os", "linux"}}}};
  // Has no distinct_id, so the filter must supply the identity passed to it, while the usage event
  // keeps its own "id".
  const nlohmann::json exception = {
      {"event", "$exception"},
      {"uuid", "u2"},
      {"properties",
       {{"product", "desktop"},
        {"clip_text", "secret"},
        {"$exception_fingerprint", "bad fingerprint"},
        {"$exception_list",
         {{{"type", "runtime.Panic"},
           {"value", "open /home/alice/x"},
           {"extra", 1},
           {"mechanism", {{"handled", true}, {"synthetic", false}, {"source", "x"}}},
           {"stacktrace",
            {{"type", "raw"},
             {"frames",
              {{{"filename", "/home/alice/src/kivo/a.cc"},
                {"lineno", 3},
                {"function", "f"},
                {"instruction_addr", "0x1"},
                {"platform", "cobol"}}}}}}}}}}}};
  auto out = FilterAnalyticsUpload(Upload("https://eu.example.com/batch/", {usage, exception}), "https://eu.example.com",
                                   "ident");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto j = nlohmann::json::parse(out->body);
  EXPECT_EQ(j["api_key"], "phc_x");
  ASSERT_EQ(j["batch"].size(), 2u);
  // Compares the complete event, so a key that slips through fails here without being named. The
  // person-profile flag was not in the input; the filter adds it.
  EXPECT_EQ(j["batch"][0].dump(),
            R"({"distinct_id":"id","event":"app_started","properties":{"$geoip_disable":true,)"
            R"("$process_person_profile":false,"os":"linux","product":"cli"},"timestamp":"2024-01-01T00:00:00Z","uuid":"u1"})");
  const auto& ex = j["batch"][1];
  EXPECT_EQ(ex["distinct_id"], "ident");
  EXPECT_FALSE(ex["properties"].contains("clip_text"));
  // An optional value that breaks its rules is left out, and the event still goes.
  EXPECT_FALSE(ex["properties"].contains("$exception_fingerprint"));
  const auto& item = ex["properties"]["$exception_list"][0];
  EXPECT_EQ(item["value"], "redacted");
  EXPECT_FALSE(item.contains("extra"));
  EXPECT_FALSE(item["mechanism"].contains("source"));
  const auto& frame = item["stacktrace"]["frames"][0];
  // Frames are cleaned too: the path is cut to start at "kivo/", and the unknown platform "cobol"
  // becomes "custom".
  EXPECT_EQ(frame["filename"], "kivo/a.cc");
  EXPECT_EQ(frame["platform"], "custom");
  EXPECT_FALSE(frame.contains("instruction_addr"));
  EXPECT_FALSE(frame.contains("lang"));
}

// What the filter lets through is in its final form: filtered again, it
// comes out the same. A mechanism none of whose keys is kept stays an
// empty object (it was null, which the second pass dropped).
TEST(AnalyticsUpload, AFilteredUploadPassesAgainUnchanged) {
  const nlohmann::json exception = {
      {"event", "$exception"},
      {"properties",
       {{"product", "cli"},
        {"$exception_list", {{{"type", "runtime.Panic"}, {"mechanism", {{"source", "x"}}}}}}}}};
  auto once = FilterAnalyticsUpload(Upload("https://eu.example.com/batch/", {exception}), "https://eu.example.com",
                                    "ident");
  ASSERT_TRUE(once.has_value()) << once.error().message();
  EXPECT_EQ(nlohmann::json::parse(once->body)["batch"][0]["properties"]["$exception_list"][0]["mechanism"],
            nlohmann::json::object());
  // The filtered request itself goes back in, so its URL has to pass the destination check again,
  // and the identity added by the first pass must survive the second.
  auto twice = FilterAnalyticsUpload(*once, "https://eu.example.com", "ident");
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  EXPECT_EQ(twice->body, once->body);
}

TEST(AnalyticsUpload, RefusedUploads) {
  // A harmless event for the destination cases, so that the URL is the only thing left to refuse.
  const nlohmann::json one = {{"uuid", "u"}, {"timestamp", "t"}, {"distinct_id", "d"}, {"event", "app_started"},
                              {"properties", nlohmann::json::object()}};
  nlohmann::json many = nlohmann::json::array();
  // 65 events are one more than a batch may hold.
  for (int i = 0; i < 65; i++) many.push_back(one);
  nlohmann::json big = one;
  // The size limit applies to each event: this one is too large even though it is alone in its
  // batch.
  big["uuid"] = std::string(3000, 'u');
  auto exc = [](nlohmann::json list) {
    return nlohmann::json{{"event", "$exception"}, {"properties", {{"$exception_list", std::move(list)}}}};
  };
  nlohmann::json five = nlohmann::json::array();
  // Five entries are too many for one exception event, and an empty list is refused as well.
  for (int i = 0; i < 5; i++) five.push_back({{"type", "t"}});
  struct Case {
    HttpRequest req;
    const char* error;
  };
  const std::string base = "https://eu.example.com";
  // The destination has to equal the base plus "/batch/" exactly: another host, a missing final
  // slash or an added query is enough to refuse it. One bad event refuses the whole upload, and a
  // body that is not JSON gets the same message as an oversized batch.
  const Case cases[] = {
      {Upload(base + "/batch/", many), "invalid analytics batch"},
      {Upload("https://other.example.com/batch/", {one}), "invalid analytics destination"},
      {Upload(base + "/batch", {one}), "invalid analytics destination"},
      {Upload(base + "/batch/?x=1", {one}), "invalid analytics destination"},
      {Upload(base + "/batch/", {big}), "oversize analytics event"},
      {Upload(base + "/batch/", {exc(five)}), "invalid exception_list"},
      {Upload(base + "/batch/", {exc(nlohmann::json::array())}), "invalid exception_list"},
      {Upload(base + "/batch/", {{{"event", "$exception"}}}), "missing exception properties"},
      {Upload(base + "/batch/", {{{"event", "$exception"}, {"properties", nlohmann::json::object()}}}),
       "missing exception_list"},
      {HttpRequest{"POST", base + "/batch/", "/batch/", {}, "not json"}, "invalid analytics batch"},
  };
  for (const auto& c : cases) {
    auto out = FilterAnalyticsUpload(c.req, base, "ident");
    // Must stop the test here, since there is no error to read from a result that holds a value.
    ASSERT_FALSE(out.has_value()) << c.req.url << " " << c.error;
    EXPECT_EQ(out.error().message(), c.error) << c.req.url;
  }
}

}  // namespace
}  // namespace kivo::observability
