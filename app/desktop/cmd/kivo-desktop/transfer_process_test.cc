// Transfers between two desktops as their users meet them: two
// kivo-desktop, each on a set-up temporary profile under its own Xvfb with
// the kivod of this build, paired through their services' local APIs
// (A's ticket joined on B, approved on both sides). A file goes from A to
// B; both windows' transfer centres show it, and A's history detail says
// where it went. With B frozen a send fails, and the retry button of A's
// transfer centre delivers it once B runs again, on the item's one row. A
// folder arrives on B as a folder. A large file, slowed down, shows its
// speed in both centres and its progress part-way (each side held still
// for a moment by freezing the other's service), and B's user discards it
// mid-way: B keeps no item and no file of it. Another large file shows
// on B's screen as the Action Cue's receive pill, from its progress to its
// end.
// Both devices' details of each other draw the same cat, verification QR
// code (read off the screen, it carries the pair's fingerprint) and digit
// groups.
// What the windows show is read from their own element dumps; clicks go
// through XTEST.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#define ZX_USE_UTF8 1
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/screen_qr_testutil_test.h"  // the decoder's headers before Xlib

#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using json = nlohmann::json;
using kivo::base::testing::WaitUntil;

// `step` every `interval` until it says done, for at most `limit`: for
// waits that click, where a tight loop would press a button many times.
bool Every(std::chrono::milliseconds interval, std::chrono::seconds limit, const std::function<bool()>& step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (step()) return true;
    std::this_thread::sleep_for(interval);
  }
  return step();
}

std::vector<Element> Keyed(const std::vector<Element>& all, const std::string& key) {
  std::vector<Element> out;
  for (const Element& e : all) {
    if (e.key == key) out.push_back(e);
  }
  return out;
}
bool Has(const std::vector<Element>& all, const std::string& key) { return !Keyed(all, key).empty(); }
bool Contains(const Element& outer, const Element& e) {
  return e.w > 0 && e.h > 0 && e.x >= outer.x - 0.5f && e.y >= outer.y - 0.5f &&
         e.x + e.w <= outer.x + outer.w + 0.5f && e.y + e.h <= outer.y + outer.h + 0.5f;
}
// The first element keyed `key` lying inside one keyed `outer`.
std::optional<Element> Within(const std::vector<Element>& all, const std::string& key, const std::string& outer) {
  for (const Element& o : Keyed(all, outer)) {
    for (const Element& e : Keyed(all, key)) {
      if (Contains(o, e)) return e;
    }
  }
  return std::nullopt;
}
// Whether the transfer centre's popover shows: its shell with the header
// and the filter inside. Its trigger toggles, so a click while it shows a
// feed that has not caught up yet would close it.
bool CentreOpen(const std::vector<Element>& all) {
  for (const Element& shell : Keyed(all, "shell")) {
    bool hdr = false, filter = false;
    for (const Element& e : all) {
      if (!Contains(shell, e)) continue;
      hdr = hdr || e.key == "hdr";
      filter = filter || e.key == "filter";
    }
    if (hdr && filter) return true;
  }
  return false;
}
// Whether a text inside an element keyed `outer` contains `text`.
bool ShowsIn(const std::vector<Element>& all, const std::string& text, const std::string& outer) {
  for (const Element& o : Keyed(all, outer)) {
    for (const Element& e : all) {
      if (e.text.find(text) != std::string::npos && e.x >= o.x && e.y >= o.y && e.x < o.x + o.w && e.y < o.y + o.h) {
        return true;
      }
    }
  }
  return false;
}

// The percentage a card keyed `card` shows while its transfer is part-way
// (above 0 and below 100), when it shows one.
std::optional<int> PartialPercent(const std::vector<Element>& all, const std::string& card) {
  static const std::regex percent("([0-9]{1,3})%");
  for (const Element& c : Keyed(all, card)) {
    for (const Element& e : all) {
      std::smatch m;
      if (!Contains(c, e) || !std::regex_match(e.text, m, percent)) continue;
      const int n = std::stoi(m[1].str());
      if (n > 0 && n < 100) return n;
    }
  }
  return std::nullopt;
}

// The speed `card` shows ("3.4 MB/s"), empty when it shows none.
std::string ShownSpeed(const std::vector<Element>& all, const std::string& card) {
  static const std::regex speed("[0-9]+(\\.[0-9])? [KMGT]?B/s");
  for (const Element& c : Keyed(all, card)) {
    for (const Element& e : all) {
      std::smatch m;
      if (Contains(c, e) && std::regex_search(e.text, m, speed)) return m.str();
    }
  }
  return {};
}

