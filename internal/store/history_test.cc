// History items: insertion, reading, listing, sync state, update, deletion,
// expiry, totals, clean-up candidates, imports and the file cache table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/runtime/context.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using History = StoreTest;

// Reduces items to their IDs in the order given, so that one comparison checks both which items
// came back and how they were sorted.
std::vector<std::string> Ids(const std::vector<HistoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.ID);
  return out;
}

// Writes one item with many fields set and checks what the store normalizes on the way in: the
// updated time is raised to the creation time, tags come back sorted, and two rows for the same
// sync target become one.
TEST_F(History, FirstInsertAndReadBack) {
  HistoryItem it = TextItem("a", 1000, "Hello");
  it.UpdatedMs = 500;  // below creation: stored as creation
  it.SyncBlocked = true;
  it.SourceApplication = Bytes{9, 9};
  it.Tags = {"zeta", "Alpha", "beta"};
  it.BackendStates["peer"] = BackendSync{"pending", "accepted", ""};
  // Both entries name the same backend, kind and device, so they share one stored target. The
  // second is later in the list and also newer by time (6 against 5), and its values are the ones
  // read back below.
  it.SyncTargets = {TargetSync{"peer", "device", "d1", "queued", "", "lan", "", 5},
                    TargetSync{"peer", "device", "d1", "sending", "r", "relay", "e", 6}};
  auto r = store_->history().InsertHistory(it);
  ASSERT_TRUE(r) << r.error().Text();
  // In a fresh database the first insert gets seq 1 and moves the history revision from 0 to 1.
  // The item starts at its own revision 1 as well.
  EXPECT_EQ(r->Seq, 1);
  EXPECT_EQ(r->Revision, 1u);
  auto got = store_->history().GetHistory("a", 0, true);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Revision, 1u);
  EXPECT_EQ(got->OrderMs, 1000);
  EXPECT_EQ(got->UpdatedMs, 1000);
  EXPECT_EQ(got->SyncState, "not_requested");
  EXPECT_TRUE(got->SyncBlocked);
  EXPECT_EQ(got->SourceApplication, (Bytes{9, 9}));
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  ASSERT_EQ(got->Parts.size(), 1u);
  EXPECT_EQ(got->Parts[0].Inline, (Bytes{'H', 'e', 'l', 'l', 'o'}));
  ASSERT_EQ(got->SyncTargets.size(), 1u);
  EXPECT_EQ(got->SyncTargets[0].State, "sending");
  EXPECT_EQ(got->SyncTargets[0].UpdatedMs, 6);
  EXPECT_EQ(got->BackendStates.at("peer").Disposition, "accepted");
  // Without inline bytes the part itself is still returned, with its Inline left unset rather than
  // set to empty bytes. A caller can therefore tell "not asked for" from "empty".
  auto no_inline = store_->history().GetHistory("a", 0, false);
  ASSERT_TRUE(no_inline);
  EXPECT_FALSE(no_inline->Parts[0].Inline.has_value());
  auto tags = store_->history().ListHistoryTags();
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

// An ordinary item's order time is at least that of the newest item, so a clock that runs behind
// cannot bury a new item in the list. An item with an import source keeps its own time instead,
// and sorts among the older ones.
TEST_F(History, OrderTimeKeepsNewItemsOnTopButImportsByTheirTime) {
  Insert(TextItem("new", 5000, "x"));
  Insert(TextItem("older-clock", 3000, "y"));  // lands on top with order 5000
  HistoryItem imp = TextItem("import", 1000, "z");
  imp.ImportSource = "legacy";
  imp.ImportRecord = "r1";
  Insert(imp);
  auto page = store_->history().ListHistory(HistoryQuery{.Limit = 10});
  ASSERT_TRUE(page);
  // The first two items tie on order time 5000. The higher seq wins a tie, so the item inserted
  // second comes first.
  EXPECT_EQ(Ids(page->Items), (std::vector<std::string>{"older-clock", "new", "import"}));
  EXPECT_EQ(page->Items[0].OrderMs, 5000);
  EXPECT_EQ(page->Items[2].OrderMs, 1000);
  // MaxSeq follows insertion and not list position: the import sits last in the list but was
  // inserted third, so it holds the highest seq.
  EXPECT_EQ(page->MaxSeq, 3);
  auto lookup = store_->history().LookupHistoryImport("legacy", "r1");
  // The lookup has two layers. A failed Result means the read went wrong, while an empty optional
  // means that the record was not imported, as for "r2" below.
  ASSERT_TRUE(lookup && lookup->has_value());
  EXPECT_EQ(**lookup, "import");
  auto missing = store_->history().LookupHistoryImport("legacy", "r2");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// The import limits are set from the totals as they stand when an import is inserted, plus a fixed
// allowance. Once set, they do not drop when items are deleted or when a later import would give
// lower numbers.
TEST_F(History, ImportLimitsOnlyRise) {
  auto none = store_->history().HistoryImportLimits();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->MaxItems, 0);
  HistoryItem a = TextItem("a", 1, "aaaa");
  a.ImportSource = "s";
  a.ImportRecord = "1";
  a.TotalBytes = 100;
  Insert(a);
  Insert(TextItem("b", 2, "b"));
  auto l1 = store_->history().HistoryImportLimits();
  ASSERT_TRUE(l1);
  // With "a" stored, the import saw 1 item and allowed 1 + 1000. The ordinary item "b" came
  // afterwards and left the limit alone; had it counted, this would be 1002.
  EXPECT_EQ(l1->MaxItems, 1001);
  EXPECT_EQ(l1->MaxBytes, 100 + 1073741824);
  EXPECT_EQ(l1->MaxStoredBytes, 100 + 8589934592);
  ASSERT_TRUE(store_->history().DeleteHistory("a", 0));
  ASSERT_TRUE(store_->history().DeleteHistory("b", 0));
  HistoryItem c = TextItem("c", 3, "c");
  c.ImportSource = "s";
  c.ImportRecord = "2";
  c.TotalBytes = 1;
  Insert(c);
  auto l2 = store_->history().HistoryImportLimits();
  ASSERT_TRUE(l2);
  // On its own, "c" would allow 1 + 1000 items and 1 + 1073741824 bytes. The item limit is the
  // same either way, so it is the byte limit, still based on the earlier 100, that shows the
  // higher value being kept.
  EXPECT_EQ(l2->MaxItems, 1001);
  EXPECT_EQ(l2->MaxBytes, 100 + 1073741824);
}

