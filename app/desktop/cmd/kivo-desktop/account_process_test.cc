// The account pages as a user meets them: kivo-desktop on a set-up
// temporary profile under its own Xvfb with the kivod of this build, the
// test cloud on loopback as KIVO_CLOUD_URL, and an xdg-open of the test's
// own on PATH that plays the browser (it notes each address and follows
// the authorize page back to the sign-in's callback). The page is clicked
// through XTEST and read from the window's element dump.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/cloudauth/session_file.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/imagepreview/imagepreview.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;

class AccountProcess : public LauncherProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    fs::create_directories(bin_);
    // The browser: notes the address, then follows it (and the cloud's
    // redirect to the loopback callback) in the background, as a browser
    // returns to its opener at once; the page it ends on and that page's
    // status are kept. Addresses off the test cloud are only noted.
    std::ofstream(bin_ + "/xdg-open") << "#!/bin/sh\n"
                                      << "printf '%s\\n' \"$1\" >> '" << opened_ << "'\n"
                                      << "case \"$1\" in '" << cloud_.Origin() << "'/*) ;; *) exit 0 ;; esac\n"
                                      << "curl -s -L --max-time 30 -o '" << page_ << "' -w '%{http_code}' \"$1\" > '"
                                      << page_status_ << ".part' && mv '" << page_status_ << ".part' '"
                                      << page_status_ << "' &\n";
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
  }
  // The browser on the path, the test cloud; the service the helper
  // starts inherits these: nothing reaches the maker's servers.
  void MoreEnvironment(ChildSetup& env) const override {
    env.Unset("BROWSER");
    env.Set("KIVO_CLOUD_URL", cloud_.Origin());
    const char* path = std::getenv("PATH");
    env.Set("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    env.Set("KIVO_RELEASE_SERVER_URL", release_url_);
    env.Set("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json");
  }

  // Whether a pixel of the screen inside `e` has the colour `rgb`, each
  // channel within 24 of it.
  bool ScreenShows(const Element& e, uint32_t rgb) {
    if (x_ == nullptr || e.w < 1 || e.h < 1) return false;
    XImage* img = XGetImage(x_, DefaultRootWindow(x_), static_cast<int>(e.x), static_cast<int>(e.y),
                            static_cast<unsigned>(e.w), static_cast<unsigned>(e.h), AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    bool found = false;
    for (int y = 0; y < static_cast<int>(e.h) && !found; ++y) {
      for (int x = 0; x < static_cast<int>(e.w) && !found; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        auto near = [&](int shift) {
          const int a = static_cast<int>((p >> shift) & 0xff), b = static_cast<int>((rgb >> shift) & 0xff);
          return a - b <= 24 && b - a <= 24;
        };
        found = near(16) && near(8) && near(0);
      }
    }
    XDestroyImage(img);
    return found;
  }
  // The first laid-out element keyed `key` (inside the first one keyed
  // `outer` when given).
  std::optional<Element> Find(const std::vector<Element>& all, const std::string& key, const std::string& outer = "") {
    std::optional<Element> box;
    if (!outer.empty()) {
      for (const Element& e : all) {
        if (e.key == outer && e.w > 0 && e.h > 0) {
          box = e;
          break;
        }
      }
      if (!box) return std::nullopt;
    }
    for (const Element& e : all) {
      if (e.key != key || e.w <= 0 || e.h <= 0) continue;
      if (box && (e.x < box->x || e.y < box->y || e.x + e.w > box->x + box->w + 0.5f ||
                  e.y + e.h > box->y + box->h + 0.5f)) {
        continue;
      }
      return e;
    }
    return std::nullopt;
  }
  // The first laid-out element of `role` inside the first one keyed `outer`.
  std::optional<Element> FindRole(const std::vector<Element>& all, const std::string& role, const std::string& outer) {
    auto b = Find(all, outer);
    if (!b) return std::nullopt;
    for (const Element& e : all) {
      if (e.role == role && e.w > 0 && e.h > 0 && e.x >= b->x && e.y >= b->y && e.x + e.w <= b->x + b->w + 0.5f &&
          e.y + e.h <= b->y + b->h + 0.5f) {
        return e;
      }
    }
    return std::nullopt;
  }
  // Whether a text inside the first element keyed `outer` contains `text`.
  bool ShowsIn(const std::vector<Element>& all, const std::string& text, const std::string& outer) {
    auto b = Find(all, outer);
    if (!b) return false;
    return std::any_of(all.begin(), all.end(), [&](const Element& e) {
      return e.text.find(text) != std::string::npos && e.x >= b->x && e.y >= b->y && e.x < b->x + b->w &&
             e.y < b->y + b->h;
    });
  }
  // Whether any laid-out text contains `text` (a dialog draws on a layer of
  // its own, outside the element that keys it).
  bool Shows(const std::vector<Element>& all, const std::string& text) {
    return std::any_of(all.begin(), all.end(),
                       [&](const Element& e) { return e.w > 0 && e.text.find(text) != std::string::npos; });
  }
  std::string Describe() {
    std::string out;
    for (const Element& e : Dump()) {
      if (e.key.empty()) continue;
      out += e.key + (e.text.empty() ? "" : "'" + e.text + "'") + " ";
      if (out.size() > 6000) break;
    }
    return out;
  }
  // A click as a hand makes it: the pointer comes to rest over the
  // element before the button goes down and up.
  void Press(const Element& e) {
    const int x = static_cast<int>(e.x + e.w / 2), y = static_cast<int>(e.y + e.h / 2);
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XFlush(x_);
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XFlush(x_);
    std::this_thread::sleep_for(80ms);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
  }
  // Clicks the element keyed `key` (inside `outer`) once the window shows it.
  bool ClickWhenShown(const std::string& key, const std::string& outer = "") {
    std::optional<Element> e;
    if (!WaitUntil([&] { return (e = Find(Dump(), key, outer)).has_value(); }, 30s)) return false;
    Press(*e);
    return true;
  }
  // What xclip reads from the clipboard with `args`.
  std::string XClip(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-selection", "clipboard"};
    all.insert(all.end(), args.begin(), args.end());
    return RunChild(
               "/usr/bin/xclip", all, [&](ChildSetup& env) { env.Set("DISPLAY", display_); }, dir_.path() + "/xclip.out",
               "/dev/null")
        .out;
  }
  // Opens the cloud page from the activity rail; the section's row is
  // pressed again until the page shows (a press that lands while the
  // workspace is still being laid out is dropped).
  bool OpenCloudPage() {
    if (!ClickWhenShown("settings", "activity-rail")) return false;
    return WaitUntil(
        [&] {
          if (ShowsIn(Dump(), "Signed out", "cloud-pill")) return true;
          if (auto e = Find(Dump(), "cloud", "split-sidebar")) Press(*e);
          std::this_thread::sleep_for(700ms);
          return ShowsIn(Dump(), "Signed out", "cloud-pill");
        },
        30s);
  }
  bool SessionFile() { return fs::exists(fs::path(profile_) / kivo::cloudauth::kSessionFileName); }
  // Opens the external API's page from the activity rail (its row pressed
  // again until the page shows) and finds its switch in `on`.
  ::testing::AssertionResult OpenExternalApi(std::optional<Element>* on) {
    if (!ClickWhenShown("settings", "activity-rail")) {
      return ::testing::AssertionFailure() << "no settings on the activity rail: " << Describe();
    }
    if (!WaitUntil(
            [&] {
              if (Find(Dump(), "external-api-connect")) return true;
              if (auto e = Find(Dump(), "external-api", "split-sidebar")) Press(*e);
              std::this_thread::sleep_for(700ms);
              return Find(Dump(), "external-api-connect").has_value();
            },
            30s)) {
      return ::testing::AssertionFailure() << "the external API's page never showed: " << Describe();
    }
    if (!WaitUntil(
            [&] {
              std::this_thread::sleep_for(20ms);
              return (*on = FindRole(Dump(), "switch", "enabled")).has_value();
            },
            30s)) {
      return ::testing::AssertionFailure() << "the external API's page shows no switch: " << Describe();
    }
    return ::testing::AssertionSuccess();
  }
  // Opens the settings section `id` from the sidebar (the workspace first
  // when it is not open), pressing its row again until `shown` holds.
  bool OpenSection(const std::string& id, const std::function<bool(const std::vector<Element>&)>& shown) {
    if (!Find(Dump(), id, "split-sidebar") && !ClickWhenShown("settings", "activity-rail")) return false;
    return WaitUntil(
        [&] {
          if (shown(Dump())) return true;
          if (auto e = Find(Dump(), id, "split-sidebar")) Press(*e);
          std::this_thread::sleep_for(700ms);
          return shown(Dump());
        },
        30s);
  }
  // Signs in with the cloud page's button through the browser; true once
  // the page shows the account and the sign-in's relay credential is
  // stored.
  bool SignInFromThePage() {
    if (!ClickWhenShown("cloud-login-btn")) return false;
    if (!WaitUntil([&] { return ShowsIn(Dump(), "Signed in", "cloud-pill"); }, 60s)) return false;
    return WaitUntil(
        [&] {
          auto l = kivo::cloudauth::LoadSession(profile_);
          return l && l->exists && l->session.device_credential.has_value();
        },
        30s);
  }
  // The lines of a file (0 when it is missing).
  size_t Lines(const std::string& path) {
    const std::string text = Slurp(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  kivo::cloudauth::testcloud::FakeCloud cloud_;
  std::string bin_ = dir_.path() + "/bin";
  std::string opened_ = dir_.path() + "/opened.txt";
  std::string page_ = dir_.path() + "/page.html";
  std::string page_status_ = dir_.path() + "/page-status";
  // Where the programs look for releases (nothing answers by default).
  std::string release_url_ = "http://127.0.0.1:9";
};

// The query value of `key` in `url`, percent-decoded.
std::string QueryValue(const std::string& url, const std::string& key) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest = pair.size() == rest.size() ? std::string_view() : rest.substr(pair.size() + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != key) continue;
    auto v = kivo::encoding::PercentDecode(pair.substr(eq + 1), true);
    return v ? *v : std::string();
  }
  return {};
}

// The requests the cloud saw for `method` and `path` (query cut).
std::vector<kivo::relayclient::testrelay::Seen> Requested(const kivo::cloudauth::testcloud::FakeCloud& cloud,
                                                          const std::string& method, const std::string& path) {
  std::vector<kivo::relayclient::testrelay::Seen> out;
  for (const auto& s : cloud.Requests()) {
    if (s.method == method && s.target.substr(0, s.target.find('?')) == path) out.push_back(s);
  }
  return out;
}

// Signing in from the cloud page goes through the browser to the cloud's
// authorize page and back to the window's loopback callback; the code is
// exchanged once, with the verifier of the challenge the browser carried,
// and the browser is told it worked only then. The session is stored for
// every program of the profile (owner-only, the cloud's current tokens and
// the relay credential the sign-in provisioned) and the page shows the
// account. Signing out revokes that session at the cloud once, withdraws
// the credential and removes the file.
TEST_F(AccountProcess, SignInAndOutFromTheCloudPageThroughTheBrowser) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(OpenCloudPage()) << Describe();
  EXPECT_FALSE(SessionFile());
  EXPECT_FALSE(fs::exists(opened_)) << "nothing is opened before the button is pressed";
  ASSERT_TRUE(ClickWhenShown("cloud-login-btn")) << Describe();

  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        return ShowsIn(Dump(), "Signed in", "cloud-pill");
      },
      60s))
      << Describe() << "\nopened: " << Slurp(opened_) << "\npage: " << Slurp(page_);
  EXPECT_TRUE(ShowsIn(Dump(), "ana@example.com", "cloud-user")) << Describe();

  // The browser was sent once to the cloud's authorize page with an S256
  // challenge and a loopback callback, and came back to a page that says
  // the sign-in is done.
  const std::string opened = Slurp(opened_);
  ASSERT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << opened;
  const std::string url = opened.substr(0, opened.size() - 1);
  EXPECT_EQ(url.rfind(cloud_.Origin() + "/cli/authorize?", 0), 0u) << url;
  EXPECT_EQ(QueryValue(url, "code_challenge_method"), "S256") << url;
  const std::string redirect = QueryValue(url, "redirect_uri");
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_TRUE(redirect.ends_with("/cb")) << url;
  EXPECT_EQ(QueryValue(url, "state").size(), 32u) << url;
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(page_status_); }, 30s));
  EXPECT_EQ(Slurp(page_status_), "200");
  EXPECT_NE(Slurp(page_).find("<title>Signed in to Kivo Cloud</title>"), std::string::npos) << Slurp(page_);

  // One code exchange, whose verifier hashes to the challenge the browser
  // carried and which names the same callback.
  const auto exchanges = Requested(cloud_, "POST", "/api/auth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto exchange = nlohmann::json::parse(exchanges[0].body, nullptr, false);
  ASSERT_TRUE(exchange.is_object()) << exchanges[0].body;
  const std::string verifier = exchange.value("code_verifier", "");
  EXPECT_EQ(verifier.size(), 43u) << verifier;
  const auto digest = kivo::cryptoutil::Sha256(verifier);
  EXPECT_EQ(kivo::encoding::Base64UrlEncode(std::span<const uint8_t>(digest.data(), digest.size())),
            QueryValue(url, "code_challenge"));
  EXPECT_EQ(exchange.value("redirect_uri", ""), redirect);
  EXPECT_EQ(exchange.value("code", ""), "code-1");

  // The session on disk: only its owner may read it; it holds the tokens
  // the cloud holds valid now and the relay credential it issued.
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(profile_) / kivo::cloudauth::kSessionFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto l = kivo::cloudauth::LoadSession(profile_);
        return l && l->exists && l->session.device_credential.has_value();
      },
      30s));
  const kivo::cloudauth::Session stored = kivo::cloudauth::LoadSession(profile_)->session;
  const kivo::cloudauth::testcloud::State cloud = cloud_.Snapshot();
  EXPECT_EQ(stored.EffectiveState(), kivo::cloudauth::kStateActive);
  EXPECT_EQ(stored.cloud_url, cloud_.Origin());
  EXPECT_EQ(stored.user.email, "ana@example.com");
  EXPECT_EQ(stored.refresh_token, cloud.refresh_token);
  EXPECT_NE(std::find(cloud.access_tokens.begin(), cloud.access_tokens.end(), stored.access_token),
            cloud.access_tokens.end())
      << stored.access_token;
  EXPECT_EQ(stored.device_credential->credential, "kr_secret_" + std::to_string(cloud.credential_serial));
  EXPECT_EQ(Requested(cloud_, "POST", "/api/v1/device-credentials/relay").size(), 1u);
  // The window shows no secret of it.
  for (const Element& e : Dump()) {
    for (const std::string* t : {&e.text, &e.label, &e.value}) {
      EXPECT_EQ(t->find(stored.refresh_token), std::string::npos) << e.key;
      EXPECT_EQ(t->find(stored.access_token), std::string::npos) << e.key;
    }
  }
  // The usage of the month is asked once the page shows the account.
  EXPECT_TRUE(WaitUntil([&] { return cloud_.Count("/api/relay/v2/usage") >= 1; }, 30s));

  ASSERT_TRUE(ClickWhenShown("cloud-logout")) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        return !SessionFile() && ShowsIn(Dump(), "Signed out", "cloud-pill");
      },
      30s))
      << Describe();
  // The cloud was told once, with the refresh token that was stored, and
  // no longer accepts it; the relay credential is withdrawn too.
  const auto revokes = Requested(cloud_, "POST", "/api/auth/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(revokes[0].body, nullptr, false).value("refresh_token", ""), stored.refresh_token)
      << revokes[0].body;
  EXPECT_EQ(cloud_.Snapshot().refresh_token, "");
  EXPECT_EQ(Requested(cloud_, "DELETE", "/api/v1/device-credentials/relay").size(), 1u);
  EXPECT_FALSE(ShowsIn(Dump(), "ana@example.com", "cloud-account")) << Describe();
  // Nothing of the sign-in is left for another program to pick up.
  EXPECT_FALSE(SessionFile());
  EXPECT_FALSE(kivo::cloudauth::LoadSession(profile_)->exists);
  EXPECT_EQ(cloud_.Count("/api/auth/token"), 1);

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  // Nothing of the profile stays behind: the helper's service and the gui
  // end with the quit.
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// The external API's token copied from its page: it is on the clipboard
// with the password managers' mark, and the service, which records what
// is copied after it, never makes it a history item.
TEST_F(AccountProcess, TheCopiedAPITokenIsOnTheClipboardButNeverInHistory) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "no xclip on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  const std::string sock = fs::canonical(profile_).string() + "/kivo.sock";
  // The API switched on and its token copied.
  std::optional<Element> on;
  ASSERT_TRUE(OpenExternalApi(&on));
  Press(*on);
  // The token is read once the API is on; a service that holds none yet
  // gets one from the page's button.
  if (!WaitUntil(
          [&] {
            std::this_thread::sleep_for(20ms);
            return Find(Dump(), "copy-token").has_value();
          },
          10s)) {
    ASSERT_TRUE(ClickWhenShown("generate")) << Describe();
  }
  ASSERT_TRUE(ClickWhenShown("copy-token")) << Describe();

  kivo::api::Client client(sock);
  auto token = client.ExternalAPIToken(kivo::runtime::Context::Background());
  ASSERT_TRUE(token) << token.error().Text();
  ASSERT_FALSE(token->empty());
  std::string board;
  EXPECT_TRUE(WaitUntil(
      [&] {
        board = XClip({"-o"});
        return board == *token;
      },
      10s))
      << board;
  EXPECT_NE(XClip({"-t", "TARGETS", "-o"}).find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(XClip({"-t", "x-kde-passwordManagerHint", "-o"}), "secret");

  // What is copied next is recorded, so the service was watching when
  // the token came.
  const std::string plain = dir_.path() + "/plain.txt";
  std::ofstream(plain) << "copied after the token";
  const pid_t holder = StartChild(
      "/usr/bin/xclip", {"-selection", "clipboard", "-quiet", "-i", plain},
      [&](ChildSetup& env) { env.Set("DISPLAY", display_); }, "/dev/null", "/dev/null");
  started_.push_back(holder);
  // What each history item holds.
  std::vector<std::string> held;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(50ms);
        held.clear();
        const auto list = kivo::kivod::testing::Call(sock, "GET", "/v1/history").body;
        if (!list.is_object() || !list["items"].is_array()) return false;
        for (const auto& item : list["items"]) {
          const std::string path = "/v1/history/" + item.value("id", "") + "/content";
          held.push_back(kivo::kivod::testing::Call(sock, "GET", path).raw);
        }
        return std::any_of(held.begin(), held.end(),
                           [](const std::string& c) { return c.ends_with("\r\n\r\ncopied after the token"); });
      },
      30s))
      << held.size();
  for (const std::string& c : held) EXPECT_EQ(c.find(*token), std::string::npos) << c;

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) {
    if (pid != holder) {
      EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
    }
  }
  ::kill(holder, SIGTERM);
  EXPECT_EQ(WaitExit(holder), 128 + SIGTERM);
}

