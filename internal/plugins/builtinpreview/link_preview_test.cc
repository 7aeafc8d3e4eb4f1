#include "internal/plugins/builtinpreview/link_preview.h"

#include "internal/plugins/builtinpreview/builtinpreview_site_testutil_test.h"
#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"
#include "internal/plugins/builtinpreview/raster_asset.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace kivo::builtinpreview {
namespace {

TEST(LinkPreview, StandaloneAddresses) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"  http://Example.com/page \n", true},
      {"https://example.com/a word", false},
      {"https://example.com/a\nb", false},
      {"https://example.com/" + std::string(2049 - 20, 'a'), false},
      {"https://example.com/" + std::string(2048 - 20, 'a'), true},
      {"ftp://example.com/file", false},
      {"https://user:pw@example.com/", false},
      {"https://user@example.com/", false},
      {"example.com", false},
      {"mailto:a@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractStandaloneURL(c.text).has_value(), c.ok) << c.text;
}

// Runs each host against a wildcard list and a plain list. They differ only for real subdomains
// such as "a.example.com", which the plain entry leaves alone.
TEST(LinkPreview, ExcludedDomains) {
  const std::vector<std::string> wild = {"*.example.com"}, plain = {"example.com"};
  struct Case {
    std::string host;
    bool wild, plain;
  };
  const Case cases[] = {
      {"example.com", true, true},       {"a.example.com", true, false},   {"a.b.example.com", true, false},
      {"EXAMPLE.com.", true, true},      {"badexample.com", false, false}, {"example.org", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsExcludedDomain(c.host, wild), c.wild) << c.host;
    EXPECT_EQ(IsExcludedDomain(c.host, plain), c.plain) << c.host;
  }
  // Neither entry may match everything. The empty one is skipped, and "*." loses its dot in
  // CleanDomain and is then compared as the literal name "*".
  EXPECT_FALSE(IsExcludedDomain("example.com", {"", "*."}));
}

TEST(LinkPreview, BlockedNamesAndAddresses) {
  // Case and a trailing dot make no difference, and an empty name is blocked as well.
  for (const char* h : {"", "localhost", "LOCALHOST.", "a.localhost", "printer.local", "db.internal", "nas.home.arpa"})
    EXPECT_TRUE(IsBlockedHostname(h, false)) << h;
  // The loopback permission opens "localhost" but not the other internal names, as the next check
  // shows.
  EXPECT_FALSE(IsBlockedHostname("localhost", true));
  EXPECT_TRUE(IsBlockedHostname("db.internal", true));
  // The reserved words block a name only as its last label, so "local.example.com" passes.
  for (const char* h : {"example.com", "local.example.com", "internal.example"})
    EXPECT_FALSE(IsBlockedHostname(h, false)) << h;

  struct Case {
    const char* ip;
    bool allowed, with_loopback;
  };
  const Case cases[] = {
      {"93.184.216.34", true, true},   {"203.0.113.10", true, true},    {"2606:2800:220:1::1", true, true},
      {"127.0.0.1", false, true},      {"127.9.9.9", false, true},      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true}, {"10.0.0.5", false, false},    {"172.16.0.1", false, false},
      {"172.31.255.255", false, false}, {"172.32.0.1", true, true},     {"192.168.1.1", false, false},
      {"fc00::1", false, false},       {"fd12::1", false, false},       {"169.254.169.254", false, false},
      {"fe80::1", false, false},       {"224.0.0.1", false, false},     {"239.1.1.1", false, false},
      {"ff02::1", false, false},       {"ff01::1", false, false},       {"ff0e::1", false, false},
      {"0.0.0.0", false, false},       {"0.1.2.3", false, false},       {"::", false, false},
      {"100.64.0.1", false, false},    {"100.127.255.255", false, false}, {"100.128.0.1", true, true},
      {"240.0.0.1", false, false},     {"255.255.255.255", false, false}, {"::ffff:10.0.0.1", false, false},
      {"not an ip", false, false},     {"[::1]", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedAddr(c.ip, false), c.allowed) << c.ip;
    EXPECT_EQ(IsAllowedAddr(c.ip, true), c.with_loopback) << c.ip;
  }
}