// The kept count and declared bytes follow inserts (alone and in a batch),
// deletions and expiry exactly as a count of the table would, and a
// refused batch leaves them (and the table) as they were.
TEST_F(History, DeclaredTotalsFollowEveryChangeOfTheItems) {
  // Compares the kept row with a fresh count of the item table. It is called after each kind of
  // change, with a label that tells a failing run which change broke the agreement.
  auto same = [&](const char* when) {
    EXPECT_EQ(Count("SELECT items FROM history_declared_totals WHERE id = 1"), Count("SELECT count(*) FROM clip_items"))
        << when;
    // In SQL a sum over no rows is NULL, so coalesce is needed for the first call, which runs on
    // an empty table.
    EXPECT_EQ(Count("SELECT total_bytes FROM history_declared_totals WHERE id = 1"),
              Count("SELECT coalesce(sum(total_bytes), 0) FROM clip_items"))
        << when;
  };
  same("empty");
  HistoryItem a = TextItem("a", 1, "a");
  a.TotalBytes = 100;
  // This expiry lets the sweep at 100 near the end remove "a", so that expiry is covered as well
  // as plain deletion.
  a.ExpiresMs = 50;
  HistoryItem b = TextItem("b", 2, "b");
  b.TotalBytes = 20;
  Insert(a);
  Insert(b);
  same("after inserts");
  HistoryItem c = TextItem("c", 3, "c");
  c.TotalBytes = 7;
  c.ImportSource = "s";
  c.ImportRecord = "c";
  HistoryItem d = TextItem("d", 4, "d");
  d.TotalBytes = 3000;
  d.ImportSource = "s";
  d.ImportRecord = "d";
  auto batch = store_->history().InsertHistoryBatch(std::vector<HistoryItem>{c, d});
  ASSERT_TRUE(batch) << batch.error().Text();
  ASSERT_EQ(batch->size(), 2u);
  // A batch hands out its seqs in the order of the items given.
  EXPECT_LT((*batch)[0].Seq, (*batch)[1].Seq);
  same("after a batch");
  auto limits = store_->history().HistoryImportLimits();
  ASSERT_TRUE(limits);
  // The limits reflect the history after the whole batch: two ordinary items and two imports make
  // 4, and the ordinary items' 100 and 20 bytes count beside the imports' 7 and 3000.
  EXPECT_EQ(limits->MaxItems, 4 + 1000);
  EXPECT_EQ(limits->MaxBytes, 100 + 20 + 7 + 3000 + 1073741824);
  // The second "b" breaks the batch: neither item is stored.
  HistoryItem e = TextItem("e", 5, "e");
  e.TotalBytes = 5;
  // The new item stands before the duplicate on purpose. Its rows are written before the batch
  // fails, so its absence afterwards shows that the transaction was undone, and not merely that
  // the insert was never reached.
  EXPECT_FALSE(store_->history().InsertHistoryBatch(std::vector<HistoryItem>{e, b}));
  EXPECT_FALSE(store_->history().GetHistory("e", 0, false));
  same("after a refused batch");
  EXPECT_EQ(Count("SELECT items FROM history_declared_totals"), 4);
  ASSERT_TRUE(store_->history().DeleteHistory("b", 0));
  same("after a deletion");
  ASSERT_TRUE(store_->history().ExpiredHistory(100));
  same("after expiry");
  // "b" with its 20 bytes went by deletion and "a" with its 100 by expiry, which leaves the two
  // imported items.
  EXPECT_EQ(Count("SELECT total_bytes FROM history_declared_totals"), 7 + 3000);
}

// Commits written together: each with its own outcome, the one that fails
// undone to the last of its rows and left out, the others stored with the
// revisions and order they would have had one after the other.
TEST_F(History, InsertEachStoresEveryItemButTheOneThatFails) {
  Insert(TextItem("b", 1, "before"));
  // The revision before the group is the base for the checks below, which need to know how far
  // each successful insert moved it.
  auto rev = store_->history().HistoryRevision();
  ASSERT_TRUE(rev);
  HistoryItem a = TextItem("a", 2, "alpha");
  // Its second tag row breaks the insert after its item, order and first
  // tag rows are written.
  HistoryItem bad = TextItem("x", 3, "broken");
  bad.Tags = {"t", "t"};
  HistoryItem c = TextItem("c", 4, "gamma");
  c.Tags = {"kept"};
  const int64_t now = clock_.NowMs();
  const std::optional<Dedup> dedup = Dedup{DedupKey{"peer", "t1", "v"}, "", now, 60000, 100};
  // OneInsert holds plain pointers, so the items and the optional de-duplication row have to
  // outlive the call. The rows put the failing item between two good ones, to show that the insert
  // after a failure still works.
  const std::vector<kivo::store::History::OneInsert> rows{{&a, &dedup}, {&bad, nullptr}, {&c, nullptr}};
  auto got = store_->history().InsertHistoryEach(rows);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  ASSERT_TRUE((*got)[0]) << (*got)[0].error().Text();
  EXPECT_FALSE((*got)[1]);
  ASSERT_TRUE((*got)[2]) << (*got)[2].error().Text();
  // The failed middle item uses up no revision: the first item gets base + 1 and the third base +
  // 2, as if the broken one had not been in the group.
  EXPECT_EQ((*got)[0]->Revision, *rev + 1);
  EXPECT_EQ((*got)[2]->Revision, *rev + 2);
  EXPECT_LT((*got)[0]->Seq, (*got)[2]->Seq);
  EXPECT_EQ(*store_->history().HistoryRevision(), *rev + 2);
  auto page = store_->history().ListHistory(HistoryQuery{.Limit = 10});
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(page->Items), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_FALSE(store_->history().GetHistory("x", 0, false));
  // The failing insert had already written a tag and its label when it broke. Both must be gone,
  // while the label of the item that follows it is kept.
  EXPECT_EQ(Count("SELECT count(*) FROM clip_tags WHERE tag = 't'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history_labels WHERE name = 't'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history_labels WHERE name = 'kept'"), 1);
  EXPECT_EQ(Count("SELECT items FROM history_declared_totals WHERE id = 1"), 3);
  // The item from before the group and the two good ones make three. A leftover search state or
  // document of the failed item would make these counts four.
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_state"), 3);
  EXPECT_EQ(Count("SELECT count(DISTINCT item_seq) FROM history_search_docs"), 3);
  // The de-duplication row given with the first item was committed along with it, although another
  // item of the same group failed.
  auto seen = store_->history().HasDedup(DedupKey{"peer", "t1", "v"}, now, 60000);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  // A group of failures commits nothing and leaves the revision.
  const std::vector<kivo::store::History::OneInsert> only_bad{{&bad, nullptr}};
  auto none = store_->history().InsertHistoryEach(only_bad);
  // The outer Result is a success even though the one item failed. The outer value reports on the
  // transaction and the inner one on the item, so a caller has to check both.
  ASSERT_TRUE(none) << none.error().Text();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_FALSE((*none)[0]);
  EXPECT_EQ(*store_->history().HistoryRevision(), *rev + 2);
  EXPECT_EQ(Count("SELECT count(*) FROM clip_items"), 3);
}

TEST_F(History, EmptyImportRecordIdIsFound) {
  HistoryItem it = TextItem("imported", 1, "x");
  it.ImportSource = "legacy";
  it.ImportRecord = "";
  Insert(it);
  // A default-built string_view has a null data pointer. Bound to SQLite as it is, that would
  // become NULL, which equals nothing in a comparison, so the lookup has to treat it as empty text
  // to find the row.
  auto found = store_->history().LookupHistoryImport("legacy", std::string_view());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->value_or("<none>"), "imported");
}

// Checks page limits and filter sizes at the first refused value, and filter sizes at the last
// accepted one too. Listing, search and search counts must refuse with the same message, so that
// callers see one rule.
TEST_F(History, LimitsAreCheckedAtTheBoundary) {
  for (int i = 0; i < 3; ++i) Insert(TextItem("i" + std::to_string(i), i + 1, "x"));
  // These are the nearest values outside the allowed range on either side.
  for (int bad : {-1, kMaxPageItems + 1}) {
    auto r = store_->history().ListHistory(HistoryQuery{.Limit = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid_argument: store: limit must be between 0 and 10000");
    auto s = store_->search().SearchHistory(runtime::Context::Background(), SearchRead{.Limit = bad});
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "invalid_argument: store: limit must be between 0 and 10000");
  }
  SearchRead terms{.Limit = 1};
  // One value too many is enough to be refused. The values are all the same, so it is the length
  // of the list that counts and not the number of distinct terms.
  terms.Filter.Terms.assign(kMaxFilterValues + 1, "x");
  auto s = store_->search().SearchHistory(runtime::Context::Background(), terms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid_argument: store: at most 1000 values per filter list");
  // The counting call takes a list of filters, and each one is held to the same size limit as a
  // single search.
  auto counts = store_->search().CountHistorySearches(runtime::Context::Background(), {terms.Filter}, 0);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().Text(), "invalid_argument: store: at most 1000 values per filter list");
  // Starts as a failure that both listings below overwrite, which lets one variable serve the
  // refused and the accepted case.
  Result<HistoryPage> r = Fail(Error::New("unset"));
  HistoryQuery huge;
  huge.Limit = 2;
  huge.Filter.Kinds.assign(1001, "text");
  r = store_->history().ListHistory(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid_argument: store: at most 1000 values per filter list");
  // Exactly 1000 values are accepted. Repeating one kind does not repeat items in the result: the
  // page holds 2 because that is its limit, with 3 items stored.
  huge.Filter.Kinds.assign(1000, "text");
  r = store_->history().ListHistory(huge);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Items.size(), 2u);
}

// A single insert is all or nothing. The repeated tag makes it fail, and neither the item, its
// label, its search document nor its de-duplication row may remain.
TEST_F(History, FailedInsertLeavesNothing) {
  Insert(TextItem("a", 1, "a"));
  HistoryItem bad = TextItem("b", 2, "b");
  bad.Tags = {"x", "x"};
  bad.BackendStates["p"] = BackendSync{"pending", "", ""};
  auto r = store_->history().InsertHistoryDedup(bad, Dedup{DedupKey{"s", "t", "v"}, "", 10, 100, 10});
  ASSERT_FALSE(r);
  auto rev = store_->history().HistoryRevision();
  ASSERT_TRUE(rev);
  // The revision is still the 1 that the first item's insert gave it, so readers that watch the
  // revision see no change from the failure.
  EXPECT_EQ(*rev, 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM clip_items"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM history_labels WHERE name = 'x'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM sync_dedup"), 0);
  // An ID already in the history is refused; the insert does not replace the stored item.
  auto dup = store_->history().InsertHistory(TextItem("a", 3, "dup"));
  EXPECT_FALSE(dup);
}

