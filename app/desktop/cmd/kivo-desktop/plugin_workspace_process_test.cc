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
#include "app/service/internal/luascripts/record.h"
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

class PluginWorkspaceProcess : public LauncherProcessTest {
 protected:
  // The service the helper starts inherits these.
  void MoreEnvironment(ChildSetup& env) const override {
    env.Set("KIVO_PLUGIN_MIRROR_URL", mirror_.Origin());
    env.Set("KIVO_PLUGIN_REGISTRY_URL", mirror_.Origin() + "/registry.json");
  }

  // The gui window's hand: its frames and the clicks that reach its
  // controls.
  WindowHand Hand() const { return WindowHand(x_, dump_ + ".gui-1"); }
  std::vector<Element> Dump() const { return Hand().Dump(); }
  static std::optional<Element> Find(const std::vector<Element>& all, const std::string& key,
                                     const std::string& outer = "") {
    return WindowHand::Find(all, key, outer);
  }
  // What a failed wait saw: the keyed elements of the last frame.
  std::string Describe() const { return LauncherProcessTest::Describe(8000); }
  ::testing::AssertionResult ClickWhenShown(const std::string& key, const std::string& outer = "") const {
    return Hand().ClickWhenShown(key, outer);
  }

  // The service's record of the plug-in, or nothing once it is gone.
  std::optional<kivo::api::PluginInfo> Listed(const std::string& id = kID) {
    kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
    auto list = client.Plugins(kivo::runtime::Context::Background());
    if (!list) return std::nullopt;
    for (const auto& p : *list) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  // The profile's configuration as the service wrote it.
  std::optional<kivo::localconfig::Config> Saved() {
    auto cfg = kivo::localconfig::Parse(Slurp(profile_ + "/config.toml"));
    if (!cfg) return std::nullopt;
    return *cfg;
  }
  // Whether a text drawn inside the element keyed `outer` contains `text`.
  static bool Shows(const std::vector<Element>& all, const std::string& text, const std::string& outer) {
    const std::optional<Element> box = Find(all, outer);
    return box && std::any_of(all.begin(), all.end(), [&](const Element& e) {
             return e.w > 0 && e.text.find(text) != std::string::npos && e.x >= box->x && e.y >= box->y &&
                    e.x < box->x + box->w && e.y < box->y + box->h;
           });
  }
  // Whether a toast of the store's key `id` shows a text containing `text`.
  bool ToastSays(const std::string& id, const std::string& text) {
    const std::vector<Element> all = Dump();
    return std::any_of(all.begin(), all.end(), [&](const Element& e) {
      return e.w > 0 && e.key.starts_with("toast-" + id + "-") && Shows(all, text, e.key);
    });
  }
  static bool Has(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  }

  Mirror mirror_;
};

// A Lua plug-in already in the profile's plug-in folder is listed under
// the third-party plug-ins; its page opens from that sidebar row, and its
// header switch turns it on and off: each flip reaches the service's list
// and the profile's config.toml, and the switch shows the state it saved.
// Its settings form, drawn from its schema, saves what is typed through the
// service, and the pipeline-order page, also opened from the sidebar, shows
// it once it is on.
TEST_F(PluginWorkspaceProcess, AnInstalledPluginIsListedItsSwitchFormAndOrderWork) {
  auto keys = lt::LuaKeys(kID);
  keys["settings_schema"] = "\"schema.json\"";
  const std::string dir = profile_ + "/plugins/lua/" + kID;
  lt::WritePlugin(dir, lt::Toml(keys), lt::LuaScript(kID, "1.0.0"));
  kivo::fsutil::testing::WriteFile(dir + "/schema.json", kSchema);
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil([&] { return Listed().has_value(); }, 30s)) << "the service scans the plug-in folder";
  EXPECT_FALSE(Listed()->configured) << "a plug-in found on disk starts switched off";

  ASSERT_TRUE(ClickWhenShown("plugins", "activity-rail")) << Describe();
  ASSERT_TRUE(ClickWhenShown(kID, "plugins-external")) << Describe();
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

