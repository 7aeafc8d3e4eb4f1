// The node's devices port over a real node whose device roster is a
// recording test double: what reaches the engine from the port, and the
// records and statuses that come back.
#include <gtest/gtest.h>

#include "app/service/internal/host/node.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
const runtime::Context kBg = runtime::Context::Background();

// Answers with fixed values, apart from `code`, which a test sets, and `last`, which keeps the
// latest binding request. Get refuses every id, and that refusal is what the unpair check below
// turns into a 404.
class Roster final : public engine::DeviceSlot {
 public:
  Result<std::vector<engine::Device>> ListLocked() override { return std::vector<engine::Device>{}; }
  Result<engine::Device> Get(std::string_view) override { return Fail(engine::NewErr(engine::kNotFound, "no such device")); }
  void AnnounceChanged(const std::vector<std::string>&) override {}
  PairingCode PairingCodeLocked(int64_t) override { return {}; }
  void StopPairingTimerLocked() override {}
  Result<engine::PairingCodeInfo> GetPairingCode(int64_t) override { return code; }
  Result<engine::DeviceBinding> UpdateBinding(const engine::UpdateBindingRequest& req) override {
    last = req;
    // The reply carries the asked id but a fixed revision of 9, so a 9 in the JSON shows that the
    // port hands on the engine's answer and not the caller's 8.
    return engine::DeviceBinding{.id = req.id, .instance_id = "builtin.nettrell", .sync = true, .revision = 9,
                                 .state = "online"};
  }
  engine::PairingCodeInfo code;
  std::optional<engine::UpdateBindingRequest> last;
};

struct PortFixture {
  PortFixture() {
    auto m = localconfig::Manager::Open(dir / "config.toml");
    if (!m) std::abort();
    cfg = std::move(*m);
    Options o;
    o.dir = dir.path();
    o.settings = cfg.get();
    o.custom_net = true;
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
    o.service_info = [in] { return in; };
    auto r = std::make_unique<Roster>();
    // Take the plain pointer before the move: ownership goes with the options into Open, so
    // `roster` may be used only while the node lives.
    roster = r.get();
    o.engine_seams.slots.devices = std::move(r);
    auto n = Node::Open(kBg, std::move(o));
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return;
    }
    node = std::move(*n);
    EXPECT_TRUE(node->Start(kBg));
  }
  ~PortFixture() {
    // `node` is null when Open failed, and then there is nothing to close.
    if (node) (void)node->Close(kBg);
  }
  // Members are destroyed in reverse order, so the node goes first, then the settings it points
  // to, then the directory both were opened on. Keep this order.
  TestDir dir;
  std::unique_ptr<localconfig::Manager> cfg;
  Roster* roster = nullptr;
  std::unique_ptr<Node> node;
};

TEST(NodeDevicesPort, CodesBindingsAndStatuses) {
  PortFixture f;
  ASSERT_TRUE(f.node);
  auto none = f.node->Code(kBg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->shown);
  // The second field is the expiry; the largest possible value keeps the code current whenever the
  // test runs.
  f.roster->code = {"123456", INT64_MAX, true};
  auto shown = f.node->Code(kBg);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->shown);
  EXPECT_EQ(shown->code.code, "123456");

  // The policy as the client sent it reaches the engine field by field;
  // the binding comes back in its JSON form.
  api::BindingEdit e{.revision = 8,
                     .enabled = std::nullopt,
                     .policy = nlohmann::json{{"text", "bidirectional"}, {"images", "send_only"}, {"files", "disabled"}}};
  // `enabled` is left unset here, so the policy alone has to count as a change.
  auto b = f.node->DevicesApi().SetBindingSync(kBg, "b1", e);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_TRUE(f.roster->last);
  EXPECT_EQ(f.roster->last->expected_revision, 8);
  ASSERT_TRUE(f.roster->last->policy);
  EXPECT_EQ(f.roster->last->policy->images, "send_only");
  EXPECT_EQ((*b)["id"], "b1");
  EXPECT_EQ((*b)["revision"], 9);
  EXPECT_EQ((*b)["sync_enabled"], true);

  // Engine refusals carry the status of their code.
  auto unknown = f.node->Unpair(kBg, "nobody");
  ASSERT_FALSE(unknown);
  auto ref = api::AsRefusal(unknown.error());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->status, 404);
  EXPECT_EQ(ref->reason, "not_found");
  // Only the revision is given. It says which state the caller saw, not what to change, so the
  // request is refused with 400.
  auto nothing = f.node->DevicesApi().UpdateChannel(kBg, "c1", {.revision = 1});
  ASSERT_FALSE(nothing);
  ref = api::AsRefusal(nothing.error());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->status, 400);
  EXPECT_EQ(ref->message, "nothing to change");

  // Every listed set must be offered, even though this roster overrides only a few calls. A
  // failure prints the number of the set.
  for (auto set : {server::OptionalSet::kPairVia, server::OptionalSet::kBindings, server::OptionalSet::kHeadlessBackend,
                   server::OptionalSet::kPairChannel, server::OptionalSet::kSyncBackends,
                   server::OptionalSet::kReceiveDiscarder, server::OptionalSet::kTransferBackend})
    EXPECT_TRUE(f.node->DevicesApi().Offers(set)) << static_cast<int>(set);
}

}  // namespace
}  // namespace kivo::host
