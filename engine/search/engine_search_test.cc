// The search calls through the engine facade, with the real search slot.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/search/search_slot.h"
#include "internal/fsutil/test_dir.h"
#include "internal/store/store.h"

namespace kivo::engine::search {
namespace {

using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

// Cursors are not under test here; pages are single.
class NoCursors final : public Cursors {
 public:
  // Each cursor seals to the same token and Open accepts none, so the requests in these tests must
  // leave their cursor empty.
  std::string Seal(const CursorPayload&) override { return "c"; }
  std::optional<CursorPayload> Open(std::string_view) override { return std::nullopt; }
};

// Without `real_search` the search slot is left unset. A failed start is reported here and
// returned as null, so callers assert the pointer before using it. The engine keeps its data below
// `tmp`, which the tests declare first so that it is destroyed last.
std::unique_ptr<Engine> NewEngine(const TestDir& tmp, bool real_search) {
  NewSeams seams;
  if (real_search) seams.slots.search = NewSearchSlot(std::make_shared<NoCursors>());
  auto e = Engine::New(Bg(), Options{.data_dir = tmp / "d"}, std::move(seams));
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

TEST(EngineSearch, SearchesThroughTheSlot) {
  TestDir tmp;
  auto e = NewEngine(tmp, true);
  ASSERT_TRUE(e);
  store::HistoryItem it;
  it.ID = "one";
  it.Kind = "text";
  it.OriginKind = "explicit";
  it.CreatedMs = it.UpdatedMs = 1000;
  // The document is written by hand and goes straight to the store, so its folded text has to be
  // supplied in lower case here.
  it.SearchDocs = {store::SearchDocument{"Kivo Notes", "kivo notes", "", ""}};
  it.SearchReady = true;
  ASSERT_TRUE(e->db().history().InsertHistory(it));

  HistorySearchRequest req;
  // The upper-case term must still match, which shows that the request's terms are folded on the
  // way to the index.
  req.Query.text_terms = {"NOTES"};
  auto page = e->SearchHistory(Bg(), req);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Hits.size(), 1u);
  // "Kivo " takes positions 0 to 4, so "Notes" runs from 5 up to, but not including, 10.
  EXPECT_EQ(page->Hits[0].Preview.Highlights, (std::vector<HistorySearchRange>{{5, 10}}));
  // Two queries give two counts in the same order; the empty query has no conditions and so counts
  // the single item too.
  auto counts = e->CountHistorySearches(Bg(), {req.Query, {}});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Counts, (std::vector<uint64_t>{1, 1}));
  auto cands = e->ListHistorySearchCandidates(Bg(), "source", "", "", 0);
  ASSERT_TRUE(cands) << cands.error().Text();
  EXPECT_EQ(cands->Candidates.size(), 1u);

  ASSERT_TRUE(e->Close(Bg()));
  auto closed = e->SearchHistory(Bg(), req);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "closed: the engine is closed");
}

TEST(EngineSearch, WithoutTheComponentSearchIsUnavailable) {
  TestDir tmp;
  auto e = NewEngine(tmp, false);
  ASSERT_TRUE(e);
  auto page = e->SearchHistory(Bg(), {});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), "unavailable: history search is not installed");
  // The other two calls must fail as well, even with empty or plain arguments.
  EXPECT_FALSE(e->CountHistorySearches(Bg(), {}));
  EXPECT_FALSE(e->ListHistorySearchCandidates(Bg(), "tag", "", "", 0));
}

}  // namespace
}  // namespace kivo::engine::search
