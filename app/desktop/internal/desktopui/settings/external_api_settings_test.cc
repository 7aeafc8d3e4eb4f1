/*
 * Checks the external API settings first as plain functions over case tables, then as a drawn page
 * driven by clicks, keys and frames. The page tests build a TokenPage, whose scripted service
 * answers the token routes from one shared string, so a generated token is also what a later read
 * returns. An action takes effect over the following frames: a test clicks, runs frames until the
 * state settles, and then looks up the elements again. Configuration changes are checked in the
 * saved text, after the window's pending work is done.
 */
#include "app/desktop/internal/desktopui/settings/external_api_settings.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/desktop/internal/desktopui/account/account_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;
using testing::At;
using testing::TextsUnder;
using testing::WithRole;

// The two tokens differ in body and in last byte, so a replacement shows both in clear and in
// masked form. The long run of one letter also lets a dump be searched for a fragment of the
// token.
const std::string kToken1 = "kivo_ext_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1";
const std::string kToken2 = "kivo_ext_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB2";

// Same as kOn except for the switch. The listen address is the default host and port, so a page
// started from either text has no port to reset.
constexpr std::string_view kOff =
    "[desktop]\n"
    "language = \"zh-CN\"\n"
    "\n"
    "[external_api]\n"
    "enabled = false\n"
    "listen = \"127.0.0.1:17420\"\n";

constexpr std::string_view kOn =
    "[desktop]\n"
    "language = \"zh-CN\"\n"
    "\n"
    "[external_api]\n"
    "enabled = true\n"
    "listen = \"127.0.0.1:17420\"\n";

// n counts characters, not bytes: U+2022 takes three bytes in UTF-8, so a masked token has more
// bytes than visible characters.
std::string bullets(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u2022";
  return out;
}

// The limit of 13 bytes equals the longest head plus the tail, 9 + 4, so from 14 bytes on at least
// one byte stays hidden: "kivo_ext_x1234" hides just the "x". The sixteen bullets are a fixed
// number and do not tell the token's length. Head and tail are cut by bytes: the last case has 14
// bytes, its head of 5 ends inside the second character and its tail of 4 starts inside the
// fourth.
TEST(AccountExternalAPIToken, MaskingKeepsThePrefixAndTheLastFourBytes) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"", ""},
      {"abcdefghijklm", bullets(13)},                            // 13 bytes: bullets only
      {"abcdefghijklmn", "abcde" + bullets(16) + "klmn"},        // 14 bytes without the prefix
      {kToken1, "kivo_ext_" + bullets(16) + "AAA1"},            // a service token: 29 characters shown
      {"kivo_ext_x1234", "kivo_ext_" + bullets(16) + "1234"},   // the prefix counts even when short
      {"\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd!!", "\xe4\xbd\xa0\xe5\xa5" + bullets(16) + "\xa5\xbd!!"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskExternalAPIToken(c.token), c.want) << c.token;
  // 9 prefix characters + 16 bullets + 4 = 29. Counting code points is needed here, as size()
  // would count each bullet three times.
  EXPECT_EQ(textutil::CountCodePoints(maskExternalAPIToken(kToken1)), 29u);
}

