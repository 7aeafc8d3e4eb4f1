/*
 * Checks the About page from its plain text rules up to the drawn page. The first tests call the
 * version, channel, owner and update-status functions directly, and one walks an update check from
 * its trigger to its completion on a bare view state. The page tests then draw frames through the
 * About fixture, replace the hooks in `about` with lambdas, and read the resulting elements,
 * toasts and config file. The sponsor tests fetch from a loopback server running on its own
 * thread, and decode pictures built in memory down to single pixels. Page loads finish between
 * frames, so those tests keep drawing until the state shows the result.
 */
#include "app/desktop/internal/desktopui/settings/settings_about.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <cairo.h>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/image.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "internal/encoding/encoding.h"
#include "internal/imagepreview/imagepreview.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::WithRole;

// Looks below the "updates" section for the row and then for the element with the switch role
// inside it. The result points into the Ui's element list, so tests fetch it again after drawing
// another frame.
const ui::Element* SwitchOf(const ui::Ui& ui, std::string_view row) {
  return WithRole(ui, At(ui, {"updates", row}), "switch");
}

// Matches the whole text exactly. The loop does not stop at a hit, so with several equal texts the
// last element wins; without a match the result is null.
const ui::Element* ByText(const ui::Ui& ui, std::string_view text) {
  const ui::Element* found = nullptr;
  for (const ui::Element& e : ui.elements()) {
    if (e.text == text) found = &e;
  }
  return found;
}

// A missing element reads as "", the same as an element without text. Expecting a non-empty text
// therefore also proves that the element exists.
std::string TextOf(const ui::Ui& ui, std::initializer_list<std::string_view> keys) {
  const ui::Element* e = At(ui, keys);
  return e ? e->text : "";
}

// Channels run from 0 to 255. Since the colours are premultiplied, a pixel nothing was drawn on is
// zero in all four, which the refused SVG pictures below rely on.
struct Rgba {
  int r, g, b, a;
};

// One pixel of a decoded avatar (premultiplied, as drawn).
Rgba PixelOf(ui::Bitmap& bitmap, int x, int y) {
  // The bitmap hands out an untyped handle, so it is cast back to a cairo surface. Cairo requires
  // the flush before its pixel memory is read directly; without it, pending drawing could be
  // missing from the bytes.
  auto* s = static_cast<cairo_surface_t*>(bitmap.surface().get());
  cairo_surface_flush(s);
  uint32_t p;
  // Rows are stepped by the stride, which may be larger than width * 4. Copying the four bytes
  // into an integer avoids reading the buffer through a pointer of another type.
  std::memcpy(&p, cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4, 4);
  // Alpha sits in the top byte, then red, green and blue: 0xff0000ff is opaque blue, giving r 0, g
  // 0, b 255, a 255. The last shift needs no mask because the word is unsigned and 32 bits wide.
  return {static_cast<int>(p >> 16 & 0xff), static_cast<int>(p >> 8 & 0xff), static_cast<int>(p & 0xff),
          static_cast<int>(p >> 24)};
}

