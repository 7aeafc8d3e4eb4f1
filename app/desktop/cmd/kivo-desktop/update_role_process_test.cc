// The update role as a program: the starts it refuses, each with its text,
// leaving no role behind; and the whole road as a user meets it, under a
// private Xvfb: a fake installation of kivo-desktop-testkey (the test
// build that trusts a key made for these tests) in a temporary folder, its
// helper and kivod, a release feed of our own on loopback HTTP with an
// archive signed by that key, the tray's check, the window read from its
// element dump and clicked through XTEST, and the relaunch of the program
// that the archive put in place.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/desktopupdate/desktopupdate_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;
using kivo::fsutil::testing::TestDir;

// kivo-desktop on `profile` with no display; its standard error in `err`.
Outcome RunDesktop(const std::string& profile, const std::string& runtime_dir, const std::vector<std::string>& args) {
  const std::string err = runtime_dir + "/update-role.err";
  Outcome o;
  o.code = WaitExit(StartChild(
      KIVO_DESKTOP_PATH, args,
      [&](ChildSetup& env) {
        env.Set("KIVO_HOME", profile);
        env.Unset("KIVO_SOCK");
        env.Unset("KIVO_PROFILE");
        env.Unset("DISPLAY");
        env.Unset("WAYLAND_DISPLAY");
        env.Set("XDG_RUNTIME_DIR", runtime_dir);
        env.Set("XDG_CONFIG_HOME", runtime_dir + "/config");
      },
      "", err));
  o.err = Slurp(err);
  return o;
}

TEST(UpdateRoleProcess, RefusedStartsSayWhyAndLeaveNoRole) {
  struct Case {
    const char* name;
    bool set_up;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {"first-run setup not done", false, {"--role", "update"}, "desktop setup is required"},
      {"no helper to say who updates", true, {"--role", "update"}, "unsupported operation"},
      // The broker's start judges the executable itself; a build without a
      // verifying key never updates itself.
      {"background start of a build without a key", true, {"--role", "update", "--background"},
       "unsupported operation"},
  };
  for (const auto& c : cases) {
    TestDir run;
    ::chmod(run.path().c_str(), 0700);
    const std::string profile = run.path() + "/profile";
    fs::create_directories(profile);
    if (c.set_up) std::ofstream(profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
    Outcome o = RunDesktop(profile, run.path(), c.args);
    EXPECT_NE(o.code, 0) << c.name;
    EXPECT_NE(o.err.find(c.text), std::string::npos) << c.name << ": " << o.err;
    // No update role socket stays behind.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(run.path(), ec)) {
      EXPECT_EQ(e.path().filename().string().find("update.sock"), std::string::npos) << c.name << ": " << e.path();
    }
  }
}

