/*
 * Runs the search slot against a real history, from a commit through the index to the hits and
 * cursors. The fixture hands its port to the history, which calls it for each commit and again on
 * opening, while the slot reads the same store. Commit1 makes the input and Search sends a
 * request, so each test covers the path of the stored row and not documents made by hand.
 */
#include "engine/search/history_join.h"

#include <gtest/gtest.h>

#include "engine/history/cursor.h"
#include "engine/history/history_testutil_test.h"

namespace kivo::engine::search {
namespace {

using history::testing::Bg;

class HistorySearchTest : public history::testing::HistoryTest {
 protected:
  void SetUp() override {
    port_ = NewIndexSearchPort();
    // The port has to be in place before the base SetUp runs, since that is where the history is
    // set up with it. `search_` only borrows it; `port_` is the owner.
    search_ = port_.get();
    HistoryTest::SetUp();
    // The lambda reads `hist_` at each call, so the slot follows the history that a restart puts
    // there.
    slot_ = NewHistorySearchSlot([this] { return hist_.get(); });
  }

  // A commit with a single part whose declared size and total both equal the length of the body.
  static HistoryCommit Commit1(std::string mime, std::string body) {
    HistoryCommit c;
    CommitPart p;
    p.kind = "representation";
    p.mime = std::move(mime);
    p.size = static_cast<int64_t>(body.size());
    p.bytes = std::make_shared<const std::string>(body);
    c.parts.push_back(std::move(p));
    c.total_bytes = static_cast<int64_t>(body.size());
    c.item_type = "text";
    c.origin.kind = "local_system";
    return c;
  }

  Result<HistorySearchPage> Search(std::vector<std::string> terms, int64_t limit = 0, std::string cursor = "") {
    HistorySearchRequest req;
    req.Query.text_terms = std::move(terms);
    req.Limit = limit;
    req.Cursor = std::move(cursor);
    // The environment is built anew for each request from the fixture's present store, clock and
    // instance, so it stays right after a restart.
    return slot_->SearchHistory(Bg(), SearchSlot::Env{*db_, clock_, host_.instance}, req);
  }

  std::unique_ptr<history::SearchPort> port_;
  std::unique_ptr<SearchSlot> slot_;
};

TEST_F(HistorySearchTest, CommitsAreIndexedFromTheStoredRow) {
  // HTML without plain text: indexed by its visible text only.
  const std::string html_id =
      Commit(Commit1("text/html", "<html><head><title>hidden</title></head><body><p>Quarterly report</p>"
                                  "<script>secretword()</script></body></html>"));
  // Plain text over the inline limit: indexed from the blob just written.
  const std::string big(300 * 1024, 'z');
  // The body is 7 + 307200 bytes. The searched word stands at its start, so a hit shows that a
  // text kept in a blob is indexed.
  const std::string big_id = Commit(Commit1("text/plain", "needle " + big));

  auto p = Search({"quarterly"});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->Hits.size(), 1u);
  EXPECT_EQ(p->Hits[0].Client.id, html_id);
  // The search term is lower case, but the preview keeps the case of the page's text.
  EXPECT_EQ(p->Hits[0].Preview.Text, "Quarterly report");
  // One word comes from the script and one from the title; neither may reach the index.
  for (const char* absent : {"secretword", "hidden"}) {
    auto none = Search({absent});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Hits.empty()) << absent;
  }
  auto n = Search({"needle"});
  ASSERT_TRUE(n);
  ASSERT_EQ(n->Hits.size(), 1u);
  EXPECT_EQ(n->Hits[0].Client.id, big_id);
}

TEST_F(HistorySearchTest, HitsCarryTheClientFormAndHistoryCursors) {
  for (int i = 0; i < 3; ++i) Commit(Commit1("text/plain", "meeting " + std::to_string(i)));
  // Three items match and the limit is 2, so this page is full and has a next cursor; the second
  // page holds the one item left.
  auto p = Search({"meeting"}, 2);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->Hits.size(), 2u);
  const auto& c = p->Hits[0].Client;
  EXPECT_EQ(c.id, p->Hits[0].Item.ID);
  EXPECT_EQ(c.kind, "text");
  ASSERT_EQ(c.parts.size(), 1u);
  EXPECT_TRUE(c.parts[0].available);
  EXPECT_EQ(c.parts[0].mime, "text/plain");

  // The next cursor is the history's own token, under its key.
  ASSERT_FALSE(p->NextCursor.empty());
  auto opened = history::OpenCursor(hist_->cursor_key(), p->NextCursor);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->inst, host_.instance);
  // The filter's prefix marks the token as one made for a search.
  EXPECT_TRUE(opened->filter.starts_with("search:"));
  auto next = Search({"meeting"}, 2, p->NextCursor);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Hits.size(), 1u);

  std::string tampered = p->NextCursor;
  // The replacement depends on the character found there, so the token changes whatever it held.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  auto bad = Search({"meeting"}, 2, tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid search cursor");
  // The token itself is genuine here, but it belongs to another query, so the error is a conflict
  // and not an invalid cursor.
  auto other = Search({"other"}, 2, p->NextCursor);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), kConflict);

  auto j = SearchPageToJson(*p);
  EXPECT_EQ(j["hits"][0]["item"]["id"], c.id);
  EXPECT_EQ(j["hits"][0]["item"]["parts"][0]["available"], true);
  // The revision is written as a decimal string, and the incomplete flag is left out when the
  // index is complete.
  EXPECT_EQ(j["history_revision"], std::to_string(p->HistoryRevision));
  EXPECT_FALSE(j.contains("index_incomplete"));
}

TEST_F(HistorySearchTest, TheIndexIsRepairedWhenTheHistoryOpens) {
  const std::string id = Commit(Commit1("text/plain", "repairable words"));
  // Storing no documents with ready set to false puts the committed item back to unready, while
  // its row and its text remain.
  ASSERT_TRUE(db_->search().RepairSearch(Row(id).Seq, {}, false, int64_t{1} << 30));
  // A text search over the unready item answers without it, incomplete.
  auto before = Search({"repairable"});
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_TRUE(before->IndexIncomplete);
  EXPECT_TRUE(before->Hits.empty());
  // Opening the history again runs the repair through the port, which rebuilds the documents from
  // the stored text.
  Restart();
  auto after = Search({"repairable"});
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_FALSE(after->IndexIncomplete);
  ASSERT_EQ(after->Hits.size(), 1u);
  EXPECT_EQ(after->Hits[0].Client.id, id);
}

}  // namespace
}  // namespace kivo::engine::search
