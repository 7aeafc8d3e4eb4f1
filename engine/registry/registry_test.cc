// Loading, registration, clean-up, notices, restart, Lua instances and
// sync-backend starts, with in-process plug-ins and the test plug-in
// executable.
#include "engine/registry/registry.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/registry/test_fakes.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/pluginproc/proxy.h"
#include "internal/runtime/signal.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::registry {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using testing::CallLog;
using testing::Fake;
using testing::FakeObserver;
using testing::FakeProcessor;
using testing::InstanceOf;
using testing::SpecOf;

// Gives an empty string for success and the error's text otherwise, so one string comparison
// checks both outcomes. The error is read only on failure. The expected strings below have the
// form "code: message".
std::string Text(const Status& s) { return s ? "" : s.error().Text(); }

// Pairs the recording lifecycle fake with the sync backend interface, so a registry can
// initialise, start and close it like other fakes. Submit ignores its arguments and answers false.
class FakeSync : public Fake, public plugin::SyncBackend {
 public:
  using Fake::Fake;
  Result<bool> Submit(const Context&, const plugin::SyncView&, std::shared_ptr<plugin::SyncHost>) override {
    return false;
  }
};

// Builds on SpecOf with the one capability that makes the registry treat a plug-in as a sync
// backend, plus a transport kind. Callers change further fields, such as external_channels, on the
// returned copy.
plugin::Spec SyncSpec(std::string id) {
  auto s = SpecOf(std::move(id), {"sync_backend"});
  s.transport_kind = "object_store";
  return s;
}

// Holds what a registry needs around it and records what the registry reports back. The callbacks
// made by deps() capture this fixture and the clock is passed by address, so declare the fixture
// before its Registry and do not move it afterwards.
struct Fixture {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  std::vector<std::pair<std::string, std::string>> notices;
  // One entry for each bind call that was accepted, holding the records of that call. A refused
  // call leaves no entry, so the size counts successful bindings.
  std::vector<std::vector<store::BackendInstance>> bound;
  // While set, makes bind calls fail with this error. The callback reads it at call time, so it
  // has to be set before Load to have an effect there.
  std::optional<Error> bind_error;
  Deps deps() {
    Deps d;
    d.data_dir = dir.path();
    d.instance_id = "eng";
    d.clock = &clock;
    // Copies both views into strings, because a string_view handed to the callback need not stay
    // valid once the call returns.
    d.plugin_notify = [this](std::string_view id, std::string_view text) {
      notices.emplace_back(std::string(id), std::string(text));
    };
    d.bind_backend_instances = [this](const std::vector<store::BackendInstance>& recs) -> Status {
      if (bind_error) return Fail(*bind_error);
      bound.push_back(recs);
      return Ok();
    };
    d.observer_close_wait = 2s;
    return d;
  }
};

// Three orders are checked from one list a, b, c, d. The pipeline puts the guards first and keeps
// list order within each group, giving b, d, a, c. Start order stays the list order, and closing
// is the reverse of starting, not of the pipeline.
TEST(Registry, GuardsRunFirstAndInstancesTakeTheirSpecID) {
  Fixture fx;
  Registry reg(fx.deps());
  auto log = std::make_shared<CallLog>();
  std::vector<PluginInstance> list = {
      InstanceOf(std::make_shared<FakeProcessor>(SpecOf("acme.a", {"processor"}, "annotate"), nullptr, log)),
      InstanceOf(std::make_shared<FakeProcessor>(SpecOf("acme.b", {"processor"}, "guard"), nullptr, log)),
      InstanceOf(std::make_shared<FakeProcessor>(SpecOf("acme.c", {"processor"}), nullptr, log)),
      InstanceOf(std::make_shared<FakeProcessor>(SpecOf("acme.d", {"processor"}, "guard"), nullptr, log)),
  };
  ASSERT_TRUE(reg.Load(Context::Background(), list));
  std::vector<std::string> order;
  for (const auto& p : reg.Processors()) order.push_back(p->id);
  EXPECT_EQ(order, (std::vector<std::string>{"acme.b", "acme.d", "acme.a", "acme.c"}));
  EXPECT_EQ(reg.StartedIDs(), (std::vector<std::string>{"acme.a", "acme.b", "acme.c", "acme.d"}));
  reg.Close(Context::Background());
  auto calls = log->Get();
  // The shared log also holds earlier lifecycle calls, so only its last four entries, the closes,
  // are compared.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"close:acme.d", "close:acme.c", "close:acme.b", "close:acme.a"}));
}

// Of the three guards only acme.g2 names "continue", and only it ends up with block_sync false.
// acme.ann shows that a processor which is not a guard does not block sync under the same default.
TEST(Registry, GuardProcessorsBlockSyncUnlessTheInstanceSaysContinue) {
  Fixture fx;
  Registry reg(fx.deps());
  auto guard = [](std::string id, std::string on_error) {
    auto i = InstanceOf(std::make_shared<FakeProcessor>(SpecOf(id, {"processor"}, "guard"), nullptr));
    i.on_error = on_error;
    return i;
  };
  auto annotate = InstanceOf(std::make_shared<FakeProcessor>(SpecOf("acme.ann", {"processor"}), nullptr));
  ASSERT_TRUE(reg.Load(Context::Background(), {guard("acme.g1", ""), guard("acme.g2", "continue"),
                                               guard("acme.g3", "block_sync"), annotate}));
  // Keyed by id so that the check does not depend on where each processor sits in the pipeline.
  std::map<std::string, bool> blocks;
  for (const auto& p : reg.Processors()) blocks[p->id] = p->block_sync;
  EXPECT_TRUE(blocks["acme.g1"]);
  EXPECT_FALSE(blocks["acme.g2"]);
  EXPECT_TRUE(blocks["acme.g3"]);
  EXPECT_FALSE(blocks["acme.ann"]);
}

