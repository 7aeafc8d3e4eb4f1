/*
 * Most tests run the gallery program as a child process on a private X or Wayland display, wait
 * for it to end, and judge it by its exit status, its screenshot, its element dump and its JSON
 * report. The dump says where a control was laid out, and the picture is then probed at that
 * place, so colours are checked without fixed layout positions. One test instead keeps the program
 * running and clicks in it. The last two paint the same view in this process on a fake clock,
 * either to compare it with the window or to drive the controls directly.
 */
#include "app/desktop/cmd/kit-gallery/gallery.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/revorir/kit.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/sway_testutil_test.h"

extern char** environ;

namespace kivo::kitgallery {
namespace {

// A file that is missing or cannot be opened gives an empty string, not an error. RunGallery and
// DumpedElement rely on this when the program has written nothing.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Asks for execute permission, so a file that is present but cannot be run counts as absent.
bool Exists(const char* path) { return access(path, X_OK) == 0; }

// An Xvfb of its own on a display number of its own; skipped where none
// is installed.
class Xvfb {
 public:
  Xvfb() {
    // When the server does not start, the display name stays empty, which SetUp takes as the
    // reason to skip.
    if (server_.Start("1400x900x24")) display_ = server_.display();
  }
  const std::string& display() const { return display_; }

 private:
  displaytest::XvfbServer server_;
  std::string display_;
};

// What one run left behind. It owns the picture's surface, and RunGallery fills it through a
// reference, so the surface keeps a single owner.
struct Shot {
  // Stays -1 when the program was not started or did not exit by itself, so it cannot be mistaken
  // for an exit code.
  int status = -1;
  cairo_surface_t* png = nullptr;
  std::vector<nlohmann::json> dump;
  nlohmann::json report;  // what the program said of its display
  ~Shot() {
    if (png) cairo_surface_destroy(png);
  }
  // Finds the nth element with this key, counted from 0 in dump order. nth drops only on a match,
  // because && stops earlier otherwise: with nth 1 the first match lowers it to 0 and the second
  // is returned. The pointer leads into `dump` and is good only while that is unchanged.
  const nlohmann::json* Key(const std::string& key, int nth = 0) const {
    for (const auto& e : dump) {
      if (e.value("key", "") == key && nth-- == 0) return &e;
    }
    return nullptr;
  }
  // Reads one pixel, with the coordinates cut to whole numbers; they must lie inside the picture.
  // A pixel is a native 32-bit word with red in bits 16 to 23, green in 8 to 15 and blue in 0 to
  // 7. The top byte is ignored and alpha is given as 255, so results compare equal to opaque
  // colours.
  ui::Color Pixel(double x, double y) const {
    const unsigned char* d = cairo_image_surface_get_data(png);
    int stride = cairo_image_surface_get_stride(png);
    uint32_t v;
    std::memcpy(&v, d + static_cast<int>(y) * stride + static_cast<int>(x) * 4, 4);
    return ui::Color::Rgba((v >> 16) & 255, (v >> 8) & 255, v & 255, 255);
  }
  // The pixel at a fraction of the element's box: for x 100 and w 80, fx 0.05 reads column 104,
  // just inside the left edge.
  ui::Color Inside(const nlohmann::json& e, double fx, double fy) const {
    return Pixel(e["x"].get<double>() + e["w"].get<double>() * fx, e["y"].get<double>() + e["h"].get<double>() * fy);
  }
};

// Runs the gallery on a display: {"DISPLAY=:n"} for X11, or the Wayland
// variables (their XDG_RUNTIME_DIR wins over the test's own).
void RunGallery(const std::vector<std::string>& display_env, const std::vector<std::string>& extra, Shot& shot) {
  std::string dir = ::testing::TempDir();
  // The test's process id keeps the files of test processes running at the same time apart.
  std::string png = dir + "/gallery_" + std::to_string(getpid()) + ".png";
  std::string dump = dir + "/gallery_" + std::to_string(getpid()) + ".jsonl";
  std::string report = dir + "/gallery_" + std::to_string(getpid()) + ".report";
  std::vector<std::string> args{KIT_GALLERY_PATH, "--screenshot", png, "--report", report};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings of `args`, so nothing may be added to `args` from here on. The
  // same holds for `env` and envp below.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This is the child's whole environment: nothing is inherited from the test, so the user's own
  // settings cannot change the result.
  std::vector<std::string> env{"KIVO_UI_DUMP=" + dump, "ASAN_OPTIONS=detect_leaks=0", "HOME=" + dir,
                               "NO_AT_BRIDGE=1"};
  bool runtime_dir = false;
  for (const std::string& e : display_env) {
    env.push_back(e);
    runtime_dir = runtime_dir || e.starts_with("XDG_RUNTIME_DIR=");
  }
  if (!runtime_dir) env.push_back("XDG_RUNTIME_DIR=" + dir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, KIT_GALLERY_PATH, nullptr, nullptr, argv.data(), envp.data()), 0);
  int st = 0;
  // The files are read only after the program has ended, when they are complete. The wait itself
  // has no limit; it is the program's own 15 s timer that ends a run whose window is never shown.
  waitpid(pid, &st, 0);
  shot.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Cairo reports a missing or unreadable file through the surface's status, not with a null
  // pointer, so callers check cairo_surface_status before they read pixels.
  shot.png = cairo_image_surface_create_from_png(png.c_str());
  std::stringstream lines(Slurp(dump));
  for (std::string l; std::getline(lines, l);) shot.dump.push_back(nlohmann::json::parse(l));
  // A run that stops at its arguments writes no report, and parsing an empty string would throw.
  if (std::string r = Slurp(report); !r.empty()) shot.report = nlohmann::json::parse(r);
  std::remove(png.c_str());
  std::remove(dump.c_str());
  std::remove(report.c_str());
}

class GalleryScreenshot : public ::testing::Test {
 protected:
  // The server was already started when the fixture was constructed. Skipping here keeps the test
  // body from running.
  void SetUp() override {
    if (!Exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  }
  Xvfb xvfb_;
};

// Loose bounds, so that a change of shade does not break the probes. Green is left free for blue:
// (0, 120, 215) passes.
bool Blue(ui::Color c) { return c.b > 200 && c.r < 120; }
bool Red(ui::Color c) { return c.r > 200 && c.g < 80 && c.b < 80; }

// The light scheme's probes, per control family, on whatever display.
void CheckLightProbes(const Shot& s) {
  EXPECT_EQ(s.Pixel(4, 4), ui::Color::Rgba(255, 255, 255));
  // Buttons: the first row is the medium size.
  const auto* primary = s.Key("primary");
  const auto* danger = s.Key("danger");
  const auto* secondary = s.Key("secondary");
  ASSERT_TRUE(primary && danger && secondary);
  EXPECT_EQ((*primary)["h"], 36);
  EXPECT_TRUE(Blue(s.Inside(*primary, 0.05, 0.5))) << s.Inside(*primary, 0.05, 0.5).Hex();
  EXPECT_TRUE(Red(s.Inside(*danger, 0.05, 0.5))) << s.Inside(*danger, 0.05, 0.5).Hex();
  EXPECT_EQ(s.Inside(*secondary, 0.05, 0.5), ui::Color::Rgba(255, 255, 255));
  // Checkbox and switch families.
  const auto* box = s.Key("box");  // of the checked checkbox
  ASSERT_TRUE(box);
  EXPECT_TRUE(Blue(s.Inside(*box, 0.15, 0.15))) << s.Inside(*box, 0.15, 0.15).Hex();
  // The second track in the dump, as nth counts from 0. It is probed near its right end, where the
  // track's own colour shows.
  const auto* off_track = s.Key("track", 1);
  ASSERT_TRUE(off_track);
  EXPECT_EQ(s.Inside(*off_track, 0.85, 0.5).Hex(), "#EBEBEB");
  // Texts: every script has glyphs, and the Chinese sample has ink.
  for (const auto& e : s.dump) EXPECT_FALSE(e.contains("unknown_glyphs")) << e.dump();
  const auto* zh = s.Key("zh");
  ASSERT_TRUE(zh);
  int ink = 0;
  for (double fx = 0; fx < 1; fx += 0.01) {
    // Each dark sample adds 1. The grid takes about 900 samples over the text's box, and more than
    // 40 of them must be dark.
    for (double fy = 0.1; fy < 0.9; fy += 0.1) ink += s.Inside(*zh, fx, fy).r < 100;
  }
  EXPECT_GT(ink, 40);
}

TEST_F(GalleryScreenshot, LightSchemeProbes) {
  Shot s;
  RunGallery({"DISPLAY=" + xvfb_.display()}, {}, s);
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(cairo_surface_status(s.png), CAIRO_STATUS_SUCCESS);
  // No --size was given, so this is the program's default width.
  EXPECT_EQ(cairo_image_surface_get_width(s.png), 1280);
  EXPECT_EQ(s.report.value("display", ""), "x11");
  CheckLightProbes(s);
}

// The same gallery on a Wayland compositor (a private headless sway).
// Wayland has no read-back of a window, so the picture is the one the
// program handed to the compositor; the element dump and the program's
// report say what the compositor made of the window.
class GalleryWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.reason().empty()) GTEST_SKIP() << sway_.reason();
  }
  // Both variables must be set, since a null pointer cannot be added to a string. SetUp has
  // skipped the test by then if the compositor gave a reason not to run.
  std::vector<std::string> Env() const {
    return {std::string("WAYLAND_DISPLAY=") + std::getenv("WAYLAND_DISPLAY"),
            std::string("XDG_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR"), "GDK_BACKEND=wayland"};
  }
  displaytest::Sway sway_;
};

