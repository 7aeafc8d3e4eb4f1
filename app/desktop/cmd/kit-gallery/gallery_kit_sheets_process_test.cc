// The kit page's modals on a real X display, driven as a user drives them:
// xdotool scrolls to the section, clicks its buttons and presses Escape;
// the program's element dump says what the window showed and which
// element had the focus after each step. A screenshot of the page started
// with the sheet up is probed for the scrim and the panel.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

extern char** environ;

namespace kivo::kitgallery {
namespace {

using displaytest::RunTool;
using Dump = std::map<std::string, nlohmann::json>;

// An X server whose screen holds the whole 1280 x 800 window; DISPLAY is
// set for the tools while it lives.
class PageXvfb {
 public:
  PageXvfb() {
    if (!displaytest::HaveProgram("Xvfb") || !displaytest::HaveProgram("xdotool")) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24",
                                  "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) return;
    display_ = ":" + std::string(buf, static_cast<size_t>(n) - (buf[n - 1] == '\n' ? 1 : 0));
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~PageXvfb() {
    if (!saved_.empty()) {
      setenv("DISPLAY", saved_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_, saved_;
};

pid_t Start(const std::vector<std::string>& args, const std::string& display, const std::string& dump) {
  std::string dir = ::testing::TempDir();
  std::vector<std::string> env{"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0", "HOME=" + dir,
                               "XDG_RUNTIME_DIR=" + dir, "NO_AT_BRIDGE=1"};
  if (!dump.empty()) env.push_back("KIVO_UI_DUMP=" + dump);
  std::vector<std::string> a = args;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, KIT_GALLERY_PATH, nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
  return pid;
}

class KitPageProcess {
 public:
  explicit KitPageProcess(const std::string& display) {
    dump_ = ::testing::TempDir() + "/kit_sheets_" + std::to_string(getpid()) + ".jsonl";
    std::remove(dump_.c_str());
    pid_ = Start({KIT_GALLERY_PATH, "--page", "kit", "--lang", "en", "--still"}, display, dump_);
  }
  ~KitPageProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(dump_.c_str());
  }
  bool started() const { return pid_ > 0; }
  // The last dump, by key (the first element of each key).
  Dump Read() const {
    Dump out;
    std::ifstream f(dump_);
    for (std::string l; std::getline(f, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_discarded() || !j.contains("key")) continue;
      out.emplace(j["key"].get<std::string>(), j);
    }
    return out;
  }
  template <class Pred>
  bool Until(Pred pred) {
    return base::testing::WaitUntil([&] { return pred(Read()); }, std::chrono::seconds(15));
  }
  // Clicks the middle of the element keyed `key` (window at the origin).
  bool Click(const std::string& key) {
    Dump d = Read();
    auto it = d.find(key);
    if (it == d.end()) return false;
    const auto& e = it->second;
    int x = static_cast<int>(e["x"].get<double>() + e["w"].get<double>() / 2);
    int y = static_cast<int>(e["y"].get<double>() + e["h"].get<double>() / 2);
    return RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).has_value();
  }
  // Turns the wheel over the page until `key` lies inside the window.
  bool ScrollTo(const std::string& key, double window_h) {
    for (int i = 0; i < 40; ++i) {
      Dump d = Read();
      auto it = d.find(key);
      if (it == d.end()) return false;
      double y = it->second["y"].get<double>(), h = it->second["h"].get<double>();
      if (y >= 0 && y + h <= window_h - 20) return true;
      RunTool({"xdotool", "mousemove", "640", "400", "click", y < 0 ? "4" : "5"});
      std::string before = d["kit-sheets"].dump();
      base::testing::WaitUntil([&] { return Read()["kit-sheets"].dump() != before; }, std::chrono::seconds(2));
    }
    return false;
  }
  void Key(const std::string& key) { RunTool({"xdotool", "key", key}); }

 private:
  pid_t pid_ = 0;
  std::string dump_;
};

bool Has(const Dump& d, const char* key) { return d.count(key) > 0; }
bool Focused(const Dump& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.value("focused", false);
}
std::string TextOf(const Dump& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? "" : it->second.value("text", "");
}

TEST(KitSheetsProcess, OpenCloseOnClosedOnceAndFocus) {
  PageXvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  KitPageProcess p(x.display());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "open-sheet"); }));
  ASSERT_TRUE(base::testing::WaitUntil(
      [] { return RunTool({"xdotool", "search", "--onlyvisible", "--name", "Kivo kit gallery"}).has_value(); },
      std::chrono::seconds(15)));
  ASSERT_TRUE(p.ScrollTo("open-sheet", 800));
  EXPECT_EQ(TextOf(p.Read(), "sheet-closed"), "Sheet closed 0 times");