// Canonical means that digits alone are not enough: "080" and "+80" are refused although both
// could be read as 80. Surrounding blanks are dropped first, so " 8080 " passes.
TEST(AccountExternalAPIPort, ValidationAndTheListenAddress) {
  struct Port {
    std::string text;
    uint16_t port;
    bool warns;
  } ports[] = {
      {"8080", 8080, false}, {" 8080 ", 8080, false}, {"80", 80, true},     {"1", 1, true},
      {"65535", 65535, false}, {"0", 0, false},       {"65536", 0, false},  {"080", 0, false},
      {"+80", 0, false},     {"8a", 0, false},        {"", 0, false},       {"-1", 0, false},
  };
  // Port 0 doubles as the invalid mark, which is why the text "0" must fail too. A warning leaves
  // the port usable: "80" gives port 80, no error and a warning.
  for (const auto& p : ports) {
    externalPortCheck c = validateExternalPort(p.text);
    EXPECT_EQ(c.port, p.port) << p.text;
    EXPECT_EQ(c.error.empty(), p.port != 0) << p.text;
    EXPECT_EQ(!c.warning.empty(), p.warns) << p.text;
  }

  // Separates unsplittable text from empty parts. "::1:9000" has colons in an unbracketed host, so
  // it cannot be split and even its 9000 is lost to the default, while ":9000" splits and just its
  // host is filled in. "[::1]9000" fails for want of the colon after the bracket.
  struct Split {
    std::string listen, host, port;
  } splits[] = {
      {"localhost:17420", "localhost", "17420"}, {"[::1]:9000", "::1", "9000"},
      {" 0.0.0.0:80 ", "0.0.0.0", "80"},         {"", "127.0.0.1", "17420"},
      {"garbage", "127.0.0.1", "17420"},         {"::1:9000", "127.0.0.1", "17420"},
      {":9000", "127.0.0.1", "9000"},            {"127.0.0.1:", "127.0.0.1", "17420"},
      {"[::1]9000", "127.0.0.1", "17420"},
  };
  for (const auto& s : splits) {
    EXPECT_EQ(splitExternalListen(s.listen), std::make_pair(s.host, s.port)) << s.listen;
  }
  // The brackets are what lets splitExternalListen take the joined text apart again; without them
  // the host's own colons would make it unsplittable.
  EXPECT_EQ(joinExternalListen("::1", "17420"), "[::1]:17420");
  EXPECT_EQ(joinExternalListen("0.0.0.0", "8080"), "0.0.0.0:8080");
}

