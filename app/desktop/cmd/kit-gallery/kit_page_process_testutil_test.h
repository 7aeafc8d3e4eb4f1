// The kit page's process tests' harness: an X server of their own
// (PageXvfb), the gallery program started on it with its element dump
// (KitPageProcess), and reads of that dump by key. Each test drives the
// window through xdotool as a user would and waits on what the dump shows.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

extern char** environ;

namespace kivo::kitgallery::pagetest {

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

inline pid_t Start(const std::vector<std::string>& args, const std::string& display, const std::string& dump) {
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
  // `name` tells the dump files of tests running side by side apart.
  explicit KitPageProcess(const std::string& display, const std::string& name = "kit_page") {
    dump_ = ::testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".jsonl";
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
  // The last dump, by key (the first element of each key); with `under`,
  // only the subtree of the first element keyed so (keys that repeat in
  // other sections then name this section's element).
  Dump Read(const std::string& under = "") const {
    Dump out;
    std::ifstream f(dump_);
    int depth = -1;  // of the `under` element while inside its subtree
    bool done = false;
    for (std::string l; std::getline(f, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_discarded()) continue;
      if (!under.empty()) {
        int d = j.value("depth", 0);
        if (depth >= 0 && d <= depth) {
          depth = -1;
          done = true;
        }
        if (depth < 0) {
          if (!done && j.value("key", "") == under) depth = d;
          continue;
        }
      }
      if (!j.contains("key")) continue;
      out.emplace(j["key"].get<std::string>(), j);
    }
    return out;
  }
  template <class Pred>
  bool Until(Pred pred) {
    return base::testing::WaitUntil([&] { return pred(Read()); }, std::chrono::seconds(15));
  }
  // Clicks the middle of the element keyed `key` (window at the origin).
  bool Click(const std::string& key, const std::string& under = "") {
    Dump d = Read(under);
    auto it = d.find(key);
    if (it == d.end()) return false;
    const auto& e = it->second;
    int x = static_cast<int>(e["x"].get<double>() + e["w"].get<double>() / 2);
    int y = static_cast<int>(e["y"].get<double>() + e["h"].get<double>() / 2);
    return RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).has_value();
  }
  // Turns the wheel over the page until `key` lies inside the window;
  // `section` is an element whose place shows that the page moved.
  bool ScrollTo(const std::string& key, double window_h, const std::string& section = "kit-sheets") {
    for (int i = 0; i < 40; ++i) {
      Dump d = Read();
      auto it = d.find(key);
      if (it == d.end()) return false;
      double y = it->second["y"].get<double>(), h = it->second["h"].get<double>();
      if (y >= 0 && y + h <= window_h - 20) return true;
      RunTool({"xdotool", "mousemove", "640", "400", "click", y < 0 ? "4" : "5"});
      std::string before = d[section].dump();
      base::testing::WaitUntil([&] { return Read()[section].dump() != before; }, std::chrono::seconds(2));
    }
    return false;
  }
  void Key(const std::string& key) { RunTool({"xdotool", "key", key}); }
  // Typed text: printable keys reach the window through its input method
  // as committed text, as a user's typing does.
  void Type(const std::string& text) { RunTool({"xdotool", "type", "--delay", "40", text}); }

 private:
  pid_t pid_ = 0;
  std::string dump_;
};

inline bool Has(const Dump& d, const char* key) { return d.count(key) > 0; }
inline bool Focused(const Dump& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.value("focused", false);
}
inline std::string TextOf(const Dump& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? "" : it->second.value("text", "");
}

}  // namespace kivo::kitgallery::pagetest
