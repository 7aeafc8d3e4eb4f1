/*
 * Runs a real Node against an in-memory installer, engine and catalog, so listing, live start and
 * stop, settings and installation are tested without downloads or plug-in processes. PluginFixture
 * opens the node over a config.toml in a temporary directory, and plug-ins named there count as
 * running from the start. The fakes run the commit steps the node hands them before they record a
 * call, so a failed commit shows up as a missing record. Tests change the installer's maps
 * directly to imitate files changing on disk, then compare records, configuration and refusals.
 * The last tests check plain rule functions without a node.
 */
#include <condition_variable>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/service/internal/host/node.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;

// --- test doubles: an installer over in-memory descriptions, and an engine
// port that records what it was asked and runs the commit steps ---

PluginScript Script(const std::string& id, const std::string& kind, std::vector<std::string> caps,
                    const std::string& commit = "c1") {
  PluginScript s;
  s.instance_id = id;
  // The commit is part of the path, so a test can tell from a started path which version was used.
  s.dir = "/plugins/" + id + "/" + commit;
  s.manifest.id = id;
  s.manifest.name = id + " name";
  s.manifest.version = "1.0.0";
  s.manifest.api_version = 1;
  s.manifest.kind = kind;
  s.manifest.capabilities = std::move(caps);
  // A Lua script gets no commit, source kind or checksum, and the listing shows it as "local". A
  // process plug-in can be given an empty commit too, which the start tests use.
  s.commit = kind == "lua" ? "" : commit;
  s.source_kind = kind == "lua" ? "" : "github";
  s.binary_sha256 = kind == "lua" ? "" : std::string(64, 'b');
  return s;
}

// With `channels` false this is a backend that cannot be started live.
PluginScript Backend(const std::string& id, bool channels = true) {
  PluginScript s = Script(id, "go", {"sync_backend"});
  s.manifest.external_channels = channels;
  s.manifest.transport_kind = "object_store";
  return s;
}

// Plays the installed files, the saved settings and the staged download. It looks up settings by
// instance id and required keys by implementation id, so two instances can share rules but not
// values.
class FakeInstaller final : public PluginInstaller {
 public:
  // The counter becomes the revision text: an instance never saved reads as "rev0" and its first
  // write makes it "rev1".
  struct Stored {
    int rev = 0;
    nlohmann::json values = nlohmann::json::object();
  };
  std::map<std::string, PluginScript> scripts;
  // What Rollback swaps in. Filled when Commit replaces one commit by another, not by a first
  // installation.
  std::map<std::string, PluginScript> previous;
  std::map<std::string, Stored> settings;            // by instance id
  std::map<std::string, std::vector<std::string>> required;  // by implementation id
  bool fail_write = false;
  int icon_calls = 0;
  // What PrepareInstall stages next, and what it fails with.
  std::optional<PluginScript> staged;
  std::optional<Error> prepare_error;
  bool prepare_cancels = false;
  // Runs at the very start of PrepareInstall, before the error is looked at, so a test can cancel
  // or block in the middle of a download.
  std::function<void()> on_prepare;

  std::vector<RefusedPlugin> refused;  // what the scan could not take

  // Reads the maps at each call, so a test's edit is seen by the node's next scan.
  PluginScan ScanAll(const std::string&) override { return PluginScan{scripts, refused}; }

  Result<nlohmann::json> Normalize(const PluginScript& s, const nlohmann::json& values) override {
    // Stops at the first missing key. The "required" code is what makes the node treat the plug-in
    // as waiting for settings and not as broken.
    for (const auto& key : required[s.manifest.id])
      if (!values.contains(key)) return Fail(Error::Coded("required", "/" + key));
    return values;
  }
  Result<nlohmann::json> RuntimeConfig(const PluginScript& s, const std::string&,
                                       const nlohmann::json& instance_config) override {
    // Without a schema the configuration from config.toml is used, and null becomes an empty
    // object. With a schema that argument is ignored and the stored values are checked.
    if (!s.has_schema) return instance_config.is_null() ? nlohmann::json::object() : instance_config;
    return Normalize(s, settings[s.instance_id].values);
  }
  Result<StoredSettings> ReadSettings(const PluginScript& s, const std::string&) override {
    // Looking up an unknown instance creates an entry with counter 0 and an empty object, so
    // reading before any save succeeds.
    const Stored& st = settings[s.instance_id];
    return StoredSettings{"rev" + std::to_string(st.rev), st.values};
  }
  Result<nlohmann::json> EditSettings(const PluginScript&, const nlohmann::json& current,
                                      const nlohmann::json& edited) override {
    if (!edited.is_object()) return Fail(Error::New("settings must be an object"));
    nlohmann::json out = edited;
    // Stands in for secret handling: an edit that leaves out "token" keeps the stored one, since
    // the view never shows it to the client.
    if (!out.contains("token") && current.contains("token")) out["token"] = current["token"];
    return out;
  }
  Result<std::string> WriteSettings(const PluginScript& s, const std::string&, const nlohmann::json& values) override {
    // Fails before the counter moves, so a failed save leaves both revision and values as they
    // were.
    if (fail_write) return Fail(Error::New("disk full"));
    Stored& st = settings[s.instance_id];
    st.rev++;
    st.values = values;
    return "rev" + std::to_string(st.rev);
  }
  Result<api::PluginSettings> SettingsView(const PluginScript&, const std::string& revision,
                                           const nlohmann::json& values) override {
    api::PluginSettings v;
    v.revision = revision;
    nlohmann::json shown = values;
    // The secret is removed from a copy. The view tells only whether one is stored.
    shown.erase("token");
    v.values.text = shown.dump();
    v.schema.text = "{}";
    v.secrets["token"] = values.contains("token");
    return v;
  }
  DisplayIcon Icon(const PluginScript& s) override {
    ++icon_calls;
    // The picture bytes contain the directory, so a test can see which installation an icon was
    // read from. Any other icon is passed on as a name.
    if (s.manifest.icon.ends_with(".png")) return {{}, "png:" + s.dir};
    return {s.manifest.icon, {}};
  }
  api::PluginMarketplace FetchMarketplace(const runtime::Context&, const std::string&, bool,
                                          const std::string&) override {
    return {};
  }

