// The session manager against the fake cloud: token freshness, the
// revocation reduction and its hook, the cross-process lock, account
// operations, relay discovery, fleet and primary credentials.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/cloudauth/manager.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::cloudauth {
namespace {

using testcloud::FakeCloud;
using testcloud::Reply;
using testcloud::Seen;

runtime::Context Bg() { return runtime::Context::Background(); }

constexpr const char* kRefresh = "/api/auth/refresh";
constexpr const char* kCred = "/api/v1/device-credentials/relay";
constexpr const char* kDiscovery = "/api/v1/device-credentials/relay/discovery";
constexpr const char* kUsage = "/api/relay/v2/usage";

// Each test gets its own directory, clock and fake cloud. Store and Load go straight to the
// session file, past any manager, so a test can act as another program or check what was really
// written. The managers from New share that directory and exclude each other through its lock
// file.
class ManagerTest : public ::testing::Test {
 protected:
  // A value inherited from the shell must not reach the code under test; the sessions name the
  // fake cloud themselves.
  void SetUp() override { unsetenv("KIVO_CLOUD_URL"); }

  int64_t Now() const { return clock_.NowMs(); }

  // The expiry counts from the fake clock. The default of one hour is far outside the 60 s refresh
  // window, so a refresh then happens only when it is forced. Passing 0 stores a literal 0, not
  // "now", which means no known expiry.
  Session Seed(int64_t expires_in_ms = 3'600'000) {
    Session s;
    s.state = "active";
    s.cloud_url = cloud_.Origin();
    s.access_token = "at-1";
    s.refresh_token = "rt-1";
    s.access_expires_at_ms = expires_in_ms == 0 ? 0 : Now() + expires_in_ms;
    s.device_name = "laptop";
    s.user = {.clerk_user_id = "user_1", .email = "ana@example.com"};
    s.signed_in_at_ms = Now() - 1000;
    return s;
  }
  // Writes the file without publishing anything: a manager that has already loaded keeps answering
  // Current with its old snapshot. A failed ASSERT here leaves this helper, not the test that
  // called it.
  void Store(const Session& s) { ASSERT_TRUE(SaveSession(dir_.path(), s)); }
  // The hook captures the fixture, so a manager made here must not outlive the test. The
  // device-name source answers "", which lets the name stored in the session be used.
  std::shared_ptr<Manager> New() {
    return NewManager(dir_.path(), nullptr, &clock_, [] { return std::string(); }, [this] { OnRevoked(); });
  }
  // The hook must run with no lock held: it takes the file lock itself.
  void OnRevoked() {
    ++hooks_;
    int fd = ::open((dir_ / "cloud-session.lock").c_str(), O_RDWR);
    // flock belongs to the open file description, so this second opening conflicts with a lock the
    // manager still holds, even in the same process. LOCK_NB turns that into a failed check
    // instead of a deadlock. Without O_CREAT a missing lock file also leaves the flag false.
    hook_saw_lock_free_ = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
  }
  // Dereferences the result unchecked, so use it where the file should be readable. A deleted file
  // is no error: it comes back with `exists` false.
  Loaded Load() { return *LoadSession(dir_.path()); }
  // The expiry is fixed when this is called, ten minutes ahead of the fake clock, and not renewed
  // for each request. After advancing the clock far, call it again or the cloud hands out a list
  // that is already old.
  void SetDiscovery(const std::string& recommended, const std::vector<std::string>& trusted) {
    nlohmann::json d{{"relay_url", recommended}, {"trusted_relay_origins", trusted},
                     {"trusted_relay_origins_expires_at_ms", Now() + 600'000}};
    cloud_.With([&](testcloud::State& st) { st.discovery_json = d.dump(); });
  }

  fsutil::testing::TestDir dir_;
  // Starts at the system time, so an expiry written from it also makes sense to a child process,
  // which cannot share this clock.
  runtime::FakeClock clock_{std::chrono::system_clock::now()};
  FakeCloud cloud_;
  std::atomic<int> hooks_{0};
  std::atomic<bool> hook_saw_lock_free_{false};
};

TEST_F(ManagerTest, RefreshesATokenThatExpiresWithinAMinute) {
  struct Case {
    int64_t expires_in_ms;
    // The window is 60,000 ms: 59,000 lies inside it and costs one refresh, 61,000 lies outside
    // and costs none. An expiry of 0 is unknown, not past, so the token is used as it is.
    int refreshes;
  } cases[] = {{59'000, 1}, {61'000, 0}, {0, 0}};
  for (const auto& c : cases) {
    Store(Seed(c.expires_in_ms));
    cloud_.ClearRequests();
    auto m = New();
    auto u = m->GetRelayUsage(Bg());
    ASSERT_FALSE(u.error) << u.error->Text();
    EXPECT_EQ(cloud_.Count(kRefresh), c.refreshes) << c.expires_in_ms;
    EXPECT_EQ(u.session.access_token == "at-1", c.refreshes == 0);
    EXPECT_EQ(Load().session.access_token, u.session.access_token) << "the refreshed tokens are stored";
    EXPECT_EQ(u.usage.quota_bytes, 1000);
    EXPECT_EQ(u.usage.fetched_at_ms, Now());
  }
}

TEST_F(ManagerTest, ARevokedRefreshReducesTheFileAndCallsTheHookOnceAfterTheLocks) {
  // One second of life is within the refresh window, so the usage call must refresh first and
  // meets the refusal there.
  Session s = Seed(1000);
  s.device_credential = DeviceCredential{.id = "c", .key_prefix = "kr_", .credential = "kr_secret"};
  s.discovery.trusted_origins = std::vector<std::string>{"https://r.example"};
  Store(s);
  cloud_.With([](testcloud::State& st) { st.refuse[kRefresh] = {401, "session_revoked"}; });
  auto m = New();
  auto u = m->GetRelayUsage(Bg());
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->Text(), "cloud token refresh failed (http 401: session_revoked)");
  EXPECT_EQ(hooks_.load(), 1);
  EXPECT_TRUE(hook_saw_lock_free_.load());
  std::string text = fsutil::testing::ReadFile(dir_ / "cloud-session.json");
  auto j = nlohmann::json::parse(text);
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  // Comparing the whole key set, not single fields, makes the test fail as soon as a token, a
  // credential or a new field survives the reduction. A field added to the reduced session has to
  // be added here too.
  EXPECT_EQ(keys, (std::set<std::string>{"trusted_relay_origins", "state", "cloud_url", "device_name", "user",
                                         "signed_in_at_ms"}));
  EXPECT_TRUE(j["trusted_relay_origins"].is_null());
  EXPECT_EQ(j["state"], "reauth_required");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("rt-1"), std::string::npos);
  auto st = m->Status();
  EXPECT_TRUE(st->reauth_required);
  // Later calls find no active session and make no request.
  cloud_.ClearRequests();
  EXPECT_EQ(m->EnsureDeviceCredential(Bg()).error().Text(), "no active Kivo Cloud session");
  EXPECT_EQ(m->DeleteAccount(Bg()).error().Text(), "no active Kivo Cloud session");
  ASSERT_TRUE(m->Logout(Bg()));
  EXPECT_EQ(cloud_.Requests().size(), 0u) << "a reauth_required session is signed out without the cloud";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cloud-session.json"));
  EXPECT_EQ(hooks_.load(), 1);
}

TEST_F(ManagerTest, TheLockFileIsPrivateAndAnInMemoryManagerTakesNone) {
  Store(Seed());
  ::umask(022);
  // Reload takes the file lock and thereby creates the file. Under umask 022 a default mode of
  // 0666 would come out as 0644, so 0600 shows that the manager asks for a private file itself.
  ASSERT_TRUE(New()->Reload());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "cloud-session.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fsutil::testing::TestDir empty;
  // A directory of blanks is trimmed to empty, which selects the in-memory mode. Untrimmed, or
  // joined with the file name as it is, it could leave a lock file at a relative path, hence the
  // look into the current directory below.
  auto mem = NewManager("  ", nullptr, &clock_);
  Session s = Seed();
  ASSERT_TRUE(mem->SetSession(s));
  EXPECT_EQ(mem->Current().first.access_token, "at-1");
  EXPECT_TRUE(mem->Current().second);
  ASSERT_TRUE(mem->Logout(Bg()));
  EXPECT_FALSE(mem->Current().second);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "cloud-session.lock"));
}

