/*
 * Runs a SearchSlot through searches, counts and catalogue listings against the store that the
 * StoreTest fixture supplies. Each test inserts items, calls the slot with an Env built from that
 * store, the fixture's clock and an instance name, and compares values, their order or the exact
 * error text. PlainCursors seals and opens the paging tokens, so a NextCursor from one call can be
 * handed to the next, altered, or sent under another instance or query. A few tests also encode
 * results as JSON to check which keys appear.
 */
#include "engine/search/search_slot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/store/store_testutil_test.h"

namespace kivo::engine::search {
namespace {

// A cursor port that signs nothing: the payload, with a checksum so that a
// changed token does not open. The real cursors (HMAC) are history
// listing's; this checks only how search uses them.
class PlainCursors final : public Cursors {
 public:
  // The token is the JSON body, a bar, and the body's hash in decimal. std::hash need only agree
  // with itself within one run of the program, which is enough because no token outlives its test.
  std::string Seal(const CursorPayload& p) override {
    nlohmann::json j = {{"s", p.SearchAfter}, {"i", p.Inst}, {"k", p.Key},
                        {"u", p.Upper},       {"a", p.After}, {"t", p.AfterTime}};
    std::string body = j.dump();
    return fmt::format("{}|{}", body, std::hash<std::string>()(body));
  }
  std::optional<CursorPayload> Open(std::string_view token) override {
    // Search from the right: the body is JSON and may hold a bar inside a string, while the
    // checksum is digits only, so the last bar is the separator.
    auto bar = token.rfind('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string body(token.substr(0, bar));
    // The checksum is compared before parsing, so altered text yields nullopt here instead of an
    // exception from the JSON parser.
    if (std::to_string(std::hash<std::string>()(body)) != token.substr(bar + 1)) return std::nullopt;
    auto j = nlohmann::json::parse(body);
    // The values are positional, so their order must follow the member order of CursorPayload, and
    // the keys must match those that Seal writes.
    return CursorPayload{j["s"], j["i"], j["k"], j["u"], j["a"], j["t"]};
  }
};

class SearchSlotTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cursors_ = std::make_shared<PlainCursors>();
    slot_ = NewSearchSlot(cursors_);
  }
  SearchSlot::Env Env(std::string_view inst = "inst-1") { return SearchSlot::Env{*store_, clock_, inst}; }
  // The defaults make Search({}) a first page with no filters; limit 0 asks the slot for its own
  // default of 50.
  Result<HistorySearchPage> Search(const HistorySearchQuery& q, int64_t limit = 0, const std::string& cursor = "",
                                   std::string_view inst = "inst-1") {
    return slot_->SearchHistory(ctx_, Env(inst), HistorySearchRequest{q, cursor, limit});
  }
  static HistorySearchQuery Terms(std::vector<std::string> t) {
    HistorySearchQuery q;
    q.text_terms = std::move(t);
    return q;
  }
  // Keeps the page's order, so comparing with a list checks ranking as well as membership.
  std::vector<std::string> Ids(const HistorySearchPage& p) {
    std::vector<std::string> out;
    for (const auto& h : p.Hits) out.push_back(h.Item.ID);
    return out;
  }

  runtime::Context ctx_ = runtime::Context::Background();
  std::shared_ptr<PlainCursors> cursors_;
  std::unique_ptr<SearchSlot> slot_;
};

TEST_F(SearchSlotTest, EmptyHistory) {
  // No items is a success with an empty page, still stamped with the evaluation time.
  auto p = Search({});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->Hits.empty());
  EXPECT_TRUE(p->NextCursor.empty());
  EXPECT_FALSE(p->IndexIncomplete);
  EXPECT_EQ(p->EvaluatedAtMs, NowMs());
}

