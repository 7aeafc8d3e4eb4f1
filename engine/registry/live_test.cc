// Live start, stop and replacement of external plug-ins: with in-process
// stand-ins for the process host, and with the test plug-in executable for
// a replacement that fails and rolls back to the running version.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/registry/process_plugin.h"
#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::engine::registry {
namespace {

using runtime::Context;
using testing::CallLog;

// Flattens a status to a string, so that one comparison checks both the outcome and the message:
// success gives "", and a failure gives its text, such as "not_found: the plugin is not active".
std::string Text(const Status& s) { return s ? "" : s.error().Text(); }

// A stand-in external action plug-in: its first argument picks a failure.
class FakeProcessActor : public testing::Fake, public plugin::Actor, public ProcessControl {
 public:
  // The base class reads spec.expected before spec is moved into spec_, because bases are
  // initialised ahead of members.
  FakeProcessActor(pluginproc::ProcSpec spec, pluginproc::Options opts, std::shared_ptr<CallLog> log)
      : Fake(spec.expected, log), spec_(std::move(spec)), opts_(std::move(opts)) {
    // Without arguments the mode is empty: no failure flag is set and the fake reports "running".
    std::string mode = spec_.args.empty() ? "" : spec_.args[0];
    fail_init = mode == "fail-init";
    fail_start = mode == "fail-start";
    // "exits" fails neither init nor start. It only makes RuntimeStatus answer "stopped", which is
    // how a test imitates a process that ends during start-up.
    stopped_ = mode == "exits";
  }
  Status Run(const Context&, plugin::ActionContext&) override { return Ok(); }
  // This and the next getter hand back what the object was built with, so the running version can
  // be made again from its own description after a failed replacement.
  pluginproc::ProcSpec ReplacementSpec() const override { return spec_; }
  pluginproc::Options ReplacementOptions() const override { return opts_; }
  plugin::Config ReplacementConfig() const override { return config; }
  std::string RuntimeStatus() const override { return stopped_ ? "stopped" : "running"; }
  Status Restart(const Context&) override { return Ok(); }