TEST(AccountAboutVersion, DisplayDiagnosticAndChannel) {
  struct Display {
    std::string version, build, want;
  } displays[] = {
      {"2.4.0", "6", "2.4.0 (6)"},           {"2.4.0", "0", "2.4.0"}, {"2.4.0", "", "2.4.0"}, {"dev", "6", "dev"},
      {"2.4.0 (beta)", "6", "2.4.0 (beta)"}, {"", "6", "..."},
  };
  // The build number is appended only when it says something: "0" and "" are dropped, "dev" stays
  // bare, and a version that already carries a bracket gets no second one. An empty version shows
  // "..." whatever the build number is.
  for (const auto& d : displays) EXPECT_EQ(aboutDisplayVersionOf(d.version, d.build), d.want) << d.version;

  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  // A long commit id is cut to its first seven characters. "unknown" and blanks leave the bracket
  // out altogether, and an id shorter than seven, such as "abc", is shown whole.
  EXPECT_EQ(aboutDiagnosticVersionOf("2.4.0 (6)", sha), "Kivo 2.4.0 (6) · linux/amd64 (0123456)");
  EXPECT_EQ(aboutDiagnosticVersionOf("2.4.0 (6)", "unknown"), "Kivo 2.4.0 (6) · linux/amd64");
  EXPECT_EQ(aboutDiagnosticVersionOf("2.4.0 (6)", "  "), "Kivo 2.4.0 (6) · linux/amd64");
  EXPECT_EQ(aboutDiagnosticVersionOf("2.4.0", "abc"), "Kivo 2.4.0 · linux/amd64 (abc)");

  struct Channel {
    std::string version, configured, want;
  } channels[] = {
      {"2.5.0-Alpha.1", "stable", "alpha"},
      {"2.5.0-rc.1", "alpha", "rc"},
      {"2.5.0-beta", "", "beta"},
      {"dev", "alpha", "alpha"},
      {"dev", "stable", "dev"},
      {"2.4.0", "alpha", "alpha"},
      {"2.4.0", "beta", "stable"},
  };
  // A pre-release tag in the version decides first, in any letter case, so "2.5.0-rc.1" is rc even
  // when alpha is configured. Without a tag, a configured alpha is taken over; otherwise "dev"
  // stays dev and a plain version counts as stable, even with beta configured.
  for (const auto& c : channels) EXPECT_EQ(parseAboutChannel(c.version, c.configured), c.want) << c.version;

  // The build's own number, as the version commands print it.
  viewState v;
  // Empty fields in the state fall back to the program's own values. Set fields replace them, and
  // blanks around the version are trimmed, so " 3.0.0 " with build "12" displays as "3.0.0 (12)".
  EXPECT_EQ(aboutVersionParts(v.about).second, releaseinfo::Current().build_number);
  v.about.version = " 3.0.0 ";
  v.about.buildNumber = "12";
  EXPECT_EQ(aboutDisplayVersion(v.about), "3.0.0 (12)");
}

TEST(AccountAboutVersion, OwnersAndManualUpdateTexts) {
  struct Case {
    std::string owner, title, command;
  } cases[] = {
      {"Homebrew", "请通过系统包管理器升级", "brew upgrade --cask kivoria"},
      {"homebrew", "请通过系统包管理器升级", ""},  // owners compare exactly
      {"Snap", "请通过系统包管理器升级", "sudo snap refresh kivoria"},
      {"Flatpak", "请通过系统包管理器升级", "flatpak update"},
      {"AppImage", "请下载新的 AppImage", ""},
      {"portable archive", "请下载新的便携版", ""},
      {"system package manager", "请通过系统包管理器升级", ""},
      {"direct", "请通过系统包管理器升级", ""},
  };
  // An owner without an entry of its own still gets the general package-manager title, but with an
  // empty command. That covers "homebrew" in lower case and also "direct".
  for (const auto& c : cases) {
    const manualUpdateText d = manualUpdateDetails(c.owner);
    EXPECT_EQ(d.title, c.title) << c.owner;
    EXPECT_EQ(d.command, c.command) << c.owner;
  }
  EXPECT_EQ(manualUpdateDetails("Snap").body, "你当前通过 Snap 安装了 Kivo，请在终端执行以下命令升级：");
  // Only descriptive owner names are translated for display; a product name such as Snap passes
  // through unchanged.
  EXPECT_EQ(ownerDisplayName("portable archive"), "便携版");
  EXPECT_EQ(ownerDisplayName("system package manager"), "系统包管理器");
  EXPECT_EQ(ownerDisplayName("Snap"), "Snap");
}

TEST(AccountAboutUpdates, RadarStates) {
  // A default frame context gives the Chinese texts expected here, whereas the page tests below
  // draw a window with English ones.
  const frameContext v;
  struct Case {
    UpdateStatus status;
    bool managed;
    std::string icon, title;
    bool blue;
  } cases[] = {
      {{.Supported = true, .Owner = "direct", .AvailableVersion = " 2.5.0"}, false, "update", "发现新版本 2.5.0", true},
      // A found update wins over an outside owner.
      {{.Owner = "Snap", .AvailableVersion = "2.5.0"}, true, "update", "发现新版本 2.5.0", true},
      {{.Owner = "portable archive"}, true, "package", "便携版", false},
      {{.Supported = true, .Owner = "direct"}, false, "check", "已是最新", false},
      // Its own updater cannot update it and never checked: not "up to date".
      {{.Supported = false, .Owner = "direct"}, false, "info", "当前开发构建未启用应用内更新。", false},
  };
  // The cases fix the order of precedence: a found version first, then an outside owner, then "up
  // to date" for a supported updater, and the information text for the rest. The blank in " 2.5.0"
  // must not reach the title.
  for (const auto& c : cases) {
    const radarLook l = aboutRadarLook(v, c.status, c.managed);
    EXPECT_EQ(l.icon, c.icon) << c.title;
    EXPECT_EQ(l.title, c.title);
    EXPECT_EQ(l.blue, c.blue) << c.title;
  }
  EXPECT_EQ(aboutRadarLook(v, {.Owner = "portable archive"}, true).subtitle, "由包管理器托管更新");
}