// The external API on a port another program holds: the page says the
// listener failed and names the address; moved to a free port from the
// page, the service listens there and answers only requests that carry
// the token.
TEST_F(AccountProcess, TheAPIOnATakenPortIsMovedToAFreeOneFromThePage) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  // The port the API listens on unless told otherwise, held by the test.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(17420);
  if (::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(taken, 4) != 0) {
    ::close(taken);
    GTEST_SKIP() << "port 17420 is in use on this machine";
  }
  // A port free now, for the move.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string free_port = std::to_string(ntohs(addr.sin_port));
  ::close(probe);

  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  std::optional<Element> on;
  ASSERT_TRUE(OpenExternalApi(&on));
  Press(*on);
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        const auto d = Dump();
        return ShowsIn(d, "Listen failed", "status-pill") && ShowsIn(d, "127.0.0.1:17420", "port-conflict");
      },
      30s))
      << Describe();

  // The port typed over and applied.
  auto input = Find(Dump(), "port-input");
  ASSERT_TRUE(input) << Describe();
  Press(*input);
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 8; ++i) {
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_End), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_End), False, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_BackSpace), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_BackSpace), False, CurrentTime);
  }
  XFlush(x_);
  Type(free_port);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        const auto d = Dump();
        return ShowsIn(d, free_port, "port-input") && Find(d, "port-apply");
      },
      10s))
      << Describe();
  ASSERT_TRUE(ClickWhenShown("port-apply")) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        const auto d = Dump();
        return ShowsIn(d, "Listening", "status-pill") && !Find(d, "port-conflict") &&
               ShowsIn(d, "http://127.0.0.1:" + free_port, "endpoint-chip");
      },
      30s))
      << Describe();

  // The service answers there, only with the token.
  auto token = kivo::api::Client(fs::canonical(profile_).string() + "/kivo.sock")
                   .ExternalAPIToken(kivo::runtime::Context::Background());
  ASSERT_TRUE(token) << token.error().Text();
  auto status = [&](const std::string& bearer) {
    std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
    if (!bearer.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + bearer});
    args.push_back("http://127.0.0.1:" + free_port + "/ext/v1/health");
    return RunChild("/usr/bin/curl", args, nullptr, dir_.path() + "/curl.out", "/dev/null").out;
  };
  EXPECT_EQ(status(*token), "200");
  EXPECT_EQ(status(""), "401");
  EXPECT_EQ(status(*token + "x"), "401");
  ::close(taken);

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// A sign-out the cloud does not take: the session is still removed here,
// and the page says the cloud was not told.
TEST_F(AccountProcess, ASignOutTheCloudRefusesStillSignsOutAndSaysSo) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(OpenCloudPage()) << Describe();
  ASSERT_TRUE(ClickWhenShown("cloud-login-btn")) << Describe();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        return ShowsIn(Dump(), "Signed in", "cloud-pill");
      },
      60s))
      << Describe();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto l = kivo::cloudauth::LoadSession(profile_);
        return l && l->exists && l->session.device_credential.has_value();
      },
      30s));
  const std::string refresh = kivo::cloudauth::LoadSession(profile_)->session.refresh_token;
  cloud_.With([](kivo::cloudauth::testcloud::State& st) { st.refuse["/api/auth/revoke"] = {503, "unavailable"}; });

  ASSERT_TRUE(ClickWhenShown("cloud-logout")) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        const auto d = Dump();
        return ShowsIn(d, "Signed out", "cloud-pill") &&
               ShowsIn(d, "Signed out on this computer, but the cloud could not be told", "cloud-notice");
      },
      30s))
      << Describe();
  EXPECT_FALSE(SessionFile());
  EXPECT_EQ(Requested(cloud_, "POST", "/api/auth/revoke").size(), 1u);
  EXPECT_EQ(cloud_.Snapshot().refresh_token, refresh) << "the cloud still holds the sign-in";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// A sign-in the cloud no longer honours, found by the page's usage fetch:
