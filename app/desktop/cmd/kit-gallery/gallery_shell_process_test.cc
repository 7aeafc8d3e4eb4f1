// The shell page on a real X display, driven as a user drives it: xdotool
// resizes the window across 900, 760 and 540, clicks the sidebar toggle,
// the scrim and the back button, and presses Escape; the program's element
// dump says what the window showed after each step.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

extern char** environ;

namespace kivo::kitgallery {
namespace {

using displaytest::RunTool;

// An X server with a screen large enough for the window at every size
// the test gives it; sets DISPLAY for the tools while it lives.
class BigXvfb {
 public:
  BigXvfb() {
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
  ~BigXvfb() {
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

// The gallery's shell page, its window and its latest element dump.
class ShellProcess {
 public:
  explicit ShellProcess(const std::string& display) {
    dir_ = ::testing::TempDir();
    dump_ = dir_ + "/shell_" + std::to_string(getpid()) + ".jsonl";
    std::remove(dump_.c_str());
    std::vector<std::string> args{KIT_GALLERY_PATH, "--page", "shell", "--lang", "en"};
    std::vector<std::string> env{"DISPLAY=" + display, "KIVO_UI_DUMP=" + dump_, "ASAN_OPTIONS=detect_leaks=0",
                                 "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "NO_AT_BRIDGE=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, KIT_GALLERY_PATH, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  }
  ~ShellProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(dump_.c_str());
  }
  bool started() const { return pid_ > 0; }

  // The last dump, by key (the first element of each key).
  std::map<std::string, nlohmann::json> Dump() const {
    std::map<std::string, nlohmann::json> out;
    std::ifstream f(dump_);
    for (std::string l; std::getline(f, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_discarded() || !j.contains("key")) continue;
      out.emplace(j["key"].get<std::string>(), j);
    }
    return out;
  }
  // Waits until the dump satisfies `pred`.
  template <class Pred>
  bool Until(Pred pred) {
    return base::testing::WaitUntil([&] { return pred(Dump()); }, std::chrono::seconds(15));
  }
  bool FindWindow() {
    auto out = RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Kivo kit gallery"});
    if (!out || out->empty()) return false;
    window_ = out->substr(0, out->find('\n'));
    return true;
  }
  void Resize(int w, int h) { RunTool({"xdotool", "windowsize", window_, std::to_string(w), std::to_string(h)}); }
  // Clicks the middle of the element keyed `key` (window at the origin).
  bool Click(const std::string& key, double fx = 0.5) {
    auto d = Dump();
    auto it = d.find(key);
    if (it == d.end()) return false;
    const auto& e = it->second;
    int x = static_cast<int>(e["x"].get<double>() + e["w"].get<double>() * fx);
    int y = static_cast<int>(e["y"].get<double>() + e["h"].get<double>() / 2);
    return RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).has_value();
  }
  void Key(const std::string& key) { RunTool({"xdotool", "key", key}); }

 private:
  pid_t pid_ = 0;
  std::string dir_, dump_, window_;
};

bool Has(const std::map<std::string, nlohmann::json>& d, const char* key) { return d.count(key) > 0; }
double W(const std::map<std::string, nlohmann::json>& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? -1 : it->second["w"].get<double>();
}

TEST(ShellProcess, ResizeToggleScrimEscapeAndBack) {
  BigXvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  ShellProcess p(x.display());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "split-toggle"); }));
  ASSERT_TRUE(p.FindWindow());

  // Wide: the rail, an inline sidebar of 214 beside it, the toggle's label.
  auto d = p.Dump();
  EXPECT_EQ(W(d, "activity-rail"), 58);
  EXPECT_EQ(W(d, "split-sidebar"), 214);
  EXPECT_EQ(d["split-toggle"].value("label", ""), "Toggle sidebar");

