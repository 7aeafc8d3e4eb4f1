/*
 * Checks the self-hosted relay settings, first through the address functions alone and then
 * through the sync page in a test window. The window tests share one course: put a draft into the
 * page state or type it, draw a frame, press the button, and compare the error text, the window's
 * config record and the file on disk. The file and the request counts are read after Done, because
 * a save finishes later than the click. The last test covers the size selector and the count of
 * devices ready for the relay.
 */
#include "app/desktop/internal/desktopui/settings/settings_relay.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using testing::At;

// The result has three outcomes: a normalised address, an empty string for blank input, and
// nullopt for a refusal. Blank must stay distinct from refused, because saving a blank address is
// a valid edit that can turn the relay off. Normalising lowers the case of scheme and host and
// drops the scheme's default port and the trailing slash, but keeps a port such as 8443.
TEST(SettingsRelay, AddressesAreNormalisedOrRefused) {
  struct Case {
    std::string draft;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTPS://Relay.Example.COM:443/base/", "https://relay.example.com/base"},
      {"  http://relay.example:80  ", "http://relay.example"},
      {"https://relay.example:8443", "https://relay.example:8443"},
      {"   ", ""},
      {"ftp://relay.example", std::nullopt},
      {"https://user:pw@relay.example", std::nullopt},
      {"https://relay.example/?q=1", std::nullopt},
      {"https://relay.example/#top", std::nullopt},
      {"relay.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relayAddressOf(c.draft), c.want) << c.draft;

  EXPECT_TRUE(relaySendsKeyInClear("http://relay.example"));
  EXPECT_TRUE(relaySendsKeyInClear("http://192.168.1.5:8080"));
  EXPECT_FALSE(relaySendsKeyInClear("http://127.0.0.1:8080"));
  EXPECT_FALSE(relaySendsKeyInClear("http://localhost:9000"));
  EXPECT_FALSE(relaySendsKeyInClear("http://[::1]:9000"));
  EXPECT_FALSE(relaySendsKeyInClear("https://relay.example"));
  EXPECT_FALSE(relaySendsKeyInClear(""));
}

// The url makes the relay self-hosted, which the access key row needs. The size 31457280 is 30 *
// 1024 * 1024 and is what the selector shows as "30 MiB".
constexpr std::string_view kSelfHosted =
    "[desktop]\n"
    "language = \"en\"\n"
    "\n"
    "[sync]\n"
    "enabled = true\n"
    "\n"
    "[sync.relay]\n"
    "enabled = true\n"
    "url = \"https://relay.example\"\n"
    "max_bytes = 31457280\n";

struct Relay : testing::SettingsWindow {
  explicit Relay(std::string_view text = kSelfHosted) : SettingsWindow(text, "sync") {}
  relayGroupState& g() { return v().settingsPages.relay; }
};

TEST(SettingsRelay, AKeyIsSavedWriteOnlyAndCheckedFirst) {
  Relay r;
  r.Frame();
  r.Frame();
  const ui::Element* pill = At(r.ui(), {"relay-access-key", "relay-key-pill"});
  ASSERT_NE(pill, nullptr);
  r.Click(r.ui().Find("relay-key-edit-btn"));
  r.Frame();
  ASSERT_TRUE(r.g().editingKey);
  ASSERT_NE(r.ui().Find("relay-key-field"), nullptr);

  // 513 bytes is one over the limit that the 512-byte key further down just meets. The NUL case
  // passes its length of 8, because without it the string would end at "nul" and no longer test an
  // embedded zero.
  struct Case {
    std::string key, err;
  } refused[] = {
      {"   ", "Enter a key"},
      {std::string(513, 'k'), "Invalid key format"},
      {"line\nbreak", "Invalid key format"},
      {std::string("nul\0byte", 8), "Invalid key format"},
  };
  localconfig::Config copy;
  for (const auto& c : refused) {
    // Set again in each round, so the check that a refusal leaves the editor open does not depend
    // on the round before.
    r.g().editingKey = true;
    r.g().accessKeyDraft = c.key;
    // Calls the submit function directly, since a blank, oversized or multi-line draft is simpler
    // to set than to type.
    withSettingsView(r.v(), [&](settingsView& s) { submitRelayAccessKey(s, copy); });
    EXPECT_EQ(r.g().accessKeyErr, c.err);
    EXPECT_TRUE(r.g().editingKey);
  }
  EXPECT_EQ(r.File().find("access_key"), std::string::npos);

  // A key of exactly 512 bytes, typed into the field and submitted with Enter.
  r.g().accessKeyErr.clear();
  r.g().accessKeyDraft.clear();
  r.Frame();
  // 511 letters and one quote make 512 bytes. The quote is there to prove the escaping: the file
  // must hold it as a backslash and a quote, followed by the closing quote of the TOML string.
  r.win.Type(std::string(511, 'k') + "\"");
  r.Frame();
  r.win.Key("Enter");
  r.Frame();
  EXPECT_FALSE(r.g().editingKey);
  EXPECT_TRUE(r.g().accessKeyDraft.empty());
  ASSERT_TRUE(r.m.Done());
  const std::string file = r.File();
  EXPECT_NE(file.find("access_key = \"" + std::string(511, 'k') + "\\\"\""), std::string::npos) << file;
  // The window's record never holds it.
  EXPECT_EQ(r.m.live().configState.dump().find(std::string(511, 'k')), std::string::npos);
}

TEST(SettingsRelay, AChangedAddressLeavesKeyEditingAndDropsTheStoredKey) {
  Relay r;
  r.Frame();
  r.Frame();
  r.g().editingKey = true;
  r.g().accessKeyDraft = "typed";
  r.v().relay.urlDraft = "HTTPS://Other.Example:443/";
  r.Frame();
  r.Click(At(r.ui(), {"relay-url-controls", "relay-url-save"}));
  // The normalised address went into the copy the page saves, and the key
  // editor closed with its draft gone.
  EXPECT_FALSE(r.g().editingKey);
  EXPECT_TRUE(r.g().accessKeyDraft.empty());
  EXPECT_TRUE(r.v().relay.urlErr.empty());
  // Read before Done: the window's record takes the new address at once, ahead of the finished
  // save.
  EXPECT_EQ(r.m.live().configState["config"]["sync"]["relay"].value("url", ""), "https://other.example");
  EXPECT_EQ(r.v().relay.urlSynced, "https://other.example");
  ASSERT_TRUE(r.m.Done());
  EXPECT_NE(r.File().find("url = \"https://other.example\""), std::string::npos) << r.File();

  // Plain http reaches only a relay on this machine: to another host the
  // key would cross the network in clear, and the service refuses such an
  // address, so the page says why and sends nothing.
  struct Plain {
    // An empty `saved` means that no request may go out.
    std::string draft, err, saved;
  } plain[] = {
      {"http://Other.Example", "A self-hosted relay needs an https URL (http only on this computer)", ""},
      {"http://10.0.0.7:8080", "A self-hosted relay needs an https URL (http only on this computer)", ""},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080"},
  };
  for (const Plain& c : plain) {
    r.Frame();
    // Counted anew in each round, so the check below sees this click alone: the count stays the
    // same for a refused draft and rises by one for the loopback address.
    const size_t puts = r.m.fake().Count("PUT /v1/config");
    r.v().relay.urlDraft = c.draft;
    r.Frame();
    r.Click(At(r.ui(), {"relay-url-controls", "relay-url-save"}));
    EXPECT_EQ(r.v().relay.urlErr, c.err) << c.draft;
    ASSERT_TRUE(r.m.Done());
    EXPECT_EQ(r.m.fake().Count("PUT /v1/config"), puts + (c.saved.empty() ? 0 : 1)) << c.draft;
    if (!c.saved.empty()) {
      EXPECT_NE(r.File().find("url = \"" + c.saved + "\""), std::string::npos) << r.File();
    }
  }
  // The loopback http address is the one in force by now, and it does not count as sending the key
  // in clear.
  EXPECT_EQ(r.ui().Find("relay-clear-text-note"), nullptr);

  // A refused address changes nothing.
  r.Frame();
  // Still the loopback address saved by the last round of the loop.
  const std::string before = r.m.live().configState["config"]["sync"]["relay"].value("url", "");
  r.v().relay.urlDraft = "ftp://x";
  r.Frame();
  r.Click(At(r.ui(), {"relay-url-controls", "relay-url-save"}));
  EXPECT_EQ(r.v().relay.urlErr, "Enter a valid http(s) URL");
  // No Done is awaited here, since a refused draft must not start a save at all.
  EXPECT_FALSE(r.m.live().busy);
  EXPECT_EQ(r.m.live().configState["config"]["sync"]["relay"].value("url", ""), before);
}

TEST(SettingsRelay, TheBlankAddressWithoutAnAccountTurnsTheRelayOff) {
  Relay r;
  r.Frame();
  r.Frame();
  r.v().relay.urlDraft = "   ";
  r.Frame();
  r.Click(At(r.ui(), {"relay-url-controls", "relay-url-save"}));
  const auto& relay = r.m.live().configState["config"]["sync"]["relay"];
  // A missing url and an empty one both read as "" here. The next check defaults to true instead,
  // so a missing `enabled` would fail it: the flag must be written as false.
  EXPECT_EQ(relay.value("url", ""), "");  // blank: left out of the record
  EXPECT_FALSE(relay.value("enabled", true));
  ASSERT_TRUE(r.m.Done());
}

TEST(SettingsRelay, SizeOptionsAndTheReadyDevices) {
  Relay r;
  r.Frame();
  r.Frame();
  const ui::Element* select = At(r.ui(), {"relay-max-bytes", "relay-max-select", "select", "select"});
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->role, "combobox");
  EXPECT_EQ(select->value, "30 MiB");

  // The devices differ in relayRouteReady alone; each holds one authorized binding and so counts
  // towards the total.
  auto peer = [](bool ready) {
    device d;
    deviceBinding b;
    b.instanceID = "builtin.nettrell";
    b.state = "authorized";
    b.relayRouteReady = ready;
    d.bindings = {b};
    return d;
  };
  // One ready device of three gives "1/3 ready" and the note. With a single ready device nobody is
  // left out and the note goes.
  r.v().devices = {peer(true), peer(false), peer(false)};
  r.Frame();
  const ui::Element* pill = At(r.ui(), {"relay-status-pill", "text"});
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->text, "1/3 ready");
  EXPECT_NE(r.ui().Find("relay-route-note"), nullptr);
  r.v().devices = {peer(true)};
  r.Frame();
  EXPECT_EQ(r.ui().Find("relay-route-note"), nullptr);
}

}  // namespace
}  // namespace kivo::desktopui