  // One staged installation. Its destructor counts into `closed`, which shows that the node
  // released the staging even when the installation was cancelled.
  class Prepared final : public PreparedInstall {
   public:
    Prepared(FakeInstaller& f, PluginScript next) : f_(f), next_(std::move(next)) {}
    ~Prepared() override { f_.closed++; }
    Result<std::string> Commit(const runtime::Context&, const Activation& activate) override {
      const std::string id = next_.manifest.id;
      auto it = f_.scripts.find(id);
      // A first installation is just stored; `activate` is not called, so nothing can be started
      // by it.
      if (it == f_.scripts.end()) {
        f_.scripts[id] = next_;
        return id;
      }
      // The commit already installed changes nothing, and again `activate` is not called.
      if (it->second.commit == next_.commit) return id;
      bool selected = false;
      PluginScript old = it->second;
      // The step handed over makes the new version the installed one and keeps the old one for a
      // rollback. `activate` decides when it runs, possibly within the engine's replacement.
      auto st = activate(
          [&]() -> Status {
            selected = true;
            f_.previous[id] = old;
            f_.scripts[id] = next_;
            return Ok();
          },
          next_);
      if (!st) {
        // Restores the entry even if the step had already run when the activation failed.
        f_.scripts[id] = old;  // the previous record entry comes back
        return Fail(st.error());
      }
      // Catches an activation that reports success without having run the step.
      if (!selected) return Fail(Error::New("plugin activation did not select the installation"));
      return id;
    }

   private:
    FakeInstaller& f_;
    PluginScript next_;
  };
  int closed = 0;

  Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          const std::string&, const std::string&, bool,
                                                          bool) override {
    // The order matters: the hook comes first, then the error. Without an error `staged` must be
    // set, because it is copied here.
    if (on_prepare) on_prepare();
    if (prepare_error) return Fail(*prepare_error);
    return std::unique_ptr<PreparedInstall>(std::make_unique<Prepared>(*this, *staged));
  }
  Status Uninstall(const std::string&, const std::string& id, const std::function<Status()>& step) override {
    auto it = scripts.find(id);
    // An empty commit marks a plug-in that was not installed, such as a local Lua script, and
    // refuses it before `step` can change the configuration.
    if (it == scripts.end() || it->second.commit.empty())
      return Fail(Error::New("plugin is not installed from GitHub"));
    // The caller's step runs first, so if it fails the files stay.
    if (auto st = step(); !st) return st;
    scripts.erase(it);
    return Ok();
  }
  Status Prune(const std::string& lua_dir, const std::map<std::string, PluginScript>& running) override {
    std::vector<std::string> ids;
    for (const auto& [id, script] : running) ids.push_back(id);
    // Recorded before the failure is returned, so a failed clean-up is counted too.
    pruned.push_back({lua_dir, ids});
    if (fail_prune) return Fail(Error::New("disk gone"));
    return Ok();
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> pruned;
  bool fail_prune = false;
  Status Rollback(const std::string&, const std::string& id) override {
    auto it = previous.find(id);
    if (it == previous.end()) return Fail(Error::New("plugin has no previous installation"));
    // A swap and not a move: the version left behind becomes the previous one, so a second
    // rollback returns to it.
    std::swap(scripts[id], it->second);
    return Ok();
  }
};

// Each call runs its commit step first and is recorded only if that succeeds. An empty list
// therefore means that nothing took effect, not that nothing was asked.
class FakeEngine final : public PluginEngine {
 public:
  std::vector<LiveInstance> started;
  std::vector<std::string> stopped;
  std::vector<std::vector<LiveInstance>> replaced;
  std::vector<std::pair<std::string, nlohmann::json>> configured;
  std::vector<std::tuple<std::string, std::string, std::string>> channels;
  std::optional<Error> fail_start;
  // Runs after the start was accepted and before the commit, the moment in which another program
  // may change the configuration.
  std::function<void()> before_commit;

  Status StartExternalPlugin(const runtime::Context&, const engine::BackendSyncPolicy&, const Commit& commit,
                             const LiveInstance& inst) override {
    // Comes before the commit, so a refused start must leave config.toml untouched.
    if (fail_start) return Fail(*fail_start);
    if (before_commit) before_commit();
    if (auto st = commit(); !st) return st;  // the process is stopped again
    started.push_back(inst);
    return Ok();
  }
  Status StopExternalPlugin(const runtime::Context&, const std::string& id, const Commit& commit) override {
    if (auto st = commit(); !st) return st;
    stopped.push_back(id);
    return Ok();
  }
  Status ReplaceExternalPlugins(const runtime::Context&, const std::vector<LiveInstance>& next,
                                const Commit& commit) override {
    if (auto st = commit(); !st) return st;
    replaced.push_back(next);
    return Ok();
  }
  Status ConfigureLuaPlugin(const runtime::Context&, const std::string& id, const nlohmann::json& config,
                            const Commit& commit) override {
    if (auto st = commit(); !st) return st;
    configured.emplace_back(id, config);
    return Ok();
  }
  Status EnsureDefaultChannel(const runtime::Context&, const std::string& backend_id, const std::string& remote,
                              const std::string& name) override {
    channels.emplace_back(backend_id, remote, name);
    return Ok();
  }
};

// Whatever the configuration names was started by the engine at open.
class OpenedCatalog final : public PluginCatalog {
 public:
  Result<Specs> Read(const std::string&, const std::vector<std::string>&, const localconfig::Config&) override {
    return Specs{};
  }
  std::shared_ptr<LuaScanner> Scanner() override { return nullptr; }
};