TEST(AccountAboutUpdates, ChecksStartAndEndAsTheOwnerDecides) {
  testing::MutationWindow m;
  viewState& v = m.view();
  int checks = 0;
  v.about.updateCheck = [&] { ++checks; };

  // A completion nobody waits for changes nothing.
  CompleteUpdateCheck(v, "Snap", false, Fail(Error::New("boom")));
  EXPECT_FALSE(v.about.manualUpdateOpen);
  EXPECT_EQ(m.Toast("about-update"), nullptr);

  // Managed: the dialog, no check.
  v.about.copiedCommand = true;
  // The copied mark is set beforehand to show that opening the dialog resets it; otherwise a
  // reopened dialog would still claim that the command had been copied.
  triggerAboutUpdateCheck(v, {.Owner = "Snap"}, true);
  EXPECT_TRUE(v.about.manualUpdateOpen);
  EXPECT_FALSE(v.about.copiedCommand);
  EXPECT_EQ(checks, 0);
  v.about.manualUpdateOpen = false;

  // Direct without in-app updates: the notice, no check.
  triggerAboutUpdateCheck(v, {.Supported = false, .Owner = "direct"}, false);
  EXPECT_EQ(checks, 0);
  // The refusal is kept in the state and also raised as a toast, so both are checked.
  EXPECT_EQ(v.about.updateNotice, "当前开发构建未启用应用内更新。");
  EXPECT_NE(m.Toast("about-update"), nullptr);

  // A known, supported owner: a check without a pending state.
  triggerAboutUpdateCheck(v, {.Supported = true, .Owner = "direct"}, false);
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(v.about.updateChecking);
  // The notice left by the refused attempt above is cleared when a new check starts, so an old
  // failure does not stand beside a running check.
  EXPECT_TRUE(v.about.updateNotice.empty());

  // An owner not decided yet: pending even when not supported, and the
  // completion decides.
  struct Case {
    std::string owner;
    bool supported;
    bool failed;
    std::string notice;
    bool dialog;
  } ends[] = {
      {"", true, false, "无法完成更新。请重试。", false},
      {"direct", true, true, "无法完成更新。请重试。", false},
      {"direct", false, false, "当前开发构建未启用应用内更新。", false},
      {"direct", true, false, "", false},
      {"Flatpak", false, false, "", true},
  };
  for (const auto& c : ends) {
    // The flag is lowered before each round, so that a dialog opened by one case cannot be taken
    // for the result of the next.
    v.about.manualUpdateOpen = false;
    // The empty owner puts the state into pending, which the completion needs in order to act at
    // all. The owner and support passed to the completion then replace what was unknown here.
    triggerAboutUpdateCheck(v, {.Supported = false, .Owner = ""}, false);
    ASSERT_TRUE(v.about.updateChecking) << c.owner;
    // An owner still empty at the end counts as a failure even when the result itself is a
    // success. A failed check beats support, an unsupported direct install gets the
    // development-build notice, and an outside owner gets the dialog without a notice. The
    // explicit Status gives both branches of the conditional one type.
    CompleteUpdateCheck(v, c.owner, c.supported, c.failed ? Status(Fail(Error::New("helper gone"))) : Status{});
    EXPECT_FALSE(v.about.updateChecking);
    EXPECT_EQ(v.about.updateNotice, c.notice) << c.owner;
    EXPECT_EQ(v.about.manualUpdateOpen, c.dialog) << c.owner;
  }
}

// Opens a settings window on the About page with a sponsors hook that returns an empty list, so
// the page's own loading stays local. A test that wants sponsors must put its hook in place before
// the first frame, because drawing the page starts the load.
struct About : testing::SettingsWindow {
  explicit About(std::string_view text = testing::kConfigText) : SettingsWindow(text, "about", 1280, 2400) {
    v().about.fetchSponsors = [](const runtime::Context&) -> Result<std::vector<Sponsor>> {
      return std::vector<Sponsor>{};
    };
  }
 protected:
  // Draws the page's dialogs on top of it. Without this, raising a dialog flag would change the
  // state but leave no button or command box for a test to find.
  void Above(ui::Ui& ui) override { aboutDialogs(v(), ui, false, nullptr); }
};

