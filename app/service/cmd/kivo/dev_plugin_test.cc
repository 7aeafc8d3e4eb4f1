// kivo dev and kivo plugin against a fake service: clipboard copy and
// paste, the event watch, record dumps, plug-in settings and the in-place
// disable edit of config.toml.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/fake_service_test.h"
#include "app/service/internal/luascripts/luascripts.h"
#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "app/service/internal/luascripts/record.h"
#include "app/service/internal/luascripts/sources.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/parse.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

using nlohmann::json;
using testing::FakeStand;
using testing::StdinFrom;
using api::testing::Reply;

// Fixture for the dev commands. The clipboard and the event stream are answered here, and the rest
// is left to the fake service, so a test steers a command through clipboard_ and reads what it
// sent from put_.
class DevCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook runs for each request and reads the members at that moment, so a test may change
    // clipboard_ between two runs without installing the hook again. A std::nullopt result means
    // the hook does not answer the request.
    stand_.fake.before = [this](const auto& r, const testing::Target& t) -> std::optional<Reply> {
      if (r.method == "PUT" && t.path == "/v1/clipboard") {
        put_ = json::parse(r.body);
        return testing::JsonR(200, {{"ok", true}});
      }
      if (r.method == "GET" && t.path == "/v1/clipboard") return testing::JsonR(200, clipboard_);
      if (r.method == "GET" && t.path == "/v1/events") {
        // The stream holds one comment line, which event-stream readers must ignore, and one
        // history event with time 0. Closing the connection afterwards is what lets `dev watch`
        // come to an end in the test.
        Reply rep = api::testing::ChunkedReply(
            200, {{"Content-Type", "text/event-stream"}},
            {": ok\n\n", "data: {\"kind\":\"history\",\"peer\":\"P\",\"info\":\"h1\",\"time\":0}\n\n"}, {}, true);
        rep.after = Reply::After::kClose;
        return rep;
      }
      return std::nullopt;
    };
  }
  FakeStand stand_;
  // The body of the last clipboard PUT. It keeps its value between runs, so a test that expects no
  // request must reset it first.
  json put_;
  json clipboard_;
};

// Text comes from standard input when there are no arguments, else from the arguments joined by
// spaces. A leading -f or --file turns the remaining arguments into paths.
TEST_F(DevCmd, CopySendsTextOrFiles) {
  {
    // The inner block limits the replaced standard input to this one run; the later runs take
    // their content from arguments.
    StdinFrom in("");
    EXPECT_EQ(stand_.Run("dev copy", {}).code, 0);
    // Empty input is still sent, as an empty text, and is not an error here.
    EXPECT_EQ(put_, json::parse(R"({"text":""})"));
  }
  // The file switch counts only as the first argument. After "a" it is ordinary text, so the
  // service gets "a -f b".
  EXPECT_EQ(stand_.Run("dev copy", {"a", "-f", "b"}).code, 0);
  EXPECT_EQ(put_, json::parse(R"({"text":"a -f b"})"));
  // Paths reach the service absolute and normalised: "/x/../y" becomes "/y", and "rel" is put
  // under the current directory of the command. Neither file has to exist for the request to be
  // made.
  EXPECT_EQ(stand_.Run("dev copy", {"--file", "/x/../y", "rel"}).code, 0);
  EXPECT_EQ(put_["files"], json::array({"/y", (std::filesystem::current_path() / "rel").string()}));
  auto alone = stand_.Run("dev copy", {"-f"});
  EXPECT_EQ(alone.code, 1);
  EXPECT_EQ(alone.err, "error: usage: kivo dev copy -f <file> [more files]\n");
}

