// What the process tests of kivo-desktop (and the benchmark that presses
// shortcuts on a real server) share: a private Xvfb on a display it picks
// itself, an Xlib connection with XTEST, programs started with their
// output collected, the gui's element dump read back, and a fixture that
// gives each test a temporary profile and cleans up after it.
//
// Include it last: Xlib's macros (None, True, Status) would break the
// headers after it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/fsutil/test_dir.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "internal/displaytest/x_errors_testutil_test.h"

namespace kivo::desktop::processtest {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every desktop role's log in a profile, each under its file's name (the
// last `tail` bytes of each): what a failed test prints, so a failure on
// another machine says why.
inline std::string RoleLogs(const std::string& profile, size_t tail = 6000) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(profile + "/desktop-runtime", ec)) {
    if (e.path().extension() != ".log") continue;
    std::string log = Slurp(e.path().string());
    if (log.size() > tail) log = "…" + log.substr(log.size() - tail);
    all += "--- " + e.path().filename().string() + "\n" + log;
  }
  return all.empty() ? "(no role logs)\n" : all;
}

// Alive and not a zombie that nobody reaped yet.
inline bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// When process `pid` started (clock ticks after boot); 0 when there is no
// such process. With its pid this names one process: a pid alone names
// whichever process has it now, and the kernel hands a freed pid to the
// next process started, anyone's (with tests side by side the numbers wrap
// within minutes).
inline uint64_t StartTicks(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is the 3rd field, the start time the 22nd.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  uint64_t ticks = 0;
  rest >> ticks;
  return ticks;
}

// The processes a test started or learned of by pid (a role its launcher
// started, the service a role started), for its checks that they end and
// its clean-up. Each pid is kept with its process's start time, and reads
// as 0 once that process is gone, so a later process given the same pid is
// neither waited on nor killed.
class StartedProcesses {
 public:
  void push_back(pid_t pid) { entries_.push_back({pid, StartTicks(pid)}); }
  void clear() { entries_.clear(); }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = pid_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = pid_t;
    iterator() = default;
    explicit iterator(const std::pair<pid_t, uint64_t>* at) : at_(at) {}
    pid_t operator*() const { return at_->second != 0 && StartTicks(at_->first) == at_->second ? at_->first : 0; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator&) const = default;

   private:
    const std::pair<pid_t, uint64_t>* at_ = nullptr;
  };
  iterator begin() const { return iterator(entries_.data()); }
  iterator end() const { return iterator(entries_.data() + entries_.size()); }

 private:
  std::vector<std::pair<pid_t, uint64_t>> entries_;
};

// Every process a test program starts, and each one those start in turn,
// dies with the program however it ends. A test that aborts (a failed
// check in a fixture's set-up, a crash, the runner's time limit) skips the
// destructors that stop what it started, and the roles a launcher starts
// leave its session and outlive their parent, so neither a process group
// nor a parent-death signal reaches them all. Instead the program marks
// its own environment, which whatever it starts inherits (the product
// passes its environment on to the roles and the service), and a watcher
// in a session of its own, holding the reading end of a pipe only the
// program writes to, kills every process still carrying the mark once the
// pipe closes: when the program is gone.
class ProgramMark {
 public:
  // The mark of this program, set and watched from the first call on.
  static const ProgramMark& Get() {
    static const ProgramMark mark;
    return mark;
  }
  // The environment entry, NAME=VALUE; the name holds the program's pid,
  // so a test program started by another carries both marks.
  const std::string& entry() const { return entry_; }