TEST(AccountAboutPage, PreferencesFollowTheSessionAndTheChannelAsksFirst) {
  About a;
  // Stands in for the session's copy of the status: the read hook returns it and the preferences
  // hook writes to it. A switch therefore changes on screen only after a click has gone through
  // the hook and another frame has read the status again.
  UpdateStatus held{.Supported = true, .Owner = "direct", .AutoCheckUpdate = false, .AutoDownloadUpdate = true};
  std::vector<std::pair<std::optional<bool>, std::optional<bool>>> prefs;
  a.v().about.updateRead = [&] { return held; };
  a.v().about.updateSetPrefs = [&](std::optional<bool> c, std::optional<bool> d) {
    prefs.emplace_back(c, d);
    if (c) held.AutoCheckUpdate = *c;
    if (d) held.AutoDownloadUpdate = *d;
  };
  int checks = 0;
  a.v().about.updateCheck = [&] { ++checks; };
  a.Frame();
  a.Frame();
  EXPECT_EQ(TextOf(a.ui(), {"about-hero", "channel-badge", "text"}), "Stable");
  // The hero shows the build's own version and number ("2.5.0 (6)").
  EXPECT_NE(TextOf(a.ui(), {"about-hero", "version"}).find(aboutDisplayVersion(a.v().about)), std::string::npos);

  // Downloading stored on but checking off: shown off and disabled.
  const ui::Element* download = SwitchOf(a.ui(), "auto-download");
  ASSERT_NE(download, nullptr);
  EXPECT_TRUE(download->disabled);
  EXPECT_FALSE(download->checked);
  a.Click(SwitchOf(a.ui(), "auto-check"));
  ASSERT_EQ(prefs.size(), 1u);
  EXPECT_EQ(prefs[0].first, std::optional<bool>(true));
  // An empty optional means "leave this preference alone". Turning checking on must not send a
  // value for downloading, or it would overwrite the stored one.
  EXPECT_EQ(prefs[0].second, std::nullopt);
  a.Frame();
  download = SwitchOf(a.ui(), "auto-download");
  ASSERT_NE(download, nullptr);
  EXPECT_FALSE(download->disabled);
  // The stored download preference was true all along and only displayed as off. Once checking is
  // on, it shows again without a second click.
  EXPECT_TRUE(download->checked);

  // Picking the alpha channel asks first; cancelling keeps the file.
  const std::string before = a.File();
  a.Click(ByText(a.ui(), a.v().tr("内测版")));
  EXPECT_TRUE(a.v().about.alphaWarningOpen);
  EXPECT_EQ(a.v().about.pendingChannel, "alpha");
  EXPECT_EQ(a.File(), before);
  a.v().about.alphaWarningOpen = false;
  a.Frame();
  // The pending channel is dropped by the frame after the dialog closes, not by the closing
  // itself. That is why a frame is drawn before this check.
  EXPECT_TRUE(a.v().about.pendingChannel.empty());
  EXPECT_EQ(a.File(), before);

  // Confirming saves the channel, then checks once the service stored it.
  a.v().about.pendingChannel = "alpha";
  a.v().about.alphaWarningOpen = true;
  a.Frame();
  a.Frame();
  a.Click(ByText(a.ui(), "Switch anyway"));
  // The click only begins the save. The file and the check count are read after the mutation has
  // ended and one more frame has seen its result.
  ASSERT_TRUE(a.m.Done());
  a.Frame();
  EXPECT_NE(a.File().find("update_channel = \"alpha\""), std::string::npos) << a.File();
  // The counter runs from the start of the test, so 1 also shows that neither switching automatic
  // checks on nor cancelling the dialog started a check.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(TextOf(a.ui(), {"about-hero", "channel-badge", "text"}), "Alpha");
}

// The identity card shows the program's own picture, fitted whole into
// its frame, not a glyph of the icon set.
TEST(AccountAboutPage, TheIdentityCardShowsTheProgramsPicture) {
  About a;
  a.Frame();
  const ui::Element* icon = At(a.ui(), {"about-hero", "icon-wrap", "app-icon"});
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->kind, ui::Kind::Image);
  // Compares surface handles rather than pixels: the element must carry the very surface that
  // appIcon() holds.
  EXPECT_EQ(icon->image, appIcon()->surface());
  EXPECT_TRUE(icon->image_contain);
  EXPECT_EQ(icon->rect.w, 52);
  EXPECT_EQ(icon->rect.h, 52);
}

