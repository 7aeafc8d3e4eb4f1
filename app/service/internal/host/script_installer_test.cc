// The node on the service's own installer: a local Lua plug-in with
// settings, a plug-in installed from a repository on a loopback mirror,
// replaced, rolled back and uninstalled, and the clean-up at start.
#include "app/service/internal/host/script_installer.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/service/internal/host/node.h"
#include "app/service/internal/luascripts/luascripts.h"
#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "app/service/internal/luascripts/record.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

namespace lt = luascripts::testing;
using fsutil::testing::TestDir;

// Checks the three parts of a refusal. The ASSERT leaves just this helper when the error is no
// refusal, which also keeps the lines below from reading an empty result; the calling test goes
// on.
void ExpectRefusal(const Error& e, const std::string& message, const std::string& reason, int64_t status) {
  auto r = api::AsRefusal(e);
  ASSERT_TRUE(r) << "not a refusal: " << e.Text();
  EXPECT_EQ(r->message, message);
  EXPECT_EQ(r->reason, reason);
  EXPECT_EQ(r->status, status);
}

// A repository acme/clip on a loopback mirror; publish() makes a new head.
class Mirror {
 public:
  Mirror()
      : server_([this](const std::string& path) -> lt::HttpServer::Reply {
          // The mirror carries the upstream host as the first part of the path, so one loopback
          // server answers for both the API and the archive host. HEAD resolves to the commit
          // published last.
          if (path == "/api.github.com/repos/acme/clip/commits/HEAD") return {200, "{\"sha\":\"" + head_ + "\"}"};
          if (path == "/registry.json") return {200, kRegistry};
          const std::string prefix = "/codeload.github.com/acme/clip/tar.gz/";
          if (path.starts_with(prefix)) {
            // What follows the prefix is the commit, which is the key in archives_. A commit that
            // was not published falls through to the 404.
            if (auto it = archives_.find(path.substr(prefix.size())); it != archives_.end()) return {200, it->second};
          }
          return {404, ""};
        }) {
    // The variable is set for the whole process and replaces any earlier value, so one Mirror
    // should live at a time. The destructor removes it again for the tests that follow.
    setenv("KIVO_PLUGIN_MIRROR_URL", server_.Origin().c_str(), 1);
  }
  ~Mirror() { unsetenv("KIVO_PLUGIN_MIRROR_URL"); }
  static constexpr char kRegistry[] =
      R"({"version":1,"plugins":[{"id":"acme.clip","name":"Clip","author":"Acme","category":"text",)"
      R"("version":"2.0.0","summary":"Clips","repository":"https://github.com/acme/clip"}]})";
  // Only called between requests: the server thread reads these.
  void Publish(char c, const std::string& version) {
    // The values are raw TOML text and must bring their own quotes: version 1.0.0 is stored as
    // "1.0.0" with the quotes included.
    auto keys = lt::LuaKeys("acme.clip");
    keys["version"] = "\"" + version + "\"";
    // Earlier archives stay available: after Publish('1') and Publish('2') both commits can be
    // fetched, while head_ names the second. The spec and the script are given the same version.
    archives_[lt::Commit(c)] = lt::TarBuilder()
                                   .Dir("clip-x/")
                                   .File("clip-x/spec.toml", lt::Toml(keys))
                                   .File("clip-x/main.lua", lt::LuaScript("acme.clip", version))
                                   .Gz();
    head_ = lt::Commit(c);
  }

 private:
  std::map<std::string, std::string> archives_;
  std::string head_;
  // Declared last, so it is built after the maps its handler reads and destroyed before them.
  lt::HttpServer server_;
};

// Opens a node on a test directory and closes it at the end of the scope. A constructor cannot use
// ASSERT, so a failure is recorded and node stays null; each test checks node before using it.
struct Opened {
  explicit Opened(const TestDir& dir, std::function<void(std::string_view)> logf = nullptr) {
    auto m = localconfig::Manager::Open(dir / "config.toml");
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      return;
    }
    cfg = std::move(*m);
    Options o;
    o.dir = dir.path();
    // The node gets a plain pointer to the configuration. As cfg is declared before node, it is
    // destroyed after it.
    o.settings = cfg.get();
    o.custom_net = true;
    o.lua_dir = dir / "plugins/lua";
    o.logf = std::move(logf);
    auto n = Node::Open(runtime::Context::Background(), std::move(o));
    if (!n) ADD_FAILURE() << n.error().Text();
    else node = std::move(*n);
  }
  ~Opened() {
    if (node) (void)node->Close(runtime::Context::Background());
  }
  // Asks the node for its records on each call, so the answer shows the state after the latest
  // install, rollback or uninstall. An id that is not listed gives an empty result.
  std::optional<api::PluginInfo> Listed(const std::string& id) {
    for (auto& p : node->PluginRecords(ctx))
      if (p.id == id) return p;
    return std::nullopt;
  }
  runtime::Context ctx = runtime::Context::Background();
  std::unique_ptr<localconfig::Manager> cfg;
  std::unique_ptr<Node> node;
};