// One desktop of the pair: its profile, socket directory and home in a
// temporary folder, its own X server, its kivo-desktop and the service
// that one starts.
class Desktop {
 public:
  Desktop() {
    ::chmod(run_.path().c_str(), 0700);
    fs::create_directories(profile_);
    // Received files go to the user's download folder.
    fs::create_directories(home_ + "/Downloads");
    // A profile that went through first-run setup: the service may start.
    std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop() { Stop(); }

  // Its X server with XTEST; false when the machine cannot.
  bool StartDisplay() {
    if (!xvfb_.Start("1280x800x24")) return false;
    x_ = OpenXTest(xvfb_.display());
    return x_ != nullptr;
  }

  int Run(const std::vector<std::string>& args, std::string* out_text = nullptr) {
    const std::string out = dir_.path() + "/out", err = dir_.path() + "/err";
    const int code = WaitExit(StartChild(
        KIVO_DESKTOP_PATH, args,
        [&](ChildSetup& env) {
          env.Set("KIVO_HOME", profile_);
          env.Unset("KIVO_SOCK");
          env.Unset("KIVO_PROFILE");
          env.Set("XDG_RUNTIME_DIR", run_.path());
          env.Set("DISPLAY", xvfb_.display());
          env.Unset("WAYLAND_DISPLAY");
          env.Set("GDK_BACKEND", "x11");
          env.Unset("KIVO_DESKTOP_PROFILE_KIND");
          env.Set("HOME", home_);
          env.Set("XDG_CONFIG_HOME", home_ + "/config");
          env.Set("XDG_DATA_HOME", home_ + "/share");
          env.Set("XDG_DOWNLOAD_DIR", home_ + "/Downloads");
          env.Unset("DBUS_SESSION_BUS_ADDRESS");
          env.Set("NO_AT_BRIDGE", "1");  // no accessibility bus started on the display
          env.Set("LANGUAGE", "en");
          env.Set("KIVO_UI_DUMP", dump_);
          env.Set("ASAN_OPTIONS", "detect_leaks=0");
          // The services the helpers start inherit these: nothing reaches
          // the maker's servers.
          env.Set("KIVO_RELEASE_SERVER_URL", "http://127.0.0.1:9");
          env.Set("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json");
          env.Set("KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9");
        },
        out, err));
    if (out_text) *out_text = Slurp(out);
    return code;
  }

  // Starts the desktop and waits for its helper and service; keeps their
  // pids for the clean-up. A failure says what the launcher and the roles
  // wrote.
  bool Start() {
    if (int code = Run({}); code != 0) {
      ADD_FAILURE() << "the launcher exited " << code << ": " << Slurp(dir_.path() + "/err") << RoleLogs(profile_);
      return false;
    }
    json status;
    const bool ok = WaitUntil(
        [&] {
          std::string out;
          Run({"--command", "status", "--role", "helper"}, &out);
          status = json::parse(out, nullptr, false);
          return status.is_object() && status["ready"] == true && status.value("service_pid", 0) > 0;
        },
        60s);
    if (!ok) {
      ADD_FAILURE() << "no ready helper with its service: " << status.dump() << "\n" << RoleLogs(profile_);
      return false;
    }
    service_pid_ = status["service_pid"].get<pid_t>();
    started_.push_back(service_pid_);
    std::string out;
    Run({"--command", "probe", "--role", "helper"}, &out);
    auto probe = json::parse(out, nullptr, false);
    if (probe.is_object() && probe.contains("pid")) started_.push_back(probe["pid"].get<pid_t>());
    client_.emplace(fs::canonical(profile_).string() + "/kivo.sock");
    return true;
  }

  void Stop() {
    if (service_pid_ > 0 && Running(service_pid_)) ::kill(service_pid_, SIGCONT);
    if (client_) Run({"--command", "quit", "--role", "helper"});
    client_.reset();
    if (x_ != nullptr) XCloseDisplay(x_);
    x_ = nullptr;
    for (pid_t pid : started_) {
      if (pid > 0 && Running(pid)) ::kill(pid, SIGKILL);
      if (pid > 0) ::waitpid(pid, nullptr, WNOHANG);
    }
    started_.clear();
    xvfb_.Stop();
  }

  // A request on the service's local API: the reply's body (null when it
  // is not JSON), `status` its status code.
  json Call(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt,
            bool* ok = nullptr) {
    auto r = client_->DoWithStatus(kivo::runtime::Context::Background(), method, path,
                                   body ? std::optional<std::string>(body->dump()) : std::nullopt, true);
    if (ok) *ok = r.has_value();
    return r ? json::parse(*r, nullptr, false) : json();
  }

  // Freezes and thaws the service (SIGSTOP, SIGCONT).
  void Freeze(bool frozen) { ::kill(service_pid_, frozen ? SIGSTOP : SIGCONT); }
  // Lets the frozen service run a moment, then freezes it again: 20 ms,
  // and longer until it has had 5 ms of processor time (300 ms at most).
  // A machine busy with other work may leave a thawed process waiting for
  // a processor for all of a fixed 20 ms, and a service that never runs
  // loses its sessions instead of moving slowly.
  void RunAMoment() {
    clockid_t cpu;
    const bool timed = ::clock_getcpuclockid(service_pid_, &cpu) == 0;
    auto used = [&] {
      timespec t{};
      if (!timed || ::clock_gettime(cpu, &t) != 0) return std::chrono::nanoseconds::max();
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto from = used();
    const auto thawed = std::chrono::steady_clock::now();
    Freeze(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (used() - from < std::chrono::milliseconds(5) &&
           std::chrono::steady_clock::now() - thawed < std::chrono::milliseconds(300)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Freeze(true);
  }

  std::vector<Element> Dump() const { return ReadDump(dump_ + ".gui-1"); }
  // What the Action Cue role drew last; empty before it first drew.
  std::vector<Element> CueDump() const { return ReadDump(dump_ + ".cue-1"); }
  // The pid of the running `role` (0 when none runs), kept for the
  // clean-up.
  pid_t ProbePid(const std::string& role) {
    std::string out;
    if (Run({"--command", "probe", "--role", role}, &out) != 0) return 0;
    const json j = json::parse(out, nullptr, false);
    if (!j.is_object() || !j.contains("pid")) return 0;
    const pid_t pid = j["pid"].get<pid_t>();
    started_.push_back(pid);
    return pid;
  }
  // The pid of this desktop's running `role` as /proc shows it (0 when
  // none runs), kept for the clean-up. Read at once, where asking the role
  // starts a program, which a loaded machine may take seconds to run.
  pid_t RolePid(const std::string& role) {
    const std::string home = "KIVO_HOME=" + profile_;
    std::error_code ec;
    for (const auto& p : fs::directory_iterator("/proc", ec)) {
      const std::string name = p.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::vector<std::string> args, env;
      std::string part;
      for (std::ifstream in(p.path() / "cmdline"); std::getline(in, part, '\0');) args.push_back(part);
      for (std::ifstream in(p.path() / "environ"); std::getline(in, part, '\0');) env.push_back(part);
      const auto flag = std::find(args.begin(), args.end(), "--role");
      if (flag == args.end() || flag + 1 == args.end() || flag[1] != role) continue;
      if (std::find(env.begin(), env.end(), home) == env.end()) continue;
      const pid_t pid = std::stoi(name);
      if (!Running(pid)) continue;
      started_.push_back(pid);
      return pid;
    }
    return 0;
  }
  // What a failed wait saw: the keyed elements of the last frame.
  std::string Describe() const {
    std::string out;
    for (const Element& e : Dump()) {
      if (e.key.empty()) continue;
      out += e.key + (e.label.empty() ? "" : "[" + e.label + "]") + "@" + std::to_string(static_cast<int>(e.x)) + "," +
             std::to_string(static_cast<int>(e.y)) + " ";
      if (out.size() > 8000) break;
    }
    return out;
  }

  // Clicks the middle of an element; the window sits at the screen's
  // origin (Xvfb runs no window manager).
  void Click(const Element& e) {
    const int x = static_cast<int>(e.x + e.w / 2), y = static_cast<int>(e.y + e.h / 2);
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
  }

  // Opens the rail's transfer centre (its trigger) until it shows the
  // card keyed `card`.
  bool OpenTransferCentre(const std::string& card) {
    return Every(2s, 30s, [&] {
      const auto d = Dump();
      if (Has(d, card)) return true;
      if (auto trigger = Within(d, "trigger", "transfer-center"); trigger && !CentreOpen(d)) Click(*trigger);
      return WaitUntil([&] { return Has(Dump(), card); }, 1s);
    });
  }

  // Waits for `key` inside `outer` to hold still (sheets and popovers
  // slide in) and clicks it; one below the window's bottom edge is
  // scrolled up first. False when it did not show within the bound.
  bool ClickIn(const std::string& key, const std::string& outer) {
    std::optional<Element> e, before;
    const bool found = WaitUntil(
        [&] {
          before = e;
          const std::vector<Element> d = Dump();
          e = Within(d, key, outer);
          if (e && ScrolledPast(d, *e)) e.reset();
          const bool still = e && before && e->x == before->x && e->y == before->y && e->w == before->w &&
                             e->h == before->h;
          if (!still) std::this_thread::sleep_for(150ms);
          return still;
        },
        30s);
    if (found) Click(*e);
    return found;
  }

  // Whether `e` reaches below the window's bottom edge; if so the content
  // under the pointer is scrolled up a step.
  bool ScrolledPast(const std::vector<Element>& d, const Element& e) {
    const std::vector<Element> shell = Keyed(d, "workspace-shell");
    if (shell.empty() || e.y + e.h <= shell.front().y + shell.front().h - 8) return false;
    XTestFakeMotionEvent(x_, -1, static_cast<int>(shell.front().w * 0.6f), static_cast<int>(shell.front().h / 2),
                         CurrentTime);
    XTestFakeButtonEvent(x_, 5, True, CurrentTime);
    XTestFakeButtonEvent(x_, 5, False, CurrentTime);
    XFlush(x_);
    return true;
  }

  // The screen under `e` as luminance, row by row.
  std::vector<uint8_t> Grab(const Element& e, int& w, int& h) {
    w = static_cast<int>(e.w);
    h = static_cast<int>(e.h);
    return ScreenLuminance(x_, static_cast<int>(e.x), static_cast<int>(e.y), w, h);
  }

  const std::string& home() const { return home_; }

 private:
  kivo::fsutil::testing::TestDir dir_, run_;
  std::string profile_ = dir_ / "profile";
  std::string home_ = dir_.path() + "/home";
  std::string dump_ = dir_.path() + "/ui.jsonl";
  PrivateXvfb xvfb_;
  Display* x_ = nullptr;
  pid_t service_pid_ = 0;
  std::optional<kivo::api::Client> client_;
  StartedProcesses started_;
};

// `d`'s one listed peer `other`, connected.
bool Connected(Desktop& d, const std::string& other) {
  const json st = d.Call("GET", "/v1/status");
  const json& peers = st.is_object() ? st["peers"] : json();
  return peers.is_array() && peers.size() == 1 && peers[0].value("id", "") == other &&
         peers[0].value("connected", false);
}

// `d`'s user approves its one waiting request.
void Approve(Desktop& d) {
  json pending;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pending = d.Call("GET", "/v1/pending");
        return pending.is_array() && pending.size() == 1;
      },
      30s))
      << pending.dump();
  const json& p = pending[0];
  bool ok = false;
  const json reply = d.Call(
      "POST", "/v1/pending/" + p.value("id", "") + "/approve",
      json{{"fingerprint", p["fingerprint"]}, {"revision", p["revision"]}, {"bindings", p["bindings"]}}, &ok);
  ASSERT_TRUE(ok) << reply.dump();
}

// The target on `peer` of send `op`, once it is final; null when it did
// not end within the bound.
json FinalTarget(Desktop& d, const std::string& op, const std::string& peer,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  json found;
  WaitUntil(
      [&] {
        const json o = d.Call("GET", "/v1/operations/" + op);
        if (!o.is_object() || !o["targets"].is_array()) return false;
        for (const auto& t : o["targets"]) {
          const std::string st = t.value("state", "");
          if (t.value("target_id", "") == peer && st != "queued" && st != "sending") found = t;
        }
        return !found.is_null();
      },
      limit);
  return found;
}

// A and B paired as the add-device sheet does it by a ticket: B joins A's
// ticket, each user approves the other's request; their device ids.
void Pair(Desktop& a, Desktop& b, std::string& ida, std::string& idb) {
  json ticket;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ticket = a.Call("POST", "/v1/pairing-ticket");
        return ticket.is_object() && !ticket.value("ticket", "").empty();
      },
      30s))
      << ticket.dump();
  ida = a.Call("GET", "/v1/status").value("id", "");
  idb = b.Call("GET", "/v1/status").value("id", "");
  ASSERT_FALSE(ida.empty() || idb.empty());
  bool ok = false;
  const json joined = b.Call("POST", "/v1/peers", json{{"addr", ticket["ticket"]}}, &ok);
  ASSERT_TRUE(ok) << joined.dump();
  ASSERT_NO_FATAL_FAILURE(Approve(a));
  ASSERT_NO_FATAL_FAILURE(Approve(b));
  ASSERT_TRUE(WaitUntil([&] { return Connected(a, idb) && Connected(b, ida); }, 30s));
}

