#include "app/service/cmd/kivo/goformat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/service/cmd/kivo/flags.h"

namespace kivo::cli {
namespace {

TEST(Quote, EscapesLikeScriptsExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"watch", "\"watch\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"héllo ✓", "\"héllo ✓\""},
      {"\xc2\x9b[2J", "\"\\u009b[2J\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Duration, FormatsCompactForms) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},           {2 * kMinute, "2m0s"},         {kHour + 2 * kMinute + 3 * kSecond, "1h2m3s"},
      {1500 * kMillisecond, "1.5s"}, {250 * kMillisecond, "250ms"}, {1500, "1.5µs"},
      {999, "999ns"},      {-3 * kSecond, "-3s"},          {2 * kHour, "2h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

TEST(Duration, ParsesAndRefuses) {
  EXPECT_EQ(ParseDuration("90s"), 90 * kSecond);
  EXPECT_EQ(ParseDuration("1h30m"), 90 * kMinute);
  EXPECT_EQ(ParseDuration("1.5h"), 90 * kMinute);
  EXPECT_EQ(ParseDuration("1500ms"), 1500 * kMillisecond);
  EXPECT_EQ(ParseDuration("0"), 0);
  EXPECT_EQ(ParseDuration("-2m"), -2 * kMinute);
  for (const char* bad : {"", "15", "m", "1x", "1h-2m", ".s", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(FlagSet, ParsesSwitchesValuesAndReportsErrors) {
  FlagSet fs("t");
  bool json = false;
  std::string name;
  int64_t n = 0, dur = 0;
  fs.Bool("json", &json, false);
  fs.String("name", &name, "");
  fs.Int("n", &n, 50);
  fs.Duration("for", &dur, 15 * kMinute);
  ASSERT_TRUE(fs.Parse({"--json", "-name=x", "-n", "7", "--for", "90s", "rest", "--json"}));
  EXPECT_TRUE(json);
  EXPECT_EQ(name, "x");
  EXPECT_EQ(n, 7);
  EXPECT_EQ(dur, 90 * kSecond);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "--json"}));
  EXPECT_TRUE(fs.WasSet("for"));

  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"-n", "x1"}, "invalid value \"x1\" for flag -n: parse error"},
      {{"--for", "1500"}, "invalid value \"1500\" for flag -for: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    FlagSet f2("t");
    f2.Bool("json", &json, false);
    f2.String("name", &name, "");
    f2.Int("n", &n, 0);
    f2.Duration("for", &dur, 0);
    auto st = f2.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  FlagSet f3("t");
  auto help = f3.Parse({"-help"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(IsHelpRequest(help.error()));
}

// A set with an error output writes the error, the "Usage of" header and
// every flag in name order, with help text and non-zero default; help
// requests and sets without an output write nothing.
TEST(FlagSet, FlagErrorWritesUsageSummary) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  std::string type, to;
  int64_t limit = 0, part = 0, wait = 0;
  bool json = false, yes = false;
  std::vector<std::string> list;
  FlagSet fs("history list");
  fs.SetErrorOutput(out);
  fs.String("type", &type, "", "text,image,files");
  fs.Int("limit", &limit, 20, "how many entries");
  fs.Int("n", &limit, 20, "how many entries");
  fs.Bool("json", &json, true, "print JSON");
  fs.Bool("y", &yes, false, "do not ask");
  fs.Int("part", &part, -1, "part index\nfrom 0");
  fs.String("to", &to, "all", "target");
  fs.Duration("wait", &wait, 2 * kMinute, "how long");
  fs.StringList("file", &list, "files");
  auto st = fs.Parse({"--limit", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid value \"x\" for flag -limit: parse error");
  ASSERT_FALSE(fs.Parse({"-h"}));  // a help request prints nothing here
  std::fclose(out);
  std::string got(buf, len);
  std::free(buf);
  EXPECT_EQ(got,
            "invalid value \"x\" for flag -limit: parse error\n"
            "Usage of history list:\n"
            "  -file value\n    \tfiles\n"
            "  -json\n    \tprint JSON (default true)\n"
            "  -limit int\n    \thow many entries (default 20)\n"
            "  -n int\n    \thow many entries (default 20)\n"
            "  -part int\n    \tpart index\n    \tfrom 0 (default -1)\n"
            "  -to string\n    \ttarget (default \"all\")\n"
            "  -type string\n    \ttext,image,files\n"
            "  -wait duration\n    \thow long (default 2m0s)\n"
            "  -y\tdo not ask\n");

  FlagSet quiet("t");  // no error output: the error is only returned
  quiet.Bool("json", &json, false);
  EXPECT_FALSE(quiet.Parse({"--nope"}));
}

TEST(FlagSet, InterspersedKeepsParsingAfterPositionals) {
  FlagSet fs("t");
  bool json = false;
  fs.Bool("json", &json, false);
  auto pos = ParseInterspersed(fs, {"a", "--json", "b"});
  ASSERT_TRUE(pos);
  EXPECT_TRUE(json);
  EXPECT_EQ(*pos, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kivo::cli
