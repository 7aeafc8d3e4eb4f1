// kivod and kivo managing plug-ins on a temporary profile: the marketplace
// and installs from a repository on a loopback mirror, through the command
// line and the service's routes, the service's list, enable, rollback and
// uninstall,
// and a running Lua plug-in whose script is edited reloading in place.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/external_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::kivod {
namespace {

namespace lt = luascripts::testing;
using fsutil::testing::TestDir;
using nlohmann::json;
using testing::HttpReply;
using testing::Kivod;
using testing::WaitForFile;

constexpr char kRepo[] = "https://github.com/acme/clip";

// The repository acme/clip on a loopback mirror.
class Mirror {
 public:
  Mirror()
      : server_([this](const std::string& path) -> lt::HttpServer::Reply {
          if (path == "/api.github.com/repos/acme/clip/commits/HEAD") return {200, "{\"sha\":\"" + head_ + "\"}"};
          if (path == "/registry.json") {
            return {200, R"({"version":1,"plugins":[{"id":"acme.clip","name":"Clip","author":"Acme",)"
                         R"("category":"text","version":"2.0.0","summary":"Clips","repository":")" +
                             std::string(kRepo) + "\"}]}"};
          }
          const std::string prefix = "/codeload.github.com/acme/clip/tar.gz/";
          if (path.starts_with(prefix)) {
            if (auto it = archives_.find(path.substr(prefix.size())); it != archives_.end()) return {200, it->second};
          }
          return {404, ""};
        }) {}
  // Only called between requests: the server thread reads these.
  void Publish(char c, const std::string& version) {
    auto keys = lt::LuaKeys("acme.clip");
    keys["version"] = "\"" + version + "\"";
    archives_[lt::Commit(c)] = lt::TarBuilder()
                                   .Dir("clip-x/")
                                   .File("clip-x/spec.toml", lt::Toml(keys))
                                   .File("clip-x/main.lua", lt::LuaScript("acme.clip", version))
                                   .Gz();
    head_ = lt::Commit(c);
  }
  // Publishes commit `c` with this manifest and script as the head.
  void PublishFiles(char c, const std::string& spec, const std::string& script) {
    archives_[lt::Commit(c)] =
        lt::TarBuilder().Dir("clip-x/").File("clip-x/spec.toml", spec).File("clip-x/main.lua", script).Gz();
    head_ = lt::Commit(c);
  }
  std::string Origin() const { return server_.Origin(); }

 private:
  std::map<std::string, std::string> archives_;
  std::string head_;
  lt::HttpServer server_;
};

struct Ran {
  int code = -1;
  std::string out, err;
};