// Deletes the item with the highest seq and checks that the next insert does not take its number.
// A plain SQLite rowid would, since it takes the largest present plus one. Page cursors hold seqs,
// so a reused one could point at a different item.
TEST_F(History, SeqIsNeverReused) {
  Insert(TextItem("a", 1, "a"));
  int64_t b = Insert(TextItem("b", 2, "b"));
  ASSERT_TRUE(store_->history().DeleteHistory("b", 0));
  EXPECT_EQ(Insert(TextItem("c", 3, "c")), b + 1);
}

// An item counts as expired from the very millisecond of its expiry: with an expiry of 100 it is
// found at 99 and gone at 100.
TEST_F(History, GetHistoryHidesExpired) {
  HistoryItem it = TextItem("a", 1, "a");
  it.ExpiresMs = 100;
  Insert(it);
  EXPECT_TRUE(store_->history().GetHistory("a", 99, false));
  auto at = store_->history().GetHistory("a", 100, false);
  ASSERT_FALSE(at);
  // An expired item gives the same error as an ID that does not exist, so callers need no separate
  // case for it.
  EXPECT_TRUE(at.error().Is(kNoSuchHistoryItem));
  EXPECT_EQ(at.error().Text(), "store: no such history item");
  // The row is still stored: reading with an earlier time finds it again. Hiding is a matter of
  // the time passed in, and removal is left to the expiry sweep.
  EXPECT_TRUE(store_->history().GetHistory("a", 0, false));
  EXPECT_TRUE(store_->history().GetHistory("zzz", 0, false).error().Is(kNoSuchHistoryItem));
}

// Shows how a caller pages steadily while new items arrive: keep the MaxSeq of the first page as
// Upper, and pass the last item's seq and order time as the cursor for the next.
TEST_F(History, ListPagesWithUpperAndAfter) {
  for (int i = 1; i <= 5; ++i) Insert(TextItem(fmt::format("i{}", i), i * 10, "t"));
  auto first = store_->history().ListHistory(HistoryQuery{.Limit = 2});
  ASSERT_TRUE(first);
  EXPECT_EQ(Ids(first->Items), (std::vector<std::string>{"i5", "i4"}));
  // Its time of 1 is lifted to 50, the order time of "i5", so it sorts to the top with seq 6.
  // Upper is 5 from the first page, which keeps it out of the pages that follow.
  Insert(TextItem("later", 1, "t"));  // committed after paging began
  const HistoryItem& last = first->Items.back();
  auto second = store_->history().ListHistory(
      HistoryQuery{.Upper = first->MaxSeq, .After = last.Seq, .AfterTime = last.OrderMs, .Limit = 2});
  ASSERT_TRUE(second);
  EXPECT_EQ(Ids(second->Items), (std::vector<std::string>{"i3", "i2"}));
  // AfterTime looked up from the item when not given.
  auto looked = store_->history().ListHistory(HistoryQuery{.Upper = first->MaxSeq, .After = last.Seq, .Limit = 2});
  ASSERT_TRUE(looked);
  EXPECT_EQ(Ids(looked->Items), (std::vector<std::string>{"i3", "i2"}));
  // An After that no longer exists gives an empty page.
  auto gone = store_->history().ListHistory(HistoryQuery{.After = 999, .Limit = 2});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Items.empty());
}

// With three items at the same order time, the cursor has to compare time and then seq. Time alone
// would either repeat the item just shown or skip the rest of the tie.
TEST_F(History, PagingThroughEqualOrderTimes) {
  Insert(TextItem("a", 10, "t"));
  Insert(TextItem("b", 5, "t"));  // lifted to order time 10
  Insert(TextItem("c", 5, "t"));
  auto first = store_->history().ListHistory(HistoryQuery{.Limit = 1});
  ASSERT_TRUE(first);
  EXPECT_EQ(Ids(first->Items), (std::vector<std::string>{"c"}));
  // The cursor is order time 10 and seq 3. Items at the same time with a lower seq come next,
  // which gives "b" (2) and then "a" (1).
  auto rest = store_->history().ListHistory(HistoryQuery{.After = first->Items[0].Seq, .AfterTime = 10, .Limit = 5});
  ASSERT_TRUE(rest);
  EXPECT_EQ(Ids(rest->Items), (std::vector<std::string>{"b", "a"}));
}

