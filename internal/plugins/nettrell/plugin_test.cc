#include "internal/plugins/nettrell/plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/session/fixture_testutil_test.h"
#include "internal/session/observability.h"
#include "plugin/rpc/errors.h"

namespace kivo::plugins::nettrell {
namespace {

class NullHost : public plugin::Host {
 public:
  void Notify(const Context&, const std::string&) override {}
};

TEST(Plugin, DeclaresItselfAsThePeerSessionBackend) {
  Plugin p({});
  auto s = p.GetSpec();
  EXPECT_EQ(s.id, "builtin.nettrell");
  EXPECT_EQ(s.version, "1");
  EXPECT_EQ(s.api_version, 1);
  EXPECT_EQ(s.capabilities, std::vector<std::string>{"sync_backend"});
  EXPECT_EQ(s.transport_kind, "peer_sessions");
  EXPECT_TRUE(s.settings_sha256.empty());
  EXPECT_TRUE(s.actions.empty());
  EXPECT_FALSE(s.enricher);
  EXPECT_FALSE(s.external_channels);
  EXPECT_FALSE(s.remote_revocation);
  EXPECT_TRUE(p.SupportsPeerRuntimeGeneration());
  EXPECT_TRUE(p.SupportsSendSequence());
}

TEST(Plugin, BeforeInitTheLinkOperationsAnswerTheirLeastForms) {
  Plugin p({});
  auto [records, more] = p.Collect(3);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(more);
  EXPECT_TRUE(p.LinkSnapshots().empty());
  EXPECT_EQ(rpc::CodeOf(p.ProbePeers(Context::Background(), {}).error()), "unavailable");
  EXPECT_EQ(rpc::CodeOf(p.CheckSendSession(Context::Background(), "x", "y").error()), "unavailable");
  p.ExpectStop();
  p.WakePeer("x");
  EXPECT_TRUE(p.Close(Context::Background()));
}

TEST(Plugin, AReadyTransportIsUsedAndNeverClosedUnlessStarted) {
  runtime::FakeClock clock;
  session::testing::LoopNet net(clock);
  session::testing::LoopTransport tr(net, "loop-host");
  Plugin p({}, &tr);
  NullHost host;
  ASSERT_TRUE(p.Init(Context::Background(), host, plugin::Config::object()));
  rpc::Bind bind;
  bind.self_id = "me";
  ASSERT_TRUE(p.Bind(Context::Background(), bind));
  EXPECT_EQ(rpc::CodeOf(p.Bind(Context::Background(), bind).error()), "conflict");
  EXPECT_TRUE(p.Close(Context::Background()));
  EXPECT_EQ(tr.starts.load(), 0);
  EXPECT_EQ(tr.closes.load(), 0);
}

TEST(Plugin, UnusableCredentialsFailInitAndAreRecorded) {
  char tmpl[] = "/tmp/nettrell-plugin-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream f(dir + "/nettrell.json");
    f << "{}";
  }
  ASSERT_EQ(chmod((dir + "/nettrell.json").c_str(), 0644), 0);
  session::testing::RecordingObserver obs;
  Plugin p({});
  p.SetDir(dir);
  p.Observe(&obs);
  NullHost host;
  auto st = p.Init(Context::Background(), host, plugin::Config::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(rpc::CodeOf(st.error()), "bad_credentials");
  EXPECT_TRUE(obs.Saw("network_start", "failed", "unusable_credentials"));
  auto m = obs.Metrics("connection");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(syncdiag::Valid(m[0]));
  EXPECT_TRUE(p.LinkSnapshots().empty());  // still without a Backend
  std::remove((dir + "/nettrell.json").c_str());
  rmdir(dir.c_str());
}

TEST(NetError, MapsOverlayFailuresToTheSessionReasons) {
  struct Case {
    Error err;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {Error::New("i/o timeout"), "timeout"},
      {Error::New("use of closed network connection"), "io_failure"},
      {Error::New("connection reset by peer"), "io_failure"},
      {Error::Of(ntlnet::kErrInvalidPeerAddress), "invalid_address"},
      {Error::Of(runtime::kCanceled), "cancellation"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::Reason(NetError(c.err)), c.reason) << c.err.Text();
}

}  // namespace
}  // namespace kivo::plugins::nettrell