  // The sheet: up with the focus on its panel; Escape closes it, and
  // OnClosed runs once when the dismissal has played.
  ASSERT_TRUE(p.Click("open-sheet"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "sheet-panel") && Focused(d, "sheet-panel"); }));
  EXPECT_EQ(p.Read()["sheet-panel"]["w"].get<double>(), 576);
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "sheet-panel"); }));
  ASSERT_TRUE(p.Until([](const Dump& d) { return TextOf(d, "sheet-closed") == "Sheet closed 1 times"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(TextOf(p.Read(), "sheet-closed"), "Sheet closed 1 times");

  // Reopened and closed from its done button: one more.
  ASSERT_TRUE(p.Click("open-sheet"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "done") && d.at("sheet-panel").value("opacity", 1.0) == 1; }));
  ASSERT_TRUE(p.Click("done"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return TextOf(d, "sheet-closed") == "Sheet closed 2 times"; }));
  EXPECT_FALSE(Has(p.Read(), "sheet-panel"));

  // The destructive alert focuses its cancel button; Escape closes it,
  // and so does cancel.
  ASSERT_TRUE(p.Click("open-alert"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "cancel") && Focused(d, "cancel"); }));
  EXPECT_FALSE(Focused(p.Read(), "confirm"));
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "cancel"); }));
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "panel"); }));
  ASSERT_TRUE(p.Click("open-alert"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "cancel") && d.at("panel").value("opacity", 1.0) == 1; }));
  ASSERT_TRUE(p.Click("cancel"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "cancel"); }));
  EXPECT_EQ(TextOf(p.Read(), "sheet-closed"), "Sheet closed 2 times") << "the alert is not the sheet";
}

// The page started with the sheet up: the scrim darkens the page around
// the panel, and the panel shows the window's own background unscrimmed.
TEST(KitSheetsProcess, ScreenshotOfTheSheetOverThePage) {
  PageXvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::string png = ::testing::TempDir() + "/kit_sheet_" + std::to_string(getpid()) + ".png";
    std::vector<std::string> args{KIT_GALLERY_PATH, "--page",       "kit", "--still", "--open", "sheet",
                                  "--size",         "1000x700",     "--screenshot", png};
    if (dark) args.push_back("--dark");
    pid_t pid = Start(args, x.display(), "");
    ASSERT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    cairo_surface_t* img = cairo_image_surface_create_from_png(png.c_str());
    std::remove(png.c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    auto pixel = [&](int px, int py) {
      const unsigned char* d = cairo_image_surface_get_data(img);
      uint32_t v;
      std::memcpy(&v, d + py * cairo_image_surface_get_stride(img) + px * 4, 4);
      return ui::Color::Rgba((v >> 16) & 255, (v >> 8) & 255, v & 255);
    };
    desktopkit::Kit kit = desktopkit::For(dark);
    ui::Color bg = kit.Color("background-full"), scrim = kit.scrim();
    double a = scrim.a / 255.0;
    auto near = [](ui::Color got, double r, double g, double b) {
      return std::abs(got.r - r) <= 2 && std::abs(got.g - g) <= 2 && std::abs(got.b - b) <= 2;
    };
    // Outside the panel, in the page's own margin: the scrim over the
    // window background.
    ui::Color out = pixel(8, 350);
    EXPECT_TRUE(near(out, scrim.r * a + bg.r * (1 - a), scrim.g * a + bg.g * (1 - a), scrim.b * a + bg.b * (1 - a)))
        << out.Hex() << " over " << bg.Hex();
    // Inside the 576-wide panel's padding (centred: x from 212), at its
    // vertical middle: the window background as it is.
    float left = (1000 - desktopkit::sheetWidth(desktopkit::SheetMedium)) / 2;
    EXPECT_EQ(pixel(static_cast<int>(left) + 8, 350).Hex(), bg.Hex());
    cairo_surface_destroy(img);
  }
}

}  // namespace
}  // namespace kivo::kitgallery