// Runs each filter alone against three items, and then the expiry time with no filter.
TEST_F(History, ListFilters) {
  HistoryItem a = TextItem("a", 10, "t");
  a.Tags = {"x", "y"};
  HistoryItem b = TextItem("b", 20, "t");
  b.Kind = "image";
  b.OriginKind = "remote_device";
  b.DeviceID = "d1";
  b.Tags = {"x"};
  HistoryItem c = TextItem("c", 30, "t");
  c.ExpiresMs = 50;
  Insert(a);
  Insert(b);
  Insert(c);
  // One filter with the time it is evaluated at, and the IDs wanted in list order, newest first.
  struct Case {
    HistoryFilter filter;
    int64_t now = 0;
    std::vector<std::string> want;
  };
  // Several tags must all be on an item: "x" matches two items, "x" with "y" just one. FromMs
  // includes its own value and BeforeMs does not, so the item created at 20 is in the first range
  // and outside the second. At 50 the item that expires at 50 is hidden, and at 49 it is still
  // listed.
  const Case cases[] = {
      {{.Kinds = {"image"}}, 0, {"b"}}, {{.OriginKinds = {"explicit"}}, 0, {"c", "a"}},
      {{.Tags = {"x"}}, 0, {"b", "a"}}, {{.Tags = {"x", "y"}}, 0, {"a"}},
      {{.DeviceID = "d1"}, 0, {"b"}},   {{.FromMs = 20}, 0, {"c", "b"}},
      {{.BeforeMs = 20}, 0, {"a"}},     {{}, 50, {"b", "a"}},
      {{}, 49, {"c", "b", "a"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto page = store_->history().ListHistory({.Filter = cases[i].filter, .Limit = 10, .NowMs = cases[i].now});
    ASSERT_TRUE(page) << i;
    EXPECT_EQ(Ids(page->Items), cases[i].want) << "case " << i;
  }
}

// Every page of a listing bounded by creation time, paged two at a time,
// against the unbounded list filtered afterwards: lifted items (made with
// a clock behind the newest item), imports placed by their own older time,
// ties on creation and on order time, and items whose creation time was
// changed behind the store's back, for every combination of bounds and
// another filter beside them.
TEST_F(History, TimeBoundedPagesMatchTheFilteredList) {
  // One item to insert. The time given is its creation time; its order time may be later unless it
  // is an import.
  struct Made {
    std::string id;
    int64_t created;
    bool import = false;
    std::string kind = "text";
    std::vector<std::string> tags;
  };
  const Made made[] = {
      {"a", 100},           {"b", 200, false, "image"}, {"c", 200},  {"d", 150},  // d lifted to 200
      {"e", 300, false, "text", {"x"}},                 {"f", 120},  // f lifted to 300
      {"imp1", 50, true},   {"imp2", 250, true, "image"},            {"g", 400}, {"h", 400},
      {"i", 90, false, "text", {"x"}},                                // lifted to 400
      {"imp3", 400, true},  {"j", 500},                 {"k", 500, false, "image"},
  };
  for (const Made& m : made) {
    HistoryItem it = TextItem(m.id, m.created, "t");
    it.Kind = m.kind;
    it.Tags = m.tags;
    if (m.import) {
      it.ImportSource = "legacy";
      // The item's own ID serves as the record, so that no two imports here share a source and
      // record.
      it.ImportRecord = m.id;
    }
    Insert(it);
  }
  // Reads the full list once as the reference, then pages through every pair of bounds with each
  // extra filter and compares. It works from whatever is stored at the time, so it can be run
  // again after each change below.
  auto check = [&](const std::string& stage) {
    auto all = store_->history().ListHistory(HistoryQuery{.Limit = 200});
    ASSERT_TRUE(all) << all.error().Text();
    // The bounds fall on creation times, one past them (201, 401) and beyond the newest (600),
    // with 0 for no bound. Pairs with from at or above before are included too, and must give an
    // empty list.
    const int64_t bounds[] = {0, 90, 100, 120, 150, 200, 201, 250, 300, 400, 401, 500, 600};
    struct Other {
      HistoryFilter f;
      std::function<bool(const HistoryItem&)> keep;
    };
    const Other others[] = {
        {{}, [](const HistoryItem&) { return true; }},
        {{.Kinds = {"image"}}, [](const HistoryItem& it) { return it.Kind == "image"; }},
        {{.Tags = {"x"}}, [](const HistoryItem& it) { return it.Tags == std::vector<std::string>{"x"}; }},
    };
    for (int64_t from : bounds) {
      for (int64_t before : bounds) {
        for (size_t o = 0; o < std::size(others); ++o) {
          std::vector<std::string> want;
          for (const auto& it : all->Items) {
            // States the meaning of the bounds in plain code: 0 or less is no bound, from is
            // inclusive and before is exclusive. As first written, from 200 and before 201 keep
            // "b" and "c", but not "d", whose order time is 200 while it was created at 150.
            if ((from <= 0 || it.CreatedMs >= from) && (before <= 0 || it.CreatedMs < before) && others[o].keep(it)) {
              want.push_back(it.ID);
            }
          }
          HistoryQuery q{.Filter = others[o].f, .Upper = all->MaxSeq, .Limit = 2};
          q.Filter.FromMs = from;
          q.Filter.BeforeMs = before;
          std::vector<std::string> got;
          // The 14 items need at most seven full pages and an empty eighth. The cap turns a cursor
          // that fails to advance into a failed comparison instead of an endless loop.
          for (int guard = 0; guard < 20; ++guard) {
            auto page = store_->history().ListHistory(q);
            ASSERT_TRUE(page) << page.error().Text();
            for (const auto& it : page->Items) got.push_back(it.ID);
            // A short page is the last one. The check also has to come before the cursor is read,
            // since back() on an empty page is undefined.
            if (page->Items.size() < 2) break;
            q.After = page->Items.back().Seq;
            q.AfterTime = page->Items.back().OrderMs;
          }
          EXPECT_EQ(got, want) << stage << ": from " << from << " before " << before << " filter " << o;
        }
      }
    }
  };
  check("as written");
  // The table holds the items whose order time differs from their creation time. Imports keep the
  // two equal, so none of them is in it.
  EXPECT_EQ(Count("SELECT count(*) FROM clip_item_displaced"), 3);  // d, f, i
  // A file from before the displaced table gets it filled at its next open.
  store_.reset();
  // The store is closed at this point, and the rows found after reopening must have been worked
  // out from the items themselves.
  RawExec(db_path_, "DROP TABLE clip_item_displaced");
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM clip_item_displaced"), 3);
  check("filled at open");
  // Creation times moved by another writer, one above its order time and
  // one below: the table follows them.
  RawExec(db_path_, "UPDATE clip_items SET created_ms = 450 WHERE id = 'c'; "
                    "UPDATE clip_items SET created_ms = 130 WHERE id = 'j'; "
                    "UPDATE clip_items SET created_ms = 300 WHERE id = 'f';");
  // The three rows before were d, f and i. "c" is now created at 450 but ordered at 200, and "j"
  // at 130 but ordered at 500, so both join; "f" now has 300 for both and leaves: 3 + 2 - 1. No
  // method of the store ran, so the database itself has to keep the table in step.
  EXPECT_EQ(Count("SELECT count(*) FROM clip_item_displaced"), 4);  // c, j, d, i; f is in place now
  check("created times edited");
  // An item's row goes with the item.
  ASSERT_TRUE(store_->history().DeleteHistory("d", 0));
  // Removing "d" leaves c, j and i.
  EXPECT_EQ(Count("SELECT count(*) FROM clip_item_displaced"), 3);
  check("after a deletion");
}

// The two lists of a sync update are treated differently. Backends are replaced as a whole, so one
// that is not named disappears; targets are merged, so one that is not named keeps its state.
TEST_F(History, SetSyncStateReplacesBackendsAndMergesTargets) {
  HistoryItem it = TextItem("a", 1, "a");
  it.BackendStates = {{"b1", BackendSync{"pending", "", ""}}, {"b2", BackendSync{"pending", "", ""}}};
  it.SyncTargets = {TargetSync{"b1", "device", "d1", "queued", "", "", "", 1},
                    TargetSync{"b1", "device", "d2", "queued", "", "", "", 1}};
  Insert(it);
  auto r1 = store_->history().SetSyncState("a", "sent", {{"b1", BackendSync{"sent", "ok", ""}}},
                                 {TargetSync{"b1", "device", "d1", "sent", "delivered", "lan", "", 7}}, 20);
  ASSERT_TRUE(r1);
  // The insert was revision 1. With a single item in the history, the item's revision and that of
  // the history move together.
  EXPECT_EQ(*r1, 2u);
  auto got = store_->history().GetHistory("a", 0, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SyncState, "sent");
  EXPECT_EQ(got->Revision, 2u);
  EXPECT_EQ(got->UpdatedMs, 20);
  // "b2" was not in the update and is gone.
  EXPECT_EQ(got->BackendStates.size(), 1u);
  ASSERT_EQ(got->SyncTargets.size(), 2u);
  // The entry for "d1" was overwritten in place, and "d2" is still queued because the update did
  // not mention it.
  EXPECT_EQ(got->SyncTargets[0].State, "sent");
  EXPECT_EQ(got->SyncTargets[1].State, "queued");
  // Same values again still raise both revisions; empty lists clear backends only.
  auto r2 = store_->history().SetSyncState("a", "sent", {}, {}, 21);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 3u);
  got = store_->history().GetHistory("a", 0, false);
  EXPECT_EQ(got->Revision, 3u);
  EXPECT_TRUE(got->BackendStates.empty());
  EXPECT_EQ(got->SyncTargets.size(), 2u);
  // An unknown ID is an error and not a silent success, so a caller learns that the item was
  // removed in the meantime.
  EXPECT_TRUE(store_->history().SetSyncState("nope", "x", {}, {}, 1).error().Is(kNoSuchHistoryItem));
}

// An item still pending is marked interrupted, together with its unfinished backend and target.
// The target already sent keeps its state, because what was delivered must not look undone.
TEST_F(History, InterruptPendingMarksUnfinishedSends) {
  HistoryItem a = TextItem("a", 1, "a");
  a.SyncState = "pending";
  a.BackendStates = {{"b", BackendSync{"pending", "", ""}}};
  a.SyncTargets = {TargetSync{"b", "device", "d1", "sending", "", "", "", 1},
                   TargetSync{"b", "device", "d2", "sent", "", "", "", 1}};
  Insert(a);
  auto before = store_->history().HistoryRevision();
  auto ids = store_->history().InterruptPending(99);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"a"});
  auto got = store_->history().GetHistory("a", 0, false);
  EXPECT_EQ(got->SyncState, "interrupted");
  EXPECT_EQ(got->Revision, 2u);
  EXPECT_EQ(got->BackendStates.at("b").State, "interrupted");
  EXPECT_EQ(got->SyncTargets[0].State, "interrupted");
  // The changed target carries the time passed in, which replaces its earlier 1.
  EXPECT_EQ(got->SyncTargets[0].UpdatedMs, 99);
  EXPECT_EQ(got->SyncTargets[1].State, "sent");
  // The history revision moves by one for the call, so readers notice the change.
  EXPECT_EQ(*store_->history().HistoryRevision(), *before + 1);
}

