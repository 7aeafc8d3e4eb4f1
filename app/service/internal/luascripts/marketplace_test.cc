/*
 * Checks the catalogue rules through tables of small registry documents, and the fetching path
 * against a real HTTP server on loopback. Entry and Registry build a valid document that each case
 * breaks in one place, so the expected message belongs to that one change. The caching test is a
 * single story whose steps depend on each other: it moves a fake clock, switches the server off
 * and counts requests to show when the network was asked. Environment variables are process-wide,
 * so Env objects must live just as long as the setting is wanted.
 */
#include "app/service/internal/luascripts/marketplace.h"
#include "internal/observability/local_segments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::luascripts {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace lt = testing;

std::string B64(std::string_view bytes) {
  return encoding::Base64StdEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The least a valid row needs, plus lists whose lengths matter: translations are checked against
// three highlights and one step. The fixed default id makes two plain Entry() rows a duplicate.
json Entry(const std::string& id = "acme.share") {
  return {{"id", id},
          {"name", "Share"},
          {"author", "Acme"},
          {"category", "share"},
          {"version", "1.0.0"},
          {"summary", "Shares items"},
          {"repository", "https://github.com/acme/share"},
          {"highlights", {"one", "two", "three"}},
          {"how_to", {"install"}}};
}

json Registry(std::vector<json> entries) { return {{"version", 1}, {"plugins", entries}}; }

// Sets an environment variable for the scope of a test.
class Env {
 public:
  // Overwrites a value that is already there. The name is kept as a pointer, so it must outlive
  // the object, as string literals do.
  Env(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  // Removes the variable instead of restoring an earlier value. After an inner Env of the same
  // name ends, the outer one's value is gone as well.
  ~Env() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(MarketplaceText, TrimsCountsBytesAndRefusesControls) {
  // The "z" after the two-byte sequences also ends the hex escape; a letter from a to f in its
  // place would be read as part of the number.
  struct Case {
    std::string text;
    size_t max;
    bool ok;
  } cases[] = {
      {"a", 80, true},
      {std::string(80, 'x'), 80, true},
      {std::string(81, 'x'), 80, false},
      {"  " + std::string(80, 'x') + " \n", 80, true},  // surrounding blanks do not count
      {"", 80, false},
      {"   ", 80, false},
      {"a\nb", 80, true},
      {"a\tb", 80, false},
      {"a\rb", 80, false},
      {"a\x7f", 80, false},
      {"a\xc2\x85z", 80, false},  // U+0085 between other characters is a control
      {"a\xc2\xa0z", 80, true},    // U+00A0 is not
      {"a\xff", 80, true},         // invalid UTF-8 is not refused
  };
  // The minimum is 1 in each case, which is why the empty and the all-blank text fail.
  for (const auto& c : cases) EXPECT_EQ(ValidText(c.text, 1, c.max), c.ok) << json(c.text.c_str()).dump();
}

TEST(MarketplaceParse, ValidatesEveryEntryWithTheFirstBrokenRulesMessage) {
  // Each call edits a new Entry(), so no case sees another's change.
  auto with = [](std::function<void(json&)> edit) {
    json e = Entry();
    edit(e);
    return Registry({e}).dump();
  };
  // One more than kMarketplaceEntries. The loop gives each row its own id, so the count is the
  // only rule this document breaks.
  std::vector<json> many(257, Entry());
  for (size_t i = 0; i < many.size(); ++i) many[i]["id"] = "acme.p" + std::to_string(i);
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // empty: accepted
  } cases[] = {
      {"only a version", R"({"version":1})", ""},
      {"a valid entry", Registry({Entry()}).dump(), ""},
      {"keys in any case, unknown keys ignored", R"({"VERSION":1,"Plugins":[{"ID":"acme.x","Name":"X","author":"A",
        "category":"text","version":"1","summary":"s","repository":"https://github.com/a/b","extra":[1,{}]}]})",
       ""},
      {"version 2", R"({"version":2})", "unsupported marketplace registry version or size"},
      {"257 entries", Registry(many).dump(), "unsupported marketplace registry version or size"},
      {"not JSON", "{", "invalid marketplace registry JSON"},
      {"a name that is a number", with([](json& e) { e["name"] = 7; }), "invalid marketplace registry JSON"},
      {"a fractional version", R"({"version":1.0})", "invalid marketplace registry JSON"},
      {"81-byte name", with([](json& e) { e["name"] = std::string(81, 'n'); }), "invalid marketplace plugin metadata"},
      {"a tab in the name", with([](json& e) { e["name"] = "a\tb"; }), "invalid marketplace plugin metadata"},
      {"a line feed in the name", with([](json& e) { e["name"] = "a\nb"; }), ""},
      {"blanks around the name", with([](json& e) { e["name"] = "  " + std::string(80, 'n') + "  "; }), ""},
      {"duplicate id", Registry({Entry(), Entry()}).dump(), "invalid or duplicate marketplace plugin ID"},
      {"builtin id", with([](json& e) { e["id"] = "builtin.x"; }), "invalid or duplicate marketplace plugin ID"},
      {"bad icon name", with([](json& e) { e["icon"] = "Bad Icon"; }), "invalid marketplace plugin icon"},
      {"long description", with([](json& e) { e["description"] = std::string(2001, 'd'); }),
       "invalid marketplace plugin description"},
      {"long privacy note", with([](json& e) { e["privacy"] = std::string(501, 'p'); }),
       "invalid marketplace plugin privacy note"},
      {"upper-case category", with([](json& e) { e["category"] = "Share"; }), "invalid marketplace plugin category"},
      {"not GitHub", with([](json& e) { e["repository"] = "https://gitlab.com/a/b"; }),
       "invalid marketplace plugin repository"},
      {"escaping path", with([](json& e) { e["path"] = "../x"; }), "invalid marketplace plugin path"},
      {"nine highlights", with([](json& e) { e["highlights"] = std::vector<std::string>(9, "h"); }),
       "too many marketplace plugin details"},
      {"an empty step", with([](json& e) { e["how_to"] = {""}; }), "invalid marketplace plugin step"},
      {"a long highlight", with([](json& e) { e["highlights"][0] = std::string(121, 'h'); }),
       "invalid marketplace plugin highlight"},
      {"en and EN", with([](json& e) { e["i18n"] = {{"en", {{"name", "A"}}}, {"EN", {{"name", "B"}}}}; }),
       "invalid or duplicate marketplace language"},
      {"a bad language tag", with([](json& e) { e["i18n"] = {{"e n", json::object()}}; }),
       "invalid or duplicate marketplace language"},
      {"two highlights for three", with([](json& e) { e["i18n"] = {{"de", {{"highlights", {"a", "b"}}}}}; }),
       "invalid marketplace translation"},
      {"a full translation", with([](json& e) {
         // Matches the counts in Entry(): three highlights and one step. The "two highlights for
         // three" case differs by just one item and is refused.
         e["i18n"] = {{"pt-BR", {{"name", "N"}, {"highlights", {"a", "b", "c"}}, {"how_to", {"s"}}}}};
       }),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMarketplaceJSON(c.doc);
    // The streamed m.error() is evaluated only when the assertion fails, so a successful result is
    // never asked for its error.
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
  // Index 2 is the "keys in any case" row; inserting a case before it would make this look at
  // another document. The loop showed only that it is accepted, while here the values must have
  // landed in the right fields.
  auto cased = ParseMarketplaceJSON(cases[2].doc);
  ASSERT_TRUE(cased);
  ASSERT_EQ(cased->plugins.size(), 1u);
  EXPECT_EQ(cased->plugins[0].id, "acme.x");
  EXPECT_EQ(cased->plugins[0].name, "X");
}

