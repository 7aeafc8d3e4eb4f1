#include "internal/plugins/nettrell/engine_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/rpc/errors.h"

namespace kivo::plugins::nettrell {
namespace {

using runtime::Context;

// An authority that records which of its calls the adapter made.
class PlainAuthority : public plugin::PeerAuthority {
 public:
  Result<rpc::PeerDecision> CheckPeer(const Context&, const rpc::CheckPeer& req) override {
    calls.push_back("CheckPeer " + req.connection_id);
    if (refuse) return Fail(rpc::RpcError("unavailable"));
    return rpc::PeerDecision{.peer_id = "p", .decision = "allow"};
  }
  Result<rpc::IdentityHelloResult> IdentityHello(const Context&, const rpc::IdentityHello& req) override {
    calls.push_back("IdentityHello " + req.connection_id);
    return rpc::IdentityHelloResult{};
  }
  Result<rpc::IdentityProveResult> IdentityProve(const Context&, const rpc::IdentityProve& req) override {
    calls.push_back("IdentityProve " + req.connection_id);
    return rpc::IdentityProveResult{};
  }
  Status Introduce(const Context&, const rpc::Introduce&) override {
    calls.push_back("Introduce");
    return Ok();
  }
  Status PeerEvent(const Context&, const rpc::PeerEvent& ev) override {
    calls.push_back("PeerEvent " + ev.state);
    return Ok();
  }
  std::vector<std::string> calls;
  bool refuse = false;
};

class EngineAuthority final : public PlainAuthority,
                              public plugin::PeerRuntimeAuthority,
                              public plugin::PeerHandshakeTracker {
 public:
  Result<plugin::PeerDecisionWithRuntime> CheckPeerWithRuntime(const Context&, const rpc::CheckPeer& req) override {
    calls.push_back("CheckPeerWithRuntime " + req.connection_id);
    if (refuse) return Fail(rpc::RpcError("unavailable"));
    return plugin::PeerDecisionWithRuntime{rpc::PeerDecision{.peer_id = "p", .decision = "allow"}, 7};
  }
  Result<rpc::IdentityHelloResult> IdentityHelloWithRuntime(const Context&, const rpc::IdentityHello& req) override {
    calls.push_back("IdentityHelloWithRuntime " + req.connection_id);
    return rpc::IdentityHelloResult{};
  }
  void HandshakeEnded(const std::string& conn) override { calls.push_back("HandshakeEnded " + conn); }
};

// One handshake's calls and a session's events through the adapter.
std::vector<std::string> Drive(const std::shared_ptr<PlainAuthority>& a, uint64_t* generation) {
  AuthorityPort port(a);
  const Context ctx = Context::Background();
  EXPECT_TRUE(port.IdentityHello(ctx, rpc::IdentityHello{.connection_id = "c1"}));
  EXPECT_TRUE(port.IdentityProve(ctx, rpc::IdentityProve{.connection_id = "c1"}));
  rpc::CheckPeer check;
  check.connection_id = "c1";
  auto d = port.CheckPeer(ctx, check);
  EXPECT_TRUE(d);
  if (d) {
    EXPECT_EQ(d->decision.decision, "allow");
    *generation = d->runtime_generation;
  }
  port.HandshakeEnded("c1");
  EXPECT_TRUE(port.PeerEvent(ctx, rpc::PeerEvent{.connection_id = "c1", .state = "connected"}));
  EXPECT_TRUE(port.Introduce(ctx, rpc::Introduce{}));
  a->refuse = true;
  auto refused = port.CheckPeer(ctx, check);
  EXPECT_FALSE(refused);
  if (!refused) return a->calls;
  EXPECT_EQ(rpc::CodeOf(refused.error()), "unavailable");
  return a->calls;
}

TEST(AuthorityPort, UsesTheRuntimeFormsAndTheTrackerWhenTheAuthorityOffersThem) {
  struct Case {
    const char* what;
    std::shared_ptr<PlainAuthority> authority;
    std::vector<std::string> calls;
    uint64_t generation;
  } cases[] = {
      {"the engine's authority", std::make_shared<EngineAuthority>(),
       {"IdentityHelloWithRuntime c1", "IdentityProve c1", "CheckPeerWithRuntime c1", "HandshakeEnded c1",
        "PeerEvent connected", "Introduce", "CheckPeerWithRuntime c1"},
       7},
      {"a plain authority", std::make_shared<PlainAuthority>(),
       {"IdentityHello c1", "IdentityProve c1", "CheckPeer c1", "PeerEvent connected", "Introduce", "CheckPeer c1"},
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t generation = 99;
    EXPECT_EQ(Drive(c.authority, &generation), c.calls);
    EXPECT_EQ(generation, c.generation);
  }
}

}  // namespace
}  // namespace kivo::plugins::nettrell