TEST_F(SearchSlotTest, HitsWithPreviewsAndHighlights) {
  Insert(TextItem("a", 1000, "Hello World"));
  Insert(TextItem("b", 2000, "nothing here"));
  std::string long_text = std::string(100, 'x') + " needle " + std::string(600, 'y');
  Insert(TextItem("c", 3000, long_text));
  // The term matches without regard to case and across the space. In "Hello World" the o is at
  // position 4 and the W at 6, so the half-open highlight is {4, 7}.
  auto p = Search(Terms({"O W"}));
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(Ids(*p), (std::vector<std::string>{"a"}));
  EXPECT_EQ(p->Hits[0].Preview.Text, "Hello World");
  EXPECT_EQ(p->Hits[0].Preview.Highlights, (std::vector<HistorySearchRange>{{4, 7}}));
  EXPECT_EQ(p->Hits[0].Preview.MatchKind, "base");

  // The excerpt starts 24 characters before the first term and holds 512.
  auto n = Search(Terms({"needle"}));
  ASSERT_TRUE(n);
  ASSERT_EQ(n->Hits.size(), 1u);
  // The space sits at index 100 and "needle" at 101, so the excerpt starts at 101 - 24 = 77,
  // written here as 100 - 23. The text is 708 characters long, so the excerpt is cut at both ends,
  // and the highlight moves to 24 within it.
  EXPECT_EQ(n->Hits[0].Preview.Text, long_text.substr(100 - 23, 512));
  EXPECT_EQ(n->Hits[0].Preview.Highlights, (std::vector<HistorySearchRange>{{24, 30}}));
}

