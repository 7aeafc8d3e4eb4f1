/*
 * Checks the plug-in lookups against a hand-built mirror: pictures and their cache, names and
 * summaries, sync channels, update offers and status labels. A test fills `live` with installed
 * plug-ins, catalogue entries or sync backends and then asks through `v`, which points at it. The
 * lookups read these objects afresh, so a test can change a record between two calls and expect
 * the second answer to differ.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"
#include "plugin/settings/pick.h"

namespace kivo::desktopui {
namespace {

using imagepreview::testing::Png;

// The framework builds a new fixture for each test, so the picture cache and both lists start
// empty; the exact cache counts below depend on that.
class PluginLookup : public ::testing::Test {
 protected:
  PluginLookup() {
    v.live = &live;
    v.language = "zh-CN";
  }
  // The reference points into the list itself, so another Install may invalidate it by moving the
  // records. Tests that go on editing a record on their own take a copy.
  api::PluginInfo& Install(std::string id, std::string implementation = "") {
    api::PluginInfo p;
    p.id = std::move(id);
    p.implementation_id = std::move(implementation);
    live.snapshot.partsForTesting().externalPlugins.push_back(p);
    return live.snapshot.partsForTesting().externalPlugins.back();
  }
  // As with Install, the reference holds only until the next List, because growing the vector can
  // move its entries.
  api::MarketplaceEntry& List(std::string id) {
    api::MarketplaceEntry e;
    e.id = std::move(id);
    live.marketplace.plugins.push_back(e);
    return live.marketplace.plugins.back();
  }
  // Declared before `v`, which keeps a pointer to it, so it is destroyed after `v`.
  liveState live;
  viewState v;
};

TEST_F(PluginLookup, PicturesAreDecodedOnceFailuresToo) {
  const std::string png = Png(32, 32);
  auto a = decodePluginImage(pluginsRoom(v), png);
  ASSERT_TRUE(a);
  EXPECT_EQ(decodePluginImage(pluginsRoom(v), png), a);  // the same picture, from the cache
  EXPECT_EQ(v.pluginImages.size(), 1u);
  // Three distinct failures: bytes that are no PNG, a picture 300 px wide where 256 is the limit,
  // and a good PNG cut after 40 bytes, which keeps the signature and header but loses the image
  // data.
  for (const std::string& bad : {std::string("not a picture"), Png(300, 20), std::string(png).substr(0, 40)}) {
    EXPECT_FALSE(decodePluginImage(pluginsRoom(v), bad));
    ASSERT_TRUE(v.pluginImages.contains(bad));  // the failure is remembered
    EXPECT_FALSE(v.pluginImages.at(bad));
  }
  // Empty bytes give null without taking a cache entry: one good picture and three failures still
  // make four.
  EXPECT_FALSE(decodePluginImage(pluginsRoom(v), ""));
  EXPECT_EQ(v.pluginImages.size(), 4u);
  // The 257th distinct picture empties the cache first.
  for (size_t i = v.pluginImages.size(); i < kPluginImageCacheSize; ++i) decodePluginImage(pluginsRoom(v), "x" + std::to_string(i));
  // The loop added "x4" to "x255", 252 failures on top of the 4 entries. Reaching exactly 256 does
  // not empty the cache; only one more distinct string does.
  ASSERT_EQ(v.pluginImages.size(), kPluginImageCacheSize);
  EXPECT_TRUE(decodePluginImage(pluginsRoom(v), Png(8, 8)));
  EXPECT_EQ(v.pluginImages.size(), 1u);
}

TEST_F(PluginLookup, WhichPictureStandsForAPlugIn) {
  api::MarketplaceEntry& listed = List("com.a");
  listed.icon_png = Png(16, 16);
  // A copy: the edits to `own` leave the installed record in the mirror without an icon name.
  api::PluginInfo own = Install("com.a");
  own.icon_png = Png(24, 24);
  own.icon = "shield";
  // The empty entry has no id, which makes the lookup find the catalogue entry by itself.
  auto pic = installedPluginImage(pluginsRoom(v), own, {});
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width(), 24);  // its own, even with a named icon
  own.icon_png.clear();
  EXPECT_FALSE(installedPluginImage(pluginsRoom(v), own, {}));  // the named icon, not the catalogue's
  own.icon = "unknown-name";
  // A name outside the kit's set does not count as a named icon, so the catalogue's 16 px picture
  // is used again.
  ASSERT_TRUE(installedPluginImage(pluginsRoom(v), own, {}));
  EXPECT_EQ(installedPluginImage(pluginsRoom(v), own, {})->width(), 16);
  // In the marketplace an installed plug-in's named icon wins too.
  live.snapshot.partsForTesting().externalPlugins[0].icon = "tag";
  EXPECT_FALSE(marketplacePluginImage(pluginsRoom(v), listed));
  api::MarketplaceEntry other;
  other.id = "com.other";
  other.icon_png = Png(12, 12);
  // Nothing is installed under this id, so the entry's own picture stands.
  EXPECT_EQ(marketplacePluginImage(pluginsRoom(v), other)->width(), 12);
  for (std::string_view n : {"tag", "package", "devices"}) EXPECT_TRUE(pluginNamedIcon(n)) << n;
  EXPECT_FALSE(pluginNamedIcon("Tag"));
}

TEST_F(PluginLookup, InstancesNameThemselvesFromTheirOwnEntry) {
  List("A").icon_png = Png(10, 10);
  live.marketplace.plugins[0].name = "Impl A";
  live.marketplace.plugins[0].summary = "does a";
  // An instance whose id differs from its implementation's. Its picture and catalogue entry come
  // from "A", its name and summary do not.
  api::PluginInfo work = Install("A-work", "A");
  auto [entry, found] = installedPluginCatalog(pluginsRoom(v), work);
  EXPECT_TRUE(found);
  EXPECT_EQ(entry.id, "A");
  EXPECT_TRUE(installedPluginImage(pluginsRoom(v), work, {}));  // the implementation's picture
  // No entry is listed as "A-work" yet, so the name falls back to the id and the summary stays
  // empty instead of borrowing "Impl A" and "does a".
  EXPECT_EQ(pluginDisplay(pluginsRoom(v), work), std::make_pair(std::string("A-work"), std::string()));
  List("A-work").summary = "work copy";
  EXPECT_EQ(pluginDisplay(pluginsRoom(v), work).second, "work copy");
  // Its own translated texts come first.
  work.name = "Work";
  // Only the name is translated; the blank summary does not hide the one from the "A-work" entry.
  work.i18n["zh"] = {"工作", ""};
  EXPECT_EQ(pluginDisplay(pluginsRoom(v), work), std::make_pair(std::string("工作"), std::string("work copy")));
}

TEST_F(PluginLookup, SyncChannelsFindTheirPlugIn) {
  api::MarketplaceEntry& e = List("com.sync");
  e.name = "Sync";
  e.icon_png = Png(20, 20);
  e.i18n["zh"].name = "同步器";
  syncChannel c;
  c.id = "chan-1";
  c.implementationID = "com.sync";
  v.syncChannels.push_back(c);
  auto s = pluginForSyncInstance(pluginsRoom(v), "chan-1");
  // Listed but not installed: `installed` is false while `entry` is still filled, and the name and
  // picture come from it.
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.entry.id, "com.sync");
  EXPECT_EQ(syncPluginName(v, "chan-1"), "同步器");
  ASSERT_TRUE(syncPluginImage(v, "chan-1"));
  EXPECT_EQ(syncPluginName(v, "nowhere"), "");
  EXPECT_FALSE(syncPluginImage(v, "nowhere"));
  EXPECT_FALSE(pluginForSyncInstance(pluginsRoom(v), "").installed);
  // Installed: the plug-in itself.
  Install("com.sync").name = "Installed sync";
  s = pluginForSyncInstance(pluginsRoom(v), "chan-1");
  EXPECT_TRUE(s.installed);
  // Once installed, the plug-in's own name wins over the catalogue's translated one.
  EXPECT_EQ(syncPluginName(v, "chan-1"), "Installed sync");
}

TEST_F(PluginLookup, TranslationsFullTagFirst) {
  // Tags match without regard to case, so "ZH-cn" serves "zh-CN"; "zh-TW" has no text of its own
  // and falls back to "zh".
  std::map<std::string, api::PluginText> texts = {{"ZH-cn", {"full", ""}}, {"zh", {"base", ""}}};
  EXPECT_EQ(settings::Pick(texts, "zh-CN").first.name, "full");
  EXPECT_EQ(settings::Pick(texts, "zh-TW").first.name, "base");
  EXPECT_FALSE(settings::Pick(texts, "fr").second);
  EXPECT_FALSE(settings::Pick(texts, "").second);
  EXPECT_FALSE(settings::Pick(texts, "zh_CN").second);  // only "-" separates

  api::MarketplaceEntry e;
  e.name = "Name";
  e.summary = "Summary";
  e.version = "1";
  // The two texts merge by field: "zh-cn" replaces the name only, and its blank summary and
  // highlights leave those of "zh" in place.
  e.i18n["zh"] = {"基础", "", "基础摘要", "", "", {"要点"}, {}};
  e.i18n["zh-cn"] = {"完整", "", "", "", "", {}, {}};
  api::MarketplaceEntry l = localizedMarketplaceEntry(pluginsRoom(v), e);
  EXPECT_EQ(l.name, "完整");
  EXPECT_EQ(l.summary, "基础摘要");
  EXPECT_EQ(l.highlights, std::vector<std::string>{"要点"});
  EXPECT_EQ(l.version, "1");
  v.language = "fr";
  EXPECT_EQ(localizedMarketplaceEntry(pluginsRoom(v), e).name, "Name");
}

TEST_F(PluginLookup, RepositoryLinksAndUpdates) {
  struct Case {
    // Outer spaces, one trailing slash and ".git" are dropped before the last path element is
    // taken. Only a single slash goes, hence "owner/" for "owner//".
    const char *link, *name;
  } links[] = {{"  owner/repo.git/ ", "repo"},
               {"repo", "repo"},
               {"owner/", "owner"},
               {"owner//", "owner/"},
               {"https://git.example.org/a/tools.git", "tools"},
               {"x.git", "x"}};
  for (const Case& c : links) EXPECT_EQ(manualInstallDisplayName(c.link), c.name) << c.link;

  // The first row offers 1.1.0 over 1.2.0, since versions are only compared for being different. A
  // blank version on either side, or a local source, means no offer.
  struct Update {
    std::string installed, listed, source;
    bool update;
  } updates[] = {{"1.2.0", "1.1.0", "", true},     {"1.0.0", "1.0.0", "", false}, {"", "1.0.0", "", false},
                 {"1.0.0", "", "", false},         {"1.0.0", "2.0.0", "local", false},
                 {"1.0.0", "2.0.0", "github", true}};
  // Nothing is installed as "com.u" during this loop, so the record passed in is the one compared.
  for (const Update& u : updates) {
    api::PluginInfo p;
    p.id = "com.u";
    p.version = u.installed;
    p.source = u.source;
    api::MarketplaceEntry e;
    e.id = "com.u";
    e.version = u.listed;
    EXPECT_EQ(marketplaceUpdateAvailable(pluginsRoom(v), e, p), u.update) << u.installed << " " << u.listed << " " << u.source;
  }
  // A record of another plug-in passed in: the installed one of the entry decides.
  Install("com.u").version = "1.0.0";
  api::PluginInfo stranger;
  stranger.id = "com.x";
  stranger.version = "2.0.0";
  api::MarketplaceEntry e;
  e.id = "com.u";
  e.version = "1.0.0";
  // Compared with the stranger's 2.0.0 this would be an update; compared with the installed 1.0.0
  // it is not.
  EXPECT_FALSE(marketplaceUpdateAvailable(pluginsRoom(v), e, stranger));
}

TEST_F(PluginLookup, StatusOfExternalPlugIns) {
  v.language = "en";
  api::PluginInfo p;
  p.id = "com.s";
  // Captures by reference, so each call sees the edits made to `p` and the mirror since the last
  // one.
  auto status = [&] { return externalPluginStatus(pluginsRoom(v), p); };
  EXPECT_EQ(status(), std::make_pair(std::string("Disabled"), 0));
  p.restart = p.configured = true;
  EXPECT_EQ(status().second, 3);
  EXPECT_EQ(status().first, "Restart required");
  // A pending restart outranks a running process.
  p.running_version = "1";
  EXPECT_EQ(status().first, "Restart required");
  p.restart = false;
  EXPECT_EQ(status(), std::make_pair(std::string("Running"), 1));
  // A sync backend's state comes before the process's, the first known
  // state of its id deciding.
  p.capabilities = {"sync_backend"};
  // "starting" is no state the lookup knows and is passed over, "suspended" decides, and "running"
  // after it is not reached.
  live.snapshot.partsForTesting().syncBackends = {{"starting", "com.s"}, {"suspended", "com.s"}, {"running", "com.s"}};
  EXPECT_EQ(status(), std::make_pair(std::string("Paused"), 3));
  live.snapshot.partsForTesting().syncBackends = {{"unavailable", "com.s"}};
  EXPECT_EQ(status().second, 4);
  // A backend of another id is ignored, which leaves the process's own state.
  live.snapshot.partsForTesting().syncBackends = {{"restarting", "com.other"}};
  EXPECT_EQ(status().first, "Running");
  // Missing settings outrank the running process.
  p.needs_settings = true;
  EXPECT_EQ(status(), std::make_pair(std::string("Needs setup"), 3));
}

}  // namespace
}  // namespace kivo::desktopui