TEST(ScriptInstallerNode, LocalSettingsStayPrivateAndInstallsGoThroughTheRecord) {
  TestDir dir;
  auto keys = lt::LuaKeys("acme.local");
  keys["settings_schema"] = "\"s.json\"";
  lt::WritePlugin(dir / "plugins/lua/local", lt::Toml(keys));
  fsutil::testing::WriteFile(dir / "plugins/lua/local/s.json", lt::kSchema);
  // Made before the node, so the mirror address is set when the node opens, and the node closes
  // before the server goes away.
  Mirror mirror;
  Opened o(dir);
  ASSERT_TRUE(o.node);
  Node& node = *o.node;

  auto local = o.Listed("acme.local");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->source, "local");
  EXPECT_TRUE(local->has_settings);
  EXPECT_FALSE(local->configured);

  // A secret is stored (owner only) and never shown back.
  auto shown = node.PluginSettingsRecord(o.ctx, "acme.local");
  ASSERT_TRUE(shown) << shown.error().Text();
  // The save must name the revision the values were shown with. This one succeeds and so makes
  // shown->revision out of date, which the refused save further down depends on.
  auto saved = node.SavePluginSettings(o.ctx, "acme.local", shown->revision, {{"token", "s3cret"}, {"count", 5}});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->values.text.find("s3cret"), std::string::npos) << saved->values.text;
  EXPECT_NE(saved->values.text.find("\"count\":5"), std::string::npos) << saved->values.text;
  // The view does not give the secret's text; it reports under the path /token that one is stored.
  EXPECT_TRUE(saved->secrets.at("/token"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "plugins/settings/acme.local.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ExpectRefusal(node.SavePluginSettings(o.ctx, "acme.local", shown->revision, {{"count", 6}}).error(),
                "plugin settings changed", "conflict", 409);

  const std::string url = "https://github.com/acme/clip";
  mirror.Publish('1', "1.0.0");
  // With all three flags false the plug-in is installed and recorded but not configured, as the
  // checks below show.
  auto first = node.InstallPlugin(o.ctx, url, "", "", false, false, false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->id, "acme.clip");
  EXPECT_EQ(first->version, "1.0.0");
  EXPECT_EQ(first->commit, lt::Commit('1'));
  EXPECT_EQ(first->source, "lua");
  EXPECT_EQ(first->repository, url);
  EXPECT_FALSE(first->configured);

  // The new head is commit 2 while commit 1 is recorded, so a plain install is refused rather than
  // replacing what is there.
  mirror.Publish('2', "2.0.0");
  ExpectRefusal(node.InstallPlugin(o.ctx, url, "", "", false, false, false).error(),
                "plugin is installed at a different commit; use --replace", "install_failed", 400);
  auto second = node.InstallPlugin(o.ctx, url, "", "", false, true, true);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->version, "2.0.0");
  EXPECT_TRUE(second->configured);
  // Replacing keeps 1.0.0 as the previous version. The rollback below needs it, since the mirror's
  // head still names commit 2.
  EXPECT_TRUE(second->has_previous);
  EXPECT_EQ(second->previous_version, "1.0.0");

  auto back = node.RollbackPluginRecord(o.ctx, "acme.clip");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->version, "1.0.0");
  EXPECT_EQ(back->commit, lt::Commit('1'));
  // Reads the record from disk, so the rollback is proved in the file and not just in the node's
  // answer.
  EXPECT_EQ(luascripts::ReadLock(dir / "plugins/installed").value().at("acme.clip").commit, lt::Commit('1'));

  ASSERT_TRUE(node.UninstallPluginRecord(o.ctx, "acme.clip"));
  EXPECT_FALSE(o.Listed("acme.clip"));
  EXPECT_TRUE(luascripts::ReadLock(dir / "plugins/installed").value().empty());
  // Uninstalling disabled it first.
  EXPECT_EQ(fsutil::testing::ReadFile(dir / "config.toml").find("acme.clip"), std::string::npos);
  // The record is gone after the first uninstall, so a second one is refused.
  ExpectRefusal(node.UninstallPluginRecord(o.ctx, "acme.clip").error(), "plugin is not installed from GitHub",
                "invalid_argument", 400);
  ExpectRefusal(node.RollbackPluginRecord(o.ctx, "acme.local").error(), "plugin has no previous installation",
                "invalid_argument", 400);

  // The catalogue comes from the mirror's registry file, then from the
  // cache beside the plug-in directories.
  auto market = node.MarketplaceRecord(o.ctx, true);
  EXPECT_EQ(market.source, "remote");
  EXPECT_EQ(market.warning, "");
  ASSERT_EQ(market.plugins.size(), 1u);
  EXPECT_EQ(market.plugins[0].repository, url);
  // Without a refresh the catalogue fetched just before is served from the cache, so the order of
  // these two calls matters.
  EXPECT_EQ(node.MarketplaceRecord(o.ctx, false).source, "cache");
  EXPECT_TRUE(std::filesystem::exists(dir / "plugins/marketplace-cache.json"));
}