TEST(LinkPreview, CleanText) {
  // The bytes c2 a0 are a no-break space, which counts as white space and merges with the plain
  // spaces around it.
  EXPECT_EQ(CleanText("  line one\n\tline\r\n two \xc2\xa0 end ", 512), "line one line two end");
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // one character. The input has a C0 control, DEL, a C1 control and a byte that is not UTF-8, and
  // each vanishes without leaving a space.
  EXPECT_EQ(CleanText("a\x01" "b\x7f" "c\xc2\x80" "d\xff" "e", 512), "abcde");
  EXPECT_EQ(CleanText("a\xc2\x85" "b", 512), "a b");  // U+0085 is white space
  EXPECT_EQ(CleanText(std::string(300, 'x'), 256), std::string(256, 'x'));
  EXPECT_EQ(CleanText("ab \xc3\xa9\xc3\xa9", 3), "ab");  // cut, then trimmed
  // Each letter takes two bytes, so a limit of 2 keeps four bytes; a limit counted in bytes would
  // keep only one letter.
  EXPECT_EQ(CleanText("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}

TEST(LinkPreview, HeadParse) {
  // The path has a directory so that "img/a.png" must resolve to /dir/img/a.png, while "/canon"
  // starts again at the root.
  const std::string base = "https://example.com/dir/page";
  struct Case {
    const char* name;
    std::string html;
    // In field order: canonical, site name, title, description, icon, image.
    HeadInfo want;
  };
  // Each row holds one rule of the head parser. In the row with several links the touch icon comes
  // first in the page, yet the plain icon is wanted, so preference counts and not position. The
  // same row writes the tag and attribute names in capitals and uses an address without a scheme,
  // which takes that of the base.
  const Case cases[] = {
      {"title element only", "<html><head><title> Plain &amp; simple </title></head>", {"", "", "Plain & simple", "", "", ""}},
      {"og:title wins",
       R"(<title>Element</title><meta property="og:title" content="Open Graph"><meta name="twitter:title" content="Tw">)",
       {"", "", "Open Graph", "", "", ""}},
      {"meta after body ignored", R"(<title>T</title><body><meta name="description" content="late">)",
       {"", "", "T", "", "", ""}},
      {"self-closing body stops too", R"(<title>T</title><body/><meta name="description" content="late">)",
       {"", "", "T", "", "", ""}},
      {"descriptions in order",
       R"(<meta name="description" content="third"><meta name="twitter:description" content="second">)",
       {"", "", "", "second", "", ""}},
      {"relative image and links",
       R"(<link rel="canonical" href="/canon"><link rel="apple-touch-icon-precomposed" href="touch.png">)"
       R"(<LINK REL="Shortcut Icon" HREF="//cdn.example.net/i.ico"><meta property="og:image" content="img/a.png">)"
       R"(<meta property="og:site_name" content="Site">)",
       {"https://example.com/canon", "Site", "", "", "https://cdn.example.net/i.ico", "https://example.com/dir/img/a.png"}},
      {"touch icon when no icon", R"(<link rel="apple-touch-icon" href="/t.png">)",
       {"", "", "", "", "https://example.com/t.png", ""}},
      {"data image gives none", R"(<meta property="og:image" content="data:image/png;base64,AAAA">)",
       {"", "", "", "", "", ""}},
      {"script and comments skipped",
       R"(<script>var s = "<title>no</title>";</script><!-- <title>no</title> --><title>yes</title>)",
       {"", "", "yes", "", "", ""}},
      {"repeated attribute keeps the last", R"(<meta name="x" name="description" content="d">)",
       {"", "", "", "d", "", ""}},
      {"a self-closing title opens nothing", R"(<title/><p>text</p><title>real</title>)",
       {"", "", "real", "", "", ""}},
      {"unterminated", R"(<title>cut off)", {"", "", "cut off", "", "", ""}},
      {"entities in attributes", R"(<meta property="og:title" content="Tom &amp; Jerry &#x263A; &#9731;">)",
       {"", "", "Tom & Jerry \xe2\x98\xba \xe2\x98\x83", "", "", ""}},
  };
  // All fields are compared in every row, so a value that strays into the wrong field fails as
  // well.
  for (const auto& c : cases) {
    HeadInfo h = ParseHTMLMeta(c.html, base);
    EXPECT_EQ(h.canonical, c.want.canonical) << c.name;
    EXPECT_EQ(h.site_name, c.want.site_name) << c.name;
    EXPECT_EQ(h.title, c.want.title) << c.name;
    EXPECT_EQ(h.description, c.want.description) << c.name;
    EXPECT_EQ(h.icon, c.want.icon) << c.name;
    EXPECT_EQ(h.image, c.want.image) << c.name;
  }
}

TEST(LinkPreview, ReferencesAndSanitizing) {
  // The two dots climb out of /a/, and the query stays attached.
  EXPECT_EQ(ResolveRef("https://example.com/a/b", "../c?d").value_or(""), "https://example.com/c?d");
  EXPECT_FALSE(ResolveRef("https://example.com/", "javascript:alert(1)"));
  EXPECT_FALSE(ResolveRef("https://example.com/", "https://u:p@example.com/"));
  EXPECT_FALSE(ResolveRef("https://example.com/", "  "));
  EXPECT_EQ(SanitizeURL(" https://example.com/x "), "https://example.com/x");
  EXPECT_EQ(SanitizeURL("ftp://example.com/"), "");
  // The last byte is not valid UTF-8, which SanitizeURL refuses before it splits the address.
  EXPECT_EQ(SanitizeURL("https://example.com/\xff"), "");
}

using testing::Site;

// One outcome of the site run, as "name=value" lines.
using Outcomes = std::map<std::string, std::string>;

// Plain strings can cross the process boundary as JSON, which a Result cannot. The "error: "
// prefix separates a failure from a record, whose text is a JSON object.
std::string Outcome(const Result<LinkFetch>& r) {
  if (!r) return "error: " + r.error().message();
  return r->record.ToJson().dump();
}

// Runs every request of the test against a site on `addr`. With `ns` the
// site has a public address inside a private network namespace and the
// client runs as the service does (loopback refused); without, the site is
// on 127.0.0.1 and the client gets the loopback permission, the one seam
// the service never opens.
Outcomes RunSite(const std::string& addr, bool allow_loopback) {
  Outcomes out;
  Site site(addr);
  // "setup" is a reserved key: the calling test stops at once when it is present, instead of
  // failing on every missing outcome.
  if (!site.ok()) {
    out["setup"] = "no server";
    return out;
  }
  const std::string root = "http://" + addr + ":" + std::to_string(site.port());
  const std::string html = "Content-Type: text/html; charset=utf-8\r\n";
  // The description has a newline and a tab to be merged into one space, and the site name stands
  // after the body tag, where the parser no longer looks.
  site.Add("/page", {200, html,
                     "<html><head><title>Element title</title><meta property=\"og:title\" content=\"Kivo &amp; you\">"
                     "<meta name=\"description\" content=\"Line one\n\tline two\"></head><body>"
                     "<meta property=\"og:site_name\" content=\"late\"></body>"});
  // No content type at all, which the fetch accepts as HTML.
  site.Add("/untyped", {200, "", "<title>No type</title>"});
  site.Add("/json", {200, "Content-Type: application/json\r\n", "{\"title\":\"x\"}"});
  site.Add("/bare", {200, html, "<html><head></head><body>nothing</body>"});
  // Builds a chain from /hop1 to /hop6. Starting at /hop2 takes four redirects to arrive and
  // starting at /hop1 takes five, so the two lie on either side of the limit.
  for (int i = 1; i <= 5; ++i)
    site.Add("/hop" + std::to_string(i), {302, "Location: /hop" + std::to_string(i + 1) + "\r\n", ""});
  site.Add("/hop6", {200, html, "<title>Arrived</title>"});
  site.Add("/to-internal", {302, "Location: http://metadata.internal/\r\n", ""});
  site.Add("/to-private", {302, "Location: http://10.0.0.5/\r\n", ""});
  site.Add("/to-loopback", {302, "Location: http://127.0.0.1:" + std::to_string(site.port()) + "/page\r\n", ""});
  site.Add("/to-excluded", {302, "Location: http://excluded.test:" + std::to_string(site.port()) + "/page\r\n", ""});
  site.Add("/to-pinned", {301, "Location: http://pinned.test:" + std::to_string(site.port()) + "/page\r\n", ""});
  // The body is over 2 MiB, beyond the 512 KiB page limit, with the title at the front. The fetch
  // should still succeed on the part that was read.
  site.Add("/big", {200, html, "<title>Big</title>" + std::string(2 << 20, 'x')});

  LinkFetchOptions o;
  o.allow_loopback = allow_loopback;
  // Stands in for name lookup, so no real name server is asked. "rebind.test" answers with one
  // good and one private address: a single bad address must be enough to refuse the name. Names
  // not listed fail the lookup, so "metadata.internal" can be reported as blocked only if the name
  // itself is refused.
  o.resolver = [addr](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "pinned.test" || host == "excluded.test") return std::vector<std::string>{addr};
    if (host == "rebind.test") return std::vector<std::string>{addr, "10.0.0.5"};
    if (host == "private.test") return std::vector<std::string>{"10.0.0.5"};
    return Fail(Error::New("lookup " + host + ": no such host"));
  };
  Resolved s;
  // A plain entry, so it covers just this name. The resolver does give it the site's address,
  // which leaves the exclusion as the reason for the refusal.
  s.excluded_domains = {"excluded.test"};
  const auto ctx = runtime::Context::Background();
  auto fetch = [&](const std::string& url) { return Outcome(FetchLinkPreview(ctx, url, s, o)); };
  // Each path is also the key of its outcome. /missing is never added to the site and stands for a
  // 404.
  for (const char* p : {"/page", "/untyped", "/json", "/bare", "/hop2", "/hop1", "/to-internal", "/to-private",
                        "/to-loopback", "/to-excluded", "/to-pinned", "/missing", "/big"})
    out[p] = fetch(root + p);
  const std::string port = std::to_string(site.port());
  out["rebind"] = fetch("http://rebind.test:" + port + "/page");
  out["private"] = fetch("http://private.test:" + port + "/page");
  out["pinned"] = fetch("http://pinned.test:" + port + "/page");

  // Credentials and the referrer stay behind on a redirect.
  SafeClientOptions co;
  co.allow_loopback = allow_loopback;
  co.resolver = o.resolver;
  // Uses the client directly, because FetchLinkPreview sends only its own Accept header and could
  // not show what happens to the others.
  SafeClient client(co);
  HttpRequest req;
  // One redirect away from /hop6, on the same host and port, so the headers must be dropped even
  // when the target host does not change.
  req.url = root + "/hop5";
  req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"Referer", "https://x/"}, {"X-Kept", "1"}};
  req.max_body = 1024;
  auto r = client.Get(ctx, req);
  out["first sent"] = site.Seen("/hop5");
  out["after redirect"] = site.Seen("/hop6");
  // Cutting off the root leaves only the path, so the expected text does not depend on address or
  // port.
  out["redirected status"] = r ? std::to_string(r->status) + " " + r->final_url.substr(root.size()) : r.error().message();
  return out;
}

