// Listing with signed cursors, single reads, updates and deletions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "engine/history/cursor.h"
#include "internal/base/base_testutil_test.h"
#include "engine/history/history_testutil_test.h"
#include "engine/history/item.h"

namespace kivo::engine::history::testing {
namespace {

class ListTest : public HistoryTest {
 protected:
  std::vector<std::string> CommitN(int n, std::vector<std::string> tags = {}) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(Commit(TextCommit("item " + std::to_string(i), tags)));
      clock_.Advance(std::chrono::milliseconds(1));
    }
    return ids;
  }
  static std::vector<std::string> IDs(const HistoryPage& p) {
    std::vector<std::string> out;
    for (const auto& it : p.items) out.push_back(it.id);
    return out;
  }
};

TEST_F(ListTest, PageLimitBounds) {
  CommitN(60);
  struct Case {
    int limit;
    int items;  // -1: refused
  };
  for (const Case& c : {Case{0, 50}, Case{1, 1}, Case{200, 60}, Case{201, -1}, Case{-1, -1}}) {
    auto p = hist_->List(ListHistoryRequest{c.limit, "", {}});
    if (c.items < 0) {
      ASSERT_FALSE(p) << c.limit;
      EXPECT_EQ(p.error().code(), kInvalidArgument);
      EXPECT_EQ(p.error().message(), "Limit must be between 1 and 200");
    } else {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(static_cast<int>(p->items.size()), c.items) << c.limit;
    }
  }
}

TEST_F(ListTest, CursorWalksPagesAndPinsTheUpperBound) {
  auto ids = CommitN(3);
  auto first = hist_->List(ListHistoryRequest{2, "", {}});
  ASSERT_TRUE(first);
  EXPECT_EQ(IDs(*first), (std::vector<std::string>{ids[2], ids[1]}));
  ASSERT_FALSE(first->next_cursor.empty());
  // Committed after the first page: never on a later page of this listing.
  Commit(TextCommit("late"));
  auto second = hist_->List(ListHistoryRequest{2, first->next_cursor, {}});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(IDs(*second), std::vector<std::string>{ids[0]});
  EXPECT_TRUE(second->next_cursor.empty());
  EXPECT_GT(second->history_revision, first->history_revision);
}

TEST_F(ListTest, CursorsAreBoundToTheirInstanceAndFilter) {
  CommitN(3, {"b", "a"});
  HistoryFilter f;
  f.kinds = {"text", "image", "text"};
  f.tags = {"a", "a"};
  auto first = hist_->List(ListHistoryRequest{1, "", f});
  ASSERT_TRUE(first) << first.error().Text();
  const std::string cur = first->next_cursor;
  ASSERT_FALSE(cur.empty());

  // The same filter written differently is the same filter.
  HistoryFilter same;
  same.kinds = {"image", "text"};
  same.tags = {"a"};
  EXPECT_TRUE(hist_->List(ListHistoryRequest{1, cur, same}));

  HistoryFilter other = same;
  other.tags = {"b"};
  std::string flipped = cur;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  std::string body_changed = cur;
  body_changed[3] = body_changed[3] == 'x' ? 'y' : 'x';
  struct Case {
    std::string cursor;
    HistoryFilter filter;
    std::string_view code;
    std::string message;
  };
  for (const Case& c : {
           Case{flipped, same, kInvalidArgument, "malformed cursor"},
           Case{body_changed, same, kInvalidArgument, "malformed cursor"},
           Case{"no-dot-here", same, kInvalidArgument, "malformed cursor"},
           Case{cur, other, kConflict, "the filter differs from the one the cursor was made with"},
       }) {
    auto p = hist_->List(ListHistoryRequest{1, c.cursor, c.filter});
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().code(), c.code);
    EXPECT_EQ(p.error().message(), c.message);
  }
  // A restart draws a new instance id.
  host_.instance = "ffffffffffffffff";
  auto old = hist_->List(ListHistoryRequest{1, cur, same});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code(), kResourceExpired);
  EXPECT_EQ(old.error().message(), "the cursor belongs to an earlier instance");
}