json FileSubmission(const std::string& request_id, const std::string& path) {
  return {{"request_id", request_id}, {"snapshot", {{"Files", json::array({{{"Path", path}}})}}}};
}

// The history item of A whose list row is keyed `id` (inside the list),
// clicked, and the detail's delivery section read.
std::optional<Element> ListRow(const std::vector<Element>& all, const std::string& id) {
  const std::vector<Element> lists = Keyed(all, "grouped-list");
  if (lists.empty()) return std::nullopt;
  for (const Element& e : Keyed(all, id)) {
    const float cx = e.x + e.w / 2, cy = e.y + e.h / 2;
    const Element& l = lists.front();
    if (e.w > 0 && e.h > 0 && cx >= l.x && cx <= l.x + l.w && cy >= l.y && cy <= l.y + l.h) return e;
  }
  return std::nullopt;
}

// A file of 96 MiB (near the largest the receiving service takes from
// another device) named `name` in A's home, sent from A; the send's
// operation id in `op`.
void SendLargeFile(Desktop& a, const std::string& name, const std::string& request_id, std::string& op) {
  const std::string big = a.home() + "/" + name;
  std::ofstream(big, std::ios::binary) << std::string(96 << 20, 'v');
  bool ok = false;
  const json sub = a.Call("POST", "/v1/submissions", FileSubmission(request_id, big), &ok);
  ASSERT_TRUE(ok && sub.contains("operation_id")) << sub.dump();
  op = sub.value("operation_id", "");
}

