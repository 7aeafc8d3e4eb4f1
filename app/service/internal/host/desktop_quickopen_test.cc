/*
 * Runs the quick-open functions in the order a history item meets them: finding a link or address
 * in its text, choosing the actions offered for it, and turning a triggered action into an effect
 * or a refusal. The tests share no state. The first two need only strings and a Config, while the
 * third makes real files in a temporary directory and feeds the item's text and path through
 * callbacks.
 */
#include "app/service/internal/host/desktop_quickopen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

namespace fs = std::filesystem;
using runtime::Context;

TEST(HostQuickOpen, FindsTheFirstAcceptableLinkInRunningText) {
  struct Case {
    std::string text;
    LinkKind kind;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"see (https://en.wikipedia.org/wiki/Foo_(bar)).", LinkKind::kWeb, "https://en.wikipedia.org/wiki/Foo_(bar)"},
      {"at https://example.org/x) here", LinkKind::kWeb, "https://example.org/x"},
      {"链接https://example.org/a，然后", LinkKind::kWeb, "https://example.org/a"},
      {"（https://example.org/b）", LinkKind::kWeb, "https://example.org/b"},
      {"HTTPS://EXAMPLE.ORG/c!?", LinkKind::kWeb, "HTTPS://EXAMPLE.ORG/c"},
      {"first http:// then https://ok.example/", LinkKind::kWeb, "https://ok.example/"},
      {"<https://example.org/d>", LinkKind::kWeb, "https://example.org/d"},
      {"nothing here", LinkKind::kWeb, std::nullopt},
      {"", LinkKind::kWeb, std::nullopt},
      {"open obsidian://open?vault=x now", LinkKind::kApp, "obsidian://open?vault=x"},
      {"open vscode-insiders://file/x", LinkKind::kApp, "vscode-insiders://file/x"},
      {"xslack://team not at a word start", LinkKind::kApp, std::nullopt},
      {"zed:// and Zed://proj", LinkKind::kApp, "Zed://proj"},
      {"ftp://example.org", LinkKind::kApp, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFirstURI(c.text, c.kind), c.want) << c.text;
  // Only the first 64 KiB are searched.
  std::string big(65540, 'x');
  // The link starts at offset 65541, after 65540 letters and a space, so it lies wholly past the
  // 65536 bytes searched.
  big += " https://late.example/";
  EXPECT_FALSE(ExtractFirstURI(big, LinkKind::kWeb));
  EXPECT_EQ(TrimTrailingURLPunctuation("a.b]]"), "a.b");
  EXPECT_EQ(TrimTrailingURLPunctuation("x[1]"), "x[1]");
  // The dot goes first, which exposes the unmatched "}"; the remaining "{}" is balanced and ends
  // the trimming.
  EXPECT_EQ(TrimTrailingURLPunctuation("x{}}."), "x{}");
  EXPECT_EQ(TrimTrailingURLPunctuation("x\xe3\x80\x82"), "x");  // U+3002
  // A lone 0xff is not valid UTF-8; it is kept, and only the dot behind it goes.
  EXPECT_EQ(TrimTrailingURLPunctuation("x\xff."), "x\xff");
  EXPECT_EQ(ExtractFirstEmail("write to Ann <ann@example.org>."), "ann@example.org");
  EXPECT_FALSE(ExtractFirstEmail("no address"));
}

