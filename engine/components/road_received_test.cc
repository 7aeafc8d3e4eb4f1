// A clip received from a trusted device through the real slots: its history
// item names the sending device, and its de-duplication record is written
// with the item, so that the same transfer offered again is known as
// already committed instead of landing in history twice.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/road/road.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::components {
namespace {

using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

// Two trusted devices, each bound to the backend "b.one" with sync on.
class TwoPeers final : public DeviceSlot {
 public:
  TwoPeers() {
    for (const char* id : {"peer-a", "peer-b"}) {
      Device d;
      d.id = id;
      d.name = id;
      d.trust = "trusted";
      d.bindings = std::vector<DeviceBinding>{DeviceBinding{std::string("bind-") + id, "b.one", true, 1, "online"}};
      devices_.push_back(d);
    }
  }
  Result<std::vector<Device>> ListLocked() override { return devices_; }
  Result<Device> Get(std::string_view id) override {
    for (const auto& d : devices_)
      if (d.id == id) return d;
    return Fail(NewErr(kNotFound, "device not found"));
  }
  void AnnounceChanged(const std::vector<std::string>&) override {}
  PairingCode PairingCodeLocked(int64_t) override { return {}; }
  void StopPairingTimerLocked() override {}

 private:
  std::vector<Device> devices_;
};

road::ReceiveRequest TextRequest(const std::string& source, const std::string& transfer, int64_t size) {
  road::ReceiveRequest r;
  r.backend = "b.one";
  r.source = source;
  r.origin = source;
  r.transfer = transfer;
  r.view = "v-" + transfer;
  r.total = size;
  r.parts = {road::ReceivePart{false, size, "text/plain"}};
  r.send_seq = 1;
  return r;
}

clip::Snapshot TextSnap(const std::string& text) {
  clip::Snapshot s;
  clip::Part p;
  p.format = "text/plain";
  p.data.assign(text.begin(), text.end());
  s.parts.push_back(p);
  return s;
}

class RoadReceivedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.data_dir = dir_.path() + "/data";
    o.audit = AuditOptions{};
    o.audit->disabled = true;
    o.host_capabilities.observe = "available";
    o.host_capabilities.apply = "available";
    NewSeams seams;
    seams.slots.devices = std::make_unique<TwoPeers>();
    RealSlotOptions so;
    so.data_dir = o.data_dir;
    FillRealSlots(seams, clock_, so);
    road_ = dynamic_cast<road::Road*>(seams.slots.road.get());
    ASSERT_NE(road_, nullptr);
    seams.clock = &clock_;
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    ASSERT_TRUE(e_->Start(Bg()));
  }
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  road::ReceiveResult Deliver(const std::string& source, const std::string& transfer, const std::string& text) {
    auto a = road_->AdmitReceive(*e_, TextRequest(source, transfer, static_cast<int64_t>(text.size())));
    if (a.result != road::ReceiveResult::kAdmitted) return a.result;
    return a.admission->Done(TextSnap(text), "", true);
  }

  std::vector<HistoryItem> Items() {
    auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->items : std::vector<HistoryItem>{};
  }

  TestDir dir_;
  runtime::FakeClock clock_;
  road::Road* road_ = nullptr;
  std::unique_ptr<Engine> e_;
};

TEST_F(RoadReceivedTest, ItemNamesItsSenderAndARepeatIsKnownAsCommitted) {
  ASSERT_EQ(Deliver("peer-a", "t1", "from a"), road::ReceiveResult::kCommitted);
  ASSERT_EQ(Deliver("peer-b", "t1", "from b"), road::ReceiveResult::kCommitted);
  auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  std::map<std::string, std::string> by_device;
  for (const auto& it : items) {
    EXPECT_EQ(it.origin.kind, "remote_device");
    by_device[it.origin.device_id] = it.id;
  }
  EXPECT_EQ(by_device.size(), 2u);
  EXPECT_TRUE(by_device.count("peer-a") && by_device.count("peer-b"));

  // The same transfer from the same sender, after its entry is gone: the
  // stored record answers, and history keeps one item for it.
  EXPECT_EQ(road_->AdmitReceive(*e_, TextRequest("peer-a", "t1", 6)).result, road::ReceiveResult::kAlreadyCommitted);
  EXPECT_EQ(Items().size(), 2u);
  // A device filter finds only the sender's item.
  ListHistoryRequest only_a;
  only_a.filter.device_id = "peer-a";
  auto page = e_->ListHistory(Bg(), only_a);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, by_device["peer-a"]);
}

}  // namespace
}  // namespace kivo::engine::components
