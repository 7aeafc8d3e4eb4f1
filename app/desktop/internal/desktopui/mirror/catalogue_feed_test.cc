/*
 * Drives catalogueFeed by hand, without the mirror or real reads: each test asks for a read,
 * passes in a made-up answer and checks what the feed then holds or asks for. Cancels are lambdas
 * that bump a counter, so a superseded read shows up as a count. The tests cover the catalogue's
 * keys and serials, late catalogue answers, and the two count slots.
 */
#include "app/desktop/internal/desktopui/mirror/catalogue_feed.h"

#include <gtest/gtest.h>

namespace kivo::desktopui {
namespace {

// Builds an answer with one tag candidate and empty source and extension lists. The complete flag
// goes to all three fields, and merged equals base, so a test can look for the same value in
// either.
catalogueAnswer answerWith(const std::string& tag, bool complete) {
  catalogueAnswer a;
  for (const char* f : {"tag", "source", "extension"}) {
    a.base[f] = {};
    a.complete[f] = complete;
  }
  a.base["tag"] = {{tag, tag, {}}};
  a.merged = a.base;
  return a;
}

// Which reads the feed asks for as the search field's word and the
// window's serial move: the first read is fresh, a prefix is read only
// beside an incomplete base, the read just applied is not asked again,
// and a serial that moved makes the next read fresh.
TEST(CatalogueFeed, AsksAFreshReadOncePerSerialAndPrefixReadsOnlyOfIncompleteFields) {
  catalogueFeed feed;
  const std::optional<std::string> tag = "tag", none;
  auto first = feed.catalogueDue(none, "", 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->fresh);
  EXPECT_FALSE(feed.catalogueDue(none, "", 1)) << "the read in flight is not asked again";
  ASSERT_TRUE(feed.catalogueAnswered(*first, answerWith("work", false)));
  EXPECT_EQ(feed.baseSerial(), 1u);
  EXPECT_EQ(feed.candidates().at("tag").front().value, "work");
  EXPECT_FALSE(feed.catalogueDue(none, "", 1)) << "the base answers a search without a prefix";
  EXPECT_FALSE(feed.catalogueDue(tag, "", 1)) << "an empty prefix needs no read";

  // The base for serial 1 is stored but incomplete, so "wo" gets a read that is not fresh.
  auto prefix = feed.catalogueDue(tag, "wo", 1);
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(prefix->fresh);
  EXPECT_EQ(prefix->base.at("tag").front().value, "work") << "a prefix read starts from the base";
  // This answer replaces the base and marks it whole, so the "woo" request below stops at the
  // completeness check before a key is built.
  ASSERT_TRUE(feed.catalogueAnswered(*prefix, answerWith("wood", true)));
  EXPECT_TRUE(feed.complete("tag"));
  EXPECT_FALSE(feed.catalogueDue(tag, "woo", 1)) << "a whole base answers every prefix";

  // Serial 2 differs from the base's serial 1, and that outweighs the whole base that just made
  // the same prefix need no read.
  auto moved = feed.catalogueDue(tag, "woo", 2);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->fresh) << "a new history window reads the base again";
  EXPECT_EQ(moved->serial, 2u);
}

TEST(CatalogueFeed, AnAnswerANewerReadSupersededChangesNothing) {
  catalogueFeed feed;
  int cancels = 0;
  auto older = feed.catalogueDue(std::nullopt, "", 1);
  ASSERT_TRUE(older);
  // The cancel is handed over after catalogueDue has returned the read, so the next read that
  // becomes current calls it.
  feed.catalogueStarted([&] { ++cancels; });
  auto newer = feed.catalogueDue(std::nullopt, "", 2);
  ASSERT_TRUE(newer);
  EXPECT_EQ(cancels, 1) << "the newer read cancels the older";
  // The older key holds serial 1 and the current one serial 2, so the late answer is refused and
  // the candidates stay empty.
  EXPECT_FALSE(feed.catalogueAnswered(*older, answerWith("old", true)));
  EXPECT_TRUE(feed.candidates().empty());
  EXPECT_TRUE(feed.catalogueAnswered(*newer, answerWith("new", true)));
  EXPECT_EQ(feed.candidates().at("tag").front().value, "new");
  EXPECT_EQ(feed.baseSerial(), 2u);
}

TEST(CatalogueFeed, CountsTakeOnlyTheAnswerOfTheKeyLastAskedAndTheSidebarsFirst) {
  catalogueFeed feed;
  HistorySearchQuery work, home;
  work.tags = {"work"};
  home.tags = {"home"};
  countsSlot<std::string>& sidebar = feed.sidebarCountsSlot();
  int cancels = 0;
  ASSERT_TRUE(sidebar.ask("a"));
  sidebar.started([&] { ++cancels; });
  EXPECT_FALSE(sidebar.ask("a")) << "the current key is not read again";
  ASSERT_TRUE(sidebar.ask("b"));
  EXPECT_EQ(cancels, 1);
  // The slot's key is now "b", so this count of 1 is dropped.
  sidebar.answered("a", {{work, 1}});
  EXPECT_EQ(feed.countFor(work), std::nullopt) << "an answer to an older key is dropped";
  sidebar.answered("b", {{work, 2}});
  EXPECT_EQ(feed.countFor(work), std::optional<uint64_t>(2));

  countsSlot<catalogueFeed::countRequest>& search = feed.searchCountsSlot();
  const catalogueFeed::countRequest asked(std::in_place, std::vector<HistorySearchQuery>{work, home}, 1);
  ASSERT_TRUE(search.ask(asked));
  // Both slots now count work, 2 in the sidebar and 9 in the search, while home is only in the
  // search's, so countFor falls through to it.
  search.answered(asked, {{work, 9}, {home, 3}});
  EXPECT_EQ(feed.countFor(work), std::optional<uint64_t>(2)) << "the sidebar's count comes first";
  EXPECT_EQ(feed.countFor(home), std::optional<uint64_t>(3));
  // forget resets the key to an empty optional, which differs from the asked one; that is why the
  // late answer is dropped and the same request is accepted again.
  search.forget();
  EXPECT_EQ(feed.countFor(home), std::nullopt);
  search.answered(asked, {{home, 4}});
  EXPECT_EQ(feed.countFor(home), std::nullopt) << "a forgotten key's answer is dropped";
  EXPECT_TRUE(search.ask(asked)) << "and the same searches are asked again";
}

}  // namespace
}  // namespace kivo::desktopui
