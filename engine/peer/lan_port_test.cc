// The LAN direct coordinator as the engine loads it: only a built-in
// plug-in with the LAN bridge gets one (and registers its handler), and an
// explicit send through the road's port plans the files, names the route
// and fails each target that cannot go with its own reason.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/peer/lan_coordinator.h"
#include "engine/peer/lan_port.h"
#include "engine/peer/peer_testutil_test.h"
#include "engine/peer/send_testutil_test.h"

namespace kivo::engine::peer::testing {
namespace {

// Inherits the bridge next to the fake plug-in, which is what the dynamic_cast in WireLAN looks
// for. Control messages are recorded and never answered, so an offer made through it stays
// waiting. The empty default session stands for a device that is not connected.
class LANPlugin final : public FakePlugin, public plugin::PeerLANBridge {
 public:
  std::pair<std::string, bool> LANDirectSession(const std::string&) override {
    base::MutexLock l(mu);
    return {session, capable};
  }
  runtime::Context LANDirectSessionDone(const std::string&, const std::string&) override {
    // A background context does not end, so no transfer in these tests stops because its session
    // was done.
    return runtime::Context::Background();
  }
  Status SendLANDirectControl(const runtime::Context&, const std::string&, const std::string&,
                              const std::string& json) override {
    base::MutexLock l(mu);
    sent.push_back(json);
    return Ok();
  }
  void SetLANDirectHandler(Handler h) override {
    base::MutexLock l(mu);
    handler = std::move(h);
  }
  std::string session GUARDED_BY(mu);
  bool capable GUARDED_BY(mu) = true;
  std::vector<std::string> sent GUARDED_BY(mu);
  Handler handler GUARDED_BY(mu);
};

TEST(LANPort, OnlyABuiltInPluginWithTheBridgeGetsACoordinator) {
  struct Case {
    std::string name;
    bool builtin, bridge, coordinator;
  };
  for (const auto& c : std::vector<Case>{{"built-in with the bridge", true, true, true},
                                         {"external with the bridge", false, true, false},
                                         {"built-in without the bridge", true, false, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto lan = std::make_shared<LANPlugin>();
    // Without the bridge the fixture's own plug-in is loaded and lan is left aside, so its handler
    // must still be empty at the end.
    if (c.bridge) f.plug = lan;
    ASSERT_TRUE(f.Load(c.builtin));
    auto port = NewLANPeerPort(f.slot);
    EXPECT_EQ(port->HasLANCoordinator(Fixture::kInstance), c.coordinator);
    // An unknown backend id answers false even in the case where the loaded backend has a
    // coordinator.
    EXPECT_FALSE(port->HasLANCoordinator("other"));
    base::MutexLock l(lan->mu);
    EXPECT_EQ(static_cast<bool>(lan->handler), c.coordinator);
  }
}

// The submission itself succeeds in each case; the reason arrives as a report line for the target.
// The device dev-x is never added as a peer, so policy would refuse it in all three cases. The
// first two therefore also show that a missing session and a missing channel are reported ahead of
// policy.
TEST(LANPort, TargetsThatCannotGoFailWithTheirOwnReason) {
  struct Case {
    std::string name;
    std::string session;
    bool capable;
    std::string final_line;
  };
  const std::vector<Case> cases = {
      {"no session", "", true, "report dev-x failed lan_unreachable"},
      {"session without the channel", "conn-1", false, "report dev-x failed unsupported"},
      {"no binding with the device", "conn-1", true, "report dev-x failed sync_disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto lan = std::make_shared<LANPlugin>();
    {
      base::MutexLock l(lan->mu);
      lan->session = c.session;
      lan->capable = c.capable;
    }
    f.plug = lan;
    ASSERT_TRUE(f.Load(true));
    const std::string file = std::string(f.tmp.path()) + "/report.pdf";
    std::ofstream(file) << "pdf";
    auto obj = std::make_shared<road::ContentObj>();
    road::PartRec part;
    // The size 3 agrees with the three bytes written to the file above.
    part.desc = {"file", "application/pdf", "report.pdf", 3};
    part.path = file;
    obj->parts.push_back(part);
    auto host = std::make_shared<RecordingHost>();
    auto port = NewLANPeerPort(f.slot);
    ASSERT_TRUE(port->SubmitLAN(Bg(), Fixture::kInstance, host, obj, {"dev-x"}));
    auto lines = Lines(*host);
    // Registration, route and final report make three lines at the least; others may stand between
    // them, so the report is looked for at the back. Only its beginning is compared, as more text
    // may follow the reason.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "register dev-x");
    EXPECT_EQ(lines[1], "route dev-x lan_direct");
    EXPECT_EQ(lines.back().substr(0, c.final_line.size()), c.final_line);
    base::MutexLock l(lan->mu);
    EXPECT_TRUE(lan->sent.empty()) << "nothing is offered to a target that cannot take it";
  }
}

// A send in flight (offered, waiting for its answer) ends once the engine
// stops the device's LAN transfers, as a binding whose sync was turned off
// does; a stop for another device, another backend or only the incoming
// transfers leaves it running.
TEST(LANPort, TransferInFlightStopsWhenTheDevicesLANTransfersAreStopped) {
  Fixture f;
  auto lan = std::make_shared<LANPlugin>();
  {
    base::MutexLock l(lan->mu);
    lan->session = "conn-1";
  }
  {
    base::MutexLock l(f.host.mu);
    // lanPolicy refuses with "sync_disabled" unless this is on, and the transfer would end before
    // its offer.
    f.host.settings.sync.lan_direct.enabled = true;
  }
  const std::string dev = f.host.AddPeer(KeyOf(2), Fixture::kInstance, true);
  f.plug = lan;
  ASSERT_TRUE(f.Load(true));
  const std::string file = std::string(f.tmp.path()) + "/report.pdf";
  std::ofstream(file) << "pdf";
  auto obj = std::make_shared<road::ContentObj>();
  road::PartRec part;
  part.desc = {"file", "application/pdf", "report.pdf", 3};
  part.path = file;
  obj->parts.push_back(part);
  auto host = std::make_shared<RecordingHost>();
  ASSERT_TRUE(NewLANPeerPort(f.slot)->SubmitLAN(Bg(), Fixture::kInstance, host, obj, {dev}));
  auto offered = [&] {
    base::MutexLock l(lan->mu);
    return !lan->sent.empty();
  };
  // The offer goes out from the transfer's own task.
  for (int i = 0; i < 2000 && !offered() && FinalLine(*host, dev).empty(); ++i) {
    // At most 2000 waits of 5 ms, about 10 s; a final line ends the loop early, since a transfer
    // that has failed will not offer any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only this reason skips the test. Any other early end fails the assertion below, which prints
  // the final line.
  if (!offered() && FinalLine(*host, dev).find("lan_unreachable") != std::string::npos) {
    GTEST_SKIP() << "no local network interface for a LAN direct endpoint";
  }
  ASSERT_TRUE(offered()) << FinalLine(*host, dev);
  auto coordinator = f.B()->lan();
  ASSERT_EQ(coordinator->Active(), 1u);

  // Each of these three calls misses the transfer by one argument: the device, the backend, then
  // the direction, as this transfer is outgoing.
  f.slot.StopPeerLAN(Fixture::kInstance, "dev-other", false);
  f.slot.StopPeerLAN("other.backend", dev, false);
  f.slot.StopPeerLAN(Fixture::kInstance, dev, /*inbound_only=*/true);
  EXPECT_EQ(coordinator->Active(), 1u);
  EXPECT_EQ(FinalLine(*host, dev), "");

  f.slot.StopPeerLAN(Fixture::kInstance, dev, false);
  // Waits for both signs of the end, because the active count and the final report need not change
  // at the same moment.
  for (int i = 0; i < 2000 && (coordinator->Active() != 0 || FinalLine(*host, dev).empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(coordinator->Active(), 0u);
  EXPECT_TRUE(FinalLine(*host, dev).starts_with("report " + dev + " failed")) << FinalLine(*host, dev);
}

// The only part is text held in memory with no path, so planning finds nothing to send. The
// refusal is the status of SubmitLAN itself, not a report for the target, because the coordinator
// is never reached.
TEST(LANPort, ContentWithoutFilesIsRefused) {
  Fixture f;
  f.plug = std::make_shared<LANPlugin>();
  ASSERT_TRUE(f.Load(true));
  auto obj = std::make_shared<road::ContentObj>();
  road::PartRec text;
  text.desc = {"representation", "text/plain", "", 2};
  text.data = std::make_shared<const std::string>("hi");
  obj->parts.push_back(text);
  auto st = NewLANPeerPort(f.slot)->SubmitLAN(Bg(), Fixture::kInstance, std::make_shared<RecordingHost>(), obj,
                                              {"dev-x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kInvalidArgument);
}

}  // namespace
}  // namespace kivo::engine::peer::testing