// An enabled plug-in the start could not run (here a process plug-in,
// which the start leaves to the live routes) is not listed as running, so
// it can still be started; the Lua plug-in that did start is running.
TEST(ScriptInstallerNode, OnlyWhatStartedIsListedAsRunning) {
  TestDir dir;
  lt::WritePlugin(dir / "plugins/lua/ok", lt::Toml(lt::LuaKeys("acme.ok")), lt::LuaScript("acme.ok", "1.0.0"));
  auto keys = lt::GoKeys("acme.store", "[\"sync_backend\"]");
  keys["external_channels"] = "true";
  keys["transport_kind"] = "\"object_store\"";
  const std::string spec = lt::Toml(keys);
  const std::string installed = dir / "plugins/installed";
  // An installed version lives under the plug-in's id and then its commit, and the record written
  // below must name the same pair.
  const std::string version = installed + "/acme.store/" + lt::Commit('1');
  lt::WritePlugin(version, spec, "");
  std::filesystem::create_directories(version + "/bin");
  // The literal is split because E is a hexadecimal digit: written as one string, the escape would
  // run on into it. The file holds the byte 0x7f followed by ELF.
  fsutil::testing::WriteFile(version + "/bin/plugin", "\x7f" "ELF");
  luascripts::InstalledPlugin pin;
  pin.repository = "https://github.com/acme/store";
  pin.commit = lt::Commit('1');
  pin.version = "1.0.0";
  pin.api = 1;
  pin.source = "prebuilt";
  // Taken from the same string that was written as the spec, so the recorded digest matches the
  // file.
  pin.manifest = luascripts::Digest(spec);
  pin.digest = std::string(64, 'c');
  pin.goos = "linux";
  pin.goarch = std::string(luascripts::HostGOARCH());
  ASSERT_TRUE(luascripts::WriteLock(installed, {{"acme.store", pin}}));
  // The record and the configuration must both be on disk before Opened runs, because the node
  // reads them while it opens.
  fsutil::testing::WriteFile(dir / "config.toml", "[plugins]\nlua = [\"acme.ok\"]\norder = [\"acme.store\"]\n");
  Opened o(dir);
  ASSERT_TRUE(o.node);
  auto ok = o.Listed("acme.ok");
  ASSERT_TRUE(ok);
  // Start is not called in this test: opening the node is enough to get the Lua plug-in running.
  EXPECT_EQ(ok->running_version, "1.0.0");
  auto store = o.Listed("acme.store");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->configured);
  EXPECT_EQ(store->running_version, "");
  // Not running, it can be started without a restart.
  EXPECT_TRUE(store->live_start);
  EXPECT_FALSE(store->restart);
}

// Moves a path's access and modification times into the past. For a directory it must come after
// its content is made, because adding an entry sets the modification time to now again.
void Age(const std::string& path, int seconds) {
  struct timeval tv[2] {};
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// Versions nothing names and staging directories an install left when its
// process died go at start; the recorded version and a live staging
// directory stay, and the start reports no failed clean-up.
TEST(ScriptInstallerNode, StartRemovesWhatNoRecordNames) {
  TestDir dir;
  const std::string installed = dir / "plugins/installed";
  luascripts::InstallRecord record;
  // Just commit 1 goes into the record. The two installs below drop their return values, so their
  // files exist with nothing naming them: one is another version of a recorded plug-in, the other
  // a plug-in with no record.
  record["acme.clip"] = lt::InstallLua(installed, "acme.clip", lt::Commit('1'));
  lt::InstallLua(installed, "acme.clip", lt::Commit('9'));
  lt::InstallLua(installed, "acme.gone", lt::Commit('3'));
  ASSERT_TRUE(luascripts::WriteLock(installed, record));
  std::filesystem::create_directories(installed + "/.stage-dead/x");
  std::filesystem::create_directories(installed + "/.stage-live");
  // Two hours old, while .stage-live was made a moment ago; the age is what differs between an
  // abandoned staging directory and one in use.
  Age(installed + "/.stage-dead", 2 * 3600);

  // The mutex and the lines are declared before the node, so they outlive it and can still take
  // lines logged while it closes.
  base::Mutex mu;
  std::vector<std::string> lines;
  Opened o(dir, [&](std::string_view line) {
    base::MutexLock l(mu);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(o.node);
  ASSERT_TRUE(o.node->Start(o.ctx));
  EXPECT_TRUE(std::filesystem::exists(installed + "/acme.clip/" + lt::Commit('1') + "/main.lua"));
  EXPECT_FALSE(std::filesystem::exists(installed + "/acme.clip/" + lt::Commit('9')));
  EXPECT_FALSE(std::filesystem::exists(installed + "/acme.gone/" + lt::Commit('3')));
  EXPECT_FALSE(std::filesystem::exists(installed + "/.stage-dead"));
  EXPECT_TRUE(std::filesystem::exists(installed + "/.stage-live"));
  // Declared after the node, so the lock is released before the node closes at the end of the
  // test. Held longer, it would block a line logged during that close.
  base::MutexLock l(mu);
  for (const auto& line : lines) EXPECT_EQ(line.find("\"host.failed\""), std::string::npos) << line;
}

}  // namespace
}  // namespace kivo::host