// The update card's icon tile and a sponsor's initials in place of an
// avatar are painted, kept from assistive technology only.
TEST(AccountAboutPage, TheRadarTileAndASponsorsInitialsArePaintedAsDecoration) {
  About a;
  // The sponsor has no avatar, which leads the page to draw the initials instead.
  a.v().about.fetchSponsors = [](const runtime::Context&) -> Result<std::vector<Sponsor>> {
    return std::vector<Sponsor>{{.ID = "b", .Name = "Bo Chen"}};
  };
  // The frame belongs inside the condition: drawing both starts the load and shows what it
  // brought, so waiting without drawing would never see the sponsor appear.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        a.Frame();
        return a.v().about.sponsorsLoaded && At(a.ui(), {"sponsors", "sp-b", "fallback"}) != nullptr;
      },
      20s));
  a.Frames();
  for (const std::vector<std::string_view>& path :
       {std::vector<std::string_view>{"about-radar", "pulse"}, {"sponsors", "sp-b", "fallback"}}) {
    EXPECT_TRUE(a.Shows(path)) << path.back();
    EXPECT_EQ(At(a.ui(), path)->role, "presentation") << path.back();
  }
}

TEST(AccountAboutPage, WithoutHooksNothingPretendsToWork) {
  About a;
  a.Frame();
  a.Frame();
  // With no read hook the page uses the default status, which is direct and unsupported, hence
  // this title instead of a claim to be up to date.
  EXPECT_EQ(TextOf(a.ui(), {"about-radar", "meta", "title"}),
            "In-app updates are not enabled in this development build.");
  const ui::Element* autoCheck = SwitchOf(a.ui(), "auto-check");
  ASSERT_NE(autoCheck, nullptr);
  EXPECT_TRUE(autoCheck->disabled);
  // The click takes the refusal path: a toast explains it, and no pending state is left behind
  // that no completion would ever end.
  a.Click(a.ui().Find("check-update"));
  EXPECT_FALSE(a.v().about.updateChecking);
  EXPECT_NE(a.m.Toast("about-update"), nullptr);
  // The manual-update dialog of the default status shows no command.
  a.v().about.manualUpdateOpen = true;
  a.Frame();
  a.Frame();
  EXPECT_NE(a.ui().Find("current-ver"), nullptr);
  // The default owner "direct" has no upgrade command, so the dialog shows the current version but
  // leaves the command box out.
  EXPECT_EQ(a.ui().Find("cmd-box"), nullptr);
}

