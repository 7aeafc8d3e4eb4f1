/*
 * Tests links, QR codes and the result dialog from the outside in. Tables of inputs cover the link
 * checks, and the QR tests measure the finished bitmap to learn its module count. FakeOpener puts
 * a script named xdg-open first on PATH and reads back what it was given. ResultDialog draws the
 * dialog in a headless window over a fake service, clicks elements by key and then looks at the
 * record, the toasts and the requests.
 */
#include "app/desktop/internal/desktopui/history/action_result.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

TEST(ActionLinks, OnlyAbsoluteHTTPLinksWithAHostAreOpenable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  https://example.com/a?b#c \n", "https://example.com/a?b#c"},
      {"HTTPS://Example.com", "HTTPS://Example.com"},
      {"http://192.168.1.20:8080/x", "http://192.168.1.20:8080/x"},
      {"http://user@[::1]:8080/x", "http://user@[::1]:8080/x"},
      // Shell metacharacters are a URL's business only: the opener gets
      // the link as one argument.
      {"https://e.com/$(touch${IFS}x);'\"`", "https://e.com/$(touch${IFS}x);'\"`"},
      {"https://a.example b", ""},
      {"https://a.example/\nb", ""},
      {"https://a.example/\tb", ""},
      {"see https://a.example", ""},
      {"ftp://example.com/f", ""},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https://:80/", ""},
      {"https:example.com", ""},
      {"//example.com", ""},
      {"https://exa mple.com", ""},
      {"https://e.com:port/", ""},
      {"https://[::1/", ""},
      {"https://a\x01.com", ""},
      {"", ""},
      {"   ", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(validHTTPURL(in), want) << in;
}

TEST(ActionLinks, QRCodesAreOnlyForLinksAPhoneCanReach) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/path", true},
      {"http://192.168.1.20:8080/", true},
      {"http://10.0.0.7/", true},
      {"http://[fd00::5]:80/", true},
      {"https://localhost/", false},
      {"http://LOCALHOST:3000/x", false},
      {"http://localhost./", false},
      {"http://app.localhost:8080/", false},
      {"http://notlocalhost.com/", true},
      {"http://127.0.0.1/", false},
      {"http://127.8.9.1:99/", false},
      {"http://127.1/", false},
      {"http://2130706433/", false},
      {"http://0.0.0.0:8000/", false},
      {"http://[::1]:8080/", false},
      {"http://[::]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[0:0:0:0:0:0:0:1]/", false},
      {"ftp://example.com/", false},
      {"https://example.com/" + std::string(1024 - 20, 'a'), true},
      {"https://example.com/" + std::string(1025 - 20, 'a'), false},
  };
  // An accepted link must come back unchanged, not merely non-empty.
  for (const auto& [in, ok] : cases) EXPECT_EQ(qrScannableURL(in), ok ? in : "") << in;
}

// The level decides how many modules a link needs: the same link encoded
// at M has more modules than at L once it is long.
int modulesOf(const std::shared_ptr<const actionBitmap>& img) {
  // No image counts as 0 modules, so a failed encoding shows up as a wrong count instead of a
  // crash.
  if (!img || img->width == 0) return 0;
  // The finder pattern's top-left corner is 7 modules wide: past the
  // quiet zone, its first row runs black for 7 cells.
  int start = 0;
  while (start < img->width && img->rgba[(static_cast<size_t>(start) * img->width + start) * 4] != 0) ++start;
  // The walk down the diagonal stops at the symbol's first dark pixel, which lies one quiet zone
  // in: at 8 pixels a module that is pixel 32, and 32 / 4 gives the cell back.
  const int cell = start / kQRQuietZone;
  int run = 0;
  while (start + run < img->width &&
         img->rgba[(static_cast<size_t>(start) * img->width + start + run) * 4] == 0) ++run;
  // Confirms the cell by a second route: the run of dark pixels must be 7 modules long, or 56
  // pixels at a cell of 8.
  EXPECT_EQ(run, 7 * cell);
  return img->width / cell;
}

