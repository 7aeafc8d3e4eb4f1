// The plug-in workspace as a user meets it: kivo-desktop on a set-up
// temporary profile under its own Xvfb with the kivod of this build, whose
// marketplace catalogue and GitHub downloads come from a loopback mirror
// serving one Lua plug-in. Everything is done by clicks and keys through
// XTEST; what the window shows is read from its element dump and what it
// changed from the service's list, its config.toml and the command line.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/parse.h"

// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace {

namespace fs = std::filesystem;
namespace lt = kivo::luascripts::testing;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;

constexpr char kID[] = "acme.clip";
constexpr char kRepo[] = "https://github.com/acme/clip";
// One free-text setting without a default, so what is typed is the value.
constexpr char kSchema[] = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "x-kivo-settings-version": 1,
  "type": "object",
  "additionalProperties": false,
  "properties": {"greeting": {"type": "string", "title": "Greeting"}}
})";

// The registry and the repository acme/clip on a loopback mirror: the
// catalogue lists the plug-in, GitHub's head answers one commit and its
// archive holds a Lua processor with a settings schema.
class Mirror {
 public:
  Mirror()
      : commit_(lt::Commit('1')), server_([this](const std::string& path) -> lt::HttpServer::Reply {
          if (path == "/registry.json") {
            return {200, nlohmann::json{{"version", 1},
                                        {"plugins", nlohmann::json::array({{{"id", kID},
                                                                            {"name", "Clip Tidy"},
                                                                            {"author", "Acme"},
                                                                            {"category", "text"},
                                                                            {"version", "1.0.0"},
                                                                            {"summary", "Tidies clips"},
                                                                            {"repository", kRepo}}})}}
                             .dump()};
          }
          if (path == "/api.github.com/repos/acme/clip/commits/HEAD") return {200, "{\"sha\":\"" + commit_ + "\"}"};
          if (path == "/codeload.github.com/acme/clip/tar.gz/" + commit_) return {200, archive_};
          return {404, ""};
        }) {
    auto keys = lt::LuaKeys(kID);
    keys["settings_schema"] = "\"schema.json\"";
    keys["settings_sha256"] = "\"" + kivo::cryptoutil::Sha256Hex(kSchema) + "\"";
    archive_ = lt::TarBuilder()
                   .Dir("clip-x/")
                   .File("clip-x/spec.toml", lt::Toml(keys))
                   .File("clip-x/main.lua", lt::LuaScript(kID, "1.0.0"))
                   .File("clip-x/schema.json", kSchema)
                   .Gz();
  }
  std::string Origin() const { return server_.Origin(); }
  // Every path asked for, in order.
  std::string Asked() {
    std::string out;
    for (const std::string& p : server_.Paths()) out += p + " ";
    return out;
  }

 private:
  std::string commit_, archive_;
  lt::HttpServer server_;  // last: its thread reads the members above
};

class PluginWorkspaceProcess : public ProcessTest {
 protected:
  void QuitRoles() override { Run(program_, {"--command", "quit", "--role", "helper"}); }

  int Run(const std::string& program, const std::vector<std::string>& args, std::string* out_text = nullptr) {
    const std::string out = dir_.path() + "/out";
    const int code = WaitExit(StartChild(
        program, args,
        [&] {
          ProfileEnvironment();
          ::setenv("HOME", home_.c_str(), 1);
          ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
          ::setenv("XDG_DATA_HOME", (home_ + "/share").c_str(), 1);
          ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
          ::setenv("LANGUAGE", "en", 1);
          ::setenv("KIVO_UI_DUMP", dump_.c_str(), 1);
          ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
          // The service the helper starts inherits these.
          ::setenv("KIVO_PLUGIN_MIRROR_URL", mirror_.Origin().c_str(), 1);
          ::setenv("KIVO_PLUGIN_REGISTRY_URL", (mirror_.Origin() + "/registry.json").c_str(), 1);
        },
        out, "/dev/null"));
    if (out_text) *out_text = Slurp(out);
    return code;
  }

  // Waits for the helper's runtime and its service; keeps their pids for
  // the clean-up.
  bool Ready() {
    nlohmann::json status;
    const bool ok = WaitUntil(
        [&] {
          std::string out;
          Run(program_, {"--command", "status", "--role", "helper"}, &out);
          status = nlohmann::json::parse(out, nullptr, false);
          return status.is_object() && status["ready"] == true && status.value("service_pid", 0) > 0;
        },
        60s);
    if (ok) started_.push_back(status["service_pid"].get<pid_t>());
    std::string out;
    Run(program_, {"--command", "probe", "--role", "helper"}, &out);
    auto probe = nlohmann::json::parse(out, nullptr, false);
    if (probe.is_object() && probe.contains("pid")) started_.push_back(probe["pid"].get<pid_t>());
    return ok;
  }

