// kivod with installed process plug-ins, laid out as the installer leaves
// them: the service starts the usable one at boot and its action answers
// through the real kivo, one whose executable does not match its recorded
// digest is logged unavailable while the service serves, and stopping the
// service leaves no plug-in process or staged executable behind. The same
// for a plug-in written in Go with the tree's Go side of the protocol,
// built by the test.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/external_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/internal/luascripts/luascripts.h"
#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "app/service/internal/luascripts/manifest.h"
#include "app/service/internal/luascripts/record.h"
#include "internal/base/base_testutil_test.h"
#include "plugin/gosdk/gosdk_testutil_test.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using testing::Call;
using testing::Kivod;
using testing::WaitForFile;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The enricher the Go test plug-in declares, as its manifest says it.
constexpr char kGoEnricher[] = "[enricher]\naccepts = [\"text\"]\ntriggers = [\"on_commit\", \"manual\"]\n"
                               "annotations = [\"demo.v1\"]\n";

// Installs the test plug-in executable as process plug-in `id` (one action,
// "upper", and the manifest's `extra` tables) in installed/<id>/<commit>, and
// returns its record entry; the record carries `digest`, the executable's
// own unless a test says otherwise.
luascripts::InstalledPlugin InstallProcess(const std::string& installed, const std::string& id, char commit,
                                           const std::string& executable, std::optional<std::string> digest,
                                           const std::string& capabilities = "[\"action\"]",
                                           const std::string& extra = "") {
  const std::string spec = luascripts::testing::Toml(luascripts::testing::GoKeys(id, capabilities),
                                                     "[[actions]]\nid = \"upper\"\ntitle = \"Upper case\"\n"
                                                     "accepts = [\"text\"]\nplacements = [\"history.item_menu\"]\n"
                                                     "post_actions = [\"none\"]\n" + extra);
  return luascripts::testing::InstallExecutable(installed, id, commit, spec, executable, std::move(digest));
}

// The processes `parent` started that run the executable `image` (read
// through /proc, so a staged or deleted copy counts too).
std::vector<pid_t> ChildrenRunning(pid_t parent, const std::string& image) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::istringstream children(ReadFile(task.path() / "children"));
    for (pid_t pid = 0; children >> pid;) {
      if (Slurp("/proc/" + std::to_string(pid) + "/exe") == image) out.push_back(pid);
    }
  }
  return out;
}

// Whether `pid` is a live (not reaped-pending) process still running `image`.
bool StillRunning(pid_t pid, const std::string& image) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  if (stat[close + 2] == 'Z') return false;
  return Slurp("/proc/" + std::to_string(pid) + "/exe") == image;
}

std::optional<nlohmann::json> LoggedUnavailable(const Kivod& k, const std::string& id) {
  std::istringstream err(k.Stderr());
  for (std::string l; std::getline(err, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "host.plugin_unavailable" && j.value("plugin_id", "") == id) return j;
  }
  return std::nullopt;
}