TEST(AccountAboutSponsors, UrlRulesInitialsAndParsing) {
  struct Url {
    std::string url;
    bool sponsor, external;
  } urls[] = {
      {"https://avatars.example/a.png", true, true},
      {"  https://kivo.app/x  ", true, true},
      {"http://127.0.0.1:8080/feed", true, true},
      {"http://localhost:9/feed", true, true},
      {"http://[::1]:9/feed", true, true},
      {"http://example.com/a.png", false, true},
      {"https://user@example.com/a.png", false, false},
      {"ftp://example.com/a", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  // Sponsor addresses follow the stricter rule: https, or plain http to a loopback host. External
  // links may use http to other hosts too. Both trim surrounding blanks and refuse user
  // information, other schemes and an empty address.
  for (const auto& u : urls) {
    EXPECT_EQ(allowedSponsorURL(u.url), u.sponsor) << u.url;
    EXPECT_EQ(allowedExternalURL(u.url), u.external) << u.url;
  }

  struct Initials {
    std::string name, want;
  } names[] = {
      {"ada lovelace", "AL"}, {"x", "X"},   {"kivo", "KI"},
      {"张三", "张"},         {"   ", "?"}, {"Grace  Brewster Hopper", "GB"},
  };
  // Two or more words give the first letters of the first two, so "Grace  Brewster Hopper" gives
  // GB despite the double space. A single Latin word gives up to two letters, the Chinese name
  // gives one character, and a blank name gives "?".
  for (const auto& n : names) EXPECT_EQ(sponsorInitials(n.name), n.want) << n.name;

  std::string items;
  // Builds 70 valid entries, with a comma before each but the first. The parser keeps 64 and still
  // succeeds: a long feed is cut, not refused.
  for (int i = 0; i < 70; ++i) items += fmt::format(R"({}{{"id":"s{}","name":"n{}"}})", i ? "," : "", i, i);
  auto many = parseSponsorsJSON(R"({"items":[)" + items + R"(],"count":70})");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 64u);
  auto blanks = parseSponsorsJSON(R"({"items":[{"name":" "},{"name":""},{"name":"  Ann ","tier":"gold"}]})");
  ASSERT_TRUE(blanks);
  ASSERT_EQ(blanks->size(), 1u);
  // Entries with a blank name are skipped, and a missing id is made from the position in the feed,
  // not among the kept entries. Ann is the third item, index 2, so she becomes "sponsor-2".
  EXPECT_EQ((*blanks)[0].ID, "sponsor-2");
  EXPECT_EQ((*blanks)[0].Name, "Ann");
  // One item that is not an object fails the whole feed, unlike a blank name, which costs only its
  // own entry.
  EXPECT_FALSE(parseSponsorsJSON("{\"items\":[1]}"));
  EXPECT_FALSE(parseSponsorsJSON("not json"));
}

// Answers each loopback connection by its request path.
class PathServer {
 public:
  using Handler = std::function<std::string(const std::string& path)>;
  explicit PathServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so port 0 asks the system for any free port. getsockname then writes
    // the chosen one back into the same structure, which is where port_ comes from.
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(a.sin_port);
    // The thread starts last, when the socket is already listening and the handler is in place,
    // because Serve uses both at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~PathServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting the listening socket down makes the blocked accept fail, which ends Serve. The
    // descriptor is closed only after the join, so the thread cannot call accept on a number that
    // has been given to something else.
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }

  static std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  static std::string Redirect(const std::string& to) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers. If the client closes early, the loop stops with what it has.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Counted before the reply is sent, so a client that has its answer finds its request
      // already in the total. The counter is atomic because the test thread reads it.
      ++requests_;
      const size_t sp = req.find(' ');
      // Takes the text between the first two spaces. In "GET /hop/5 HTTP/1.1" they stand at 3 and
      // 10, so six characters from position 4 give "/hop/5".
      const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      const std::string out = handler_(path);
      (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Reads until the client closes its side. Closing a socket with unread input can reset the
      // connection and lose the reply that was just sent.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(AccountAboutSponsors, FetchLimitsAndRedirects) {
  const std::string feed = R"({"items":[{"id":"a","name":"Ann"}]})";
  std::string padded = feed;
  // JSON allows trailing blanks, so the padding changes the size and not the content. One more
  // blank, as served under "/over", takes the body past the limit.
  padded.resize(1 << 20, ' ');  // exactly 1 MiB of valid JSON
  PathServer server([&](const std::string& path) -> std::string {
    if (path == "/feed") return PathServer::Ok(feed);
    if (path == "/exact") return PathServer::Ok(padded);
    if (path == "/over") return PathServer::Ok(padded + " ");
    if (path.rfind("/hop/", 0) == 0) {
      // The number is the count of redirects still to come: "/hop/5" redirects five times and then
      // serves the feed, while "/hop/6" needs a sixth, which the client refuses.
      const int n = std::stoi(path.substr(5));
      return n == 0 ? PathServer::Ok(feed) : PathServer::Redirect("/hop/" + std::to_string(n - 1));
    }
    if (path == "/away") return PathServer::Redirect("http://example.com/feed");
    if (path == "/avatar-empty") return PathServer::Ok("");
    if (path == "/missing") return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Every path not named above gets a body of 2 MiB, or 2,097,152 bytes. "/avatar" below relies
    // on this to hit the avatar limit exactly.
    return PathServer::Ok(std::string(2 << 20, 'a'));
  });
  // The fetch takes its endpoint from the environment. The variable is set only around the call,
  // so that it does not leak into later tests.
  auto fetch = [&](const std::string& path) {
    ::setenv("KIVO_SPONSORS_API_URL", server.Url(path).c_str(), 1);
    auto got = fetchSponsorsHTTP(runtime::Context::Background());
    ::unsetenv("KIVO_SPONSORS_API_URL");
    return got;
  };
  struct Case {
    std::string path;
    std::string err;  // empty: one sponsor
  } cases[] = {
      {"/feed", ""},
      {"/exact", ""},
      {"/over", "sponsors response exceeds limit"},
      {"/hop/5", ""},
      {"/hop/6", "unsafe redirect"},
      {"/away", "unsafe redirect"},
      {"/missing", "sponsors fetch failed: 404"},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(got->size(), 1u) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Text(), c.err) << c.path;
    }
  }
  const int before = server.requests();
  ::setenv("KIVO_SPONSORS_API_URL", "http://example.com/feed", 1);
  auto refused = fetchSponsorsHTTP(runtime::Context::Background());
  ::unsetenv("KIVO_SPONSORS_API_URL");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid sponsors endpoint");
  EXPECT_EQ(server.requests(), before);

  auto exact = fetchSponsorAvatarHTTP(runtime::Context::Background(), server.Url("/avatar"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), size_t{2} << 20);
  auto empty = fetchSponsorAvatarHTTP(runtime::Context::Background(), server.Url("/avatar-empty"));
  ASSERT_FALSE(empty);
  // An empty body is refused with the same text as one that is too large; the avatar size must lie
  // between one byte and 2 MiB.
  EXPECT_EQ(empty.error().Text(), "avatar exceeds size limit");
  EXPECT_FALSE(fetchSponsorAvatarHTTP(runtime::Context::Background(), "http://example.com/a.png"));
}