  // The form's one free-text field starts unset; what is typed and saved
  // is what the command line reads back from the service.
  // Typed at a hand's pace, a frame between keys: the field that shows
  // once a value is set keeps the focus the unset one had.
  ASSERT_TRUE(ClickWhenShown("input", "/greeting")) << Describe();
  for (char c : std::string("hello")) {
    Type(std::string(1, c));
    std::this_thread::sleep_for(120ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return Find(Dump(), "dirty", "schema-actions").has_value(); }, 30s)) << Describe();
  ASSERT_TRUE(ClickWhenShown("save-plugin-settings", "schema-actions")) << Describe();
  std::string shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (RunProgram(KIVO_CLI_PATH, {"plugin", "settings", "show", kID}, &shown) != 0) return false;
        auto j = nlohmann::json::parse(shown, nullptr, false);
        return j.is_object() && j.contains("values") && j["values"].is_object() &&
               j["values"].value("greeting", "") == "hello";
      },
      30s))
      << shown;
  EXPECT_TRUE(WaitUntil([&] { return !Find(Dump(), "dirty", "schema-actions").has_value(); }, 30s))
      << "a saved form has nothing unsaved";

  // The pipeline order, from the sidebar's manage section, lists the
  // plug-in among the content processors now that it is on, after the
  // built-in classifier that has no stored place; moved up, it goes before
  // it in config.toml's order and on the page.
  ASSERT_TRUE(ClickWhenShown("order", "plugins-nav")) << Describe();
  const std::string row = std::string("ord-") + kID;
  std::optional<Element> mine, classifier;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> d = Dump();
        mine = Find(d, row, "plugin-order-group");
        classifier = Find(d, "ord-builtin.classify", "plugin-order-group");
        return mine && classifier;
      },
      30s))
      << Describe();
  EXPECT_GT(mine->y, classifier->y);
  ASSERT_TRUE(ClickWhenShown(std::string("up-") + kID, row)) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto cfg = Saved();
        if (!cfg) return false;
        const auto& order = cfg->plugins.order;
        const auto at = std::find(order.begin(), order.end(), kID);
        return at != order.end() && std::find(at, order.end(), "builtin.classify") != order.end();
      },
      30s))
      << Slurp(profile_ + "/config.toml");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> d = Dump();
        mine = Find(d, row, "plugin-order-group");
        classifier = Find(d, "ord-builtin.classify", "plugin-order-group");
        return mine && classifier && mine->y < classifier->y;
      },
      30s))
      << Describe();

  // Back to its page from the sidebar, and off again: the name leaves
  // config.toml and the service's record.
  ASSERT_TRUE(ClickWhenShown(kID, "plugins-external")) << Describe();
  ASSERT_TRUE(ClickWhenShown("header-enable", "external-plugin-header")) << Describe();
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

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// "插件" shows the built-in plug-ins and the marketplace's catalogue from
// the mirror; a search that matches nothing empties the list and one that
// matches the summary keeps the card; "安装" installs it through the
// service from the mirror's archive, "启用" puts it in config.toml's
// pipeline order, and "卸载" on its page takes it away again.
TEST_F(PluginWorkspaceProcess, SearchInstallEnableAndUninstall) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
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

  // Uninstall from its own page, opened from the sidebar, behind its
  // confirm dialog: it leaves the service's list and the sidebar.
  ASSERT_TRUE(ClickWhenShown(kID, "plugins-external")) << Describe();
  // The button refuses while the enable's save is still in flight.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto button = Find(Dump(), "uninstall-btn", "external-plugin-manage");
        return button && !button->disabled;
      },
      30s))
      << Describe();
  ASSERT_TRUE(ClickWhenShown("uninstall-btn", "external-plugin-manage")) << Describe();
  // The dialog opens in the window's top layer, away from the page.
  ASSERT_TRUE(ClickWhenShown("confirm")) << Describe();
  EXPECT_TRUE(WaitUntil([&] { return !Listed().has_value(); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return !Find(Dump(), kID, "plugins-external").has_value(); }, 30s)) << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// WeType's shared space joined from its page. The profile holds a prebuilt