struct PluginFixture {
  // `scripts` are installed before the node opens; `config` names what the
  // engine started.
  explicit PluginFixture(std::vector<PluginScript> scripts = {}, std::string config = "", bool lua_dir = true,
                         std::function<void(FakeInstaller&)> prepare = nullptr) {
    // Scripts and the `prepare` hook are applied before Node::Open, so what the node reads while
    // opening already includes them.
    installer = std::make_shared<FakeInstaller>();
    for (auto& s : scripts) installer->scripts[s.instance_id] = s;
    if (prepare) prepare(*installer);
    engine = std::make_shared<FakeEngine>();
    // With an empty text no file is written, so the manager opens on a path that does not exist
    // yet.
    if (!config.empty()) fsutil::testing::WriteFile(dir / "config.toml", config);
    auto m = localconfig::Manager::Open(dir / "config.toml");
    if (!m) {
      fprintf(stderr, "config: %s\n", m.error().Text().c_str());
      std::abort();
    }
    cfg = std::move(*m);
    Options o;
    o.dir = dir.path();
    o.settings = cfg.get();
    o.custom_net = true;
    if (lua_dir) o.lua_dir = dir / "plugins-lua";
    o.neighbours.installer = installer;
    o.neighbours.catalog = std::make_shared<OpenedCatalog>();
    o.plugin_engine = engine;
    auto n = Node::Open(runtime::Context::Background(), std::move(o));
    if (!n) ADD_FAILURE() << n.error().Text();
    else node = std::move(*n);
    events = node->ServiceApi().Subscribe().queue;
  }
  ~PluginFixture() {
    if (node) (void)node->Close(runtime::Context::Background());
  }
  // Replaces config.toml through the manager, as a client would.
  void Configure(const std::string& text) {
    // Uses the manager's current revision, so this replacement is not expected to conflict.
    auto r = cfg->Replace(cfg->State().revision, text);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Runs a complete listing and returns a copy of one record, so each call shows the state at that
  // moment and also counts towards the installer's icon calls.
  std::optional<api::PluginInfo> Listed(const std::string& id) {
    for (auto& p : node->PluginRecords(ctx))
      if (p.id == id) return p;
    return std::nullopt;
  }
  // Empties the queue, so each call counts only the events since the previous one. Other kinds of
  // event are dropped.
  int ConfigEvents() {
    int n = 0;
    while (auto ev = events->TryPop())
      if (ev->kind == "config") ++n;
    return n;
  }
  runtime::Context ctx = runtime::Context::Background();
  TestDir dir;
  std::shared_ptr<FakeInstaller> installer;
  std::shared_ptr<FakeEngine> engine;
  // Declared before `node`, which holds a raw pointer to the manager. Members are destroyed in
  // reverse order, so the node goes first.
  std::unique_ptr<localconfig::Manager> cfg;
  std::unique_ptr<Node> node;
  std::shared_ptr<Hub::Queue> events;
};

struct Want {
  std::string message, reason;
  int64_t status;
};

void ExpectRefusal(const Error& e, const Want& w) {
  auto r = api::AsRefusal(e);
  // A failed ASSERT leaves only this helper and the calling test goes on; here it prevents `r`
  // from being read when it is empty.
  ASSERT_TRUE(r) << "not a refusal: " << e.Text();
  EXPECT_EQ(r->message, w.message);
  EXPECT_EQ(r->reason, w.reason);
  EXPECT_EQ(r->status, w.status);
}

template <class T>
void ExpectRefused(const Result<T>& r, const Want& w) {
  ASSERT_FALSE(r) << "succeeded, wanted " << w.message;
  ExpectRefusal(r.error(), w);
}
void ExpectRefused(const Status& r, const Want& w) {
  ASSERT_FALSE(r) << "succeeded, wanted " << w.message;
  ExpectRefusal(r.error(), w);
}

// The simplest plug-in that can be started live: a process with the action capability only. Its
// 5000 ms timeout is checked in the listing.
PluginScript Action(const std::string& id) {
  PluginScript s = Script(id, "go", {"action"});
  s.manifest.actions = {{"share", "Share", {"text"}, {"menu"}, {}, 5000}};
  return s;
}

// --- the listing ---

TEST(PluginList, WithoutLuaDirectoryIsEmpty) {
  PluginFixture f({Action("p.act")}, "", /*lua_dir=*/false);
  EXPECT_TRUE(f.node->PluginRecords(f.ctx).empty());
}

TEST(PluginList, RecordsInstancesAndRunningDescriptions) {
  PluginScript lua = Script("l.lua", "lua", {"processor"});
  PluginScript store = Backend("s.store");
  store.manifest.actions = {{"sync", "Sync now", {}, {}, {}, 0}};
  // Covers three cases: p.act runs from the start, s.second is a disabled second instance of
  // s.store, and x.ghost names an implementation that does not exist and must not be listed.
  PluginFixture f({lua, store, Action("p.act")},
                  "[plugins]\norder = [\"p.act\", \"x.ghost\"]\n"
                  "[plugins.instances.\"s.second\"]\nimplementation = \"s.store\"\nenabled = false\n"
                  "[plugins.instances.\"x.ghost\"]\nimplementation = \"x.missing\"\n");
  // p.act was started at open; its files then vanish.
  f.installer->scripts.erase("p.act");
  auto list = f.node->PluginRecords(f.ctx);
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.id);
  // Sorted by id. p.act remains although its files are gone, because it still runs.
  EXPECT_EQ(ids, (std::vector<std::string>{"l.lua", "p.act", "s.second", "s.store"}));

  auto local = f.Listed("l.lua");
  EXPECT_EQ(local->source, "local");
  EXPECT_EQ(local->processor_stage, "");
  EXPECT_FALSE(local->live_start);

  auto gone = f.Listed("p.act");  // from its running description
  EXPECT_EQ(gone->running_version, "1.0.0");
  EXPECT_TRUE(gone->configured);
  ASSERT_EQ(gone->actions.size(), 1u);
  EXPECT_EQ(gone->actions[0].key, "p.act/share");
  EXPECT_EQ(gone->actions[0].timeout_ms, 5000);

  auto second = f.Listed("s.second");
  EXPECT_EQ(second->implementation_id, "s.store");
  EXPECT_FALSE(second->configured);
  ASSERT_EQ(second->actions.size(), 1u);
  // The key is built from the instance id, so two instances of one implementation get different
  // action keys.
  EXPECT_EQ(second->actions[0].key, "s.second/sync");
  EXPECT_EQ(f.Listed("s.store")->actions[0].key, "s.store/sync");
  EXPECT_EQ(f.Listed("s.store")->source, "github");
}

// What the scan could not take is listed after the plug-ins, each with why
// and nothing else; it names no plug-in that can be acted on, and the
// clients' own list of plug-ins leaves it out.
TEST(PluginList, RefusedManifestsAreListedWithWhy) {
  const std::string bad_dir = "/profile/plugins/lua/bad";
  PluginFixture f({Action("p.act")}, "[plugins]\norder = [\"p.act\", \"p.broken\"]\n",
                  /*lua_dir=*/true, [&](FakeInstaller& in) {
                    in.refused = {{bad_dir, "unknown plugin capability \"root\""},
                                  {"p.broken", "installed plugin manifest mismatch"}};
                  });
  auto list = f.node->PluginRecords(f.ctx);
  std::vector<std::string> rows;
  for (const auto& p : list) rows.push_back(p.id + (p.refused_reason.empty() ? "" : ": " + p.refused_reason));
  // The refused entries come after the plug-ins, as their own group. A refused manifest found in a
  // directory without a known id is listed under its path.
  EXPECT_EQ(rows, (std::vector<std::string>{"p.act", bad_dir + ": unknown plugin capability \"root\"",
                                            "p.broken: installed plugin manifest mismatch"}));
  auto broken = f.Listed("p.broken");
  ASSERT_TRUE(broken);
  // The order list in config.toml names it, and that alone sets the flag.
  EXPECT_TRUE(broken->configured);
  EXPECT_EQ(broken->implementation_id, "");
  EXPECT_TRUE(broken->capabilities.empty());
  EXPECT_FALSE(f.Listed(bad_dir)->configured);
  // The clients' filter drops both refused entries and keeps the one plug-in that loaded.
  const auto loaded = api::LoadedPlugins(list);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, "p.act");
  // Nothing can be started or stopped under a refused entry's id.
  ExpectRefused(f.node->StopPluginRecord(f.ctx, "p.broken"), Want{"plugin not found", "not_found", 404});
}