  // The processes other than this one whose environment holds `entry`.
  static std::vector<pid_t> Carrying(const std::string& entry) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = d.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const pid_t pid = std::stoi(name);
      if (pid == ::getpid() || !Running(pid)) continue;
      std::ifstream in(d.path() / "environ");
      std::string e;
      while (std::getline(in, e, '\0')) {
        if (e == entry) {
          out.push_back(pid);
          break;
        }
      }
    }
    return out;
  }

 private:
  ProgramMark() {
    std::random_device rd;
    const std::string name = "DESKTOPTEST_PROGRAM_" + std::to_string(::getpid());
    const std::string value = std::to_string(rd()) + std::to_string(rd());
    entry_ = name + "=" + value;
    ::setenv(name.c_str(), value.c_str(), 1);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Twice forked, so the watcher is nobody's child here: a test waiting
    // for any child never reaps it.
    const pid_t first = ::fork();
    if (first == 0) {
      if (::fork() != 0) ::_exit(0);
      ::setsid();
      ::dup2(fds[0], 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
      // Reads until the program's end closes the pipe, then sweeps a few
      // times: a process being started at that moment gets its mark late.
      const char* script =
          "cat >/dev/null\n"
          "for round in 1 2 3; do\n"
          "  for f in /proc/[0-9]*/environ; do\n"
          "    if grep -qzxF -e \"$1\" \"$f\" 2>/dev/null; then p=${f#/proc/}; kill -9 \"${p%/environ}\" 2>/dev/null; fi\n"
          "  done\n"
          "  sleep 0.3\n"
          "done\n";
      const char* argv[] = {"sh", "-c", script, "sh", entry_.c_str(), nullptr};
      const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
      ::execve("/bin/sh", const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    ::close(fds[0]);
    if (first > 0) ::waitpid(first, nullptr, 0);
    // The writing end stays open, unwritten, for the program's life.
  }

  std::string entry_;
};

// A private Xvfb on a display number of its own (displaytest::XvfbServer:
// a number held by this program alone, and a server that is checked to be
// the one it started), so parallel test programs never collide. Stopped
// (SIGTERM, then waited for) by Stop or when it goes out of scope.
// DISPLAY is left alone: the programs are given display() in their own
// environment.
class PrivateXvfb {
 public:
  PrivateXvfb() = default;
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  ~PrivateXvfb() { Stop(); }

  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH. False when the machine has no
  // Xvfb or no server of ours came up. The server runs with -noreset:
  // without it the server resets each time its last client leaves (a
  // role's short-lived connection, the first role ending), and a role
  // connecting meanwhile is refused or never answered: its XOpenDisplay
  // blocks for good and the role never starts or ends.
  bool Start(const std::string& screen) {
    (void)ProgramMark::Get();  // the server carries the program's mark
    server_ = std::make_unique<displaytest::XvfbServer>();
    if (!server_->Start(screen)) return false;
    display_ = server_->display();
    return true;
  }
  void Stop() { server_.reset(); }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<displaytest::XvfbServer> server_;
  std::string display_;
};

// A connection to `display` whose server has XTEST, or nullptr.
// A desktop opener first on the programs' path, in `dir`/bin (an
// xdg-open that notes how many arguments it got, then each on its own
// line); the PATH it needs joins `env`. Returns the file of its notes.
inline std::string FakeOpener(const std::string& dir, std::vector<std::pair<std::string, std::string>>& env) {
  const std::string bin = dir + "/bin", opened = dir + "/opened";
  std::filesystem::create_directories(bin);
  // The record (the argument count, then each argument on a line) is put
  // together apart and appended in one write, so a test reading the file
  // while the opener runs sees whole records or none.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nrec=$(mktemp) || exit 1\n"
                                   << "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$rec\"\n"
                                   << "cat \"$rec\" >> '" << opened << "'\nrm -f \"$rec\"\n";
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  env.emplace_back("PATH", bin + ":" + std::getenv("PATH"));
  return opened;
}

inline Display* OpenXTest(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  int ev, er, maj, min;
  if (x != nullptr && !XTestQueryExtension(x, &ev, &er, &maj, &min)) {
    XCloseDisplay(x);
    return nullptr;
  }
  return x;
}

// What a child gets before it runs its program: this program's
// environment with changes, and a file-creation mask. It is all put
// together before the fork: the test program has threads, so its child
// may call only async-signal-safe functions until it execs. setenv
// allocates, and an allocator lock some other thread held at the fork
// is never let go in the child, which then hangs before its program
// starts, keeping the test's output open.
class ChildSetup {
 public:
  void Set(const std::string& name, const std::string& value) { changes_.insert_or_assign(name, value); }
  void Unset(const std::string& name) { changes_.insert_or_assign(name, std::nullopt); }
  void Umask(mode_t mask) { umask_ = mask; }
  const std::optional<mode_t>& umask() const { return umask_; }

  // The child's environment as NAME=value entries: this program's own,
  // without what was set or unset, then what was set.
  std::vector<std::string> Environment() const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!changes_.contains(entry.substr(0, entry.find('=')))) out.emplace_back(entry);
    }
    for (const auto& [name, value] : changes_) {
      if (value) out.push_back(name + "=" + *value);
    }
    return out;
  }

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> changes_;
  std::optional<mode_t> umask_;
};