// Two managers in one process are two openings of the lock file: the
// lock excludes them as it excludes two processes.
TEST_F(ManagerTest, ASecondManagerWaitsForASlowRefreshAndDoesNotRefreshAgain) {
  Store(Seed(1000));
  cloud_.With([](testcloud::State& st) { st.delay_ms[kRefresh] = 300; });
  auto a = New();
  auto b = New();
  std::thread slow([&] { (void)a->GetRelayUsage(Bg()); });
  // The file exists slightly before its lock is held, so `b` may still get in first. The checks
  // hold in both orders: whoever is first refreshes, and the other reads the file again under the
  // lock and finds at-2.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return std::filesystem::exists(dir_ / "cloud-session.lock"); },
                                       std::chrono::seconds(5)));
  auto u = b->GetRelayUsage(Bg());
  slow.join();
  ASSERT_FALSE(u.error) << u.error->Text();
  EXPECT_EQ(cloud_.Count(kRefresh), 1);
  EXPECT_EQ(cloud_.Count(kUsage), 2);
  EXPECT_EQ(u.session.access_token, "at-2");
}

TEST_F(ManagerTest, CurrentKeepsItsSnapshotUntilReload) {
  Store(Seed());
  auto m = New();
  EXPECT_EQ(m->Current().first.access_token, "at-1");
  Session other = Seed();
  other.access_token = "at-9";
  Store(other);
  EXPECT_EQ(m->Current().first.access_token, "at-1");
  ASSERT_TRUE(m->Reload());
  EXPECT_EQ(m->Current().first.access_token, "at-9");
  // A broken file: locked operations fail, Current answers what it had.
  fsutil::testing::WriteFile(dir_ / "cloud-session.json", "{");
  // "{" is not valid JSON. Logout fails as well instead of deleting a file it could not read, and
  // neither failure replaces the published snapshot.
  EXPECT_FALSE(m->Reload());
  EXPECT_FALSE(m->Logout(Bg()));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cloud-session.json"));
  EXPECT_EQ(m->Current().first.access_token, "at-9");
  // A new manager has no earlier snapshot to fall back on, so the same broken file reads as no
  // session.
  EXPECT_FALSE(New()->Current().second);
}

