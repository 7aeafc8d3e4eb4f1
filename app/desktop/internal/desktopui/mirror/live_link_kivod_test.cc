// Link cards from a real kivod: the service's preview plug-in fetches a
// page and its pictures from a site, and the mirror reads the card it made
// through the local API. The service refuses loopback sites, so the site
// has a public address inside a private network namespace, where this test
// program runs again with the service it starts.
#ifdef KIVOD_PATH

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live_kivod_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "internal/fsutil/test_dir.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"
#include "internal/plugins/builtinpreview/builtinpreview_site_testutil_test.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSiteAddress = "203.0.113.10";
constexpr const char* kOutEnv = "KIVO_LINK_CARD_OUT";

using builtinpreview::testing::Site;

// A 200 page of this type.
Site::Page Ok(const std::string& type, std::string body) {
  return {200, "Content-Type: " + type + "\r\n", std::move(body)};
}

// What the run inside the namespace saw.
json RunInside() {
  json out;
  if (std::system("ip link set lo up && ip addr add 203.0.113.10/32 dev lo") != 0) {
    out["setup"] = "no address";
    return out;
  }
  Site site(kSiteAddress);
  if (!site.ok()) {
    out["setup"] = "no site";
    return out;
  }
  site.Add("/page", Ok("text/html; charset=utf-8",
           "<html><head><title>Kivo links</title><meta name=\"description\" content=\"A page about links\">"
           "<link rel=\"icon\" href=\"/icon.png\"><meta property=\"og:image\" content=\"/photo.png\"></head>"
           "<body>x</body></html>"));
  site.Add("/icon.png", Ok("image/png", imagepreview::testing::Png(128, 128)));
  site.Add("/photo.png", Ok("image/png", imagepreview::testing::Png(1200, 600)));
  const std::string url = "http://" + std::string(kSiteAddress) + ":" + std::to_string(site.port()) + "/page";

  fsutil::testing::TestDir dir;
  const auto [profile, socket] = testing::NewKivodProfile(dir);
  auto proc = lifecycle::AcquireService(runtime::Context::Background(), profile, socket, KIVOD_PATH);
  if (!proc || !*proc) {
    out["setup"] = "no service: " + (proc ? std::string("none") : proc.error().Text());
    return out;
  }
  api::Client seed(socket);
  auto sub = seed.Submit(runtime::Context::Background(), testing::LocalTextSubmission("link-1", url));
  if (!sub || sub->phase != "committed") {
    out["setup"] = "not committed";
    (void)(*proc)->Stop();
    return out;
  }

  // The mirror, as a window shows the clip: listed, selected, its detail
  // read with the card.
  runtime::FakeClock clock;
  api::Client client(socket);
  liveState live;
  viewState view;
  view.live = &live;
  live.start(runtime::Context::BackgroundWithClock(clock), &client, clock);
  auto redraw = std::make_shared<testing::CountingRedraw>();
  live.bindWake(redraw);
  auto frames = [&](const std::function<bool()>& pred) {
    return WaitUntil(
        [&] {
          pollMirror(live, view);
          return pred();
        },
        30s);
  };
  if (!frames([&] { return !view.entries.empty(); })) {
    out["setup"] = "never listed";
  } else {
    const std::string id = view.entries.front().id;
    view.selectEntry(id);
    // The service annotates in the background; its change event brings a
    // newer revision, and the selection's previews are read again with the
    // card. (The clock stands still: each read has its own deadline on it.)
    const bool carded = frames([&] {
      auto d = live.details.content.find(id);
      return d != live.details.content.end() && d->second.linkPreview != nullptr;
    });
    out["carded"] = carded;
    if (auto d = live.details.content.find(id); carded && d != live.details.content.end()) {
      const linkPreviewInfo& card = *d->second.linkPreview;
      out["text"] = d->second.text == url;
      out["title"] = card.title;
      out["description"] = card.description;
      out["plugin"] = card.pluginID;
      out["favicon"] = card.favicon
                           ? std::to_string(card.favicon->width()) + "x" + std::to_string(card.favicon->height())
                           : "none";
      out["thumbnail"] = card.thumbnail
                             ? std::to_string(card.thumbnail->width) + "x" + std::to_string(card.thumbnail->height) +
                                   " edge " + std::to_string(card.thumbnail->edge)
                             : "none";
    }
  }
  live.close();
  (void)(*proc)->Stop();
  return out;
}

TEST(RealServiceLinkCards, RunInsideANamespace) {
  const char* out = std::getenv(kOutEnv);
  if (out == nullptr) GTEST_SKIP() << "started by TheCardThePreviewPlugInMade inside a namespace";
  std::ofstream(out) << RunInside().dump();
}

TEST(RealServiceLinkCards, TheCardThePreviewPlugInMade) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0 || std::system("command -v ip >/dev/null") != 0) {
    GTEST_SKIP() << "this machine allows no private network namespace";
  }
  fsutil::testing::TestDir dir;
  const std::string out = dir / "card.json";
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = std::string(kOutEnv) + "='" + out + "' unshare -rn '" + self +
                          "' --gtest_filter=RealServiceLinkCards.RunInsideANamespace >'" + dir.path() + "/log' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rc, 0) << fsutil::testing::ReadFile(dir.path() + "/log");
  ASSERT_FALSE(got.empty());
  const json r = json::parse(got);
  ASSERT_FALSE(r.contains("setup")) << r.dump();
  ASSERT_TRUE(r.value("carded", false)) << r.dump();
  EXPECT_TRUE(r.value("text", false)) << r.dump();
  EXPECT_EQ(r.value("title", ""), "Kivo links");
  EXPECT_EQ(r.value("description", ""), "A page about links");
  EXPECT_EQ(r.value("plugin", ""), "builtin.preview");
  EXPECT_EQ(r.value("favicon", ""), "64x64") << "the service's icon asset, decoded";
  EXPECT_EQ(r.value("thumbnail", ""), "640x320 edge 0") << "the selection's picture at full size";
}

}  // namespace
}  // namespace kivo::desktopui

#endif