// Starts `program` with `args`, `prepare` having said what the child
// gets (it runs here, before the fork); standard output goes to the file
// `out` and standard error to `err` (either may be /dev/null), each kept
// as it is when empty. Returns the child's pid.
inline pid_t StartChild(const std::string& program, const std::vector<std::string>& args,
                        const std::function<void(ChildSetup&)>& prepare, const std::string& out,
                        const std::string& err) {
  (void)ProgramMark::Get();
  ChildSetup setup;
  if (prepare) prepare(setup);
  std::vector<std::string> environment = setup.Environment();
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::optional<mode_t> mask = setup.umask();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (mask) ::umask(*mask);
    if (!out.empty()) ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    if (!err.empty()) ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child: its exit code, or 128 + the signal that ended it.
inline int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs a child to its end with its output and errors collected in `out`
// and `err`.
inline Outcome RunChild(const std::string& program, const std::vector<std::string>& args,
                        const std::function<void(ChildSetup&)>& prepare, const std::string& out, const std::string& err) {
  Outcome r;
  r.code = WaitExit(StartChild(program, args, prepare, out, err));
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// One element of a window's frame as its element dump (KIVO_UI_DUMP)
// writes it.
struct Element {
  std::string key, label, text, value, role;
  float x = 0, y = 0, w = 0, h = 0;
  bool checked = false;   // a switch or check box that is on
  std::string kind;       // box, text, scroll...
  int depth = 0;          // 0 for the window's root; a child is one deeper than its parent
  bool disabled = false;  // shown but refusing input
};

// The last frame in the dump file `path`, in tree order.
inline std::vector<Element> ReadDump(const std::string& path) {
  std::vector<Element> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    out.push_back({j.value("key", ""), j.value("label", ""), j.value("text", ""), j.value("value", ""),
                   j.value("role", ""), j.value("x", 0.f), j.value("y", 0.f), j.value("w", 0.f), j.value("h", 0.f),
                   j.value("checked", false), j.value("kind", ""), j.value("depth", 0), j.value("disabled", false)});
  }
  return out;
}

// A hand on one window through XTEST: it finds a control in the window's
// element dump (the file `dump`), turns the wheel over the page that holds
// it until it is all in view, and clicks it once a frame has seen the
// pointer over it. The window has no frame and sits at the screen's
// origin (Xvfb runs no window manager).
class WindowHand {
 public:
  WindowHand(Display* x, std::string dump) : x_(x), dump_(std::move(dump)) {}

  // The window's last frame. Waits read it at a gentle pace, leaving the
  // machine to the window under test.
  std::vector<Element> Dump() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ReadDump(dump_);
  }
  // When the window last wrote a frame.
  std::filesystem::file_time_type FrameStamp() const {
    std::error_code ec;
    return std::filesystem::last_write_time(dump_, ec);
  }

  // Where the first drawn element keyed `key` is in the frame, inside a
  // drawn one keyed `outer` when that is given (a page may hold empty
  // places for dialogs it does not show).
  static std::optional<size_t> IndexOf(const std::vector<Element>& all, const std::string& key,
                                       const std::string& outer = "") {
    std::vector<const Element*> boxes;
    for (const Element& e : all) {
      if (!outer.empty() && e.key == outer && e.w > 0 && e.h > 0) boxes.push_back(&e);
    }
    if (!outer.empty() && boxes.empty()) return std::nullopt;
    for (size_t i = 0; i < all.size(); ++i) {
      const Element& e = all[i];
      if (e.key != key || e.w <= 0 || e.h <= 0) continue;
      const bool inside = outer.empty() || std::any_of(boxes.begin(), boxes.end(), [&](const Element* b) {
                            return e.x >= b->x && e.y >= b->y && e.x + e.w <= b->x + b->w + 0.5f &&
                                   e.y + e.h <= b->y + b->h + 0.5f;
                          });
      if (inside) return i;
    }
    return std::nullopt;
  }
  static std::optional<Element> Find(const std::vector<Element>& all, const std::string& key,
                                     const std::string& outer = "") {
    const std::optional<size_t> i = IndexOf(all, key, outer);
    if (!i) return std::nullopt;
    return all[*i];
  }

  struct Area {
    float top = 0, bottom = 0, left = 0, right = 0;
    bool Holds(const Element& e) const {
      return e.y >= top - 0.5f && e.y + e.h <= bottom + 0.5f && e.x >= left - 0.5f && e.x + e.w <= right + 0.5f;
    }
  };
  // How the element at `i` shows: the part of the window its scrolling
  // regions leave in view, and the innermost of those regions that cuts it
  // off (nothing when it is all in view).
  struct Sight {
    Area shown;
    std::optional<Area> cutBy;
  };
  static Sight SightOf(const std::vector<Element>& all, size_t i) {
    // Its ancestors in tree order: the nearest earlier element one level
    // up, then one up from that, to the root.
    std::vector<size_t> up;
    for (size_t j = i, want = static_cast<size_t>(all[i].depth); j-- > 0 && want > 0;) {
      if (static_cast<size_t>(all[j].depth) == want - 1) {
        up.push_back(j);
        --want;
      }
    }
    Sight s;
    if (up.empty()) return {{all[i].y, all[i].y + all[i].h, all[i].x, all[i].x + all[i].w}, std::nullopt};
    const Element& root = all[up.back()];
    s.shown = {root.y, root.y + root.h, root.x, root.x + root.w};
    // From the outside in, so that each region's own visible part is known.
    for (auto it = up.rbegin(); it != up.rend(); ++it) {
      const Element& a = all[*it];
      if (a.kind != "scroll") continue;
      Area region{std::max(s.shown.top, a.y), std::min(s.shown.bottom, a.y + a.h), std::max(s.shown.left, a.x),
                  std::min(s.shown.right, a.x + a.w)};
      Area own{a.y, a.y + a.h, a.x, a.x + a.w};
      if (!own.Holds(all[i])) s.cutBy = region;
      s.shown = region;
    }
    return s;
  }

  // Waits for the element to be drawn and turns the wheel over the page
  // that holds it, as a hand does, until it is all in view: what a click
  // can reach. Nothing when it never shows, or when the wheel no longer
  // moves it while it is still out of view.
  std::optional<Element> Reveal(const std::string& key, const std::string& outer, std::string* why) const {
    std::optional<Element> seen;
    int still = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<Element> d = Dump();
      const std::optional<size_t> i = IndexOf(d, key, outer);
      if (!i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const Element& e = d[*i];
      const Sight sight = SightOf(d, *i);
      if (sight.shown.Holds(e)) return e;
      if (!sight.cutBy || sight.cutBy->bottom <= sight.cutBy->top) {
        *why = key + " is out of view and no scrolling region holds it: " + std::to_string(e.y);
        return std::nullopt;
      }
      // A notch that did not move it; a few in a row are a page that does
      // not scroll.
      still = seen && seen->y == e.y ? still + 1 : 0;
      if (still >= 4) {
        *why = key + " stays at y " + std::to_string(e.y) + " out of view while the wheel turns";
        return std::nullopt;
      }
      seen = e;
      const Area& r = *sight.cutBy;
      const int button = e.y + e.h > r.bottom ? 5 : 4;  // down : up
      const std::filesystem::file_time_type before = FrameStamp();
      XTestFakeMotionEvent(x_, -1, static_cast<int>((r.left + r.right) / 2), static_cast<int>((r.top + r.bottom) / 2),
                           CurrentTime);
      XTestFakeButtonEvent(x_, button, True, CurrentTime);
      XTestFakeButtonEvent(x_, button, False, CurrentTime);
      XFlush(x_);
      (void)WaitForFrame(before);
    }
    *why = key + (seen ? " did not come into view:" : " was never drawn:");
    for (const Element& e : Dump()) {
      if (e.key == key) *why += " " + e.kind + " " + std::to_string(e.w) + "x" + std::to_string(e.h);
    }
    return std::nullopt;
  }
  // The element `find` picks in the window's frames once it has come to
  // rest: in the same place in two frames the window wrote one after the
  // other, or through a second in which the window wrote none (a window
  // at rest draws nothing). Two reads of the dump alone prove nothing: on
  // a loaded machine both may read one frame while the control is still
  // gliding in. Nothing when it does not come to rest within 30 s.
  std::optional<Element> Settled(const std::function<std::optional<Element>(const std::vector<Element>&)>& find) const {
    const auto same = [](const Element& a, const Element& b) {
      return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
    };
    std::optional<Element> seen;
    std::optional<std::filesystem::file_time_type> seenFrame;
    auto quietSince = std::chrono::steady_clock::now();
    const auto deadline = quietSince + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::filesystem::file_time_type frame = FrameStamp();
      const std::vector<Element> d = Dump();
      // A frame written while the dump was read: which one was read is
      // not known.
      if (FrameStamp() != frame) continue;
      const std::optional<Element> e = find(d);
      if (frame != seenFrame) {
        if (e && seen && seenFrame && same(*e, *seen)) return e;
        seen = e;
        seenFrame = frame;
        quietSince = std::chrono::steady_clock::now();
      } else if (e && seen && same(*e, *seen) &&
                 std::chrono::steady_clock::now() - quietSince >= std::chrono::seconds(1)) {
        return e;
      }
    }
    return std::nullopt;
  }
  // Clicks the element `find` picks once it has come to rest (Settled),
  // as Press does.
  ::testing::AssertionResult PressSettled(
      const std::function<std::optional<Element>(const std::vector<Element>&)>& find) const {
    const std::optional<Element> e = Settled(find);
    if (!e) return ::testing::AssertionFailure() << "it never came to rest in the window's frames";
    Press(*e);
    return ::testing::AssertionSuccess();
  }
  // Brings the element into view, then clicks it. The pointer arrives
  // first and the button goes down once the window has drawn a frame with
  // the pointer over it, as a hand does: a control takes a press only when
  // a frame has seen the pointer there (a loaded machine may take a while
  // to draw it).
  ::testing::AssertionResult ClickWhenShown(const std::string& key, const std::string& outer = "") const {
    std::string why;
    std::optional<Element> e = Reveal(key, outer, &why);
    if (!e) return ::testing::AssertionFailure() << why;
    Press(*e);
    return ::testing::AssertionSuccess();
  }
  // A click at the middle of an element in view, given as ClickWhenShown
  // gives it.
  void Press(const Element& e) const {
    const int x = static_cast<int>(e.x + e.w / 2), y = static_cast<int>(e.y + e.h / 2);
    const std::filesystem::file_time_type before = FrameStamp();
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XFlush(x_);
    (void)WaitForFrame(before);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XFlush(x_);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
  }

 private:
  // A frame written after `before`, for at most 3 s.
  bool WaitForFrame(std::filesystem::file_time_type before) const {
    return base::testing::WaitUntil(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return FrameStamp() != before;
        },
        std::chrono::seconds(3));
  }

  Display* x_;
  std::string dump_;
};