// The item's own sync state decides whether it is touched. This one is not pending, so its queued
// target stays as it is.
TEST_F(History, InterruptPendingWithoutPendingChangesNothing) {
  HistoryItem a = TextItem("a", 1, "a");
  a.SyncTargets = {TargetSync{"b", "device", "d1", "queued", "", "", "", 1}};
  Insert(a);
  auto ids = store_->history().InterruptPending(99);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(store_->history().GetHistory("a", 0, false)->SyncTargets[0].State, "queued");
  // With nothing to interrupt, the revision remains the 1 of the insert and no reader is told to
  // refresh.
  EXPECT_EQ(*store_->history().HistoryRevision(), 1u);
}

// Walks an item through its update rules: an update that changes nothing, a real change, a stale
// revision, a failing tag list and an expired item. Each step relies on the revision the one
// before it left.
TEST_F(History, UpdateHistoryRevisionRules) {
  HistoryItem it = TextItem("a", 1, "a");
  it.Tags = {"a", "b"};
  it.ExpiresMs = 1000;
  Insert(it);
  // Same tags in stored order and the same expiry: nothing changes.
  auto same = store_->history().UpdateHistory("a", 1, std::vector<std::string>{"a", "b"}, 1000, 10);
  ASSERT_TRUE(same) << same.error().Text();
  // An update that changes nothing succeeds, but reports Changed as false and keeps the revision.
  EXPECT_FALSE(same->Changed);
  EXPECT_EQ(same->Revision, 1u);
  // Another order is a change.
  auto reorder = store_->history().UpdateHistory("a", 1, std::vector<std::string>{"b", "a"}, std::nullopt, 10);
  ASSERT_TRUE(reorder);
  EXPECT_TRUE(reorder->Changed);
  EXPECT_EQ(reorder->Revision, 2u);
  EXPECT_EQ(reorder->Item.Revision, 2u);
  // The item returned by the update carries the tags in the order given. A later read lists them
  // sorted, as the check after the failed update shows.
  EXPECT_EQ(reorder->Item.Tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(reorder->Item.UpdatedMs, 10);
  // The item is at revision 2 after the reorder, so an update that still expects 1 is refused and
  // its new expiry is not applied.
  auto stale = store_->history().UpdateHistory("a", 1, std::nullopt, 5, 10);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "store: history item revision mismatch");
  auto dup = store_->history().UpdateHistory("a", 2, std::vector<std::string>{"x", "x"}, std::nullopt, 10);
  ASSERT_FALSE(dup);
  // The repeated tag made the update fail, and the earlier tags are still there: the update takes
  // effect as a whole or not at all.
  EXPECT_EQ(store_->history().GetHistory("a", 0, false)->Tags, (std::vector<std::string>{"a", "b"}));
  // The time equals the item's expiry of 1000, so it already counts as gone. An update cannot
  // bring it back, even one that sets another expiry.
  auto expired = store_->history().UpdateHistory("a", 2, std::nullopt, 0, 1000);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(kNoSuchHistoryItem));
}

// Covers deletion with and without an expected revision, the blobs it reports, and the rollback of
// an item stored with a de-duplication key.
TEST_F(History, DeleteAndRollback) {
  HistoryItem it = TextItem("a", 1, "a");
  // Two parts point at one blob, so the checks below can tell blobs listed by part from blobs
  // listed once.
  it.Parts.push_back(HistoryPart{"rep", "image/png", "", 10, std::nullopt, "blob1", "", ""});
  it.Parts.push_back(HistoryPart{"rep", "image/tiff", "", 10, std::nullopt, "blob1", "", ""});
  Insert(it);
  ASSERT_TRUE(store_->history().SetSyncState("a", "sent", {}, {}, 2));  // revision 2
  auto stale = store_->history().DeleteHistory("a", 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kHistoryRevisionMismatch));
  // The refused deletion changed nothing, so the blob is still referenced.
  EXPECT_TRUE(*store_->history().BlobInUse("blob1"));
  // An expected revision of 0 skips the check and deletes the item whatever its revision is.
  auto del = store_->history().DeleteHistory("a", 0);
  ASSERT_TRUE(del);
  // The list has an entry per part, so a shared blob appears twice. Code that removes the blobs
  // has to cope with a repeated name.
  EXPECT_EQ(del->Blobs, (std::vector<std::string>{"blob1", "blob1"}));
  EXPECT_EQ(del->Revision, 3u);
  EXPECT_FALSE(*store_->history().BlobInUse("blob1"));
  EXPECT_TRUE(store_->history().DeleteHistory("a", 0).error().Is(kNoSuchHistoryItem));

  // Rollback deletes the item with its key, and the key alone once the item is gone.
  Dedup d{DedupKey{"src", "t", "v"}, "", NowMs(), 1000, 100};
  ASSERT_TRUE(store_->history().InsertHistoryDedup(TextItem("r", 2, "r"), d));
  // The key was written with the item in one insert, so it is found as committed.
  EXPECT_TRUE(store_->history().LookupDedup(d.Key, NowMs(), 1000)->Committed);
  auto rb = store_->history().RollbackHistoryDedup("r", d.Key);
  ASSERT_TRUE(rb);
  EXPECT_GT(rb->Revision, 0u);
  EXPECT_FALSE(store_->history().LookupDedup(d.Key, NowMs(), 1000)->Found);
  // Puts the key back with no item behind it, which leaves the second rollback nothing but the key
  // to remove.
  ASSERT_TRUE(store_->history().PutDedup(d));
  auto rev = *store_->history().HistoryRevision();
  auto gone = store_->history().RollbackHistoryDedup("r", d.Key);
  ASSERT_TRUE(gone);
  // No item was deleted, so the result has revision 0 and the history revision stays put, although
  // the key was removed.
  EXPECT_EQ(gone->Revision, 0u);
  EXPECT_FALSE(store_->history().LookupDedup(d.Key, NowMs(), 1000)->Found);
  EXPECT_EQ(*store_->history().HistoryRevision(), rev);
}