// Current keeps a per-thread view of the snapshot: it must follow every
// publication, from any thread, and never show another manager's session.
TEST_F(ManagerTest, CurrentFollowsEveryPublicationOnEveryThread) {
  Store(Seed());
  auto m = New();
  // This read fills the main thread's cached view before another thread publishes. Without the
  // check of `gen_`, the read after the join would still answer at-1.
  EXPECT_EQ(m->Current().first.access_token, "at-1");
  std::thread([&] {
    Session other = Seed();
    other.access_token = "at-7";
    ASSERT_TRUE(m->SetSession(other));
  }).join();
  EXPECT_EQ(m->Current().first.access_token, "at-7");
  ASSERT_TRUE(m->Logout(Bg()));
  EXPECT_FALSE(m->Current().second);
  // The next manager may be placed at the freed one's address, and its `gen_` starts from 0 again.
  // A cached view matched by address and generation alone could then show the old manager's
  // session; `id_` tells them apart.
  m.reset();
  fsutil::testing::TestDir other_dir;
  Session s = Seed();
  s.access_token = "at-other";
  ASSERT_TRUE(SaveSession(other_dir.path(), s));
  auto fresh = NewManager(other_dir.path(), nullptr, &clock_);
  EXPECT_EQ(fresh->Current().first.access_token, "at-other");
}

TEST_F(ManagerTest, UsageRetriesOnceAfterA401AndNoticesAnotherSignIn) {
  Store(Seed());
  // The refusal stays in place for the retry too. The order is therefore usage, forced refresh,
  // usage, and then the second 401 is returned instead of starting another round.
  cloud_.With([](testcloud::State& st) { st.refuse[kUsage] = {401, "invalid_token"}; });
  auto m = New();
  auto u = m->GetRelayUsage(Bg());
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->Text(), "cloud relay usage failed (http 401: invalid_token)");
  EXPECT_EQ(cloud_.Count(kRefresh), 1);
  EXPECT_EQ(cloud_.Count(kUsage), 2);
  EXPECT_EQ(Load().session.state, "active") << "a plain 401 does not mark the session";
  EXPECT_EQ(hooks_.load(), 0);

  // Another program signs in as someone else during the usage request.
  cloud_.With([](testcloud::State& st) { st.refuse.clear(); });
  // The handler saves the file from the cloud's side while the request is under way, without
  // taking the lock. The manager must notice this afterwards and not report the usage of user_1
  // under user_2; it returns the new session with the error.
  cloud_.SetInject([&](const Seen& s) -> std::optional<Reply> {
    if (s.target == kUsage) {
      Session other = Seed();
      other.user.clerk_user_id = "user_2";
      other.access_token = "at-other";
      EXPECT_TRUE(SaveSession(dir_.path(), other));
    }
    return std::nullopt;
  });
  u = m->GetRelayUsage(Bg());
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->Text(), "the Kivo Cloud session changed during the usage request");
  EXPECT_EQ(u.session.user.clerk_user_id, "user_2");
}