// revoked at the cloud, or an access token past its time whose refresh
// the cloud refuses. The session stays on disk, marked for every program
// of the profile; the page asks for a new sign-in (the relay service row
// too) and keeps the last usage, dimmed and without its manage button.
// Signing in again from that row goes through the browser once more and
// restores the account.
TEST_F(AccountProcess, ASignInTheCloudNoLongerHonoursAsksForANewOneThatRestoresIt) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(OpenCloudPage()) << Describe();
  ASSERT_TRUE(SignInFromThePage()) << Describe();
  ASSERT_TRUE(WaitUntil([&] { return Find(Dump(), "meter", "cloud-quota-meter").has_value(); }, 30s)) << Describe();

  struct Loss {
    const char* what;
    std::function<void()> lose;
  } losses[] = {
      {"revoked at the cloud",
       [&] {
         cloud_.With([](kivo::cloudauth::testcloud::State& st) {
           st.refresh_token.clear();
           st.access_tokens.clear();
         });
       }},
      {"expired, its refresh refused",
       [&] {
         cloud_.With([](kivo::cloudauth::testcloud::State& st) {
           st.access_tokens.clear();
           st.refuse["/api/auth/refresh"] = {401, "invalid_grant"};
         });
         // Another program of the profile finds the token past its time.
         auto l = kivo::cloudauth::LoadSession(profile_);
         ASSERT_TRUE(l && l->exists);
         kivo::cloudauth::Session s = l->session;
         s.access_expires_at_ms = NowMs() - 60'000;
         ASSERT_TRUE(kivo::cloudauth::SaveSession(profile_, s));
       }},
  };
  size_t exchanges = 1;
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.what);
    loss.lose();
    ASSERT_TRUE(ClickWhenShown("cloud-refresh-usage")) << Describe();
    std::vector<Element> d;
    ASSERT_TRUE(WaitUntil(
        [&] {
          d = Dump();
          return ShowsIn(d, "Sign in again", "cloud-pill") && Find(d, "cloud-reauth-btn").has_value();
        },
        30s))
        << Describe();
    EXPECT_TRUE(ShowsIn(d, "ana@example.com", "cloud-reauth")) << Describe();
    EXPECT_TRUE(
        ShowsIn(d, "Your sign-in has expired. Sign in again to restore the official services.", "cloud-reauth"));
    EXPECT_TRUE(ShowsIn(d, "Sign in again", "cloud-svc-relay-pill")) << Describe();
    EXPECT_TRUE(Find(d, "meter", "cloud-quota-meter").has_value()) << "the last usage stays";
    EXPECT_FALSE(Find(d, "manage", "cloud-quota-meter").has_value());
    EXPECT_FALSE(Find(d, "cloud-logout").has_value());
    auto marked = kivo::cloudauth::LoadSession(profile_);
    ASSERT_TRUE(marked && marked->exists);
    EXPECT_EQ(marked->session.EffectiveState(), kivo::cloudauth::kStateReauthRequired);
    EXPECT_EQ(marked->session.user.email, "ana@example.com");

    const size_t opened = Lines(opened_);
    cloud_.With([](kivo::cloudauth::testcloud::State& st) { st.refuse.erase("/api/auth/refresh"); });
    ASSERT_TRUE(ClickWhenShown("cloud-reauth-btn")) << Describe();
    EXPECT_TRUE(WaitUntil(
        [&] {
          d = Dump();
          return ShowsIn(d, "Signed in", "cloud-pill") && Find(d, "cloud-logout").has_value();
        },
        60s))
        << Describe();
    EXPECT_EQ(Lines(opened_), opened + 1) << Slurp(opened_);
    EXPECT_EQ(Requested(cloud_, "POST", "/api/auth/token").size(), ++exchanges);
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto l = kivo::cloudauth::LoadSession(profile_);
          return l && l->exists && l->session.EffectiveState() == kivo::cloudauth::kStateActive &&
                 l->session.refresh_token == cloud_.Snapshot().refresh_token;
        },
        30s));
    // The new sign-in's usage, which the next loss keeps.
    ASSERT_TRUE(WaitUntil([&] { return Find(Dump(), "meter", "cloud-quota-meter").has_value(); }, 30s)) << Describe();
  }

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// The month's relay usage as the cloud reports it. Near the quota the
// cloud page warns and the sync page's quota row says "High"; past it the
// page says the quota is used up and offers the own relay, and the sync
// page says "Exhausted". A cloud that stops answering leaves the last
// figures with a notice and is not asked in a loop; the notice's retry
// takes the figures once it answers again, and then the page rests.
TEST_F(AccountProcess, RelayUsageNearAndPastTheQuotaAndACloudThatStopsAnswering) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  constexpr int64_t kQuota = 10'737'418'240;  // 10 GiB
  auto usage = [&](int64_t used) {
    cloud_.With([&](kivo::cloudauth::testcloud::State& st) {
      st.usage_json = nlohmann::json{{"tier", "pro"},
                                     {"quota_bytes", kQuota},
                                     {"used_bytes", used},
                                     {"remaining_bytes", std::max<int64_t>(0, kQuota - used)},
                                     {"period_start", "2026-12-01T00:00:00Z"},
                                     {"period_end", "2027-01-01T00:00:00Z"}}
                          .dump();
    });
  };
  usage(kQuota / 20 * 17);  // 85 % exactly
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(OpenCloudPage()) << Describe();
  ASSERT_TRUE(SignInFromThePage()) << Describe();
  std::vector<Element> d;
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return ShowsIn(d, "This month's quota is almost used up (85% used).", "warn-bar") &&
               ShowsIn(d, "Almost used up", "cloud-svc-relay-pill");
      },
      30s))
      << Describe();
  EXPECT_TRUE(ShowsIn(d, "(85%)", "cap")) << Describe();
  EXPECT_TRUE(ShowsIn(d, "Pro", "cloud-tier-pill")) << Describe();
  EXPECT_FALSE(Find(d, "exhausted-bar").has_value());
  ASSERT_TRUE(OpenSection("sync", [&](const std::vector<Element>& all) {
    return ShowsIn(all, "High", "relay-quota-pill");
  })) << Describe();

  // Past the quota.
  usage(kQuota + 1000);
  ASSERT_TRUE(OpenSection("cloud", [&](const std::vector<Element>& all) {
    return Find(all, "cloud-quota-meter").has_value();
  }));
  ASSERT_TRUE(ClickWhenShown("cloud-refresh-usage")) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return ShowsIn(d, "This month's hybrid relay quota is used up.", "exhausted-bar") &&
               ShowsIn(d, "Quota used up", "cloud-svc-relay-pill") && !Find(d, "warn-bar");
      },
      30s))
      << Describe();
  EXPECT_TRUE(ShowsIn(d, "(100%)", "cap")) << Describe();
  // "Use own relay" only opens the sync page: the configuration stays.
  const std::string config = Slurp(profile_ + "/config.toml");
  WindowHand hand(x_, dump_ + ".gui-1");
  ASSERT_TRUE(hand.ClickWhenShown("switch-self", "exhausted-bar"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return ShowsIn(d, "Exhausted", "relay-quota-pill") &&
               ShowsIn(d, "Monthly quota exhausted. Direct P2P sync is unaffected.", "relay-quota-summary");
      },
      30s))
      << Describe();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Slurp(profile_ + "/config.toml"), config);

  // A cloud that stops answering.
  ASSERT_TRUE(OpenSection("cloud", [&](const std::vector<Element>& all) {
    return Find(all, "cloud-quota-meter").has_value();
  }));
  cloud_.With([](kivo::cloudauth::testcloud::State& st) { st.refuse["/api/relay/v2/usage"] = {503, "unavailable"}; });
  ASSERT_TRUE(ClickWhenShown("cloud-refresh-usage")) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return ShowsIn(d, "Cannot reach the cloud; showing the last cached usage.", "err-bar") &&
               !Find(d, "exhausted-bar") && Find(d, "meter", "cloud-quota-meter");
      },
      30s))
      << Describe();
  int before = cloud_.Count("/api/relay/v2/usage");
  std::this_thread::sleep_for(7s);
  EXPECT_LE(cloud_.Count("/api/relay/v2/usage") - before, 3) << "never asked more than once in 3 s";
  EXPECT_TRUE(ShowsIn(Dump(), "Cannot reach the cloud; showing the last cached usage.", "err-bar"));
  // Answering again: the bar's retry takes the figures, and then the page
  // rests until the snapshot is 30 s old.
  cloud_.With([](kivo::cloudauth::testcloud::State& st) { st.refuse.erase("/api/relay/v2/usage"); });
  ASSERT_TRUE(ClickWhenShown("retry", "err-bar")) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return !Find(d, "err-bar") && Find(d, "exhausted-bar");
      },
      10s))
      << Describe();
  before = cloud_.Count("/api/relay/v2/usage");
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(cloud_.Count("/api/relay/v2/usage") - before, 0);

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