TEST(Registry, RefusedInstances) {
  // Each case builds its instance through a function, so plug-in objects are made fresh for that
  // run and are loaded into a registry of their own.
  struct Case {
    const char* name;
    std::function<PluginInstance()> make;
    std::string want;
  } cases[] = {
      {"both plug-in and process",
       [] {
         auto i = InstanceOf(std::make_shared<Fake>(SpecOf("acme.x")));
         i.process = std::make_shared<PluginProcess>();
         return i;
       },
       "invalid_argument: set Plugin or Process, not both"},
      {"nil plugin", [] { return PluginInstance{}; }, "invalid_argument: nil plugin"},
      {"unknown on_error",
       [] {
         auto i = InstanceOf(std::make_shared<Fake>(SpecOf("acme.x")));
         i.on_error = "ignore";
         return i;
       },
       "invalid_argument: unknown on_error policy"},
      {"distinct in-process id",
       [] {
         auto i = InstanceOf(std::make_shared<Fake>(SpecOf("acme.x")));
         // In-process plug-ins take their id from their spec. A different instance id is refused,
         // and the message names the instance id, acme.other, rather than acme.x.
         i.id = "acme.other";
         return i;
       },
       "invalid_argument: plugin \"acme.other\": distinct instances require an external Go sync backend"},
      {"disabled with a bad spec",
       [] {
         auto s = SpecOf("acme.x");
         s.api_version = 7;
         auto i = InstanceOf(std::make_shared<Fake>(s));
         // Being disabled keeps a plug-in from starting but does not excuse its spec: validation
         // still runs and refuses API version 7.
         i.disabled = true;
         return i;
       },
       "invalid_argument: plugin \"acme.x\": unsupported API version"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    Registry reg(fx.deps());
    EXPECT_EQ(Text(reg.Load(Context::Background(), {c.make()})), c.want) << c.name;
  }
  // The duplicate case stands outside the table because the loop passes one instance per load. The
  // two fakes are separate objects, so it is the shared id that collides.
  Fixture fx;
  Registry reg(fx.deps());
  EXPECT_EQ(Text(reg.Load(Context::Background(), {InstanceOf(std::make_shared<Fake>(SpecOf("acme.x"))),
                                                   InstanceOf(std::make_shared<Fake>(SpecOf("acme.x")))})),
            "invalid_argument: plugin \"acme.x\": listed twice");
}

// Runs once with a failing Start and once with a failing Init in the third plug-in. In both runs
// Load must undo the two that had already started and return the third one's error with its id in
// front.
TEST(Registry, FailedLoadClosesWhatStartedLastFirst) {
  for (bool fail_init : {false, true}) {
    Fixture fx;
    Registry reg(fx.deps());
    auto log = std::make_shared<CallLog>();
    auto a = std::make_shared<Fake>(SpecOf("acme.a"), log);
    auto b = std::make_shared<FakeObserver>(SpecOf("acme.b", {"observer"}), nullptr, log);
    auto c = std::make_shared<Fake>(SpecOf("acme.c"), log);
    (fail_init ? c->fail_init : c->fail_start) = true;
    auto s = reg.Load(Context::Background(), {InstanceOf(a), InstanceOf(b), InstanceOf(c)});
    EXPECT_EQ(Text(s), std::string("invalid_argument: plugin \"acme.c\": ") + (fail_init ? "Init failed" : "Start failed"));
    std::vector<std::string> closes;
    // Drops the init and start entries from the log, leaving the closes in the order they
    // happened.
    for (const auto& call : log->Get())
      if (call.starts_with("close:")) closes.push_back(call);
    // A plug-in whose Init failed is not closed itself. Once Init has succeeded, a failing Start
    // does lead to a close, and it comes first: c, b, a instead of b, a.
    if (fail_init) EXPECT_EQ(closes, (std::vector<std::string>{"close:acme.b", "close:acme.a"}));
    else EXPECT_EQ(closes, (std::vector<std::string>{"close:acme.c", "close:acme.b", "close:acme.a"}));
    // acme.b is an observer that had started, so this shows that the rollback also takes it off
    // the observer list.
    EXPECT_TRUE(reg.ObserverIDs().empty());
    EXPECT_TRUE(reg.Processors().empty());
  }
}

// The empty log shows that neither Init nor Start was called. A restart then gets the same
// not_found answer as an unknown id would, not a separate answer for disabled plug-ins.
TEST(Registry, DisabledInstanceIsNeitherStartedNorFound) {
  Fixture fx;
  Registry reg(fx.deps());
  auto log = std::make_shared<CallLog>();
  auto i = InstanceOf(std::make_shared<Fake>(SpecOf("acme.x"), log));
  i.disabled = true;
  ASSERT_TRUE(reg.Load(Context::Background(), {i}));
  EXPECT_TRUE(log->Get().empty());
  EXPECT_EQ(Text(reg.RestartPlugin(Context::Background(), "acme.x")), "not_found: no such plugin");
}

// On the fake clock the notices come at 0 ms, 500 ms and 1000 ms. The second is dropped, not
// queued: two notices arrive in all, and the third is accepted one second after the first.
TEST(Registry, NoticesAreRateLimitedAndCut) {
  Fixture fx;
  Registry reg(fx.deps());
  auto f = std::make_shared<Fake>(SpecOf("acme.x"));
  ASSERT_TRUE(reg.Load(Context::Background(), {InstanceOf(f)}));
  plugin::Host& host = *f->host();
  host.Notify(Context::Background(), "one");
  fx.clock.Advance(500ms);
  host.Notify(Context::Background(), "two");
  fx.clock.Advance(500ms);
  // 300 bytes of two-byte characters: the cut at 256 falls on a boundary
  // only by luck, so one leading 'a' shifts it into a character.
  std::string long_text = "a";
  for (int i = 0; i < 150; ++i) long_text += "\xc3\xa9";
  host.Notify(Context::Background(), long_text);
  ASSERT_EQ(fx.notices.size(), 2u);
  EXPECT_EQ(fx.notices[0], std::make_pair(std::string("acme.x"), std::string("one")));
  EXPECT_LE(fx.notices[1].second.size(), 256u);
  // The text is 1 + 150 * 2 = 301 bytes. A cut at 256 would keep the first byte of a two-byte
  // character, so the cut moves back to 1 + 127 * 2 = 255 bytes and the result stays valid UTF-8.
  EXPECT_EQ(fx.notices[1].second.size(), 255u);
  EXPECT_TRUE(textutil::ValidUtf8(fx.notices[1].second));
}

// Returns the SHA-256 of the whole file in hex. Binary mode matters: newline translation on some
// platforms would change the bytes and so the digest.
std::string FileDigest(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return cryptoutil::Sha256Hex(data);
}

// Restart is refused for three separate reasons: the in-process plug-in by its kind, the external
// one because it is not unavailable, and after Close the same external one because the registry is
// closed. The closed answer then takes the place of the state answer.
TEST(Registry, RestartAnswersByKindAndState) {
  Fixture fx;
  Registry reg(fx.deps());
  auto proc = std::make_shared<PluginProcess>();
  proc->path = KIVO_TEST_PLUGIN;
  // The digest is computed from the executable on disk at test time, so it matches whatever the
  // current build produced.
  proc->sha256 = FileDigest(proc->path);
  proc->args = {"ok"};
  proc->spec = SpecOf("acme.ext");
  // An external instance sets process and leaves the plug-in pointer null. Setting both is
  // refused, as RefusedInstances checks.
  PluginInstance ext;
  ext.process = proc;
  ASSERT_TRUE(reg.Load(Context::Background(), {ext, InstanceOf(std::make_shared<Fake>(SpecOf("acme.inproc")))}));
  EXPECT_EQ(Text(reg.RestartPlugin(Context::Background(), "acme.inproc")),
            "unsupported: this plugin runs inside the host and cannot be restarted");
  EXPECT_EQ(Text(reg.RestartPlugin(Context::Background(), "acme.ext")), "invalid_state: the plugin is not unavailable");
  reg.Close(Context::Background());
  EXPECT_EQ(Text(reg.RestartPlugin(Context::Background(), "acme.ext")), "closed: the engine is closed");
}

// Describes a Lua plug-in from the outside. The id, version, API version and capability repeat
// what LuaTable writes into the script, so callers pass the same id to both. Here the API version
// is the string "1", while in the script it is the number 1.
LuaPluginSpec Lua(std::string id, std::string source, bool disabled = false) {
  LuaPluginSpec s;
  s.id = std::move(id);
  s.version = "1.0";
  s.api_version = "1";
  s.capabilities = {"processor"};
  s.source = std::move(source);
  s.disabled = disabled;
  return s;
}

// The source of a Lua processor `id` whose plug-in table has `fields`.
std::string LuaTable(const std::string& id, const std::string& fields) {
  // The id and fields are pasted in without escaping, so they must be valid Lua text and the id
  // must hold no quote. The comma after capabilities is already there, so fields starts directly
  // with its first entry.
  return "return {id = '" + id + "', version = '1.0', api_version = 1, capabilities = {'processor'},\n" + fields +
         "\n}";
}
std::string GoodLua(const std::string& id) { return LuaTable(id, "process = function(ctx) ctx:add_tag('lua') end"); }

TEST(Registry, LuaSourcesThatCannotLoad) {
  Fixture fx;
  Registry reg(fx.deps());
  // A disabled plug-in is never compiled, so its broken source is harmless;
  // a broken enabled one is reported unavailable and the rest still load.
  auto inst = reg.FromLua({Lua("acme.off", "this is not lua", true), Lua("acme.broken", "function ("),
                                Lua("acme.good", GoodLua("acme.good"))});
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_TRUE(reg.Load(Context::Background(), *inst));
  EXPECT_EQ(reg.StartedIDs(), (std::vector<std::string>{"acme.good"}));
  // The one entry is acme.broken. acme.off is in neither list: a disabled plug-in counts as
  // neither started nor unavailable.
  auto un = reg.Unavailable();
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un.begin()->second.Text(), "invalid_argument: Lua plugin acme.broken could not be loaded");

  // A script whose init or start fails is reported unavailable the same
  // way, instead of failing the whole load (and so the engine's open).
  Registry reg2(fx.deps());
  // Both scripts compile and fail later. The init raises an error, while the start loops for ever
  // and has to be stopped by the script limits; that difference shows up only in the error code.
  auto more = reg2.FromLua({Lua("acme.init", LuaTable("acme.init", "init = function() error('bad config') end")),
                            Lua("acme.start", LuaTable("acme.start", "start = function() while true do end end")),
                            Lua("acme.good", GoodLua("acme.good"))});
  ASSERT_TRUE(more);
  ASSERT_TRUE(reg2.Load(Context::Background(), *more));
  EXPECT_EQ(reg2.StartedIDs(), (std::vector<std::string>{"acme.good"}));
  std::map<std::string, std::string> why;
  for (const auto& [id, e] : reg2.Unavailable()) why[id] = e.Text();
  // The script's own text, "bad config", does not appear in the reason. The code tells the two
  // apart: invalid_argument for a raised error, resource_exhausted for a script that ran out of
  // its limits.
  EXPECT_EQ(why, (std::map<std::string, std::string>{
                     {"acme.init", "invalid_argument: Lua plugin acme.init could not be loaded"},
                     {"acme.start", "resource_exhausted: Lua plugin acme.start could not be loaded"}}));

  // Unlike a broken script, this is refused by FromLua itself and fails the whole call. The
  // capability in the spec is enough for that; the script still lists 'processor'.
  auto sync = Lua("acme.sync", GoodLua("acme.sync"));
  sync.capabilities = {"sync_backend"};
  EXPECT_EQ(reg.FromLua({sync}).error().Text(),
            "invalid_argument: plugin \"acme.sync\": Lua cannot be a sync backend");
}