// The inside of the namespace run below: a fresh process of this test
// program, started by `unshare -rn`, gives the site the public
// documentation address 203.0.113.10 and writes the outcomes to the file
// it is given.
TEST(LinkPreviewSite, SiteRunInsideANamespace) {
  // In an ordinary run of the suite the variable is not set and the test skips itself; only the
  // child process started by RunSiteInNamespace does the work.
  const char* out = std::getenv("KIVO_LINK_SITE_OUT");
  if (out == nullptr) GTEST_SKIP() << "started by FetchesRefusesAndFollowsAsTheServiceWould inside a namespace";
  // A new network namespace starts with its loopback interface down. Putting the public address on
  // that interface lets server and client meet there without a packet leaving the machine.
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 203.0.113.10/32 dev lo"), 0);
  // Loopback is not permitted here, so the site is reached under the rules for a public address.
  std::ofstream(out) << nlohmann::json(RunSite("203.0.113.10", false)).dump();
}

// Runs RunSite in a new user and network namespace (a new process, so no
// thread of this one is left behind half-way); nullopt when the machine
// allows no such namespace.
std::optional<Outcomes> RunSiteInNamespace() {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0 || std::system("command -v ip >/dev/null") != 0)
    return std::nullopt;
  // The link leads to the running test binary, whatever its path or the current directory.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The process id keeps test processes that run side by side from sharing a file.
  const std::string out = ::testing::TempDir() + "/kivo-link-site-" + std::to_string(getpid()) + ".json";
  // A file left from an earlier run must not pass for this run's result if the child writes
  // nothing.
  std::filesystem::remove(out);
  // The filter limits the child to the one test that writes the file, so it does not start this
  // function again.
  const std::string cmd = "KIVO_LINK_SITE_OUT='" + out + "' unshare -rn '" + self +
                          "' --gtest_filter=LinkPreviewSite.SiteRunInsideANamespace >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  // Unlike nullopt, this means the namespace was available but the run in it failed. It is
  // reported under "setup" so that the test fails and does not quietly fall back.
  if (rc != 0 || got.empty()) return Outcomes{{"setup", "the run inside the namespace failed"}};
  return nlohmann::json::parse(got).get<Outcomes>();
}