TEST(PluginList, RestartAndSettingsFlags) {
  PluginScript proc = Script("p.proc", "go", {"processor"});
  PluginScript wants = Action("p.wants");
  wants.has_schema = true;
  PluginScript lua = Script("l.lua", "lua", {"processor"});
  lua.manifest.processor_stage = "";
  // p.run and l.lua run from the start. The configuration is then changed under them, so that
  // running, configured and installed state differ from each other.
  PluginFixture f({proc, wants, Action("p.run"), lua}, "[plugins]\norder = [\"p.run\", \"l.lua\"]\n",
                  true, [](FakeInstaller& i) { i.required["p.wants"] = {"key"}; });
  // The running Lua plug-in was described with stage "annotate": the same.
  f.Configure("[plugins]\norder = [\"p.proc\", \"p.wants\", \"l.lua\"]\n");
  auto proc_rec = f.Listed("p.proc");
  EXPECT_TRUE(proc_rec->configured);
  EXPECT_TRUE(proc_rec->restart) << "configured, stopped and not live-startable";
  auto wants_rec = f.Listed("p.wants");
  EXPECT_TRUE(wants_rec->needs_settings);
  // Configured and not running, yet no restart is asked for: it lacks a required key, which a
  // restart would not supply.
  EXPECT_FALSE(wants_rec->restart);
  auto run = f.Listed("p.run");  // disabled while it runs
  EXPECT_FALSE(run->configured);
  EXPECT_EQ(run->running_version, "1.0.0");
  // Here the restart is needed for the opposite reason, to get rid of a plug-in that is no longer
  // configured.
  EXPECT_TRUE(run->restart);
  EXPECT_FALSE(f.Listed("l.lua")->restart);

  f.installer->scripts["l.lua"].manifest.processor_stage = "annotate";
  EXPECT_FALSE(f.Listed("l.lua")->restart) << "empty stage reads as annotate";
  // A different version on disk than the one running does call for a restart.
  f.installer->scripts["l.lua"].manifest.version = "2.0.0";
  EXPECT_TRUE(f.Listed("l.lua")->restart);
}

TEST(PluginList, InstalledIconsAreCachedUpTo128Directories) {
  auto installed = [](const std::string& id) {
    PluginScript s = Action(id);
    s.manifest.icon = "icon.png";
    return s;
  };
  std::vector<PluginScript> scripts;
  for (int i = 0; i < 128; ++i) scripts.push_back(installed("p.i" + std::to_string(i)));
  PluginScript named = Script("l.named", "lua", {"processor"});
  named.manifest.icon = "sparkles";
  scripts.push_back(named);
  PluginFixture f(scripts);
  // Resets the counter and lists once, so the result is the number of icons read from the
  // installer in that listing.
  auto calls = [&] {
    f.installer->icon_calls = 0;
    (void)f.node->PluginRecords(f.ctx);
    return f.installer->icon_calls;
  };
  // The 128 installed plug-ins and l.named are each read once.
  EXPECT_EQ(calls(), 129);
  EXPECT_EQ(f.Listed("l.named")->icon, "sparkles");
  EXPECT_EQ(f.Listed("p.i5")->icon, "");
  EXPECT_EQ(f.Listed("p.i5")->icon_png, "png:/plugins/p.i5/c1");
  EXPECT_EQ(calls(), 1) << "128 installed icons are served from the cache; local ones never are";
  // The 129th directory (sorted last) empties the cache before it is stored.
  f.installer->scripts["p.z"] = installed("p.z");
  // Only the new p.z and the uncached l.named are read.
  EXPECT_EQ(calls(), 2);
  // The cache now holds just p.z. Reading the 128 older icons fills it to 128 after 127 of them,
  // and the last one empties it again, so p.z is read anew: 1 + 128 + 1 = 130.
  EXPECT_EQ(calls(), 130);
}

// --- enabling ---

TEST(PluginEnable, StartAndStopEditTheLists) {
  PluginFixture f({Action("p.act"), Action("p.two")});
  f.Configure(
      "[plugins]\nlua = [\"p.act\"]\norder = [\"builtin.export\"]\n"
      "[plugins.instances.\"p.two\"]\nenabled = false\n");
  // Installing the installed commit again with `enable` re-enables it:
  // from plugins.lua to the end of plugins.order.
  f.installer->staged = Action("p.act");
  // The staged commit is the installed one, so the installer changes nothing and only the enabling
  // edits the configuration.
  ASSERT_TRUE(f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, false, true));
  ASSERT_TRUE(f.node->StartPluginRecord(f.ctx, "p.two"));
  auto c = f.cfg->Current();
  EXPECT_TRUE(c.plugins.lua.empty());
  // Entries of others keep their place, and newly enabled ids are added at the end in the order of
  // the calls.
  EXPECT_EQ(c.plugins.order, (std::vector<std::string>{"builtin.export", "p.act", "p.two"}));
  EXPECT_FALSE(c.plugins.instances.Find("p.two")->enabled.has_value());

  ASSERT_TRUE(f.node->StopPluginRecord(f.ctx, "p.two"));
  ASSERT_TRUE(f.node->StopPluginRecord(f.ctx, "p.act"));
  c = f.cfg->Current();
  EXPECT_EQ(c.plugins.order, (std::vector<std::string>{"builtin.export"}));
  // p.two had an instance entry, so it records false. p.act had none and, as the next check shows,
  // gets none: leaving the lists is enough.
  EXPECT_EQ(c.plugins.instances.Find("p.two")->enabled, std::optional<bool>(false));
  EXPECT_EQ(c.plugins.instances.Find("p.act"), nullptr);
}

// --- live start and stop ---