TEST_F(ManagerTest, DeleteAccount) {
  Store(Seed());
  cloud_.With([](testcloud::State& st) { st.refuse["/api/v1/account/delete"] = {500, "account_deletion_failed"}; });
  auto m = New();
  EXPECT_EQ(m->DeleteAccount(Bg()).error().Text(), "cloud account deletion failed (http 500: account_deletion_failed)");
  EXPECT_TRUE(Load().exists) << "a failed deletion keeps the session";
  cloud_.With([](testcloud::State& st) { st.refuse.clear(); });
  ASSERT_TRUE(m->DeleteAccount(Bg()));
  EXPECT_TRUE(cloud_.Snapshot().account_deleted);
  EXPECT_FALSE(Load().exists);
}

TEST_F(ManagerTest, DeleteAccountRefreshesOnceAfterA401) {
  Store(Seed());
  int deletes = 0;
  cloud_.SetInject([&](const Seen& r) -> std::optional<Reply> {
    // The target is tested first, so `deletes` counts deletion requests alone, and just the first
    // of them is refused. Returning nullopt leaves the answer to the fake cloud.
    if (r.target == "/api/v1/account/delete" && deletes++ == 0) return Reply{401, {}, R"({"error":"expired_token"})"};
    return std::nullopt;
  });
  auto m = New();
  ASSERT_TRUE(m->DeleteAccount(Bg()));
  EXPECT_EQ(deletes, 2);
  EXPECT_EQ(cloud_.Count(kRefresh), 1);
  // The last request is the repeated deletion, and it must carry the refreshed token; repeating it
  // with at-1 would send the token that was just refused.
  EXPECT_EQ(cloud_.Requests().back().Header("Authorization"), "Bearer at-2");
  EXPECT_FALSE(Load().exists);
}

TEST_F(ManagerTest, AUsageAnswerThatRevokesMarksTheSessionOnce) {
  Store(Seed());
  // The status is the same 401 as for an invalid token; the code in the body makes the difference.
  // With "session_revoked" the manager skips the refresh and the retry and marks the session at
  // once.
  cloud_.With([](testcloud::State& st) { st.refuse[kUsage] = {401, "session_revoked"}; });
  auto m = New();
  auto u = m->GetRelayUsage(Bg());
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->Text(), "cloud relay usage failed (http 401: session_revoked)");
  EXPECT_EQ(cloud_.Count(kRefresh), 0) << "no refresh can help a revoked sign-in";
  EXPECT_EQ(Load().session.state, "reauth_required");
  EXPECT_EQ(u.session.state, "reauth_required");
  EXPECT_EQ(hooks_.load(), 1);
  EXPECT_TRUE(hook_saw_lock_free_.load());
}

TEST_F(ManagerTest, LogoutRevokesCredentialsAndTheSessionThenDeletesTheFile) {
  Store(Seed());
  auto m = New();
  auto out = m->Logout(Bg());
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->revoke_error);
  auto reqs = cloud_.Requests();
  // The credential deletion goes out although the seeded session holds no relay credential, and it
  // comes before the revocation of the session itself.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/api/auth/revoke");
  EXPECT_FALSE(Load().exists);
}