// The document must be accepted in each case, with the icon either whole or empty: a bad picture
// never costs the entry its place.
TEST(MarketplaceParse, IconsThatDoNotDecodeAreDroppedSilently) {
  const std::string small = lt::Png(16, 16);
  struct Case {
    const char* name;
    json icon;
    std::string png;
  } cases[] = {
      {"a valid PNG", B64(small), small},
      {"not base64", "%%%", ""},
      {"300 by 300 pixels", B64(lt::Png(300, 300)), ""},
      {"not a string", 12, ""},
      {"too long before decoding", std::string(kIconBase64Limit + 4, 'A'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json e = Entry();
    e["icon_png"] = c.icon;
    auto m = ParseMarketplaceJSON(Registry({e}).dump());
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->plugins[0].icon_png, c.png);
  }
}

// A registry on loopback; `reply` decides each answer.
struct Registry_ {
  // Must stay declared before `server`, so that it exists when the server starts and outlives it
  // on the way down. The handler reads it through `this` at each request, so tests can replace it
  // after construction, but the object must not be copied or moved.
  std::function<lt::HttpServer::Reply(const std::string&)> reply = [](const std::string&) {
    return lt::HttpServer::Reply{404, ""};
  };
  lt::HttpServer server{[this](const std::string& p) { return reply(p); }};
  std::string URL(const std::string& path = "/registry.json") const { return server.Origin() + path; }
};

TEST(MarketplaceFetch, AddressRulesSizesAndRedirects) {
  Registry_ reg;
  auto ctx = runtime::Context::Background();
  // The body of exactly the limit is read; one byte more is refused.
  auto padded = [](size_t size) {
    std::string doc = R"({"version":1,"pad":")";
    // The two bytes taken off are the closing quote and brace. The opening part is 20 bytes, so a
    // document of 524288 gets 524266 letters. The "pad" key is unknown to the decoder and ignored,
    // which leaves a valid empty catalogue.
    doc += std::string(size - doc.size() - 2, 'x') + "\"}";
    return doc;
  };
  reg.reply = [&](const std::string& path) -> lt::HttpServer::Reply {
    if (path == "/exact") return {200, padded(kRegistryLimit)};
    if (path == "/over") return {200, padded(kRegistryLimit + 1)};
    if (path == "/plain") return {302, "", {"Location: http://example.com/registry.json"}};
    // An endless chain: /hop0 points to /hop1 and so on, so only the client's own limit can stop
    // it.
    if (path.starts_with("/hop")) {
      const int n = std::stoi(path.substr(4));
      return {302, "", {"Location: /hop" + std::to_string(n + 1)}};
    }
    if (path == "/gone") return {500, ""};
    return {404, ""};
  };
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"exactly the limit", reg.URL("/exact"), ""},
      {"one byte over", reg.URL("/over"), "marketplace registry exceeds size limit"},
      {"plain http elsewhere", "http://example.com/registry.json", "marketplace registry URL must use https"},
      {"user information", "https://u@example.com/r.json", "invalid marketplace registry URL"},
      {"no host", "https:///r.json", "invalid marketplace registry URL"},
      {"a redirect to plain http", reg.URL("/plain"), "marketplace redirect must use https"},
      {"a fifth redirect", reg.URL("/hop0"), "unexpected marketplace redirect"},
      {"a server error", reg.URL("/gone"), "marketplace registry unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = FetchRemoteMarketplace(ctx, c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error().Text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
  // Four redirects are followed: /hop0 reached /hop5 only after four hops.
  auto paths = reg.server.Paths();
  // The five requests are /hop0 to /hop4. The answer from /hop4 is the fifth redirect, and it is
  // refused before /hop5 is asked.
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const auto& p) { return p.starts_with("/hop"); }), 5);
  // Plain http to "localhost" is a loopback address too.
  const std::string port = reg.server.Origin().substr(std::string("http://127.0.0.1:").size());
  // Reaches the same server by name. The port is cut out by length, which relies on Origin()
  // starting with exactly the prefix given above.
  auto local = FetchRemoteMarketplace(ctx, "http://localhost:" + port + "/exact");
  EXPECT_TRUE(local) << local.error().Text();
}