TEST(PluginLive, StartRefusals) {
  PluginScript lua = Script("l.lua", "lua", {"processor"});
  // Four plug-ins that exist but cannot start live: a Lua script, a process with the processor
  // capability, a backend without external channels, and a process plug-in without a commit.
  PluginFixture f({lua, Script("p.proc", "go", {"processor", "action"}), Backend("s.plain", false),
                   Script("p.local", "go", {"action"}, "")});
  const Want not_live{"this plugin cannot be started live", "unsupported", 400};
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "l.lua"), not_live);
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "p.proc"), not_live);
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "s.plain"), not_live);
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "p.local"), not_live);
  const Want missing{"plugin not found", "not_found", 404};
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "p.none"), missing);
  // The "builtin." prefix makes the id invalid, which gives the same answer as an id that is not
  // installed.
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "builtin.export"), missing);
  ExpectRefused(f.node->StopPluginRecord(f.ctx, "l.lua"), {"this plugin cannot be stopped live", "unsupported", 400});
  EXPECT_TRUE(f.engine->started.empty());
  EXPECT_TRUE(f.cfg->Current().plugins.order.empty());
}

TEST(PluginLive, StartRunsStopStopsAndEmitsConfig) {
  PluginScript store = Backend("s.store");
  store.manifest.default_channel = "Shared";
  // Has a default channel but no external channels, so no channel may be registered for it.
  PluginScript nochan = Action("p.act");
  nochan.manifest.default_channel = "Ignored";
  PluginFixture f({store, nochan});
  // Drops the events queued so far, so the count after the start belongs to the start.
  f.ConfigEvents();
  auto rec = f.node->StartPluginRecord(f.ctx, "p.act");
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->running_version, "1.0.0");
  EXPECT_TRUE(rec->configured);
  EXPECT_FALSE(rec->restart);
  ASSERT_EQ(f.engine->started.size(), 1u);
  const LiveInstance& li = f.engine->started[0];
  EXPECT_EQ(li.path, "/plugins/p.act/c1/bin/plugin");
  EXPECT_EQ(li.sha256, std::string(64, 'b'));
  // The node prepares this directory itself, before the engine is called, and the check below
  // finds it on disk.
  EXPECT_EQ(li.dir, f.dir / "plugins/data/p.act");
  EXPECT_EQ(li.spec.id, "p.act");
  EXPECT_EQ(li.on_error, "continue");
  EXPECT_TRUE(std::filesystem::is_directory(li.dir));
  EXPECT_GE(f.ConfigEvents(), 1);

  // Already running the installed version and configured: nothing happens.
  ASSERT_TRUE(f.node->StartPluginRecord(f.ctx, "p.act"));
  // The second start returned before reaching the engine.
  EXPECT_EQ(f.engine->started.size(), 1u);

  ASSERT_TRUE(f.node->StartPluginRecord(f.ctx, "s.store"));
  EXPECT_EQ(f.engine->started[1].dir, "") << "the engine owns a backend's directory";
  ASSERT_EQ(f.engine->channels.size(), 1u) << "a manifest without external channels gets none";
  EXPECT_EQ(f.engine->channels[0], std::make_tuple(std::string("s.store"), std::string("local:Shared"),
                                                   std::string("Shared")));

  auto stopped = f.node->StopPluginRecord(f.ctx, "p.act");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(f.engine->stopped, std::vector<std::string>{"p.act"});
  EXPECT_EQ(stopped->running_version, "");
  EXPECT_FALSE(stopped->configured);
  EXPECT_FALSE(stopped->restart);

  // Stopping what does not run only disables it.
  f.Configure("[plugins]\norder = [\"p.act\"]\n");
  // p.act is configured but not running, so the stop takes the branch that only disables; the
  // engine's list keeps its one entry.
  ASSERT_TRUE(f.node->StopPluginRecord(f.ctx, "p.act"));
  EXPECT_EQ(f.engine->stopped.size(), 1u);
  EXPECT_TRUE(f.cfg->Current().plugins.order.empty());
}

TEST(PluginLive, StartGivesRunningBackendsTheirDefaultChannel) {
  PluginScript store = Backend("s.store");
  store.manifest.default_channel = "Shared";
  PluginFixture f({store, Action("p.act")}, "[plugins]\norder = [\"s.store\", \"p.act\"]\n");
  // The store runs since open and never went through a live start, which would have registered its
  // channel, so the node's own start has to do it.
  ASSERT_TRUE(f.node->Start(f.ctx));
  ASSERT_EQ(f.engine->channels.size(), 1u);
  EXPECT_EQ(f.engine->channels[0], std::make_tuple(std::string("s.store"), std::string("local:Shared"),
                                                   std::string("Shared")));
}

TEST(PluginLive, AnotherVersionRunningConflicts) {
  // The running description keeps version 1.0.0 while the installed one is changed to 2.0.0, so
  // the two no longer match.
  PluginFixture f({Action("p.act")}, "[plugins]\norder = [\"p.act\"]\n");  // runs since open
  f.installer->scripts["p.act"].manifest.version = "2.0.0";
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "p.act"), {"this plugin version is already running", "conflict", 409});
  f.installer->scripts["p.act"].manifest.version = "1.0.0";
  // Now the versions match again, but the configuration no longer names the plug-in. That is still
  // a conflict and not a silent success.
  f.Configure("");
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "p.act"), {"this plugin version is already running", "conflict", 409});
}

TEST(PluginLive, ConfigurationConflictDuringStartChangesNothing) {
  // The hook below writes the file directly and not through the manager, so the commit's Replace
  // meets a revision it did not expect.
  PluginFixture f({Action("p.act")});
  // Another program rewrites config.toml while the process starts.
  f.engine->before_commit = [&] { fsutil::testing::WriteFile(f.dir / "config.toml", "device_name = \"x\"\n"); };
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "p.act"), {"configuration changed; retry", "conflict", 409});
  // The commit failed inside the engine call, so the start was not recorded, and the node lists
  // nothing as running.
  EXPECT_TRUE(f.engine->started.empty());
  EXPECT_EQ(f.Listed("p.act")->running_version, "");
}