// The local session goes whatever the cloud answers; what the cloud did
// not take is said, since its tokens may stay valid there.
TEST_F(ManagerTest, LogoutSaysWhenTheCloudWasNotTold) {
  struct Case {
    const char* name;
    bool unreachable;
    std::map<std::string, std::pair<int, std::string>> refuse;
    const char* revoke_error;  // nullptr: told
  };
  // An "invalid_grant" for the token and a 404 for the credential count as told, because the cloud
  // no longer knows what was to be revoked. The other answers leave something that may still be
  // valid there, so they are reported.
  const Case cases[] = {
      {"unreachable", true, {}, "cloud session revoke request failed"},
      {"revoke fails", false, {{"/api/auth/revoke", {503, "unavailable"}}}, "cloud session revoke failed (http 503"},
      {"token unknown", false, {{"/api/auth/revoke", {400, "invalid_grant"}}}, nullptr},
      {"credential stays", false, {{kCred, {500, "internal"}}}, "cloud device credential revoke failed (http 500"},
      {"credential gone", false, {{kCred, {404, "not_found"}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Seed();
    if (c.unreachable) s.cloud_url = "http://127.0.0.1:1";
    Store(s);
    // Assigning the whole map also drops the refusals of the previous case.
    cloud_.With([&](testcloud::State& st) { st.refuse = c.refuse; });
    auto out = New()->Logout(Bg());
    ASSERT_TRUE(out) << out.error().Text();
    if (c.revoke_error == nullptr) {
      EXPECT_FALSE(out->revoke_error) << out->revoke_error->Text();
    } else {
      ASSERT_TRUE(out->revoke_error);
      // The expected texts are prefixes: some stop inside the parenthesis, before the error code.
      EXPECT_TRUE(out->revoke_error->Text().starts_with(c.revoke_error)) << out->revoke_error->Text();
    }
    EXPECT_FALSE(Load().exists);
  }
}

TEST_F(ManagerTest, DiscoveryPausesAfterAFailure) {
  Session s = Seed();
  // An empty list is not the same as an absent one: it puts the session in discovery mode, here
  // with nothing fresh to use. An absent list would mean a legacy cloud.
  s.discovery.trusted_origins = std::vector<std::string>{};
  Store(s);
  cloud_.SetInject([](const Seen& r) -> std::optional<Reply> {
    if (r.target == kDiscovery) return Reply{.cut = true};
    return std::nullopt;
  });
  auto m = New();
  auto d = m->EnsureRelayDiscovery(Bg());
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->Text(), "cloud relay discovery request failed");
  // This call falls into the one-second pause, so it makes no request and reports no error. A
  // caller has to look at the missing list, not just at `error`, to see that there is no
  // directory.
  d = m->EnsureRelayDiscovery(Bg());
  EXPECT_FALSE(d.error);
  EXPECT_FALSE(d.discovery.trusted_origins) << "a stale discovery is answered as absent";
  EXPECT_EQ(cloud_.Count(kDiscovery), 1);
  clock_.Advance(std::chrono::milliseconds(1001));
  cloud_.SetInject(nullptr);
  SetDiscovery("https://a.example", {"https://a.example"});
  d = m->EnsureRelayDiscovery(Bg());
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.discovery.recommended_origin, "https://a.example");
  // The cloud offered 600,000 ms, so this bound shows that the manager cuts a list's life to five
  // minutes.
  EXPECT_LE(d.discovery.origins_expire_at_ms, Now() + 300'000);
  auto dir = m->RelayDirectory(Bg(), false);
  EXPECT_TRUE(dir.discovery_mode);
  EXPECT_EQ(dir.recommended, "https://a.example");
}

TEST_F(ManagerTest, ALegacyCloudWithoutDiscoveryIsAskedAgainOnlyAfterFiveMinutes) {
  Store(Seed());  // legacy: no list
  auto m = New();
  auto d = m->EnsureRelayDiscovery(Bg());
  EXPECT_FALSE(d.error);
  EXPECT_FALSE(Load().session.discovery.trusted_origins);
  clock_.Advance(std::chrono::minutes(4));
  (void)m->EnsureRelayDiscovery(Bg());
  EXPECT_EQ(cloud_.Count(kDiscovery), 1);
  // Asking for a refresh does not get round the pause: the count of 2 further down leaves no room
  // for a request from here.
  auto dir = m->RelayDirectory(Bg(), true);
  EXPECT_FALSE(dir.discovery_mode);
  // Four minutes and one make exactly five, so the cloud is asked again at the limit itself, not
  // after it.
  clock_.Advance(std::chrono::minutes(1));
  (void)m->EnsureRelayDiscovery(Bg());
  EXPECT_EQ(cloud_.Count(kDiscovery), 2);

  // The same 404 in discovery mode is an error with a one-second pause.
  Session s = Seed();
  s.discovery.trusted_origins = std::vector<std::string>{"https://a.example"};
  Store(s);
  // The second request above started a new five-minute pause; without this step the manager would
  // not ask at all and there would be no error to check.
  clock_.Advance(std::chrono::minutes(5));
  d = m->EnsureRelayDiscovery(Bg());
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->Text(), "cloud relay discovery failed (http 404)");
  dir = m->RelayDirectory(Bg(), true);
  EXPECT_TRUE(dir.discovery_mode) << "a stale directory still reports discovery mode";
  EXPECT_FALSE(dir.trusted);
}

TEST_F(ManagerTest, FleetCredentialsPerOriginAndDraining) {
  Session s = Seed();
  Store(s);
  SetDiscovery("https://a.example", {"https://a.example", "https://b.example"});
  auto m = New();
  ASSERT_FALSE(m->EnsureRelayDiscovery(Bg()).error);
  auto u = m->EnsureRelayCredential(Bg(), "https://b.example", "");
  EXPECT_TRUE(u.usable);
  EXPECT_EQ(Load().session.relay_credentials.at("https://b.example").relay_url, "https://b.example");
  // An origin outside the directory is turned down without asking the cloud, so the count stays at
  // the one request made for b.
  EXPECT_FALSE(m->EnsureRelayCredential(Bg(), "https://never.example", "").usable);
  EXPECT_EQ(cloud_.Count(kCred), 1);

  // Still in the directory: the draining call keeps what there is.
  cloud_.ClearRequests();
  EXPECT_TRUE(m->EnsureDrainingRelayCredential(Bg(), "https://b.example", "").usable);
  EXPECT_EQ(cloud_.Count(kCred), 0);

  // b leaves the directory; a refused b key asks for a draining one.
  clock_.Advance(std::chrono::minutes(6));
  SetDiscovery("https://a.example", {"https://a.example"});
  std::string old = Load().session.relay_credentials.at("https://b.example").credential;
  EXPECT_TRUE(m->HandleFleetRelayUnauthorized(Bg(), "https://b.example", old));
  auto reqs = cloud_.Requests();
  auto body = nlohmann::json::parse(reqs.back().body);
  EXPECT_EQ(body["drain"], true);
  EXPECT_EQ(body["relay_origin"], "https://b.example");
  // An origin that left and was never used gets nothing.
  cloud_.ClearRequests();
  EXPECT_FALSE(m->EnsureDrainingRelayCredential(Bg(), "https://c.example", "").usable);
  EXPECT_EQ(cloud_.Count(kCred), 0);
}

TEST_F(ManagerTest, ARefusedFleetKeyIsReplacedOncePerThirtySeconds) {
  Store(Seed());
  SetDiscovery("https://a.example", {"https://a.example", "https://b.example"});
  auto m = New();
  ASSERT_FALSE(m->EnsureRelayDiscovery(Bg()).error);
  ASSERT_TRUE(m->EnsureRelayCredential(Bg(), "https://b.example", "").usable);
  std::string key = Load().session.relay_credentials.at("https://b.example").credential;
  cloud_.ClearRequests();
  // The replacement is refused too, so the stored key stays the refused one.
  cloud_.With([](testcloud::State& st) { st.refuse[kCred] = {503, "service_unavailable"}; });
  EXPECT_FALSE(m->EnsureRelayCredential(Bg(), "https://b.example", key).usable);
  // The first call spent the one attempt this key has per 30 s, so this one fails without a
  // request. At 31 s the next attempt is let through and the count becomes 2.
  EXPECT_FALSE(m->EnsureRelayCredential(Bg(), "https://b.example", key).usable);
  EXPECT_EQ(cloud_.Count(kCred), 1);
  clock_.Advance(std::chrono::seconds(31));
  (void)m->EnsureRelayCredential(Bg(), "https://b.example", key);
  EXPECT_EQ(cloud_.Count(kCred), 2);
}

TEST_F(ManagerTest, AFleetCredentialDueForRotationStaysUsableWhenTheCloudIsDown) {
  Store(Seed());
  SetDiscovery("https://a.example", {"https://a.example", "https://b.example"});
  cloud_.With([this](testcloud::State& st) { st.credential_rotate_after_ms = Now() + 1000; });
  auto m = New();
  ASSERT_FALSE(m->EnsureRelayDiscovery(Bg()).error);
  ASSERT_TRUE(m->EnsureRelayCredential(Bg(), "https://b.example", "").usable);
  clock_.Advance(std::chrono::seconds(2));
  cloud_.SetInject([](const Seen& r) -> std::optional<Reply> {
    if (r.target == kCred) return Reply{.cut = true};
    return std::nullopt;
  });
  // Two seconds have passed and rotation was due after one, so a new issue is tried and fails. The
  // old key has not been refused and stays usable; `usable` and `error` are both set, so a caller
  // must decide by `usable`.
  auto u = m->EnsureRelayCredential(Bg(), "https://b.example", "");
  EXPECT_TRUE(u.usable);
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->Text(), "cloud device credential request failed");
}