TEST_F(DevCmd, CopyRefusesStandardInputPastTheCap) {
  fsutil::testing::TestDir dir;
  // The cap is 32 << 20 = 33554432 bytes, and the file is one byte longer, the smallest input that
  // must be refused.
  std::ofstream(dir.path() + "/big") << std::string((32 << 20) + 1, 'x');
  auto in = StdinFrom::Path((dir.path() + "/big").c_str());
  // Null marks that no PUT has been seen. It is still null at the end only if the command gave up
  // before sending anything, not even a cut-off text.
  put_ = nullptr;
  auto r = stand_.Run("dev copy", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: stdin exceeds 32 MiB\n");
  EXPECT_TRUE(put_.is_null());
}

// Files win over text when the reply has both, and are printed one per line. Text is written
// exactly as held, with no line feed added. With neither, the command fails and quotes the
// service's summary in brackets.
TEST_F(DevCmd, PastePrefersFilesAndExplainsAnEmptyClipboard) {
  clipboard_ = {{"text", "t"}, {"files", {"/a", "/b"}}, {"summary", "2 files"}};
  EXPECT_EQ(stand_.Run("dev paste", {}).out, "/a\n/b\n");
  clipboard_ = {{"text", "no newline"}};
  EXPECT_EQ(stand_.Run("dev paste", {}).out, "no newline");
  clipboard_ = {{"summary", "image (20 bytes)"}, {"formats", {"image/png"}}};
  auto img = stand_.Run("dev paste", {});
  EXPECT_EQ(img.code, 1);
  EXPECT_EQ(img.err, "error: the clipboard holds no text or files (image (20 bytes))\n");
}

TEST_F(DevCmd, WatchPrintsEventsAndEndsIncompleteWhenTheStreamEnds) {
  // Event times are printed in local time, so the zone is fixed to make time 0 read 00:00:00 on
  // any machine. The tzset call makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  auto r = stand_.Run("dev watch", {});
  EXPECT_EQ(r.out, "00:00:00 history   P h1\n");
  // A stream that ends by itself is incomplete work (exit 4), not success, even though the event
  // before it was printed normally.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "error: the service stopped or was replaced; the event stream ended\n");
}

TEST_F(DevCmd, DumpsAndTheirUsage) {
  // Without the fixture's hook the fake's built-in replies are used; the capabilities checked
  // below come from there.
  stand_.fake.before = nullptr;
  // The refused flag exits 2, while a wrong number of arguments, as in the next run, exits 1 with
  // the usage text.
  EXPECT_EQ(stand_.Run("dev cache", {"-json"}).code, 2);
  auto two = stand_.Run("dev submission", {"a", "b"});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err, "error: usage: kivo dev submission REQUEST_ID\n");
  auto caps = stand_.Run("dev capabilities", {});
  EXPECT_EQ(json::parse(caps.out)["effective"]["observe"], "available");
  EXPECT_EQ(stand_.Run("dev diagnostics telemetry", {"x"}).err, "error: usage: kivo dev diagnostics telemetry\n");
  EXPECT_EQ(stand_.Run("dev logs help", {}).out,
            "usage: kivo dev logs level [debug|info|warn|error|reset] [--target local|remote] [--for 15m]\n"
            "usage: kivo dev logs export [--output FILE]\n");
}

// --- plug-ins ---

TEST(PluginIds, ValidForms) {
  for (const char* ok : {"a.b", "acme.clip-sync", "x1.y_2.z"}) EXPECT_TRUE(ValidPluginID(ok)) << ok;
  // In order: empty, a single word, an upper-case letter, a first word starting with a digit, an
  // empty word in the middle, an empty word at the end, a later word starting with a digit, the
  // reserved prefix, and a space.
  for (const char* bad : {"", "a", "A.b", "1a.b", "a..b", "a.b.", "a.1b", "builtin.x", "a.b c"}) {
    EXPECT_FALSE(ValidPluginID(bad)) << bad;
  }
  // "a." and 127 letters make 129 bytes, one more than the limit of 128, while the form is
  // otherwise valid.
  EXPECT_FALSE(ValidPluginID("a." + std::string(127, 'b')));
}