TEST(MarketplaceFetch, RegistryAddresses) {
  {
    // Blanks and capitals show that the value is trimmed and compared without regard to case; the
    // mirror argument shows that it wins over the configuration.
    Env off("KIVO_PLUGIN_REGISTRY_URL", " OFF ");
    EXPECT_TRUE(MarketplaceRegistryURLs("https://mirror.example").off);
  }
  {
    // Set to nothing is not the same as unset: this switches the marketplace off, whereas the
    // unset variable at the end of the test does not.
    Env none("KIVO_PLUGIN_REGISTRY_URL", "");
    EXPECT_TRUE(MarketplaceRegistryURLs("").off);
  }
  // Only addresses the user chose are asked: this build has no built-in
  // registry address of its own.
  {
    // The closing slash must not lead to "base//registry.json".
    Env mirror("KIVO_PLUGIN_MIRROR_URL", "https://mirror.example/base/");
    EXPECT_EQ(MarketplaceRegistryURLs("").urls, std::vector<std::string>{"https://mirror.example/base/registry.json"});
  }
  {
    // "off" for the mirror overrides the setting passed in, but it only removes an address. The
    // marketplace itself stays on, so the caller still goes on to cache and notice.
    Env no_mirror("KIVO_PLUGIN_MIRROR_URL", "off");
    auto urls = MarketplaceRegistryURLs("https://mirror.example");
    EXPECT_TRUE(urls.urls.empty());
    EXPECT_FALSE(urls.off);
  }
  // Both Env scopes have ended, so neither variable is set here. The fetch below relies on that
  // too.
  EXPECT_TRUE(MarketplaceRegistryURLs("").urls.empty());
  {
    // Nothing to ask: the built-in catalogue with its notice, and no cache
    // written.
    fsutil::testing::TestDir dir;
    runtime::FakeClock clock;
    auto got = FetchMarketplaceWithMirror(runtime::Context::BackgroundWithClock(clock), dir / "plugins/lua", true, "");
    EXPECT_EQ(got.source, "bundled");
    EXPECT_EQ(got.warning, "未能连接在线插件市场，当前展示内置官方推荐目录。");
    EXPECT_TRUE(got.plugins.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "plugins/marketplace-cache.json"));
  }
  EXPECT_EQ(MarketplaceCachePath("/p/plugins/lua"), "/p/plugins/marketplace-cache.json");
  EXPECT_EQ(MarketplaceCachePath(""), "");
}

