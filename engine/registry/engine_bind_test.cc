// The registry's hooks once the engine binds it: diagnostics, plug-in
// notices and cue matches reach the engine's options; whether the engine
// runs or is suspended is read from the engine; live changes publish their
// change events through the engine's event hub; sync backends bind through
// the engine's database; and action runs go to the engine's road.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/registry/process_plugin.h"
#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::engine::registry {
namespace {

using runtime::Context;

const std::string& Digest() {
  static const std::string d = [] {
    std::ifstream f(KIVO_TEST_PLUGIN, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return cryptoutil::Sha256Hex(data);
  }();
  return d;
}

PluginInstance Process(plugin::Spec spec) {
  auto pr = std::make_shared<PluginProcess>();
  pr->path = KIVO_TEST_PLUGIN;
  pr->sha256 = Digest();
  pr->args = {"ok"};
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

plugin::ActionSpec CueAction() {
  plugin::ActionSpec a;
  a.id = "look";
  a.title = "Look";
  a.accepts = {"text"};
  a.placements = {"cue"};
  a.post_actions = {"none"};
  a.cue = plugin::ActionCueSpec{};
  a.cue->origins = {"local_system"};
  a.cue->match = plugin::ActionCueMatch{};
  a.cue->match->required_tags = {"seen"};
  return a;
}

// An object-store backend of external channels (the test plug-in).
plugin::Spec ChannelSpec() {
  auto channel = testing::SpecOf("acme.channel", {"sync_backend"});
  channel.transport_kind = "object_store";
  channel.external_channels = true;
  return channel;
}

struct Outlets {
  base::Mutex mu;
  std::vector<std::string> diagnostics GUARDED_BY(mu), notices GUARDED_BY(mu), cues GUARDED_BY(mu);
  bool cue_on = true;
};

TEST(EngineBind, HooksReachTheEngine) {
  fsutil::testing::TestDir dir;
  auto out = std::make_shared<Outlets>();
  Options o;
  o.data_dir = dir / "data";
  o.diagnostics = [out](const Context&, const DiagnosticRecord& r) {
    base::MutexLock l(out->mu);
    out->diagnostics.push_back(r.stage + ":" + r.result);
  };
  o.plugin_notify = [out](std::string_view id, std::string_view text) {
    base::MutexLock l(out->mu);
    out->notices.push_back(std::string(id) + ": " + std::string(text));
  };
  o.cue_enabled = [out] {
    base::MutexLock l(out->mu);
    return out->cue_on;
  };
  o.on_cue_match = [out](const CueMatch& m) {
    base::MutexLock l(out->mu);
    out->cues.push_back(m.history_id + ":" + (m.actions.empty() ? std::string("-") : m.actions[0].key));
  };
  auto tagger = std::make_shared<testing::FakeProcessor>(
      testing::SpecOf("acme.tag", {"processor"}),
      [](const Context&, plugin::ProcessContext& pc) { return pc.AddTag("seen"); });
  auto spec = testing::SpecOf("acme.act", {"action"});
  spec.actions = {CueAction()};
  auto actor = std::make_shared<testing::FakeActor>(spec);
  // A sync backend binds its instance record through the engine's database.
  o.plugins = {testing::InstanceOf(tagger), testing::InstanceOf(actor), Process(ChannelSpec())};

  NewSeams seams;
  Deps deps;
  deps.data_dir = o.data_dir;
  auto slot = NewPluginSlot(deps);
  Registry& reg = *slot;
  seams.slots.plugins = std::move(slot);
  // Loading fails "cannot bind backend configuration" unless the backend's
  // record reaches the database.
  auto made = Engine::New(Context::Background(), o, std::move(seams));
  ASSERT_TRUE(made) << made.error().Text();
  Engine& e = **made;
  EXPECT_EQ(reg.SyncBackends().size(), 1u);

  // Not running yet, then running, then suspended.
  EXPECT_EQ(reg.EnrichHistory("h1", "", false).error().code(), kInvalidState);
  ASSERT_TRUE(e.Start(Context::Background()));
  EXPECT_EQ(reg.EnrichHistory("h1", "", false).error().code(), kUnavailable) << "no content port here";
  ASSERT_TRUE(e.SetRuntimeState(Context::Background(), kRuntimeSuspended));
  EXPECT_EQ(reg.EnrichHistory("h1", "", false).error().code(), kSuspended);
  ASSERT_TRUE(e.SetRuntimeState(Context::Background(), kRuntimeActive));

  // Diagnostics of a pipeline run; a plug-in's notice; cue matches.
  Text clip("hello");
  auto processed = reg.ProcessContent(Context::Background(), "clipboard.captured", &clip,
                                      PipelineOrigin{"local_system", "", ""});
  ASSERT_TRUE(processed) << processed.error().Text();
  tagger->host()->Notify(Context::Background(), "ready");
  reg.PublishCue("h1", *processed);
  {
    base::MutexLock l(out->mu);
    out->cue_on = false;
  }
  reg.PublishCue("h2", *processed);
  {
    base::MutexLock l(out->mu);
    EXPECT_EQ(out->diagnostics, (std::vector<std::string>{"process:succeeded"}));
    EXPECT_EQ(out->notices, (std::vector<std::string>{"acme.tag: ready"}));
    EXPECT_EQ(out->cues, (std::vector<std::string>{"h1:acme.act/look"}));
  }

  // Action runs are the road's submissions: this engine has no road.
  auto run = e.RunAction(Context::Background(), RunActionRequest{false, "r1", "acme.act/look", "h1"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "unavailable: the clipboard road is not installed");

  // A live stop publishes its change events through the engine's hub.
  auto sub = e.SubscribeEvents(Context::Background());
  ASSERT_TRUE(sub);
  auto stopped = e.StopExternalPlugin(Context::Background(), "acme.channel", [] { return Ok(); });
  ASSERT_TRUE(stopped) << stopped.error().Text();
  std::vector<std::string> kinds;
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto ev = (*sub)->Next(ctx);
    cancel();
    ASSERT_TRUE(ev) << ev.error().Text();
    kinds.push_back(ev->kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"settings", "capabilities", "devices"}));
  ASSERT_TRUE(e.Close(Context::Background()));
}

// A channel backend started or stopped while the engine runs brings its
// sync policy into the engine's settings or takes it out, one settings
// revision each; the settings read afterwards can be written back.
TEST(EngineBind, LiveChannelBackendsCarryTheirPolicyIntoTheSettings) {
  fsutil::testing::TestDir dir;
  Options o;
  o.data_dir = dir / "data";
  NewSeams seams;
  Deps deps;
  deps.data_dir = o.data_dir;
  seams.slots.plugins = NewPluginSlot(deps);
  auto made = Engine::New(Context::Background(), o, std::move(seams));
  ASSERT_TRUE(made) << made.error().Text();
  Engine& e = **made;
  ASSERT_TRUE(e.Start(Context::Background()));
  auto settings = [&] {
    auto st = e.GetState(Context::Background());
    EXPECT_TRUE(st) << st.error().Text();
    return st ? st->settings : SettingsState{};
  };
  const SettingsState before = settings();
  EXPECT_FALSE(before.value.backend_policies.contains("acme.channel"));

  const BackendSyncPolicy policy{.text = true, .images = false, .files = false, .auto_file_max_bytes = 7};
  auto started = e.StartExternalPlugin(Context::Background(), policy, [] { return Ok(); }, Process(ChannelSpec()));
  ASSERT_TRUE(started) << started.error().Text();
  const SettingsState running = settings();
  EXPECT_EQ(running.revision, before.revision + 1);
  ASSERT_TRUE(running.value.backend_policies.contains("acme.channel"));
  EXPECT_EQ(running.value.backend_policies.at("acme.channel"), policy);
  EXPECT_EQ(e.policyOf("acme.channel"), (EffectivePolicy{.text = true, .images = false, .files = false,
                                                          .auto_file_max_bytes = 7}));
  EXPECT_EQ(e.backendIDs(), (std::vector<std::string>{"acme.channel"}));

  // The host writes the settings it read back with one change: the live
  // backend is a known backend now, and its policy can be changed.
  UpdateSettingsRequest req;
  req.expected_revision = running.revision;
  req.value = running.value;
  req.value.backend_policies["acme.channel"].images = true;
  auto updated = e.UpdateSettings(Context::Background(), req);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_TRUE(updated->value.backend_policies.at("acme.channel").images);

  auto stopped = e.StopExternalPlugin(Context::Background(), "acme.channel", [] { return Ok(); });
  ASSERT_TRUE(stopped) << stopped.error().Text();
  const SettingsState after = settings();
  EXPECT_EQ(after.revision, updated->revision + 1);
  EXPECT_FALSE(after.value.backend_policies.contains("acme.channel"));
  EXPECT_TRUE(e.backendIDs().empty());
  // A policy for a backend that is gone is refused again.
  req.expected_revision = after.revision;
  auto refused = e.UpdateSettings(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid_argument: backend_policies: unknown sync backend");
  ASSERT_TRUE(e.Close(Context::Background()));
}

// A peer-session plug-in is handed to the engine's peer sync backend; the
// engine has none yet, and its least form refuses, failing the load.
TEST(EngineBind, PeerTransportsGoToThePeerSyncBackend) {
  fsutil::testing::TestDir dir;
  Options o;
  o.data_dir = dir / "data";
  auto peer = testing::SpecOf("acme.peer", {"sync_backend"});
  peer.transport_kind = "peer_sessions";
  o.plugins = {Process(peer)};
  NewSeams seams;
  Deps deps;
  deps.data_dir = o.data_dir;
  seams.slots.plugins = NewPluginSlot(deps);
  auto made = Engine::New(Context::Background(), o, std::move(seams));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "unsupported: the peer sync backend is not installed");
}

}  // namespace
}  // namespace kivo::engine::registry