TEST_F(GalleryWayland, DrawsTheSameControlsAsUnderX11) {
  Shot s;
  RunGallery(Env(), {}, s);
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(cairo_surface_status(s.png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(s.report.value("display", ""), "wayland");
  // The fallback is the opposite of what is expected, here and in the checks like it, so a field
  // missing from the report fails the test.
  EXPECT_FALSE(s.report.value("layer_surface", true));
  EXPECT_GT(s.report.value("frames", 0), 0);
  CheckLightProbes(s);
}

TEST_F(GalleryWayland, BecomesALayerSurfaceWhereTheCompositorOffersThem) {
  Shot s;
  RunGallery(Env(), {"--layer", "--size", "640x480"}, s);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.report.value("display", ""), "wayland");
  EXPECT_TRUE(s.report.value("layer_surface", false));
  ASSERT_EQ(cairo_surface_status(s.png), CAIRO_STATUS_SUCCESS);
  // A layer surface keeps the size it asked for (a tiled window would not).
  EXPECT_EQ(cairo_image_surface_get_width(s.png), 640);
  EXPECT_EQ(cairo_image_surface_get_height(s.png), 480);
}

TEST_F(GalleryScreenshot, ALayerWindowOnX11IsAnOrdinaryOne) {
  Shot s;
  RunGallery({"DISPLAY=" + xvfb_.display()}, {"--layer", "--size", "640x480"}, s);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.report.value("display", ""), "x11");
  EXPECT_FALSE(s.report.value("layer_surface", true));
}