// The world of one process test: a temporary folder with the profile and
// a private socket directory, the X server once the test starts one, and
// the processes to end when the test is over, however it ends.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mark_ = ProgramMark::Get().entry();
    before_ = ProgramMark::Carrying(mark_);
    ::chmod(run_.path().c_str(), 0700);
    std::filesystem::create_directories(profile_);
    if (SetUpDone()) MarkSetUpDone();
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "role logs of the failed test:\n%s", RoleLogs(profile_).c_str());
    QuitRoles();
    if (x_ != nullptr) XCloseDisplay(x_);
    x_ = nullptr;
    for (pid_t pid : started_) {
      if (pid > 0 && Running(pid)) ::kill(pid, SIGKILL);
      if (pid > 0) ::waitpid(pid, nullptr, WNOHANG);
    }
    xvfb_.Stop();
    // What the test started and lost sight of: the roles a launcher
    // started, a service a role started, a child a failed check left.
    for (pid_t pid : ProgramMark::Carrying(mark_)) {
      if (std::find(before_.begin(), before_.end(), pid) != before_.end()) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }

  // Whether the profile starts as one that went through first-run setup.
  virtual bool SetUpDone() const { return true; }
  // Asks what the test started to end through the program itself (or
  // notes their pids in started_), before the clean-up kills what is left.
  virtual void QuitRoles() {}

  // A profile that went through first-run setup: the service may start on
  // it (the setup itself is gui_process_test.cc's).
  void MarkSetUpDone() const {
    std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }

  // Starts the private X server with a `screen` (WIDTHxHEIGHTxDEPTH) and,
  // with `xtest`, opens x_ on it; false when the machine cannot.
  bool StartDisplay(const std::string& screen, bool xtest) {
    if (!xvfb_.Start(screen)) return false;
    display_ = xvfb_.display();
    if (!xtest) return true;
    x_ = OpenXTest(display_);
    return x_ != nullptr;
  }

  // Clicks the middle of an element through x_; the window has no frame
  // and sits at the screen's origin (Xvfb runs no window manager).
  void Click(const Element& e) {
    const int x = static_cast<int>(e.x + e.w / 2), y = static_cast<int>(e.y + e.h / 2);
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
  }
  // Types `text` (letters, digits and spaces) through x_.
  void Type(const std::string& text) {
    for (char c : text) {
      KeySym k = c == ' ' ? XK_space : static_cast<KeySym>(c);
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), False, CurrentTime);
    }
    XFlush(x_);
  }

  // The environment every kivo-desktop of a test runs in: this profile,
  // the private socket directory and display, X11 only.
  void ProfileEnvironment(ChildSetup& env) const {
    env.Set("KIVO_HOME", profile_);
    env.Unset("KIVO_SOCK");
    env.Unset("KIVO_PROFILE");
    env.Set("XDG_RUNTIME_DIR", run_.path());
    if (display_.empty()) {
      env.Unset("DISPLAY");
    } else {
      env.Set("DISPLAY", display_);
    }
    env.Unset("WAYLAND_DISPLAY");
    env.Set("GDK_BACKEND", "x11");
    env.Unset("KIVO_DESKTOP_PROFILE_KIND");
    // No session bus here: GTK's accessibility bridge would start one on
    // the display and wait for it, up to D-Bus's 25 s on a loaded machine,
    // before the window's first frame.
    env.Set("NO_AT_BRIDGE", "1");
  }

  // What the display's clipboard holds as text, read with xclip (empty
  // while no one offers it); nullopt on a machine without xclip.
  std::optional<std::string> ClipboardText() const {
    if (::access("/usr/bin/xclip", X_OK) != 0) return std::nullopt;
    const Outcome r = RunChild(
        "/usr/bin/timeout", {"5", "/usr/bin/xclip", "-o", "-selection", "clipboard"},
        [this](ChildSetup& env) { env.Set("DISPLAY", display_); }, dir_.path() + "/clipboard.out", "/dev/null");
    return r.code == 0 ? r.out : std::string();
  }

  fsutil::testing::TestDir dir_, run_;
  std::string profile_ = dir_ / "profile";
  std::string display_;
  Display* x_ = nullptr;
  PrivateXvfb xvfb_;
  // Processes that must not outlive the test.
  StartedProcesses started_;

 private:
  // This program's mark, and the processes carrying it before the test.
  std::string mark_;
  std::vector<pid_t> before_;
};