// The receive that `d` lists once it is part-way, between 5 % and 60 % in
// (so a card shows more than "0%"); null when none was seen so within the
// bound. Read without pause: on loopback a large file takes little more than
// a second.
// `d`'s receive once it has between 5 % and 60 % of its bytes, within 30 s;
// `step` runs between two looks (it lets the sender move a little).
json PartWayReceive(Desktop& d, const std::function<void()>& step) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    json found;
    const json list = d.Call("GET", "/v1/operations");
    for (const auto& o : list.is_array() ? list : json::array()) {
      if (o.value("kind", "") != "receive" || !o.contains("receive") || !o["receive"].is_object()) continue;
      const json p = o["receive"].value("progress", json::object());
      const int64_t in = p.value("bytes_received", int64_t{0}), total = p.value("total_bytes", int64_t{0});
      if (total > 0 && in * 20 >= total && in * 5 <= total * 3) found = o;
    }
    if (!found.is_null() || std::chrono::steady_clock::now() > until) return found;
    step();
  }
}

// Two desktops, each with its own display, service and profile, paired
// before each test.
class TransferProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!a_.StartDisplay() || !b_.StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
    ASSERT_NO_FATAL_FAILURE(Pair(a_, b_, ida_, idb_));
  }
  // A's file `name` of 96 MiB on its way to B, held part-way: from the
  // submission on, A's service runs only a moment at a time until B has
  // between 5 % and 60 % of the file, and is left frozen there (the caller
  // thaws it). Left running, a fast machine moves all of it between B's
  // report of a part and the caller's next step. The send's operation id
  // and B's receive at that point.
  void SendLargeFileToB(const std::string& name, const std::string& request_id, std::string& sendOp, json& receive) {
    ASSERT_NO_FATAL_FAILURE(SendLargeFile(a_, name, request_id, sendOp));
    a_.Freeze(true);
    receive = PartWayReceive(b_, [&] { a_.RunAMoment(); });
    if (receive.is_null()) a_.Freeze(false);
    ASSERT_FALSE(receive.is_null()) << b_.Call("GET", "/v1/operations").dump();
  }

  // The part-way percentage `d`'s centre shows on the card `op` within
  // 4 s, the centre opened by its trigger while the card is not shown.
  static std::optional<int> ShownPartWay(Desktop& d, const std::string& op) {
    std::optional<int> shown;
    Every(100ms, 4s, [&] {
      const auto dump = d.Dump();
      shown = PartialPercent(dump, op);
      if (shown) return true;
      if (!Has(dump, op)) {
        if (auto trigger = Within(dump, "trigger", "transfer-center")) d.Click(*trigger);
      }
      return false;
    });
    return shown;
  }

  Desktop a_, b_;
  std::string ida_, idb_;  // each one's device id
};