TEST_F(GalleryScreenshot, DarkSchemeAndTranslation) {
  Shot s;
  RunGallery({"DISPLAY=" + xvfb_.display()}, {"--dark", "--lang", "de"}, s);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.Pixel(4, 4).Hex(), "#121212");
  const auto* heading = s.Key("heading");
  ASSERT_TRUE(heading);
  // The translation is checked in the dump's text, the scheme in the pixels, so one run covers
  // both.
  EXPECT_EQ((*heading)["text"], "Komponentengalerie");
  const auto* secondary = s.Key("secondary");
  ASSERT_TRUE(secondary);
  EXPECT_EQ(s.Inside(*secondary, 0.05, 0.5).Hex(), "#262626");
}

// The widget kit's page on a real display, as a user opens it.
TEST_F(GalleryScreenshot, KitPageInBothSchemesAndTwoLanguages) {
  // The first case names no language, so it also fixes the language the page has by default.
  struct Case {
    std::vector<std::string> args;
    const char* background;
    const char* first_title;
  } cases[] = {
      {{"--page", "kit", "--still"}, "#FFFFFF", "文字与图标"},
      {{"--page", "kit", "--still", "--dark", "--lang", "en"}, "#121212", "Text and icons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_title);
    Shot s;
    RunGallery({"DISPLAY=" + xvfb_.display()}, c.args, s);
    ASSERT_EQ(s.status, 0);
    ASSERT_TRUE(s.png);
    EXPECT_EQ(s.Pixel(4, 4).Hex(), c.background);
    const auto* primary = s.Key("primary");
    const auto* danger = s.Key("danger");
    ASSERT_TRUE(primary && danger);
    EXPECT_TRUE(Blue(s.Inside(*primary, 0.05, 0.5))) << s.Inside(*primary, 0.05, 0.5).Hex();
    EXPECT_TRUE(Red(s.Inside(*danger, 0.05, 0.5))) << s.Inside(*danger, 0.05, 0.5).Hex();
    bool titled = false;
    for (const auto& e : s.dump) titled = titled || e.value("text", "") == c.first_title;
    EXPECT_TRUE(titled);
    for (const auto& e : s.dump) EXPECT_FALSE(e.contains("unknown_glyphs")) << e.dump();
  }
  // An unknown page ends the program with 2 while it reads its arguments, before it opens a
  // display, so there is no picture or report to look at.
  Shot bad;
  RunGallery({"DISPLAY=" + xvfb_.display()}, {"--page", "nope"}, bad);
  EXPECT_EQ(bad.status, 2);
}

// The element keyed `key` in the dump file's current frame, or nothing.
std::optional<nlohmann::json> DumpedElement(const std::string& dump, const std::string& key) {
  std::stringstream lines(Slurp(dump));
  for (std::string l; std::getline(lines, l);) {
    // The program may be writing the file while it is read. A line cut short is skipped instead of
    // throwing, and the caller polls again.
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_discarded() && j.value("key", "") == key) return j;
  }
  return std::nullopt;
}