// A Lua action plug-in `id` whose one action has `fields` (Lua table text).
LuaPluginSpec LuaAction(const std::string& id, const std::string& fields, bool disabled = false) {
  // The caller's fields complete the single action's table, so each test decides on placements,
  // icon and post_actions. The capability is written in the script and set again on the spec
  // below, because Lua() fills in 'processor'.
  auto s = Lua(id,
               "return {id = '" + id + "', version = '1.0', api_version = 1, capabilities = {'action'},\n"
               "  actions = {{id = 'go', title = 'Go', accepts = {'text'}, " + fields + "}},\n"
               "  run_action = function(ctx) ctx:set_text('x') end}",
               disabled);
  s.capabilities = {"action"};
  return s;
}

// What the engine refuses of a user's script (its actions, its events) is
// reported unavailable with the refusal as its reason, and every other
// plug-in still loads: one script never keeps the engine from opening.
TEST(Registry, LuaDeclarationsThatAreRefusedLeaveThePluginUnavailable) {
  // Each refused script breaks one rule, so its reason can be matched exactly. Load itself must
  // succeed, with the refusals found only through UnavailablePlugins.
  Fixture fx;
  Registry reg(fx.deps());
  auto events = Lua("acme.events", GoodLua("acme.events"));
  // The script is a good one; the refusal comes from the event name in the spec alone.
  events.events = {"clipboard.bogus"};
  auto broken = LuaAction("acme.broken", "placements = {'quick_panel'}, post_actions = {'copy'}");
  // The action fields were valid, so replacing the source makes the load failure the only possible
  // reason.
  broken.source = "function (";
  auto inst = reg.FromLua({
      LuaAction("acme.ok", "placements = {'quick_panel'}, post_actions = {'copy'}"),
      LuaAction("acme.noplace", "placements = {}, post_actions = {'copy'}"),
      LuaAction("acme.icon", "icon = 'sparkles', placements = {'quick_panel'}, post_actions = {'copy'}"),
      LuaAction("acme.nopost", "placements = {'history.toolbar'}, post_actions = {}"),
      LuaAction("acme.off", "placements = {}", /*disabled=*/true),
      events,
      broken,
      Lua("acme.good", GoodLua("acme.good")),
  });
  ASSERT_TRUE(inst) << inst.error().Text();
  auto loaded = reg.Load(Context::Background(), *inst);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(reg.StartedIDs(), (std::vector<std::string>{"acme.ok", "acme.good"}));
  // Only the accepted plug-in's action is listed; actions of refused scripts must not show up
  // here.
  ASSERT_EQ(reg.Actions()->size(), 1u);
  EXPECT_EQ(reg.Actions()->front().plugin->id, "acme.ok");
  std::map<std::string, std::string> why;
  for (const auto& [id, e] : reg.UnavailablePlugins()) why[id] = e.Text();
  // acme.off has empty placements just like acme.noplace, yet it is missing here because it is
  // disabled.
  EXPECT_EQ(why, (std::map<std::string, std::string>{
                     {"acme.noplace", "invalid_argument: plugin \"acme.noplace\": invalid action placements"},
                     {"acme.icon", "invalid_argument: plugin \"acme.icon\": invalid action icon"},
                     {"acme.nopost", "invalid_argument: plugin \"acme.nopost\": invalid action post actions"},
                     {"acme.events", "invalid_argument: plugin \"acme.events\": unknown event"},
                     // A script that did not even load keeps that reason.
                     {"acme.broken", "invalid_argument: Lua plugin acme.broken could not be loaded"}}));
  // Its declaration is fixed at load, so no reload brings it back.
  EXPECT_EQ(Text(reg.ReloadLuaPlugin(Context::Background(), "acme.noplace", "")), "not_found: no such plugin");
}