TEST(PluginLive, EngineFailuresKeepTheirCodeOrBecomeInternal) {
  PluginFixture f({Action("p.act")});
  f.engine->fail_start = Error::Coded("limit_exceeded", "too many sync backends are enabled");
  auto r = f.node->StartPluginRecord(f.ctx, "p.act");
  ASSERT_FALSE(r);
  // An error with a code keeps its code and text on the way through the node.
  EXPECT_EQ(r.error().Text(), "limit_exceeded: too many sync backends are enabled");
  f.engine->fail_start = Error::New("pipe closed");
  // An error without a code becomes a general 500 refusal, and the text "pipe closed" does not
  // reach the caller.
  ExpectRefused(f.node->StartPluginRecord(f.ctx, "p.act"), {"internal error", "", 500});
  EXPECT_TRUE(f.cfg->Current().plugins.order.empty());
}

TEST(PluginLive, WaitingForSettingsIsRecordedNotStarted) {
  PluginScript s = Action("p.act");
  s.has_schema = true;
  // The schema requires "key" and nothing is saved yet, so the start can only enable the plug-in.
  PluginFixture f({s}, "", true, [](FakeInstaller& i) { i.required["p.act"] = {"key"}; });
  auto rec = f.node->StartPluginRecord(f.ctx, "p.act");
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_TRUE(f.engine->started.empty());
  EXPECT_TRUE(rec->configured);
  EXPECT_TRUE(rec->needs_settings);
  EXPECT_FALSE(rec->restart);

  // Saving the missing setting starts it with the new revision.
  auto view = f.node->SavePluginSettings(f.ctx, "p.act", "rev0", {{"key", "v"}});
  // "rev0" is the revision of settings never saved. The plug-in is configured, not running and can
  // start live, so the save becomes the commit step of a start.
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_FALSE(view->restart);
  EXPECT_EQ(view->revision, "rev1");
  ASSERT_EQ(f.engine->started.size(), 1u);
  EXPECT_EQ(f.engine->started[0].config, nlohmann::json({{"key", "v"}}));
  auto listed = f.Listed("p.act");
  EXPECT_EQ(listed->running_version, "1.0.0");
  // Shows that the start remembered "rev1", written during its commit. With "rev0" remembered, the
  // listing would ask for a restart.
  EXPECT_FALSE(listed->restart);
}

// --- settings ---

TEST(PluginSettingsTest, ReadSaveConflictsAndSecrets) {
  PluginScript plain = Action("p.plain");
  PluginScript proc = Action("p.proc");
  proc.has_schema = true;
  PluginFixture f({plain, proc}, "[plugins]\norder = [\"p.proc\"]\n");  // p.proc runs since open
  const Want missing{"plugin settings not found", "not_found", 404};
  ExpectRefused(f.node->PluginSettingsRecord(f.ctx, "p.plain"), missing);
  ExpectRefused(f.node->PluginSettingsRecord(f.ctx, "p.none"), missing);
  // Capital letters make the id invalid, which is answered like a plug-in without settings.
  ExpectRefused(f.node->PluginSettingsRecord(f.ctx, "Bad.ID"), missing);

  // p.proc is a running process, so it can be neither reloaded nor started: the values are only
  // written, as "rev1".
  auto first = f.node->SavePluginSettings(f.ctx, "p.proc", "rev0", {{"token", "s3cret"}, {"a", 1}});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->restart) << "a running process plug-in takes settings only at start";
  EXPECT_EQ(first->values.text.find("s3cret"), std::string::npos);
  EXPECT_TRUE(first->secrets["token"]);
  EXPECT_TRUE(f.Listed("p.proc")->restart);

  // The revision moved on with the first save, so an edit based on "rev0" is refused and nothing
  // is written.
  ExpectRefused(f.node->SavePluginSettings(f.ctx, "p.proc", "rev0", {{"a", 2}}),
                {"plugin settings changed", "conflict", 409});
  auto second = f.node->SavePluginSettings(f.ctx, "p.proc", "rev1", {{"a", 2}});
  ASSERT_TRUE(second);
  EXPECT_EQ(f.installer->settings["p.proc"].values["token"], "s3cret") << "a left-out secret is kept";

  ExpectRefused(f.node->SavePluginSettings(f.ctx, "p.proc", "rev2", nlohmann::json::array()),
                {"settings must be an object", "invalid_config", 400});
  f.installer->fail_write = true;
  // Two saves succeeded and the refused ones did not count, so "rev2" is current and the failure
  // comes from the write alone.
  auto failed = f.node->SavePluginSettings(f.ctx, "p.proc", "rev2", {{"a", 3}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "could not save plugin settings");
  // A failed write is a plain error, which leaves the status to the route.
  EXPECT_FALSE(api::AsRefusal(failed.error()));
}

TEST(PluginSettingsTest, RunningLuaPluginReloadsAtOnce) {
  PluginScript lua = Script("l.lua", "lua", {"processor"});
  lua.has_schema = true;
  PluginFixture f({lua}, "[plugins]\nlua = [\"l.lua\"]\n");
  // A Lua plug-in that runs the installed version takes new settings through the engine, with the
  // write as the commit step, so no restart is needed.
  auto view = f.node->SavePluginSettings(f.ctx, "l.lua", "rev0", {{"mode", "fast"}});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_FALSE(view->restart);
  ASSERT_EQ(f.engine->configured.size(), 1u);
  EXPECT_EQ(f.engine->configured[0].second, nlohmann::json({{"mode", "fast"}}));
  // Changed files on disk: the next save is only written.
  f.installer->scripts["l.lua"].manifest.version = "1.1.0";
  auto next = f.node->SavePluginSettings(f.ctx, "l.lua", "rev1", {{"mode", "slow"}});
  ASSERT_TRUE(next);
  // The running version now differs from the installed one, so the engine was not asked again and
  // the restart flag is set.
  EXPECT_TRUE(next->restart);
  EXPECT_EQ(f.engine->configured.size(), 1u);
}

// --- install, uninstall, rollback, instances ---