// The kivo command line on the same profile as the service.
Ran Cli(const TestDir& home, const std::string& mirror, std::vector<std::string> args) {
  static int counter = 0;
  std::vector<std::string> envs{"HOME=" + home.path(),
                                "XDG_CONFIG_HOME=" + (home / ".config"),
                                "XDG_DATA_HOME=" + (home / ".local/share"),
                                "XDG_STATE_HOME=" + (home / ".local/state"),
                                "ASAN_OPTIONS=detect_leaks=0",
                                "PATH=/usr/bin:/bin",
                                "KIVO_PLUGIN_MIRROR_URL=" + mirror};
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), KIVO_CLI_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string n = std::to_string(counter++);
  const std::string out_path = home / ("cli-" + n + ".out"), err_path = home / ("cli-" + n + ".err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Ran r;
  if (rc != 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = fsutil::testing::ReadFile(out_path);
  r.err = fsutil::testing::ReadFile(err_path);
  return r;
}

// One request with a JSON body on the service's socket.
HttpReply Call(const std::string& sock, const std::string& method, const std::string& target,
               const std::string& body = "") {
  int fd = testing::DialUnix(sock);
  HttpReply r;
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: kivo\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (testing::SendText(fd, req)) r = testing::ReadReply(fd);
  ::close(fd);
  return r;
}

json Listed(const std::string& sock, const std::string& id) {
  auto r = Call(sock, "GET", "/v1/plugins");
  auto list = json::parse(r.body, nullptr, false);
  if (!list.is_array()) return nullptr;
  for (const auto& p : list)
    if (p.value("id", "") == id) return p;
  return nullptr;
}

// A profile prepared the way `kivo init` does.
std::string Profile(const TestDir& home) {
  Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
  EXPECT_EQ(init.Wait(), 0) << init.Stderr();
  return home / ".config/kivo";
}

TEST(KivodPluginManageTest, InstallListEnableRollbackUninstallAgainstTheRunningService) {
  TestDir home;
  const std::string dir = Profile(home);
  // A broken local plug-in beside the installed one keeps nothing from
  // working.
  std::filesystem::create_directories(dir + "/plugins/lua/broken");
  fsutil::testing::WriteFile(dir + "/plugins/lua/broken/spec.toml", "id = ");
  Mirror mirror;
  mirror.Publish('1', "1.0.0");
  Kivod k(home, {},
          {{"KIVO_PLUGIN_MIRROR_URL", mirror.Origin()}, {"KIVO_PLUGIN_REGISTRY_URL", mirror.Origin() + "/registry.json"}});
  const std::string sock = dir + "/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  // The marketplace lists what the registry on the mirror offers.
  auto market = Call(sock, "GET", "/v1/plugins/marketplace?refresh=1");
  ASSERT_EQ(market.status, 200) << market.body;
  auto catalogue = json::parse(market.body);
  EXPECT_EQ(catalogue["source"], "remote");
  EXPECT_FALSE(catalogue.contains("warning"));
  ASSERT_EQ(catalogue["plugins"].size(), 1u);
  EXPECT_EQ(catalogue["plugins"][0]["repository"], kRepo);

  auto installed = Cli(home, mirror.Origin(), {"plugin", "install", kRepo});
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "installing acme.clip at commit " + lt::Commit('1') + "\nacme.clip installed\n");
  EXPECT_EQ(installed.err, "");

  // The list comes from the running service, which reads the same files;
  // the broken one is named with why beneath it.
  auto list = Cli(home, mirror.Origin(), {"plugin", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "ID         IMPLEMENTATION  VERSION  SOURCE  CONFIGURED  RUNNING  RESTART\n"
            "acme.clip  acme.clip       1.0.0    lua     false       -        false\n"
            "not usable: " + dir + "/plugins/lua/broken: invalid plugin manifest\n");

  // A new head through the service's route: refused without replace, then
  // replaced and enabled.
  mirror.Publish('2', "2.0.0");
  auto refused = Call(sock, "POST", "/v1/plugins/install", json{{"repository", kRepo}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body, nullptr, false),
            json({{"error", "plugin is installed at a different commit; use --replace"}, {"reason", "install_failed"}}))
      << refused.body;
  auto replaced =
      Call(sock, "POST", "/v1/plugins/install", json{{"repository", kRepo}, {"replace", true}, {"enable", true}}.dump());
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  auto p = json::parse(replaced.body);
  EXPECT_EQ(p["id"], "acme.clip");
  EXPECT_EQ(p["version"], "2.0.0");
  EXPECT_EQ(p["commit"], lt::Commit('2'));
  EXPECT_EQ(p["configured_enabled"], true);
  EXPECT_EQ(p["restart_required"], true);
  EXPECT_EQ(p["previous_version"], "1.0.0");

  auto again = Cli(home, mirror.Origin(), {"plugin", "enable", "acme.clip"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "acme.clip is already enabled\n");

  auto back = Cli(home, mirror.Origin(), {"plugin", "rollback", "acme.clip"});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "acme.clip rolled back; run `kivo daemon restart` to apply\n");
  EXPECT_EQ(Listed(sock, "acme.clip").value("version", ""), "1.0.0");
  // Rolling back again through the service returns to the newer one.
  auto forth = Call(sock, "POST", "/v1/plugins/acme.clip/rollback");
  ASSERT_EQ(forth.status, 200) << forth.body;
  EXPECT_EQ(json::parse(forth.body)["version"], "2.0.0");

  auto gone = Call(sock, "DELETE", "/v1/plugins/acme.clip");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(json::parse(gone.body, nullptr, false), json({{"ok", true}}));
  EXPECT_TRUE(Listed(sock, "acme.clip").is_null());
  auto twice = Cli(home, mirror.Origin(), {"plugin", "uninstall", "acme.clip"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_EQ(twice.err, "error: plugin is not installed from GitHub\n");
  EXPECT_EQ(twice.out, "");
  auto none = Call(sock, "DELETE", "/v1/plugins/acme.clip");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json::parse(none.body, nullptr, false),
            json({{"error", "plugin is not installed from GitHub"}, {"reason", "invalid_argument"}}))
      << none.body;

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// An enabled local Lua plug-in whose script is edited while the service
// runs is reloaded in place.
TEST(KivodPluginManageTest, AnEditedLuaScriptReloadsInPlace) {
  TestDir home;
  const std::string dir = Profile(home);
  const std::string plugin = dir + "/plugins/lua/clip";
  lt::WritePlugin(plugin, lt::Toml(lt::LuaKeys("acme.clip")), lt::LuaScript("acme.clip", "1.0.0"));
  fsutil::testing::WriteFile(dir + "/config.toml", "[plugins]\nlua = [\"acme.clip\"]\n");
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(dir + "/kivo.sock")) << k.Stderr();
  ASSERT_FALSE(Listed(dir + "/kivo.sock", "acme.clip").is_null()) << k.Stderr();
  fsutil::testing::WriteFile(plugin + "/main.lua", "-- edited\n" + lt::LuaScript("acme.clip", "1.0.0"));
  // The watch's note is on the service's standard error.
  auto note = [&] {
    std::istringstream err(k.Stderr());
    for (std::string l; std::getline(err, l);) {
      auto j = json::parse(l, nullptr, false);
      if (j.is_object() && j.value("msg", "") == "host.lua_watch") return j.value("detail", "");
    }
    return std::string();
  };
  base::testing::WaitUntil([&] { return !note().empty(); }, std::chrono::seconds(30));
  EXPECT_EQ(note(), "lua: acme.clip: reloaded") << k.Stderr();
  EXPECT_EQ(k.Stderr().find("host.failed"), std::string::npos) << k.Stderr();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// A local Lua plug-in that is present but not enabled is not loaded, so
// nothing of it is reloaded: an edit of its script is not even tried on
// the engine (which answers "no such plugin" for it). Enabling it writes
// the configuration and asks for a restart, and the restart starts it with
// the edited script.
TEST(KivodPluginManageTest, ADisabledLuaPluginIsLeftAloneUntilEnabledAndRestarted) {
  TestDir home;
  const std::string dir = Profile(home);
  const std::string sock = dir + "/kivo.sock";
  lt::WritePlugin(dir + "/plugins/lua/clip", lt::Toml(lt::LuaKeys("acme.clip")), lt::LuaScript("acme.clip", "1.0.0"));
  lt::WritePlugin(dir + "/plugins/lua/off", lt::Toml(lt::LuaKeys("acme.off")), lt::LuaScript("acme.off", "1.0.0"));
  fsutil::testing::WriteFile(dir + "/config.toml", "[plugins]\nlua = [\"acme.clip\"]\n");
  {
    Kivod k(home, {});
    ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
    const json off = Listed(sock, "acme.off");
    ASSERT_FALSE(off.is_null()) << k.Stderr();
    EXPECT_EQ(off["configured_enabled"], false);
    EXPECT_EQ(off.value("running_version", ""), "");
    EXPECT_EQ(Listed(sock, "acme.clip").value("running_version", ""), "1.0.0");

    fsutil::testing::WriteFile(dir + "/plugins/lua/off/main.lua", "-- edited\n" + lt::LuaScript("acme.off", "1.0.0"));
    fsutil::testing::WriteFile(dir + "/plugins/lua/clip/main.lua", "-- edited\n" + lt::LuaScript("acme.clip", "1.0.0"));
    auto notes = [&] {
      std::vector<std::string> out;
      std::istringstream err(k.Stderr());
      for (std::string l; std::getline(err, l);) {
        auto j = json::parse(l, nullptr, false);
        if (j.is_object() && j.value("msg", "") == "host.lua_watch") out.push_back(j.value("detail", ""));
      }
      return out;
    };
    base::testing::WaitUntil([&] { return !notes().empty(); }, std::chrono::seconds(30));
    EXPECT_EQ(notes(), std::vector<std::string>{"lua: acme.clip: reloaded"}) << k.Stderr();

    auto enabled = Cli(home, "", {"plugin", "enable", "acme.off"});
    EXPECT_EQ(enabled.code, 0) << enabled.err;
    EXPECT_EQ(enabled.out, "acme.off enabled in " + dir + "/config.toml; run `kivo daemon restart` to apply\n");
    json now;
    base::testing::WaitUntil(
        [&] { return (now = Listed(sock, "acme.off")).is_object() && now["restart_required"] == true; },
        std::chrono::seconds(30));
    EXPECT_EQ(now["configured_enabled"], true) << now.dump();
    EXPECT_EQ(now["restart_required"], true) << now.dump();
    EXPECT_EQ(now.value("running_version", ""), "") << now.dump();
    k.Signal(SIGTERM);
    EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  }
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  const json off = Listed(sock, "acme.off");
  EXPECT_EQ(off.value("running_version", ""), "1.0.0") << off.dump() << k.Stderr();
  EXPECT_EQ(off["restart_required"], false) << off.dump();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// The manifest keys and script of a Lua action plug-in `id` whose one
// action has `fields` (Lua table text).
std::pair<std::string, std::string> LuaAction(const std::string& id, const std::string& fields) {
  auto keys = lt::LuaKeys(id);
  keys["capabilities"] = "[\"action\"]";
  return {lt::Toml(keys), "return {id = '" + id + "', version = '1.0.0', api_version = 1, capabilities = {'action'},\n"
                          "  actions = {{id = 'go', title = 'Go', accepts = {'text'}, " + fields + "}},\n"
                          "  run_action = function(ctx) ctx:set_text('x') end}\n"};
}

// Enabled local Lua plug-ins that cannot run (one whose action the engine
// refuses, one whose main.lua does not compile) leave the service open
// beside a good one: they are listed as not running with why, through the
// route and `kivo plugin list`, and the log says why. A repository whose
// plug-in declares such an action is not installed, so that enabling it
// cannot keep the service from starting.
TEST(KivodPluginManageTest, LuaPluginsThatCannotRunAreListedUnavailableWithWhy) {
  TestDir home;
  const std::string dir = Profile(home);
  const std::string sock = dir + "/kivo.sock";
  auto [act_spec, act_script] = LuaAction("acme.act", "placements = {}, post_actions = {'copy'}");
  lt::WritePlugin(dir + "/plugins/lua/act", act_spec, act_script);
  lt::WritePlugin(dir + "/plugins/lua/broken", lt::Toml(lt::LuaKeys("acme.broken")), "return {\n");
  lt::WritePlugin(dir + "/plugins/lua/good", lt::Toml(lt::LuaKeys("acme.good")), lt::LuaScript("acme.good", "1.0.0"));
  const std::string config = "[plugins]\nlua = [\"acme.act\", \"acme.broken\", \"acme.good\"]\n";
  fsutil::testing::WriteFile(dir + "/config.toml", config);
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  const std::string act_why = "invalid_argument: plugin \"acme.act\": invalid action placements";
  const std::string broken_why =
      "invalid_argument: Lua plugin acme.broken could not be loaded: lua plugin: callback failed: the script does "
      "not compile";
  const json act = Listed(sock, "acme.act"), broken = Listed(sock, "acme.broken"), good = Listed(sock, "acme.good");
  ASSERT_TRUE(act.is_object() && broken.is_object() && good.is_object()) << k.Stderr();
  EXPECT_EQ(act.value("running_version", ""), "") << act.dump();
  EXPECT_EQ(act["configured_enabled"], true);
  EXPECT_EQ(act.value("unavailable_reason", ""), act_why) << act.dump();
  EXPECT_EQ(broken.value("running_version", ""), "") << broken.dump();
  EXPECT_EQ(broken.value("unavailable_reason", ""), broken_why) << broken.dump();
  EXPECT_EQ(good.value("running_version", ""), "1.0.0") << good.dump();
  EXPECT_FALSE(good.contains("unavailable_reason")) << good.dump();

  std::map<std::string, std::string> logged;
  std::istringstream err(k.Stderr());
  for (std::string l; std::getline(err, l);) {
    auto j = json::parse(l, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "host.plugin_unavailable")
      logged[j.value("plugin_id", "")] = j.value("reason", "");
  }
  EXPECT_EQ(logged, (std::map<std::string, std::string>{{"acme.act", act_why}, {"acme.broken", broken_why}}))
      << k.Stderr();

  auto list = Cli(home, "", {"plugin", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\nnot running: acme.act: " + act_why + "\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\nnot running: acme.broken: " + broken_why + "\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("not running: acme.good"), std::string::npos) << list.out;

  Mirror mirror;
  auto [tool_spec, tool_script] = LuaAction("acme.clip", "icon = 'sparkles', placements = {'quick_panel'}, "
                                                         "post_actions = {'copy'}");
  mirror.PublishFiles('1', tool_spec, tool_script);
  auto installed = Cli(home, mirror.Origin(), {"plugin", "install", kRepo, "--enable"});
  EXPECT_EQ(installed.code, 1) << installed.out;
  EXPECT_EQ(installed.err, "error: plugin \"acme.clip\": invalid action icon\n");
  EXPECT_EQ(fsutil::testing::ReadFile(dir + "/config.toml"), config) << "nothing was enabled";
  EXPECT_TRUE(Listed(sock, "acme.clip").is_null());

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// Manifests the service cannot take are listed, each with why, through the
// route and `kivo plugin list`, and logged once as the service opens; a
// capability the plug-in contract does not know is one of them. A reason
// never carries what a hostile directory holds raw: not a 10 MB manifest,
// nor the escape sequence a directory's name holds.
TEST(KivodPluginManageTest, RefusedManifestsAreListedAndLoggedWithWhy) {
  TestDir home;
  const std::string dir = Profile(home);
  const std::string sock = dir + "/kivo.sock";
  const std::string lua = dir + "/plugins/lua";
  const auto spec = [](const std::string& key, const std::string& value) {
    auto keys = lt::LuaKeys("acme.refused");
    keys[key] = value;
    return lt::Toml(keys);
  };
  const std::string esc = "esc\x1b[2J";
  struct Case {
    std::string name, spec, reason;
  } cases[] = {
      {"outside", spec("entry", "\"../main.lua\""), "invalid plugin identity or kind"},
      {"dots", spec("id", "\"acme..x\""), "invalid plugin identity or kind"},
      {"huge", spec("summary", "\"" + std::string(10 << 20, 's') + "\""), "plugin manifest unavailable"},
      {"root", spec("capabilities", "[\"processor\", \"root\"]"), "unknown plugin capability \"root\""},
      {"everything", spec("capabilities", "[\"network_everything\"]"),
       "unknown plugin capability \"network_everything\""},
      {esc, spec("capabilities", "[\"root\"]"), "unknown plugin capability \"root\""},
  };
  for (const auto& c : cases) lt::WritePlugin(lua + "/" + c.name, c.spec);
  std::filesystem::create_directories(lua + "/linked");
  std::filesystem::create_symlink(lua + "/root/spec.toml", lua + "/linked/spec.toml");
  lt::WritePlugin(lua + "/good", lt::Toml(lt::LuaKeys("acme.good")), lt::LuaScript("acme.good", "1.0.0"));
  std::map<std::string, std::string> want;  // key -> reason
  for (const auto& c : cases) want[lua + "/" + (c.name == esc ? "esc\uFFFD[2J" : c.name)] = c.reason;
  want[lua + "/linked"] = "plugin manifest unavailable";
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  const json list = json::parse(Call(sock, "GET", "/v1/plugins").body, nullptr, false);
  ASSERT_TRUE(list.is_array()) << list.dump();
  std::map<std::string, std::string> refused;
  for (const auto& p : list) {
    if (!p.contains("refused_reason")) continue;
    refused[p.value("id", "")] = p.value("refused_reason", "");
    EXPECT_EQ(p.value("configured_enabled", true), false) << p.dump();
  }
  EXPECT_EQ(refused, want);
  const json good = Listed(sock, "acme.good");
  ASSERT_TRUE(good.is_object()) << list.dump();
  EXPECT_FALSE(good.contains("refused_reason")) << good.dump();
  EXPECT_EQ(good["capabilities"], json::array({"processor"}));

  std::map<std::string, std::string> logged;
  std::istringstream err(k.Stderr());
  for (std::string l; std::getline(err, l);) {
    EXPECT_LT(l.size(), 4096u) << "a log line holds what a manifest says";
    auto j = json::parse(l, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "host.plugin_refused") logged[j.value("plugin", "")] = j.value("reason", "");
  }
  EXPECT_EQ(logged, want) << k.Stderr().substr(0, 4000);

  auto cli = Cli(home, "", {"plugin", "list"});
  EXPECT_EQ(cli.code, 0) << cli.err;
  EXPECT_EQ(cli.out.find('\x1b'), std::string::npos);
  for (const auto& [key, reason] : want) {
    EXPECT_NE(cli.out.find("\nnot usable: " + key + ": " + reason + "\n"), std::string::npos) << key << "\n" << cli.out;
  }
  EXPECT_NE(cli.out.find("\nacme.good "), std::string::npos) << cli.out;
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