// Covers the refusals first and the successes after them, on one running plug-in, so each later
// step also shows that the earlier failure left it usable.
TEST(Registry, LuaReloadAndConfigure) {
  Fixture fx;
  Registry reg(fx.deps());
  auto inst = reg.FromLua({Lua("acme.lua", GoodLua("acme.lua")), Lua("acme.off", GoodLua("acme.off"), true)});
  ASSERT_TRUE(inst);
  // A native plug-in in the same registry separates the two refusals: a known id of the wrong kind
  // is "unsupported", while the disabled Lua plug-in is "not_found".
  inst->push_back(InstanceOf(std::make_shared<Fake>(SpecOf("acme.native"))));
  ASSERT_TRUE(reg.Load(Context::Background(), *inst));
  auto ctx = Context::Background();

  EXPECT_EQ(Text(reg.ReloadLuaPlugin(ctx, "acme.native", "")), "unsupported: this plugin is not a Lua plugin");
  EXPECT_EQ(Text(reg.ReloadLuaPlugin(ctx, "acme.off", "")), "not_found: no such plugin");
  EXPECT_EQ(Text(reg.ReloadLuaPlugin(ctx, "acme.lua", "function (")),
            "invalid_argument: the Lua plugin could not be reloaded");
  EXPECT_EQ(Text(reg.ReloadLuaPlugin(ctx, "acme.lua", "while true do end")),
            "resource_exhausted: the Lua plugin exceeded its limits");
  // The two failed attempts left the plug-in registered, so this reload still finds it and
  // succeeds.
  EXPECT_TRUE(reg.ReloadLuaPlugin(ctx, "acme.lua", ""));

  EXPECT_EQ(Text(reg.ConfigureLuaPlugin(ctx, "acme.lua", {{"k", 1}}, nullptr)),
            "invalid_argument: configuration commit is required");
  Error commit_err = NewErr(kUnavailable, "settings not saved");
  auto s = reg.ConfigureLuaPlugin(ctx, "acme.lua", {{"k", 1}}, [&]() -> Status { return Fail(commit_err); });
  ASSERT_FALSE(s);
  // The commit callback's error comes back as it is, not replaced by a general plug-in message, so
  // a caller can recognise its own failure to save.
  EXPECT_TRUE(s.error().SameAs(commit_err));
  bool committed = false;
  EXPECT_TRUE(reg.ConfigureLuaPlugin(ctx, "acme.lua", {{"k", 2}}, [&]() -> Status {
    committed = true;
    return Ok();
  }));
  EXPECT_TRUE(committed);
}