TEST(ActionQR, LinksAreEncodedAtMOrLByLengthAndReachTheTargetSide) {
  // 400 and 600 bytes in all, one on each side of the 512-byte limit between the levels.
  const std::string link400 = "https://example.com/" + std::string(380, 'b');
  const std::string link600 = "https://example.com/" + std::string(580, 'c');
  auto m = encodeActionQRImage(link400);
  auto l = encodeActionQRImage(link600);
  ASSERT_TRUE(m);
  ASSERT_TRUE(l);
  const int mModules = modulesOf(m);
  // The same rounding up as in the encoder, worked out from the measured modules, so an image that
  // falls short of 512 or is a whole cell too large fails.
  EXPECT_EQ(m->width, mModules * ((512 + mModules - 1) / mModules));
  // The bitmap does not tell its level, so it is inferred by comparison: as many modules as an
  // explicit M and fewer than Q. The 600-byte link is matched against L and M in the same way.
  EXPECT_EQ(mModules, modulesOf(encodeQRMatrixImage(link400, qrLevel::M, 512)));
  EXPECT_LT(mModules, modulesOf(encodeQRMatrixImage(link400, qrLevel::Q, 512)));
  EXPECT_EQ(modulesOf(l), modulesOf(encodeQRMatrixImage(link600, qrLevel::L, 512)));
  EXPECT_LT(modulesOf(l), modulesOf(encodeQRMatrixImage(link600, qrLevel::M, 512)));
  for (const auto& img : {m, l}) {
    EXPECT_GE(img->width, 512);
    EXPECT_EQ(img->width, img->height);
    EXPECT_EQ(img->rgba.size(), static_cast<size_t>(img->width) * img->height * 4);
    // Black on white, opaque.
    for (size_t i = 0; i < img->rgba.size(); i += 4) {
      ASSERT_TRUE(img->rgba[i] == 0 || img->rgba[i] == 0xff);
      ASSERT_EQ(img->rgba[i + 3], 0xff);
    }
  }
  // 1120 bytes, over the link limit, so it is refused before any encoding.
  EXPECT_FALSE(encodeActionQRImage("https://example.com/" + std::string(1100, 'd')));
  EXPECT_FALSE(encodeActionQRImage("http://localhost/"));
  EXPECT_FALSE(encodeActionQRImage("not a link"));
  EXPECT_FALSE(encodeQRMatrixImage("", qrLevel::M, 512));
  EXPECT_FALSE(encodeQRMatrixImage("x", qrLevel::M, 0));
  // More modules than pixels: one pixel each.
  auto tiny = encodeQRMatrixImage("hello", qrLevel::H, 5);
  ASSERT_TRUE(tiny);
  // Width equal to the module count means a cell of one pixel; the requested side of 5 does not
  // crop the symbol.
  EXPECT_EQ(tiny->width, modulesOf(tiny));
}

// A fake xdg-open on PATH that logs each argument on a line of its own (as
// its count and the arguments NUL-separated) and its pid.
struct FakeOpener : ::testing::Test {
  fsutil::testing::TestDir dir;
  std::string log, oldPath;
  void SetUp() override {
    log = dir.path() + "/argv.log";
    const std::string script = dir.path() + "/xdg-open";
    // Writes the count and the pid on a line each, then the arguments, each ended by a NUL so that
    // any character in a link survives. The output goes to a temporary name and is renamed at the
    // end, so once the log exists it is complete and a waiting test never reads half of it.
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ printf '%s\\n' \"$#\" \"$$\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '"
                          << log << ".tmp'\n"
                             "mv '" << log << ".tmp' '" << log << "'\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    // The previous PATH stays in place behind the test directory, because the script itself needs
    // mv; TearDown puts it back for the tests that follow.
    const char* p = std::getenv("PATH");
    oldPath = p ? p : "";
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }
  // Gives the raw bytes, NULs included, and an empty string while there is no log.
  std::string Logged() {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Children of this process that have exited but were never waited for.
int zombieChildren() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // Entries that are not processes, and processes that end during the scan, have no readable
    // stat line and are skipped.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or ")", so the fields are
    // taken after the last one.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") ", which leaves the state as the first field and the parent's pid as the second.
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++n;
  }
  return n;
}