TEST(LinkPreviewSite, FetchesRefusesAndFollowsAsTheServiceWould) {
  auto ns = RunSiteInNamespace();
  Outcomes o;
  if (ns) {
    std::cout << "[ site in a network namespace on 203.0.113.10, loopback refused ]\n";
    o = *ns;
  } else {
    std::cout << "[ no network namespace here: site on 127.0.0.1 with the loopback permission ]\n";
    o = RunSite("127.0.0.1", true);
  }
  ASSERT_EQ(o.count("setup"), 0u) << o["setup"];
  const std::string addr = ns ? "203.0.113.10" : "127.0.0.1";
  const std::string blocked = ": target blocked by SSRF policy";
  // Only the end of an error text is compared; what the client puts in front of the reason is left
  // open.
  auto ends = [](const std::string& s, const std::string& tail) { return s.ends_with(tail); };

  const auto page = nlohmann::json::parse(o["/page"]);
  EXPECT_EQ(page.value("title", ""), "Kivo & you");
  EXPECT_EQ(page.value("description", ""), "Line one line two");
  EXPECT_EQ(page.value("site_name", ""), addr);  // the late og:site_name is past the body
  EXPECT_TRUE(page.value("canonical_url", "").ends_with("/page")) << o["/page"];
  EXPECT_EQ(nlohmann::json::parse(o["/untyped"]).value("title", ""), "No type");
  EXPECT_TRUE(ends(o["/json"], "response is not HTML")) << o["/json"];
  // The record's JSON has no title key at all when the title is empty.
  EXPECT_EQ(o["/bare"].find("title"), std::string::npos) << o["/bare"];
  EXPECT_EQ(o["/missing"], "error: http status 404");

  // Four redirects are followed, a fifth is refused.
  EXPECT_EQ(nlohmann::json::parse(o["/hop2"]).value("title", ""), "Arrived") << o["/hop2"];
  // Starting one hop earlier than the case above makes the fifth redirect, which is refused.
  EXPECT_TRUE(ends(o["/hop1"], ": too many redirects")) << o["/hop1"];
  EXPECT_TRUE(ends(o["/to-internal"], blocked)) << o["/to-internal"];
  EXPECT_TRUE(ends(o["/to-private"], blocked)) << o["/to-private"];
  // On the fallback path the client has the loopback permission, so this redirect would be
  // followed; only the namespace run can check the refusal.
  if (ns) {
    EXPECT_TRUE(ends(o["/to-loopback"], blocked)) << o["/to-loopback"];
  }
  // The user's exclusions hold for redirect targets too.
  EXPECT_TRUE(ends(o["/to-excluded"], ": target host is excluded")) << o["/to-excluded"];
  // A resolved name is dialled at the vetted address only.
  EXPECT_EQ(nlohmann::json::parse(o["/to-pinned"]).value("title", ""), "Kivo & you") << o["/to-pinned"];
  // The name exists only in the test resolver, so success shows that the client connects to the
  // address the resolver gave.
  EXPECT_EQ(nlohmann::json::parse(o["pinned"]).value("title", ""), "Kivo & you") << o["pinned"];
  // The first address of this name is fine, and the fetch is still refused because of the second.
  EXPECT_TRUE(ends(o["rebind"], blocked)) << o["rebind"];
  EXPECT_TRUE(ends(o["private"], blocked)) << o["private"];
  EXPECT_EQ(nlohmann::json::parse(o["/big"]).value("title", ""), "Big");

  // Shows that the header was really sent at first; its absence after the redirect would otherwise
  // prove nothing.
  EXPECT_NE(o["first sent"].find("Authorization: Bearer secret"), std::string::npos);
  EXPECT_NE(o["first sent"].find("User-Agent: kivo-smart-preview/1.0"), std::string::npos);
  // Other headers must survive, so the client removes chosen ones and does not start again with an
  // empty set.
  EXPECT_NE(o["after redirect"].find("X-Kept: 1"), std::string::npos) << o["after redirect"];
  for (const char* h : {"Authorization", "Cookie", "Referer"})
    EXPECT_EQ(o["after redirect"].find(h), std::string::npos) << h << "\n" << o["after redirect"];
  EXPECT_EQ(o["redirected status"], "200 /hop6");
}