// A profile prepared as `kivo init` leaves it, with the plug-in
// directories made; gives its directory.
std::string PluginProfile(const TestDir& home) {
  Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
  EXPECT_EQ(init.Wait(), 0) << init.Stderr();
  const std::string dir = home / ".config/kivo";
  std::filesystem::create_directories(dir + "/plugins/lua");
  std::filesystem::create_directories(dir + "/plugins/installed");
  ::chmod((home / ".config").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The real kivo on the profile: its exit code and its output.
std::pair<int, std::string> Cli(const TestDir& home, std::vector<std::string> args) {
  Kivod run(home, std::move(args), {}, false, KIVO_CLI_PATH);
  const auto code = run.Wait();
  return {code.value_or(-1), run.Stdout() + run.Stderr()};
}

// The plug-in list's row of `id` split at white space: ID IMPLEMENTATION
// VERSION SOURCE CONFIGURED RUNNING RESTART.
std::vector<std::string> ListRow(const std::string& list, const std::string& id) {
  std::istringstream rows(list);
  for (std::string row; std::getline(rows, row);) {
    if (!row.starts_with(id + " ")) continue;
    std::vector<std::string> cols;
    std::istringstream words(row);
    for (std::string w; words >> w;) cols.push_back(w);
    return cols;
  }
  return {};
}

// kivo lists `running` running version 1.0.0 and `refused` not running.
void ExpectListed(const TestDir& home, const std::string& running, const std::string& refused) {
  auto [code, list] = Cli(home, {"plugin", "list"});
  ASSERT_EQ(code, 0) << list;
  const auto ran = ListRow(list, running), not_ran = ListRow(list, refused);
  ASSERT_EQ(ran.size(), 7u) << list;
  EXPECT_EQ(ran[5], "1.0.0") << list;
  ASSERT_EQ(not_ran.size(), 7u) << list;
  EXPECT_EQ(not_ran[5], "-") << list;
}

// `plugin`'s action "upper" is offered for the latest item and makes a new
// item of the action's origin holding `want`.
void ExpectUpperAction(const TestDir& home, const std::string& sock, const std::string& plugin,
                       const std::string& want) {
  auto [actions_code, actions] = Cli(home, {"history", "action", "@1"});
  ASSERT_EQ(actions_code, 0) << actions;
  EXPECT_NE(actions.find(plugin + "/upper\tUpper case"), std::string::npos) << actions;
  auto [ran_code, ran] = Cli(home, {"history", "action", "@1", plugin + "/upper"});
  EXPECT_EQ(ran_code, 0) << ran;
  const auto made = nlohmann::json::parse(ran.substr(0, ran.find('\n')), nullptr, false);
  ASSERT_TRUE(made.is_object()) << ran;
  EXPECT_EQ(made["item"].value("plugin_id", ""), plugin) << ran;
  EXPECT_EQ(made["item"].value("origin", ""), "action") << ran;
  const auto content = Call(sock, "GET", "/v1/history/" + made["item"].value("id", "") + "/content");
  EXPECT_EQ(content.status, 200) << content.raw;
  EXPECT_EQ(content.raw.substr(content.raw.find("\r\n\r\n") + 4), want) << content.raw;
}

TEST(KivodPluginProcessTest, AnInstalledProcessPluginStartsAtBootAndEndsWithTheService) {
  TestDir home;
  const std::string dir = PluginProfile(home);
  const std::string installed = dir + "/plugins/installed";
  const std::string image = Slurp(KIVO_TEST_PLUGIN);
  ASSERT_FALSE(image.empty());
  luascripts::InstallRecord record{
      {"acme.act", InstallProcess(installed, "acme.act", '1', KIVO_TEST_PLUGIN, std::nullopt)},
      {"acme.bad", InstallProcess(installed, "acme.bad", '2', KIVO_TEST_PLUGIN, std::string(64, 'c'))}};
  ASSERT_TRUE(luascripts::WriteLock(installed, record));
  fsutil::testing::WriteFile(dir + "/config.toml", "[plugins]\norder = [\"acme.act\", \"acme.bad\"]\n");

  // Its own temporary directory, to see what staging leaves there.
  const std::string tmp = home / "tmp";
  std::filesystem::create_directories(tmp);
  Kivod k(home, {}, {{"TMPDIR", tmp}});
  const std::string sock = dir + "/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  // The mismatched executable is logged with its reason; the service
  // still answers.
  std::optional<nlohmann::json> bad;
  base::testing::WaitUntil([&] { return (bad = LoggedUnavailable(k, "acme.bad")).has_value(); },
                           std::chrono::seconds(30));
  ASSERT_TRUE(bad) << k.Stderr();
  // The engine keeps the start's failure in its own words; the line says
  // what made it: the digest, the only difference from the plug-in that
  // starts.
  EXPECT_EQ(bad->value("reason", ""), "unavailable: plugin initialization failed") << bad->dump();
  EXPECT_EQ(bad->value("cause", ""), "pluginproc: executable digest mismatch") << bad->dump();
  EXPECT_FALSE(LoggedUnavailable(k, "acme.act")) << k.Stderr();
  EXPECT_EQ(Call(sock, "GET", "/v1/status").status, 200);

  // kivo lists the good one running and the other not.
  ExpectListed(home, "acme.act", "acme.bad");

  // Its action is offered and runs end to end on a history entry.
  const nlohmann::json submit = {
      {"request_id", "plug-1"},
      {"local_only", true},
      {"snapshot", {{"Parts", nlohmann::json::array({{{"Format", "text/plain"}, {"Data", "bWVldGluZyBub3Rlcw=="}}})}}}};
  ASSERT_EQ(Call(sock, "POST", "/v1/submissions", submit.dump()).status, 200) << k.Stderr();
  // The plug-in's answer becomes a new history item of the action's origin.
  ExpectUpperAction(home, sock, "acme.act", "MEETING NOTES");

  // One plug-in process runs, a child of the service; none once it stops.
  const std::vector<pid_t> running = ChildrenRunning(k.pid(), image);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(StillRunning(running[0], image));
  // Only the running plug-in's staged copy is kept; the refused one's went
  // with its refusal.
  auto staged = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("kivo-plugin-")) out.push_back(e.path());
    }
    return out;
  };
  EXPECT_EQ(staged().size(), 1u);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  for (pid_t pid : running) EXPECT_FALSE(StillRunning(pid, image)) << "plug-in process " << pid << " outlived kivod";
  // Nor its staged copy.
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