// One gzip-compressed tar entry with its mode.
void TarEntry(std::string& out, const std::string& name, const std::string& data, unsigned mode) {
  char h[512] = {};
  std::memcpy(h, name.data(), name.size());
  std::snprintf(h + 100, 8, "%07o", mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011zo", data.size());
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar\0" "00", 8);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  out.append(h, 512);
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
}

// The road's world: a private X server, the fake installation, the feed.
class UpdateRoad : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    ::chmod(profile_.c_str(), 0700);
    fs::create_directories(install_);
    fs::copy_file(KIVO_DESKTOP_TESTKEY_PATH, install_ + "/kivo-desktop");
    fs::create_symlink(fs::canonical(fs::path(KIVO_DESKTOP_PATH).parent_path() / "kivod"), install_ + "/kivod");
  }
  // The update window and the helper are killed with the rest, not asked
  // to quit.
  void QuitRoles() override {
    for (const char* role : {"update", "helper"}) {
      if (pid_t p = ProbePid(role); p > 0) started_.push_back(p);
    }
  }

  bool StartDisplay() { return ProcessTest::StartDisplay("1024x768x24", true); }

  // Runs the installed program (waiting, or left running with its pid).
  std::pair<int, std::string> Run(const std::vector<std::string>& args, bool wait = true) {
    const std::string out = dir_.path() + "/out";
    auto prepare = [&](ChildSetup& env) {
      ProfileEnvironment(env);
      env.Set("XDG_CONFIG_HOME", dir_.path() + "/config");
      env.Unset("DBUS_SESSION_BUS_ADDRESS");
      env.Set("LANGUAGE", "en");
      env.Set("KIVO_UI_DUMP", dump_);
      env.Set("KIVO_RELEASE_SERVER_URL", feed_.Origin());
      env.Set("ASAN_OPTIONS", "detect_leaks=0");
    };
    const pid_t pid = StartChild(install_ + "/kivo-desktop", args, prepare, wait ? out : "/dev/null", "/dev/null");
    if (!wait) {
      started_.push_back(pid);
      return {pid, ""};
    }
    const int code = WaitExit(pid);
    return {code, Slurp(out)};
  }
  pid_t ProbePid(const std::string& role) {
    auto j = nlohmann::json::parse(Run({"--command", "probe", "--role", role}).second, nullptr, false);
    return j.is_object() && j.contains("pid") ? j["pid"].get<pid_t>() : 0;
  }

  // The update window's element keyed `key` in its last frame, in screen
  // coordinates (the window is centred; Xvfb runs no window manager).
  std::optional<std::pair<int, int>> Centre(pid_t update, const std::string& key) {
    // Started by the helper the window writes "<dump>.update-1"; started
    // by the service's broker (with no role in its environment), "<dump>".
    std::ifstream in(fs::exists(dump_ + ".update-1") ? dump_ + ".update-1" : dump_);
    std::string line;
    std::optional<std::pair<float, float>> at;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("key", "") == key) {
        at = std::make_pair(j.value("x", 0.f) + j.value("w", 0.f) / 2, j.value("y", 0.f) + j.value("h", 0.f) / 2);
      }
    }
    if (!at) return std::nullopt;
    Atom pid_atom = XInternAtom(x_, "_NET_WM_PID", False);
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    std::optional<std::pair<int, int>> found;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) return std::nullopt;
    for (unsigned int i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long count = 0, after;
      unsigned char* data = nullptr;
      XWindowAttributes a;
      if (XGetWindowProperty(x_, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success && data != nullptr && count == 1 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == update &&
          XGetWindowAttributes(x_, kids[i], &a) && a.map_state == IsViewable) {
        found = std::make_pair(a.x + static_cast<int>(at->first), a.y + static_cast<int>(at->second));
      }
      if (data != nullptr) XFree(data);
    }
    if (kids != nullptr) XFree(kids);
    return found;
  }
  bool ClickWhenShown(pid_t update, const std::string& key) {
    std::optional<std::pair<int, int>> p;
    if (!WaitUntil([&] { return (p = Centre(update, key)).has_value(); }, 120s)) return false;
    XTestFakeMotionEvent(x_, -1, p->first, p->second, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    return true;
  }

  // The new release on the feed: a program that only notes how it was
  // started, signed by the key the test build trusts.
  void MakeRelease() {
    ASSERT_FALSE(sodium_init() < 0);
    // The key the test build trusts, from its seed.
    unsigned char seed[crypto_sign_SEEDBYTES], pub[crypto_sign_PUBLICKEYBYTES], sec[crypto_sign_SECRETKEYBYTES];
    auto raw = kivo::encoding::Base64StdDecode("p+qkzR65osbCglFGqoleYinOdt4ficPMzc5VrRxsBjI=");
    ASSERT_TRUE(raw && raw->size() == sizeof seed);
    std::memcpy(seed, raw->data(), sizeof seed);
    crypto_sign_seed_keypair(pub, sec, seed);
    ASSERT_EQ(kivo::encoding::Base64StdEncode(std::span<const uint8_t>(pub, sizeof pub)), KIVO_TEST_UPDATE_KEY);
    // The new release: a program that only notes how it was started.
    std::string tar;
    TarEntry(tar, "kivo/kivo-desktop", "#!/bin/sh\necho \"$@\" > '" + marker_ + "'\n", 0755);
    TarEntry(tar, "kivo/release-identity.json",
             kivo::desktopupdate::testing::Identity("2.4.1", "7", "linux-amd64"), 0644);
    tar.append(1024, '\0');
    archive_ = kivo::desktopupdate::testing::Gzip(tar);
    auto digest = kivo::cryptoutil::Sha256(archive_);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest.data(), digest.size(), sec);
    manifest_ = nlohmann::json{
        {"product", "desktop"},
        {"version", "2.4.1"},
        {"buildNumber", "7"},
        {"notes", "Faster sync."},
        {"artifacts",
         {{{"platform", "linux-amd64"},
           {"format", "update.tar.gz"},
           {"downloadUrl", feed_.Origin() + "/artifacts/kivo-desktop.tar.gz"},
           {"size", archive_.size()},
           {"sha256", kivo::cryptoutil::Sha256Hex(archive_)},
           {"signature", kivo::encoding::Base64StdEncode(std::span<const uint8_t>(sig, sizeof sig))},
           {"updater", true}}}}}.dump();
  }
  // The installed helper with its service, owning updates directly.
  void StartHelper(pid_t& helper, pid_t& service) {
    Run({"--role", "helper", "--background"}, false);
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto j = nlohmann::json::parse(Run({"--command", "resolve-update-owner", "--role", "helper"}).second, nullptr,
                                         false);
          return j.is_object() && j.value("supported", false) && j.value("owner", "") == "direct";
        },
        120s));
    helper = ProbePid("helper");
    service = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto j = nlohmann::json::parse(Run({"--command", "status", "--role", "helper"}).second, nullptr, false);
          service = j.is_object() && j.value("ready", false) ? j.value("service_pid", 0) : 0;
          return service > 0;
        },
        120s));
    started_.push_back(service);
  }

  // A signed release on the feed, the installed helper with its service, and
  // the update role that the tray's entry opened: the helper opens the role
  // and hands it "check" (the broker may have started the role already for
  // its own check; the same role takes the "check").
  void CheckFromTheTray(pid_t& helper, pid_t& service, pid_t& update) {
    ASSERT_NO_FATAL_FAILURE(MakeRelease());
    ASSERT_NO_FATAL_FAILURE(StartHelper(helper, service));
    ASSERT_EQ(Run({"--command", "check-updates", "--role", "helper"}).first, 0);
    update = ProbePid("update");
    ASSERT_GT(update, 0);
    started_.push_back(update);
  }

  std::string install_ = dir_.path() + "/opt/kivo";
  std::string dump_ = dir_.path() + "/ui.jsonl";
  std::string marker_ = dir_.path() + "/relaunched";
  std::string archive_;
  kivo::desktopupdate::testing::ReleaseServer feed_{[this](const kivo::desktopupdate::testing::SeenRequest& r) {
    kivo::desktopupdate::testing::Reply rep;
    if (r.target.starts_with("/v1/desktop/")) {
      rep.body = manifest_;
    } else if (r.target == "/artifacts/kivo-desktop.tar.gz") {
      rep.body = archive_;
    } else {
      rep.status = 404;
    }
    return rep;
  }};
  std::string manifest_;
};