TEST(LinkPreviewSite, LoopbackIsRefusedWithoutThePermission) {
  Site site("127.0.0.1");
  ASSERT_TRUE(site.ok());
  site.Add("/page", {200, "Content-Type: text/html\r\n", "<title>local</title>"});
  const std::string port = std::to_string(site.port());
  Resolved s;
  LinkFetchOptions o;
  // Every name leads to loopback, so "loop.test", harmless as a name, can be refused only by its
  // address.
  o.resolver = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  // Four ways to the same server: the plain address, its IPv4-mapped IPv6 form, the name
  // "localhost" and an ordinary name that resolves to it.
  for (std::string url : {"http://127.0.0.1:" + port + "/page", "http://[::ffff:127.0.0.1]:" + port + "/page",
                          "http://localhost:" + port + "/page", "http://loop.test:" + port + "/page"}) {
    auto r = FetchLinkPreview(runtime::Context::Background(), url, s, o);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message().ends_with("target blocked by SSRF policy")) << r.error().message();
  }
  EXPECT_EQ(site.Seen("/page"), "");  // no connection was made
  // The same site answers once the permission is given, so the refusals above were not caused by a
  // server that was down.
  o.allow_loopback = true;
  auto r = FetchLinkPreview(runtime::Context::Background(), "http://127.0.0.1:" + port + "/page", s, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->record.title, "local");
}

}  // namespace
}  // namespace kivo::builtinpreview

namespace kivo::builtinpreview {
namespace {

// A text clip with its history tags, as the engine's context answers them.
Files Tagged(std::string text, std::vector<std::string> tags) {
  // The item's type is "text", without which the provider's Enrich would return nothing before it
  // looked at the address.
  Files f({}, "text");
  f.item().text = std::move(text);
  f.tags = std::move(tags);
  return f;
}

TEST(LinkPreviewSite, TheEnricherFetchesOnlyTaggedUnflaggedLinks) {
  Site site("127.0.0.1");
  ASSERT_TRUE(site.ok());
  site.Add("/page", {200, "Content-Type: text/html\r\n",
                     "<title>A title</title><meta name=\"description\" content=\"A description\">"});
  site.Add("/empty", {200, "Content-Type: text/html\r\n", "<p>no head</p>"});
  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/page";
  EnricherOptions opts;
  opts.allow_loopback = true;  // the site is on loopback; the service never permits it
  // A clip with this tag must not be fetched, even when it has "builtin:link" as well.
  opts.flagged_tag = "secret";
  auto e = Enricher::New({}, opts);
  ASSERT_TRUE(e);

  Files link = Tagged(url, {"builtin:text", "builtin:link"});
  ASSERT_TRUE((*e)->Enrich(runtime::Context::Background(), link));
  ASSERT_EQ(link.results.size(), 1u);
  const auto& r = link.results[0];
  EXPECT_EQ(r.status, "ok");
  ASSERT_EQ(r.annotations.size(), 1u);
  EXPECT_EQ(r.annotations[0].type, "link_preview.v1");
  // The exact text fixes the key order and shows that empty fields are left out. There is no icon
  // field because the site serves no /favicon.ico, and a failed icon does not fail the preview.
  EXPECT_EQ(r.annotations[0].payload_json,
            R"({"canonical_url":")" + url + R"(","site_name":"127.0.0.1","title":"A title","description":"A description"})");
  ASSERT_EQ(r.search_docs.size(), 2u);
  EXPECT_EQ(r.search_docs[0].kind, "link_title");
  EXPECT_EQ(r.search_docs[0].text, "A title");
  EXPECT_EQ(r.search_docs[1].kind, "link_desc");

  // Not fetched: no "builtin:link" tag, the guard's tag, the switch off.
  site.Add("/page", {200, "Content-Type: text/html\r\n", "<title>fetched again</title>"});
  Files untagged = Tagged(url, {"builtin:text"});
  Files flagged = Tagged(url, {"builtin:link", "secret"});
  // Iterates over pointers so that the results land in the two objects themselves and not in
  // copies.
  for (Files* t : {&untagged, &flagged}) {
    ASSERT_TRUE((*e)->Enrich(runtime::Context::Background(), *t));
    EXPECT_EQ(t->results.at(0).status, "skipped");
  }
  Settings off;
  off.link_preview = false;
  auto e2 = Enricher::New(off, opts);
  ASSERT_TRUE(e2);
  Files switched = Tagged(url, {"builtin:link"});
  ASSERT_TRUE((*e2)->Enrich(runtime::Context::Background(), switched));
  EXPECT_EQ(switched.results.at(0).status, "skipped");
  // Excluded hosts are not contacted either.
  Settings ex;
  // The entry is the bare host without the port, since the port takes no part in the comparison.
  ex.excluded_domains = std::vector<std::string>{"127.0.0.1"};
  auto e3 = Enricher::New(ex, opts);
  ASSERT_TRUE(e3);
  Files excluded = Tagged(url, {"builtin:link"});
  ASSERT_TRUE((*e3)->Enrich(runtime::Context::Background(), excluded));
  EXPECT_EQ(excluded.results.at(0).status, "skipped");
  EXPECT_EQ(site.Seen("/page").find("fetched again"), std::string::npos);

  // A page without title or description is no preview; a failing page is
  // the enrichment's error when nothing else produced.
  Files empty = Tagged("http://127.0.0.1:" + std::to_string(site.port()) + "/empty", {"builtin:link"});
  ASSERT_TRUE((*e)->Enrich(runtime::Context::Background(), empty));
  // The page loaded without error, so this is "skipped" and not a failure.
  EXPECT_EQ(empty.results.at(0).status, "skipped");
  Files missing = Tagged("http://127.0.0.1:" + std::to_string(site.port()) + "/gone", {"builtin:link"});
  auto s = (*e)->Enrich(runtime::Context::Background(), missing);
  ASSERT_FALSE(s);
  // The provider's message arrives unchanged, without a prefix from the enricher.
  EXPECT_EQ(s.error().message(), "http status 404");
  EXPECT_TRUE(missing.results.empty());
}

}  // namespace
}  // namespace kivo::builtinpreview