#ifdef KIVO_DESKTOP_PATH
// A process test of the launcher on the test's profile (the test program
// alone knows the build's kivo-desktop): every run of it gets a home of
// the test's own, no session bus, English, the gui role's element dump in
// dump_ (the window's frames in dump_ + ".gui-1") and no leak report (the
// roles end by signal), then what the fixture adds (MoreEnvironment, then
// env_). Ready waits for the helper and its service and keeps their pids
// for the clean-up, which asks the helper to quit.
class LauncherProcessTest : public ProcessTest {
 protected:
  void QuitRoles() override { Run({"--command", "quit", "--role", "helper"}); }

  // What a fixture sets for its runs beyond the launcher's environment
  // (before env_ is applied).
  virtual void MoreEnvironment(ChildSetup&) const {}
  // The launcher's environment, as every run has it.
  void LauncherEnvironment(ChildSetup& env) const {
    ProfileEnvironment(env);
    env.Set("HOME", home_);
    env.Set("XDG_CONFIG_HOME", home_ + "/config");
    env.Set("XDG_DATA_HOME", home_ + "/share");
    env.Unset("DBUS_SESSION_BUS_ADDRESS");
    env.Set("LANGUAGE", "en");
    env.Set("KIVO_UI_DUMP", dump_);
    env.Set("ASAN_OPTIONS", "detect_leaks=0");
    MoreEnvironment(env);
    for (const auto& [name, value] : env_) env.Set(name, value);
  }