// Fixture for the plug-in commands. The profile is a temporary directory and the socket is the
// fake service's. Tests of the local commands point KIVO_SOCK at a path that does not exist, which
// makes the commands work on the profile's files instead.
class PluginCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KIVO_HOME", dir_.path().c_str(), 1);
    setenv("KIVO_SOCK", stand_.server.path().c_str(), 1);
    (void)localpaths::SetProfile("");
    stand_.fake.before = [this](const auto& r, const testing::Target& t) -> std::optional<Reply> {
      if (t.path == "/v1/plugins") {
        return testing::JsonR(200, json::array({{{"id", "acme.sync"}, {"implementation_id", "acme.sync"},
                                                 {"version", "1.2"}, {"source", "local"}, {"configured_enabled", true},
                                                 {"restart_required", true}}}));
      }
      // GET and PUT get the same reply with revision "r7", and only a PUT is recorded. A revision
      // "r7" in a saved body that the input did not contain therefore came from a reply of this
      // route.
      if (t.path == "/v1/plugins/acme.sync/settings") {
        if (r.method == "PUT") put_ = json::parse(r.body);
        return testing::JsonR(200, {{"revision", "r7"}, {"values", {{"k", 1}}}});
      }
      return std::nullopt;
    };
  }
  // The environment belongs to the whole process, so it is cleared here, including a KIVO_SOCK
  // that the test itself replaced. Otherwise a later test would see paths of a directory that is
  // gone.
  void TearDown() override {
    unsetenv("KIVO_HOME");
    unsetenv("KIVO_SOCK");
  }
  fsutil::testing::TestDir dir_;
  FakeStand stand_;
  json put_;
};