TEST_F(ManagerTest, PrimaryCredentialIssueAndRotation) {
  Store(Seed());
  cloud_.With([](testcloud::State& st) { st.default_relay_url = "https://legacy.example"; });
  auto m = New();
  auto c = m->EnsureDeviceCredential(Bg());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->first.relay_url, "https://legacy.example");
  ASSERT_TRUE(m->EnsureDeviceCredential(Bg()));
  EXPECT_EQ(cloud_.Count(kCred), 1) << "the second call returns the stored credential";

  // The recommendation moves: a new primary there, the old one filed.
  Session s = Load().session;
  // The list is still valid for 60 s, so the rotation can work from the file. The fake cloud has
  // no directory set here and would answer a discovery with 404.
  s.discovery = RelayDiscovery{.recommended_origin = "https://new.example",
                               .trusted_origins = std::vector<std::string>{"https://new.example"},
                               .origins_expire_at_ms = Now() + 60'000};
  Store(s);
  auto r = m->RotateIfDue(Bg());
  ASSERT_TRUE(r.done) << (r.error ? r.error->Text() : "");
  auto after = Load().session;
  EXPECT_EQ(after.device_credential->relay_url, "https://new.example");
  EXPECT_EQ(after.relay_credentials.at("https://legacy.example").credential, c->first.credential);
  EXPECT_FALSE(m->RotateIfDue(Bg()).done) << "nothing due";
}