namespace kivo::builtinpreview {
namespace {

// An opaque test picture whose colours change with x and y. The casts to uint8_t wrap: x = 40
// gives 280, stored as 24.
imagepreview::Image Pattern(int w, int h) {
  imagepreview::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7), p[1] = static_cast<uint8_t>(y * 3), p[2] = 128, p[3] = 255;
    }
  return img;
}

// Bytes that do not decode give 0 x 0, so a broken asset shows up as a failed size comparison and
// not as a crash.
std::pair<int, int> SizeOf(const std::vector<uint8_t>& bytes) {
  auto img = DecodeRaster(runtime::Context::Background(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return img ? std::pair{img->width, img->height} : std::pair{0, 0};
}

TEST(LinkPreviewSite, IconsAndImagesBecomeSmallAssets) {
  Site site("127.0.0.1");
  ASSERT_TRUE(site.ok());
  const std::string png = "Content-Type: image/png\r\n";
  site.Add("/icon.png", {200, png, *imagepreview::EncodePng(Pattern(1000, 1000))});
  site.Add("/wide.png", {200, png, *imagepreview::EncodePng(Pattern(100, 50))});
  site.Add("/photo.jpg", {200, "Content-Type: image/jpeg\r\n", *EncodeJpeg(Pattern(1280, 720), 90)});
  // The bytes are a valid PNG and only the declared type says SVG, so a refusal here must come
  // from the content type.
  site.Add("/logo.svg", {200, "Content-Type: image/svg+xml\r\n", *imagepreview::EncodePng(Pattern(10, 10))});
  site.Add("/favicon.ico", {200, png, *imagepreview::EncodePng(Pattern(16, 16))});
  const std::string html = "Content-Type: text/html\r\n";
  site.Add("/full", {200, html, R"(<title>Full</title><link rel="icon" href="/icon.png">)"
                                R"(<meta property="og:image" content="photo.jpg">)"});
  site.Add("/wide", {200, html, R"(<title>Wide</title><link rel="icon" href="/wide.png">)"});
  site.Add("/svg", {200, html, R"(<title>Svg</title><link rel="icon" href="/logo.svg">)"});
  site.Add("/plain", {200, html, R"(<title>Plain</title>)"});
  // Offers both images but no title or description.
  site.Add("/untitled", {200, html, R"(<link rel="icon" href="/icon.png"><meta property="og:image" content="/photo.jpg">)"});
  const std::string root = "http://127.0.0.1:" + std::to_string(site.port());
  LinkFetchOptions o;
  o.allow_loopback = true;  // the site is on loopback; the service never permits it
  Resolved s;
  const auto ctx = runtime::Context::Background();

  auto full = FetchLinkPreview(ctx, root + "/full", s, o);
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->assets.size(), 2u);
  EXPECT_EQ(full->assets[0].key, "favicon");
  EXPECT_EQ(full->assets[0].mime, "image/png");
  // 1000 x 1000 is brought down to the icon limit of 64 on the longer side.
  EXPECT_EQ(SizeOf(full->assets[0].data), (std::pair{64, 64}));
  // 65536 is kIconEncoded, 64 << 10; the thumbnail's limit below, 262144, is kThumbnailEncoded,
  // 256 << 10.
  EXPECT_LE(full->assets[0].data.size(), 65536u);
  EXPECT_EQ(full->assets[1].key, "thumbnail");
  EXPECT_EQ(full->assets[1].mime, "image/jpeg");
  // 1280 x 720 is halved to reach the limit of 640, and the height follows in proportion.
  EXPECT_EQ(SizeOf(full->assets[1].data), (std::pair{640, 360}));
  EXPECT_LE(full->assets[1].data.size(), 262144u);
  EXPECT_EQ(full->record.ToJson().dump(),
            R"({"canonical_url":")" + root + R"(/full","site_name":"127.0.0.1","title":"Full",)"
            R"("favicon_asset":"favicon","image_asset":"thumbnail"})");
  EXPECT_NE(site.Seen("/icon.png").find("Accept: image/png,image/jpeg,image/webp,image/gif,*/*;q=0.1"),
            std::string::npos);

  auto wide = FetchLinkPreview(ctx, root + "/wide", s, o);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->assets.size(), 1u);
  // 100 x 50 scaled by 0.64 gives 64 x 32, so the shape is kept and not padded to a square.
  EXPECT_EQ(SizeOf(wide->assets[0].data), (std::pair{64, 32}));

  auto svg = FetchLinkPreview(ctx, root + "/svg", s, o);
  ASSERT_TRUE(svg);
  // The refused image leaves the fetch successful; only the asset and its field in the record are
  // missing.
  EXPECT_TRUE(svg->assets.empty());
  EXPECT_EQ(svg->record.favicon_asset, "");

  // Without an icon link the site's /favicon.ico is asked for, unless
  // icons are switched off.
  auto plain = FetchLinkPreview(ctx, root + "/plain", s, o);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->assets.size(), 1u);
  // An icon already below the limit keeps its size and is not enlarged.
  EXPECT_EQ(SizeOf(plain->assets[0].data), (std::pair{16, 16}));
  site.Add("/favicon.ico", {200, png, ""});
  Resolved no_icons;
  // Both switches are off for a page that offers both images, so the empty asset list below can
  // come only from them.
  no_icons.fetch_favicon = false;
  no_icons.fetch_thumbnail = false;
  const std::string before = site.Seen("/favicon.ico");
  auto quiet = FetchLinkPreview(ctx, root + "/full", no_icons, o);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->assets.empty());
  EXPECT_EQ(site.Seen("/favicon.ico"), before);

  // A page with neither title nor description fetches no image at all.
  site.Add("/icon.png", {200, png, "changed"});
  const std::string icon_before = site.Seen("/icon.png");
  auto untitled = FetchLinkPreview(ctx, root + "/untitled", s, o);
  ASSERT_TRUE(untitled);
  EXPECT_TRUE(untitled->assets.empty());
  EXPECT_EQ(site.Seen("/icon.png"), icon_before);
  EXPECT_EQ(site.Seen("/photo.jpg").find("/untitled"), std::string::npos);
}