TEST_F(SearchSlotTest, Limits) {
  // Sixty items exceed the default page of 50, and the rising times make i59 the newest, which
  // must come first.
  for (int i = 0; i < 60; ++i) Insert(TextItem(fmt::format("i{}", i), 1000 + i, "item"));
  auto p = Search({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Hits.size(), 50u);
  EXPECT_EQ(p->Hits[0].Item.ID, "i59");
  // These values lie just outside the range on the high side and below zero; 0 is not refused
  // because it selects the default.
  for (int64_t bad : {int64_t{201}, int64_t{-1}}) {
    auto r = Search({}, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid_argument: search limit must be between 1 and 200");
  }
  EXPECT_TRUE(Search({}, 200));
}

TEST_F(SearchSlotTest, PagingKeepsTheFirstPagesUpperBound) {
  for (int i = 0; i < 5; ++i) Insert(TextItem(fmt::format("i{}", i), 1000 + i, "apple pie"));
  auto p1 = Search(Terms({"apple"}), 2);
  ASSERT_TRUE(p1);
  EXPECT_EQ(Ids(*p1), (std::vector<std::string>{"i4", "i3"}));
  ASSERT_FALSE(p1->NextCursor.empty());
  // By time this item sorts after i0, and the third page has a free place for it. It stays out
  // only because the cursor carries the upper bound fixed by the first page.
  Insert(TextItem("new", 500, "apple new"));  // older order time, but committed later
  // The changed case still counts as the same query, so the cursor is accepted.
  auto p2 = Search(Terms({"APPLE"}), 2, p1->NextCursor);
  ASSERT_TRUE(p2) << p2.error().Text();
  EXPECT_EQ(Ids(*p2), (std::vector<std::string>{"i2", "i1"}));
  auto p3 = Search(Terms({"apple"}), 2, p2->NextCursor);
  ASSERT_TRUE(p3);
  EXPECT_EQ(Ids(*p3), (std::vector<std::string>{"i0"}));
  EXPECT_TRUE(p3->NextCursor.empty());
}

TEST_F(SearchSlotTest, CursorRefusals) {
  for (int i = 0; i < 3; ++i) Insert(TextItem(fmt::format("i{}", i), 1000 + i, "apple"));
  auto p1 = Search(Terms({"apple"}), 1);
  ASSERT_TRUE(p1);
  std::string tampered = p1->NextCursor;
  // Changes the last digit of the checksum. The condition guarantees a different character
  // whatever digit was there, so the token can't stay valid by chance.
  tampered.back() = tampered.back() == '1' ? '2' : '1';
  struct Case {
    const char* name;
    HistorySearchQuery q;
    std::string cursor;
    std::string inst;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tampered", Terms({"apple"}), tampered, "inst-1", "invalid_argument: invalid search cursor"},
      {"other instance", Terms({"apple"}), p1->NextCursor, "inst-2",
       "resource_expired: search cursor belongs to another instance"},
      {"other query", Terms({"pie"}), p1->NextCursor, "inst-1", "conflict: search query changed"},
  };
  for (const auto& c : cases) {
    // Each case departs from the valid call in one respect only, so the expected message shows
    // which check refused it.
    auto r = Search(c.q, 1, c.cursor, c.inst);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

// An item the index does not hold (too large, unreadable, or refused by a
// full budget) never stops a search: text searches answer from the index and
// say that it is incomplete, as filter-only searches do.
TEST_F(SearchSlotTest, UnreadyItemsMakeTheIndexIncomplete) {
  Insert(TextItem("ok", 1000, "fine text"));
  store::HistoryItem big = TextItem("big", 2000, "x");
  // Without search documents and with the ready flag off, the item is stored but has no text in
  // the index.
  big.SearchDocs.clear();
  big.SearchReady = false;
  Insert(big);
  auto r = Search(Terms({"fine"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->IndexIncomplete);
  ASSERT_EQ(r->Hits.size(), 1u);
  auto filters_only = Search({});
  ASSERT_TRUE(filters_only);
  EXPECT_TRUE(filters_only->IndexIncomplete);
  // The unready item is still a hit here, since a query without text terms does not need its text.
  EXPECT_EQ(filters_only->Hits.size(), 2u);
  // Counts count what the index holds, and say so as the search does.
  auto c = slot_->CountHistorySearches(ctx_, Env(), {HistorySearchQuery{}, Terms({"fine"})});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Counts, (std::vector<uint64_t>{2, 1}));
  EXPECT_TRUE(c->IndexIncomplete);
  EXPECT_NE(CountsToJson(*c).dump().find(R"("index_incomplete":true)"), std::string::npos);
  // The extension catalogue reads the index; tags and sources do not.
  for (const char* field : {"extension", "tag", "source"}) {
    auto page = slot_->ListHistorySearchCandidates(ctx_, Env(), HistorySearchCandidatesRequest{.Field = field});
    ASSERT_TRUE(page) << field << ": " << page.error().Text();
    EXPECT_EQ(page->IndexIncomplete, std::string_view(field) == "extension") << field;
    // The JSON key must be present exactly when the flag is set, not written as false.
    EXPECT_EQ(CandidatesToJson(*page).dump().find("index_incomplete") != std::string::npos, page->IndexIncomplete)
        << field;
  }
}

// With every item indexed, neither counts nor catalogues carry the flag.
TEST_F(SearchSlotTest, CompleteIndexLeavesCountsAndCataloguesUnflagged) {
  Insert(TextItem("ok", 1000, "fine text"));
  auto c = slot_->CountHistorySearches(ctx_, Env(), {HistorySearchQuery{}, Terms({"fine"})});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(c->IndexIncomplete);
  // Looks for the key name alone, so even a false value would fail the test.
  EXPECT_EQ(CountsToJson(*c).dump().find("index_incomplete"), std::string::npos);
  auto page = slot_->ListHistorySearchCandidates(ctx_, Env(), HistorySearchCandidatesRequest{.Field = "extension"});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_FALSE(page->IndexIncomplete);
}

TEST_F(SearchSlotTest, Counts) {
  Insert(TextItem("a", 1000, "red apple"));
  Insert(TextItem("b", 2000, "green apple"));
  Insert(TextItem("c", 3000, "red car"));
  auto c = slot_->CountHistorySearches(ctx_, Env(), {Terms({"apple"}), Terms({"red"}), Terms({"Apple"}), {}});
  ASSERT_TRUE(c) << c.error().Text();
  // One count per query in request order. "apple" and "Apple" select the same items yet each gets
  // its own entry, and the empty query counts all three items.
  EXPECT_EQ(c->Counts, (std::vector<uint64_t>{2, 2, 2, 3}));
  EXPECT_EQ(c->EvaluatedAtMs, NowMs());
  auto none = slot_->CountHistorySearches(ctx_, Env(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Counts.empty());
  // Position 1 is right after the opening brace: "counts" is the first key and stays an array when
  // empty.
  EXPECT_EQ(CountsToJson(*none).dump().find(R"("counts":[])"), 1u);
  auto many = slot_->CountHistorySearches(ctx_, Env(), std::vector<HistorySearchQuery>(33));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "invalid_argument: too many search count queries");
  HistorySearchQuery bad;
  bad.types = {"video"};
  // One query with an unknown type refuses the whole call, even beside a valid one.
  EXPECT_FALSE(slot_->CountHistorySearches(ctx_, Env(), {{}, bad}));
}

TEST_F(SearchSlotTest, Candidates) {
  auto tagged = [&](const std::string& id, std::vector<std::string> tags) {
    auto it = TextItem(id, 1000, "t");
    it.Tags = std::move(tags);
    Insert(it);
  };
  tagged("a", {"Work", "favorite"});
  tagged("b", {"home", "works"});
  tagged("c", {"Über"});
  auto list = [&](std::string field, std::string prefix, std::string cursor, int64_t limit) {
    return slot_->ListHistorySearchCandidates(ctx_, Env(), {field, prefix, cursor, limit});
  };
  auto all = list("tag", "", "", 0);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> values;
  for (const auto& c : all->Candidates) values.push_back(c.Value);
  // The order is by bytes: capital W, then h, then w, then the multi-byte Ü. The tag "favorite" on
  // item a is not listed.
  EXPECT_EQ(values, (std::vector<std::string>{"Work", "home", "works", "Über"}));
  // Prefix matching ignores case outside ASCII too.
  auto unicode = list("tag", "ÜB", "", 0);
  ASSERT_TRUE(unicode);
  ASSERT_EQ(unicode->Candidates.size(), 1u);
  EXPECT_EQ(unicode->Candidates[0].Value, "Über");

  auto p1 = list("tag", "WOR", "", 1);
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->Candidates.size(), 1u);
  EXPECT_EQ(p1->Candidates[0].Value, "Work");
  // The cursor from "WOR" continues under "wor", because prefixes differing only in case are the
  // same catalogue query.
  auto p2 = list("tag", "wor", p1->NextCursor, 1);
  ASSERT_TRUE(p2) << p2.error().Text();
  ASSERT_EQ(p2->Candidates.size(), 1u);
  EXPECT_EQ(p2->Candidates[0].Value, "works");
  EXPECT_TRUE(p2->NextCursor.empty());

  auto other = list("tag", "home", p1->NextCursor, 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "conflict: catalogue query changed");
  auto inst = slot_->ListHistorySearchCandidates(ctx_, Env("inst-9"), {"tag", "wor", p1->NextCursor, 1});
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().Text(), "resource_expired: catalogue cursor belongs to another instance");
  // "junk" has no bar, so Open returns nullopt and the slot reports an invalid cursor.
  auto junk = list("tag", "wor", "junk", 1);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Text(), "invalid_argument: invalid catalogue cursor");

  // An unknown field, a prefix that is not UTF-8 and a prefix of 4097 bytes share one message.
  for (auto [field, prefix] : {std::pair<std::string, std::string>{"colour", ""}, {"tag", "\xff"},
                               {"tag", std::string(4097, 'a')}}) {
    auto r = list(field, prefix, "", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid_argument: invalid search catalogue request");
  }
  EXPECT_EQ(list("tag", "", "", 201).error().Text(), "invalid_argument: search limit must be between 1 and 200");

  auto src = list("source", "", "", 0);
  ASSERT_TRUE(src);
  // Three items with the same source give a single candidate.
  ASSERT_EQ(src->Candidates.size(), 1u);
  EXPECT_EQ(src->Candidates[0].Value, "local");
  ASSERT_TRUE(src->Candidates[0].Source);
  EXPECT_EQ(src->Candidates[0].Source->kind, "local");
}

TEST_F(SearchSlotTest, EndedContextReportsItsEnd) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto r = slot_->SearchHistory(ctx, Env(), {});
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().Text().rfind("cancelled:", 0), 0u) << r.error().Text();
  // With a live context, the inner error's text is replaced by a general message and does not
  // reach the caller.
  EXPECT_EQ(SearchError(runtime::Context::Background(), Error::New("disk on fire")).Text(),
            "unavailable: cannot read history search");
}

}  // namespace
}  // namespace kivo::engine::search