TEST(PluginInstall, RefusalsAndErrorMapping) {
  // Without a Lua directory an installation is unsupported, while uninstalling and rolling back
  // refuse even a well-formed id as invalid.
  PluginFixture none({}, "", false);
  ExpectRefused(none.node->InstallPlugin(none.ctx, "https://x/y", "", "", false, false, false),
                {"plugin installation unavailable", "unsupported", 400});
  ExpectRefused(none.node->UninstallPluginRecord(none.ctx, "p.act"), {"invalid plugin id", "invalid_argument", 400});
  ExpectRefused(none.node->RollbackPluginRecord(none.ctx, "p.act"), {"invalid plugin id", "invalid_argument", 400});

  PluginFixture f;
  // Spaces and tabs alone count as no address.
  ExpectRefused(f.node->InstallPlugin(f.ctx, "  \t ", "", "", false, false, false),
                {"repository URL is required", "invalid_argument", 400});
  f.installer->prepare_error = Error::New("plugin ID already exists in the local Lua directory");
  ExpectRefused(f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, false, false),
                {"plugin ID already exists in the local Lua directory", "install_failed", 400});

  auto [cancelled, cancel] = runtime::Context::WithCancel(f.ctx);
  f.installer->prepare_error.reset();
  f.installer->staged = Action("p.act");
  f.installer->on_prepare = [&cancel] { cancel(); };  // cancelled during the download
  ExpectRefused(f.node->InstallPlugin(cancelled, "https://x/y", "", "", false, false, false),
                {"plugin installation cancelled", "cancelled", 499});
  // Exactly one staging existed: the earlier failed preparation returned before one was made.
  EXPECT_EQ(f.installer->closed, 1) << "the staging is removed";
  EXPECT_FALSE(f.installer->scripts.contains("p.act"));

  f.installer->on_prepare = nullptr;
  // The runtime's deadline error is told apart from other preparation failures and gets its own
  // status.
  f.installer->prepare_error = Error::Of(runtime::kDeadlineExceeded);
  ExpectRefused(f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, false, false),
                {"plugin installation timed out", "timeout", 504});
}

// At most four installations are prepared at once: a fifth is refused as
// busy without reaching the installer, and a finished one frees its place.
TEST(PluginInstall, AFifthConcurrentInstallIsRefusedBusy) {
  PluginFixture f;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // Set before the threads start and left alone while they run, so they can read it without a
  // lock. It also means that no staged script is needed.
  f.installer->prepare_error = Error::New("mirror unreachable");
  f.installer->on_prepare = [&] {
    std::unique_lock l(mu);
    // Without this way out, a fifth call let through by mistake would block the test and not fail
    // it.
    if (++inside > 4) return;  // one past the bound must not wait
    cv.wait(l, [&] { return release; });
  };
  const Want failed{"mirror unreachable", "install_failed", 400};
  // One slot per thread, sized beforehand, so no two threads write the same element. The slots are
  // read only after the join.
  std::vector<std::optional<Result<api::PluginInfo>>> results(4);
  std::vector<std::thread> running;
  for (size_t i = 0; i < results.size(); ++i) {
    running.emplace_back([&, i] { results[i] = f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, false, false); });
  }
  // The fifth call is made only when all four are known to be waiting inside the installer.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        std::lock_guard l(mu);
        return inside == 4;
      },
      std::chrono::seconds(30)));
  ExpectRefused(f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, false, false),
                {"too many plugin installations are running; try again when one has finished", "resource_exhausted",
                 429});
  {
    // The flag changes under the mutex the waiting threads use, so none can check it, miss the
    // change and then sleep through the notification.
    std::lock_guard l(mu);
    EXPECT_EQ(inside, 4) << "the refused one never reached the installer";
    release = true;
  }
  cv.notify_all();
  for (auto& t : running) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    ExpectRefused(*r, failed);
  }
  f.installer->on_prepare = nullptr;
  // Fails with the installer's error and not as busy, which shows that the places were given back
  // even though the installations failed.
  ExpectRefused(f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, false, false), failed);
}

TEST(PluginInstall, InstallEnableTwiceUninstallRollback) {
  PluginFixture f({Script("l.lua", "lua", {"processor"})});
  f.installer->staged = Action("p.act");
  // The spaces around the address are accepted, and the last argument enables the plug-in without
  // starting it.
  auto rec = f.node->InstallPlugin(f.ctx, " https://x/y ", "", "", false, false, true);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->id, "p.act");
  EXPECT_TRUE(rec->configured);
  EXPECT_TRUE(f.engine->started.empty()) << "a first installation starts nothing";
  // The same commit again, so there is no activation and no live replacement.
  ASSERT_TRUE(f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, false, false));
  EXPECT_TRUE(f.engine->replaced.empty());

  ExpectRefused(f.node->UninstallPluginRecord(f.ctx, "l.lua"),
                {"plugin is not installed from GitHub", "invalid_argument", 400});
  ExpectRefused(f.node->RollbackPluginRecord(f.ctx, "p.act"),
                {"plugin has no previous installation", "invalid_argument", 400});

  // A second commit not running: recorded, rolled back twice.
  PluginScript v2 = Action("p.act");
  v2.commit = "c2";
  v2.manifest.version = "2.0.0";
  f.installer->staged = v2;
  // The plug-in is enabled but was never started, so there is no running instance to swap and the
  // new version is only selected.
  auto up = f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, true, false);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->version, "2.0.0");
  EXPECT_EQ(f.node->RollbackPluginRecord(f.ctx, "p.act")->version, "1.0.0");
  // Each rollback swaps the two versions, so the second one returns to 2.0.0.
  EXPECT_EQ(f.node->RollbackPluginRecord(f.ctx, "p.act")->version, "2.0.0");

  ASSERT_TRUE(f.node->UninstallPluginRecord(f.ctx, "p.act"));
  // Uninstalling also takes the id out of the configuration.
  EXPECT_TRUE(f.cfg->Current().plugins.order.empty());
  EXPECT_FALSE(f.Listed("p.act"));
}

TEST(PluginInstall, NewVersionOfRunningActionPluginReplacesLive) {
  PluginFixture f({Action("p.act")}, "[plugins]\norder = [\"p.act\"]\n");
  PluginScript v2 = Action("p.act");
  v2.commit = "c2";
  // Changed by hand because the helper builds the path from commit "c1"; the path check below
  // depends on it.
  v2.dir = "/plugins/p.act/c2";
  v2.manifest.version = "2.0.0";
  f.installer->staged = v2;
  auto rec = f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, true, false);
  ASSERT_TRUE(rec) << rec.error().Text();
  ASSERT_EQ(f.engine->replaced.size(), 1u);
  EXPECT_EQ(f.engine->replaced[0][0].path, "/plugins/p.act/c2/bin/plugin");
  // The node's running description was replaced together with the process, so running and
  // installed versions agree and no restart is asked for.
  EXPECT_EQ(rec->running_version, "2.0.0");
  EXPECT_FALSE(rec->restart);
}

