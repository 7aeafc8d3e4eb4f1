// The update road against a real kivod: the service's broker reads a
// release feed of our own on loopback HTTP, the desktop's update window
// takes its offer, downloads and verifies the archive (signed with a key
// made for the test) and installs it into a fake installation in a
// temporary folder. Only the window, the helper and the other roles are
// stand-ins.
#ifdef KIVOD_PATH

#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/appupdates/update_window.h"
#include "app/desktop/internal/appupdates/updater.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "internal/desktopupdate/daemon_client.h"
#include "internal/desktopupdate/daemon_source.h"
#include "internal/desktopupdate/desktopupdate_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"

namespace kivo::appupdates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktopupdate::testing::Gzip;
using desktopupdate::testing::Identity;
using desktopupdate::testing::KeyPair;
using desktopupdate::testing::ReleaseServer;
using desktopupdate::testing::Reply;
using desktopupdate::testing::SeenRequest;
using desktopupdate::testing::Tar;
using runtime::Context;

// Used both for the download address in the manifest and for the route that serves it, so the two
// cannot drift apart.
constexpr std::string_view kArchivePath = "/artifacts/desktop/2.4.1/build.7/kivo-desktop.tar.gz";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void Write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Member order matters: the feed's handler reads archive and signer, so they are built before it,
// and dir comes first so that the folder outlives the members that use it.
struct Road : ::testing::Test {
  fsutil::testing::TestDir dir;
  KeyPair key, signer;  // the build's key, and the one the feed signs with
  // Version, build and platform repeat those in the manifest that Serve writes; change them
  // together.
  std::string archive = Gzip(Tar({{"kivo/kivo-desktop", "new program"},
                                  {"kivo/kivod", "new service"},
                                  {"kivo/release-identity.json", Identity("2.4.1", "7", "linux-amd64")}}));
  ReleaseServer feed{[this](const SeenRequest& r) { return Serve(r); }};
  fs::path install;
  std::string profile, socket;
  std::unique_ptr<lifecycle::Process> service;
  std::unique_ptr<api::Client> client;

  // The window's UI thread is the test's.
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  std::vector<std::vector<std::string>> relaunches;
  int quits = 0, helper_restarts = 0;
  std::unique_ptr<Updater> updater;
  std::unique_ptr<DesktopUpdateWindow> w;
  std::pair<Context, runtime::CancelFunc> root = Context::WithCancel(Context::Background());

  // Size and digest come from the archive actually served, so a test spoils only the signature, by
  // its choice of signer. The signature is made anew for each manifest request, so signer must be
  // settled before the first check.
  Reply Serve(const SeenRequest& r) {
    Reply rep;
    if (r.target.starts_with("/v1/desktop/")) {
      nlohmann::json m = {{"product", "desktop"},
                          {"version", "2.4.1"},
                          {"buildNumber", "7"},
                          {"notes", "Faster sync."},
                          {"artifacts",
                           {{{"platform", "linux-amd64"},
                             {"format", "update.tar.gz"},
                             {"downloadUrl", feed.Origin() + std::string(kArchivePath)},
                             {"size", archive.size()},
                             {"sha256", cryptoutil::Sha256Hex(archive)},
                             {"signature", signer.Sign(archive)},
                             {"updater", true}}}}};
      rep.body = m.dump();
    } else if (r.target == kArchivePath) {
      rep.body = archive;
    } else {
      rep.status = 404;
    }
    return rep;
  }

  void SetUp() override {
    install = fs::canonical(dir.path()) / "opt" / "kivo";
    Write(install / "kivo-desktop", "old program");
    Write(install / "kivod", "old service");
    profile = fs::canonical(dir.path()).string() + "/p";
    fs::create_directories(profile);
    ::chmod(profile.c_str(), 0700);
    socket = profile + "/kivo.test.sock";
    // The service's broker reads this feed instead of the maker's.
    ::setenv("KIVO_RELEASE_SERVER_URL", feed.Origin().c_str(), 1);
    // The feed's address is in the environment only around this call, so the service has to be
    // started here to pick it up.
    auto p = lifecycle::AcquireService(Context::Background(), profile, socket, KIVOD_PATH);
    ::unsetenv("KIVO_RELEASE_SERVER_URL");
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_NE(*p, nullptr);
    service = std::move(*p);
    client = std::make_unique<api::Client>(socket);
    // The registered version and key are the ones that the check in Start gives its source;
    // 2.4.0-build.6 is older than the feed's 2.4.1-build.7, so the feed has something to offer.
    auto reg = client->RegisterDesktopUpdate(Context::Background(), "2.4.0-build.6", key.Public());
    ASSERT_TRUE(reg) << reg.error().Text();
  }
  // The window closes first because its tasks may still be talking to the service. Either pointer
  // can be null when SetUp stopped at a failed assertion.
  void TearDown() override {
    if (w) w->Close();
    if (service) (void)service->Stop();
  }