TEST_F(PluginCmd, UsageHelpAndTheRunningServicesTable) {
  auto none = stand_.Run("plugin", {});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.starts_with("error: usage: kivo plugin <command>\n\n  install <url>")) << none.err;
  auto help = stand_.Run("plugin", {"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.ends_with("Enabling takes effect when kivod restarts.\n"));
  EXPECT_TRUE(stand_.Run("plugin", {"zap"}).err.starts_with("error: unknown plugin command \"zap\"\nusage: kivo plugin"));
  auto list = stand_.Run("plugin", {"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // Each column is as wide as its widest cell. The reply says nothing about a running state, so
  // RUNNING shows "-" and not false.
  EXPECT_EQ(list.out,
            "ID         IMPLEMENTATION  VERSION  SOURCE  CONFIGURED  RUNNING  RESTART\n"
            "acme.sync  acme.sync       1.2      local   true        -        true\n");
  EXPECT_EQ(stand_.Run("plugin", {"enable", "builtin.x"}).err, "error: invalid external plugin ID\n");
}

// The local commands go through the installer: a directory without a
// manifest is reported with its path, each refusal is the installer's own,
// and nothing is written.
TEST_F(PluginCmd, LocalCommandsGoThroughTheInstaller) {
  setenv("KIVO_SOCK", (dir_.path() + "/no-service.sock").c_str(), 1);  // no service: the local list
  const std::string lua = dir_.path() + "/plugins/lua";
  const std::string config = dir_.path() + "/config.toml";
  auto empty = stand_.Run("plugin", {"list"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "directory: " + lua + "\nID  VERSION  STATE  CAPABILITIES  DIR\nno plugins found\n");

  // An empty plug-in directory and a configured id without a directory are separate findings: the
  // first goes under "not usable", the second becomes a row marked MISSING.
  std::filesystem::create_directories(lua + "/clip-tools");
  std::ofstream(config) << "[plugins]\nlua = ['acme.sync']\n";
  auto listed = stand_.Run("plugin", {"list"});
  EXPECT_EQ(listed.out, "directory: " + lua +
                            "\n"
                            "ID         VERSION  STATE             CAPABILITIES  DIR\n"
                            "acme.sync  -        enabled, MISSING  -             -\n"
                            "not usable: " + lua + "/clip-tools: plugin manifest unavailable\n");

  // Options are checked before the repository address: with the same address, "-x" is reported as
  // an unknown option, and only the well-formed option list gets as far as the address error. A
  // word that starts with a dash is not taken as the value of --ref, hence "--ref --build" misses
  // a value.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // A directory that cannot be read as a plug-in explains an enable.
      {{"enable", "acme.other"},
       "error: \"acme.other\" is not usable: plugin manifest unavailable\n"},
      {{"enable"}, "error: usage: kivo plugin enable <id>\n"},
      {{"install", "https://example.com/r", "--ref"}, "error: missing plugin installation option value\n"},
      {{"install", "https://example.com/r", "--ref", "--build"}, "error: missing plugin installation option value\n"},
      {{"install", "https://example.com/r", "-x"}, "error: unknown plugin installation option\n"},
      {{"install", "https://example.com/r", "--ref", "v1", "--enable"},
       "error: expected a public GitHub repository URL\n"},
      {{"uninstall", "acme.sync"}, "error: plugin is not installed from GitHub\n"},
      {{"rollback", "acme.sync"}, "error: plugin has no previous installation\n"},
      {{"rollback", "Bad"}, "error: usage: kivo plugin rollback <id>\n"},
      {{"instance", "add", "acme.sync", "acme.work"}, "error: plugin implementation is not installed\n"},
      {{"instance", "add", "acme.sync"}, "error: usage: kivo plugin instance add IMPLEMENTATION ID\n"},
  };
  for (const auto& c : cases) {
    auto r = stand_.Run("plugin", c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Comparing the whole file, quotes included, shows that none of the refused commands rewrote it.
  EXPECT_EQ(fsutil::testing::ReadFile(config), "[plugins]\nlua = ['acme.sync']\n");
  // The third argument of Run selects JSON mode, where the error is an object on standard error.
  auto install = stand_.Run("plugin", {"install", "https://example.com/r"}, true);
  EXPECT_EQ(json::parse(install.err)["error"], "expected a public GitHub repository URL");

  // While clip-tools existed, its unreadable manifest might have been the one asked for, so the
  // enable reported that. With the directory gone the same id is simply not found.
  std::filesystem::remove_all(lua + "/clip-tools");
  EXPECT_EQ(stand_.Run("plugin", {"enable", "acme.other"}).err,
            "error: \"acme.other\" was not found in " + lua + "\n");
  // Disabling checks nothing: any valid id can be disabled.
  EXPECT_EQ(stand_.Run("plugin", {"disable", "acme.sync"}).code, 0);
  EXPECT_EQ(fsutil::testing::ReadFile(config), "[plugins]\nlua = []\n");
}

// The install, list, enable, rollback and uninstall commands against a
// repository on a loopback mirror, with archives made here.
TEST_F(PluginCmd, InstallListRollbackUninstallFromAMirror) {
  namespace lt = luascripts::testing;
  setenv("KIVO_SOCK", (dir_.path() + "/no-service.sock").c_str(), 1);
  // The server's handler refers to archives and head, so both are declared before it and outlive
  // it. What publish changes later is served at once.
  std::map<std::string, std::string> archives;
  std::string head;
  lt::HttpServer mirror([&](const std::string& path) -> lt::HttpServer::Reply {
    // An install takes two requests: HEAD is resolved to a commit, then the archive of exactly
    // that commit is fetched. Any other path gets 404.
    if (path == "/api.github.com/repos/acme/clip/commits/HEAD") return {200, "{\"sha\":\"" + head + "\"}"};
    const std::string prefix = "/codeload.github.com/acme/clip/tar.gz/";
    if (path.starts_with(prefix)) {
      if (auto it = archives.find(path.substr(prefix.size())); it != archives.end()) return {200, it->second};
    }
    return {404, ""};
  });
  // Publishes a version as a new commit and moves HEAD to it. Archives of earlier commits stay
  // available, as in a real repository.
  auto publish = [&](char c, const std::string& version) {
    auto keys = lt::LuaKeys("acme.clip");
    keys["version"] = "\"" + version + "\"";
    // The files sit under one top-level directory, the layout of GitHub's source archives.
    const std::string root = "clip-x/";
    archives[lt::Commit(c)] = lt::TarBuilder()
                                  .Dir(root)
                                  .File(root + "spec.toml", lt::Toml(keys))
                                  .File(root + "main.lua", lt::LuaScript("acme.clip", version))
                                  .Gz();
    head = lt::Commit(c);
  };
  setenv("KIVO_PLUGIN_MIRROR_URL", mirror.Origin().c_str(), 1);
  luascripts::SetDirectRewriteForTest([&](const std::string& url) { return mirror.Origin() + "/direct/" + url.substr(8); });
  const std::string url = "https://github.com/acme/clip";
  publish('1', "1.0.0");
  auto first = stand_.Run("plugin", {"install", url});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "installing acme.clip at commit " + lt::Commit('1') + "\nacme.clip installed\n");
  auto list = stand_.Run("plugin", {"list"});
  EXPECT_NE(list.out.find("acme.clip  1.0.0    disabled  processor     " + lt::Commit('1')), std::string::npos)
      << list.out;
  publish('2', "2.0.0");
  // The lock file still names commit 1 while HEAD is now commit 2. Moving an installation to
  // another commit needs --replace.
  EXPECT_EQ(stand_.Run("plugin", {"install", url}).err,
            "error: plugin is installed at a different commit; use --replace\n");
  auto replaced = stand_.Run("plugin", {"install", url, "--replace", "--enable"});
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  const std::string installed = dir_.path() + "/plugins/installed";
  EXPECT_EQ(luascripts::ReadLock(installed).value().at("acme.clip").commit, lt::Commit('2'));
  EXPECT_NE(fsutil::testing::ReadFile(dir_.path() + "/config.toml").find("acme.clip"), std::string::npos);
  auto back = stand_.Run("plugin", {"rollback", "acme.clip"});
  EXPECT_EQ(back.out, "acme.clip rolled back; run `kivo daemon restart` to apply\n") << back.err;
  // HEAD is still commit 2, so the return to commit 1 comes from the previous installation and not
  // from a new lookup.
  EXPECT_EQ(luascripts::ReadLock(installed).value().at("acme.clip").commit, lt::Commit('1'));
  auto gone = stand_.Run("plugin", {"uninstall", "acme.clip"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_TRUE(luascripts::ReadLock(installed).value().empty());
  EXPECT_EQ(stand_.Run("plugin", {"uninstall", "acme.clip"}).err, "error: plugin is not installed from GitHub\n");
  // The rewrite function holds a reference to the local server and TearDown does not remove it, so
  // it must be dropped before the test returns. The same goes for the mirror variable.
  luascripts::SetDirectRewriteForTest(nullptr);
  unsetenv("KIVO_PLUGIN_MIRROR_URL");
}

// A further instance of an installed external sync backend is written to
// config.toml, disabled, through the configuration manager.
TEST_F(PluginCmd, InstanceAddWritesADisabledInstance) {
  namespace lt = luascripts::testing;
  setenv("KIVO_SOCK", (dir_.path() + "/no-service.sock").c_str(), 1);
  // The map holds raw TOML values: the boolean is written bare, while a string needs its own
  // quotes inside the C++ literal.
  auto keys = lt::GoKeys("acme.store", "[\"sync_backend\"]");
  keys["external_channels"] = "true";
  keys["transport_kind"] = "\"object_store\"";
  const std::string spec = lt::Toml(keys);
  const std::string installed = dir_.path() + "/plugins/installed";
  // Installed plug-ins live under <id>/<commit>, so the directory has to use the same commit as
  // the lock entry written below.
  const std::string dir = installed + "/acme.store/" + lt::Commit('1');
  lt::WritePlugin(dir, spec, "");
  std::filesystem::create_directories(dir + "/bin");
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fE" would be
  // read as the single value 0x7fe.
  fsutil::testing::WriteFile(dir + "/bin/plugin", "\x7f" "ELF");
  luascripts::InstalledPlugin pin;
  pin.repository = "https://github.com/acme/store";
  pin.commit = lt::Commit('1');
  pin.version = "1.0.0";
  pin.api = 1;
  pin.source = "prebuilt";
  // The digest is taken over the same text that was written as the manifest, so changing one means
  // changing the other.
  pin.manifest = luascripts::Digest(spec);
  pin.digest = std::string(64, 'c');
  pin.goos = "linux";
  // The architecture is the host's, so that the entry fits whatever machine runs the test.
  pin.goarch = std::string(luascripts::HostGOARCH());
  ASSERT_TRUE(luascripts::WriteLock(installed, {{"acme.store", pin}}));

  auto added = stand_.Run("plugin", {"instance", "add", "acme.store", "acme.work"});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "acme.work created; configure it, then enable it and run `kivo daemon restart`\n");
  auto c = localconfig::Parse(fsutil::testing::ReadFile(dir_.path() + "/config.toml"));
  ASSERT_TRUE(c) << c.error().Text();
  const localconfig::Instance* in = c->plugins.instances.Find("acme.work");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->implementation, "acme.store");
  // The value must be present and false. An instance without the setting would give an empty
  // optional, which does not equal this one.
  EXPECT_EQ(in->enabled, std::optional<bool>(false));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"instance", "add", "acme.store", "acme.work"}, "error: backend instance ID already exists\n"},
      {{"instance", "add", "acme.store", "Bad"}, "error: invalid backend instance identity\n"},
  };
  // The first case relies on the successful add above, which already took the id acme.work.
  for (const auto& k : cases) {
    auto r = stand_.Run("plugin", k.args);
    EXPECT_EQ(r.code, 1) << k.args[3];
    EXPECT_EQ(r.err, k.err);
  }
}

// The edit touches only the list: the comment line survives, and the remaining id is written back
// in double quotes although the file used single ones. Disabling again finds nothing to remove and
// says so.
TEST_F(PluginCmd, DisableEditsConfigInPlace) {
  std::string path = dir_.path() + "/config.toml";
  std::ofstream(path) << "# mine\n[plugins]\nlua = ['acme.sync', 'other.one']\n";
  auto r = stand_.Run("plugin", {"disable", "acme.sync"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "acme.sync disabled in " + path + "; run `kivo daemon restart` to apply\n");
  EXPECT_EQ(fsutil::testing::ReadFile(path), "# mine\n[plugins]\nlua = [\"other.one\"]\n");  // only the list line changed
  EXPECT_EQ(stand_.Run("plugin", {"disable", "acme.sync"}).out, "acme.sync is not enabled\n");
}

TEST_F(PluginCmd, Settings) {
  const std::string usage = "error: usage: kivo plugin <command>";
  EXPECT_TRUE(stand_.Run("plugin settings show", {"builtin.x"}).err.starts_with(usage));
  EXPECT_TRUE(stand_.Run("plugin settings show", {"a.b", "c"}).err.starts_with(usage));
  EXPECT_EQ(json::parse(stand_.Run("plugin settings show", {"acme.sync"}).out)["revision"], "r7");
  // Input is one JSON object with "values" and an optional "revision". An unknown member, a second
  // JSON value after the first, or missing "values" is refused.
  struct Case {
    std::string input;
    bool ok;
  } cases[] = {{R"({"values":{}})", true},
               {R"({"values":{"k":2},"revision":"r6"})", true},
               {R"({"values":{},"extra":1})", false},
               {R"({"values":{}} {"values":{}})", false},
               {R"({"revision":"r7"})", false}};
  for (const auto& c : cases) {
    put_ = nullptr;
    StdinFrom in(c.input);
    auto r = stand_.Run("plugin settings save", {"acme.sync", "-"});
    EXPECT_EQ(r.code, c.ok ? 0 : 1) << c.input;
    if (!c.ok) {
      EXPECT_EQ(r.err, "error: invalid plugin settings input\n") << c.input;
    }
  }
  // Input without a revision is completed with the service's current one, so the PUT carries "r7"
  // although the input never named it.
  StdinFrom in(R"({"values":{}})");
  EXPECT_EQ(stand_.Run("plugin settings save", {"acme.sync", "-"}).code, 0);
  EXPECT_EQ(put_, json::parse(R"({"revision":"r7","values":{}})"));
  // 131072 letters and 13 characters of JSON around them make 131085 bytes, just over 128 KiB. The
  // message is the same as for malformed input, while a file that cannot be opened has its own.
  std::ofstream(dir_.path() + "/big.json") << "{\"values\":\"" << std::string(131072, 'x') << "\"}";
  EXPECT_EQ(stand_.Run("plugin settings save", {"acme.sync", dir_.path() + "/big.json"}).err,
            "error: invalid plugin settings input\n");
  EXPECT_EQ(stand_.Run("plugin settings save", {"acme.sync", dir_.path() + "/none.json"}).err,
            "error: could not open plugin settings input\n");
}

}  // namespace
}  // namespace kivo::cli