// process plug-in with WeType's implementation id, declaring external
// channels (the tree's test plug-in, which answers a pairing by its code:
// "123456" joins, a code beginning with "9" is refused 5 s later, any
// other at once), switched on, so the service runs it. Its page offers the
// six-digit form: five digits keep "Join" greyed; a refused code comes
// back as the page's error toast with the field emptied; a pairing still
// unanswered when the user goes to another plug-in's page holds the
// window's changes there (its switch greyed) until its answer, which ends
// it though another page shows, and the form is idle on the way back; the
// right code joins, and the page then shows the channel the service
// reports.
TEST_F(PluginWorkspaceProcess, WeTypeIsPairedFromItsPage) {
  constexpr char kWeType[] = "kivo.wxime";
  auto keys = lt::GoKeys(kWeType, "[\"sync_backend\"]");
  keys["external_channels"] = "true";
  keys["transport_kind"] = "\"object_store\"";
  const std::string installed = profile_ + "/plugins/installed";
  ASSERT_TRUE(kivo::luascripts::WriteLock(
      installed, {{kWeType, lt::InstallExecutable(installed, kWeType, '1', lt::Toml(keys), KIVO_TEST_PLUGIN)}}));
  kivo::fsutil::testing::WriteFile(profile_ + "/config.toml", "[plugins]\norder = [\"kivo.wxime\"]\n");
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto p = Listed(kWeType);
        return p && p->configured && !p->running_version.empty();
      },
      30s))
      << "the service runs the plug-in";

  ASSERT_TRUE(ClickWhenShown("plugins", "activity-rail")) << Describe();
  ASSERT_TRUE(ClickWhenShown(kWeType, "plugins-external")) << Describe();
  auto join = [&] { return Find(Dump(), "join", "pair-form"); };
  ASSERT_TRUE(WaitUntil([&] { return join().has_value(); }, 30s)) << Describe();
  auto typeCode = [&](const std::string& code) {
    ASSERT_TRUE(ClickWhenShown("input", "code")) << Describe();
    for (char c : code) {
      Type(std::string(1, c));
      std::this_thread::sleep_for(60ms);
    }
  };
  auto joinEnabled = [&](bool want) {
    return WaitUntil(
        [&] {
          auto b = join();
          return b && b->disabled != want;
        },
        30s);
  };

  // Five digits are not a code; the sixth makes one. The plug-in refuses
  // it: the toast says so and the code must be typed again.
  typeCode("12345");
  EXPECT_TRUE(joinEnabled(false)) << "five digits keep the button greyed";
  typeCode("0");
  ASSERT_TRUE(joinEnabled(true)) << Describe();
  ASSERT_TRUE(ClickWhenShown("join", "pair-form"));
  EXPECT_TRUE(WaitUntil([&] { return ToastSays("wetype-pair", "The pairing code is invalid or has expired."); }, 30s))
      << Describe();
  EXPECT_TRUE(joinEnabled(false)) << "the refused code is gone from the field";
  // The toast lies over the field: closed, as a hand would.
  for (const Element& e : Dump()) {
    if (e.w > 0 && e.key.starts_with("toast-wetype-pair-")) {
      ASSERT_TRUE(ClickWhenShown("close", e.key)) << Describe();
      break;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return !ToastSays("wetype-pair", "The pairing code"); }, 30s)) << Describe();

  // A pairing the plug-in answers only after the user left its page.
  typeCode("900000");
  ASSERT_TRUE(joinEnabled(true)) << Describe();
  ASSERT_TRUE(ClickWhenShown("join", "pair-form"));
  EXPECT_TRUE(WaitUntil([&] { return Shows(Dump(), "Connecting…", "pair-form"); }, 30s)) << Describe();
  // The export plug-in's page: its switch is greyed while a change of the
  // window's is in flight.
  ASSERT_TRUE(ClickWhenShown("builtin.export", "plugins-builtin")) << Describe();
  auto exportSwitch = [&](bool usable) {
    return WaitUntil(
        [&] {
          auto sw = Find(Dump(), "header-enable", "plugin-header");
          return sw && sw->disabled != usable;
        },
        30s);
  };
  EXPECT_TRUE(exportSwitch(false)) << "the pairing is still in flight: " << Describe();
  EXPECT_TRUE(exportSwitch(true)) << "the late answer ends the window's busy state on another page";
  ASSERT_TRUE(ClickWhenShown(kWeType, "plugins-external")) << Describe();
  ASSERT_TRUE(WaitUntil([&] { return join().has_value(); }, 30s)) << Describe();
  EXPECT_TRUE(Shows(Dump(), "Join the shared space", "pair-form")) << "the form is idle again";
  EXPECT_FALSE(ToastSays("wetype-pair", "The pairing code is invalid")) << "the late refusal was not this visit's";

  // The right code joins the space; the page shows the service's channel.
  typeCode("123456");
  ASSERT_TRUE(joinEnabled(true)) << Describe();
  ASSERT_TRUE(ClickWhenShown("join", "pair-form"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> d = Dump();
        return Shows(d, "Joined the shared space", "connected") && Shows(d, "Test shared space", "connected");
      },
      30s))
      << Describe();
  EXPECT_FALSE(Find(Dump(), "pair-form").has_value()) << "a joined space offers no form";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

}  // namespace