TEST_F(UpdateRoad, TheTraysCheckDownloadsVerifiesInstallsAndRelaunches) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  pid_t helper = 0, service = 0, update = 0;
  ASSERT_NO_FATAL_FAILURE(CheckFromTheTray(helper, service, update));
  ASSERT_TRUE(ClickWhenShown(update, "download")) << Slurp(dump_ + ".update-1").substr(0, 3000);
  ASSERT_TRUE(ClickWhenShown(update, "restart")) << Slurp(dump_ + ".update-1").substr(0, 3000);
  // Verified, the helper and its service gone, the files swapped in, and
  // the new program started with the mode.
  ASSERT_TRUE(WaitUntil([&] { return Slurp(marker_) == "--mode normal\n"; }, 120s))
      << Slurp(dump_ + ".update-1").substr(0, 3000);
  // The helper let its role go before the files were replaced; its process
  // ends right after.
  EXPECT_TRUE(WaitUntil([&] { return !Running(helper); }, 60s));
  EXPECT_TRUE(WaitUntil([&] { return !Running(service); }, 60s));
  EXPECT_NE(Slurp(install_ + "/kivo-desktop").find("#!/bin/sh"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return !Running(update); }, 60s));
  for (const auto& e : fs::directory_iterator(install_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kivo-update-")) << e.path();
  }
}