  // Runs `program` (the launcher, or another program of the build that
  // must see the same profile) to its end: its exit code, its standard
  // output in `out_text`; its errors stay in dir_/err until the next run.
  int RunProgram(const std::string& program, const std::vector<std::string>& args,
                 std::string* out_text = nullptr) {
    const std::string out = dir_.path() + "/out", err = dir_.path() + "/err";
    const int code = WaitExit(StartChild(program, args, [&](ChildSetup& env) { LauncherEnvironment(env); }, out, err));
    if (out_text) *out_text = Slurp(out);
    return code;
  }
  int Run(const std::vector<std::string>& args, std::string* out_text = nullptr) {
    return RunProgram(program_, args, out_text);
  }

  // Waits for the helper's runtime and its service; keeps the service's
  // pid in service_pid_, and it and the pids of the `probed` roles for the
  // clean-up.
  bool Ready(const std::vector<std::string>& probed = {"helper"}) {
    nlohmann::json status;
    const bool ok = base::testing::WaitUntil(
        [&] {
          std::string out;
          Run({"--command", "status", "--role", "helper"}, &out);
          status = nlohmann::json::parse(out, nullptr, false);
          return status.is_object() && status["ready"] == true && status.value("service_pid", 0) > 0;
        },
        std::chrono::seconds(60));
    if (ok) {
      service_pid_ = status["service_pid"].get<pid_t>();
      started_.push_back(service_pid_);
    }
    for (const std::string& role : probed) {
      std::string out;
      Run({"--command", "probe", "--role", role}, &out);
      auto probe = nlohmann::json::parse(out, nullptr, false);
      if (probe.is_object() && probe.contains("pid")) started_.push_back(probe["pid"].get<pid_t>());
    }
    return ok;
  }