// A PNG of `size` bytes: a small picture padded with a private chunk that
// decoders skip.
std::string PaddedPng(size_t size) {
  kivo::imagepreview::Image img;
  img.width = img.height = 48;
  img.rgba.assign(48 * 48 * 4, 0xC0);
  std::string png = *kivo::imagepreview::EncodePng(img);
  const size_t room = size - png.size() - 12;
  std::string chunk;
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  be32(static_cast<uint32_t>(room));
  const std::string typed = "prVt" + std::string(room, 'p');
  chunk += typed;
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : typed) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  be32(crc ^ 0xFFFFFFFFu);
  png.insert(png.size() - 12, chunk);  // before IEND
  return png;
}

// The sponsors feed from an endpoint of the test (KIVO_SPONSORS_API_URL
// on loopback) held to its limits: up to five redirects and 1 MiB are
// taken, and of 70 entries the first 64 show, an avatar of exactly 2 MiB
// as a picture and one a byte larger as initials; a sixth redirect or a
// feed one byte over 1 MiB leaves the About page without a sponsors
// section.
TEST_F(AccountProcess, TheSponsorFeedIsHeldToItsRedirectSizeAndEntryLimits) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  const std::string origin = cloud_.Origin();
  // A feed of `n` entries padded to `size` bytes.
  auto feed = [&](int n, size_t size) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
      nlohmann::json s{{"id", "s" + std::to_string(i)}, {"name", "Sponsor " + std::to_string(i)}};
      if (i == 0) s["avatar"] = origin + "/sponsors/avatar/exact.png";
      if (i == 1) s["avatar"] = origin + "/sponsors/avatar/over.png";
      items.push_back(std::move(s));
    }
    nlohmann::json doc{{"items", items}, {"count", n}, {"pad", ""}};
    const size_t bare = doc.dump().size();
    doc["pad"] = std::string(size - bare, 'x');
    return doc.dump();
  };
  const std::string exact = PaddedPng(2 * 1024 * 1024), over = PaddedPng(2 * 1024 * 1024 + 1);
  std::string body;
  using kivo::relayclient::testrelay::Reply;
  cloud_.SetInject([&](const kivo::relayclient::testrelay::Seen& s) -> std::optional<Reply> {
    const std::string path = s.target.substr(0, s.target.find('?'));
    Reply r;
    r.status = 200;
    if (path.rfind("/sponsors/hop/", 0) == 0) {
      const int left = std::stoi(path.substr(std::strlen("/sponsors/hop/")));
      if (left == 0) {
        r.headers = {{"Content-Type", "application/json"}};
        r.body = body;
      } else {
        r.status = 302;
        r.headers = {{"Location", origin + "/sponsors/hop/" + std::to_string(left - 1)}};
      }
      return r;
    }
    if (path == "/sponsors/avatar/exact.png" || path == "/sponsors/avatar/over.png") {
      r.headers = {{"Content-Type", "image/png"}};
      r.body = path.ends_with("exact.png") ? exact : over;
      return r;
    }
    return std::nullopt;
  });
  struct Row {
    const char* what;
    int hops;
    std::string feed;
    bool shown;
  } rows[] = {
      {"five redirects to exactly 1 MiB", 5, feed(70, 1024 * 1024), true},
      {"a sixth redirect", 6, feed(3, 4096), false},
      {"a byte over 1 MiB", 0, feed(3, 1024 * 1024 + 1), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    body = row.feed;
    cloud_.ClearRequests();
    fs::remove(dump_ + ".gui-1");
    env_ = {{"KIVO_SPONSORS_API_URL", origin + "/sponsors/hop/" + std::to_string(row.hops)}};
    ASSERT_EQ(Run({}), 0);
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(OpenSection("about", [&](const std::vector<Element>& d) { return Find(d, "about-radar").has_value(); }))
        << Describe();
    // Every hop of the chain the client took was asked once.
    const int asked = std::min(row.hops, 5) + 1;
    EXPECT_TRUE(WaitUntil(
        [&] {
          int n = 0;
          for (const auto& s : cloud_.Requests()) n += s.target.rfind("/sponsors/hop/", 0) == 0;
          return n >= asked;
        },
        30s));
    std::vector<Element> d;
    if (row.shown) {
      auto chips = [&] {
        std::set<std::string> keys;
        for (const Element& e : d) {
          if (e.key.rfind("sp-", 0) == 0 && e.w > 0) keys.insert(e.key);
        }
        return keys.size();
      };
      EXPECT_TRUE(WaitUntil(
          [&] {
            d = Dump();
            return chips() == 64 && Find(d, "img-wrap", "sp-s0").has_value();
          },
          30s))
          << chips() << " " << Describe();
      EXPECT_TRUE(ShowsIn(d, "64 supporters", "count")) << Describe();
      EXPECT_FALSE(Find(d, "sp-s64").has_value());
      EXPECT_FALSE(Find(d, "img-wrap", "sp-s1").has_value());
      EXPECT_TRUE(ShowsIn(d, "S1", "sp-s1")) << "initials in place of the refused avatar";
      EXPECT_EQ(cloud_.Count("/sponsors/avatar/exact.png"), 1);
      EXPECT_EQ(cloud_.Count("/sponsors/avatar/over.png"), 1);
    } else {
      EXPECT_TRUE(WaitUntil(
          [&] {
            d = Dump();
            return Find(d, "about-footer").has_value() && !Find(d, "sponsors").has_value();
          },
          30s))
          << Describe();
      // Loaded once: nothing asked again.
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(Find(Dump(), "sponsors").has_value());
    }
    // The end of the chain is reached only within five redirects.
    EXPECT_EQ(cloud_.Count("/sponsors/hop/0"), row.hops > 5 ? 0 : 1);
    EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
    for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
    started_.clear();
  }
}