TEST(CursorTest, SealedPayloadOpensOnlyUnderItsKey) {
  CursorPayload p{"", "0123456789abcdef", "filterkey0123456", 9, 5, 1700000000000};
  const std::string tok = SealCursor("key-one", p);
  EXPECT_EQ(OpenCursor("key-one", tok), p);
  EXPECT_FALSE(OpenCursor("key-two", tok));
  EXPECT_FALSE(OpenCursor("key-one", tok + "A"));
  EXPECT_FALSE(OpenCursor("key-one", tok.substr(1)));
}

TEST(FilterTest, NormalisationChecksInOrder) {
  struct Case {
    HistoryFilter f;
    std::string message;
  };
  std::vector<Case> cases = {
      {HistoryFilter{{}, {}, {}, "", 100, 100}, "invalid created time range"},
      {HistoryFilter{{}, {}, {}, "", -1, 0}, "invalid created time range"},
      {HistoryFilter{{"video"}, {}, {}, "", 0, 0}, "unknown history kind"},
      {HistoryFilter{{}, {}, {"cloud"}, "", 0, 0}, "unknown origin kind"},
      {HistoryFilter{{}, {""}, {}, "", 0, 0}, "a tag must be 1..64 Unicode characters"},
  };
  for (const auto& c : cases) {
    auto n = NormalizeFilter(c.f);
    ASSERT_FALSE(n) << c.message;
    EXPECT_EQ(n.error().code(), kInvalidArgument);
    EXPECT_EQ(n.error().message(), c.message);
  }
  auto open_end = NormalizeFilter(HistoryFilter{{}, {}, {}, "", 100, 0});
  EXPECT_TRUE(open_end);
}

TEST_F(ListTest, UpdateChangesOnlyWhatDiffersAndPublishes) {
  const std::string id = CommitN(1)[0];
  host_.changes.clear();
  auto it = hist_->GetItem(id);
  ASSERT_TRUE(it);
  auto same = hist_->Update(UpdateItemRequest{id, it->revision, std::vector<std::string>{}, std::nullopt});
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->revision, it->revision);
  EXPECT_TRUE(host_.changes.empty());

  auto tagged = hist_->Update(UpdateItemRequest{id, it->revision, std::vector<std::string>{"b", "a", "b"}, {}});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tagged->revision, it->revision + 1);
  EXPECT_EQ(host_.changes, std::vector<std::vector<std::string>>{{id}});
  EXPECT_EQ(host_.notices, std::vector<std::string>{"clipboard.updated " + id});

  struct Case {
    UpdateItemRequest req;
    std::string_view code;
    std::string message;
  };
  const int64_t past = clock_.NowMs();
  for (const Case& c : {
           Case{UpdateItemRequest{"", 1, {}, 0}, kInvalidArgument, "ID and a non-zero ExpectedRevision are required"},
           Case{UpdateItemRequest{id, 0, {}, 0}, kInvalidArgument, "ID and a non-zero ExpectedRevision are required"},
           Case{UpdateItemRequest{id, 2, std::nullopt, std::nullopt}, kInvalidArgument, "nothing to update"},
           Case{UpdateItemRequest{id, 2, std::nullopt, past}, kInvalidArgument,
                "ExpiresAtMs must be 0 or in the future"},
           Case{UpdateItemRequest{id, 2, std::nullopt, -5}, kInvalidArgument, "ExpiresAtMs must be 0 or in the future"},
           Case{UpdateItemRequest{id, 1, std::vector<std::string>{"x"}, std::nullopt}, kConflict,
                "the history item changed; reload it"},
           Case{UpdateItemRequest{std::string(32, '0'), 1, std::vector<std::string>{"x"}, std::nullopt}, kNotFound,
                "no such history item"},
       }) {
    auto r = hist_->Update(c.req);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ListTest, ExpiredItemsAreHiddenBeforeTheSweepRemovesThem) {
  const std::string id = CommitN(1)[0];
  auto it = hist_->GetItem(id);
  ASSERT_TRUE(hist_->Update(UpdateItemRequest{id, it->revision, std::nullopt, clock_.NowMs() + 1000}));
  clock_.Advance(std::chrono::seconds(1));
  auto gone = hist_->GetItem(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kNotFound);
  EXPECT_TRUE(hist_->List(ListHistoryRequest{})->items.empty());
  EXPECT_EQ(hist_->SweepExpired(clock_.NowMs()), std::vector<std::string>{id});
}