// The order under test is start first, bind second. The first registry shows that a failed start
// never reaches the bind callback; the second shows what is bound after a good start.
TEST(Registry, SyncBackendBindingIsStoredOnlyAfterItStarted) {
  Fixture fx;
  Registry reg(fx.deps());
  auto failing = std::make_shared<FakeSync>(SyncSpec("acme.store"));
  failing->fail_start = true;
  auto i = InstanceOf(failing);
  i.config = {{"bucket", "b"}};
  EXPECT_EQ(Text(reg.Load(Context::Background(), {i})), "invalid_argument: plugin \"acme.store\": Start failed");
  // The changed configuration never reached the store, so the instance's
  // device bindings and channels are still there.
  EXPECT_TRUE(fx.bound.empty());

  Fixture fx2;
  Registry reg2(fx2.deps());
  auto ok = InstanceOf(std::make_shared<FakeSync>(SyncSpec("acme.store")));
  ok.config = {{"bucket", "b"}, {"a", 1}};
  ASSERT_TRUE(reg2.Load(Context::Background(), {ok}));
  ASSERT_EQ(fx2.bound.size(), 1u);
  // For an in-process backend the instance id is its spec's id, so both fields hold the same
  // value.
  EXPECT_EQ(fx2.bound[0][0].ID, "acme.store");
  EXPECT_EQ(fx2.bound[0][0].Implementation, "acme.store");
  // Keys in sorted order, compact: {"a":1,"bucket":"b"}.
  EXPECT_EQ(fx2.bound[0][0].ConfigHash, cryptoutil::Sha256Hex(std::string_view(R"({"a":1,"bucket":"b"})")));
  ASSERT_EQ(reg2.SyncBackends().size(), 1u);
  // Loading the backend also creates a directory of its own, named by its id, under the data
  // directory.
  EXPECT_TRUE(std::filesystem::is_directory(fx2.dir / "plugin-data/acme.store"));
}

// A channel backend that keeps the receiver it is handed.
class ReceivingSync final : public FakeSync, public plugin::ReceiverAware {
 public:
  using FakeSync::FakeSync;
  void SetReceiver(std::shared_ptr<plugin::Receiver> r) override { receiver = std::move(r); }
  // Stays null until SetReceiver is called, which is how the test below sees that a backend was
  // given no receiver.
  std::shared_ptr<plugin::Receiver> receiver;
};

