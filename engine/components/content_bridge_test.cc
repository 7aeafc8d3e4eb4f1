// The road's content ports over a real content store: one road value per
// live object, references and further leases kept by the store's counts,
// nothing taken for values the bridge did not make, and received content
// owning the budget the road reserved for it; received original images
// checked by the store's own image check.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/components/content_bridge.h"
#include "engine/content/content.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::engine::components {
namespace {

using fsutil::testing::TestDir;

class CountingBudget final : public content::StorageBudget {
 public:
  bool TryReserveStored(int64_t n) override {
    base::MutexLock l(mu_);
    used_ += n;
    return true;
  }
  void ReleaseStored(int64_t n) override {
    base::MutexLock l(mu_);
    used_ -= n;
  }
  int64_t used() {
    base::MutexLock l(mu_);
    return used_;
  }

 private:
  base::Mutex mu_;
  int64_t used_ GUARDED_BY(mu_) = 0;
};

constexpr std::string_view kInst = "0123456789abcdef";

class ContentBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content::ContentStoreOptions o;
    o.instance = std::string(kInst);
    o.inbox_dir = dir_.path() + "/inbox";
    o.budget = &budget_;
    store_ = content::NewContentStore(std::move(o));
    road_ = std::make_shared<RoadContent>(bridge_, [this] { return store_.get(); });
  }
  std::shared_ptr<ContentBridge> bridge_ = std::make_shared<ContentBridge>();
  TestDir dir_;
  CountingBudget budget_;
  std::unique_ptr<content::ContentStore> store_;
  std::shared_ptr<RoadContent> road_;
};

TEST_F(ContentBridgeTest, LeasesAndReferencesFollowTheStoresCounts) {
  auto lease = road_->ImportText(kInst, "hello");
  ASSERT_TRUE(lease) << lease.error().Text();
  road::ContentPtr a = road_->FindLease(*lease, /*retain=*/false);
  ASSERT_TRUE(a);
  EXPECT_EQ(road_->FindLease(*lease, false), a);  // one value per live object
  ASSERT_EQ(a->parts.size(), 1u);
  ASSERT_NE(a->parts[0].data, nullptr);
  EXPECT_EQ(*a->parts[0].data, "hello");
  EXPECT_EQ(a->parts[0].desc.mime, "text/plain");
  EXPECT_EQ(a->total, 5);

  // A reference of the road's own keeps the object past its lease.
  road::ContentPtr held = road_->FindLease(*lease, /*retain=*/true);
  road_->ReleaseContent(*lease);
  EXPECT_TRUE(road_->Gone(*lease));
  EXPECT_FALSE(road_->FindLease(*lease, false));
  EXPECT_EQ(store_->ContentCount(), 1u);
  // A further lease on it, found like any other.
  const std::string more = std::string(kInst) + "-road1";
  road_->AddLease(more, held);
  EXPECT_EQ(road_->FindLease(more, false), held);
  road_->Unref(held);
  EXPECT_EQ(store_->ContentCount(), 1u);
  road_->ReleaseContent(more);
  EXPECT_EQ(store_->ContentCount(), 0u);
  EXPECT_EQ(budget_.used(), 0);
  // A lease on an object that is gone is never entered.
  road_->AddLease(std::string(kInst) + "-late", held);
  EXPECT_FALSE(road_->FindLease(std::string(kInst) + "-late", false));
  EXPECT_EQ(store_->LeaseCount(), 0u);
}

// A directory the host lends: opaque to the engine but for its reference,
// and its path on this machine when the host has one.
class LentTree final : public content::DirectorySource {
 public:
  explicit LentTree(std::string path) : path_(std::move(path)) {}
  Result<content::OpenedFile> Open(const runtime::Context&) override { return content::OpenedFile{}; }
  std::string PersistentRef() const override { return "directory-source:opaque"; }
  Result<content::DirectoryListing> ReadDirectory(const runtime::Context&) override {
    return content::DirectoryListing{};
  }
  std::string LocalPath() const override { return path_; }

 private:
  std::string path_;
};

// A LAN direct send serves a lent tree from its path; a tree the host
// cannot name keeps its reference as before.
TEST_F(ContentBridgeTest, LentDirectoriesAreNamedByTheirPathWhereTheHostHasOne) {
  auto obj = std::make_shared<content::ContentObj>();
  for (const std::string& path : {std::string("/home/u/photos"), std::string()}) {
    content::PartRec p;
    p.desc.Kind = "file";
    p.desc.MIME = std::string(road::kMimeDirectoryReference);
    p.desc.Name = "photos";
    p.src = std::make_shared<LentTree>(path);
    obj->parts.push_back(std::move(p));
  }
  road::ContentPtr v = bridge_->Wrap(obj);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->parts.size(), 2u);
  EXPECT_EQ(v->parts[0].path, "/home/u/photos");
  EXPECT_EQ(v->parts[1].path, "directory-source:opaque");
  for (const auto& p : v->parts) {
    EXPECT_TRUE(p.lent);
    EXPECT_EQ(p.ref, "directory-source:opaque");
  }
}