TEST(PluginInstall, BackendWithAnUnconfiguredInstanceIsNotReplaced) {
  // Both instances run since open. The configuration then disables s.second, which goes on
  // running.
  PluginFixture f({Backend("s.store")},
                  "[plugins]\norder = [\"s.store\", \"s.second\"]\n"
                  "[plugins.instances.\"s.second\"]\nimplementation = \"s.store\"\n");
  f.Configure(
      "[plugins]\norder = [\"s.store\"]\n"
      "[plugins.instances.\"s.second\"]\nimplementation = \"s.store\"\nenabled = false\n");
  PluginScript v2 = Backend("s.store");
  v2.commit = "c2";
  v2.manifest.version = "2.0.0";
  f.installer->staged = v2;
  ASSERT_TRUE(f.node->InstallPlugin(f.ctx, "https://x/y", "", "", false, true, false));
  // One running instance that is no longer configured keeps the whole group from being swapped.
  // Both stay at 1.0.0 and ask for a restart.
  EXPECT_TRUE(f.engine->replaced.empty());
  for (const char* id : {"s.store", "s.second"}) {
    auto p = f.Listed(id);
    EXPECT_EQ(p->running_version, "1.0.0") << id;
    EXPECT_TRUE(p->restart) << id;
  }
}

TEST(PluginInstance, CreateRefusalsAndRecord) {
  PluginScript store = Backend("s.store");
  store.manifest.icon = "cloud";
  PluginFixture f({store, Script("l.lua", "lua", {"processor"})});
  // Still valid at the successful call further down, since the refused calls between do not change
  // the configuration.
  const std::string rev = f.cfg->State().revision;
  auto r = f.node->CreatePluginInstance(f.ctx, "l.second", "l.lua", rev);
  ExpectRefused(r, {"distinct instances require an external Go sync backend", "invalid_argument", 0});
  ExpectRefused(f.node->CreatePluginInstance(f.ctx, "s.second", "s.none", rev),
                {"plugin implementation is not installed", "invalid_argument", 0});
  ExpectRefused(f.node->CreatePluginInstance(f.ctx, "s.second", "s.store", "stale"),
                {"configuration changed; read it again", "conflict", 409});

  auto rec = f.node->CreatePluginInstance(f.ctx, "s.second", "s.store", rev);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->id, "s.second");
  EXPECT_EQ(rec->implementation_id, "s.store");
  EXPECT_EQ(rec->icon, "cloud");
  EXPECT_TRUE(rec->external_channels);
  // A new instance is recorded but not enabled; starting it is a separate step.
  EXPECT_FALSE(rec->configured);
  auto listed = f.Listed("s.second");
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->configured);
  // Reads the revision afresh, so the refusal comes from the id already being used and not from a
  // stale configuration.
  auto again = f.node->CreatePluginInstance(f.ctx, "s.second", "s.store", f.cfg->State().revision);
  ExpectRefused(again, {"backend instance ID already exists", "invalid_argument", 0});
}

TEST(PluginInstall, StartPrunesInstalledFilesKeepingRunningPlugins) {
  // Only p.act is started, so p.idle must be missing from the ids that the clean-up is told to
  // keep.
  PluginFixture f({Action("p.act"), Action("p.idle")});
  ASSERT_TRUE(f.node->StartPluginRecord(f.ctx, "p.act"));
  ASSERT_TRUE(f.node->Start(f.ctx));
  ASSERT_EQ(f.installer->pruned.size(), 1u);
  EXPECT_EQ(f.installer->pruned[0].first, f.dir / "plugins-lua");
  EXPECT_EQ(f.installer->pruned[0].second, std::vector<std::string>{"p.act"});

  // A failed clean-up is logged and the start goes on; without a Lua
  // directory nothing is pruned.
  PluginFixture failing({}, "", true, [](FakeInstaller& i) { i.fail_prune = true; });
  EXPECT_TRUE(failing.node->Start(failing.ctx));
  // The clean-up was tried and failed, yet the start above succeeded.
  EXPECT_EQ(failing.installer->pruned.size(), 1u);
  PluginFixture none({}, "", /*lua_dir=*/false);
  ASSERT_TRUE(none.node->Start(none.ctx));
  EXPECT_TRUE(none.installer->pruned.empty());
}

// A refusal's text is shown in lists and terminals and logged: nothing in
// it can move a cursor or end a line, and a long one is cut.
TEST(PluginRules, RefusalTexts) {
  // Texts are kept up to 200 characters; a longer one keeps its first 200 and gets an ellipsis.
  const std::string cut = std::string(200, 'x') + "\u2026";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"invalid plugin manifest", "invalid plugin manifest"},
      {"", ""},
      {"/lua/a\x1b[2Jb\nc\td", "/lua/a\uFFFD[2Jb\uFFFDc\uFFFDd"},
      {"del\x7f and c1 \u0085", "del\uFFFD and c1 \uFFFD"},
      {"bad \xff\xfe utf-8", "bad \uFFFD\uFFFD utf-8"},
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(10 << 20, 'x'), cut},
      {std::string(199, 'x') + "\u65e5\u672c", std::string(199, 'x') + "\u65e5\u2026"},
  };
  // Each control character and each broken byte becomes one replacement character. The last case
  // shows that the limit counts characters and not bytes: 199 letters and two wide characters make
  // 201, so one wide character stays and the other gives way to the ellipsis.
  for (const auto& c : cases) EXPECT_EQ(RefusalText(c.in), c.want) << c.in.substr(0, 40);
}

TEST(PluginRules, IdsAndSameness) {
  // An id needs at least two parts joined by dots, each beginning with a lower-case letter. An
  // underscore is accepted in the second part but not in the first.
  for (const char* ok : {"a.b", "p.act", "x1.y_z-2", "a.b.c"}) EXPECT_TRUE(ValidPluginID(ok)) << ok;
  for (const char* bad : {"", "a", "A.b", "1a.b", "a.", "a..b", "a.1b", "builtin.x", "a_b.c"})
    EXPECT_FALSE(ValidPluginID(bad)) << bad;
  // 129 characters in total, too long although the form is right.
  EXPECT_FALSE(ValidPluginID("a." + std::string(127, 'b')));
  PluginScript a = Action("p.act");
  PluginScript b = a;
  b.manifest.capabilities = {"action"};
  b.dir = "/elsewhere";
  // The directory is not compared: the same plug-in found at another path is still the same.
  EXPECT_TRUE(SamePlugin(a, b));
  b.manifest.settings_sha256 = "x";
  // A changed settings schema checksum or a changed commit is enough to make two descriptions
  // differ, even with the same id and version.
  EXPECT_FALSE(SamePlugin(a, b));
  b = a;
  b.commit = "c9";
  EXPECT_FALSE(SamePlugin(a, b));
}

}  // namespace
}  // namespace kivo::host