// Accepts what it is given and drops it. The test needs only its address, to check that the
// backend got this very object.
class NullReceiver final : public plugin::Receiver {
 public:
  Status Receive(const Context&, const std::string&, const plugin::Received&) override { return Ok(); }
};

TEST(Registry, AChannelBackendIsHandedItsReceiverWithItsChangingMark) {
  Fixture fx;
  auto d = fx.deps();
  std::vector<std::string> asked;
  std::shared_ptr<std::atomic<bool>> mark;
  auto receiver = std::make_shared<NullReceiver>();
  // The callback captures the locals above by reference, so they are declared before the registry
  // and outlive it. It notes who asked and keeps the mark that came with the request.
  d.channel_receiver = [&](const std::string& id, const std::shared_ptr<std::atomic<bool>>& changing) {
    asked.push_back(id);
    mark = changing;
    return std::shared_ptr<plugin::Receiver>(receiver);
  };
  Registry reg(std::move(d));
  auto spec = SyncSpec("acme.groups");
  // Both backends can take a receiver, since they share a class. Apart from the id, this flag is
  // the only difference between their specs, so it is what decides who gets one.
  spec.external_channels = true;
  auto groups = std::make_shared<ReceivingSync>(spec);
  auto store_spec = SyncSpec("acme.store");
  auto store = std::make_shared<ReceivingSync>(store_spec);
  ASSERT_TRUE(reg.Load(Context::Background(), {InstanceOf(groups), InstanceOf(store)}));
  EXPECT_EQ(asked, (std::vector<std::string>{"acme.groups"})) << "only a channel backend gets a receiver";
  EXPECT_EQ(groups->receiver, receiver);
  EXPECT_EQ(store->receiver, nullptr);
  auto backends = reg.SyncBackends();
  // Looks the backend up by id, so the check does not rely on the order of the list.
  auto it = std::find_if(backends.begin(), backends.end(), [](const auto& b) { return b.id == "acme.groups"; });
  ASSERT_NE(it, backends.end());
  // Compares pointers, not values: both sides must share one atomic, or a change made through one
  // would not be seen through the other.
  EXPECT_EQ(it->changing, mark) << "the receiver sees the backend's own changing-versions mark";
}

TEST(Registry, SyncBackendConflictsAndLimits) {
  Fixture fx;
  // The store's error text does not reach the caller. Load answers with a conflict that tells the
  // user to create a new instance.
  fx.bind_error = Error::New("store: device revision mismatch");
  Registry reg(fx.deps());
  auto log = std::make_shared<CallLog>();
  EXPECT_EQ(Text(reg.Load(Context::Background(), {InstanceOf(std::make_shared<FakeSync>(SyncSpec("acme.s"), log))})),
            "conflict: backend implementation changed; create a new instance");
  // Binding happens after the start, so a refused binding leaves a running backend, which Load has
  // to close.
  EXPECT_EQ(log->Get().back(), "close:acme.s");

  Fixture fx2;
  Registry reg2(fx2.deps());
  std::vector<PluginInstance> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(InstanceOf(std::make_shared<FakeSync>(SyncSpec("acme.s" + std::to_string(i)))));
  EXPECT_EQ(Text(reg2.Load(Context::Background(), nine)), "limit_exceeded: too many sync backends are enabled");
  // Eight of the nine backends were bound before the ninth was refused. The limit is applied as
  // the list is worked through, not by counting it up front.
  EXPECT_EQ(fx2.bound.size(), 8u);
}

TEST(Registry, UnsupportedSyncBackendFailsAfterTheWholeList) {
  Fixture fx;
  Registry reg(fx.deps());
  auto log = std::make_shared<CallLog>();
  auto proc = std::make_shared<PluginProcess>();
  // The path names no file, yet the expected answer is about the sync backend capability and not
  // about a failed launch.
  proc->path = "/nonexistent";
  proc->spec = SyncSpec("acme.remote");
  PluginInstance ext;
  ext.process = proc;
  auto a = InstanceOf(std::make_shared<Fake>(SpecOf("acme.a"), log));
  auto b = InstanceOf(std::make_shared<Fake>(SpecOf("acme.b"), log));
  EXPECT_EQ(Text(reg.Load(Context::Background(), {a, ext, b})),
            "unsupported: sync backend plugins are not supported yet");
  // acme.b comes after the unsupported entry and is still initialised and started. Only then does
  // Load report the refusal and close what it had started, last first.
  EXPECT_EQ(log->Get(), (std::vector<std::string>{"init:acme.a", "start:acme.a", "init:acme.b", "start:acme.b",
                                                  "close:acme.b", "close:acme.a"}));
}

}  // namespace
}  // namespace kivo::engine::registry

namespace kivo::engine::registry {
namespace {

// The smallest content a pipeline run needs: one text/plain part whose size matches its data in
// bytes, and no source application.
class OneText final : public ContentObject {
 public:
  explicit OneText(std::string text) {
    ContentPart p;
    p.kind = "representation";
    p.mime = "text/plain";
    p.size = static_cast<int64_t>(text.size());
    p.data = std::make_shared<const std::string>(text.begin(), text.end());
    parts_.push_back(std::move(p));
  }
  const std::optional<sourceapp::Application>& SourceApplication() const override { return app_; }
  const std::vector<ContentPart>& Parts() const override { return parts_; }
  // The tests keep these objects on the stack, so giving up a reference must not delete anything.
  // The object has to outlive each ProcessContent call that uses it.
  void Unref() override {}

