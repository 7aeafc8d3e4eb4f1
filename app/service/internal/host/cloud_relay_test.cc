/*
 * Drives a real CloudRelayController over a config.toml in a temporary directory, with a scripted
 * session source and a fake clock in place of the cloud account and real time. The controller
 * tests write their TOML through Fixture, set the fake's session where they need one, then ask for
 * keys, guarded settings or a reconcile pass and check the answers, the file and the recorded
 * events. The process environment is shared between tests, so those that expect no official key
 * rely on KIVO_RELAY_ACCESS_KEY being unset.
 */
#include "app/service/internal/host/cloud_relay.h"

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;

// Answers with whatever session the test has stored and reports no new credential from any call,
// so the results come from the controller's own decisions and not from a successful renewal.
class FakeSessions final : public CloudSessionManager {
 public:
  std::optional<CloudSession> Current() override { return session; }
  Result<std::optional<CloudSession>> Reload() override { return session; }
  std::pair<std::optional<CloudSession>, bool> HandleRelayUnauthorized(const runtime::Context&,
                                                                        const std::string&) override {
    // OnUnauthorized returns false both when it drops a refusal itself and when the cloud attempt
    // brings nothing new; this count tells the two apart.
    handled_calls++;
    return {session, false};
  }
  bool HandleFleetRelayUnauthorized(const runtime::Context&, const std::string&, const std::string&) override {
    return false;
  }
  bool EnsureRelayCredential(const runtime::Context&, const std::string&, bool) override { return false; }
  Directory RelayDirectory(const runtime::Context&, bool) override { return {}; }
  Status EnsureDeviceCredential(const runtime::Context&) override { return Ok(); }
  Rotation RotateIfDue(const runtime::Context&) override { return {session, false, Ok()}; }
  Status ClearDeviceCredential(const runtime::Context&) override { return Ok(); }
  std::optional<CloudSession> session;
  int handled_calls = 0;
};

// The controller holds a raw pointer to cfg, a reference to clock and a hook that captures this.
// ctl is therefore declared last, to be destroyed first, and a Fixture must stay where it was
// built.
struct Fixture {
  explicit Fixture(const std::string& toml) {
    fsutil::testing::WriteFile(dir / "config.toml", toml);
    cfg = std::move(*localconfig::Manager::Open(dir / "config.toml"));
    sessions = std::make_shared<FakeSessions>();
    CloudRelayController::Hooks h;
    // The other hooks stay empty, and calling an empty std::function throws
    // std::bad_function_call, so the controller paths run here must check them first or not reach
    // them.
    h.emit_config = [this](const std::string& info) { events.push_back(info); };
    ctl = std::make_unique<CloudRelayController>(cfg.get(), sessions, h, clock);
  }
  TestDir dir;
  runtime::FakeClock clock;
  std::unique_ptr<localconfig::Manager> cfg;
  std::shared_ptr<FakeSessions> sessions;
  std::vector<std::string> events;
  std::unique_ptr<CloudRelayController> ctl;
};

TEST(CloudRelayTest, NormalizeRelayOrigin) {
  // An empty out stands for a refused URL. The first row covers several rules at once: outer
  // spaces go, scheme and host are lower-cased, :443 is dropped as the https default and the final
  // slash is cut, but the path /base stays. Port 8443 is kept because it is not the default.
  struct Case {
    std::string in, out;
  } cases[] = {{" HTTPS://Relay.Example.COM:443/base/ ", "https://relay.example.com/base"},
               {"http://relay.example:80", "http://relay.example"},
               {"https://[::1]:8443", "https://[::1]:8443"},
               {"https://u@relay.example", ""},
               {"https://relay.example/?q", ""},
               {"ftp://relay.example", ""},
               {"relay.example", ""}};
  for (const auto& c : cases) {
    auto o = NormalizeRelayOrigin(c.in);
    EXPECT_EQ(o.value_or(""), c.out) << c.in;
    if (!o) {
      EXPECT_EQ(o.error().Text(), "relaycrypto: invalid relay origin");
    }
  }
}

TEST(CloudRelayTest, SelfHostedRelayUsesTheStaticKeyForItsOriginOnly) {
  // The configured URL ends in a slash and the origin asked for below does not, so the key is
  // found only if both are compared in normalised form.
  Fixture f("[sync.relay]\nenabled = true\nurl = \"https://relay.mine.example/\"\naccess_key = \"k1\"\n");
  EXPECT_FALSE(f.ctl->OfficialMode(f.cfg->Current()));
  EXPECT_EQ(f.ctl->AccessKey("https://relay.mine.example"), std::optional<std::string>("k1"));
  EXPECT_EQ(f.ctl->AccessKey("https://other.example"), std::nullopt);
  Fixture empty("[sync.relay]\nenabled = true\nurl = \"https://relay.mine.example\"\n");
  // A present but empty key differs from nullopt: the origin is the configured one but has no key,
  // while a foreign origin gets no answer at all.
  EXPECT_EQ(empty.ctl->AccessKey("https://relay.mine.example"), std::optional<std::string>(""));
}