// The fall-backs in order: a fresh cache without a request, the network,
// the cache with its notice, the built-in catalogue with its notice.
TEST(MarketplaceFetch, CacheFreshnessAndFallbacks) {
  // The Lua path lies inside the temporary directory, so the cache file, one level up from it,
  // does as well.
  fsutil::testing::TestDir dir;
  const std::string lua = dir / "plugins/lua";
  Registry_ reg;
  // The handler holds this by reference, so setting it to false later turns each further answer
  // into a 503.
  bool up = true;
  reg.reply = [&](const std::string&) -> lt::HttpServer::Reply {
    if (!up) return {503, ""};
    return {200, Registry({Entry()}).dump()};
  };
  runtime::FakeClock clock;
  auto ctx = runtime::Context::BackgroundWithClock(clock);
  Env env("KIVO_PLUGIN_REGISTRY_URL", reg.URL());
  // The proof of whether the network was asked: a cached answer leaves the count as it was, a
  // failed attempt still raises it.
  auto requests = [&] { return reg.server.Paths().size(); };

  // No cache exists yet, so this makes request 1 and writes the file the later steps build on.
  auto remote = FetchMarketplaceWithMirror(ctx, lua, false, "");
  EXPECT_EQ(remote.source, "remote");
  EXPECT_EQ(remote.warning, "");
  ASSERT_EQ(remote.plugins.size(), 1u);
  const std::string cache = dir / "plugins/marketplace-cache.json";
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  auto record = ReadMarketplaceCache(cache);
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->fetched_at, clock.Now());
  EXPECT_EQ(json::parse(fsutil::testing::ReadFile(cache))["fetched_at"], observability::FormatLogTime(clock.Now()));

  // 10 minutes is inside the 15 of kMarketplaceFresh, so the count stays at 1.
  clock.Advance(10min);
  auto fresh = FetchMarketplaceWithMirror(ctx, lua, false, "");
  EXPECT_EQ(fresh.source, "cache");
  EXPECT_EQ(fresh.warning, "");
  EXPECT_EQ(requests(), 1u);

  up = false;
  // Refreshing passes over the fresh copy, request 2 fails, and the same copy comes back with its
  // notice. The failure does not touch the file, so its fetch time is still the start of the test.
  auto refreshed = FetchMarketplaceWithMirror(ctx, lua, true, "");
  EXPECT_EQ(refreshed.source, "cache");
  EXPECT_EQ(refreshed.warning, "未能连接在线插件市场，当前展示上次缓存目录。");
  EXPECT_EQ(refreshed.plugins.size(), 1u);
  EXPECT_EQ(requests(), 2u);

  // 10 + 6 = 16 minutes since the stored time, past the limit of 15 even without a refresh.
  clock.Advance(6min);  // stale now: asked again, the cache answers
  EXPECT_EQ(FetchMarketplaceWithMirror(ctx, lua, false, "").warning, "未能连接在线插件市场，当前展示上次缓存目录。");
  EXPECT_EQ(requests(), 3u);

  // A cache that is a symbolic link counts as none.
  std::filesystem::rename(cache, dir / "elsewhere.json");
  // The target is the same valid file under another name, so the link alone is the reason for the
  // refusal. With the server still down, nothing but the built-in catalogue is left.
  std::filesystem::create_symlink(dir / "elsewhere.json", cache);
  EXPECT_FALSE(ReadMarketplaceCache(cache));
  auto bundled = FetchMarketplaceWithMirror(ctx, lua, false, "");
  EXPECT_EQ(bundled.source, "bundled");
  EXPECT_EQ(bundled.warning, "未能连接在线插件市场，当前展示内置官方推荐目录。");

  // Switched off: the built-in catalogue without a notice and no request.
  const size_t before = requests();
  // Replaces the value set by `env`. Being declared later, it is destroyed first, and the second
  // unsetenv then finds nothing to do.
  Env off("KIVO_PLUGIN_REGISTRY_URL", "OFF");
  auto quiet = FetchMarketplaceWithMirror(ctx, lua, true, "");
  EXPECT_EQ(quiet.source, "bundled");
  EXPECT_EQ(quiet.warning, "");
  EXPECT_EQ(requests(), before);
}