TEST(AccountExternalAPILAN, TheFirstUsableIPv4OfAnUpInterfaceWins) {
  auto v4 = [](std::string name, bool up, bool loop, std::vector<uint8_t> ip) {
    return lanInterfaceAddress{std::move(name), up, loop, std::move(ip)};
  };
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10, mapped[13] = 1, mapped[14] = 2, mapped[15] = 3;
  // fe80::1, which is 16 bytes long like the mapped address but lacks the 0xFF pair, so it must be
  // passed over.
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xFE, v6[1] = 0x80, v6[15] = 1;
  struct Case {
    std::string name;
    std::vector<lanInterfaceAddress> addrs;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"loopback and link-local only",
       {v4("lo", true, true, {127, 0, 0, 1}), v4("eth0", true, false, {169, 254, 3, 4}),
        v4("eth0", true, false, {127, 1, 1, 1})},
       ""},
      {"down interface skipped", {v4("eth0", false, false, {192, 168, 1, 9}), v4("wl", true, false, {192, 168, 1, 20})},
       "192.168.1.20"},
      {"IPv6 skipped, mapped taken", {v4("eth0", true, false, v6), v4("eth0", true, false, mapped)}, "10.1.2.3"},
      {"first wins, no preference among ranges",
       {v4("eth0", true, false, {100, 64, 0, 1}), v4("eth1", true, false, {192, 168, 0, 1})}, "100.64.0.1"},
      {"odd lengths skipped", {v4("x", true, false, {1, 2, 3}), v4("y", true, false, {8, 8, 8, 8})}, "8.8.8.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickLANIPv4(c.addrs), c.want) << c.name;
  // Once per process: the same answer every time.
  EXPECT_EQ(detectLANIPv4(), detectLANIPv4());
}

// The page on the stand-in, with the token routes answered by a counter:
// every POST makes a new token, a GET gives the current one.
struct TokenPage : testing::AccountWindow {
  // `initial` is the token the service already holds; empty means none was generated yet. The
  // handlers capture the shared pointer by value, not `this`, so the string stays alive as long as
  // they do, even once this struct's own members are destroyed ahead of its base.
  explicit TokenPage(std::string_view text, std::string initial = "") : AccountWindow(text, "external-api") {
    current = std::make_shared<std::string>(std::move(initial));
    auto cur = current;
    fake().Script("GET /v1/external-api/token", [cur](const json&) { return std::pair{200, json{{"token", *cur}}}; });
    // Generation and rotation both make a token other than the current one.
    fake().Script("POST /v1/external-api/token", [cur](const json&) {
      *cur = *cur == kToken1 ? kToken2 : kToken1;
      // The new token is stored before it is returned, so a following GET agrees with it. Starting
      // from empty, successive POSTs give kToken1, kToken2, kToken1 and so on.
      return std::pair{200, json{{"token", *cur}}};
    });
    // Records what goes through the copy hook. It captures `this`, so the page object must stay
    // where it was built.
    v().copyText = [this](const std::string& t) {
      copied.push_back(t);
      return Ok();
    };
  }
  // A reference to the live view state: tests also write through it, for example to set a port
  // draft without typing.
  externalAPISettingsState& s() { return v().extAPI; }
  // The token as the service holds it; the page's own copy is s().token, which changes when an
  // answer arrives.
  std::shared_ptr<std::string> current;
  std::vector<std::string> copied;
};

TEST(AccountExternalAPIPage, OffShowsOnlyTheSwitchAndTheDocumentation) {
  TokenPage p(kOff);
  p.Frames();
  EXPECT_EQ(p.ui().Find("unavailable"), nullptr);
  EXPECT_NE(At(p.ui(), {"external-api", "enabled"}), nullptr);
  EXPECT_FALSE(p.SwitchOn({"external-api", "enabled"}));
  EXPECT_EQ(At(p.ui(), {"external-api", "read"}), nullptr);
  EXPECT_EQ(p.ui().Find("external-api-network"), nullptr);
  EXPECT_EQ(At(p.ui(), {"external-api-connect", "address"}), nullptr);
  EXPECT_EQ(At(p.ui(), {"external-api-connect", "token"}), nullptr);
  EXPECT_NE(At(p.ui(), {"external-api-connect", "docs-row"}), nullptr);
  EXPECT_NE(At(p.ui(), {"external-api-connect", "docs-top"}), nullptr);
  // While the API is off, drawing the page must not ask for the token at all.
  EXPECT_EQ(p.fake().Count("GET /v1/external-api/token"), 0u);

  // On: saved, and the token read once.
  p.Flip({"external-api", "enabled"});
  ASSERT_TRUE(p.m.Done());
  // The token arrives in a later frame than the save, so frames have to run until it is loaded.
  ASSERT_TRUE(p.FramesUntil([&] { return p.s().tokenLoaded; }));
  p.Frames();
  EXPECT_NE(p.File().find("enabled = true"), std::string::npos) << p.File();
  EXPECT_TRUE(p.SwitchOn({"external-api", "enabled"}));
  EXPECT_NE(At(p.ui(), {"external-api", "read"}), nullptr);
  EXPECT_NE(At(p.ui(), {"external-api", "write"}), nullptr);
  EXPECT_NE(At(p.ui(), {"external-api", "status-pill"}), nullptr);
  EXPECT_NE(At(p.ui(), {"external-api-network", "bind-scope"}), nullptr);
  EXPECT_NE(At(p.ui(), {"external-api-connect", "address"}), nullptr);
  // The service answered with an empty token, and that still counts as loaded. If it did not, the
  // frames drawn since would have asked again and the count would exceed 1.
  EXPECT_EQ(p.fake().Count("GET /v1/external-api/token"), 1u);
  // No token on the service: the generation offer, no secret bar.
  EXPECT_NE(At(p.ui(), {"token", "generate"}), nullptr);
  EXPECT_EQ(At(p.ui(), {"token", "secret-bar"}), nullptr);
  EXPECT_NE(TextsUnder(p.ui(), At(p.ui(), {"token", "d"})).find("尚未生成访问令牌"), std::string::npos);
}

TEST(AccountExternalAPIPage, GenerateRevealCopyAndNeverDumpTheToken) {
  TokenPage p(kOn);
  ASSERT_TRUE(p.FramesUntil([&] { return p.s().tokenLoaded; }));
  p.Frames();
  // Holds the answer back so that the busy state can be observed; otherwise the request could
  // finish before the next frame is checked.
  p.fake().Hold("POST /v1/external-api/token");
  p.Click({"token", "generate"});
  p.Frame();
  EXPECT_TRUE(p.s().tokenBusy);
  const ui::Element* generate = WithRole(p.ui(), At(p.ui(), {"token", "generate"}), "button");
  ASSERT_NE(generate, nullptr);
  EXPECT_TRUE(generate->disabled);
  p.Click({"token", "generate"});  // a second press while busy does nothing
  p.Frame();
  p.fake().Open();
  ASSERT_TRUE(p.FramesUntil([&] { return !p.s().tokenBusy; }));
  p.Frames();
  // One request for two presses: the second fell in the busy time.
  EXPECT_EQ(p.fake().Count("POST /v1/external-api/token"), 1u);
  EXPECT_EQ(p.s().token, kToken1);
  EXPECT_TRUE(p.s().tokenVisible);
  EXPECT_NE(At(p.ui(), {"token", "updated"}), nullptr);
  bool toasted = false;
  for (const auto& t : p.m.toasts.items()) toasted = toasted || t.title == "已生成新的访问令牌";
  EXPECT_TRUE(toasted);
  const ui::Element* val = At(p.ui(), {"secret-bar", "val"});
  ASSERT_NE(val, nullptr);
  EXPECT_EQ(val->text, kToken1);  // painted in clear once generated
  EXPECT_EQ(p.ui().Dump().find(kToken1), std::string::npos) << "the dump carries the token";
  // Looks for a fragment as well as the whole token. The masked form could not trigger this, since
  // it ends in "AAA1" after bullets.
  EXPECT_EQ(p.ui().Dump().find("AAAA"), std::string::npos);

  p.Click({"secret-bar", "toggle-vis"});
  p.Frames();
  EXPECT_EQ(At(p.ui(), {"secret-bar", "val"})->text, maskExternalAPIToken(kToken1));
  // The copy takes the clear token also while it is masked, marked as a
  // secret so the history leaves it out (the copy hook cannot say that).
  p.Click({"secret-bar", "copy-token"});
  p.Frame();
  EXPECT_EQ(p.v().clipboardWrite, std::optional<std::string>(kToken1));
  EXPECT_TRUE(p.v().clipboardWriteSecret);
  EXPECT_TRUE(p.copied.empty());
  // The pill stays for the window's life.
  p.Click({"secret-bar", "toggle-vis"});
  p.Frames();
  EXPECT_EQ(At(p.ui(), {"secret-bar", "val"})->text, kToken1);
  EXPECT_NE(At(p.ui(), {"token", "updated"}), nullptr);
}

TEST(AccountExternalAPIPage, RotationAsksFirstAndFailuresKeepTheToken) {
  TokenPage p(kOn, kToken1);
  ASSERT_TRUE(p.FramesUntil([&] { return p.s().tokenLoaded; }));
  p.Frames();
  EXPECT_EQ(p.s().token, kToken1);
  EXPECT_FALSE(p.s().tokenVisible);  // a token read is masked
  EXPECT_EQ(At(p.ui(), {"token", "updated"}), nullptr);
  EXPECT_EQ(At(p.ui(), {"secret-bar", "val"})->text, maskExternalAPIToken(kToken1));

  // Cancelling changes nothing.
  p.Click({"token", "rotate"});
  p.Frames();
  ASSERT_TRUE(p.s().rotateDialogOpen);
  const ui::Element* dialog = p.ui().Find("rotate-token-dialog");
  ASSERT_NE(dialog, nullptr);
  // Finds a button by its label or by its text. TextsUnder ends each text with a newline, so the
  // comparison matches a button holding exactly this one text. Gives null when there is none.
  auto button = [&](std::string_view label) -> const ui::Element* {
    for (const auto& e : p.ui().elements()) {
      if (e.role == "button" && (e.label == label || TextsUnder(p.ui(), &e) == std::string(label) + "\n")) return &e;
    }
    return nullptr;
  };
  p.Click(button("取消"));
  p.Frames();
  EXPECT_FALSE(p.s().rotateDialogOpen);
  EXPECT_EQ(p.fake().Count("POST /v1/external-api/token"), 0u);

  // Confirming rotates exactly once.
  p.Click({"token", "rotate"});
  p.Frames();
  p.Click(button("确认重新生成"));
  // Both conditions are needed: tokenBusy is also false before the request starts, so waiting for
  // it alone could end too early.
  ASSERT_TRUE(p.FramesUntil([&] { return p.fake().Count("POST") > 0 && !p.s().tokenBusy; }));
  p.Frames();
  EXPECT_EQ(p.fake().Count("POST /v1/external-api/token/rotate"), 1u);
  // The count for the shorter path includes the rotate request. A total of 1 therefore shows that
  // confirming sent the rotation and no generation beside it.
  EXPECT_EQ(p.fake().Count("POST /v1/external-api/token"), 1u);
  EXPECT_FALSE(p.s().rotateDialogOpen);
  EXPECT_TRUE(p.s().tokenJustUpdated);
  EXPECT_NE(p.s().token, kToken1);

  // A failed rotation: the error toast, the token kept.
  const std::string before = p.s().token;
  p.fake().Refuse("POST /v1/external-api/token", 500, "internal");
  // Calls the rotation directly, without the dialog, as the failure handling is what matters here.
  withSettingsView(p.v(), [](settingsView& s) { rotateExternalAPIToken(s); });
  ASSERT_TRUE(p.FramesUntil([&] { return !p.s().tokenBusy; }));
  EXPECT_EQ(p.s().token, before);
  bool failedToast = false;
  for (const auto& t : p.m.toasts.items()) failedToast = failedToast || t.title == "重新生成访问令牌失败";
  EXPECT_TRUE(failedToast);
}

TEST(AccountExternalAPIPage, PortDraftApplyResetEscapeAndBindScope) {
  TokenPage p(kOn, kToken1);
  p.Frames(3);
  EXPECT_EQ(p.s().portDraft, "17420");
  // Apply depends on the draft differing from the configured port, Reset on the configured port
  // differing from the default. At the start all three are 17420, so neither button is there.
  EXPECT_EQ(At(p.ui(), {"listen-port", "port-apply"}), nullptr);
  EXPECT_EQ(At(p.ui(), {"listen-port", "port-reset"}), nullptr);

  // An invalid draft: its error, no apply.
  p.s().portDraft = "080";
  p.Frame();
  EXPECT_NE(TextsUnder(p.ui(), At(p.ui(), {"external-api-network", "listen-port"})).find("请输入 1 至 65535"),
            std::string::npos);
  const ui::Element* apply = WithRole(p.ui(), At(p.ui(), {"listen-port", "port-apply"}), "button");
  ASSERT_NE(apply, nullptr);
  // For an invalid draft Apply is shown but disabled; it is absent when the draft equals the
  // configured port.
  EXPECT_TRUE(apply->disabled);

  // A warning port can be applied; the host is kept.
  p.s().portDraft = " 80 ";
  p.Frame();
  EXPECT_NE(TextsUnder(p.ui(), At(p.ui(), {"external-api-network", "listen-port"})).find("1024 以下"),
            std::string::npos);
  p.Click({"listen-port", "port-apply"});
  ASSERT_TRUE(p.m.Done());
  p.Frames();
  EXPECT_NE(p.File().find("listen = \"127.0.0.1:80\""), std::string::npos) << p.File();
  // Applying also rewrites the draft from " 80 " to "80", so it matches the configured port again
  // and Apply goes away.
  EXPECT_EQ(p.s().portDraft, "80");
  EXPECT_EQ(At(p.ui(), {"listen-port", "port-apply"}), nullptr);
  ASSERT_NE(At(p.ui(), {"listen-port", "port-reset"}), nullptr);  // not the default port

  // The bind scope keeps the port and shows the LAN warning.
  const ui::Element* seg = At(p.ui(), {"bind-scope", "bind-seg"});
  ASSERT_NE(seg, nullptr);
  const ui::Element* lan = nullptr;
  // Enclosing elements can carry the same text, so the match must also be one that takes the
  // pointer.
  for (const auto& e : p.ui().elements()) {
    if (TextsUnder(p.ui(), &e) == "局域网 (0.0.0.0)\n" && e.hit) lan = &e;
  }
  p.Click(lan);
  ASSERT_TRUE(p.m.Done());
  p.Frames();
  EXPECT_NE(p.File().find("listen = \"0.0.0.0:80\""), std::string::npos) << p.File();
  EXPECT_NE(At(p.ui(), {"bind-scope", "lan-pill"}), nullptr);
  EXPECT_NE(At(p.ui(), {"external-api-network", "lan-warning"}), nullptr);
  std::string address = TextsUnder(p.ui(), At(p.ui(), {"external-api-connect", "address"}));
  // The expected text depends on the machine: with a LAN address the example uses it, without one
  // a general sentence stands in its place. As the address is computed once per process, test and
  // page see the same one.
  const std::string ip = detectLANIPv4();
  EXPECT_NE(address.find(ip.empty() ? "已监听所有网络接口" : "http://" + ip + ":80"), std::string::npos) << address;
  EXPECT_NE(address.find("http://0.0.0.0:80"), std::string::npos) << address;  // the chip

  // Reset writes the default port on the configured host.
  p.Click({"listen-port", "port-reset"});
  ASSERT_TRUE(p.m.Done());
  p.Frames();
  EXPECT_NE(p.File().find("listen = \"0.0.0.0:17420\""), std::string::npos) << p.File();
  EXPECT_EQ(At(p.ui(), {"listen-port", "port-reset"}), nullptr);
}

// An idle window draws only when asked: the frame that takes the typed
// port must ask for the next, which shows the Apply button the new draft
// calls for (else the button waits for the pointer to move).
TEST(AccountExternalAPIPage, TypingAPortAsksForTheFrameThatShowsApply) {
  TokenPage p(kOn, kToken1);
  p.Frames(3);
  p.Click({"listen-port", "port-input", "editor"});
  p.Frames();
  ASSERT_EQ(At(p.ui(), {"listen-port", "port-apply"}), nullptr);
  // Without this precondition the later check would prove nothing, since a frame asked for earlier
  // would satisfy it just as well.
  ASSERT_FALSE(p.ui().NextFrameAt().has_value()) << "the page is idle before the keys";
  // Five presses for the five digits of "17420", so the typed text replaces the port instead of
  // extending it.
  for (int i = 0; i < 5; ++i) p.win.Key("Backspace");
  p.win.Type("8080");
  p.Frame();
  EXPECT_EQ(p.s().portDraft, "8080");
  ASSERT_TRUE(p.ui().NextFrameAt().has_value());
  p.Frame();
  EXPECT_NE(At(p.ui(), {"listen-port", "port-apply"}), nullptr);
}

TEST(AccountExternalAPIPage, AListenFailureShowsThePillAndTheConflictCallout) {
  TokenPage p(kOn, kToken1);
  p.Frames(2);
  // The service's report arrives in the configuration it returns.
  api::Json state = p.live().configState;
  state["config"]["external_api"]["listen_error"] = "address already in use";
  applyConfigState(p.live(), configViewOf(p.v()), state);
  p.Frames();
  std::string pill = TextsUnder(p.ui(), At(p.ui(), {"external-api", "status-pill"}));
  EXPECT_EQ(pill, "监听失败\n");
  std::string callout = TextsUnder(p.ui(), At(p.ui(), {"external-api-network", "port-conflict"}));
  EXPECT_NE(callout.find("无法监听 127.0.0.1:17420"), std::string::npos) << callout;
}

TEST(AccountExternalAPIPage, DocumentationFollowsTheLanguage) {
  struct Case {
    std::string language;
    bool english;
  } cases[] = {{"en", true}, {"en-GB", true}, {"e", false}, {"ja", false}, {"pt-BR", false},
               {"ru", false}, {"de", false}, {"zh-CN", false}};
  // English is chosen by the start of the language tag: "en-GB" counts, while "e" is too short.
  // Other languages, such as "ja" or "de", get the Chinese page. A bare view state is enough, no
  // window is needed.
  for (const auto& c : cases) {
    viewState v;
    v.language = c.language;
    std::string url = externalAPIDocsURL(v.context());
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with(c.english ? "/en/cli/external-clipboard-api" : "/zh/cli/external-clipboard-api"))
        << c.language << " " << url;
  }
}

}  // namespace
}  // namespace kivo::desktopui