  // The gui window's last frame. Waits read it at a gentle pace, leaving
  // the machine to the window under test.
  std::vector<Element> Dump() {
    std::this_thread::sleep_for(20ms);
    return ReadDump(dump_ + ".gui-1");
  }
  // When the window last wrote a frame.
  fs::file_time_type FrameStamp() {
    std::error_code ec;
    return fs::last_write_time(dump_ + ".gui-1", ec);
  }
  // The first drawn element keyed `key`, inside the first one keyed
  // `outer` when that is given.
  static std::optional<Element> Find(const std::vector<Element>& all, const std::string& key,
                                     const std::string& outer = "") {
    const Element* box = nullptr;
    if (!outer.empty()) {
      auto it = std::find_if(all.begin(), all.end(), [&](const Element& e) { return e.key == outer; });
      if (it == all.end()) return std::nullopt;
      box = &*it;
    }
    for (const Element& e : all) {
      if (e.key != key || e.w <= 0 || e.h <= 0) continue;
      if (box && !(e.x >= box->x && e.y >= box->y && e.x + e.w <= box->x + box->w + 0.5f &&
                   e.y + e.h <= box->y + box->h + 0.5f)) {
        continue;
      }
      return e;
    }
    return std::nullopt;
  }
  // What a failed wait saw: the keyed elements of the last frame.
  std::string Describe() {
    std::string out;
    for (const Element& e : Dump()) {
      if (e.key.empty()) continue;
      out += e.key + "@" + std::to_string(static_cast<int>(e.x)) + "," + std::to_string(static_cast<int>(e.y)) + " ";
      if (out.size() > 8000) break;
    }
    return out;
  }
  // Waits for the element to show, then clicks it. The pointer arrives
  // first and the button goes down once the window has drawn a frame with
  // the pointer over it, as a hand does: a control takes a press only when
  // a frame has seen the pointer there (a loaded machine may take a while
  // to draw it).
  bool ClickWhenShown(const std::string& key, const std::string& outer = "") {
    std::optional<Element> e;
    if (!WaitUntil([&] { return (e = Find(Dump(), key, outer)).has_value(); }, 30s)) return false;
    const int x = static_cast<int>(e->x + e->w / 2), y = static_cast<int>(e->y + e->h / 2);
    const fs::file_time_type before = FrameStamp();
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XFlush(x_);
    (void)WaitUntil(
        [&] {
          std::this_thread::sleep_for(10ms);
          return FrameStamp() != before;
        },
        3s);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XFlush(x_);
    std::this_thread::sleep_for(60ms);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    return true;
  }

  // The service's record of the plug-in, or nothing once it is gone.
  std::optional<kivo::api::PluginInfo> Listed() {
    kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
    auto list = client.Plugins(kivo::runtime::Context::Background());
    if (!list) return std::nullopt;
    for (const auto& p : *list) {
      if (p.id == kID) return p;
    }
    return std::nullopt;
  }
  // The profile's configuration as the service wrote it.
  std::optional<kivo::localconfig::Config> Saved() {
    auto cfg = kivo::localconfig::Parse(Slurp(profile_ + "/config.toml"));
    if (!cfg) return std::nullopt;
    return *cfg;
  }
  static bool Has(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  }

  Mirror mirror_;
  std::string home_ = dir_.path() + "/home";
  std::string dump_ = dir_.path() + "/ui.jsonl";
  std::string program_ = KIVO_DESKTOP_PATH;
};