TEST(LinkPreview, ImagesAreCheckedBeforeDecoding) {
  const auto ctx = runtime::Context::Background();
  // A PNG header declaring 5000 x 4000 pixels (over 16,000,000).
  std::string big = *imagepreview::EncodePng(Pattern(2, 2));
  // In a PNG the width stands at bytes 16 to 19 and the height at 20 to 23, high byte first:
  // 0x1388 is 5000 and 0x0fa0 is 4000, together 20,000,000 pixels. The picture itself has only 2 x
  // 2, so the refusal must rest on the declared size.
  big[16] = 0, big[17] = 0, big[18] = 0x13, big[19] = 0x88;  // width 5000
  big[20] = 0, big[21] = 0, big[22] = 0x0f, big[23] = 0xa0;  // height 4000
  EXPECT_FALSE(DecodeRaster(ctx, big));
  // Sides whose product does not fit in 64 bits.
  std::string huge = big;
  // Each side now reads 4294967295. The product is above 9223372036854775807, the largest signed
  // 64-bit value, so a limit check that multiplies in that type would overflow.
  for (int i = 16; i < 24; ++i) huge[i] = char(0xff);
  EXPECT_FALSE(DecodeRaster(ctx, huge));
  EXPECT_FALSE(DecodeRaster(ctx, "GIF89a\x10\x00\x10\x00........"));
  EXPECT_FALSE(DecodeRaster(ctx, "not an image at all"));
  auto j = DecodeRaster(ctx, *EncodeJpeg(Pattern(30, 20), 82));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->width, 30);
  auto fitted = FitImage(Pattern(300, 1000), 64);
  // 300 * 64 / 1000 is 19.2, which becomes 19.
  EXPECT_EQ(fitted.width, 19);
  EXPECT_EQ(fitted.height, 64);
  // A side exactly at the limit is left as it is.
  EXPECT_EQ(FitImage(Pattern(64, 10), 64).width, 64);
}

// A GIF written with giflib's encoder over the palette red, green, blue,
// white: the frame of w x h palette indices (row-major) at (left, top) on a
// screen of sw x sh, interlaced on request, index `clear` transparent when
// it is not -1.
std::string MakeGif(int sw, int sh, int left, int top, int w, int h, const std::vector<uint8_t>& idx, bool interlace,
                    int clear) {
  std::string out;
  int err = 0;
  // giflib hands over its output in pieces through this callback. The lambda captures nothing so
  // that it can be a C function pointer; the string travels in UserData.
  GifFileType* g = EGifOpen(&out, [](GifFileType* f, const GifByteType* b, int n) {
    static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    return n;
  }, &err);
  const GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  // giflib accepts only colour maps whose size is a power of two, hence the fourth colour.
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // Must be set before the screen descriptor, because the file signature is written together with
  // it. Transparency needs the GIF89a form.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, sw, sh, 2, 0, map);
  if (clear >= 0) {
    // The first byte switches transparency on, the next two are the delay, and the last is the
    // transparent index.
    const uint8_t gcb[4] = {1, 0, 0, static_cast<uint8_t>(clear)};
    // Has to precede the image descriptor, as the extension applies to the frame that follows it.
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gcb);
  }
  EGifPutImageDesc(g, left, top, w, h, interlace, nullptr);
  std::vector<int> rows;
  // The encoder writes lines in the order it is given them, so the four interlace passes are built
  // here. For a height of 9 the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7.
  if (interlace) {
    for (int y = 0; y < h; y += 8) rows.push_back(y);
    for (int y = 4; y < h; y += 8) rows.push_back(y);
    for (int y = 2; y < h; y += 4) rows.push_back(y);
    for (int y = 1; y < h; y += 2) rows.push_back(y);
  } else {
    for (int y = 0; y < h; ++y) rows.push_back(y);
  }
  for (int y : rows) {
    // A copy of the row, because EGifPutLine takes a pointer to non-const pixels.
    std::vector<GifPixelType> line(idx.begin() + y * w, idx.begin() + (y + 1) * w);
    EGifPutLine(g, line.data(), w);
  }
  // Closing writes the end of the file, so `out` is complete only after this.
  EGifCloseFile(g, &err);
  // The encoder works with its own copy of the map, so this one still has to be freed here.
  GifFreeMapObject(map);
  return out;
}