TEST_F(TransferProcess, ASendShowsInBothCentresAndAFailedOneIsRetriedFromTheCentre) {
  bool ok = false;

  // A 20 MiB file from A arrives on B.
  const std::string big = a_.home() + "/report-big.bin";
  std::ofstream(big, std::ios::binary) << std::string(20 << 20, 'k');
  json sub = a_.Call("POST", "/v1/submissions", FileSubmission("transfer-big", big), &ok);
  ASSERT_TRUE(ok && sub.contains("operation_id")) << sub.dump();
  const std::string sendOp = sub.value("operation_id", "");

  // Both users open their transfer centres while the file moves: A's holds
  // the send, B's the receive. (A centre whose transfers all ended well
  // hides itself 8 s later unless it is open, so it is opened at once.)
  std::string receiveOp;
  bool aOpen = false, bOpen = false;
  auto openIfShown = [](Desktop& d, const std::string& card) {
    const auto dump = d.Dump();
    if (Has(dump, card)) return true;
    if (auto trigger = Within(dump, "trigger", "transfer-center"); trigger && !CentreOpen(dump)) {
      d.Click(*trigger);
      WaitUntil([&] { return Has(d.Dump(), card); }, 1s);
    }
    return false;
  };
  EXPECT_TRUE(Every(200ms, 30s, [&] {
    if (receiveOp.empty()) {
      const json list = b_.Call("GET", "/v1/operations");
      for (const auto& o : list.is_array() ? list : json::array()) {
        if (o.value("kind", "") == "receive") receiveOp = o.value("id", "");
      }
    }
    if (!aOpen) aOpen = openIfShown(a_, sendOp);
    if (!bOpen && !receiveOp.empty()) bOpen = openIfShown(b_, receiveOp);
    return aOpen && bOpen;
  })) << "A lists " << a_.Call("GET", "/v1/operations").dump() << "\nB lists " << b_.Call("GET", "/v1/operations").dump()
       << "\nA: " << a_.Describe() << "\nB: " << b_.Describe();
  json target = FinalTarget(a_, sendOp, idb_);
  ASSERT_EQ(target.value("state", ""), "sent") << target.dump();
  const std::string item = a_.Call("GET", "/v1/operations/" + sendOp).value("history_id", "");
  ASSERT_FALSE(item.empty());
  // Still shown once it ended, the centre being open.
  EXPECT_TRUE(Has(a_.Dump(), sendOp)) << a_.Describe();
  EXPECT_TRUE(Has(b_.Dump(), receiveOp)) << b_.Describe();
  EXPECT_TRUE(CentreOpen(b_.Dump())) << "the open centre is told apart from a closed one\n" << b_.Describe();
  {
    const auto d = a_.Dump();
    const std::vector<Element> cards = Keyed(d, sendOp);
    ASSERT_FALSE(cards.empty());
    EXPECT_NE(cards.front().label.find("report-big.bin"), std::string::npos) << cards.front().label;
  }

  // A folder from A arrives on B as a folder: B's service names its receive
  // so, and B's centre draws a folder card, not one of loose files.
  const std::string folder = a_.home() + "/trip-photos";
  fs::create_directories(folder + "/day-1");
  std::ofstream(folder + "/day-1/beach.bin", std::ios::binary) << std::string(300 << 10, 'p');
  std::ofstream(folder + "/notes.txt", std::ios::binary) << "sunny";
  sub = a_.Call("POST", "/v1/submissions", FileSubmission("transfer-folder", folder), &ok);
  ASSERT_TRUE(ok && sub.contains("operation_id")) << sub.dump();
  const std::string folderSend = sub.value("operation_id", "");
  ASSERT_EQ(FinalTarget(a_, folderSend, idb_).value("state", ""), "sent") << a_.Call("GET", "/v1/operations").dump();
  json folderReceive;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json list = b_.Call("GET", "/v1/operations");
        for (const auto& o : list.is_array() ? list : json::array()) {
          if (o.value("kind", "") == "receive" && o.value("id", "") != receiveOp) folderReceive = o;
        }
        return folderReceive.is_object() &&
               folderReceive.value("receive", json::object()).value("state", "") == "committed";
      },
      30s))
      << b_.Call("GET", "/v1/operations").dump();
  ASSERT_TRUE(folderReceive.is_object());
  EXPECT_EQ(folderReceive["receive"].value("content_kind", ""), "directory") << folderReceive.dump();
  const std::string folderOp = folderReceive.value("id", "");
  EXPECT_TRUE(b_.OpenTransferCentre(folderOp)) << b_.Describe();
  std::string folderCard;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> cards = Keyed(b_.Dump(), folderOp);
        folderCard = cards.empty() ? "" : cards.front().label;
        return folderCard.starts_with("Folder from ");
      },
      30s))
      << folderCard << "\nB: " << b_.Describe();

  // A's history detail of the item: delivered to the one device.
  auto deliveredOnce = [&] {
    const auto d = a_.Dump();
    if (ShowsIn(d, "Received on 1 of 1 devices", "detail-delivery")) return true;
    if (auto row = ListRow(d, item)) a_.Click(*row);
    return false;
  };
  EXPECT_TRUE(Every(1500ms, 30s, deliveredOnce)) << a_.Describe();

  // B frozen: a send made at once still finds its session, goes direct,
  // meets no answer and fails when the transfer times out (30 s). (A send
  // made after 5 s of quiet would probe the session first, but the
  // service lets a silent peer go about 2 s later, and a loaded machine
  // can miss so short a window: the send then has no target at all.)
  const std::string small = a_.home() + "/notes-retry.bin";
  std::ofstream(small, std::ios::binary) << std::string(2 << 20, 'r');
  b_.Freeze(true);
  sub = a_.Call("POST", "/v1/submissions", FileSubmission("transfer-retry", small), &ok);
  ASSERT_TRUE(ok && sub.contains("operation_id")) << sub.dump();
  const std::string failedOp = sub.value("operation_id", "");
  target = FinalTarget(a_, failedOp, idb_, 90s);
  ASSERT_EQ(target.value("state", ""), "failed") << target.dump();
  const std::string retried = a_.Call("GET", "/v1/operations/" + failedOp).value("history_id", "");
  ASSERT_FALSE(retried.empty());
  // The failed card offers a retry.
  EXPECT_TRUE(a_.OpenTransferCentre(failedOp)) << a_.Describe();
  EXPECT_TRUE(WaitUntil([&] { return Within(a_.Dump(), "retry", failedOp).has_value(); }, 30s)) << a_.Describe();

  // B back: the centre's retry sends the item again and it is delivered,
  // shown on the item's one row. (Just after a thaw the pair may pass a
  // moment without a session, and a retry then fails again: the button is
  // pressed again while it is offered.)
  b_.Freeze(false);
  ASSERT_TRUE(WaitUntil([&] { return Connected(a_, idb_) && Connected(b_, ida_); }, 30s));
  std::string deliveredBy;
  EXPECT_TRUE(Every(2s, 60s, [&] {
    for (const auto& o : a_.Call("GET", "/v1/operations")) {
      if (o.value("kind", "") != "send" || o.value("history_id", "") != retried || o.value("id", "") == failedOp) {
        continue;
      }
      for (const auto& t : o["targets"]) {
        if (t.value("target_id", "") == idb_ && t.value("state", "") == "sent") deliveredBy = o.value("id", "");
      }
    }
    if (!deliveredBy.empty()) return true;
    const auto d = a_.Dump();
    if (auto button = Within(d, "retry", failedOp)) {
      a_.Click(*button);
    } else if (auto trigger = Within(d, "trigger", "transfer-center"); trigger && !Has(d, failedOp)) {
      a_.Click(*trigger);
    }
    return false;
  })) << a_.Describe();
  ASSERT_FALSE(deliveredBy.empty());
  // The retried item's detail: one row for B, delivered.
  EXPECT_TRUE(Every(1500ms, 30s, [&] {
    const auto d = a_.Dump();
    if (ShowsIn(d, "Received on 1 of 1 devices", "detail-delivery") && Has(d, "detail-delivery") &&
        !ShowsIn(d, "of 2 devices", "detail-delivery")) {
      return true;
    }
    if (auto row = ListRow(d, retried)) a_.Click(*row);
    return false;
  })) << a_.Describe();

  EXPECT_EQ(b_.Run({"--command", "quit", "--role", "helper"}), 0);
  EXPECT_EQ(a_.Run({"--command", "quit", "--role", "helper"}), 0);
}

