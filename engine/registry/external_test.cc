// External plug-ins loaded through the registry like built-in ones: the
// test plug-in executable runs in real processes as a processor, a guard
// that overruns its budget, an observer, an enricher and an
// external-channel sync backend.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/registry/process_plugin.h"
#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::engine::registry {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

const std::string& Digest() {
  static const std::string d = [] {
    std::ifstream f(KIVO_TEST_PLUGIN, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return cryptoutil::Sha256Hex(data);
  }();
  return d;
}

PluginInstance Process(plugin::Spec spec, std::string mode) {
  auto pr = std::make_shared<PluginProcess>();
  pr->path = KIVO_TEST_PLUGIN;
  pr->sha256 = Digest();
  pr->args = {std::move(mode)};
  pr->spec = std::move(spec);
  PluginInstance i;
  i.process = pr;
  return i;
}

class Text final : public ContentObject {
 public:
  explicit Text(std::string s) {
    ContentPart p;
    p.id = "p";
    p.kind = std::string(kPartRepresentation);
    p.mime = "text/plain";
    p.size = static_cast<int64_t>(s.size());
    p.data = std::make_shared<const std::string>(s.begin(), s.end());
    parts_.push_back(std::move(p));
  }
  const std::optional<sourceapp::Application>& SourceApplication() const override { return app_; }
  const std::vector<ContentPart>& Parts() const override { return parts_; }
  void Unref() override {}

 private:
  std::optional<sourceapp::Application> app_;
  std::vector<ContentPart> parts_;
};

struct Notes {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> got GUARDED_BY(mu);
  bool WaitFor(const std::string& want) {
    base::MutexLock l(mu);
    auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (std::find(got.begin(), got.end(), want) != got.end()) return true;
      if (!cv.WaitUntil(mu, until)) return false;
    }
  }
};

TEST(External, ProcessorsObserversEnrichersAndBackendsLoadLikeBuiltIns) {
  fsutil::testing::TestDir dir;
  auto notes = std::make_shared<Notes>();
  Deps d;
  d.data_dir = dir.path();
  d.plugin_notify = [notes](std::string_view id, std::string_view text) {
    base::MutexLock l(notes->mu);
    notes->got.push_back(std::string(id) + ": " + std::string(text));
    notes->cv.SignalAll();
  };
  std::vector<store::BackendInstance> bound;
  d.bind_backend_instances = [&](const std::vector<store::BackendInstance>& recs) {
    bound.insert(bound.end(), recs.begin(), recs.end());
    return Ok();
  };
  Registry reg(d);

  auto backend = testing::SpecOf("acme.channel", {"sync_backend"});
  backend.transport_kind = "peer_sessions";
  backend.external_channels = true;
  std::vector<PluginInstance> insts = {
      Process(testing::SpecOf("acme.guard", {"processor"}, "guard"), "slow-process"),
      Process(testing::SpecOf("acme.tagger", {"processor"}), "ok"),
      Process(testing::SpecOf("acme.watch", {"observer"}), "ok"),
      Process(testing::SpecOf("acme.enrich", {"enricher"}), "ok"),
      Process(backend, "ok"),
  };
  insts[3].process->spec.enricher = plugin::EnricherSpec{};
  insts[3].process->spec.enricher->accepts = {"text"};
  insts[3].process->spec.enricher->triggers = {"on_commit"};
  insts[3].process->spec.enricher->annotations = {"demo.v1"};
  auto st = reg.Load(Context::Background(), insts);
  ASSERT_TRUE(st) << st.error().Text();

  auto procs = reg.Processors();
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0]->id, "acme.guard");  // guards first
  EXPECT_EQ(reg.ObserverIDs(), (std::vector<std::string>{"acme.watch"}));
  EXPECT_EQ(reg.EnricherIDs(), (std::vector<std::string>{"acme.enrich"}));
  auto backends = reg.SyncBackends();
  ASSERT_EQ(backends.size(), 1u);
  EXPECT_NE(dynamic_cast<plugin::SyncBackend*>(backends[0].plugin.get()), nullptr);
  EXPECT_EQ(bound.size(), 1u);

  // The guard overruns its 200 ms budget: it costs the clip its budget, no
  // more, and its time-out blocks sync. The tagger's patch applies.
  Text content("hello");
  auto t0 = std::chrono::steady_clock::now();
  auto out = reg.ProcessContent(Context::Background(), "clipboard.captured", &content,
                                PipelineOrigin{"local_system", "", ""});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(out->blocked);
  EXPECT_FALSE(out->policy.sync);
  EXPECT_EQ(out->policy.tags, (std::vector<std::string>{"len-5", "seen"}));

  reg.NotifyItems("clipboard.updated", {"h1"});
  EXPECT_TRUE(notes->WaitFor("acme.watch: event clipboard.updated h1"));

  reg.Close(Context::Background());
}

// A peer transport goes to the peer sync backend; without one the load
// fails honestly instead of starting it without its host side.
TEST(External, PeerTransportIsUnsupported) {
  fsutil::testing::TestDir dir;
  Deps d;
  d.data_dir = dir.path();
  d.bind_backend_instances = [](const std::vector<store::BackendInstance>&) { return Ok(); };
  Registry reg(d);
  auto peer = testing::SpecOf("acme.peer", {"sync_backend"});
  peer.transport_kind = "peer_sessions";
  auto st = reg.Load(Context::Background(), {Process(peer, "ok")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unsupported: the peer sync backend is not installed");
  EXPECT_TRUE(reg.SyncBackends().empty());
  reg.Close(Context::Background());
}

}  // namespace
}  // namespace kivo::engine::registry
