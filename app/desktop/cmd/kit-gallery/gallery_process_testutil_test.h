// What the kit gallery's process tests share: an X server large enough for
// the whole window, the program started on it with its element dump, and
// the dump read back by element key while xdotool drives the window.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/color.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

extern char** environ;

namespace kivo::kitgallery::testutil {

using displaytest::RunTool;
// The last frame's elements by key (the first element of each key).
using Dump = std::map<std::string, nlohmann::json>;

// An X server whose 1400 x 900 screen holds the whole 1280 x 800 window;
// DISPLAY is set for the tools while it lives. display() is empty when
// Xvfb or xdotool is missing.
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
  PageXvfb(const PageXvfb&) = delete;
  PageXvfb& operator=(const PageXvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_, saved_;
};

// Starts the gallery with `args` (argv[0] first) on `display`, writing its
// element dump to `dump` when not empty; 0 when it could not be started.
inline pid_t StartGallery(const std::vector<std::string>& args, const std::string& display, const std::string& dump) {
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

// The gallery running with its element dump, ended with the test.
class GalleryProcess {
 public:
  GalleryProcess(const std::string& display, const std::vector<std::string>& args, const std::string& name) {
    dump_ = ::testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".jsonl";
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
  // Clicks the middle of the element keyed `key` (window at the origin),
  // holding `modifier` ("shift", "ctrl") when given.
  bool Click(const std::string& key, const std::string& modifier = "") {
    Dump d = Read();
    auto it = d.find(key);
    if (it == d.end()) return false;
    const auto& e = it->second;
    int x = static_cast<int>(e["x"].get<double>() + e["w"].get<double>() / 2);
    int y = static_cast<int>(e["y"].get<double>() + e["h"].get<double>() / 2);
    if (!RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)})) return false;
    if (modifier.empty()) return RunTool({"xdotool", "click", "1"}).has_value();
    return RunTool({"xdotool", "keydown", modifier, "click", "1", "keyup", modifier}).has_value();
  }
  void Key(const std::string& key) { RunTool({"xdotool", "key", key}); }

 private:
  pid_t pid_ = 0;
  std::string dump_;
};

// Waits until the gallery's window is mapped.
inline bool WindowShown() {
  return base::testing::WaitUntil(
      [] { return RunTool({"xdotool", "search", "--onlyvisible", "--name", "Kivo kit gallery"}).has_value(); },
      std::chrono::seconds(15));
}

inline bool Has(const Dump& d, const char* key) { return d.count(key) > 0; }
inline bool Focused(const Dump& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.value("focused", false);
}
inline std::string TextOf(const Dump& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? "" : it->second.value("text", "");
}

// A PNG read back, with its pixels as opaque colours.
class Png {
 public:
  explicit Png(const std::string& path) : img_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(img_); }
  Png(const Png&) = delete;
  Png& operator=(const Png&) = delete;
  bool ok() const { return cairo_surface_status(img_) == CAIRO_STATUS_SUCCESS; }
  ui::Color At(int x, int y) const {
    const unsigned char* d = cairo_image_surface_get_data(img_);
    uint32_t v;
    std::memcpy(&v, d + y * cairo_image_surface_get_stride(img_) + x * 4, 4);
    return ui::Color::Rgba((v >> 16) & 255, (v >> 8) & 255, v & 255);
  }

 private:
  cairo_surface_t* img_;
};

}  // namespace kivo::kitgallery::testutil