TEST_F(TransferProcess, ALargeFileShowsItsProgressPartWayAndADiscardOnBLeavesNothing) {
  // B's service frozen part-way: A's send stands still, and A's centre
  // shows how far it got, between 0 and 100 %. (Each service is held for
  // a few seconds at most, below the quiet time that ends a session.)
  std::string sendOp;
  json receive;
  ASSERT_NO_FATAL_FAILURE(SendLargeFileToB("holiday-video.bin", "transfer-video", sendOp, receive));
  const std::string receiveOp = receive.value("id", "");
  b_.Freeze(true);
  a_.Freeze(false);

  // Slowed down, as over a poor network (B's service runs a moment in
  // every fifth of a second), the file moves over several of each
  // window's reads: both centres show the speed beside the progress,
  // whatever route A's send takes (over a session its bytes come with the
  // receiver's acknowledgements, in steps, and still give a speed).
  std::string routeOnA;
  for (const auto& t : a_.Call("GET", "/v1/operations/" + sendOp).value("targets", json::array())) {
    if (t.value("target_id", "") == idb_) routeOnA = t.value("transport_route", "");
  }
  std::string speedOnA, speedOnB;
  const auto slowUntil = std::chrono::steady_clock::now() + 8s;
  while ((speedOnB.empty() || speedOnA.empty()) && std::chrono::steady_clock::now() < slowUntil) {
    const auto frozenAt = std::chrono::steady_clock::now();
    for (auto [d, card, speed] : {std::tuple<Desktop*, const std::string*, std::string*>{&a_, &sendOp, &speedOnA},
                                  {&b_, &receiveOp, &speedOnB}}) {
      if (!speed->empty()) continue;
      const auto dump = d->Dump();
      *speed = ShownSpeed(dump, *card);
      if (!Has(dump, *card)) {
        if (auto trigger = Within(dump, "trigger", "transfer-center")) d->Click(*trigger);
      }
    }
    std::this_thread::sleep_until(frozenAt + 180ms);
    b_.RunAMoment();
  }
  const std::optional<int> shownOnA = ShownPartWay(a_, sendOp);
  json sending;
  const json held = a_.Call("GET", "/v1/operations/" + sendOp);
  for (const auto& t : held.is_object() ? held.value("targets", json::array()) : json::array()) {
    if (t.value("target_id", "") == idb_) sending = t;
  }
  // Then A's frozen instead: B's receive stands still part-way, and B's
  // centre shows it, where B's user discards it.
  a_.Freeze(true);
  b_.Freeze(false);
  const std::optional<int> shownOnB = ShownPartWay(b_, receiveOp);
  bool pressed = false;
  std::string discarded, afterPress;
  if (shownOnB) {
    Every(700ms, 4s, [&] {
      const json o = b_.Call("GET", "/v1/operations/" + receiveOp);
      discarded = o.is_object() ? o.value("receive", json::object()).value("state", "") : "";
      if (discarded == "discarded") return true;
      const auto d = b_.Dump();
      const std::optional<Element> discard = Within(d, "cancel", receiveOp);
      if (!discard) {
        // A press that missed closed the centre: open it again.
        if (!Has(d, receiveOp)) {
          if (auto trigger = Within(d, "trigger", "transfer-center")) b_.Click(*trigger);
        }
        return false;
      }
      // Pressed once the popover stands still (it slides in as it opens).
      std::this_thread::sleep_for(150ms);
      const std::optional<Element> still = Within(b_.Dump(), "cancel", receiveOp);
      if (!still || still->x != discard->x || still->y != discard->y) return false;
      b_.Click(*still);
      pressed = true;
      WaitUntil([&] { return !Has(b_.Dump(), receiveOp); }, 500ms);
      afterPress = b_.Describe();
      return false;
    });
  }
  a_.Freeze(false);
  EXPECT_FALSE(speedOnA.empty()) << "route " << routeOnA << ", speed " << speedOnA << "\nA: " << a_.Describe();
  EXPECT_FALSE(speedOnB.empty()) << b_.Describe();
  EXPECT_TRUE(shownOnA) << a_.Describe();
  EXPECT_EQ(sending.is_object() ? sending.value("state", "") : "", "sending") << sending.dump();
  EXPECT_LT(sending.is_object() ? sending.value("progress", json::object()).value("bytes_sent", int64_t{0}) : 0,
            int64_t{96} << 20)
      << sending.dump();
  EXPECT_TRUE(shownOnB) << b_.Describe();
  ASSERT_TRUE(pressed) << b_.Describe();
  ASSERT_EQ(discarded, "discarded") << b_.Call("GET", "/v1/operations").dump() << "\nB after the press: " << afterPress;

  // A hears that B did not take it; B keeps no item and no file of it,
  // and its centre drops the card.
  const json target = FinalTarget(a_, sendOp, idb_);
  ASSERT_TRUE(target.is_object()) << a_.Call("GET", "/v1/operations/" + sendOp).dump();
  EXPECT_EQ(target.value("state", ""), "discarded") << target.dump();
  EXPECT_EQ(target.value("receipt_stage", ""), "remote_discarded") << target.dump();
  const json items = b_.Call("GET", "/v1/history");
  ASSERT_TRUE(items.is_object() && items["items"].is_array()) << items.dump();
  EXPECT_TRUE(items["items"].empty()) << items.dump();
  std::vector<std::string> downloaded;
  for (const auto& f : fs::recursive_directory_iterator(b_.home() + "/Downloads")) {
    downloaded.push_back(f.path().filename().string());
  }
  EXPECT_TRUE(downloaded.empty()) << downloaded.front();
  EXPECT_TRUE(WaitUntil([&] { return !Has(b_.Dump(), receiveOp); }, 30s)) << b_.Describe();

  EXPECT_EQ(b_.Run({"--command", "quit", "--role", "helper"}), 0);
  EXPECT_EQ(a_.Run({"--command", "quit", "--role", "helper"}), 0);
}