// Deletions in one transaction: each checked on its own, one revision for
// the lot, the search index and the kept totals as if each had gone alone.
TEST_F(History, SeveralDeletionsInOneTransaction) {
  // Returns the IDs of the items a search for one term finds. It reports a failed search with
  // EXPECT and returns an empty list, because ASSERT returns without a value and cannot be used in
  // a function that returns one.
  auto terms = [&](const std::string& term) {
    SearchRead r{.Limit = 50};
    r.Filter.Terms = {term};
    auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
    EXPECT_TRUE(res) << res.error().Text();
    std::vector<std::string> ids;
    if (res) {
      for (const auto& h : res->Hits) ids.push_back(h.Item.ID);
    }
    return ids;
  };
  Insert(TextItem("a", 1, "apple orchard"));
  Insert(TextItem("b", 2, "banana orchard"));
  HistoryItem c = TextItem("c", 3, "cherry orchard");
  c.Parts.push_back(HistoryPart{"rep", "image/png", "", 10, std::nullopt, "blobc", "", ""});
  Insert(c);
  Insert(TextItem("d", 4, "damson orchard"));
  ASSERT_TRUE(store_->history().SetSyncState("b", "sent", {}, {}, 2));  // b at revision 2
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  const uint64_t before = *store_->history().HistoryRevision();

  using Req = store::History::DeleteRequest;
  // "b" is at revision 2, so expecting 1 is refused, while "c" is still at 1 and matches. The
  // second request for "a" finds nothing, since the first has already removed it in the same
  // transaction. An expected revision of 0 accepts any.
  const std::vector<Req> reqs{{"a", 0}, {"b", 1}, {"gone", 0}, {"c", 1}, {"a", 0}, {"d", 0}};
  auto del = store_->history().DeleteHistories(reqs);
  ASSERT_TRUE(del) << del.error().Text();
  ASSERT_EQ(del->Outcomes.size(), reqs.size());
  // nullptr: removed.
  const ErrorKind* want[] = {nullptr, &kHistoryRevisionMismatch, &kNoSuchHistoryItem,
                             nullptr, &kNoSuchHistoryItem,       nullptr};
  // The outcomes stand at the same positions as the requests, and a refused one does not stop
  // those after it.
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (want[i] == nullptr) {
      EXPECT_TRUE(del->Outcomes[i]) << i << " " << del->Outcomes[i].error().Text();
    } else {
      ASSERT_FALSE(del->Outcomes[i]) << i;
      EXPECT_TRUE(del->Outcomes[i].error().Is(*want[i])) << i << " " << del->Outcomes[i].error().Text();
    }
  }
  EXPECT_EQ(del->Blobs, (std::vector<std::string>{"blobc"}));
  EXPECT_FALSE(*store_->history().BlobInUse("blobc"));
  // Three items were removed, yet the revision moved by one, because the call is a single change
  // to readers.
  EXPECT_EQ(del->Revision, before + 1);
  EXPECT_EQ(*store_->history().HistoryRevision(), before + 1);
  EXPECT_EQ(Ids(store_->history().ListHistory(HistoryQuery{.Limit = 10})->Items), (std::vector<std::string>{"b"}));
  // The word was in all four texts, so a search entry left behind by a deletion would show up
  // here.
  EXPECT_EQ(terms("orchard"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(terms("cherry").empty());
  auto kept = store_->history().HistoryTotals();
  auto counted = store_->history().RecountHistoryTotals();
  ASSERT_TRUE(kept && counted);
  EXPECT_EQ(kept->Items, 1);
  EXPECT_EQ(kept->Items, counted->Items);
  EXPECT_EQ(kept->Bytes, counted->Bytes);

  // Nothing removed: no revision, and the refusals still answer.
  auto none = store_->history().DeleteHistories(std::vector<Req>{{"a", 0}, {"b", 1}});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Revision, 0u);
  EXPECT_TRUE(none->Outcomes[0].error().Is(kNoSuchHistoryItem));
  EXPECT_TRUE(none->Outcomes[1].error().Is(kHistoryRevisionMismatch));
  EXPECT_EQ(*store_->history().HistoryRevision(), before + 1);
  // An empty request list is a success with no outcomes, so callers need no check of their own.
  EXPECT_TRUE(store_->history().DeleteHistories({})->Outcomes.empty());
}

// The sweep uses the same boundary as reading: an expiry of 100 is left alone at 99 and removed at
// 100.
TEST_F(History, ExpirySweep) {
  HistoryItem a = TextItem("a", 1, "a");
  a.ExpiresMs = 100;
  HistoryItem b = TextItem("b", 2, "b");
  Insert(a);
  Insert(b);
  auto none = store_->history().ExpiredHistory(99);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IDs.empty());
  // A sweep that removes nothing still reports the current revision, here 2 after two inserts. A
  // group of deletions that removes nothing reports 0 instead.
  EXPECT_EQ(none->Revision, 2u);
  auto swept = store_->history().ExpiredHistory(100);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->IDs, std::vector<std::string>{"a"});
  EXPECT_EQ(swept->Revision, 3u);
  EXPECT_TRUE(store_->history().GetHistory("b", 0, false));
}

// A backlog larger than a chunk goes in chunks of exactly the limit, the
// earliest expiry first, each its own transaction (one revision each), and
// nothing expired is left once a chunk comes back short.
TEST_F(History, ExpirySweepTakesABacklogInBoundedChunks) {
  constexpr int kLimit = 4;
  // 2 * 4 + 3 = 11 expired items make two full chunks and a short one of 3, so both the limit and
  // the end of the backlog are reached.
  constexpr int kExpired = 2 * kLimit + 3;
  std::vector<std::string> want;
  // Inserted latest expiry first, so the order cannot come from the seq.
  for (int i = kExpired; i >= 1; --i) {
    HistoryItem it = TextItem(fmt::format("e{}", i), 100 + i, "x");
    it.ExpiresMs = 1000 + i;
    Insert(it);
  }
  for (int i = 1; i <= kExpired; ++i) want.push_back(fmt::format("e{}", i));
  HistoryItem later = TextItem("later", 1, "y");
  // This expiry lies after the sweep time of 2000, so the item must survive, as must the next one,
  // which has no expiry.
  later.ExpiresMs = 5000;
  Insert(later);
  Insert(TextItem("never", 2, "z"));
  const uint64_t rev0 = *store_->history().HistoryRevision();

  std::vector<std::string> got;
  std::vector<size_t> sizes;
  // The loop is what a caller does with a backlog. It is capped at ten rounds so that a sweep
  // which keeps returning full chunks fails the test instead of hanging it.
  for (int round = 0; round < 10; ++round) {
    auto swept = store_->history().ExpiredHistory(2000, kLimit);
    ASSERT_TRUE(swept) << swept.error().Text();
    sizes.push_back(swept->IDs.size());
    got.insert(got.end(), swept->IDs.begin(), swept->IDs.end());
    // A chunk below the limit means that nothing expired is left. For a backlog that is an exact
    // multiple of the limit, the last call would come back empty.
    if (swept->IDs.size() < static_cast<size_t>(kLimit)) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{kLimit, kLimit, 3}));
  EXPECT_EQ(got, want);
  // Three chunks removed something, and each moved the revision by one.
  EXPECT_EQ(*store_->history().HistoryRevision(), rev0 + 3);
  EXPECT_TRUE(store_->history().ExpiredHistory(2000, kLimit)->IDs.empty());
  EXPECT_EQ(store_->history().HistoryTotals()->Items, 2);
  EXPECT_TRUE(store_->history().GetHistory("later", 0, false));
  EXPECT_TRUE(store_->history().GetHistory("never", 0, false));
}

TEST_F(History, TotalsCountOwnedBytesOnly) {
  HistoryItem it = TextItem("a", 1, "hello");
  it.SourceApplication = Bytes{1, 2, 3};
  it.Parts.push_back(HistoryPart{"file", "", "f.txt", 1000, std::nullopt, "", "cache:0123", "v"});
  it.Parts.push_back(HistoryPart{"file", "", "g.txt", 7, std::nullopt, "blobg", "", ""});
  Insert(it);
  auto t = store_->history().HistoryTotals();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Items, 1);
  // The 5 inline bytes, the 3 of the source application and the 7 of the blob count. The part of
  // 1000 bytes does not, because its contents are in the file cache and not held by the item.
  EXPECT_EQ(t->Bytes, 5 + 3 + 7);
  auto blobs = store_->history().ReferencedBlobs();
  ASSERT_TRUE(blobs);
  // The cached file is named by a reference of another kind and is not among the blobs.
  EXPECT_EQ(*blobs, (std::set<std::string>{"blobg"}));
}