TEST_F(FakeOpener, TheLinkArrivesAsOneArgumentAndNoZombieIsLeft) {
  // Holds what a shell would act on: separators, substitutions, quotes, a pipe and a redirection.
  const std::string link = "https://e.com/a;b?c=$(touch${IFS}pwned)&d='q'\"r\"`touch${IFS}pwned2`|x>y";
  ASSERT_TRUE(openSystemURL("  " + link + "  "));
  // The call returns without waiting for the opener, so the log may appear some time later.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return std::filesystem::exists(log); }, 30s));
  const std::string got = Logged();
  std::istringstream in(got);
  std::string argc, pid;
  std::getline(in, argc);
  std::getline(in, pid);
  EXPECT_EQ(argc, "1");
  std::string arg;
  // Reads up to the NUL rather than the line end, so the argument is compared whole.
  std::getline(in, arg, '\0');
  EXPECT_EQ(arg, link);
  // These files would exist if a shell had run the substitutions or the redirection to y.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
  EXPECT_FALSE(std::filesystem::exists("y"));
  // The opener went to init (or a subreaper) and the child in between was
  // reaped before the call returned.
  EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(FakeOpener, RejectedLinksNeverReachTheOpenerAndAMissingOneIsAnError) {
  for (std::string_view bad : {"file:///etc/passwd", "https://a b", "javascript:x", ""}) {
    auto st = openSystemURL(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), kOnlyHTTPLinks) << bad;
  }
  // No log after four refusals: the check came before any process was started.
  EXPECT_FALSE(std::filesystem::exists(log));
  ::setenv("PATH", dir.path().c_str(), 1);
  // PATH now names only the test directory, so with the script gone no other xdg-open on the
  // machine can be found in its place.
  std::filesystem::remove(dir.path() + "/xdg-open");
  EXPECT_FALSE(openSystemURL("https://example.com/"));
  EXPECT_EQ(zombieChildren(), 0);
}

// Covers both routes of the window's opener: with a hook set, the hook alone gets the trimmed
// link; with the hook removed, the link reaches the script.
TEST_F(FakeOpener, TheWindowHookWinsOverTheSystemOpener) {
  viewState v;
  std::vector<std::string> hooked;
  v.actionHost.openExternalURL = [&](const std::string& url) -> Status {
    hooked.push_back(url);
    return Ok();
  };
  ASSERT_TRUE(openExternalURL(v, " https://example.com/x "));
  EXPECT_FALSE(openExternalURL(v, "ftp://example.com/"));
  // Exactly one entry: the ftp link was refused before the hook could see it.
  EXPECT_EQ(hooked, std::vector<std::string>{"https://example.com/x"});
  v.actionHost.openExternalURL = nullptr;
  ASSERT_TRUE(openExternalURL(v, "https://example.com/y"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return std::filesystem::exists(log); }, 30s));
  EXPECT_NE(Logged().find("https://example.com/y"), std::string::npos);
}

