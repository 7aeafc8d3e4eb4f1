// The engine's host as relay receives use it, over a real peer slot: the
// hedge notice of a committed relay copy goes out on the sender's session.
#include <gtest/gtest.h>

#include "engine/peer/send_testutil_test.h"
#include "engine/relay/engine_host.h"
#include "internal/relayclient/log.h"
#include "internal/wire/control_records.h"

namespace kivo::engine::relay {
namespace {

using peer::testing::Fixture;
using peer::testing::RemoteSide;

// The built-in plug-in with the hedge channel on the sessions it is told.
class HedgePlugin final : public peer::testing::SendPlugin, public plugin::PeerHedgeBridge {
 public:
  HedgePlugin() : SendPlugin(false) {}
  bool HedgeAvailable(const std::string&, const std::string&) override {
    base::MutexLock l(mu);
    return hedge_channel;
  }
  bool SendHedgeControl(const std::string& peer, const std::string& conn, const std::string& json) override {
    base::MutexLock l(mu);
    controls.push_back(peer + " " + conn + " " + json);
    return true;
  }
  void SetHedgeHandler(plugin::PeerHedgeBridge::Handler) override {}
  std::vector<std::string> Controls() {
    base::MutexLock l(mu);
    return controls;
  }
  bool hedge_channel GUARDED_BY(mu) = true;
  std::vector<std::string> controls GUARDED_BY(mu);
};

TEST(EngineHostTest, AHedgeNoticeGoesToTheSendersLiveHedgeSessionOnly) {
  Fixture f;
  auto plug = std::make_shared<HedgePlugin>();
  f.plug = plug;
  ASSERT_TRUE(f.Load().has_value());
  RemoteSide remote(50);
  f.host.AddPeer(remote.key, Fixture::kInstance, true);
  auto d = f.Handshake("conn-1", remote);
  ASSERT_TRUE(d.has_value() && d->decision.decision == "allow");
  ASSERT_TRUE(f.Event("conn-1", *d->decision.session_token, 1, "connected"));
  const std::string peer = remote.key.DeviceID();
  auto host = NewEngineHost(f.host, &f.slot, nullptr);
  const std::string view(64, 'c');

  // Neither another device nor another backend is told.
  host->HedgeNotice(Fixture::kInstance, "another-device", "clip-1", view, "committed");
  host->HedgeNotice("another-backend", peer, "clip-1", view, "committed");
  EXPECT_TRUE(plug->Controls().empty());

  host->HedgeNotice(Fixture::kInstance, peer, "clip-1", view, "committed");
  auto sent = plug->Controls();
  ASSERT_EQ(sent.size(), 1u);
  const std::string head = peer + " conn-1 ";
  ASSERT_TRUE(sent[0].starts_with(head)) << sent[0];
  auto m = wire::HedgeControl::Parse(sent[0].substr(head.size()));
  ASSERT_TRUE(m.has_value()) << sent[0];
  EXPECT_EQ(m->id, "clip-1");
  EXPECT_EQ(m->view, view);
  EXPECT_EQ(m->state, "committed");
  EXPECT_TRUE(m->nonce.empty()) << "a notice, not an answer: the sender takes it without a query";
  EXPECT_EQ(m->consumed, 0);

  // A session without the hedge channel is not told.
  {
    base::MutexLock l(plug->mu);
    plug->hedge_channel = false;
  }
  host->HedgeNotice(Fixture::kInstance, peer, "clip-2", view, "committed");
  EXPECT_EQ(plug->Controls().size(), 1u);
}

// The relay's step records reach the engine's log under their own event
// names, not as a message for the engine to name ("pipeline.failed").
TEST(EngineHostTest, RelayStepRecordsKeepTheirEventNames) {
  Fixture f;
  f.plug = std::make_shared<HedgePlugin>();
  ASSERT_TRUE(f.Load().has_value());
  auto host = NewEngineHost(f.host, &f.slot, nullptr);
  auto log = host->RelayLogger();
  ASSERT_TRUE(log);
  const std::vector<relayclient::LogAttr> attrs = {{"relay_step", "mailbox_poll"}, {"result", "succeeded"}};
  log->Log(relayclient::LogLevel::kDebug, relayclient::kLogReceive, attrs);
  log->Log(relayclient::LogLevel::kWarn, relayclient::kLogSend, attrs);
  base::MutexLock l(f.host.mu);
  EXPECT_EQ(f.host.named_logs,
            (std::vector<std::string>{"sync.relay_receive relay_step=mailbox_poll result=succeeded",
                                      "sync.relay_send relay_step=mailbox_poll result=succeeded"}));
  for (const auto& line : f.host.logs) EXPECT_EQ(line.find("relay_step="), std::string::npos) << line;
}

}  // namespace
}  // namespace kivo::engine::relay