// The kept totals row must follow every kind of change exactly as a full
// count would, and a file without the row gets it counted at open.
TEST_F(History, KeptTotalsMatchARecountThroughEveryChange) {
  // Checks the kept row against the full count, which is slower but cannot drift. A difference
  // means that some kind of change missed the kept row.
  auto same = [&](const char* when) {
    auto kept = store_->history().HistoryTotals();
    auto counted = store_->history().RecountHistoryTotals();
    ASSERT_TRUE(kept && counted) << when;
    EXPECT_EQ(kept->Items, counted->Items) << when;
    EXPECT_EQ(kept->Bytes, counted->Bytes) << when;
  };
  HistoryItem a = TextItem("a", 1, "hello");
  a.SourceApplication = Bytes{1, 2, 3};
  a.Parts.push_back(HistoryPart{"file", "", "f.txt", 1000, std::nullopt, "", "cache:0123", "v"});
  a.Parts.push_back(HistoryPart{"file", "", "g.txt", 7, std::nullopt, "blobg", "", ""});
  a.ExpiresMs = 50;
  HistoryItem b = TextItem("b", 2, "world!");
  HistoryItem c = TextItem("c", 3, "third");
  Insert(a);
  Insert(b);
  Insert(c);
  same("after inserts");
  // "a" gives 5 + 3 + 7 = 15, "b" 6 and "c" 5. The cached file's 1000 bytes are again left out.
  EXPECT_EQ(store_->history().HistoryTotals()->Bytes, 5 + 3 + 7 + 6 + 5);
  // Saves an enrichment with a 40-byte asset for "b". The change comes from outside the history
  // methods, and the kept row has to agree with the count after it as well.
  SaveEnrichmentInput in;
  in.ItemID = "b";
  in.PluginID = "p";
  in.PluginVersion = "1";
  in.Status = "ok";
  in.NowMs = 5;
  Annotation ann;
  ann.Type = "preview";
  ann.PayloadJSON = Bytes{'{', '}'};
  ann.Assets = {AnnotationAsset{"k", "image/png", "blobk", 40}};
  in.Annotations = {ann};
  ASSERT_TRUE(store_->enrichment().SaveEnrichment(in));
  same("after enrichment");
  ASSERT_TRUE(store_->history().DeleteHistory("b", 0));
  same("after a deletion");
  ASSERT_TRUE(store_->history().ExpiredHistory(100));
  same("after expiry");
  // "b" was deleted and "a" has expired, so "c" with its 5 bytes is what the recount after
  // reopening has to find.
  EXPECT_EQ(store_->history().HistoryTotals()->Items, 1);
  RawExec(db_path_, "DROP TABLE history_byte_totals");
  Reopen();
  same("recounted at open");
  EXPECT_EQ(store_->history().HistoryTotals()->Bytes, 5);
}

// An inline part whose bytes are its search document's body is stored once,
// in the document, and read back whole: not where the bytes differ, the
// item's documents were not written, or another part took the document.
// Replacing the item's documents gives the part its bytes back; deleting
// the item takes both.
TEST_F(History, ATextPartIsStoredOnceInItsDocument) {
  // Gives the text of each part of an item, or "-" where the part came back without inline bytes.
  // The comparisons below therefore see what a reader gets, wherever the bytes are stored.
  auto partBytes = [&](const std::string& id) {
    std::vector<std::string> out;
    auto it = store_->history().GetHistory(id, 0, true);
    EXPECT_TRUE(it) << it.error().Text();
    if (!it) return out;
    for (const auto& p : it->Parts) out.push_back(p.Inline ? std::string(p.Inline->begin(), p.Inline->end()) : "-");
    return out;
  };
  // Counts the item's parts that have no bytes of their own and point to a document instead. The
  // table is read directly because GetHistory returns the same bytes in either case.
  auto held = [&](int64_t seq) {
    return Count(fmt::format("SELECT count(*) FROM clip_item_parts WHERE item_seq = {} AND inline IS NULL AND "
                             "text_doc <> 0",
                             seq));
  };
  const int64_t plain = Insert(TextItem("plain", 1, "Hello World"));
  HistoryItem rich = TextItem("rich", 2, "Plain");
  rich.Parts.push_back(HistoryPart{"rep", "text/html", "", 12, Bytes{'<', 'b', '>', 'P', 'l', 'a', 'i', 'n', '<', '/',
                                                                     'b', '>'},
                                   "", "", ""});
  const int64_t rich_seq = Insert(rich);
  HistoryItem other = TextItem("other", 3, "part text");
  // The document's text differs from the part's, so dropping the part's own bytes would lose them.
  other.SearchDocs[0] = SearchDocument{"document text", "document text", "", ""};
  const int64_t other_seq = Insert(other);
  HistoryItem unready = TextItem("unready", 4, "not indexed");
  // Documents are not written for an item that is not ready for search, so the part has nothing to
  // share and must keep its bytes.
  unready.SearchReady = false;
  const int64_t unready_seq = Insert(unready);
  HistoryItem twice = TextItem("twice", 5, "same");
  // Two equal parts but one document: one part uses it and the other keeps its own copy, which is
  // why the count below is 1 and not 2.
  twice.Parts.push_back(twice.Parts[0]);
  const int64_t twice_seq = Insert(twice);

  EXPECT_EQ(held(plain), 1);
  EXPECT_EQ(held(rich_seq), 1);
  EXPECT_EQ(held(other_seq), 0);
  EXPECT_EQ(held(unready_seq), 0);
  EXPECT_EQ(held(twice_seq), 1);
  EXPECT_EQ(partBytes("plain"), std::vector<std::string>{"Hello World"});
  EXPECT_EQ(partBytes("rich"), (std::vector<std::string>{"Plain", "<b>Plain</b>"}));
  EXPECT_EQ(partBytes("other"), std::vector<std::string>{"part text"});
  EXPECT_EQ(partBytes("unready"), std::vector<std::string>{"not indexed"});
  EXPECT_EQ(partBytes("twice"), (std::vector<std::string>{"same", "same"}));
  auto bare = store_->history().GetHistory("plain", 0, false);
  ASSERT_TRUE(bare);
  // Bytes held in the document are left out on request just as bytes held in the part are.
  EXPECT_FALSE(bare->Parts[0].Inline.has_value());
  auto page = store_->history().ListHistory(HistoryQuery{.Limit = 10});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Items.size(), 5u);

  // A repair replaces the documents: the part keeps its bytes.
  ASSERT_TRUE(store_->search().RepairSearch(plain, {SearchDocument{"Hello again", "hello again", "", ""}}, true, 0));
  EXPECT_EQ(held(plain), 0);
  // The document now reads "Hello again", yet the part still gives its original text. Its bytes
  // had to be put back into the part before the document was replaced.
  EXPECT_EQ(partBytes("plain"), std::vector<std::string>{"Hello World"});
  // Here the documents are replaced by none at all, and the part that relied on one must still
  // read back whole.
  ASSERT_TRUE(store_->search().RepairSearch(rich_seq, {}, false, 0));
  EXPECT_EQ(partBytes("rich"), (std::vector<std::string>{"Plain", "<b>Plain</b>"}));

  for (const char* id : {"plain", "rich", "other", "unready", "twice"}) ASSERT_TRUE(store_->history().DeleteHistory(id, 0));
  EXPECT_EQ(Count("SELECT count(*) FROM clip_item_parts"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs"), 0);
}

// Sets up one item for each case the clean-up tells apart: one with a tag, one that refers to a
// host file, one with a cached file, and one with its own bytes.
TEST_F(History, CleanupCandidates) {
  HistoryItem keep = TextItem("keep", 1, "a");
  keep.Tags = {"pinned"};
  HistoryItem ref_only = TextItem("ref", 2, "b");
  ref_only.Parts = {HistoryPart{"file", "", "f", 10, std::nullopt, "", "host-ref", ""}};
  HistoryItem cached = TextItem("cached", 2, "c");
  cached.Parts = {HistoryPart{"file", "", "f", 10, std::nullopt, "", "cache:abc", ""}};
  HistoryItem plain = TextItem("plain", 3, "d");
  Insert(keep);
  Insert(ref_only);
  Insert(cached);
  int64_t plain_seq = Insert(plain);
  auto all = store_->history().HistoryCleanupCandidates({}, 0, 10, "");
  ASSERT_TRUE(all);
  // With no mode and nothing excluded, every item is a candidate, the oldest first, which is the
  // reverse of a listing.
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"keep", "ref", "cached", "plain"}));
  auto excl = store_->history().HistoryCleanupCandidates({"pinned"}, plain_seq, 10, "");
  // The tag removes "keep", and the given seq leaves out "plain", so a caller can protect a
  // particular item from its own clean-up.
  EXPECT_EQ(Ids(*excl), (std::vector<std::string>{"ref", "cached"}));
  auto owned = store_->history().HistoryCleanupCandidates({"pinned"}, 0, 10, "owned");
  // The mode "owned" picks items whose removal frees bytes of the history itself. A host reference
  // and a cached file do not count.
  EXPECT_EQ(Ids(*owned), (std::vector<std::string>{"plain"}));
  auto cache = store_->history().HistoryCleanupCandidates({}, 0, 10, "cache");
  // The mode "cache" picks items with a reference into the file cache, whose part starts with
  // "cache:".
  EXPECT_EQ(Ids(*cache), (std::vector<std::string>{"cached"}));
  EXPECT_EQ(*store_->history().CleanupHistoryCount({}), 4);
  // One of the four items carries "pinned", and a tag that no item has excludes nothing.
  EXPECT_EQ(*store_->history().CleanupHistoryCount({"pinned", "other"}), 3);
  EXPECT_TRUE(*store_->history().CachedFileReferenced("abc"));
  // The ID has to match in full: "ab" is the start of "abc" and must not count as a reference to
  // it.
  EXPECT_FALSE(*store_->history().CachedFileReferenced("ab"));
  EXPECT_FALSE(*store_->history().CachedFileProtected("abc", {}));
  // A file is protected through the tags of an item that refers to it. "keep" has the tag but not
  // the file, so at this point nothing protects "abc".
  EXPECT_FALSE(*store_->history().CachedFileProtected("abc", {"pinned"}));
  ASSERT_TRUE(store_->history().UpdateHistory("cached", 1, std::vector<std::string>{"pinned"}, std::nullopt, 5));
  // The item that refers to the file now carries the tag, and this alone changes the answer.
  EXPECT_TRUE(*store_->history().CachedFileProtected("abc", {"pinned"}));
}