// The About page of an installation a package manager owns (told by the
// environment the package runs in): the update card names the owner, the
// update switches are off and locked with a note saying who updates it,
// and "Check for updates" asks no release server but shows how to upgrade
// through the owner (its command copied for the terminal where it has
// one).
TEST_F(AccountProcess, AboutUnderAPackageOwnerShowsHowToUpgradeAndAsksNoReleaseServer) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  const bool clipboard = ::access("/usr/bin/xclip", X_OK) == 0;
  struct Row {
    std::string var, value, owner, title, command;
  } rows[] = {
      {"FLATPAK_ID", "org.example.Kivo", "Flatpak", "Upgrade through your package manager", "flatpak update"},
      {"APPIMAGE", dir_.path() + "/Kivo.AppImage", "AppImage", "Download the new AppImage", ""},
  };
  release_url_ = cloud_.Origin() + "/releases";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.owner);
    cloud_.ClearRequests();
    fs::remove(dump_ + ".gui-1");
    env_ = {{row.var, row.value}};
    ASSERT_EQ(Run({}), 0);
    ASSERT_TRUE(Ready());
    std::vector<Element> d;
    ASSERT_TRUE(OpenSection("about", [&](const std::vector<Element>& all) {
      return ShowsIn(all, "Updates managed by a package manager", "about-radar");
    })) << Describe();
    d = Dump();
    EXPECT_TRUE(ShowsIn(d, row.owner, "meta")) << Describe();
    // The identity card shows the program's own picture: the green of the
    // cat's eyes is on screen inside the icon's frame.
    auto icon = Find(d, "app-icon", "about-hero");
    ASSERT_TRUE(icon) << Describe();
    EXPECT_TRUE(ScreenShows(*icon, 0x5BD16B)) << "the program's picture in the About page";
    EXPECT_TRUE(ShowsIn(
        d, "Updates of this installation are managed by " + row.owner + "; in-app automatic updates are off.",
        "external-owner"))
        << Describe();
    for (const char* sw : {"auto-check", "auto-download"}) {
      auto s = FindRole(d, "switch", sw);
      ASSERT_TRUE(s) << sw << Describe();
      EXPECT_TRUE(s->disabled) << sw;
      EXPECT_FALSE(s->checked) << sw;
    }

    ASSERT_TRUE(ClickWhenShown("check-update", "about-radar")) << Describe();
    ASSERT_TRUE(WaitUntil(
        [&] {
          d = Dump();
          return Shows(d, row.title);
        },
        30s))
        << Describe();
    EXPECT_EQ(Shows(d, "You installed Kivo through Flatpak"), row.owner == "Flatpak");
    if (row.command.empty()) {
      EXPECT_FALSE(Find(d, "cmd-box").has_value());
    } else {
      EXPECT_TRUE(ShowsIn(d, row.command, "cmd")) << Describe();
      ASSERT_TRUE(ClickWhenShown("copy-cmd")) << Describe();
      EXPECT_TRUE(WaitUntil([&] { return ShowsIn(Dump(), "Copied", "copy-cmd"); }, 10s)) << Describe();
      if (clipboard) {
        EXPECT_TRUE(WaitUntil([&] { return XClip({"-o"}) == row.command; }, 10s));
      }
    }
    ASSERT_TRUE(ClickWhenShown("confirm")) << Describe();
    EXPECT_TRUE(WaitUntil([&] { return !Shows(Dump(), row.title); }, 10s))
        << Describe();
    // No release server was asked, and no browser opened.
    for (const auto& s : cloud_.Requests()) EXPECT_NE(s.target.rfind("/releases", 0), 0u) << s.target;
    EXPECT_FALSE(fs::exists(opened_)) << Slurp(opened_);

    EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
    for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
    started_.clear();
  }
}