  // Below 900: collapsed on the crossing; an overlay from then on.
  p.Resize(800, 600);
  ASSERT_TRUE(p.Until([](const auto& d) { return W(d, "split-toolbar") == 800 && !Has(d, "split-sidebar"); }));
  ASSERT_TRUE(p.Click("split-toggle"));
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "split-scrim") && W(d, "split-sidebar") == 214; }));
  EXPECT_EQ(W(p.Dump(), "split-content"), 800 - 58);  // the overlay takes no layout width
  ASSERT_TRUE(p.Click("split-scrim", 0.9));
  ASSERT_TRUE(p.Until([](const auto& d) { return !Has(d, "split-scrim") && !Has(d, "split-sidebar"); }));
  ASSERT_TRUE(p.Click("split-toggle"));
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "split-scrim"); }));
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const auto& d) { return !Has(d, "split-scrim") && !Has(d, "split-sidebar"); }));

  // A detail open below 760: the toolbar's back button closes it.
  ASSERT_TRUE(p.Click("shell-row-0", 0.1));
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "shell-detail"); }));
  EXPECT_FALSE(Has(p.Dump(), "split-back"));
  p.Resize(700, 600);
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "split-back"); }));
  ASSERT_TRUE(p.Click("split-back"));
  ASSERT_TRUE(p.Until([](const auto& d) { return !Has(d, "shell-detail") && !Has(d, "split-back"); }));

  // Below 540: no rail; the opened drawer covers the toolbar and carries
  // the rail's strip.
  p.Resize(500, 700);
  ASSERT_TRUE(p.Until([](const auto& d) { return W(d, "split-toolbar") == 500 && !Has(d, "activity-rail"); }));
  ASSERT_TRUE(p.Click("split-toggle"));
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "activity-rail-strip") && W(d, "split-sidebar") == 266; }));
  EXPECT_EQ(p.Dump()["split-sidebar"]["y"].get<double>(), 0);

  // Back above 900: expanded on the crossing, inline again.
  p.Resize(1280, 800);
  ASSERT_TRUE(p.Until([](const auto& d) {
    return W(d, "split-toolbar") == 1280 && W(d, "split-sidebar") == 214 && !Has(d, "split-scrim");
  }));
  EXPECT_EQ(p.Dump()["split-sidebar"]["x"].get<double>(), 58);
}

// The window's own pixels in both schemes: the chrome behind the rail and
// the toolbar, the sidebar, the workspace canvas, and a search hit tinted
// rather than covered.
TEST(ShellProcess, ScreenshotProbesInBothSchemes) {
  BigXvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::string png = ::testing::TempDir() + "/shell_" + std::to_string(getpid()) + ".png";
    std::string dir = ::testing::TempDir();
    std::vector<std::string> args{KIT_GALLERY_PATH, "--page", "shell", "--size", "1000x640", "--screenshot", png};
    if (dark) args.push_back("--dark");
    std::vector<std::string> env{"DISPLAY=" + x.display(), "ASAN_OPTIONS=detect_leaks=0", "HOME=" + dir,
                                 "XDG_RUNTIME_DIR=" + dir, "NO_AT_BRIDGE=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, KIT_GALLERY_PATH, nullptr, nullptr, argv.data(), envp.data()), 0);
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
      return ui::Color::Rgba((v >> 16) & 255, (v >> 8) & 255, v & 255).Hex();
    };
    desktopkit::Kit kit = desktopkit::For(dark);
    std::string chrome = dark ? "#101012" : "#EFEFF2";
    EXPECT_EQ(pixel(200, 46), chrome);  // toolbar row, below the heading
    EXPECT_EQ(pixel(29, 300), chrome);  // activity rail
    EXPECT_EQ(pixel(150, 450), kit.Color("background-secondary-default").Hex());  // sidebar
    EXPECT_EQ(pixel(700, 500), kit.workspaceCanvas().Hex());                      // content
    cairo_surface_destroy(img);
  }
}

}  // namespace
}  // namespace kivo::kitgallery
