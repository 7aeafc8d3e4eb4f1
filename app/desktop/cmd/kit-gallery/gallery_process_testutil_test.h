// What every process test of the gallery shares: a private X server large
// enough for the window at every size the tests give it, the gallery
// program started on it with its element dump, the user's hand through
// xdotool, and the pixels of a screenshot.
//
// Each test owns one GalleryXvfb and the GalleryProcess objects it starts;
// both end their process (SIGTERM, then wait) when they go out of scope.
// Not thread-safe: a test drives its process from its own thread.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/color.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

extern char** environ;

namespace kivo::kitgallery::testutil {

using displaytest::RunTool;
// Every element of the latest frame, in tree order.
using Elements = std::vector<nlohmann::json>;
// The first element of each key in the latest frame.
using Keyed = std::map<std::string, nlohmann::json>;

// An Xvfb with a 1400 x 900 screen on a display number of its own
// (displaytest::XvfbServer), so parallel test programs never collide;
// DISPLAY is set for this process (and so for xdotool) while it lives.
// ok() is false where Xvfb or xdotool is not installed or the server did
// not come up.
class GalleryXvfb {
 public:
  GalleryXvfb() {
    if (!displaytest::HaveProgram("xdotool") || !server_.Start("1400x900x24")) return;
    display_ = server_.display();
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~GalleryXvfb() {
    if (!display_.empty()) {
      if (saved_) {
        setenv("DISPLAY", saved_->c_str(), 1);
      } else {
        unsetenv("DISPLAY");
      }
    }
  }
  GalleryXvfb(const GalleryXvfb&) = delete;
  GalleryXvfb& operator=(const GalleryXvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  static constexpr const char* kSkip = "Xvfb or xdotool is not installed";
  const std::string& display() const { return display_; }

 private:
  displaytest::XvfbServer server_;
  std::string display_;
  std::optional<std::string> saved_;
};

// Starts the gallery with `args` (those after the program's name) on
// `display`, in a home and runtime directory of the test's own; with a
// non-empty `dump`, the program writes its element dump there. Returns the
// pid, or 0 when it could not start.
inline pid_t StartGallery(const std::vector<std::string>& args, const std::string& display,
                          const std::string& dump = "") {
  std::string dir = ::testing::TempDir();
  std::vector<std::string> all{KIT_GALLERY_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> env{"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0", "HOME=" + dir,
                               "XDG_RUNTIME_DIR=" + dir, "NO_AT_BRIDGE=1"};
  if (!dump.empty()) env.push_back("KIVO_UI_DUMP=" + dump);
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, KIT_GALLERY_PATH, nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
  return pid;
}

// Runs the gallery to its end (a --screenshot run); returns its exit
// status, or -1 when it did not start or did not exit by itself.
inline int RunGallery(const std::vector<std::string>& args, const std::string& display) {
  pid_t pid = StartGallery(args, display);
  if (pid <= 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A PNG read whole and deleted from disk; Pixel reads one opaque colour.
class Png {
 public:
  explicit Png(const std::string& path) : img_(cairo_image_surface_create_from_png(path.c_str())) {
    std::remove(path.c_str());
  }
  ~Png() { cairo_surface_destroy(img_); }
  Png(const Png&) = delete;
  Png& operator=(const Png&) = delete;

  bool ok() const { return cairo_surface_status(img_) == CAIRO_STATUS_SUCCESS; }
  ui::Color Pixel(double x, double y) const {
    const unsigned char* d = cairo_image_surface_get_data(img_);
    uint32_t v;
    std::memcpy(&v, d + static_cast<int>(y) * cairo_image_surface_get_stride(img_) + static_cast<int>(x) * 4, 4);
    return ui::Color::Rgba((v >> 16) & 255, (v >> 8) & 255, v & 255);
  }

 private:
  cairo_surface_t* img_;
};

// A file name in the test's temporary directory, unique to this process.
inline std::string TempFile(const std::string& stem, const std::string& ext) {
  return ::testing::TempDir() + "/" + stem + "_" + std::to_string(getpid()) + ext;
}

// The gallery started with a dump, its window and what it showed last.
// The window is moved to the screen's origin once found, so the dump's
// coordinates are the screen's.
class GalleryProcess {
 public:
  // `name` keeps the dumps of the tests in one directory apart.
  GalleryProcess(const std::string& display, const std::string& name, const std::vector<std::string>& args)
      : dump_(TempFile(name, ".jsonl")) {
    std::remove(dump_.c_str());
    pid_ = StartGallery(args, display, dump_);
  }
  ~GalleryProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(dump_.c_str());
  }
  GalleryProcess(const GalleryProcess&) = delete;
  GalleryProcess& operator=(const GalleryProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The latest dump: every element, or the first of each key.
  Elements All() const {
    Elements out;
    std::ifstream f(dump_);
    for (std::string l; std::getline(f, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  Keyed Dump() const {
    Keyed out;
    for (auto& j : All()) {
      if (j.contains("key")) out.emplace(j["key"].get<std::string>(), std::move(j));
    }
    return out;
  }
  // The subtree of the first element keyed `under`, by key: keys that
  // repeat in other sections then name this section's element.
  Keyed Under(const std::string& under) const {
    Keyed out;
    int depth = -1;  // of the `under` element while inside its subtree
    for (auto& j : All()) {
      const int d = j.value("depth", 0);
      if (depth < 0) {
        if (j.value("key", "") == under) depth = d;
        continue;
      }
      if (d <= depth) break;
      if (j.contains("key")) out.emplace(j["key"].get<std::string>(), std::move(j));
    }
    return out;
  }
  // Waits until the keyed dump, or the list of all elements, satisfies
  // `pred`.
  template <class Pred>
  bool Until(Pred pred) {
    return base::testing::WaitUntil([&] { return pred(Dump()); }, std::chrono::seconds(15));
  }
  template <class Pred>
  bool UntilAll(Pred pred) {
    return base::testing::WaitUntil([&] { return pred(All()); }, std::chrono::seconds(15));
  }

  // Waits until the dump holds `key` and the window is visible: a frame
  // may be dumped before the window is mapped, and xdotool's clicks reach
  // nothing until it is.
  bool Shown(const std::string& key) {
    if (!Until([&](const Keyed& d) { return d.count(key) > 0; })) return false;
    return base::testing::WaitUntil(
        [] { return RunTool({"xdotool", "search", "--onlyvisible", "--name", "Kivo kit gallery"}).has_value(); },
        std::chrono::seconds(15));
  }

  // Finds the visible window and moves it to the origin.
  bool FindWindow() {
    auto out = RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Kivo kit gallery"});
    if (!out || out->empty()) return false;
    window_ = out->substr(0, out->find('\n'));
    RunTool({"xdotool", "windowmove", "--sync", window_, "0", "0"});
    return true;
  }
  void Resize(int w, int h) { RunTool({"xdotool", "windowsize", window_, std::to_string(w), std::to_string(h)}); }
  void ClickAt(int x, int y) { RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
  // Clicks the element keyed `key` at `fx` of its width, half its height.
  bool Click(const std::string& key, double fx = 0.5) {
    Keyed d = Dump();
    auto it = d.find(key);
    if (it == d.end()) return false;
    const auto& e = it->second;
    int x = static_cast<int>(e["x"].get<double>() + e["w"].get<double>() * fx);
    int y = static_cast<int>(e["y"].get<double>() + e["h"].get<double>() / 2);
    return RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).has_value();
  }
  // Clicks the middle of the element keyed `key` inside the subtree of
  // the element keyed `under`.
  bool ClickIn(const std::string& under, const std::string& key) {
    Keyed d = Under(under);
    auto it = d.find(key);
    if (it == d.end()) return false;
    const auto& e = it->second;
    int x = static_cast<int>(e["x"].get<double>() + e["w"].get<double>() / 2);
    int y = static_cast<int>(e["y"].get<double>() + e["h"].get<double>() / 2);
    return RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).has_value();
  }
  void Key(const std::string& key) { RunTool({"xdotool", "key", "--clearmodifiers", key}); }
  // Typed text: printable keys reach the window through its input method
  // as committed text, as a user's typing does (a digit sent with `Key`
  // commits nothing under Xvfb).
  void Type(const std::string& text) { RunTool({"xdotool", "type", "--delay", "40", text}); }
  // Turns the wheel over (x, y) until `key` lies inside the top `window_h`
  // pixels; each turn waits for the element keyed `moves` to change.
  bool ScrollTo(const std::string& key, double window_h, const std::string& moves, int x = 640, int y = 400) {
    for (int i = 0; i < 40; ++i) {
      Keyed d = Dump();
      auto it = d.find(key);
      if (it == d.end()) return false;
      double top = it->second["y"].get<double>(), h = it->second["h"].get<double>();
      if (top >= 0 && top + h <= window_h - 20) return true;
      RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", top < 0 ? "4" : "5"});
      std::string before = d[moves].dump();
      base::testing::WaitUntil([&] { return Dump()[moves].dump() != before; }, std::chrono::seconds(2));
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
  std::string dump_, window_;
};

// Lookups in a keyed dump.
inline bool Has(const Keyed& d, const std::string& key) { return d.count(key) > 0; }
inline double W(const Keyed& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? -1 : it->second["w"].get<double>();
}
inline bool Focused(const Keyed& d, const std::string& key) {
  auto it = d.find(key);
  return it != d.end() && it->second.value("focused", false);
}
inline std::string TextOf(const Keyed& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? "" : it->second.value("text", "");
}

}  // namespace kivo::kitgallery::testutil