 private:
  std::optional<sourceapp::Application> app_;
  std::vector<ContentPart> parts_;
};

TEST(Registry, PipelineThroughRegisteredPlugins) {
  Fixture fx;
  Registry reg(fx.deps());
  // The text contains "password", so acme.lua adds the tag "secret" and turns sync off. It sets
  // the expiry to 1500 ms for any text.
  auto inst = reg.FromLua({Lua("acme.lua", LuaTable("acme.lua", R"(
    process = function(ctx)
      if ctx.item.text:find("password") then ctx:add_tag("secret"); ctx:set_sync(false) end
      ctx:set_expire(1500)
    end)")),
                            // The engine's own rules stand behind a script's calls:
                            // a refused change fails the processor, whose changes
                            // are dropped, and the next clip still goes through.
                            Lua("acme.bad", LuaTable("acme.bad", R"(
    process = function(ctx) ctx:add_tag("bad"); ctx:add_tag(string.rep("t", 65)) end)"))});
  ASSERT_TRUE(inst);
  auto native = InstanceOf(std::make_shared<FakeProcessor>(
      SpecOf("acme.native", {"processor"}), [](auto&, plugin::ProcessContext& pc) { return pc.AddTag("seen"); }));
  native.builtin = true;
  // Appended after the Lua plug-ins, so its tag "seen" comes after "secret" in the result.
  inst->push_back(native);
  ASSERT_TRUE(reg.Load(Context::Background(), *inst));
  OneText content("my password is hunter2");
  auto out = reg.ProcessContent(Context::Background(), "clipboard.captured", &content, {"local_system", "", ""});
  ASSERT_TRUE(out) << out.error().Text();
  // "bad" is missing although that first add_tag call was acceptable by itself: the refused
  // 65-character tag fails the processor, and its earlier change goes with it.
  EXPECT_EQ(out->policy.tags, (std::vector<std::string>{"secret", "seen"}));
  EXPECT_EQ(out->policy.expire_after, 1500ms);
  EXPECT_FALSE(out->policy.sync);
  EXPECT_FALSE(out->blocked);
  // The prefix is the fixture's instance_id, "eng", followed by a dash.
  EXPECT_TRUE(out->item.id.starts_with("eng-"));
  // The same content once more gives the same two tags: the failure of acme.bad did not stop the
  // pipeline, and tags do not pile up between runs.
  auto again = reg.ProcessContent(Context::Background(), "clipboard.captured", &content, {"local_system", "", ""});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->policy.tags, (std::vector<std::string>{"secret", "seen"}));
}

}  // namespace
}  // namespace kivo::engine::registry

namespace kivo::engine::registry {
namespace {

// A guard that screens for secrets runs out of time under the default
// on-error mode: the clip must not sync.
TEST(Registry, ATimedOutGuardBlocksSyncByDefault) {
  Fixture fx;
  Registry reg(fx.deps());
  // entered tells the test that the guard is inside its call; release keeps it there until the
  // test lets go. Together they fix the order of events without real sleeps.
  runtime::Signal entered, release;
  auto guard = InstanceOf(std::make_shared<FakeProcessor>(
      SpecOf("acme.secrets", {"processor"}, "guard"), [&](auto&, plugin::ProcessContext&) -> Status {
        entered.Fire();
        release.Wait();
        return Ok();
      }));
  ASSERT_TRUE(reg.Load(Context::Background(), {guard}));
  OneText content("api_key=abc");
  // Starts as a failure, so the check after the join passes only if the thread stored a real
  // result.
  Result<ProcessedContent> out = Fail(Error::New("not run"));
  // ProcessContent blocks while the guard is held, so it runs on its own thread and leaves this
  // one free to advance the clock.
  std::thread t([&] {
    out = reg.ProcessContent(Context::Background(), "clipboard.captured", &content, {"local_system", "", ""});
  });
  // The clock must not move before the guard has been entered. Time that passes earlier might not
  // count against its budget, and the call would then wait for a timeout that never comes.
  entered.Wait();
  fx.clock.Advance(kProcessorBudget);
  // Joining before release.Fire() shows that ProcessContent returns while the guard is still
  // stuck. With the two swapped, the guard could finish and hide the timeout.
  t.join();
  release.Fire();
  // The next clip waits for the gate, i.e. for the late call to return, so
  // nothing of this test is touched after it ends.
  ASSERT_TRUE(reg.ProcessContent(Context::Background(), "clipboard.captured", &content, {"local_system", "", ""}));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->audit_recs.at(0).timed_out);
  EXPECT_TRUE(out->blocked);
  EXPECT_FALSE(out->policy.sync);
  // The timeout stops only the sync; the clip is still stored.
  EXPECT_TRUE(out->policy.persist);
}

// A Lua plug-in reported unavailable at load (its source does not compile,
// its init fails, its start runs out of budget) is started by a reload with
// a working source: it runs in its place in the pipeline and is no longer
// unavailable. A reload that still fails leaves it unavailable, and new
// settings for it are not stored while its script cannot start.
TEST(Registry, ReloadStartsALuaPluginThatWasUnavailable) {
  struct Case {
    // configure is the error expected from ConfigureLuaPlugin. It depends on how source fails: a
    // compile or init error gives invalid_argument, an endless start gives resource_exhausted.
    std::string why, source, configure;
  };
  for (const auto& c : std::vector<Case>{
           {"compile", "function (", "invalid_argument: the Lua plugin could not be reloaded"},
           {"init", LuaTable("acme.mid", "init = function() error('bad config') end"),
            "invalid_argument: the Lua plugin could not be reloaded"},
           {"start", LuaTable("acme.mid", "start = function() while true do end end"),
            "resource_exhausted: the Lua plugin exceeded its limits"},
       }) {
    SCOPED_TRACE(c.why);
    Fixture fx;
    Registry reg(fx.deps());
    // Gives each neighbour its own tag, so the order of the tags in the result shows the order in
    // which the processors ran.
    auto tagger = [](const std::string& id, const std::string& tag) {
      return LuaTable(id, "process = function(ctx) ctx:add_tag('" + tag + "') end");
    };
    auto inst = reg.FromLua({Lua("acme.first", tagger("acme.first", "a")), Lua("acme.mid", c.source),
                             Lua("acme.last", tagger("acme.last", "c"))});
    ASSERT_TRUE(inst);
    ASSERT_TRUE(reg.Load(Context::Background(), *inst));
    auto ctx = Context::Background();
    ASSERT_EQ(reg.Unavailable().count("acme.mid"), 1u);

    EXPECT_EQ(Text(reg.ReloadLuaPlugin(ctx, "acme.mid", "function (")),
              "invalid_argument: the Lua plugin could not be reloaded");
    bool committed = false;
    // In the "start" case the expected error is still resource_exhausted, although the reload just
    // before failed to compile. So the failed reload did not replace the plug-in's source, and
    // configuring tries the original one.
    EXPECT_EQ(Text(reg.ConfigureLuaPlugin(ctx, "acme.mid", {{"k", 1}}, [&]() -> Status {
                committed = true;
                return Ok();
              })),
              c.configure);
    // The script has to start with the new settings before they are committed, so the callback
    // must not have run.
    EXPECT_FALSE(committed);
    EXPECT_EQ(reg.Unavailable().count("acme.mid"), 1u);
    EXPECT_EQ(reg.StartedIDs(), (std::vector<std::string>{"acme.first", "acme.last"}));

    // process adds "b" only if start has set the global, so the tag proves that start ran, and in
    // the same Lua state that process later uses.
    ASSERT_TRUE(reg.ReloadLuaPlugin(ctx, "acme.mid", LuaTable("acme.mid", R"(
      start = function() started = true end,
      process = function(ctx) if started then ctx:add_tag("b") end end)")));
    EXPECT_EQ(reg.Unavailable().count("acme.mid"), 0u);
    std::vector<std::string> order;
    for (const auto& p : reg.Processors()) order.push_back(p->id);
    // The revived plug-in takes its place from the original list, between its neighbours, instead
    // of being added at the end.
    EXPECT_EQ(order, (std::vector<std::string>{"acme.first", "acme.mid", "acme.last"}));
    OneText content("hello");
    auto out = reg.ProcessContent(ctx, "clipboard.captured", &content, {"local_system", "", ""});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->policy.tags, (std::vector<std::string>{"a", "b", "c"}));
    // From now on it is a running plug-in that reloads in place.
    EXPECT_TRUE(reg.ReloadLuaPlugin(ctx, "acme.mid", ""));
    // Still three processors: reloading a running plug-in replaces it and adds no second entry.
    EXPECT_EQ(reg.Processors().size(), 3u);
  }
}

// Two reloads of a plug-in that was unavailable, at once: one starts it, the
// other reloads the running plug-in; it is in the pipeline once.
TEST(Registry, ConcurrentReloadsStartAnUnavailableLuaPluginOnce) {
  Fixture fx;
  Registry reg(fx.deps());
  auto inst = reg.FromLua({Lua("acme.mid", "function (")});
  ASSERT_TRUE(inst);
  ASSERT_TRUE(reg.Load(Context::Background(), *inst));
  // Each thread writes its own status, and both are read only after the joins, so they need no
  // lock.
  Status a = Ok(), b = Ok();
  {
    std::thread t1([&] { a = reg.ReloadLuaPlugin(Context::Background(), "acme.mid", GoodLua("acme.mid")); });
    std::thread t2([&] { b = reg.ReloadLuaPlugin(Context::Background(), "acme.mid", GoodLua("acme.mid")); });
    t1.join();
    t2.join();
  }
  // Both calls must succeed whichever comes first. The later one has to notice that the plug-in is
  // already running and must not start it again, which the single entries below confirm.
  EXPECT_TRUE(a) << Text(a);
  EXPECT_TRUE(b) << Text(b);
  EXPECT_EQ(reg.StartedIDs(), (std::vector<std::string>{"acme.mid"}));
  EXPECT_EQ(reg.Processors().size(), 1u);
  EXPECT_TRUE(reg.Unavailable().empty());
}

}  // namespace
}  // namespace kivo::engine::registry