TEST_F(ManagerTest, ALegacySessionAtACloudThatWantsAnOriginUsesTheDirectory) {
  Store(Seed());
  SetDiscovery("https://a.example", {"https://a.example"});
  // A request that names no origin gets 409, any other goes through. The manager has to fetch the
  // directory after the first refusal and ask again for the recommended origin.
  cloud_.SetInject([](const Seen& r) -> std::optional<Reply> {
    if (r.target == kCred && r.body.find("relay_origin") == std::string::npos) {
      return Reply{409, {}, R"({"error":"relay_origin_unavailable"})"};
    }
    return std::nullopt;
  });
  auto m = New();
  auto c = m->EnsureDeviceCredential(Bg());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->first.relay_url, "https://a.example");

  // A recommendation outside the trusted list was cleared by validation.
  Session s = Seed();
  s.discovery.trusted_origins = std::vector<std::string>{};
  Store(s);
  SetDiscovery("https://x.example", {"https://a.example"});
  EXPECT_EQ(m->EnsureDeviceCredential(Bg()).error().Text(), "no available Cloud-recommended relay");
}

TEST_F(ManagerTest, HandleRelayUnauthorized) {
  Store(Seed());
  auto m = New();
  auto first = m->EnsureDeviceCredential(Bg());
  ASSERT_TRUE(first);
  cloud_.ClearRequests();
  // The refused key is not the stored one, so it has already been replaced. That counts as done,
  // and asking the cloud would only throw away a good key.
  auto r = m->HandleRelayUnauthorized(Bg(), "some-older-key");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(cloud_.Requests().size(), 0u);
  r = m->HandleRelayUnauthorized(Bg(), first->first.credential);
  EXPECT_TRUE(r.done);
  EXPECT_NE(Load().session.device_credential->credential, first->first.credential);
  // The new key is refused as well (the cloud is down): not again within 30 s.
  std::string second = Load().session.device_credential->credential;
  cloud_.With([](testcloud::State& st) { st.refuse[kCred] = {503, ""}; });
  // The clock has not moved since the last replacement, yet this attempt is let through: the
  // cooldown is kept per refused key, and `second` is a new one. The call after it is held back,
  // which gives two requests in all.
  EXPECT_FALSE(m->HandleRelayUnauthorized(Bg(), second).done);
  EXPECT_FALSE(m->HandleRelayUnauthorized(Bg(), second).done);
  EXPECT_EQ(cloud_.Count(kCred), 2);
}