// The dialog over a started window whose history holds two items.
struct ResultDialog : ::testing::Test {
  testing::MutationWindow w;
  ui::HeadlessWindow win{w.win.clock, 1000, 800};
  void SetUp() override {
    w.fake().Add(2);
    w.win.Settle();
    ASSERT_EQ(w.view().entries.size(), 2u);
    // Forgets the requests made while starting, so that a test finds only its own in the log.
    w.fake().ClearLog();
  }
  actionResultState& r() { return w.view().actionResult; }
  // Derives the url from the text and the QR code from the url, so a plain text ends up with
  // neither and a loopback link with a url only. Starting from a fresh record also drops the
  // bitmap cached for the previous result.
  void Show(std::string text, std::string historyID) {
    r() = actionResultState{};
    r().open = true;
    r().title = "生成短链";
    r().pluginLabel = "工具";
    r().historyID = std::move(historyID);
    r().text = std::move(text);
    r().url = validHTTPURL(r().text);
    r().qr = encodeActionQRImage(r().url);
  }
  // Draws only the dialog, in the light theme; the rest of the window is not built.
  void Frame() {
    win.Frame([&](ui::Ui& ui) {
      desktopkit::Kit kit{false, nullptr};
      kit.Apply(ui);
      actionResultDialog(w.view(), ui, false, nullptr);
    });
  }
  const ui::Element* Find(std::string_view key) {
    for (const auto& e : win.ui().elements()) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
  // Every text inside the element keyed `key`, depth first.
  std::string TextUnder(std::string_view key) {
    const ui::Element* e = Find(key);
    return e ? textsOf(*e) : "";
  }
  std::string textsOf(const ui::Element& e) {
    std::string out = e.text;
    for (int c : e.children) out += textsOf(win.ui().elements()[c]);
    return out;
  }
  // Aims at the middle of the element as the last frame laid it out, so a frame must have been
  // drawn before. The frame after the click lets the dialog take it in and act on it.
  void Click(std::string_view key) {
    const ui::Element* e = Find(key);
    ASSERT_TRUE(e) << key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Frame();
  }
};

TEST_F(ResultDialog, ALinkGetsItsQRCodeAndASmallerCard) {
  // 920 bytes: long enough to overflow the small card, yet within the limit for a QR code.
  const std::string longText = "https://example.com/" + std::string(900, 'q');
  Show(longText, w.view().entries[0].id);
  Frame();
  Frame();
  ASSERT_TRUE(Find("qr-image"));
  EXPECT_EQ(Find("qr-image")->rect.w, 168);
  EXPECT_EQ(Find("qr-image")->rect.h, 168);
  EXPECT_EQ(Find("qr-image")->role, "image");
  EXPECT_EQ(Find("qr-image")->label, w.view().tr("链接二维码"));
  ASSERT_TRUE(Find("result-card"));
  EXPECT_LE(Find("result-card")->rect.h, 120);
  EXPECT_TRUE(Find("open-link"));
  // A long text that is no link: no QR code, the larger bound.
  Show("not a link " + std::string(4000, 'x'), w.view().entries[0].id);
  Frame();
  Frame();
  EXPECT_FALSE(Find("qr-card"));
  EXPECT_FALSE(Find("open-link"));
  // Above 120 shows that the larger bound applies; a shorter text could stay below it with either
  // bound.
  EXPECT_GT(Find("result-card")->rect.h, 120);
  EXPECT_LE(Find("result-card")->rect.h, 220);
  // A loopback link opens but has no QR code.
  Show("http://127.0.0.1:8080/x", "");
  Frame();
  EXPECT_TRUE(Find("open-link"));
  EXPECT_FALSE(Find("qr-card"));
}

// An empty text with no id is the barest result: the saved-to-history sentence takes the text's
// place, and closing is still possible.
TEST_F(ResultDialog, WithoutAnItemThereIsNothingToViewOrCopy) {
  Show("", "");
  r().truncated = true;
  Frame();
  EXPECT_FALSE(Find("view-item"));
  EXPECT_FALSE(Find("copy-result"));
  EXPECT_FALSE(Find("copied-badge"));
  EXPECT_TRUE(Find("close"));
  EXPECT_TRUE(Find("trunc"));
  EXPECT_EQ(TextUnder("result-text"), w.view().tr("结果已保存到历史。"));
  Click("close");
  EXPECT_FALSE(r().open);
  EXPECT_TRUE(r().text.empty()) << "closing resets the record";
}

TEST_F(ResultDialog, ACopyMarksTheResultAndSwapsThePrimaryButton) {
  const std::string id = w.view().entries[1].id;
  Show("https://example.com/s/1", id);
  Frame();
  EXPECT_FALSE(Find("copied-badge"));
  EXPECT_EQ(TextUnder("copy-result"), w.view().tr("复制"));
  Click("copy-result");
  ASSERT_TRUE(w.live().busy);
  // The copy is under way but its note was cleared, so no busy text appears for it.
  EXPECT_TRUE(w.live().busyText.empty());
  ASSERT_TRUE(w.Done());
  // The mark is set by the copy's continuation, so it can be checked only after Done.
  EXPECT_TRUE(r().copied);
  EXPECT_EQ(w.view().notice, "已复制");
  Frame();
  EXPECT_TRUE(Find("copied-badge"));
  EXPECT_EQ(TextUnder("copy-result"), w.view().tr("再次复制"));
  bool used = false;
  // The copy is made by the service: the log must hold a use request with this very id, not with
  // the other item's.
  for (const auto& line : w.fake().Log()) used = used || line.find("/v1/history/" + id + "/use") != std::string::npos;
  EXPECT_TRUE(used);
  // A failed copy keeps the dialog and its mark as they were.
  r().copied = false;
  // Makes the next copy fail. The mark was taken off by hand just before, so a continuation run by
  // mistake would set it again and be noticed.
  w.service->SetLocalApplied(false);
  Frame();
  Click("copy-result");
  ASSERT_TRUE(w.Done());
  EXPECT_TRUE(r().open);
  EXPECT_FALSE(r().copied);
  EXPECT_TRUE(w.Toast("live-message"));
}

TEST_F(ResultDialog, OpenAndViewGoThroughTheWindow) {
  std::vector<std::string> opened;
  // The hook captures this by reference, so assigning to it later turns the same hook from success
  // to failure.
  Status answer = Ok();
  w.view().actionHost.openExternalURL = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return answer;
  };
  const std::string id = w.view().entries[1].id;
  Show("https://example.com/o", id);
  Frame();
  Click("open-link");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/o"});
  // Opening a link does not close the dialog, which is why the same button can be clicked again
  // below.
  EXPECT_TRUE(r().open);
  answer = Fail(Error::New("no opener"));
  Click("open-link");
  ASSERT_FALSE(w.toasts.items().empty());
  EXPECT_EQ(w.toasts.items().back().title, w.view().tr("无法打开链接。"));
  EXPECT_TRUE(r().open) << "a failed open keeps the dialog";
  // Viewing closes the dialog and resets the record, yet the id must still reach the window, where
  // the item is selected, its detail opened and the list told to scroll to it.
  Click("view-item");
  EXPECT_FALSE(r().open);
  EXPECT_EQ(w.view().selected, id);
  EXPECT_TRUE(w.view().detailOpen);
  EXPECT_TRUE(w.view().inspector);
  EXPECT_EQ(w.view().list.pendingScrollID, id);
}

// An empty id leaves nothing pending. An id not among the loaded entries is remembered as pending
// and the selection does not take it yet; the next refresh time is then the default time point.
TEST_F(ResultDialog, FocusingAnItemNotLoadedWaitsForTheNextLoad) {
  focusHistoryItem(w.live(), w.view(), "");
  EXPECT_TRUE(w.live().history.pendingSelectID.empty());
  focusHistoryItem(w.live(), w.view(), "elsewhere");
  EXPECT_EQ(w.live().history.pendingSelectID, "elsewhere");
  EXPECT_NE(w.view().selected, "elsewhere");
  EXPECT_EQ(w.live().history.nextRefresh, runtime::TimePoint{});
}

}  // namespace
}  // namespace kivo::desktopui