// A Lua plug-in already in the profile's plug-in folder is listed under
// the third-party plug-ins; its page opens from there, and its header
// switch turns it on and off: each flip reaches the service's list and the
// profile's config.toml, and the switch shows the state it saved.
TEST_F(PluginWorkspaceProcess, AnInstalledPluginIsListedAndItsSwitchTurnsItOnAndOff) {
  auto keys = lt::LuaKeys(kID);
  keys["settings_schema"] = "\"schema.json\"";
  const std::string dir = profile_ + "/plugins/lua/" + kID;
  lt::WritePlugin(dir, lt::Toml(keys), lt::LuaScript(kID, "1.0.0"));
  kivo::fsutil::testing::WriteFile(dir + "/schema.json", kSchema);
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run(program_, {}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil([&] { return Listed().has_value(); }, 30s)) << "the service scans the plug-in folder";
  EXPECT_FALSE(Listed()->configured) << "a plug-in found on disk starts switched off";

  ASSERT_TRUE(ClickWhenShown("plugins", "activity-rail")) << Describe();
  EXPECT_TRUE(WaitUntil([&] { return Find(Dump(), kID, "plugins-external").has_value(); }, 30s)) << Describe();
  // The marketplace's card of the same id says it is installed; its
  // options button opens the plug-in's own page.
  ASSERT_TRUE(ClickWhenShown(std::string("card-") + kID)) << Describe();
  ASSERT_TRUE(ClickWhenShown("m-options", "market-right")) << Describe();
  std::optional<Element> sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Find(Dump(), "header-enable", "external-plugin-header")).has_value(); },
                        30s))
      << Describe();
  EXPECT_FALSE(sw->checked) << "the switch shows the plug-in as off";

  // On: config.toml's pipeline order names it, the service lists it
  // as configured, and the switch redraws on.
  ASSERT_TRUE(ClickWhenShown("header-enable", "external-plugin-header"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto cfg = Saved();
        return cfg && Has(cfg->plugins.order, kID);
      },
      30s))
      << Slurp(profile_ + "/config.toml");
  EXPECT_TRUE(WaitUntil([&] { return Listed() && Listed()->configured; }, 30s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        sw = Find(Dump(), "header-enable", "external-plugin-header");
        return sw && sw->checked;
      },
      30s))
      << "the switch redraws on";

  // Off again: the name leaves config.toml and the service's record.
  ASSERT_TRUE(ClickWhenShown("header-enable", "external-plugin-header"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto cfg = Saved();
        return cfg && !Has(cfg->plugins.order, kID);
      },
      30s))
      << Slurp(profile_ + "/config.toml");
  EXPECT_TRUE(WaitUntil([&] { return Listed() && !Listed()->configured; }, 30s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        sw = Find(Dump(), "header-enable", "external-plugin-header");
        return sw && !sw->checked;
      },
      30s))
      << "the switch redraws off";

  EXPECT_EQ(Run(program_, {"--command", "quit", "--role", "helper"}), 0);
}

// "插件" shows the built-in plug-ins and the marketplace's catalogue from
// the mirror; a search that matches nothing empties the list and one that
// matches the summary keeps the card; "安装" installs it through the
// service from the mirror's archive, and "启用" puts it in config.toml's
// pipeline order.
TEST_F(PluginWorkspaceProcess, SearchInstallAndEnableFromTheMarketplace) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run(program_, {}), 0);
  ASSERT_TRUE(Ready());

  ASSERT_TRUE(ClickWhenShown("plugins", "activity-rail")) << Describe();
  std::vector<Element> d;
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Find(d, std::string("card-") + kID).has_value();
      },
      30s))
      << Describe();
  for (const char* builtin :
       {"builtin.security", "builtin.classify", "builtin.preview", "builtin.nettrell", "builtin.export"}) {
    EXPECT_TRUE(Find(d, builtin, "plugins-builtin")) << builtin << " is listed among the built-in plug-ins";
  }
  EXPECT_FALSE(Find(d, kID, "plugins-external")) << "nothing is installed yet";

  // A search that matches nothing empties the list; one that matches the
  // summary brings the card back.
  ASSERT_TRUE(ClickWhenShown("market-search"));
  Type("zzz");
  EXPECT_TRUE(WaitUntil([&] { return Find(Dump(), "market-empty").has_value(); }, 30s)) << Describe();
  for (int i = 0; i < 3; ++i) {
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_BackSpace), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_BackSpace), False, CurrentTime);
  }
  Type("tidies");
  ASSERT_TRUE(ClickWhenShown(std::string("card-") + kID)) << Describe();

  // Install from the inspector: the service lists it, the sidebar too.
  ASSERT_TRUE(ClickWhenShown("m-install", "market-right")) << Describe();
  ASSERT_TRUE(WaitUntil([&] { return Listed().has_value(); }, 60s)) << mirror_.Asked();
  EXPECT_FALSE(Listed()->configured);
  EXPECT_TRUE(WaitUntil([&] { return Find(Dump(), kID, "plugins-external").has_value(); }, 30s)) << Describe();

  // Enable: the configuration on disk names it in the pipeline order.
  ASSERT_TRUE(ClickWhenShown("m-enable", "market-right")) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto cfg = Saved();
        return cfg && Has(cfg->plugins.order, kID);
      },
      30s))
      << Slurp(profile_ + "/config.toml");
  EXPECT_TRUE(WaitUntil([&] { return Listed() && Listed()->configured; }, 30s));

  EXPECT_EQ(Run(program_, {"--command", "quit", "--role", "helper"}), 0);
}

}  // namespace