TEST_F(ContentBridgeTest, ValuesTheBridgeDidNotMakeAreLeftAlone) {
  auto lease = road_->ImportText(kInst, "mine");
  ASSERT_TRUE(lease);
  auto foreign = std::make_shared<const road::ContentObj>(*road_->FindLease(*lease, false));
  EXPECT_EQ(bridge_->Real(foreign), nullptr);
  road_->Ref(foreign);
  road_->Unref(foreign);
  road_->AddLease(std::string(kInst) + "-x", foreign);
  EXPECT_EQ(store_->LeaseCount(), 1u);
  road_->ReleaseContent(*lease);
  EXPECT_EQ(store_->ContentCount(), 0u);
}

TEST_F(ContentBridgeTest, AValueDroppedAndLookedUpAgainMapsToTheSameObject) {
  auto lease = road_->ImportText(kInst, "again");
  ASSERT_TRUE(lease);
  std::weak_ptr<const road::ContentObj> first;
  std::shared_ptr<content::ContentObj> real;
  {
    road::ContentPtr v = road_->FindLease(*lease, false);
    first = v;
    real = bridge_->Real(v);
    bridge_->SetMeta(v, ClipMeta{"explicit", 5000});
    EXPECT_EQ(bridge_->Meta(v).expire_after_ms, 5000);
  }
  EXPECT_TRUE(first.expired());
  road::ContentPtr v2 = road_->FindLease(*lease, false);
  EXPECT_EQ(bridge_->Real(v2), real);
  EXPECT_EQ(bridge_->Meta(v2).origin_kind, "");  // meta belonged to the old value
  road_->ReleaseContent(*lease);
}

TEST_F(ContentBridgeTest, ReceivedContentOwnsTheReservedBytes) {
  RoadReceiveStore recv(bridge_, [this] { return store_.get(); }, [] { return nullptr; }, budget_, 1000, 10);
  ASSERT_TRUE(recv.ReserveStored(3));
  road::ContentObj obj;
  road::PartRec p;
  p.desc = PartDescriptor{"representation", "text/plain", "", 3};
  p.data = std::make_shared<const std::string>("abc");
  obj.parts.push_back(p);
  obj.total = 3;
  road::ContentPtr c = recv.Register(std::move(obj));
  ASSERT_TRUE(bridge_->Real(c));
  EXPECT_EQ(store_->ContentCount(), 1u);
  EXPECT_EQ(store_->LeaseCount(), 0u);  // the value holds a reference, no lease
  EXPECT_EQ(budget_.used(), 3);
  road_->Unref(c);
  EXPECT_EQ(store_->ContentCount(), 0u);
  EXPECT_EQ(budget_.used(), 0);
  // Without a database the de-duplication rows are unavailable, not empty.
  EXPECT_EQ(recv.LookupOrdinaryReceiveDedup(road::DedupKey{"s", "t", "v"}, 0, 1).error().code(), kUnavailable);
  EXPECT_EQ(recv.LookupDedup(road::DedupKey{"s", "t", "hedge:v"}, 0, 1).error().code(), kUnavailable);
}

// The road hands an image file it has already read to its end; the check
// reads it from its start, with the store's container check.
TEST_F(ContentBridgeTest, ReceivedOriginalImagesPassTheStoresImageCheck) {
  RoadReceiveStore recv(bridge_, [this] { return store_.get(); }, [] { return nullptr; }, budget_, 1000, 10);
  RoadReceiveStore closed(bridge_, [] { return nullptr; }, [] { return nullptr; }, budget_, 1000, 10);
  struct Case {
    const char* name;
    std::string bytes, mime;
    RoadReceiveStore* port;
    std::string code;  // "" when it passes
  };
  const std::string tiff("II\x2a\x00\x08\x00\x00\x00\x00\x00", 10);
  const std::vector<Case> cases = {
      {"a sound TIFF", tiff, "image/tiff", &recv, ""},
      {"text named TIFF", "plain text", "image/tiff", &recv, std::string(kInvalidArgument)},
      // No container check was configured: nothing vouches for a GIF.
      {"GIF without a container check", "GIF89a\x01\x00\x01\x00", "image/gif", &recv, std::string(kUnsupported)},
      {"no content store", tiff, "image/tiff", &closed, std::string(kUnavailable)},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.path() + "/img";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(c.bytes.size())) << c.name;
    auto st = c.port->CheckOriginalImage(runtime::Context::Background(), fd, c.mime,
                                         static_cast<int64_t>(c.bytes.size()));
    ::close(fd);
    EXPECT_EQ(st ? "" : std::string(st.error().code()), c.code) << c.name;
  }
}

}  // namespace
}  // namespace kivo::engine::components
