// The guard's and the smart preview's page rules that need no window: what
// a committed number or domain list holds, what a list save sends, and
// which drafts a new configuration revision replaces.
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/plugins/plugin_guard_page.h"
#include "app/desktop/internal/desktopui/plugins/plugin_preview_page.h"

namespace kivo::desktopui {
namespace {

using strings = std::vector<std::string>;

TEST(PluginGuardDrafts, IntegerFieldsTakeWholeNumbersWithinTheirBounds) {
  struct Case {
    std::string text;
    int64_t lo, hi;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"10", 10, 86400, 10},
      {"86400", 10, 86400, 86400},
      {"  300 ", 10, 86400, 300},
      {"9", 10, 86400, std::nullopt},
      {"86401", 10, 86400, std::nullopt},
      {"3.5", 10, 86400, std::nullopt},
      {"abc", 10, 86400, std::nullopt},
      {"", 10, 86400, std::nullopt},
      {"-20", 10, 86400, std::nullopt},
      {"+20", 10, 86400, std::nullopt},
      {"99999999999999999999999", 10, 86400, std::nullopt},  // overflows, never wraps into range
      {"1024", 1024, 1048576, 1024},
      {"1048576", 1024, 1048576, 1048576},
      {"1023", 1024, 1048576, std::nullopt},
      {"1048577", 1024, 1048576, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(securityIntegerDraft(c.text, c.lo, c.hi), c.want) << "'" << c.text << "'";
}

TEST(PluginGuardDrafts, LoadShowsTheDefaultsAndAListSaveTrimsTheDrafts) {
  builtinsecurity::Settings s;
  s.custom_keywords = {"SECRET"};
  securitySettingsState st;
  st.expireError = "x";
  st.rulesDirty = true;
  st.syncFrom("7", s);
  EXPECT_EQ(st.revision, "7");
  EXPECT_EQ(st.expireDraft, "300");
  EXPECT_EQ(st.tagDraft, "sensitive");
  EXPECT_EQ(st.scanDraft, "65536");
  EXPECT_EQ(st.customKeywords, strings{"SECRET"});
  EXPECT_TRUE(st.expireError.empty());
  EXPECT_FALSE(st.rulesDirty);

  st.blockedApps = {"  com.a ", "", "   ", "com.a"};
  st.allowedApps = {" "};
  st.customPatterns = {"\\bX\\b "};
  st.customKeywords = {};
  builtinsecurity::Settings base;
  base.mode = "expire";
  const builtinsecurity::Settings out = securityRulesFromDrafts(st, base);
  EXPECT_EQ(out.blocked_apps, (strings{"com.a", "com.a"}));  // order and duplicates stay
  EXPECT_TRUE(out.allowed_apps.empty());                     // all blank: an empty list
  EXPECT_EQ(out.custom_patterns, strings{"\\bX\\b"});
  EXPECT_TRUE(out.custom_keywords.empty());
  EXPECT_EQ(out.mode, "expire");  // the rest of the record is kept
}

TEST(PluginGuardDrafts, ANewRevisionKeepsPendingListEditsOnly) {
  builtinsecurity::Settings stored;
  stored.blocked_apps = {"com.old"};
  stored.expire_seconds = 60;
  securitySettingsState st;
  st.syncFrom("1", stored);

  // Nothing pending: everything follows the new revision.
  stored.expire_seconds = 120;
  st.expireDraft = "typed";
  securityFollowRevision(st, "2", stored);
  EXPECT_EQ(st.revision, "2");
  EXPECT_EQ(st.expireDraft, "120");

  // A detector's save while lists are edited: the list drafts stay.
  st.blockedApps = {"com.old", "com.new"};
  st.rulesDirty = true;
  st.scanError = "请输入 1024 到 1048576 之间的整数。";
  stored.detect_private_keys = false;
  securityFollowRevision(st, "3", stored);
  EXPECT_EQ(st.revision, "3");
  EXPECT_EQ(st.blockedApps, (strings{"com.old", "com.new"}));
  EXPECT_TRUE(st.rulesDirty);
  EXPECT_TRUE(st.scanError.empty());

  // Reset gives them up.
  st.syncFrom("3", stored);
  EXPECT_EQ(st.blockedApps, strings{"com.old"});
  EXPECT_FALSE(st.rulesDirty);
}

TEST(PluginPreviewDomains, DraftsSplitAtEitherCommaAndKeepWhatWasTyped) {
  struct Case {
    std::string text;
    strings want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"a.example, b.local", {"a.example", "b.local"}},
      {"a.example，b.local", {"a.example", "b.local"}},
      {",a.example,,b.local,", {"a.example", "b.local"}},
      {"B.Example, b.example, B.Example", {"B.Example", "b.example", "B.Example"}},
      {"  x.test  ", {"x.test"}},
      {"a b.test", {"a b.test"}},  // kept for the check to refuse
  };
  for (const Case& c : cases) EXPECT_EQ(parseExcludedDomainsDraft(c.text), c.want) << "'" << c.text << "'";
}

TEST(PluginPreviewDomains, ANewRevisionKeepsUncommittedTyping) {
  previewSettingsState st;
  previewFollowRevision(st, "1", {"a.example", "b.example"});
  EXPECT_EQ(st.excludedDraft, "a.example, b.example");

  // Another control saved while the user was typing: the typing stays.
  st.excludedDraft = "a.example, c.exa";
  previewFollowRevision(st, "2", {"a.example", "b.example"});
  EXPECT_EQ(st.revision, "2");
  EXPECT_EQ(st.excludedDraft, "a.example, c.exa");

  // Committed (the page marks the draft as loaded): the saved list shows,
  // joined the one way, whatever separators were typed.
  st.excludedDraft = "a.example，c.example";
  st.excludedLoaded = st.excludedDraft;
  st.excludedError = "域名格式无效，请以逗号分隔合法主机名（最多 64 个）。";
  previewFollowRevision(st, "3", {"a.example", "c.example"});
  EXPECT_EQ(st.excludedDraft, "a.example, c.example");
  EXPECT_TRUE(st.excludedError.empty());
}

}  // namespace
}  // namespace kivo::desktopui