// The text of the first element keyed `key`; empty when none is drawn.
std::string TextOf(const std::vector<Element>& all, const std::string& key) {
  for (const Element& e : all) {
    if (e.key == key) return e.text;
  }
  return {};
}

// A large file from the other device shows on B's screen as the Action
// Cue's receive pill, without B's user opening any window: who sends it,
// how far it is and how many bytes of how many, moving while it arrives
// (A's service slowed down, as over a poor network), then its end; the cue
// role goes once it has shown it, and the file is in B's history.
TEST_F(TransferProcess, ALargeFileArrivingShowsTheCuesReceivePillFromItsProgressToItsEnd) {
  std::string sendOp;
  json receive;
  ASSERT_NO_FATAL_FAILURE(SendLargeFileToB("site-backup.tar", "cue-receive", sendOp, receive));
  const std::string pill = "cue-pill-recv-" + receive.value("id", "");

  // A runs a moment in every fifth of a second: the file moves slowly
  // enough for the cue role to start and follow it.
  static const std::regex percent("([0-9]{1,3})%");
  std::set<int> percents;
  std::string title, bytes;
  const auto slowUntil = std::chrono::steady_clock::now() + 40s;
  a_.Freeze(true);
  while (percents.size() < 2 && std::chrono::steady_clock::now() < slowUntil) {
    const auto frozenAt = std::chrono::steady_clock::now();
    const std::vector<Element> d = b_.CueDump();
    if (Has(d, pill)) {
      std::smatch m;
      const std::string pct = TextOf(d, "cue-recv-pct");
      if (std::regex_match(pct, m, percent)) {
        const int n = std::stoi(m[1].str());
        if (n > 0 && n < 100) {
          percents.insert(n);
          title = TextOf(d, "cue-recv-title");
          bytes = TextOf(d, "cue-recv-bytes");
        }
      }
    }
    std::this_thread::sleep_until(frozenAt + 180ms);
    a_.RunAMoment();
  }
  a_.Freeze(false);
  ASSERT_GE(percents.size(), 2u) << "the pill never showed the file moving; the cue drew:\n"
                                 << [&] {
                                      std::string keys;
                                      for (const Element& e : b_.CueDump()) keys += e.key + "=" + e.text + " ";
                                      return keys;
                                    }();
  EXPECT_TRUE(title.starts_with("Receiving a file from ") && !title.ends_with("…")) << title;
  EXPECT_TRUE(bytes.ends_with(" / 96.0 MB")) << bytes;

  // Its end: the pill says the file came, and the cue role goes. The
  // received file offers actions, which morph in 300 ms after the first
  // frame that drew the outcome, however late that frame came: that frame's
  // dump stays that long.
  // The file ends soon after A runs at its pace again: the wait for it
  // starts at once (the role's pid read from /proc, not asked of it).
  const pid_t cue = b_.RolePid("cue");
  // What the pill drew over the wait, each change with its time, for a
  // failure to show.
  std::string done, drawn, seen;
  const auto waitFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> d = b_.CueDump();
        std::string now;
        for (const Element& e : d) {
          if (e.key.starts_with("cue-pill") || e.key == "cue-recv-title") now += e.key + "=" + e.text + " ";
        }
        if (now != seen) {
          seen = now;
          const auto after = std::chrono::steady_clock::now() - waitFrom;
          drawn += std::to_string(after / 1ms) + " ms: " + now + "\n";
        }
        if (Has(d, pill)) done = TextOf(d, "cue-recv-title");
        return done.starts_with("Received a file from ");
      },
      60s))
      << "the pill's last title: " << done << "\nthe cue drew:\n" << drawn;
  json items;
  EXPECT_TRUE(WaitUntil(
      [&] {
        items = b_.Call("GET", "/v1/history");
        return items.is_object() && items["items"].is_array() && items["items"].size() == 1;
      },
      30s))
      << items.dump();
  EXPECT_GT(cue, 0) << "no cue role ran on B";
  if (cue > 0) {
    EXPECT_TRUE(WaitUntil([&] { return !Running(cue); }, 60s)) << "the cue role stayed after the receive";
  }

  EXPECT_EQ(b_.Run({"--command", "quit", "--role", "helper"}), 0);
  EXPECT_EQ(a_.Run({"--command", "quit", "--role", "helper"}), 0);
}