TEST_F(ListTest, DeleteWithAStaleRevisionKeepsItemAndBlob) {
  const std::string id = Commit(TextCommit(std::string(300000, 'd')));
  const std::string blob = Row(id).Parts[0].Blob;
  auto stale = hist_->Delete(DeleteItemRequest{id, 99});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), kConflict);
  EXPECT_TRUE(std::filesystem::exists(data_ + "/history/" + blob));
  host_.changes.clear();
  ASSERT_TRUE(hist_->Delete(DeleteItemRequest{id, 1}));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/history/" + blob));
  EXPECT_EQ(host_.changes, std::vector<std::vector<std::string>>{{id}});
  EXPECT_EQ(host_.removals, std::vector<std::string>{id + " "});
  EXPECT_EQ(hist_->Bytes(), 0);
}

// Deletions from many connections at once (a history cleared several at a
// time): each answers for its own item, a second deletion of the same item
// finds it gone, and each removed item is announced, noticed and audited once
// with its blob gone and the byte count right.
TEST_F(ListTest, DeletionsAtOnceEachAnswerForTheirOwnItem) {
  std::vector<std::string> doomed, kept;
  for (int i = 0; i < 96; ++i) {
    // Every fourth one large enough for a blob of its own.
    const std::string text = i % 4 == 0 ? std::string(300000, static_cast<char>('a' + i % 26)) + std::to_string(i)
                                        : "item " + std::to_string(i);
    (i % 6 == 5 ? kept : doomed).push_back(Commit(TextCommit(text)));
    clock_.Advance(std::chrono::milliseconds(1));
  }
  std::vector<std::string> doomedBlobs;
  for (const auto& id : doomed) {
    if (!Row(id).Parts[0].Blob.empty()) doomedBlobs.push_back(Row(id).Parts[0].Blob);
  }
  ASSERT_FALSE(doomedBlobs.empty());
  struct Task {
    std::string id;
    uint64_t revision;
  };
  std::vector<Task> tasks;
  for (const auto& id : doomed) {
    tasks.push_back({id, 1});
    tasks.push_back({id, 1});  // the same item again, from another connection
  }
  for (const auto& id : kept) tasks.push_back({id, 99});  // stale: refused, kept
  {
    base::MutexLock l(host_.mu);  // the commits' own announcements
    host_.changes.clear();
    host_.notices.clear();
  }
  std::vector<Status> got(tasks.size(), Ok());
  std::atomic<size_t> next{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (size_t k = next.fetch_add(1); k < tasks.size(); k = next.fetch_add(1)) {
          got[k] = hist_->Delete(DeleteItemRequest{tasks[k].id, tasks[k].revision});
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::map<std::string, std::vector<std::string>> answers;  // id -> the codes it got ("" for done)
  for (size_t k = 0; k < tasks.size(); ++k) {
    answers[tasks[k].id].push_back(got[k] ? "" : got[k].error().code());
  }
  for (const auto& id : doomed) {
    auto a = answers[id];
    std::sort(a.begin(), a.end());
    EXPECT_EQ(a, (std::vector<std::string>{"", std::string(kNotFound)})) << id;
  }
  for (const auto& id : kept) {
    EXPECT_EQ(answers[id], std::vector<std::string>{std::string(kConflict)}) << id;
    EXPECT_TRUE(hist_->GetItem(id)) << id;
  }
  std::vector<std::vector<std::string>> changes;
  std::vector<std::string> notices, removals, wantNotices, wantRemovals;
  {
    base::MutexLock l(host_.mu);
    changes = host_.changes;
    notices = host_.notices;
    removals = host_.removals;
  }
  std::vector<std::vector<std::string>> wantChanges;
  for (const auto& id : doomed) {
    wantChanges.push_back({id});
    wantNotices.push_back("clipboard.deleted " + id);
    wantRemovals.push_back(id + " ");
  }
  for (auto* v : {&notices, &removals, &wantNotices, &wantRemovals}) std::sort(v->begin(), v->end());
  std::sort(changes.begin(), changes.end());
  std::sort(wantChanges.begin(), wantChanges.end());
  EXPECT_EQ(changes, wantChanges);
  EXPECT_EQ(notices, wantNotices);
  EXPECT_EQ(removals, wantRemovals);
  for (const auto& b : doomedBlobs) EXPECT_FALSE(std::filesystem::exists(data_ + "/history/" + b)) << b;
  auto page = hist_->List(ListHistoryRequest{200, "", {}});
  ASSERT_TRUE(page) << page.error().Text();
  std::vector<std::string> listed = IDs(*page), want = kept;
  std::sort(listed.begin(), listed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(hist_->Bytes(), db_->history().RecountHistoryTotals()->Bytes);
}

// A deletion another thread removed along with its own answers as soon as
// that group is done: it does not queue again for the writer's lock, which
// a commit waiting before it then holds (here until the test lets it go).
TEST_F(ListTest, ADeletionRemovedInAnothersGroupAnswersWithoutTheWriterLock) {
  StoppingCache cache;
  cache_ = &cache;
  OpenHistory();
  const std::string a = Commit(TextCommit("a")), b = Commit(TextCommit("b"));
  const int base = cache.calls;
  // Call 1: a commit holds the lock. Call 2: the group {a, b}, held until
  // the next commit waits for the lock. Call 3: that commit, holding the
  // lock after the group.
  cache.stops = {base + 1, base + 2, base + 3};
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  std::thread first([&] { Commit(TextCommit("first")); });
  EXPECT_TRUE(cache.HeldAt(base + 1));
  Status gotA = Ok(), gotB = Ok();
  std::thread delA([&] { gotA = hist_->Delete(DeleteItemRequest{a, 1}); });
  pause();  // waiting for the lock
  std::atomic<bool> bDone{false};
  std::thread delB([&] {
    gotB = hist_->Delete(DeleteItemRequest{b, 1});
    bDone = true;
  });
  pause();  // queued behind the deletion of a
  cache.Let(base + 1);
  EXPECT_TRUE(cache.HeldAt(base + 2));
  // Queued for the lock, which the group holds: the commit is taken off the
  // queue only by a committer holding the lock.
  std::thread second([&] { Commit(TextCommit("second")); });
  EXPECT_TRUE(base::testing::WaitUntil([&] { return hist_->QueuedCommits() == 1; }, std::chrono::seconds(10)));
  cache.Let(base + 2);
  EXPECT_TRUE(cache.HeldAt(base + 3));
  // The second commit holds the lock now; b was removed in a's group.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bDone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(bDone) << "the deletion of b waited for the lock the second commit holds";
  cache.Let(base + 3);
  for (auto* t : {&first, &delA, &second, &delB}) t->join();
  EXPECT_TRUE(gotA) << gotA.error().Text();
  EXPECT_TRUE(gotB) << gotB.error().Text();
  EXPECT_EQ(cache.calls, base + 3) << "two commits, one group of deletions";
  EXPECT_FALSE(hist_->GetItem(a));
  EXPECT_FALSE(hist_->GetItem(b));
  hist_.reset();
}

// Commits that queue while another is being written are stored by that
// committer in one transaction, in the order they queued, each answering
// for itself: one clean-up of the file cache for the group, one
// announcement of each item by its own commit, the order as if one had
// followed the other, and what they put over the count limit removed as
// their commits one by one would have. A commit that the budget takes only
// without the ones before it in a group waits for the next group, and is
// refused only once those are stored and it still does not fit.
TEST_F(ListTest, CommitsQueuedBehindAnotherAreStoredInOneGroupInTheirOrder) {
  StoppingCache cache;
  cache_ = &cache;
  OpenHistory();
  struct Case {
    const char* name;
    int commits;
    int64_t room;       // bytes the budget leaves beside the held commit; 0: plenty
    int64_t max_items;  // the count limit; 0: none
    std::vector<bool> stored;
    int groups;  // clean-ups of the file cache after the held commit's
  };
  const std::vector<Case> cases = {
      {"four fit", 4, 0, 0, {true, true, true, true}, 1},
      {"the second fits only alone", 2, 150, 0, {true, false}, 1},
      {"over the count limit", 3, 0, 2, {true, true, true}, 1},
  };
  auto listed = [&] {
    auto page = hist_->List(ListHistoryRequest{200, "", {}});
    EXPECT_TRUE(page) << page.error().Text();
    return page ? IDs(*page) : std::vector<std::string>{};
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int base = cache.calls;
    cache.stops = {base + 1};
    std::string held_id;
    std::thread held([&] { held_id = Commit(TextCommit(std::string("held ") + tc.name)); });
    ASSERT_TRUE(cache.HeldAt(base + 1));
    const std::vector<std::string> before = listed();  // the held commit's item among them
    host_.storage_limit = tc.room > 0 ? hist_->Bytes() + tc.room : int64_t{4} << 30;
    hist_->SetCleanup(HistoryCleanupSettings{tc.max_items > 0, 0, tc.max_items, {}});
    {
      base::MutexLock l(host_.mu);
      host_.changes.clear();
      host_.cleanups.clear();
    }
    std::vector<Result<CommitResult>> got(static_cast<size_t>(tc.commits), Fail(Error::New("not run")));
    std::vector<std::thread> ts;
    for (int i = 0; i < tc.commits; ++i) {
      // One at a time, so that the queue's order is known.
      ts.emplace_back([&, i] {
        got[static_cast<size_t>(i)] = hist_->Commit(Bg(), TextCommit(std::string(100, static_cast<char>('a' + i))));
      });
      ASSERT_TRUE(base::testing::WaitUntil([&] { return hist_->QueuedCommits() == static_cast<size_t>(i + 1); },
                                           std::chrono::seconds(10)));
    }
    cache.Let(base + 1);
    for (auto& t : ts) t.join();
    EXPECT_EQ(cache.calls, base + 1 + tc.groups);
    std::vector<std::string> stored;
    for (int i = 0; i < tc.commits; ++i) {
      const auto& r = got[static_cast<size_t>(i)];
      ASSERT_EQ(static_cast<bool>(r), tc.stored[static_cast<size_t>(i)]) << i << (r ? "" : r.error().Text());
      if (r) {
        stored.push_back(r->history_id);
      } else {
        EXPECT_EQ(r.error().code(), kResourceExhausted);
        EXPECT_EQ(r.error().message(), "history storage budget exhausted");
      }
    }
    // Newest first: the group's items in the reverse of their queue, then
    // what was there before, cut to the count limit.
    std::vector<std::string> want(stored.rbegin(), stored.rend());
    want.insert(want.end(), before.begin(), before.end());
    std::vector<std::string> removed;
    if (tc.max_items > 0) {
      removed.assign(want.begin() + tc.max_items, want.end());
      want.resize(static_cast<size_t>(tc.max_items));
    }
    EXPECT_EQ(listed(), want);
    // Each commit announces its own item; the last of the group also what
    // its group's clean-up removed.
    std::vector<std::vector<std::string>> changes, announced;
    std::vector<std::string> cleanups;
    {
      base::MutexLock l(host_.mu);
      changes = host_.changes;
      cleanups = host_.cleanups;
    }
    held.join();
    announced.push_back({held_id});
    for (const auto& id : stored) announced.push_back({id});
    if (!removed.empty()) {
      announced.back().insert(announced.back().end(), removed.begin(), removed.end());
      EXPECT_EQ(cleanups, std::vector<std::string>{"history_count_limit " + std::to_string(removed.size())});
    }
    for (auto* v : {&changes, &announced}) {
      for (auto& ids : *v) std::sort(ids.begin(), ids.end());
      std::sort(v->begin(), v->end());
    }
    EXPECT_EQ(changes, announced);
    EXPECT_EQ(hist_->Bytes(), db_->history().RecountHistoryTotals()->Bytes);
  }
  hist_.reset();
}

TEST_F(ListTest, ItemJsonAlwaysHasItsArraysAndADecimalRevision) {
  HistoryCommit c = TextCommit("hello");
  c.source_application = sourceapp::Application{"linux", "org.example.App", "", "foreground", {}};
  const std::string id = Commit(c);
  auto it = hist_->GetItem(id);
  ASSERT_TRUE(it);
  auto j = HistoryItemToJson(*it);
  EXPECT_EQ(j["revision"], "1");
  EXPECT_TRUE(j["tags"].is_array());
  EXPECT_TRUE(j["backend_sync_states"].is_array());
  EXPECT_TRUE(j["sync_targets"].is_array());
  EXPECT_EQ(j["parts"][0]["available"], true);
  EXPECT_EQ(j["source_application"]["identifier"], "org.example.App");
  EXPECT_EQ(j["sync_state"], "not_requested");
}

// Search documents come from the search port and land with the row.
class RecordingSearch final : public SearchPort {
 public:
  PreparedSearch PrepareSearch(const std::vector<CommitPart>& parts, int64_t budget) override {
    budgets.push_back(budget);
    PreparedSearch p = PlainSearch()->PrepareSearch(parts, budget);
    return p;
  }
  Status RepairSearch(int64_t budget) override {
    repairs.push_back(budget);
    return Ok();
  }
  std::vector<int64_t> budgets;
  std::vector<int64_t> repairs;
};

TEST_F(ListTest, CommittedTextAndFileNamesAreSearchable) {
  RecordingSearch search;
  hist_.reset();
  Deps d;
  d.clock = &clock_;
  d.search = &search;
  auto h = History::Open(data_, *db_, int64_t{1} << 20, cleanup_, d);
  ASSERT_TRUE(h);
  hist_ = std::move(*h);
  hist_->BindHost(host_);
  EXPECT_EQ(search.repairs, std::vector<int64_t>{int64_t{1} << 20});
  const std::string text = Commit(TextCommit("Hello Searchable World"));
  HistoryCommit files;
  files.item_type = "files";
  files.origin.kind = "local_system";
  files.parts.push_back(StreamPart("application/pdf", "%PDF", 4, "file", "Quarterly.PDF"));
  const std::string file = Commit(files);
  EXPECT_EQ(search.budgets, (std::vector<int64_t>{int64_t{1} << 20, int64_t{1} << 20}));
  auto find = [&](std::vector<std::string> terms, std::vector<std::string> exts) {
    store::SearchRead r;
    r.Filter.Terms = std::move(terms);
    r.Filter.Extensions = std::move(exts);
    r.Limit = 10;
    auto res = db_->search().SearchHistory(Bg(), r);
    EXPECT_TRUE(res) << res.error().Text();
    std::vector<std::string> ids;
    if (res) {
      for (const auto& hit : res->Hits) ids.push_back(hit.Item.ID);
    }
    return ids;
  };
  EXPECT_EQ(find({"searchable"}, {}), std::vector<std::string>{text});
  EXPECT_EQ(find({"quarterly"}, {"pdf"}), std::vector<std::string>{file});
}

}  // namespace
}  // namespace kivo::engine::history::testing