TEST_F(History, TagsAndLabels) {
  ASSERT_TRUE(store_->history().ImportHistoryTags({"Zed", "label"}));
  HistoryItem it = TextItem("a", 1, "a");
  it.Tags = {"label", "used"};
  Insert(it);
  auto tags = store_->history().ListHistoryTags();
  ASSERT_TRUE(tags);
  // Imported labels and item tags are merged into one list, and "label", which is in both, appears
  // once. The order is by byte value, so the capital "Z" comes before lower-case letters.
  EXPECT_EQ(*tags, (std::vector<std::string>{"Zed", "label", "used"}));
}

// The list is kept between reads: each way a tag comes or goes, on this
// connection or another, must show in the next read.
TEST_F(History, TheTagListFollowsEveryChangeAfterItIsKept) {
  auto tags = [&] {
    auto t = store_->history().ListHistoryTags();
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : std::vector<std::string>{};
  };
  // Reads the item first to get its present revision, since an update that expects an old one is
  // refused. An ASSERT in here leaves the lambda and not the test, so the list checks after each
  // call are what catch a failed step.
  auto retag = [&](std::string_view id, std::vector<std::string> to) {
    auto now = store_->history().GetHistory(id, 0, false);
    ASSERT_TRUE(now);
    auto r = store_->history().UpdateHistory(id, now->Revision, to, std::nullopt, 5);
    ASSERT_TRUE(r) << r.error().Text();
  };
  HistoryItem a = TextItem("a", 1, "a");
  a.Tags = {"used"};
  Insert(a);
  EXPECT_EQ(tags(), (std::vector<std::string>{"used"}));
  // Nothing changed between the two reads, so this one can be answered from the kept list and must
  // give the same names.
  EXPECT_EQ(tags(), (std::vector<std::string>{"used"}));

  HistoryItem b = TextItem("b", 2, "b");
  b.Tags = {"new"};
  Insert(b);
  EXPECT_EQ(tags(), (std::vector<std::string>{"new", "used"}));

  // A tag given on insertion stays as a label; one given by an update goes
  // with its last item.
  retag("a", {"renamed"});
  // "used" is on no item any more, but its label from the insert keeps it in the list.
  EXPECT_EQ(tags(), (std::vector<std::string>{"new", "renamed", "used"}));
  retag("a", {"other"});
  EXPECT_EQ(tags(), (std::vector<std::string>{"new", "other", "used"}));
  auto a_now = store_->history().GetHistory("a", 0, false);
  ASSERT_TRUE(a_now);
  ASSERT_TRUE(store_->history().DeleteHistory("a", a_now->Revision));
  // "other" came from an update and its last item is gone, so it leaves the list. "used" stays,
  // again through its label.
  EXPECT_EQ(tags(), (std::vector<std::string>{"new", "used"}));

  ASSERT_TRUE(store_->history().ImportHistoryTags({"label"}));
  EXPECT_EQ(tags(), (std::vector<std::string>{"label", "new", "used"}));

  // Another connection's commit.
  RawExec(db_path_, "INSERT INTO history_labels (name) VALUES ('elsewhere')");
  // A commit on another connection does not show in the main connection's own count of changes.
  // The data version kept beside the list is what reveals it.
  EXPECT_EQ(tags(), (std::vector<std::string>{"elsewhere", "label", "new", "used"}));
}

// Follows rows of the file-cache table from being added and published to being retired and
// forgotten, with an item's reference holding one of them back.
TEST_F(History, FileCacheRows) {
  ASSERT_TRUE(store_->history().PutCachedFile(CachedFile{"b", "b.txt", 2, 20, false}));
  ASSERT_TRUE(store_->history().PutCachedFile(CachedFile{"a", "a.txt", 1, 20, true}));
  // Adding an ID that is already there fails, and the first row keeps its values, as the listing
  // below shows.
  EXPECT_FALSE(store_->history().PutCachedFile(CachedFile{"a", "x", 1, 1, true}));
  ASSERT_TRUE(store_->history().PublishCachedFile("b", 30));
  // Publishing an unknown ID succeeds without adding a row: the listing still has two.
  ASSERT_TRUE(store_->history().PublishCachedFile("missing", 30));
  auto files = store_->history().CachedFiles();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], (CachedFile{"a", "a.txt", 1, 20, true}));
  // Publishing set the completion time to 30 and made the file available; name and size are as
  // first written.
  EXPECT_EQ((*files)[1], (CachedFile{"b", "b.txt", 2, 30, true}));
  HistoryItem it = TextItem("x", 1, "x");
  it.Parts.push_back(HistoryPart{"file", "", "a.txt", 1, std::nullopt, "", "cache:a", ""});
  Insert(it);
  // An item refers to "a", so it is not retired and stays available. The false says so without
  // being an error.
  EXPECT_FALSE(*store_->history().RetireUnreferencedCachedFile("a"));
  EXPECT_TRUE(store_->history().CachedFiles()->at(0).Available);
  EXPECT_TRUE(*store_->history().RetireUnreferencedCachedFile("b"));
  // Retiring a file again gives true once more, so a caller that was interrupted can simply repeat
  // the step.
  EXPECT_TRUE(*store_->history().RetireUnreferencedCachedFile("b"));
  ASSERT_TRUE(store_->history().ForgetCachedFile("b"));
  // Forgetting removes the row of "b" and leaves the one the item still refers to.
  EXPECT_EQ(store_->history().CachedFiles()->size(), 1u);
}

}  // namespace
}  // namespace kivo::store::testing
