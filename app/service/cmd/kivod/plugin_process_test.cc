// kivod with installed process plug-ins, laid out as the installer leaves
// them: the service starts the usable one at boot and its action answers
// through the real kivo, one whose executable does not match its recorded
// digest is logged unavailable while the service serves, and stopping the
// service leaves no plug-in process or staged executable behind.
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

// Installs the test plug-in executable as process plug-in `id` (one action,
// "upper") in installed/<id>/<commit>, and returns its record entry; the
// record carries `digest`, the executable's own unless a test says otherwise.
luascripts::InstalledPlugin InstallProcess(const std::string& installed, const std::string& id, char commit,
                                           const std::string& executable, std::optional<std::string> digest) {
  auto keys = luascripts::testing::LuaKeys(id);
  keys.erase("entry");
  keys["kind"] = "\"go\"";
  keys["module"] = "\"example.com/" + id + "\"";
  keys["package"] = "\".\"";
  keys["capabilities"] = "[\"action\"]";
  const std::string spec = luascripts::testing::Toml(keys, "[[actions]]\nid = \"upper\"\ntitle = \"Upper case\"\naccepts = [\"text\"]\n"
                                                                 "placements = [\"history.item_menu\"]\n"
                                                                 "post_actions = [\"none\"]\n");
  const std::string dir = installed + "/" + id + "/" + luascripts::testing::Commit(commit);
  luascripts::testing::WritePlugin(dir, spec, "");
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::copy_file(executable, dir + "/bin/plugin");
  ::chmod((dir + "/bin/plugin").c_str(), 0755);
  luascripts::InstalledPlugin pin;
  pin.repository = "https://github.com/acme/" + id;
  pin.commit = luascripts::testing::Commit(commit);
  pin.version = "1.0.0";
  pin.api = 1;
  pin.source = "prebuilt";
  pin.manifest = luascripts::Digest(spec);
  pin.digest = digest ? *digest : luascripts::Digest(Slurp(executable));
  pin.goos = "linux";
  pin.goarch = std::string(luascripts::HostGOARCH());
  return pin;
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

TEST(KivodPluginProcessTest, AnInstalledProcessPluginStartsAtBootAndEndsWithTheService) {
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  const std::string dir = home / ".config/kivo";
  const std::string installed = dir + "/plugins/installed";
  std::filesystem::create_directories(dir + "/plugins/lua");
  std::filesystem::create_directories(installed);
  ::chmod((home / ".config").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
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
  auto cli = [&](std::vector<std::string> args) {
    Kivod run(home, std::move(args), {}, false, KIVO_CLI_PATH);
    const auto code = run.Wait();
    return std::make_pair(code.value_or(-1), run.Stdout() + run.Stderr());
  };

  // The mismatched executable is logged with its reason; the service
  // still answers.
  std::optional<nlohmann::json> bad;
  base::testing::WaitUntil([&] { return (bad = LoggedUnavailable(k, "acme.bad")).has_value(); },
                           std::chrono::seconds(30));
  ASSERT_TRUE(bad) << k.Stderr();
  // The engine keeps the start's failure in its own words; the digest is
  // the only difference from the plug-in that starts.
  EXPECT_EQ(bad->value("reason", ""), "unavailable: plugin initialization failed") << bad->dump();
  EXPECT_FALSE(LoggedUnavailable(k, "acme.act")) << k.Stderr();
  EXPECT_EQ(Call(sock, "GET", "/v1/status").status, 200);

  // kivo lists the good one running and the other not.
  auto [list_code, list] = cli({"plugin", "list"});
  ASSERT_EQ(list_code, 0) << list;
  std::string act_row, bad_row;
  {
    std::istringstream rows(list);
    for (std::string row; std::getline(rows, row);) {
      if (row.starts_with("acme.act ")) act_row = row;
      if (row.starts_with("acme.bad ")) bad_row = row;
    }
  }
  std::vector<std::string> act_cols, bad_cols;
  for (auto [row, cols] : {std::pair{&act_row, &act_cols}, std::pair{&bad_row, &bad_cols}}) {
    std::istringstream words(*row);
    for (std::string w; words >> w;) cols->push_back(w);
  }
  // ID IMPLEMENTATION VERSION SOURCE CONFIGURED RUNNING RESTART
  ASSERT_EQ(act_cols.size(), 7u) << list;
  EXPECT_EQ(act_cols[5], "1.0.0") << list;
  ASSERT_EQ(bad_cols.size(), 7u) << list;
  EXPECT_EQ(bad_cols[5], "-") << list;

  // Its action is offered and runs end to end on a history entry.
  const nlohmann::json submit = {
      {"request_id", "plug-1"},
      {"local_only", true},
      {"snapshot", {{"Parts", nlohmann::json::array({{{"Format", "text/plain"}, {"Data", "bWVldGluZyBub3Rlcw=="}}})}}}};
  ASSERT_EQ(Call(sock, "POST", "/v1/submissions", submit.dump()).status, 200) << k.Stderr();
  auto [actions_code, actions] = cli({"history", "action", "@1"});
  ASSERT_EQ(actions_code, 0) << actions;
  EXPECT_NE(actions.find("acme.act/upper\tUpper case"), std::string::npos) << actions;
  auto [ran_code, ran] = cli({"history", "action", "@1", "acme.act/upper"});
  EXPECT_EQ(ran_code, 0) << ran << k.Stderr();
  // The plug-in's answer became a new history item of the action's origin.
  const auto made = nlohmann::json::parse(ran.substr(0, ran.find('\n')), nullptr, false);
  ASSERT_TRUE(made.is_object()) << ran;
  EXPECT_EQ(made["item"].value("plugin_id", ""), "acme.act") << ran;
  EXPECT_EQ(made["item"].value("origin", ""), "action") << ran;
  const auto content = Call(sock, "GET", "/v1/history/" + made["item"].value("id", "") + "/content");
  EXPECT_EQ(content.status, 200) << content.raw;
  EXPECT_EQ(content.raw.substr(content.raw.find("\r\n\r\n") + 4), "MEETING NOTES") << content.raw;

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

}  // namespace
}  // namespace kivo::kivod