TEST(AccountAboutSponsors, AvatarsAreBoundedAndDrawnOnce) {
  // A small PNG decodes to the 48 x 48 picture.
  imagepreview::Image img{.width = 60, .height = 30, .rgba = std::vector<uint8_t>(60 * 30 * 4, 200)};
  auto png = imagepreview::EncodePng(img);
  ASSERT_TRUE(png);
  auto bitmap = decodeSponsorAvatar(runtime::Context::Background(), *png);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ((*bitmap)->width(), 48);
  EXPECT_EQ((*bitmap)->height(), 48);
  // A PNG header claiming 20,000 x 20,000 is refused before any pixel.
  std::string huge = *png;
  // Writes a 32-bit number with its high byte first, as PNG stores it: 20000 becomes 00 00 4e 20.
  // Width and height start at bytes 16 and 20, after the 8-byte signature and the first chunk's
  // length and type.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, 20000);
  put32(20, 20000);
  EXPECT_FALSE(decodeSponsorAvatar(runtime::Context::Background(), huge));
  EXPECT_FALSE(decodeSponsorAvatar(runtime::Context::Background(), "<svg xmlns='http://www.w3.org/2000/svg'/>"));
  EXPECT_FALSE(decodeSponsorAvatar(runtime::Context::Background(), "not a picture"));

  // Two sponsors sharing an id share one download; the section shows chips.
  About a;
  std::atomic<int> downloads{0};
  a.v().about.fetchSponsors = [](const runtime::Context&) -> Result<std::vector<Sponsor>> {
    return std::vector<Sponsor>{{.ID = "a", .Name = "Ann Lee", .Avatar = "https://img.example/a.png", .Tier = "gold"},
                                {.ID = "a", .Name = "Ann Again", .Avatar = "https://img.example/a.png"},
                                {.ID = "b", .Name = "Bo", .URL = "ftp://nope", .Avatar = "http://example.com/b.png"}};
  };
  a.v().about.fetchAvatar = [&, png = *png](const runtime::Context&, const std::string&) -> Result<std::string> {
    ++downloads;
    return png;
  };
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        a.Frame();
        // All three conditions are needed. No running download is also true before the first one
        // starts, so the filled avatar map shows that a picture has really arrived.
        return a.v().about.sponsorsLoaded && a.v().about.avatarsRunning == 0 && !a.v().about.sponsorAvatars.empty();
      },
      20s));
  a.Frame();
  // One download for three sponsors: the second "a" shares the first one's, and the address of "b"
  // is plain http to a host that is not loopback, so it is never fetched.
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_NE(At(a.ui(), {"sponsors", "sp-a", "img"}), nullptr);
  EXPECT_NE(At(a.ui(), {"sponsors", "sp-b", "initials"}), nullptr);  // its avatar host is refused
  EXPECT_NE(At(a.ui(), {"sponsors", "sp-a", "gold"}), nullptr);      // not all are gold
  EXPECT_NE(At(a.ui(), {"sponsors", "head", "count"}), nullptr);
}

