// kivo cloud as a program against the fake cloud, beside the real kivod on
// a temporary profile: sign-in through the printed URL (the test plays the
// browser), the status without secrets, the service picking the session
// up and renewing a missing relay credential itself, and sign-out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/run_process_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/cloudauth/session_file.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localpaths/localpaths.h"
#include "internal/relayclient/http.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cli {
namespace {

using nlohmann::json;

// The percent-decoded value of `key` in the URL's query, or "" when the URL does not parse, the
// key is absent or the value does not decode.
std::string Param(const std::string& url, const std::string& key) {
  auto u = urlparse::Parse(url);
  std::string q = u ? u->query : "";
  // The added "&" lets the first parameter match and keeps a key from matching the tail of a
  // longer one. It also shifts positions by one, so `at` is where the key starts in q itself: for
  // "a=1&state=x" and "state", at is 4 and the value starts at 4 + 5 + 1 = 10.
  size_t at = ("&" + q).find("&" + key + "=");
  if (at == std::string::npos) return {};
  std::string v = q.substr(at + key.size() + 1);
  return encoding::PercentDecode(v.substr(0, v.find('&')), true).value_or("");
}

// Gives each test a temporary home, a fake cloud and room for a service process. Programs run as
// real child processes, so they share state with the test only through the profile directory, the
// environment and the network.
class CloudProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(profile_);
    fsutil::testing::WriteFile(profile_ + "/cli-migration.json", R"({"status":"complete","outcome":"fresh"})");
  }
  void TearDown() override {
    // A test that never started the service has nothing to stop here. For the others, a clean exit
    // after SIGTERM is part of what is tested.
    if (kivod_) {
      kivod_->Signal(SIGTERM);
      EXPECT_EQ(kivod_->Wait(), 0) << kivod_->Stderr();
    }
  }
  std::map<std::string, std::string> Env() const {
    // HOME and the XDG directories all lie under the temporary home, so the child works on the
    // test's profile. The blank KIVO_ entries stand in for values the calling shell may have set,
    // and KIVO_CLOUD_URL points at the fake cloud.
    return {{"HOME", home_.path()},
            {"XDG_CONFIG_HOME", home_ / ".config"},
            {"XDG_DATA_HOME", home_ / ".local/share"},
            {"XDG_STATE_HOME", home_ / ".local/state"},
            {"KIVO_HOME", ""},
            {"KIVO_SOCK", ""},
            {"KIVO_PROFILE", ""},
            {"KIVO_RELAY_URL", ""},
            {"KIVO_RELAY_ACCESS_KEY", ""},
            {"KIVO_CLOUD_URL", cloud_.Origin()},
            {"NO_COLOR", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  testing::ProcessResult Kivo(const std::vector<std::string>& args) {
    return testing::RunProgram(KIVO_CLI_BINARY, args, Env());
  }
  // Runs `kivo cloud login --no-browser ...`, opening the printed URL's
  // callback as the browser would once the cloud signed the user in.
  testing::ProcessResult Login(const std::vector<std::string>& extra) {
    // The char* arrays do not own their strings, so envs and argv_s must stay alive and unchanged
    // until the process is spawned.
    std::vector<std::string> envs = testing::ChildEnv(Env());
    std::vector<char*> envp = testing::Pointers(envs);
    std::vector<std::string> argv_s{KIVO_CLI_BINARY, "cloud", "login", "--no-browser"};
    argv_s.insert(argv_s.end(), extra.begin(), extra.end());
    std::vector<char*> argv = testing::Pointers(argv_s);
    int out[2], err[2];
    // With O_CLOEXEC the child keeps only the copies that dup2 makes as its stdout and stderr.
    // Together with the parent closing its own write ends after the spawn, this lets the reads
    // below reach end of file once the child is done.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    testing::ProcessResult r;
    bool visited = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, 30'000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        // A closed pipe may report only a hangup without POLLIN, so any event leads to a read,
        // which then returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll skips entries with a negative descriptor, so the other pipe can still be drained.
          fds[i].fd = -1;
          --open;
          continue;
        }
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
      size_t at = r.err.find("\n  http");
      // One read may end in the middle of the URL, so the visit waits for the newline after it. It
      // happens once, although the URL stays in r.err for later rounds.
      if (!visited && at != std::string::npos && r.err.find('\n', at + 1) != std::string::npos) {
        std::string url = r.err.substr(at + 3, r.err.find('\n', at + 1) - at - 3);
        relayclient::Request req;
        // The state is passed back as the sign-in URL gave it, as an OAuth redirect does. The
        // request has to be made inside this loop, because the login does not finish before its
        // callback is visited.
        req.url = Param(url, "redirect_uri") + "?code=code-1&state=" + Param(url, "state");
        auto resp = relayclient::CurlTransport()->Exchange(runtime::Context::Background(), req, {});
        EXPECT_TRUE(resp && resp->status == 200);
        visited = true;
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  void ExpectNoSecret(const std::string& text) {
    // The shown prefix "kr_se" passes, since the search is for the longer "kr_secret".
    for (const char* secret : {"kr_secret", "at-", "rt-"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }

  // The order of these members matters: profile_ is built from home_, and destruction runs in
  // reverse, so kivod_ goes before the cloud and the directory it uses.
  fsutil::testing::TestDir home_;
  std::string profile_ = home_ / (".config/" + localpaths::BaseDirName());
  cloudauth::testcloud::FakeCloud cloud_;
  std::unique_ptr<kivod::testing::Kivod> kivod_;
};

TEST_F(CloudProcess, SignInStatusServicePickupAndSignOut) {
  kivod_ = std::make_unique<kivod::testing::Kivod>(home_, std::vector<std::string>{},
                                                   std::map<std::string, std::string>{{"KIVO_CLOUD_URL", cloud_.Origin()}});
  // The service must be up before the sign-in, so that it meets the session as a change to a
  // running profile.
  ASSERT_TRUE(kivod::testing::WaitForFile(profile_ + "/kivo.sock")) << kivod_->Stderr();

  auto login = Login({"--json"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_NE(login.err.find("Open this URL in your browser to sign in to Kivo Cloud:\n  " + cloud_.Origin()),
            std::string::npos)
      << login.err;
  // The waiting line belongs to a login that opened the browser itself.
  EXPECT_EQ(login.err.find("Waiting"), std::string::npos);
  auto j = json::parse(login.out);
  EXPECT_EQ(j["signed_in"], true);
  EXPECT_EQ(j["state"], "active");
  EXPECT_EQ(j["account"], "ana@example.com");
  EXPECT_EQ(j["credential_prefix"], "kr_se");
  EXPECT_EQ(j["relay_enabled"], true);
  // Pins the number of fields, so a field added to the JSON output fails here until the test is
  // updated.
  EXPECT_EQ(j.size(), 9u);
  ExpectNoSecret(login.out + login.err);
  struct stat st {};
  ASSERT_EQ(::stat((profile_ + "/cloud-session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This count of 1 is the baseline for the wait for 2 below.
  EXPECT_EQ(cloud_.Count("/api/v1/device-credentials/relay"), 1);

  auto status = Kivo({"cloud", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "Signed in to Kivo Cloud (" + cloud_.Origin() +
                            ") as ana@example.com\nManaged relay credential: kr_se\n");
  // Here --json stands before the command, while the login above takes it after; both places must
  // work.
  auto sj = Kivo({"--json", "cloud", "status"});
  ExpectNoSecret(sj.out + status.out);
  EXPECT_EQ(json::parse(sj.out)["state"], "active");

  // The service follows the session file: a session that lost its relay
  // credential gets a new one from the service itself.
  auto loaded = cloudauth::LoadSession(profile_);
  ASSERT_TRUE(loaded && loaded->exists);
  loaded->session.device_credential.reset();
  ASSERT_TRUE(cloudauth::SaveSession(profile_, loaded->session));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return cloud_.Count("/api/v1/device-credentials/relay") == 2; },
                                       std::chrono::seconds(20)))
      << kivod_->Stderr();
  // The cloud counts the request before the service can store the answer, so the file needs a wait
  // of its own.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto l = cloudauth::LoadSession(profile_);
        return l && l->exists && l->session.device_credential.has_value();
      },
      std::chrono::seconds(10)));
  ExpectNoSecret(kivod_->Stderr());

  auto logout = Kivo({"cloud", "logout", "--json"});
  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "{\"signed_out\":true}\n");
  // Sign-out has to do both halves: remove the local file and revoke the session at the cloud,
  // once.
  EXPECT_FALSE(std::filesystem::exists(profile_ + "/cloud-session.json"));
  EXPECT_EQ(cloud_.Count("/api/auth/revoke"), 1);
  EXPECT_EQ(Kivo({"cloud", "status"}).out, "Not signed in to Kivo Cloud. Run `kivo cloud login` to sign in.\n");
}

}  // namespace
}  // namespace kivo::cli
