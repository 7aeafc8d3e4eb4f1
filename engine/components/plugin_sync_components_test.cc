// A sync-backend plug-in that is not the peer transport, loaded by the real
// registry: dispatch hands it every automatic send through the plug-in
// backend, it reads the parts it was offered, and its registrations and
// reports reach the send's operation.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/observe_testutil_test.h"
#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/registry/plugin_ref.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/wire/stream.h"
#include "plugin/plugin.h"

namespace kivo::engine::components {
namespace {

// Runs an engine over a temporary data directory with the slots that FillRealSlots makes, and
// gives it an in-memory backend that keeps the text of each submission. The test copies one text,
// then waits first for the backend to hold it and next for the engine's operation list to show the
// outcome. The test polls what Submit writes, so the two share the received list under the store's
// mutex.
runtime::Context Bg() { return runtime::Context::Background(); }

// An object store: registers one repository per submission, reads every
// part, reports it sent.
class Store final : public plugin::SyncBackend {
 public:
  Status Close(const plugin::Context&) override { return Ok(); }
  Status Init(const plugin::Context&, plugin::Host&, const plugin::Config&) override { return Ok(); }
  plugin::Spec GetSpec() const override {
    plugin::Spec s;
    s.id = "acme.store";
    s.version = "1.0.0";
    s.api_version = 1;
    s.capabilities = {"sync_backend"};
    // PluginBackendsOf passes over backends of kind "peer_sessions" without external channels, so
    // a different kind is needed for sends to arrive here.
    s.transport_kind = "object_store";
    return s;
  }
  Status Start(const plugin::Context&) override { return Ok(); }
  Result<bool> Submit(const plugin::Context& ctx, const plugin::SyncView& view,
                      std::shared_ptr<plugin::SyncHost> host) override {
    std::string text;
    for (const auto& p : view.parts) {
      auto r = p.open(ctx);
      if (!r) return Fail(r.error());
      uint8_t buf[64];
      // A part may be longer than the buffer, so reads repeat until one returns no count. The
      // test's 17 bytes fit in a single 64-byte read.
      for (;;) {
        auto n = (*r)->Read(buf);
        if (!n) break;
        text.append(reinterpret_cast<const char*>(buf), *n);
      }
    }
    // The name registered here is the one reported next, and it forms the end of the target key
    // the test expects, "acme.store/repository/repo-1".
    if (auto s = host->Register({"repo-1"}); !s) return Fail(s.error());
    host->Report("repo-1", "sent", std::nullopt);
    // Locked only for the append, so the polling test never waits on part reads or host calls.
    base::MutexLock l(mu);
    received.push_back(text);
    return true;
  }
  base::Mutex mu;
  std::vector<std::string> received GUARDED_BY(mu);
};

TEST(PluginSyncComponents, AutomaticSendsReachARegistryBackend) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  auto store = std::make_shared<Store>();
  Options o;
  o.data_dir = dir / "data";
  o.audit = AuditOptions{};
  o.audit->disabled = true;
  o.host_capabilities.observe = "available";
  PluginInstance inst;
  inst.plugin = WrapPlugin(store);
  o.plugins = {inst};
  NewSeams seams;
  RealSlotOptions so;
  // With an empty directory here FillPlugins makes no registry, and the road gets no plug-in
  // backends.
  so.data_dir = o.data_dir;
  FillRealSlots(seams, clock, so);
  // Taken before the seams are moved into the engine, which then owns the slot; the pointer is
  // good only while the engine lives.
  auto* slot = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
  ASSERT_NE(slot, nullptr);
  seams.clock = &clock;
  auto made = Engine::New(Bg(), o, std::move(seams));
  ASSERT_TRUE(made) << made.error().Text();
  auto e = std::move(*made);
  ASSERT_TRUE(e->Start(Bg()));

  auto backends = e->ListSyncBackends(Bg());
  ASSERT_TRUE(backends);
  ASSERT_EQ(backends->size(), 1u);
  EXPECT_EQ((*backends)[0].id, "acme.store");
  EXPECT_EQ((*backends)[0].transport_kind, "object_store");

  const std::string text = "sent to the store";
  wire::MemoryReader rd{std::string_view(text)};
  content::ContentInput in;
  content::RepresentationInput rep;
  rep.MIME = "text/plain";
  rep.Size = static_cast<int64_t>(text.size());
  rep.Reader = &rd;
  in.Representations.push_back(rep);
  auto observed = testing::ObserveCopy(*e, *slot, in);
  ASSERT_TRUE(observed) << observed.error().Text();

  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        base::MutexLock l(store->mu);
        return !store->received.empty();
      },
      std::chrono::seconds(10)));
  {
    base::MutexLock l(store->mu);
    // Comparing the whole list also catches a second submission that has already arrived.
    EXPECT_EQ(store->received, std::vector<std::string>{text});
  }
  // The registered repository shows on the send's operation as sent.
  std::vector<Operation> sends;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto ops = e->ListOperations(Bg());
        // Each poll starts afresh, so matches come from the latest listing only.
        sends.clear();
        if (ops)
          for (const auto& op : *ops)
            if (op.kind == "send" && op.targets && !op.targets->empty() && op.targets->front().state == "sent")
              sends.push_back(op);
        return !sends.empty();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(sends[0].targets->front().key, "acme.store/repository/repo-1");
  ASSERT_TRUE(e->Close(Bg()));
}

}  // namespace
}  // namespace kivo::engine::components