// The premultiplied RGBA of pixel (x, y).
std::array<int, 4> PixelAt(const imagepreview::Image& img, int x, int y) {
  const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(LinkPreview, GifImagesDecodeTheirFirstFrame) {
  const auto ctx = runtime::Context::Background();
  constexpr std::array<int, 4> kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
      kClear{0, 0, 0, 0};
  // Every row a different colour, so a wrong interlace order shows.
  std::vector<uint8_t> rows;
  // Rows repeat red, green, blue. A decoder that ignored interlacing would put stored row 8, which
  // is blue, at row 1, where green is expected.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 2; ++x) rows.push_back(static_cast<uint8_t>(y % 3));
  for (bool interlace : {false, true}) {
    auto img = DecodeRaster(ctx, MakeGif(2, 9, 0, 0, 2, 9, rows, interlace, -1));
    ASSERT_TRUE(img) << interlace;
    ASSERT_EQ(img->width, 2);
    ASSERT_EQ(img->height, 9);
    for (int y = 0; y < 9; ++y)
      EXPECT_EQ(PixelAt(*img, 1, y), (std::array{kRed, kGreen, kBlue}[y % 3])) << "row " << y << " interlace " << interlace;
  }
  // A 2 x 2 frame at (1, 1) on a 4 x 3 screen, its white index transparent:
  // the screen outside the frame and the white pixel stay clear.
  auto placed = DecodeRaster(ctx, MakeGif(4, 3, 1, 1, 2, 2, {0, 3, 2, 1}, false, 3));
  ASSERT_TRUE(placed);
  // The picture has the size of the screen, not that of the 2 x 2 frame.
  EXPECT_EQ(placed->width, 4);
  EXPECT_EQ(PixelAt(*placed, 0, 0), kClear);
  // The frame's indices 0, 3, 2, 1 run row by row from (1, 1): red and clear above, blue and green
  // below.
  EXPECT_EQ(PixelAt(*placed, 1, 1), kRed);
  EXPECT_EQ(PixelAt(*placed, 2, 1), kClear);
  EXPECT_EQ(PixelAt(*placed, 1, 2), kBlue);
  EXPECT_EQ(PixelAt(*placed, 2, 2), kGreen);
  EXPECT_EQ(PixelAt(*placed, 3, 2), kClear);
  // A frame running past the screen's edge is cut at it.
  auto cut = DecodeRaster(ctx, MakeGif(2, 2, 1, 1, 2, 2, {0, 1, 2, 0}, false, -1));
  ASSERT_TRUE(cut);
  // Only the frame's first pixel falls on the 2 x 2 screen; the other three lie outside it and
  // must not be written.
  EXPECT_EQ(PixelAt(*cut, 1, 1), kRed);
  // Refused: a screen over the pixel limit, a file cut inside its frame, a
  // file with no frame.
  std::string big = MakeGif(2, 2, 0, 0, 2, 2, {0, 1, 2, 3}, false, -1);
  // The screen size stands at bytes 6 to 9, low byte first, the reverse of PNG. The casts are
  // there because 0x88 and 0xa0 do not fit in a signed char.
  big[6] = char(0x88), big[7] = 0x13, big[8] = char(0xa0), big[9] = 0x0f;  // 5000 x 4000
  EXPECT_FALSE(DecodeRaster(ctx, big));
  const std::string whole = MakeGif(16, 16, 0, 0, 16, 16, std::vector<uint8_t>(256, 1), false, -1);
  // Cutting 8 bytes removes the end of the file and part of the frame's compressed data, so a
  // half-read frame must count as a failure.
  EXPECT_FALSE(DecodeRaster(ctx, whole.substr(0, whole.size() - 8)));
  // Keeps the 6 signature bytes, the 7 of the screen descriptor and a palette of four colours at 3
  // bytes each. The ";" added next is the GIF end mark, so the file is complete but has no frame.
  std::string no_frame = whole.substr(0, 13 + 3 * 4);
  no_frame += ';';
  EXPECT_FALSE(DecodeRaster(ctx, no_frame));
  // A decoded GIF makes an asset like any other image.
  auto fitted = FitImage(*DecodeRaster(ctx, whole), 8);
  EXPECT_EQ(fitted.width, 8);
  EXPECT_TRUE(imagepreview::EncodePng(fitted));
}

}  // namespace
}  // namespace kivo::builtinpreview
