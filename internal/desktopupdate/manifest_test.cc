/*
 * Checks the manifest rules first as plain functions over tables, then through `Source::Manifest`
 * against a local server. `ManifestRig` holds a valid release that tests alter before a check; the
 * server reads it afresh for each request. The checks look at the document produced, the request
 * sent, the error text and, by calling `Open` afterwards, which URL remains chosen.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/desktopupdate/desktopupdate.h"
#include "internal/desktopupdate/desktopupdate_testutil_test.h"

namespace kivo::desktopupdate {
namespace {

using testing::ReleaseServer;
using testing::Reply;
using testing::SeenRequest;

TEST(NumberedVersion, AcceptsOnlyCanonicalForms) {
  // The rows cover both ends of the build range, 1 and 999,999,999, with the values just outside
  // them. They also cover leading zeros, signs, surrounding spaces, an empty part, and too few or
  // too many parts.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2.4.0-build.1", true},          {"2.4.0-build.999999999", true}, {"0.0.0-build.1", true},
      {"2.4.0-build.0", false},         {"2.4.0-build.1000000000", false}, {"2.04.0-build.1", false},
      {"2.4-build.1", false},           {"2.4.0.1-build.1", false},      {"2.4.0", false},
      {"+2.4.0-build.1", false},        {"2.4.0-build.+1", false},       {"2.4.0-build.01", false},
      {" 2.4.0-build.1", false},        {"2.4.0-build.1 ", false},       {"2..0-build.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNumberedVersion(c.text).has_value(), c.ok) << c.text;
  auto v = ParseNumberedVersion("2.4.1-build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ((NumberedVersion{2, 4, 1, 7}), *v);
  // Builds decide only between equal versions. The next line compares numerically: 2.10.0 is above
  // 2.4.9 although it sorts lower as text, and the larger build number 70 does not help the older
  // version.
  EXPECT_LT(*ParseNumberedVersion("2.4.1-build.7"), *ParseNumberedVersion("2.4.1-build.8"));
  EXPECT_LT(*ParseNumberedVersion("2.4.9-build.70"), *ParseNumberedVersion("2.10.0-build.1"));
}

TEST(AllowedUrl, HttpsOrPlainLoopbackOnly) {
  // Plain http passes only for the two literal loopback addresses, with or without a port. User
  // information is refused even over https, and the scheme may be written in capitals.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://releases.example/a.tar.gz", true}, {"HTTPS://releases.example/a", true},
      {"http://127.0.0.1:8080/a", true},           {"http://127.0.0.1/a", true},
      {"http://[::1]:9/a", true},                  {"http://localhost/a", false},
      {"http://releases.example/a", false},        {"ftp://releases.example/a", false},
      {"https://user@releases.example/a", false},  {"https://u:p@releases.example/a", false},
      {"file:///etc/passwd", false},               {"not a url", false},
      {"http://127.0.0.2/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedURL(c.url), c.ok) << c.url;
}

TEST(UpdateRedirect, FiveFollowedThenRefused) {
  // `followed` is the count before the redirect being judged, so 0 to 4 permit the first to fifth
  // and 5 is the sixth.
  for (int followed = 0; followed < 5; ++followed) EXPECT_TRUE(CheckUpdateRedirect("https://a.example/", followed));
  auto sixth = CheckUpdateRedirect("https://a.example/", 5);
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(sixth.error().Is(kUnsafeRedirect));
  // Refused for its URL alone, as no redirect has been followed yet.
  auto plain = CheckUpdateRedirect("http://other.example/", 0);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "unsafe update redirect");
}

TEST(LocalizedNotes, PicksTheLanguagePart) {
  // Besides the plain choice, the rows show that the tag's case and region do not matter, that a
  // blank Chinese part falls back to the text before the marker, and that a second marker is kept
  // as ordinary text.
  struct Case {
    const char* notes;
    const char* lang;
    const char* want;
  } cases[] = {
      {" Fixes.\n<!-- zh -->\n 修复。 ", "zh-CN", "修复。"},
      {" Fixes.\n<!-- zh -->\n 修复。 ", "ZH", "修复。"},
      {" Fixes.\n<!-- zh -->  \n ", "zh", "Fixes."},
      {" Fixes.\n<!-- zh -->修复", "en", "Fixes."},
      {"  Only English.  ", "zh", "Only English."},
      {"a<!-- zh -->b<!-- zh -->c", "zh", "b<!-- zh -->c"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalizedNotes(c.notes, c.lang), c.want) << c.notes << " / " << c.lang;
}

TEST(ReleaseManifestDecoding, MatchesMembersWithoutCaseAndRefusesWrongTypes) {
  // Field names come in several spellings, and unknown members, one of them null, are mixed in;
  // neither may disturb the decoding.
  auto m = DecodeReleaseManifest(
      R"({"PRODUCT":"desktop","version":"2.4.1","buildnumber":"7","extra":[1,2],
          "artifacts":[{"Platform":"linux-amd64","FORMAT":"update.tar.gz","downloadURL":"https://h/a",
          "Size":5,"SHA256":"ab","signature":"c2ln","Updater":true,"other":null}]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->product, "desktop");
  EXPECT_EQ(m->build_number, "7");
  ASSERT_EQ(m->artifacts.size(), 1u);
  EXPECT_EQ(m->artifacts[0].download_url, "https://h/a");
  EXPECT_EQ(m->artifacts[0].size, 5);
  EXPECT_TRUE(m->artifacts[0].updater);

  // Only letter case is ignored, so "build_number" does not match "BuildNumber". It is skipped as
  // an unknown member and the field keeps its default, which makes `Manifest` fail later on the
  // identity.
  auto snake = DecodeReleaseManifest(R"({"product":"desktop","version":"2.4.1","build_number":"7"})");
  ASSERT_TRUE(snake);
  EXPECT_EQ(snake->build_number, "");

  // Each body breaks one rule: a top level that is no object, wrong types, the same name in two
  // spellings, text after the document, and a size above INT64_MAX that must not wrap.
  const char* refused[] = {
      R"([])",
      R"({"version":3})",
      R"({"artifacts":{}})",
      R"({"artifacts":[{"size":"5"}]})",
      R"({"artifacts":[{"size":1.5}]})",
      R"({"artifacts":[{"updater":"true"}]})",
      R"({"artifacts":[7]})",
      R"({"version":"1","Version":"2"})",
      R"({"version":"1"} trailing)",
      R"({"artifacts":[{"size":18446744073709551615}]})",
  };
  for (const char* body : refused) EXPECT_FALSE(DecodeReleaseManifest(body)) << body;
}

// A release server answering the manifest of one release.
struct ManifestRig {
  // Both artifacts are for linux-amd64, but only the first has the updater format and flag, so
  // exactly one candidate remains. The digests merely have the right shape: a check does not
  // download the archive.
  nlohmann::json release = {
      {"product", "desktop"},
      {"version", "2.4.1"},
      {"buildNumber", "7"},
      {"notes", "New things.<!-- zh -->新功能"},
      {"artifacts",
       {{{"platform", "linux-amd64"},
         {"format", "update.tar.gz"},
         {"downloadUrl", "https://dl.example/artifacts/desktop/2.4.1/build.7/kivo.tar.gz"},
         {"size", 1234},
         {"sha256", std::string(64, 'a')},
         {"signature", "c2ln"},
         {"updater", true}},
        {{"platform", "linux-amd64"},
         {"format", "deb"},
         {"downloadUrl", "https://dl.example/kivo.deb"},
         {"size", 99},
         {"sha256", std::string(64, 'b')},
         {"signature", "c2ln"},
         {"updater", false}}}}};
  std::optional<std::string> raw;  // when set, served instead of `release`
  int status = 200;
  // When set, the reply's body is cut after this many bytes.
  std::optional<size_t> cut;
  // The handler captures `this` and reads the members at request time, so changes made between two
  // checks take effect. For the same reason a rig must stay where it was constructed. The server
  // comes after the members its handler reads, so it is destroyed before them.
  ReleaseServer server{[this](const SeenRequest&) {
    Reply r;
    r.status = status;
    r.body = raw ? *raw : release.dump();
    r.cut_after = cut;
    return r;
  }};
  // No key is set. That does not hinder a check, but `Open` fails on it once it has accepted the
  // URL.
  Source source;
  ManifestRig() {
    source.base = server.Origin();
    source.target = "linux-amd64";
  }
};
// Inheriting the rig lets tests use its members directly, while the table tests build a separate
// `ManifestRig` for each row.
struct ManifestFixture : ::testing::Test, ManifestRig {};

TEST_F(ManifestFixture, WritesTheUpdaterManifestAndRequestsTheChannel) {
  // The extra slash must not be doubled in the requested path.
  source.base = server.Origin() + "/";
  source.current_version = "2.4.0-build.3 beta";
  source.language = [] { return std::string("zh-CN"); };
  auto doc = source.Manifest(runtime::Context::Background());
  ASSERT_TRUE(doc) << doc.error().Text();
  // Compared as text, so the order of the members and the absence of spaces count too. The version
  // joins the manifest's version and build number, and the notes are the Chinese part only.
  EXPECT_EQ(*doc, R"({"notes":"新功能","sha256":")" + std::string(64, 'a') +
                      R"(","signature":"c2ln","size":1234,"url":"https://dl.example/artifacts/desktop/2.4.1/build.7/kivo.tar.gz","version":"2.4.1-build.7"})");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The space in the running version is encoded as "+" in the query.
  EXPECT_EQ(seen[0].target, "/v1/desktop/stable.json?from=2.4.0-build.3+beta");
  // Only the part before "-build." goes into the User-Agent.
  EXPECT_EQ(seen[0].Header("User-Agent"), "Kivoria/2.4.0");

  source.base = server.Origin();
  source.current_version = "";
  source.channel = [] { return std::string("alpha"); };
  ASSERT_TRUE(source.Manifest(runtime::Context::Background()));
  // The channel callback's answer names the file, and this request carries no `from` parameter.
  EXPECT_EQ(server.Requests().back().target, "/v1/desktop/alpha.json");
}

TEST_F(ManifestFixture, RefusedChecks) {
  // Each row spoils one thing in a release that would otherwise pass, so the error can be put down
  // to that change.
  struct Case {
    const char* name;
    std::function<void(ManifestRig&)> change;
    std::string error;
  } cases[] = {
      {"capital channel", [](ManifestRig& f) { f.source.channel = [] { return std::string("Stable"); }; },
       "invalid update channel"},
      {"status", [](ManifestRig& f) { f.status = 404; }, "update HTTP status 404"},
      {"over limit", [](ManifestRig& f) { f.raw = std::string(kMaxManifestBytes + 1, ' '); },
       "update response exceeds limit"},
      {"body cut short", [](ManifestRig& f) { f.cut = 10; }, "update response exceeds limit"},
      {"snake build number",
       [](ManifestRig& f) {
         // The renamed member still decodes, as an unknown one; the refusal comes from the build
         // number that is then missing.
         f.release.erase("buildNumber");
         f.release["build_number"] = "7";
       },
       "invalid update identity"},
      {"other product", [](ManifestRig& f) { f.release["product"] = "Desktop"; }, "invalid update identity"},
      {"two candidates",
       [](ManifestRig& f) {
         // The entry is copied before the append because growing the array may move its elements.
         // Two equally suitable artifacts are refused, not settled by their order.
         auto a = f.release["artifacts"][0];
         f.release["artifacts"].push_back(a);
       },
       "update target or format is unavailable"},
      {"no candidate", [](ManifestRig& f) { f.release["artifacts"][0]["updater"] = false; },
       "update target or format is unavailable"},
      {"platform case", [](ManifestRig& f) { f.release["artifacts"][0]["platform"] = "Linux-amd64"; },
       "update target or format is unavailable"},
      {"format", [](ManifestRig& f) { f.release["artifacts"][0]["format"] = "app.tar.gz"; },
       "update target or format is unavailable"},
      {"size 0", [](ManifestRig& f) { f.release["artifacts"][0]["size"] = 0; },
       "update target or format is unavailable"},
      {"size over", [](ManifestRig& f) { f.release["artifacts"][0]["size"] = kMaxArchiveSize + 1; },
       "update target or format is unavailable"},
      {"short digest", [](ManifestRig& f) { f.release["artifacts"][0]["sha256"] = std::string(62, 'a'); },
       "update target or format is unavailable"},
      {"plain url", [](ManifestRig& f) { f.release["artifacts"][0]["downloadUrl"] = "http://dl.example/a"; },
       "update target or format is unavailable"},
  };
  for (const auto& c : cases) {
    // A new rig for every row, so one row's change cannot reach the next.
    ManifestRig f;
    c.change(f);
    auto doc = f.source.Manifest(runtime::Context::Background());
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().Text(), c.error) << c.name;
  }
}

TEST_F(ManifestFixture, BoundariesThatPass) {
  // The counterparts of the refusals above: a size of exactly `kMaxArchiveSize` passes where one
  // more fails, and a body may fill the limit completely.
  struct Case {
    const char* name;
    std::function<void(ManifestRig&)> change;
  } cases[] = {
      {"largest size", [](ManifestRig& f) { f.release["artifacts"][0]["size"] = kMaxArchiveSize; }},
      {"upper-case digest", [](ManifestRig& f) { f.release["artifacts"][0]["sha256"] = std::string(64, 'A'); }},
      {"body of exactly the limit",
       [](ManifestRig& f) {
         std::string body = f.release.dump();
         // Pads the document with spaces to exactly 1,048,576 bytes. Whitespace after a JSON
         // document is allowed, so only the length is being tested.
         body.append(kMaxManifestBytes - body.size(), ' ');
         f.raw = body;
       }},
  };
  for (const auto& c : cases) {
    ManifestRig f;
    c.change(f);
    auto doc = f.source.Manifest(runtime::Context::Background());
    EXPECT_TRUE(doc) << c.name << ": " << (doc ? "" : doc.error().Text());
  }
}

TEST_F(ManifestFixture, AFailedCheckKeepsTheEarlierChoice) {
  ASSERT_TRUE(source.Manifest(runtime::Context::Background()));
  // The new URL comes together with a format that fails the check. If the choice were stored
  // before the checks are finished, the second `Open` below would find this URL selected.
  release["artifacts"][0]["downloadUrl"] = "https://dl.example/artifacts/desktop/2.4.1/build.7/other.tar.gz";
  release["artifacts"][0]["format"] = "zip";
  ASSERT_FALSE(source.Manifest(runtime::Context::Background()));
  // The earlier URL is still the chosen one: Open gets past the choice and
  // fails only later, at the key.
  auto first = source.Open(runtime::Context::Background(),
                           "https://dl.example/artifacts/desktop/2.4.1/build.7/kivo.tar.gz");
  ASSERT_FALSE(first);
  // The missing key stops `Open` before any download, so the test needs no connection to the host
  // in the URL.
  EXPECT_EQ(first.error().Text(), "invalid update key");
  auto other = source.Open(runtime::Context::Background(),
                           "https://dl.example/artifacts/desktop/2.4.1/build.7/other.tar.gz");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "update archive was not selected");
}

TEST_F(ManifestFixture, RedirectsAreJudgedHopByHop) {
  int hops = 0;
  ReleaseServer bouncer([&](const SeenRequest& r) {
    Reply rep;
    ++hops;
    rep.status = 302;
    if (r.target == "/plain") rep.headers = {{"Location", "http://example.invalid/x"}};
    else rep.headers = {{"Location", "/again"}};
    return rep;
  });
  // Each answer redirects to "/again" on the same loopback server, a URL the policy allows, so
  // only the count can end the loop.
  source.base = bouncer.Origin();
  auto loop = source.Manifest(runtime::Context::Background());
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(kUnsafeRedirect));
  EXPECT_EQ(hops, 6);  // the first request and five redirects followed
}

}  // namespace
}  // namespace kivo::desktopupdate