// Runs a program to its end and gives its exit code, or -1 when it could not be started or was
// ended by a signal. DISPLAY is its whole environment and no PATH is searched, so args[0] has to
// be a full path.
int RunTool(const std::vector<std::string>& args, const std::string& display) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  std::string d = "DISPLAY=" + display;
  char* envp[] = {d.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A user folds the kit page's disclosure with the pointer on a real display.
TEST_F(GalleryScreenshot, KitPageTakesPointerClicksOnARealDisplay) {
  if (!Exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
  std::string dir = ::testing::TempDir();
  std::string dump = dir + "/kitpage_" + std::to_string(getpid()) + ".jsonl";
  // Started by hand because RunGallery waits for the program to end. Without --screenshot it runs
  // until the signal below.
  std::vector<std::string> args{KIT_GALLERY_PATH, "--page", "kit", "--still"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"KIVO_UI_DUMP=" + dump, "ASAN_OPTIONS=detect_leaks=0", "HOME=" + dir,
                               "NO_AT_BRIDGE=1", "XDG_RUNTIME_DIR=" + dir, "DISPLAY=" + xvfb_.display()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, KIT_GALLERY_PATH, nullptr, nullptr, argv.data(), envp.data()), 0);
  using base::testing::WaitUntil;
  // Clicks 8 pixels in from the element's top left corner. xdotool's %1 is the window its search
  // found, so the position is relative to the window, as the dump's are. The asserts leave only
  // this lambda, not the test.
  auto click = [&](const char* key) {
    auto e = DumpedElement(dump, key);
    ASSERT_TRUE(e) << key;
    int x = static_cast<int>((*e)["x"].get<double>() + 8), y = static_cast<int>((*e)["y"].get<double>() + 8);
    ASSERT_EQ(RunTool({"/usr/bin/xdotool", "search", "--sync", "--name", "Kivo kit gallery", "mousemove", "--window",
                       "%1", std::to_string(x), std::to_string(y), "click", "1"},
                      xvfb_.display()),
              0);
  };
  // The program starts on its own time, so the first frame's dump has to appear before anything
  // can be clicked.
  ASSERT_TRUE(WaitUntil([&] { return DumpedElement(dump, "checkbox").has_value(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(DumpedElement(dump, "hd")->value("expanded", false));
  click("hd");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto e = DumpedElement(dump, "hd");
        return e && !e->value("expanded", false);
      },
      std::chrono::seconds(20)));
  kill(pid, SIGTERM);
  // The program is waited for before its dump is removed, so it cannot write the file again
  // afterwards.
  waitpid(pid, nullptr, 0);
  std::remove(dump.c_str());
}

// The window shows exactly the picture the headless backend paints.
TEST_F(GalleryScreenshot, WindowMatchesTheHeadlessPicture) {
  Shot s;
  RunGallery({"DISPLAY=" + xvfb_.display()}, {"--still"}, s);
  ASSERT_EQ(s.status, 0);
  ASSERT_TRUE(revorir::LoadFonts());
  runtime::FakeClock clock;
  // Size, rows and the still flag must equal what the program uses for these arguments, or the two
  // pictures differ for reasons other than painting.
  ui::HeadlessWindow win(clock, 1280, 800);
  GalleryState st;
  st.still = true;
  st.rows = HistoryRows(1000);
  auto view = [&](ui::Ui& ui) { GalleryView(ui, st); };
  // Settle as the window does: frames until nothing is due.
  win.Frame(view);
  // Time moves only through Advance. The 100 steps of 16 ms allow 1.6 s for entrances to finish,
  // and the bound keeps an endless animation from hanging the test; the assert after the loop
  // reports one.
  for (int i = 0; i < 100 && win.ui().NextFrameAt(); ++i) {
    clock.Advance(std::chrono::milliseconds(16));
    win.FramesDue(view);
  }
  ASSERT_FALSE(win.ui().NextFrameAt());
  int differ = 0, total = 0;
  for (int y = 0; y < 800; y += 7) {
    for (int x = 0; x < 1280; x += 7) {
      ++total;
      ui::Color a = s.Pixel(x, y), b = win.Pixel(static_cast<float>(x), static_cast<float>(y));
      differ += std::abs(a.r - b.r) > 2 || std::abs(a.g - b.g) > 2 || std::abs(a.b - b.b) > 2;
    }
  }
  // Every seventh pixel both ways gives 115 rows of 183, or 21045 samples. The limit is then 21,
  // so at most 20 may differ by more than 2 in a channel.
  EXPECT_LT(differ, total / 1000) << differ << " of " << total;
}

// Needs no display, so it also runs where the tests above are skipped.
TEST(GalleryHeadless, ClicksReachTheControls) {
  ASSERT_TRUE(revorir::LoadFonts());
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800);
  GalleryState st;
  st.rows = HistoryRows(1000);
  auto view = [&](ui::Ui& ui) { GalleryView(ui, st); };
  win.Frame(view);
  const ui::Element* sw = win.ui().Find("switch-off");
  ASSERT_TRUE(sw);
  win.Click(sw->rect.x + 10, sw->rect.y + 10);
  win.Frame(view);
  EXPECT_TRUE(st.switch_off);
  // Looked up again after the frame, not kept from the earlier one, since each frame builds the
  // view anew.
  const ui::Element* p = win.ui().Find("primary");
  win.Click(p->rect.x + 10, p->rect.y + 10);
  win.Frame(view);
  EXPECT_EQ(st.clicks, 1);
  // The history list scrolls and builds only the rows in view.
  const ui::Element* list = win.ui().Find("history");
  // At 28 a row this scrolls by 100 rows, which brings row-100 into view and leaves row-10 far
  // above it.
  win.Wheel(list->rect.x + 50, list->rect.y + 50, 28 * 100);
  win.Frame(view);
  EXPECT_NE(win.ui().Find("row-100"), nullptr);
  EXPECT_EQ(win.ui().Find("row-10"), nullptr);
  // The state holds 1000 rows, so building them all would go well past this bound.
  EXPECT_LT(win.ui().elements().size(), 400u);
}

}  // namespace
}  // namespace kivo::kitgallery
