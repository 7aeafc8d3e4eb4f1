// Parts kept in the file cache: their availability, and eviction that
// frees cache bytes; and commits racing for the last free bytes.
#include <thread>

#include "engine/history/history_testutil_test.h"

namespace kivo::engine::history::testing {
namespace {

// Cache port whose answers a test sets by assigning the fields. The fields are independent: an id
// in reclaimable need not be in entries, and bytes changes only when a test assigns it.
class FakeCache final : public FileCachePort {
 public:
  int64_t Bytes() override {
    base::MutexLock l(mu);
    return bytes;
  }
  bool Available(std::string_view id) override {
    base::MutexLock l(mu);
    return entries.contains(std::string(id));
  }
  // Counts the call and frees nothing, so a test can tell that eviction asked for a reap without
  // the cache's contents changing.
  void Reap() override {
    base::MutexLock l(mu);
    ++reaps;
  }
  bool Reclaimable(std::string_view id, const std::vector<std::string>&) override {
    base::MutexLock l(mu);
    return reclaimable.contains(std::string(id));
  }
  // Succeeds for a present entry but records no hold, so holding an id never changes what
  // Reclaimable says about it.
  bool Hold(std::string_view id) override { return Available(id); }
  void Release(std::string_view) override {}
  std::string Path(std::string_view id) override { return "/cache/" + std::string(id); }

  base::Mutex mu;
  int64_t bytes = 0;
  std::set<std::string> entries;
  std::set<std::string> reclaimable;
  int reaps = 0;
};

class CacheTest : public HistoryTest {
 protected:
  void SetUp() override {
    cache_ = &cache;
    HistoryTest::SetUp();
  }
  // The stream body is empty although 500 bytes are declared: with cache_id set, the row refers to
  // the cache entry and no bytes are copied into a blob.
  HistoryCommit CachedFile(const std::string& id) {
    HistoryCommit c;
    c.item_type = "files";
    c.origin.kind = "remote_device";
    CommitPart p = StreamPart("application/pdf", "", 500, "file", id + ".pdf");
    p.cache_id = id;
    c.parts.push_back(p);
    c.total_bytes = 500;
    return c;
  }
  FakeCache cache;
};

TEST_F(CacheTest, APartWhoseCacheEntryIsGoneIsUnavailable) {
  cache.entries = {"c1"};
  HistoryCommit c = CachedFile("c1");
  CommitPart gone = c.parts[0];
  gone.cache_id = "c2";
  c.parts.push_back(gone);
  c.parts.push_back(TextPart("note"));
  const std::string id = Commit(c);
  auto it = hist_->GetItem(id);
  ASSERT_TRUE(it);
  ASSERT_EQ(it->parts.size(), 3u);
  EXPECT_TRUE(it->parts[0].available);
  EXPECT_FALSE(it->parts[1].available);
  EXPECT_TRUE(it->parts[2].available);
  // The item returned by an update must carry availability worked out from the cache too, not just
  // the one from GetItem.
  auto up = hist_->Update(UpdateItemRequest{id, it->revision, std::vector<std::string>{"x"}, std::nullopt});
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->parts[1].available);
  EXPECT_TRUE(up->parts[0].available);
  // Leasing needs every cache entry.
  auto lease = hist_->Retain(id, false);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), "cached file content is unavailable");
}

TEST_F(CacheTest, EvictionPrefersAnOlderItemWhoseCacheEntryCanBeReclaimed) {

  hist_->SetCleanup(HistoryCleanupSettings{true, 0, 0, {}});
  cache.entries = {"old"};
  const std::string cached = Commit(CachedFile("old"));
  // Distinct creation times fix the age order: cached, then owned, then young.
  clock_.Advance(std::chrono::milliseconds(5));
  const std::string owned = Commit(TextCommit(std::string(300, 'o')));
  clock_.Advance(std::chrono::milliseconds(5));
  const std::string young = Commit(TextCommit(std::string(300, 'y')));
  cache.bytes = 500;

  // The cache entry cannot be reclaimed: the owned item goes.
  EXPECT_TRUE(hist_->EvictStoredHistory(true));
  EXPECT_FALSE(hist_->GetItem(owned));
  EXPECT_TRUE(hist_->GetItem(cached));
  // Reclaimable now, and older than the owned candidate: it goes first.
  cache.reclaimable = {"old"};
  // The candidates left are the cached item and young; the cached one is 10 ms older and now
  // qualifies.
  EXPECT_TRUE(hist_->EvictStoredHistory(true));
  EXPECT_FALSE(hist_->GetItem(cached));
  EXPECT_TRUE(hist_->GetItem(young));
  EXPECT_GT(cache.reaps, 0);
}

// Each text is 600 bytes against a limit of 1000: one fits, two would need 1200. The check for
// room and the taking of it must therefore be one step, or several threads could each see 1000
// bytes free.
TEST_F(HistoryTest, TwoCommitsRacingForTheLastBytesDoNotBothPass) {
  host_.storage_limit = 1000;
  OpenHistory();
  hist_->SetCleanup(HistoryCleanupSettings{false, 0, 0, {}});
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // A different letter per thread keeps the eight texts distinct.
      auto r = hist_->Commit(Bg(), TextCommit(std::string(600, static_cast<char>('a' + i))));
      if (r) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(hist_->Bytes(), 600);
}

}  // namespace
}  // namespace kivo::engine::history::testing