// "Download automatically" is saved by the service; a press on "download"
// while that answer is outstanding (here the service is held stopped) does
// nothing, and once the answer has come the download runs as usual.
TEST_F(UpdateRoad, DownloadPressedBeforeTheServiceSavedAutomaticDownloadsDoesNothing) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  pid_t helper = 0, service = 0, update = 0;
  ASSERT_NO_FATAL_FAILURE(CheckFromTheTray(helper, service, update));
  ASSERT_TRUE(WaitUntil([&] { return Centre(update, "download") && Centre(update, "automatic-downloads"); }, 120s))
      << Slurp(dump_ + ".update-1").substr(0, 3000);
  auto artifact_fetches = [&] {
    int n = 0;
    for (const auto& r : feed_.Requests()) n += r.target == "/artifacts/kivo-desktop.tar.gz";
    return n;
  };
  ASSERT_EQ(Slurp(dump_ + ".update-1").find("\"checked\":true"), std::string::npos);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  ASSERT_TRUE(ClickWhenShown(update, "automatic-downloads"));
  // The box shows the new choice at once, while the save is outstanding.
  EXPECT_TRUE(WaitUntil([&] { return Slurp(dump_ + ".update-1").find("\"checked\":true") != std::string::npos; }, 30s));
  ASSERT_TRUE(ClickWhenShown(update, "download"));
  // Still offering, not downloading, for as long as a download would take
  // to begin.
  EXPECT_TRUE(kivo::base::testing::NeverHolds(
      [&] { return artifact_fetches() > 0 || !Centre(update, "automatic-downloads").has_value(); }, 1500ms, 50ms))
      << "still offering, not downloading";
  EXPECT_EQ(artifact_fetches(), 0);
  ASSERT_EQ(::kill(service, SIGCONT), 0);
  // The answer came: the same press now downloads, verifies and asks to
  // restart.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (Centre(update, "restart")) return true;
        if (Centre(update, "download")) ClickWhenShown(update, "download");
        std::this_thread::sleep_for(500ms);
        return false;
      },
      120s))
      << Slurp(dump_ + ".update-1").substr(0, 3000);
  EXPECT_EQ(artifact_fetches(), 1);
}

// One update role per profile: a second foreground start leaves the running
// one alone and ends at once with success, a background start hands its
// offer to the running one, which, with nothing to offer and no user
// request, quits as a background offer does (well before its idle time); a
// foreground role that is given no command quits by itself after its 30 s.
TEST_F(UpdateRoad, ASecondStartLeavesTheRunningRoleAndAnIdleOneQuits) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  Run({"--role", "helper", "--background"}, false);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto j = nlohmann::json::parse(Run({"--command", "resolve-update-owner", "--role", "helper"}).second, nullptr,
                                       false);
        return j.is_object() && j.value("supported", false);
      },
      120s));
  if (pid_t helper = ProbePid("helper"); helper > 0) started_.push_back(helper);

  const auto first_started = std::chrono::steady_clock::now();
  Run({"--role", "update"}, false);
  pid_t first = 0;
  ASSERT_TRUE(WaitUntil([&] { return (first = ProbePid("update")) > 0; }, 60s));
  started_.push_back(first);
  auto quick = [&](const std::vector<std::string>& args) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(args).first, 0) << args.back();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << args.back() << " ends at once";
  };
  quick({"--role", "update"});
  EXPECT_EQ(ProbePid("update"), first) << "the running role keeps its place";
  // The offer goes to the running role, which asks the service for a held
  // candidate; there is none, and nobody asked for a window, so the role
  // ends. No second process ever holds the role.
  quick({"--role", "update", "--background"});
  const pid_t after = ProbePid("update");
  EXPECT_TRUE(after == first || after == 0) << after;
  EXPECT_TRUE(WaitUntil([&] { return !Running(first); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - first_started, 29s) << "the offer ended it, not its idle time";

  const auto started = std::chrono::steady_clock::now();
  const pid_t idle = Run({"--role", "update"}, false).first;
  ASSERT_TRUE(WaitUntil([&] { return ProbePid("update") == idle; }, 60s)) << "the role's process holds the role";
  EXPECT_TRUE(WaitUntil([&] { return !Running(idle); }, 60s)) << "an idle update role quits";
  const auto lasted = std::chrono::steady_clock::now() - started;
  EXPECT_GE(lasted, 29s) << "not before its 30 s";
  EXPECT_EQ(ProbePid("update"), 0);
}

}  // namespace