  void Start() {
    updater = std::make_unique<Updater>(key.Public(), (install / "kivo-desktop").string());
    UpdateWindowPorts p;
    // Tasks post from their own threads, hence the lock; PumpUntil takes the steps off on the
    // test's thread.
    p.post = [this](std::function<void()> fn) {
      std::lock_guard l(mu);
      queue.push_back(std::move(fn));
    };
    p.show = [](bool) {};
    p.invalidate = [] {};
    p.quit = [this] { ++quits; };
    p.relaunch = [this](const std::vector<std::string>& a) { relaunches.push_back(a); };
    p.mode = [] { return std::string("normal"); };
    p.auto_download = [this](const Context& c) {
      auto st = client->GetDesktopUpdateStatus(c);
      return st && st->auto_download_update;
    };
    p.save_preferences = [this](const Context& c, std::optional<bool> ad, const std::string& skip) -> Result<bool> {
      auto st = client->SetDesktopUpdatePreferences(c, std::nullopt, ad, skip);
      if (!st) return Fail(st.error());
      return st->auto_download_update;
    };
    // Each check builds a new source and gives it to the updater before asking. A user's download
    // checks again with cached false, so the install that follows works with that second source,
    // not the one that found the offer.
    p.check = [this](const Context& c, bool cached) {
      auto source = std::make_shared<desktopupdate::DaemonSource>();
      source->client = desktopupdate::BindClient(*client);
      source->current_version = "2.4.0-build.6";
      source->key = key.Public();
      source->cached = cached;
      source->direct_target = "linux-amd64";
      UpdateSource s;
      s.manifest = [source](const Context& c2) { return source->Manifest(c2); };
      s.open = [this, source](const Context& c2,
                              const std::string& url) -> Result<std::unique_ptr<desktopupdate::TemporaryFile>> {
        // The archive is handed on only after ConfirmInstall returns, and that blocks until
        // "restart" is chosen. This keeps the old files in place while the window waits; if the
        // confirmation fails, the open fails with it.
        auto f = source->Open(c2, url);
        if (!f) return Fail(f.error());
        if (Status st = w->ConfirmInstall(c2); !st) return Fail(st.error());
        return f;
      };
      updater->SetSource(std::move(s));
      return updater->Check(c);
    };
    p.install = [this](const Context& c, const Update& u) { return updater->Install(c, u); };
    p.hold_installation = [](const Context&) -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    // The false answer sends PrepareInstall to close_views, so the helper_gone port below is not
    // reached.
    p.prepare_helper = [](const Context&) { return Result<bool>(false); };  // no helper runs
    p.close_views = [](const Context&) { return Ok(); };
    p.helper_gone = [](const Context&) { return Result<bool>(true); };
    p.resume_helper = [this](const Context&) { ++helper_restarts; };
    w = std::make_unique<DesktopUpdateWindow>(root.first, root.second, std::move(p));
  }

  // Runs queued steps until the condition holds, giving up after 60 seconds. The condition is
  // tested before each step, so no step runs after the one that made it true.
  bool PumpUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::function<void()> fn;
      {
        std::lock_guard l(mu);
        if (!queue.empty()) {
          fn = std::move(queue.front());
          queue.pop_front();
        }
      }
      // The step runs outside the lock because it may lead to another post, and the mutex is not
      // recursive.
      if (fn) {
        fn();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return true;
  }
};

TEST_F(Road, AnOfferIsDownloadedVerifiedAndInstalledThenTheProgramRelaunches) {
  // Makes the feed sign with the key the updater was given; without this the two pairs differ and
  // verification fails.
  signer = key;
  Start();
  // A user's check stops at the offer even when automatic downloads are on, so the offer can be
  // examined before the download.
  w->Check(true);
  ASSERT_TRUE(PumpUntil([&] { return w->Model().stage != kStageChecking; }));
  ASSERT_EQ(w->Model().stage, kStageAvailable);
  EXPECT_EQ(w->Model().version, "2.4.1-build.7");
  EXPECT_EQ(w->Model().notes, "Faster sync.");
  w->Action("download");
  ASSERT_TRUE(PumpUntil([&] { return w->Model().stage == kStageReadyToRestart; }));
  // Downloaded and verified, but nothing replaced before the restart.
  EXPECT_EQ(Read(install / "kivo-desktop"), "old program");
  w->Action("restart");
  // The window relaunches only after the install has returned success, so once the call is
  // recorded the files can be read without another wait.
  ASSERT_TRUE(PumpUntil([&] { return !relaunches.empty(); })) << w->Model().stage;
  EXPECT_EQ(relaunches[0], (std::vector<std::string>{"--mode", "normal"}));
  EXPECT_EQ(Read(install / "kivo-desktop"), "new program");
  EXPECT_EQ(Read(install / "kivod"), "new service");
}

TEST_F(Road, AnArchiveSignedWithAnotherKeyIsNeverInstalled) {
  // signer stays a key of its own: the feed's signature does not verify.
  Start();
  w->Check(true);
  // The bad signature may be turned down at the check or only after the download; the test accepts
  // either.
  ASSERT_TRUE(PumpUntil([&] { return w->Model().stage == kStageAvailable || w->Model().stage == kStageFailed; }));
  if (w->Model().stage == kStageAvailable) {
    w->Action("download");
    ASSERT_TRUE(PumpUntil([&] { return w->Model().stage == kStageFailed; })) << w->Model().stage;
  }
  EXPECT_TRUE(relaunches.empty());
  EXPECT_EQ(Read(install / "kivo-desktop"), "old program");
  EXPECT_EQ(Read(install / "kivod"), "old service");
  // The abandoned attempt must not leave dot-named entries beside the installed files.
  for (const auto& e : fs::directory_iterator(install)) EXPECT_FALSE(e.path().filename().string().starts_with("."));
}

}  // namespace
}  // namespace kivo::appupdates

#endif  // KIVOD_PATH