TEST_F(ManagerTest, ClearDeviceCredential) {
  Session s = Seed();
  s.device_credential = DeviceCredential{.credential = "kr_p"};
  s.relay_credentials["https://b.example"] = DeviceCredential{.credential = "kr_b", .relay_url = "https://b.example"};
  s.cloud_url = "http://127.0.0.1:1";  // unreachable
  Store(s);
  auto m = New();
  ASSERT_TRUE(m->ClearDeviceCredential(Bg()));
  auto l = Load();
  EXPECT_FALSE(l.session.device_credential);
  EXPECT_TRUE(l.session.relay_credentials.empty());

  // A 401 on the revocation, then a forced refresh: the refreshed tokens
  // are stored with the cleared credentials.
  s.cloud_url = cloud_.Origin();
  Store(s);
  int deletes = 0;
  cloud_.SetInject([&](const Seen& r) -> std::optional<Reply> {
    if (r.method == "DELETE" && deletes++ == 0) return Reply{401, {}, R"({"error":"invalid_token"})"};
    return std::nullopt;
  });
  ASSERT_TRUE(m->ClearDeviceCredential(Bg()));
  l = Load();
  EXPECT_EQ(l.session.access_token, "at-2");
  // The refresh replaced the refresh token as well. Saving the cleared session from the copy read
  // before it would put the spent rt-1 back into the file.
  EXPECT_EQ(l.session.refresh_token, "rt-2");
  EXPECT_FALSE(l.session.device_credential);
  EXPECT_TRUE(l.session.relay_credentials.empty());
  // One refused and one repeated request: a single DELETE covers the primary and the fleet
  // credentials together.
  EXPECT_EQ(deletes, 2);
}

TEST(ManagerDeviceName, Resolve) {
  EXPECT_EQ(Manager::ResolveDeviceName("  laptop "), "laptop");
  // Longer names are cut to 120 bytes, not rejected.
  EXPECT_EQ(Manager::ResolveDeviceName(std::string(200, 'x')).size(), 120u);
  EXPECT_FALSE(Manager::ResolveDeviceName("   ").empty());
}

TEST_F(ManagerTest, TheDeviceNameSourceComesBeforeTheSessionsName) {
  Store(Seed());
  // A name of blanks counts as none after trimming, so the session's "laptop" is sent.
  auto m = NewManager(dir_.path(), nullptr, &clock_, [] { return std::string("   "); });
  ASSERT_TRUE(m->EnsureDeviceCredential(Bg()));
  EXPECT_EQ(nlohmann::json::parse(cloud_.Requests().back().body)["device_name"], "laptop");
  auto named = NewManager(dir_.path(), nullptr, &clock_, [] { return std::string("desk"); });
  // Handing in the stored key as refused forces a new issue; otherwise the stored credential would
  // do and no request would carry the name.
  ASSERT_TRUE(named->HandleRelayUnauthorized(Bg(), Load().session.device_credential->credential).done);
  EXPECT_EQ(nlohmann::json::parse(cloud_.Requests().back().body)["device_name"], "desk");
}

#ifdef CLOUDAUTH_TESTPROC
// Two processes with one slowed refresh: exactly one refresh reaches the
// cloud, and both end with the new token.
TEST_F(ManagerTest, TwoProcessesShareOneRefresh) {
  Store(Seed(1000));
  // The delay keeps the first process inside the lock long enough for the second to arrive and
  // wait there.
  cloud_.With([](testcloud::State& st) { st.delay_ms[kRefresh] = 400; });
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // fork copies just the calling thread, so the child must not use the fixture or the fake cloud
    // and goes straight to exec. If that fails, _exit leaves without running the parent's exit
    // handlers, and 127 fails the status check below.
    if (pid == 0) {
      ::execl(CLOUDAUTH_TESTPROC, CLOUDAUTH_TESTPROC, dir_.path().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(cloud_.Count(kRefresh), 1);
  EXPECT_EQ(cloud_.Count(kUsage), 2);
  EXPECT_EQ(Load().session.access_token, "at-2");
}
#endif

}  // namespace
}  // namespace kivo::cloudauth