TEST(AccountAboutSponsors, SvgAvatarsAreDrawnFromTheirOwnBytesOnly) {
  // A red PNG on disk and the same picture inline: a document may show
  // what it carries, never a file it names.
  imagepreview::Image red{.width = 8, .height = 8, .rgba = {}};
  for (int i = 0; i < 64; ++i) red.rgba.insert(red.rgba.end(), {255, 0, 0, 255});
  auto png = imagepreview::EncodePng(red);
  ASSERT_TRUE(png);
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "svg-avatar";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "red.png").string();
  std::ofstream(file, std::ios::binary) << *png;
  const std::string inline_png =
      "data:image/png;base64," +
      encoding::Base64StdEncode(std::span(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
  // 96 x 48: the left half blue, the right half the picture. Covering the
  // square keeps the middle 48 columns, so columns 0-23 are blue and 24-47
  // the picture.
  auto document = [](const std::string& href) {
    return fmt::format(
        "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='96' height='48'>"
        "<rect width='48' height='48' fill='#0000ff'/>"
        "<image x='48' width='48' height='48' preserveAspectRatio='none' href='{0}' xlink:href='{0}'/></svg>",
        href);
  };
  struct Case {
    std::string name, href;
    Rgba right;
  };
  const Case cases[] = {
      {"inline picture", inline_png, {255, 0, 0, 255}},
      {"absolute file", "file://" + file, {0, 0, 0, 0}},
      {"relative file", "red.png", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bitmap = decodeSponsorAvatar(runtime::Context::Background(), document(c.href));
    ASSERT_TRUE(bitmap) << bitmap.error().Text();
    ASSERT_EQ((*bitmap)->width(), 48);
    ASSERT_EQ((*bitmap)->height(), 48);
    // The crop drops 24 columns on the left, so avatar column 10 is document column 34, in the
    // blue half, and column 40 is 64, in the picture. Both lie well away from the border, where
    // scaling could mix colours.
    const Rgba left = PixelOf(**bitmap, 10, 24), right = PixelOf(**bitmap, 40, 24);
    EXPECT_EQ(left.b, 255);
    EXPECT_EQ(left.r, 0);
    EXPECT_EQ(right.r, c.right.r);
    // Alpha 0 shows that a refused file leaves its area unpainted, while the blue half proves that
    // the rest of the document was still drawn.
    EXPECT_EQ(right.a, c.right.a);
  }
  // A document naming only a file it may not load draws nothing: initials.
  EXPECT_FALSE(decodeSponsorAvatar(runtime::Context::Background(),
                                   "<svg xmlns='http://www.w3.org/2000/svg' width='48' height='48'><image width='48' "
                                   "height='48' href='file://" +
                                       file + "'/></svg>"));
  // A huge declared size costs nothing: it is drawn at 48 x 48 only.
  auto vast = decodeSponsorAvatar(
      runtime::Context::Background(),
      "<svg xmlns='http://www.w3.org/2000/svg' width='2000000' height='2000000' viewBox='0 0 1 1'>"
      "<rect width='1' height='1' fill='#00ff00'/></svg>");
  ASSERT_TRUE(vast);
  // 48 * 48 pixels of 4 bytes are 9,216 bytes, whatever size the document declares. The view box
  // is one unit square, so the green rectangle fills the avatar and its centre must be green.
  EXPECT_EQ((*vast)->pixel_bytes(), 48u * 48 * 4);
  EXPECT_EQ(PixelOf(**vast, 24, 24).g, 255);
  std::filesystem::remove_all(dir);
}

TEST(AccountAboutSponsors, JpegAvatarsAreTurnedUprightByTheirExifOrientation) {
  // The stored picture is dark on its left half, light on its right; where
  // the dark half ends up after turning it upright, per orientation.
  struct Case {
    int orientation;
    std::pair<int, int> dark, light;  // pixels of the 48 x 48 avatar
  };
  const Case cases[] = {
      {0, {8, 24}, {40, 24}},  // no EXIF: as stored
      {1, {8, 24}, {40, 24}},
      {3, {40, 24}, {8, 24}},  // turned half round
      {6, {24, 8}, {24, 40}},  // turned a quarter clockwise: left becomes top
      {8, {24, 40}, {24, 8}},  // a quarter anticlockwise: left becomes bottom
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("orientation {}", c.orientation));
    // 96 x 64 stored: upright it is 64 x 96 for 6 and 8, and the centred
    // square is cut from the upright picture, not the stored one.
    auto bitmap = decodeSponsorAvatar(runtime::Context::Background(), imagepreview::testing::JpegOriented(96, 64, c.orientation));
    ASSERT_TRUE(bitmap) << bitmap.error().Text();
    EXPECT_EQ((*bitmap)->width(), 48);
    // The red channel stands for brightness, and the bounds leave room for JPEG's losses. For
    // orientation 6 the upright picture is 64 x 96 and its square covers rows 16 to 79; the border
    // at row 48 lands on avatar row 24, so row 8 is dark and row 40 light.
    EXPECT_LT(PixelOf(**bitmap, c.dark.first, c.dark.second).r, 80);
    EXPECT_GT(PixelOf(**bitmap, c.light.first, c.light.second).r, 170);
  }
}

}  // namespace
}  // namespace kivo::desktopui