TEST(CloudRelayTest, OfficialRelayWithoutSessionIsHeldAndSwitchedOff) {
  Fixture f("[sync.relay]\nenabled = true\n");
  EXPECT_TRUE(f.ctl->OfficialMode(f.cfg->Current()));
  engine::Settings s;
  s.sync.relay.enabled = true;
  // The guard edits the settings handed to it and records the hold; the config is checked only
  // after the reconcile pass below.
  f.ctl->ApplyRelayGuard(s);
  EXPECT_FALSE(s.sync.relay.enabled);
  EXPECT_TRUE(f.ctl->engine_relay_held());
  EXPECT_EQ(f.ctl->AccessKey(std::string(kDefaultOfficialRelayOrigin)), std::nullopt);
  f.ctl->ReconcileSync(/*direct=*/true);
  EXPECT_FALSE(f.cfg->Current().sync.relay.enabled);
  // The file text is checked as well as the manager's config, since a switch-off kept only in
  // memory would be gone at the next start.
  EXPECT_NE(fsutil::testing::ReadFile(f.dir / "config.toml").find("enabled = false"), std::string::npos);
}

TEST(CloudRelayTest, AnEnvironmentKeyKeepsTheRelayAndTheFile) {
  ::setenv("KIVO_RELAY_ACCESS_KEY", "envkey", 1);
  // Same TOML and same missing session as in the test before, so the environment key alone makes
  // the difference.
  Fixture f("[sync.relay]\nenabled = true\n");
  engine::Settings s;
  s.sync.relay.enabled = true;
  f.ctl->ApplyRelayGuard(s);
  // These checks are EXPECT, not ASSERT: a failed ASSERT would return before unsetenv and leave
  // the key set for later tests.
  EXPECT_TRUE(s.sync.relay.enabled);
  f.ctl->ReconcileSync(true);
  EXPECT_TRUE(f.cfg->Current().sync.relay.enabled);
  EXPECT_EQ(f.ctl->AccessKey(std::string(kDefaultOfficialRelayOrigin)), std::optional<std::string>("envkey"));
  ::unsetenv("KIVO_RELAY_ACCESS_KEY");
}

TEST(CloudRelayTest, SessionCredentialsAndRefusedKeys) {
  Fixture f("[sync.relay]\nenabled = true\n");
  CloudSession s;
  s.has_refresh_token = true;
  // Expiry and rotate-after are 0, yet the key is handed out below, so 0 does not count as an
  // expired credential.
  s.credential = DeviceCredential{"cred", "https://eu.relay.example", 0, 0};
  f.sessions->session = s;
  // The advertised relay, without discovery, reaches the engine's settings.
  engine::Settings settings;
  settings.sync.relay.enabled = true;
  f.ctl->ApplyRelayGuard(settings);
  EXPECT_TRUE(settings.sync.relay.enabled);
  EXPECT_EQ(settings.sync.relay.url, "https://eu.relay.example");
  EXPECT_EQ(f.ctl->AccessKey("https://eu.relay.example"), std::optional<std::string>("cred"));
  // The credential belongs to the relay it names, so even the built-in official origin gets no key
  // while the session points elsewhere.
  EXPECT_EQ(f.ctl->AccessKey(std::string(kDefaultOfficialRelayOrigin)), std::nullopt);
  // A refusal from another origin never reaches the cloud.
  EXPECT_FALSE(f.ctl->OnUnauthorized(runtime::Context::Background(), "https://other.example", "cred"));
  EXPECT_EQ(f.sessions->handled_calls, 0);
  EXPECT_FALSE(f.ctl->OnUnauthorized(runtime::Context::Background(), "https://eu.relay.example", "cred"));
  EXPECT_EQ(f.sessions->handled_calls, 1);
  // A session that needs re-authentication counts as none.
  s.state = "reauth_required";
  // The fake holds a copy, so the new state counts only once stored again. Credential and refresh
  // flag are still set; the state alone makes the key disappear.
  f.sessions->session = s;
  EXPECT_EQ(f.ctl->AccessKey("https://eu.relay.example"), std::nullopt);
  EXPECT_TRUE(f.ctl->ShouldDisableOfficialRelayInConfig(f.cfg->Current()));
  f.ctl->HandleAuthoritativeRevocation();
  // Comparing the whole vector also shows that the guard and the refusals above emitted no config
  // event.
  EXPECT_EQ(f.events, std::vector<std::string>{"cloud session requires re-authentication"});
  EXPECT_TRUE(f.ctl->TakeWake());
}

}  // namespace
}  // namespace kivo::host