// What one screen's check panel shows of a paired device: the cat's five
// traits, the text of its verification QR code (read off the screen) with
// the share of dark and light pixels around it, and the eight digit groups.
struct FingerprintPanelReading {
  std::vector<std::string> traits;
  std::string qr;
  size_t dark = 0, light = 0, pixels = 0;
  std::string digits;
};

// `d`'s user opens `peer` in the devices workspace and goes through the
// three modes of its check panel. Failures are reported; what was not read
// stays empty.
FingerprintPanelReading ReadFingerprintPanel(Desktop& d, const std::string& peer) {
  FingerprintPanelReading out;
  // Elements inside the one keyed `outer` (itself inside the panel) whose
  // label `keep` takes, in the order drawn.
  auto labelsIn = [](const std::vector<Element>& all, const std::string& outer,
                     const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> got;
    const std::optional<Element> o = Within(all, outer, "fp-sec");
    if (!o) return got;
    for (const Element& e : all) {
      if (e.role == "button" && Contains(*o, e) && keep(e.label)) got.push_back(e.label);
    }
    return got;
  };
  EXPECT_TRUE(d.ClickIn("devices", "activity-rail")) << d.Describe();
  EXPECT_TRUE(d.ClickIn(peer, "my-devices")) << d.Describe();
  // The cat first: its traits, each "category · value".
  EXPECT_TRUE(WaitUntil(
      [&] {
        out.traits = labelsIn(d.Dump(), "capsules",
                              [](const std::string& l) { return l.find(" · ") != std::string::npos; });
        return out.traits.size() == 5;
      },
      30s))
      << d.Describe();

  // The verification QR code, once its place stands still.
  EXPECT_TRUE(d.ClickIn("1", "fp-sec")) << d.Describe();
  std::optional<Element> qr, before;
  if (!WaitUntil(
          [&] {
            before = qr;
            const auto all = d.Dump();
            qr = Within(all, "qr", "fp-sec");
            if (qr && d.ScrolledPast(all, *qr)) qr.reset();
            const bool still = qr && before && qr->x == before->x && qr->y == before->y && qr->w > 0;
            if (!still) std::this_thread::sleep_for(150ms);
            return still;
          },
          30s)) {
    ADD_FAILURE() << "no QR code stood still: " << d.Describe();
    return out;
  }
  int w = 0, h = 0;
  std::vector<uint8_t> lum;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(100ms);
        Element around = *qr;
        around.x -= 10, around.y -= 10, around.w += 20, around.h += 20;  // with its plate's margin
        lum = d.Grab(around, w, h);
        out.dark = out.light = 0;
        for (uint8_t l : lum) {
          if (l < 64) ++out.dark;
          if (l > 192) ++out.light;
        }
        out.pixels = lum.size();
        out.qr = DecodeQr(lum, w, h);
        return !out.qr.empty();
      },
      30s))
      << "dark " << out.dark << ", light " << out.light << " of " << lum.size();

  // The full fingerprint: eight chips of four digits.
  EXPECT_TRUE(d.ClickIn("2", "fp-sec")) << d.Describe();
  std::vector<std::string> groups;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto hexDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        groups = labelsIn(d.Dump(), "hex-grid", [&](const std::string& l) {
          return l.size() == 4 && std::all_of(l.begin(), l.end(), hexDigit);
        });
        return groups.size() == 8;
      },
      30s))
      << d.Describe();
  for (const std::string& g : groups) out.digits += g;
  return out;
}

// The pair's fingerprint is the same text on both devices, and so is what
// each screen draws of it: the cat, the verification QR code (it reads back
// as the fingerprint) and the digit groups.
TEST_F(TransferProcess, BothScreensDrawTheSameCatQrAndDigitsOfThePairsFingerprint) {
  // Each service's fingerprint of the pair, as 32 upper-case digits.
  auto hexOf = [](Desktop& d, const std::string& peer) {
    std::string hex;
    for (const auto& p : d.Call("GET", "/v1/status").value("peers", json::array())) {
      if (p.value("id", "") != peer) continue;
      for (char c : p.value("fingerprint", "")) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
      }
    }
    return hex;
  };
  const std::string hex = hexOf(a_, idb_);
  ASSERT_EQ(hex.size(), 32u) << a_.Call("GET", "/v1/status").dump();
  ASSERT_EQ(hexOf(b_, ida_), hex) << b_.Call("GET", "/v1/status").dump();

  const FingerprintPanelReading onA = ReadFingerprintPanel(a_, idb_);
  const FingerprintPanelReading onB = ReadFingerprintPanel(b_, ida_);
  for (const auto* r : {&onA, &onB}) {
    SCOPED_TRACE(r == &onA ? "A" : "B");
    EXPECT_EQ(r->qr, "kivo-fp:v1:" + hex);
    // The code is drawn, on its white plate, not an empty box. (How much
    // of it is dark depends on what it encodes: a fifth of the box with its
    // margin was too much for some fingerprints.)
    EXPECT_GT(r->dark, r->pixels / 10);
    EXPECT_GT(r->light, r->pixels / 5);
    EXPECT_EQ(r->digits, hex);
    EXPECT_EQ(r->traits.size(), 5u);
  }
  EXPECT_EQ(onA.traits, onB.traits);

  EXPECT_EQ(b_.Run({"--command", "quit", "--role", "helper"}), 0);
  EXPECT_EQ(a_.Run({"--command", "quit", "--role", "helper"}), 0);
}

}  // namespace
