// The shell page's toolbar search on a real X display, driven as a user
// drives it: xdotool presses Ctrl+F, types, moves the highlight with the
// arrow keys, commits with Enter and picks a row with a click; the
// program's element dump says what the window showed after each step, and
// a screenshot of the screen says what it drew.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/field_look.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

extern char** environ;

namespace kivo::kitgallery {
namespace {

using displaytest::RunTool;
using Dump = std::vector<nlohmann::json>;

// An X server of its own; sets DISPLAY for the tools while it lives.
class SearchXvfb {
 public:
  SearchXvfb() {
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
  ~SearchXvfb() {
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

// The gallery's shell page in English and its latest element dump (every
// element, in tree order).
class SearchProcess {
 public:
  explicit SearchProcess(const std::string& display) {
    dir_ = ::testing::TempDir();
    dump_ = dir_ + "/search_" + std::to_string(getpid()) + ".jsonl";
    std::remove(dump_.c_str());
    std::vector<std::string> args{KIT_GALLERY_PATH, "--page", "shell", "--lang", "en", "--size", "1280x700"};
    std::vector<std::string> env{"DISPLAY=" + display, "KIVO_UI_DUMP=" + dump_, "ASAN_OPTIONS=detect_leaks=0",
                                 "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "NO_AT_BRIDGE=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, KIT_GALLERY_PATH, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  }
  ~SearchProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(dump_.c_str());
  }
  bool started() const { return pid_ > 0; }
  Dump Read() const {
    Dump out;
    std::ifstream f(dump_);
    for (std::string l; std::getline(f, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  template <class Pred>
  bool Until(Pred pred) {
    return base::testing::WaitUntil([&] { return pred(Read()); }, std::chrono::seconds(15));
  }
  bool FindWindow() {
    auto out = RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Kivo kit gallery"});
    if (!out || out->empty()) return false;
    window_ = out->substr(0, out->find('\n'));
    RunTool({"xdotool", "windowmove", "--sync", window_, "0", "0"});
    return true;
  }
  void Key(const std::string& key) { RunTool({"xdotool", "key", "--clearmodifiers", key}); }
  void Type(const std::string& text) { RunTool({"xdotool", "type", "--delay", "40", text}); }
  void ClickAt(int x, int y) {
    RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }

 private:
  pid_t pid_ = 0;
  std::string dir_, dump_, window_;
};

const nlohmann::json* ByKey(const Dump& d, const std::string& key) {
  for (const auto& e : d) {
    if (e.value("key", "") == key) return &e;
  }
  return nullptr;
}
// The input of the toolbar search (the one combobox of the shell page).
const nlohmann::json* Input(const Dump& d) {
  for (const auto& e : d) {
    if (e.value("role", "") == "combobox") return &e;
  }
  return nullptr;
}
// The suggestion rows, in order.
std::vector<const nlohmann::json*> Options(const Dump& d) {
  std::vector<const nlohmann::json*> out;
  for (const auto& e : d) {
    if (e.value("role", "") == "option") out.push_back(&e);
  }
  return out;
}
bool Focused(const nlohmann::json* e) { return e && e->value("focused", false); }

TEST(SearchProcess, CtrlFTypeArrowEnterAndAClickAddChips) {
  SearchXvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  SearchProcess p(x.display());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Until([](const Dump& d) { return ByKey(d, "token:time:week") != nullptr; }));
  ASSERT_TRUE(p.FindWindow());
  // Three chips to begin with, no suggestions.
  Dump d = p.Read();
  EXPECT_NE(ByKey(d, "token:tag:工作"), nullptr);
  EXPECT_NE(ByKey(d, "token:device:pixel"), nullptr);
  EXPECT_TRUE(Options(d).empty());
  EXPECT_FALSE(Focused(Input(d)));

  p.Key("ctrl+f");
  ASSERT_TRUE(p.Until([](const Dump& d) { return Focused(Input(d)); }));

  // Typing shows the matching tags, the first one highlighted.
  p.Type("i");
  ASSERT_TRUE(p.Until([](const Dump& d) { return Options(d).size() == 2; }));
  d = p.Read();
  auto rows = Options(d);
  EXPECT_EQ((*rows[0])["label"], "Receipts");
  EXPECT_EQ((*rows[1])["label"], "Snippets");
  EXPECT_TRUE(rows[0]->value("selected", false));
  EXPECT_EQ(Input(d)->value("value", ""), "i");
  EXPECT_TRUE(Input(d)->value("expanded", false));

  // Down moves the highlight; Enter commits it as a chip and clears the text.
  p.Key("Down");
  ASSERT_TRUE(p.Until([](const Dump& d) {
    auto r = Options(d);
    return r.size() == 2 && r[1]->value("selected", false);
  }));
  p.Key("Return");
  ASSERT_TRUE(p.Until([](const Dump& d) { return ByKey(d, "token:tag:Snippets") != nullptr; }));
  d = p.Read();
  EXPECT_EQ(Input(d)->value("value", ""), "");
  EXPECT_TRUE(Options(d).empty());
  EXPECT_TRUE(Focused(Input(d)));

  // Type again: the chosen tag is no longer offered; a click picks the row.
  p.Type("i");
  ASSERT_TRUE(p.Until([](const Dump& d) { return Options(d).size() == 1; }));
  d = p.Read();
  const auto& row = *Options(d)[0];
  EXPECT_EQ(row["label"], "Receipts");
  p.ClickAt(static_cast<int>(row["x"].get<double>() + 20),
            static_cast<int>(row["y"].get<double>() + row["h"].get<double>() / 2));
  ASSERT_TRUE(p.Until([](const Dump& d) { return ByKey(d, "token:tag:Receipts") != nullptr; }));
  d = p.Read();
  EXPECT_TRUE(Focused(Input(d)));  // the click kept the focus in the field

  // Backspace on the empty input takes the last chip off again.
  p.Key("BackSpace");
  ASSERT_TRUE(p.Until([](const Dump& d) { return ByKey(d, "token:tag:Receipts") == nullptr; }));

  // What the screen shows: the focused pill's accent border, and a tag
  // chip in the tag colours.
  std::string png = ::testing::TempDir() + "/search_" + std::to_string(getpid()) + ".png";
  ASSERT_TRUE(RunTool({"import", "-window", "root", "png:" + png}).has_value());
  cairo_surface_t* img = cairo_image_surface_create_from_png(png.c_str());
  std::remove(png.c_str());
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  auto pixel = [&](double px, double py) {
    const unsigned char* data = cairo_image_surface_get_data(img);
    uint32_t v;
    std::memcpy(&v, data + static_cast<int>(py) * cairo_image_surface_get_stride(img) + static_cast<int>(px) * 4, 4);
    return ui::Color::Rgba((v >> 16) & 255, (v >> 8) & 255, v & 255);
  };
  d = p.Read();
  desktopkit::Kit kit = desktopkit::For(false);
  const auto* pill = ByKey(d, "shell-search");
  ASSERT_NE(pill, nullptr);
  double px = (*pill)["x"].get<double>() + (*pill)["w"].get<double>() / 2, py = (*pill)["y"].get<double>();
  ui::Color border = pixel(px, py), accent = kit.Color("accent-500");
  EXPECT_NEAR(border.r, accent.r, 12) << border.Hex();
  EXPECT_NEAR(border.g, accent.g, 12) << border.Hex();
  EXPECT_NEAR(border.b, accent.b, 12) << border.Hex();
  const auto* chip = ByKey(d, "token:tag:Snippets");
  ASSERT_NE(chip, nullptr);
  ui::Color bg = pixel((*chip)["x"].get<double>() + 3, (*chip)["y"].get<double>() + (*chip)["h"].get<double>() / 2);
  EXPECT_EQ(bg.Hex(), desktopkit::fldKindColors(kit, 1).first.Hex());
  cairo_surface_destroy(img);
}

}  // namespace
}  // namespace kivo::kitgallery