TEST(MarketplaceCacheFile, RoundTripsAndRefusesWhatItCannotTrust) {
  fsutil::testing::TestDir dir;
  const std::string path = dir / "sub/marketplace-cache.json";
  json e = Entry();
  // An icon and a translation are added because they are the parts that change shape on the way:
  // bytes to base64 and back, and a nested object.
  e["icon_png"] = B64(lt::Png(8, 8));
  e["i18n"] = {{"ja", {{"name", "共有"}}}};
  auto m = ParseMarketplaceJSON(Registry({e}).dump());
  ASSERT_TRUE(m);
  m->source = "remote";
  // 1700000000 seconds is 2023-11-14T22:13:20Z. The fraction .123450000 is written as .12345, and
  // reading it back must give the same instant to the nanosecond.
  const auto at = runtime::TimePoint(std::chrono::nanoseconds(1'700'000'000'123'450'000));
  ASSERT_TRUE(WriteMarketplaceCache(path, {at, *m}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  // The directory did not exist before, so this is the mode the write itself gave it: open to its
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = fsutil::testing::ReadFile(path);
  // Fixes the layout on disk: the time before the catalogue, and two blanks of indentation.
  EXPECT_TRUE(text.starts_with("{\n  \"fetched_at\": \"2023-11-14T22:13:20.12345Z\",\n  \"catalog\": {")) << text;
  auto back = ReadMarketplaceCache(path);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->fetched_at, at);
  // Compares the encoded forms, which covers all fields MarketplaceJson writes, the source
  // "remote" included.
  EXPECT_EQ(MarketplaceJson(back->catalog), MarketplaceJson(*m));

  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"not JSON", "{"},
      {"a bad time", R"({"fetched_at":"yesterday","catalog":{"version":1}})"},
      {"a time past the clock's range", R"({"fetched_at":"9999-12-31T23:59:59Z","catalog":{"version":1}})"},
      {"an invalid catalogue", R"({"fetched_at":"2024-01-01T00:00:00Z","catalog":{"version":2}})"},
      {"too large", std::string(kMarketplaceCacheLimit + 1, ' ')},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // Overwrites the good file from above, so each refusal comes from the new content and not from
    // a missing file.
    fsutil::testing::WriteFile(path, c.text);
    EXPECT_FALSE(ReadMarketplaceCache(path));
  }
  std::filesystem::remove(path);
  // A directory under the cache's name exists and passes lstat, but it is not a regular file.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(ReadMarketplaceCache(path));
  // The offset is taken off: 23:59:59.5 at +01:00 is 22:59:59.5 UTC, and 1709247599 is that
  // second. The day exists because 2024 is a leap year; the same date in 2023 is refused below.
  EXPECT_EQ(ParseRFC3339("2024-02-29T23:59:59.5+01:00").value(),
            runtime::TimePoint(std::chrono::seconds(1709247599) + std::chrono::milliseconds(500)));
  EXPECT_FALSE(ParseRFC3339("2023-02-29T00:00:00Z"));
}

}  // namespace
}  // namespace kivo::luascripts