// The external API opened to the LAN on a network of the test's own (a
// network namespace whose one link holds 10.77.0.5): the page gives that
// address as the example to reach it by, and the service answers there
// with the token and only with it.
TEST_F(AccountProcess, TheAPIOnTheLANGivesItsAddressAndAnswersThere) {
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0 || ::unshare(CLONE_NEWNET) != 0) {
    if (home >= 0) ::close(home);
    GTEST_SKIP() << "network namespaces are not allowed here";
  }
  // Back home when the test ends, however it ends.
  struct Home {
    int fd;
    ~Home() {
      EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
    }
  } back{home};
  if (std::system("ip link set lo up && ip link add lan0 type veth peer name lan1 && "
                  "ip addr add 10.77.0.5/24 dev lan0 && ip link set lan0 up && ip link set lan1 up") != 0) {
    GTEST_SKIP() << "no link with an address in the namespace";
  }
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(OpenSection("external-api", [&](const std::vector<Element>& d) {
    return Find(d, "external-api-connect").has_value();
  })) << Describe();
  std::optional<Element> on;
  ASSERT_TRUE(WaitUntil([&] { return (on = FindRole(Dump(), "switch", "enabled")).has_value(); }, 30s)) << Describe();
  Press(*on);
  ASSERT_TRUE(WaitUntil([&] { return Find(Dump(), "bind-seg").has_value(); }, 30s)) << Describe();
  // The scope's LAN choice.
  std::optional<Element> lan;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto d = Dump();
        auto seg = Find(d, "bind-seg");
        if (!seg) return false;
        for (const Element& e : d) {
          if (e.text == "LAN (0.0.0.0)" && e.x >= seg->x && e.y >= seg->y && e.x < seg->x + seg->w) {
            lan = e;
            return true;
          }
        }
        return false;
      },
      30s))
      << Describe();
  Press(*lan);
  std::vector<Element> d;
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return ShowsIn(d, "LAN example: http://10.77.0.5:17420", "address") && Find(d, "lan-pill").has_value() &&
               ShowsIn(d, "Listening", "status-pill");
      },
      30s))
      << Describe();
  EXPECT_TRUE(ShowsIn(d, "http://0.0.0.0:17420", "endpoint-chip")) << Describe();
  EXPECT_TRUE(Find(d, "lan-warning").has_value());

  auto token = kivo::api::Client(fs::canonical(profile_).string() + "/kivo.sock")
                   .ExternalAPIToken(kivo::runtime::Context::Background());
  ASSERT_TRUE(token) << token.error().Text();
  auto status = [&](const std::string& bearer) {
    std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
    if (!bearer.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + bearer});
    args.push_back("http://10.77.0.5:17420/ext/v1/health");
    return RunChild("/usr/bin/curl", args, nullptr, dir_.path() + "/curl.out", "/dev/null").out;
  };
  EXPECT_EQ(status(*token), "200");
  EXPECT_EQ(status(""), "401");

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  for (pid_t pid : started_) EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20s)) << pid;
}

}  // namespace