 private:
  pluginproc::ProcSpec spec_;
  pluginproc::Options opts_;
  bool stopped_ = false;
};

// Each spec declares the single action "go", so two versions of one id share an action key: "1.0"
// and "2.0" of acme.tool both give "acme.tool/go".
plugin::Spec ActionSpec(std::string id, std::string version = "1.0") {
  auto s = testing::SpecOf(std::move(id), {"action"});
  s.version = std::move(version);
  plugin::ActionSpec a;
  a.id = "go";
  a.title = "Go";
  a.accepts = {"text"};
  a.placements = {"quick_panel"};
  a.post_actions = {"copy"};
  s.actions = {a};
  return s;
}

// Wraps a spec as an instance that has a process description and no plug-in object. The instance's
// own id is not set here; a test that needs one that differs from the spec's sets it afterwards.
PluginInstance External(plugin::Spec spec, std::vector<std::string> args = {}) {
  auto pr = std::make_shared<PluginProcess>();
  // Must come before the move of spec below, since it still reads spec.id.
  pr->path = "/plugins/" + spec.id;
  pr->args = std::move(args);
  pr->spec = std::move(spec);
  PluginInstance i;
  i.process = pr;
  return i;
}

// The callbacks from deps() capture this fixture, so it has to outlive the registry; tests declare
// it first for that reason. They read `running` and `next_args` when called, so a test can change
// either after the registry is built.
struct Fixture {
  fsutil::testing::TestDir dir;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::vector<std::vector<std::string>> published;
  bool running = true;
  // Arguments of every process made, in order; "fail-*" modes of a later
  // make can be forced through `next_args`.
  std::vector<std::string> next_args;
  Deps deps() {
    Deps d;
    d.data_dir = dir.path();
    d.engine_running = [this] { return running; };
    d.publish = [this](const std::vector<std::string>& kinds) { published.push_back(kinds); };
    d.new_process = [this](pluginproc::ProcSpec s, pluginproc::Options o) -> std::shared_ptr<plugin::Plugin> {
      // Each entry serves one process, first in first out, and replaces the whole argument list of
      // its spec. With two entries queued, the third process made gets its own arguments again.
      if (!next_args.empty()) {
        s.args = {next_args.front()};
        next_args.erase(next_args.begin());
      }
      return std::make_shared<FakeProcessActor>(std::move(s), std::move(o), log);
    };
    return d;
  }
};

Status Commit() { return Ok(); }

// Joins key and plugin_order, as in "acme.one/go@0", so that one comparison covers the sequence of
// the list as well as the numbers.
std::vector<std::string> ActionKeys(Registry& reg) {
  std::vector<std::string> out;
  for (const auto& a : *reg.Actions()) out.push_back(a.Key() + "@" + std::to_string(a.plugin_order));
  return out;
}

TEST(Live, StartAndStopAnActionPlugin) {
  Fixture fx;
  Registry reg(fx.deps());
  ASSERT_TRUE(reg.Load(Context::Background(), {}));
  ASSERT_TRUE(reg.StartExternalPlugin(Context::Background(), {}, Commit, External(ActionSpec("acme.one"))));
  ASSERT_TRUE(reg.StartExternalPlugin(Context::Background(), {}, Commit, External(ActionSpec("acme.two"))));
  EXPECT_EQ(ActionKeys(reg), (std::vector<std::string>{"acme.one/go@0", "acme.two/go@1"}));
  EXPECT_EQ(fx.published.back(), (std::vector<std::string>{"capabilities"}));
  EXPECT_EQ(Text(reg.StartExternalPlugin(Context::Background(), {}, Commit, External(ActionSpec("acme.one")))),
            "conflict: the plugin is already active");

  EXPECT_EQ(Text(reg.StopExternalPlugin(Context::Background(), "acme.one", nullptr)),
            "invalid_argument: a configuration commit is required");
  ASSERT_TRUE(reg.StopExternalPlugin(Context::Background(), "acme.one", Commit));
  // The remaining plug-in keeps number 1: stopping an earlier one does not renumber those after
  // it.
  EXPECT_EQ(ActionKeys(reg), (std::vector<std::string>{"acme.two/go@1"}));
  EXPECT_EQ(Text(reg.StopExternalPlugin(Context::Background(), "acme.one", Commit)),
            "not_found: the plugin is not active");
  fx.running = false;
  EXPECT_EQ(Text(reg.StopExternalPlugin(Context::Background(), "acme.two", Commit)),
            "invalid_state: the engine is not running");
}

// All cases share one registry, and several reuse the id acme.one. That works only while a refused
// start leaves nothing behind; otherwise the next case would read "the plugin is already active".
TEST(Live, StartRefusals) {
  Fixture fx;
  Registry reg(fx.deps());
  ASSERT_TRUE(reg.Load(Context::Background(), {}));
  auto mixed = ActionSpec("acme.mixed");
  mixed.capabilities = {"action", "processor"};
  // The instance id and the spec id disagree here, which is what makes this case an invalid ID.
  auto other_id = External(ActionSpec("acme.one"));
  other_id.id = "acme.alias";
  auto builtin_id = External(ActionSpec("builtin.tool"));
  struct Case {
    const char* name;
    PluginInstance inst;
    std::function<Status()> commit;
    std::string want;
  } cases[] = {
      {"processor capability", External(mixed), Commit, "unsupported: this plugin cannot be started live"},
      {"no commit", External(ActionSpec("acme.one")), nullptr, "unsupported: this plugin cannot be started live"},
      {"builtin id", builtin_id, Commit, "invalid_argument: plugin \"builtin.tool\": invalid instance ID"},
      {"alias", other_id, Commit, "invalid_argument: plugin \"acme.alias\": invalid instance ID"},
      {"init fails", External(ActionSpec("acme.one"), {"fail-init"}), Commit,
       "unavailable: plugin initialization failed"},
      {"start fails", External(ActionSpec("acme.one"), {"fail-start"}), Commit, "unavailable: plugin startup failed"},
      {"commit fails", External(ActionSpec("acme.one")), [] { return Status(Fail(NewErr(kUnavailable, "disk full"))); },
       "unavailable: disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(reg.StartExternalPlugin(Context::Background(), {}, c.commit, c.inst)), c.want) << c.name;
  }
  // Nothing of the failed starts stays: no action, every started object closed.
  EXPECT_TRUE(reg.Actions()->empty());
  // Only the last three cases get as far as initialising an object: init fails, start fails and
  // commit fails. The four before them are refused earlier, so the log must hold 3 inits and 3
  // closes, with a close even for the object whose init failed. Each starts_with result adds 0 or
  // 1.
  int inits = 0, closes = 0;
  for (const auto& call : fx.log->Get()) {
    inits += call.starts_with("init:");
    closes += call.starts_with("close:");
  }
  EXPECT_EQ(inits, 3);
  EXPECT_EQ(closes, 3);
}

TEST(Live, AReplacementThatFailsRollsBackToTheRunningVersion) {
  Fixture fx;
  Registry reg(fx.deps());
  ASSERT_TRUE(reg.Load(Context::Background(), {}));
  ASSERT_TRUE(reg.StartExternalPlugin(Context::Background(), {}, Commit, External(ActionSpec("acme.tool"))));
  // A second plug-in is needed to show where the first one's actions land after a rollback.
  ASSERT_TRUE(reg.StartExternalPlugin(Context::Background(), {}, Commit, External(ActionSpec("acme.other"))));

  // Two implementations in one list: refused before anything stops.
  EXPECT_EQ(Text(reg.ReplaceExternalPlugins(Context::Background(),
                                            {External(ActionSpec("acme.tool", "2.0")),
                                             External(ActionSpec("acme.other", "2.0"))},
                                            Commit)),
            "invalid_argument: replacements must name distinct instances of one implementation");

  // The new version exits during start-up: the old one comes back.
  EXPECT_EQ(Text(reg.ReplaceExternalPlugins(Context::Background(), {External(ActionSpec("acme.tool", "2.0"), {"exits"})},
                                            Commit)),
            "unavailable: the replacement plugin stopped during startup");
  auto started = reg.StartedIDs();
  // A rollback keeps the plug-in's place among the started ids, although its actions move to the
  // end of the action list below.
  EXPECT_EQ(started, (std::vector<std::string>{"acme.tool", "acme.other"}));
  // Its actions are registered again, now after the other plug-in's.
  EXPECT_EQ(ActionKeys(reg), (std::vector<std::string>{"acme.other/go@1", "acme.tool/go@1"}));

  // A commit that fails rolls back as well.
  EXPECT_EQ(Text(reg.ReplaceExternalPlugins(Context::Background(), {External(ActionSpec("acme.tool", "2.0"))},
                                            [] { return Status(Fail(NewErr(kUnavailable, "no space"))); })),
            "unavailable: no space");

  // Success swaps the version in place.
  ASSERT_TRUE(reg.ReplaceExternalPlugins(Context::Background(), {External(ActionSpec("acme.tool", "2.0"))}, Commit));
  // Checks membership only, so the position of the replaced plug-in in the list is left open.
  bool found = false;
  for (const auto& id : reg.StartedIDs()) found |= id == "acme.tool";
  EXPECT_TRUE(found);
}

// Covers the double failure: once neither version runs, the id must leave the started list and the
// action list and be reported as unavailable instead. The forced modes are queued after the first
// start, so that start keeps its own arguments; the replacement takes the first entry and the
// rebuilt old version the second.
TEST(Live, AFailedRollbackUnregistersThePlugin) {
  Fixture fx;
  Registry reg(fx.deps());
  ASSERT_TRUE(reg.Load(Context::Background(), {}));
  ASSERT_TRUE(reg.StartExternalPlugin(Context::Background(), {}, Commit, External(ActionSpec("acme.tool"))));
  // The new version fails to start, and so does the restart of the old one.
  fx.next_args = {"fail-start", "fail-start"};
  EXPECT_EQ(Text(reg.ReplaceExternalPlugins(Context::Background(), {External(ActionSpec("acme.tool", "2.0"))}, Commit)),
            "unavailable: plugin update failed and the previous process could not restart");
  EXPECT_TRUE(reg.StartedIDs().empty());
  EXPECT_TRUE(reg.Actions()->empty());
  // An assertion on the count, because the last check is meaningful only if the entry was there:
  // the fresh start has to remove it, taking the count from 1 to 0.
  ASSERT_EQ(reg.Unavailable().count("acme.tool"), 1u);
  // It can be started again from scratch.
  ASSERT_TRUE(reg.StartExternalPlugin(Context::Background(), {}, Commit, External(ActionSpec("acme.tool"))));
  EXPECT_EQ(reg.Unavailable().count("acme.tool"), 0u);
}

// Hashes the whole file, read in binary mode so that no line ending is translated. A file that
// cannot be opened yields no bytes, and so the digest of empty data rather than an error.
std::string FileDigest(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return cryptoutil::Sha256Hex(data);
}

TEST(Live, RealProcessReplacementRollsBack) {
  fsutil::testing::TestDir dir;
  Deps d;
  d.data_dir = dir.path();
  // Holds a reference to each proxy made, in order, so that the status of one the registry has
  // already dropped can still be read.
  std::vector<std::shared_ptr<ProxyPlugin>> made;
  d.new_process = [&](pluginproc::ProcSpec s, pluginproc::Options o) -> std::shared_ptr<plugin::Plugin> {
    auto p = NewProxyPlugin(std::move(s), std::move(o));
    made.push_back(p);
    return p;
  };
  Registry reg(d);
  ASSERT_TRUE(reg.Load(Context::Background(), {}));
  // Builds an instance that runs the test executable, with the mode as its only argument. The
  // made-up path from External is overwritten, and the digest is computed from the same file.
  auto inst = [&](std::string mode, std::string version) {
    auto i = External(ActionSpec("acme.proc", version), {mode});
    i.process->path = KIVO_TEST_PLUGIN;
    i.process->sha256 = FileDigest(KIVO_TEST_PLUGIN);
    return i;
  };
  ASSERT_TRUE(reg.StartExternalPlugin(Context::Background(), {}, Commit, inst("ok", "1.0")));
  // Stops the test here if nothing was made, since the next line indexes the list.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->RuntimeStatus(), "running");
  // The process host offers the declared action through the contract.
  EXPECT_NE(dynamic_cast<plugin::Actor*>(made[0].get()), nullptr);
  // The new version declares something else than its manifest: its start
  // fails, and the running version is started again from its description.
  auto s = reg.ReplaceExternalPlugins(Context::Background(), {inst("changed-spec", "2.0")}, Commit);
  EXPECT_EQ(Text(s), "unavailable: plugin initialization failed");
  // Three objects: the first 1.0, the failed 2.0, and a new 1.0 made by the rollback. The old
  // proxy is not revived, so made[0] stays stopped while made[2] runs.
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]->RuntimeStatus(), "stopped");
  EXPECT_EQ(made[1]->RuntimeStatus(), "stopped");
  EXPECT_EQ(made[2]->RuntimeStatus(), "running");
  EXPECT_EQ(made[2]->GetSpec().version, "1.0");
  EXPECT_EQ(ActionKeys(reg), (std::vector<std::string>{"acme.proc/go@0"}));
  reg.Close(Context::Background());
  // Closing the registry must also stop the process that came from the rollback, not just those
  // started directly.
  EXPECT_EQ(made[2]->RuntimeStatus(), "stopped");
}

}  // namespace
}  // namespace kivo::engine::registry