TEST(HostQuickOpen, OffersActionsForRemoteContentOnlyAsTheSwitchesSay) {
  localconfig::Config c;
  // Captures c by reference, so each call sees the switches as set at that moment.
  auto keys = [&](std::string_view origin, std::string_view type, std::vector<std::string> tags) {
    std::vector<std::string> out;
    for (const auto& cand : MatchHostQuickOpen(origin, type, tags, c)) out.push_back(cand.item.key);
    return out;
  };
  const std::vector<std::string> all_tags{"builtin:link", "builtin:app_link", "builtin:path", "builtin:email"};
  EXPECT_EQ(keys("local_system", "text", all_tags), std::vector<std::string>{});
  // All four tags are present, but with a default Config only the web link action is switched on.
  EXPECT_EQ(keys("remote_device", "text", all_tags), std::vector<std::string>{"host.open/url"});
  EXPECT_EQ(keys("remote_device", "text", {}), std::vector<std::string>{});
  c.desktop.quick_open.app = true;
  c.desktop.quick_open.email = true;
  c.desktop.quick_open.reveal_path = true;
  // The vectors are compared in order, so this fixes the sequence of the offers too.
  EXPECT_EQ(keys("remote_device", "text", all_tags),
            (std::vector<std::string>{"host.open/url", "host.open/app", "host.open/reveal_path", "host.open/email"}));
  // File items need no tags; their type selects the actions. A directory reference below gets
  // "reveal" but not "file".
  EXPECT_EQ(keys("remote_device", "files", {}), (std::vector<std::string>{"host.open/reveal", "host.open/file"}));
  EXPECT_EQ(keys("remote_device", "directory_reference", {}), std::vector<std::string>{"host.open/reveal"});
  EXPECT_EQ(keys("remote_device", "image", all_tags), std::vector<std::string>{});
  auto one = MatchHostQuickOpen("remote_device", "files", {}, c);
  EXPECT_EQ(one[0].item.kind, "host_open");
  EXPECT_EQ(one[0].priority, 90);
  EXPECT_FALSE(one[0].plugin);
}

TEST(HostQuickOpen, TriggeredActionsYieldEffectsAndNeverRunAFile) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("host-quickopen-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string doc = (dir / "report.pdf").string(), script = (dir / "run.desktop").string();
  std::ofstream(doc) << "%PDF";
  std::ofstream(script) << "[Desktop Entry]\nExec=x\n";
  localconfig::Config c;
  c.desktop.quick_open.reveal_path = true;
  c.desktop.quick_open.email = true;
  // Both sources read these variables when called, so the loop must set them before each action.
  std::string text, path;
  QuickOpenSources src;
  src.text = [&](const Context&, const std::string&) -> Result<std::string> { return text; };
  src.source_path = [&](const Context&, const std::string&) -> Result<std::string> { return path; };
  struct Case {
    std::string key, text, path, target, value;
    // Rows that stop at five fields expect success; refusal rows leave target and value empty, and
    // these are not compared.
    int64_t status = 200;
    std::string reason;
  };
  // Quotes, outer spaces and "/./" are removed from a path found in text. The same script is
  // refused by "file" but accepted by "reveal", which only shows where it lies.
  const Case cases[] = {
      {"host.open/url", "see https://example.org.", "", "uri", "https://example.org"},
      {"host.open/url", "nothing", "", "", "", 400, "invalid_argument"},
      {"host.open/app", "obsidian://x", "", "", "", 400, "unsupported"},  // switched off by default
      {"host.open/email", "mail ann@example.org", "", "uri", "mailto:ann@example.org"},
      {"host.open/reveal_path", "  '" + dir.string() + "/./'  ", "", "reveal", dir.string()},
      {"host.open/reveal_path", "relative/path", "", "", "", 400, "invalid_argument"},
      {"host.open/file", "", doc, "file", doc},
      {"host.open/file", "", script, "", "", 400, "invalid_argument"},
      {"host.open/reveal", "", script, "reveal", script},
      {"host.open/reveal", "", dir.string() + "/gone", "", "", 400, "unavailable"},
      {"host.open/nothing", "", "", "", "", 400, "unsupported"},
  };
  for (const auto& k : cases) {
    text = k.text;
    path = k.path;
    auto e = ExecuteHostQuickOpen(Context::Background(), "h", k.key, c, src);
    if (k.status == 200) {
      // ASSERT leaves the test here on an error, before e is dereferenced below.
      ASSERT_TRUE(e) << k.key << ": " << e.error().Text();
      EXPECT_EQ(e->target, k.target) << k.key;
      EXPECT_EQ(e->value, k.value) << k.key;
    } else {
      ASSERT_FALSE(e) << k.key << " " << k.text << k.path;
      // The error must convert to a local API refusal, since status and reason are read from that.
      auto r = api::AsRefusal(e.error());
      ASSERT_TRUE(r) << e.error().Text();
      EXPECT_EQ(r->status, k.status) << k.key;
      EXPECT_EQ(r->reason, k.reason) << k.key;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivo::host
