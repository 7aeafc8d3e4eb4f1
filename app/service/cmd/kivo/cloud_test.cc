// The cloud commands against a stand-in cloud session: sign-in turns the
// relay on (or says it could not), sign-out reports a failed revocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/cloud.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/ports.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/parse.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

// Keeps the session as one flag in memory: Login sets it, Logout clears it and Status reports from
// it. Tests set the flag and revoke_error directly to choose the starting point.
struct FakeCloud final : CloudSessions {
  std::optional<Error> revoke_error;
  int logouts = 0;
  bool signed_in = false;
  Result<CloudStatus> Status(const std::string&) override {
    CloudStatus s;
    if (signed_in) {
      s.signed_in = true;
      s.state = "active";
      s.account = "ana@example.com";
      s.cloud_url = "https://cloud.example";
      s.credential_prefix = "kr_12";
    }
    return s;
  }
  Result<CloudStatus> Login(const runtime::Context&, const std::string& dir, const std::string&, const std::string&,
                            bool, bool) override {
    // Must come before the Status call, which would otherwise return the empty signed-out record.
    signed_in = true;
    return Status(dir);
  }
  Result<std::string> EnsureRelayCredential(const runtime::Context&, const std::string&, const std::string&) override {
    return std::string("https://relay.example");
  }
  Result<CloudLogoutResult> Logout(const runtime::Context&, const std::string&) override {
    ++logouts;
    signed_in = false;
    // The revocation error travels inside a successful result: the local sign-out worked, and the
    // command decides how to report the rest.
    return CloudLogoutResult{revoke_error};
  }
};

class CloudCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command and Config() must use the same temporary directory, so variables that could
    // redirect the command are cleared too.
    setenv("KIVO_HOME", dir_.path().c_str(), 1);
    unsetenv("KIVO_SOCK");
    unsetenv("KIVO_RELAY_ACCESS_KEY");
    (void)localpaths::SetProfile("");
    auto f = std::make_unique<FakeCloud>();
    // The pointer is taken before the move, which leaves f empty. It does not own the fake.
    fake_ = f.get();
    SetCloudSessions(std::move(f));
  }
  // These settings outlive a single test. The relay hook must go in particular, since it may hold
  // references to local variables of a test body that has ended.
  void TearDown() override {
    SetCloudSessions(nullptr);
    SetBeforeRelayWriteForTesting(nullptr);
    unsetenv("KIVO_HOME");
  }
  // Gives "" when config.toml does not exist, because nothing can be read from the unopened
  // stream.
  std::string Config() {
    std::ifstream in(dir_.path() + "/config.toml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Status Run(std::string_view sub, const Args& args) {
    return RunCloudCmd(runtime::Context::Background(), sub, args, false);
  }
  fsutil::testing::TestDir dir_;
  FakeCloud* fake_ = nullptr;
};

TEST_F(CloudCommands, LoginEnablesTheOfficialRelay) {
  ::testing::internal::CaptureStdout();
  auto st = Run("login", {"--no-browser"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out, "Signed in to Kivo Cloud as ana@example.com. Rizizo Reriv enabled (https://relay.example).\n");
  // Reads the setting back from disk, so a success message without a written switch would fail the
  // test.
  auto c = localconfig::Parse(Config());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->sync.relay.enabled);
}

TEST_F(CloudCommands, LoginThatCannotTurnTheRelayOnFailsInsteadOfClaimingSuccess) {
  std::string path = dir_.path() + "/config.toml";
  // The hook appends a line every time it runs, so a command that reads the file again and retries
  // meets another change. Append mode also creates the file if there is none.
  SetBeforeRelayWriteForTesting([&] { std::ofstream(path, std::ios::app) << "\n# touched by another program\n"; });
  ::testing::internal::CaptureStdout();
  auto st = Run("login", {});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "signed in to Kivo Cloud as ana@example.com, but could not enable Rizizo Reriv: config.toml kept "
            "changing; run `kivo cloud login` again");
  // Nothing may reach stdout on this path, or a script could take the login for a full success.
  EXPECT_TRUE(out.empty());
  auto c = localconfig::Parse(Config());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->sync.relay.enabled);
}

TEST_F(CloudCommands, LogoutReportsAFailedRevocationButRemovesLocalCredentials) {
  fake_->signed_in = true;
  fake_->revoke_error = Error::New("cloud: revoke session: 503 Service Unavailable");
  ::testing::internal::CaptureStdout();
  auto st = Run("logout", {});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  // A failed revocation is not a wrong invocation, so it must not carry the marker that leads to
  // exit code 2.
  EXPECT_FALSE(IsUsage(st.error()));
  EXPECT_EQ(st.error().Text(),
            "removed the local Kivo Cloud session, but revoking it on the server failed: cloud: revoke session: 503 "
            "Service Unavailable");
  EXPECT_EQ(fake_->logouts, 1);
  EXPECT_FALSE(fake_->signed_in);
  EXPECT_TRUE(out.empty());

  // The second sign-out runs with the fake already signed out and no revocation error, which
  // leaves the plain success message to check.
  fake_->revoke_error.reset();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Run("logout", {"--keep-relay"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Signed out of Kivo Cloud.\n");
}

TEST_F(CloudCommands, StatusAndUsage) {
  fake_->signed_in = true;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Run("status", {}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Signed in to Kivo Cloud (https://cloud.example) as ana@example.com\nManaged relay credential: kr_12\n");
  // An unknown subcommand counts as a usage error, and an unknown flag of a known one answers with
  // that subcommand's usage line.
  auto bad = Run("frobnicate", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsUsage(bad.error()));
  EXPECT_EQ(Run("logout", {"--nope"}).error().Text(), "usage: kivo cloud logout [--keep-relay] [--json]");
}

}  // namespace
}  // namespace kivo::cli