  // The gui window's last frame.
  std::vector<Element> Dump() const { return ReadDump(dump_ + ".gui-1"); }
  static std::vector<Element> Keyed(const std::vector<Element>& all, const std::string& key) {
    std::vector<Element> out;
    for (const Element& e : all) {
      if (e.key == key) out.push_back(e);
    }
    return out;
  }
  static bool Has(const std::vector<Element>& all, const std::string& key) { return !Keyed(all, key).empty(); }
  // What a failed wait saw: the keyed elements of the last frame, up to
  // about `limit` characters.
  std::string Describe(size_t limit = 6000) const {
    std::string out;
    for (const Element& e : Dump()) {
      if (e.key.empty()) continue;
      out += e.key + "@" + std::to_string(static_cast<int>(e.x)) + "," + std::to_string(static_cast<int>(e.y)) + " ";
      if (out.size() > limit) break;
    }
    return out;
  }

  std::string home_ = dir_.path() + "/home";
  std::string dump_ = dir_.path() + "/ui.jsonl";
  std::string program_ = KIVO_DESKTOP_PATH;
  // Variables set for the launcher beyond the profile's own, last.
  std::vector<std::pair<std::string, std::string>> env_;
  // The service the helper reported by Ready; 0 before.
  pid_t service_pid_ = 0;
};
#endif  // KIVO_DESKTOP_PATH

}  // namespace kivo::desktop::processtest