// A plug-in written in Go, built here from the tree's Go test plug-in,
// installed as the installer leaves a source build: it starts at boot and
// its action answers through the real kivo. The same executable installed
// under an identity its own declaration does not give is refused at its
// handshake, and the service serves on.
TEST(KivodPluginProcessTest, AGoPluginStartsAtBootAndItsActionRuns) {
  TestDir home;
  const std::string exe = home / "go-plugin";
  if (const std::string why = gosdk::testing::BuildTestPlugin(exe); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = PluginProfile(home);
  const std::string installed = dir + "/plugins/installed";
  auto go = InstallProcess(installed, "acme.go", '3', exe, std::nullopt, "[\"action\", \"enricher\"]", kGoEnricher);
  go.source = "source";
  go.toolchain = "go version go1.19 linux/amd64";
  go.module_sum = luascripts::Digest("");
  const auto other =
      InstallProcess(installed, "acme.other", '4', exe, std::nullopt, "[\"action\", \"enricher\"]", kGoEnricher);
  ASSERT_TRUE(luascripts::WriteLock(installed, {{"acme.go", go}, {"acme.other", other}}));
  fsutil::testing::WriteFile(dir + "/config.toml", "[plugins]\norder = [\"acme.go\", \"acme.other\"]\n");

  Kivod k(home, {});
  const std::string sock = dir + "/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  std::optional<nlohmann::json> refused;
  base::testing::WaitUntil([&] { return (refused = LoggedUnavailable(k, "acme.other")).has_value(); },
                           std::chrono::seconds(30));
  ASSERT_TRUE(refused) << k.Stderr();
  // Refused at its handshake: it declares itself as "acme.go".
  EXPECT_EQ(refused->value("reason", ""), "unavailable: plugin initialization failed") << refused->dump();
  EXPECT_EQ(refused->value("cause", ""), "identity_mismatch: plugin rpc: identity_mismatch") << refused->dump();
  EXPECT_FALSE(LoggedUnavailable(k, "acme.go")) << k.Stderr();
  EXPECT_EQ(Call(sock, "GET", "/v1/status").status, 200);

  ExpectListed(home, "acme.go", "acme.other");

  const nlohmann::json submit = {
      {"request_id", "go-1"},
      {"local_only", true},
      {"snapshot", {{"Parts", nlohmann::json::array({{{"Format", "text/plain"}, {"Data", "bWVldGluZyBub3Rlcw=="}}})}}}};
  ASSERT_EQ(Call(sock, "POST", "/v1/submissions", submit.dump()).status, 200) << k.Stderr();

  // Its enricher runs when the item is committed: the item is found by the
  // document it gave, carries its tag, and its annotation and asset are
  // served.
  auto enriched = [&] {
    auto r = Call(sock, "POST", "/v1/history/search", R"({"query":{"text_terms":["enriched"]},"limit":10})");
    const auto& j = r.body;
    return r.status == 200 && j.is_object() && j.contains("hits") ? j["hits"] : nlohmann::json::array();
  };
  nlohmann::json hits;
  base::testing::WaitUntil([&] { return !(hits = enriched()).empty(); }, std::chrono::seconds(30));
  ASSERT_EQ(hits.size(), 1u) << hits.dump() << k.Stderr();
  const auto& item = hits[0]["item"];
  const std::string item_id = item.value("id", "");
  EXPECT_NE(item.dump().find("go-enriched"), std::string::npos) << item.dump();
  auto annotations = Call(sock, "GET", "/v1/history/" + item_id + "/annotations");
  ASSERT_EQ(annotations.status, 200) << annotations.body;
  const auto& listed = annotations.body;
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << annotations.body;
  EXPECT_EQ(listed[0].value("plugin_id", ""), "acme.go");
  EXPECT_EQ(listed[0].value("type", ""), "demo.v1");
  EXPECT_EQ(listed[0]["payload"], nlohmann::json({{"length", 13}})) << annotations.body;
  ASSERT_EQ(listed[0]["assets"].size(), 1u) << annotations.body;
  EXPECT_EQ(listed[0]["assets"][0], nlohmann::json({{"key", "thumb"}, {"mime", "image/png"}, {"size", 100}}));
  auto asset = Call(sock, "GET", "/v1/history/" + item_id + "/annotations/acme.go/demo.v1/assets/thumb");
  EXPECT_EQ(asset.status, 200) << asset.raw;
  EXPECT_EQ(asset.raw.substr(asset.raw.find("\r\n\r\n") + 4), std::string(100, 'g'));
  // Asked again by hand, it answers too.
  auto again = Call(sock, "POST", "/v1/history/" + item_id + "/enrich", R"({"plugin_id":"acme.go","force":true})");
  EXPECT_EQ(again.status, 200) << again.body;
  auto nobody = Call(sock, "POST", "/v1/history/" + item_id + "/enrich", R"({"plugin_id":"acme.other"})");
  EXPECT_NE(nobody.status, 200) << nobody.body;

  auto [actions_code, actions] = Cli(home, {"history", "action", "@1"});
  EXPECT_EQ(actions.find("acme.other/"), std::string::npos) << actions;
  ExpectUpperAction(home, sock, "acme.go", "MEETING NOTES");

  // One Go plug-in process runs (the refused one ended at its handshake);
  // none once the service stops.
  const std::string image = Slurp(exe);
  const std::vector<pid_t> running = ChildrenRunning(k.pid(), image);
  ASSERT_EQ(running.size(), 1u);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  for (pid_t pid : running) EXPECT_FALSE(StillRunning(pid, image)) << "plug-in process " << pid << " outlived kivod";
}

}  // namespace
}  // namespace kivo::kivod
