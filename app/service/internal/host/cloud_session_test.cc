// The controller's view of the profile's cloud session: the judgements it
// makes on the view agree with the session's own.
#include <gtest/gtest.h>

#include "app/service/internal/host/cloud_session.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

// A fixed time lets the cases place deadlines exactly on or 1 ms beside the present.
constexpr int64_t kNow = 1'700'000'000'000;

cloudauth::Session Active() {
  cloudauth::Session s;
  s.state = "active";
  s.cloud_url = "https://cloud.example";
  s.access_token = "at";
  s.refresh_token = "rt";
  return s;
}

TEST(CloudSessionView, AgreesWithTheSessionsOwnJudgements) {
  cloudauth::DeviceCredential at_a{.credential = "k", .relay_url = "https://a.example"};
  cloudauth::RelayDiscovery current{.recommended_origin = "https://b.example",
                                    .trusted_origins = std::vector<std::string>{"https://b.example"},
                                    .origins_expire_at_ms = kNow + 1000};
  // Differs from current only in its expiry, so a different verdict can come only from the age of
  // the list.
  cloudauth::RelayDiscovery stale = current;
  stale.origins_expire_at_ms = kNow - 1;
  // The lambdas run while the array is built, so capturing the locals by reference is sound. The
  // due case sets rotate-after to exactly kNow, testing the edge and not a time well past it.
  struct Case {
    const char* name;
    cloudauth::Session s;
  } cases[] = {
      {"no credential", Active()},
      {"credential", [&] { auto s = Active(); s.device_credential = at_a; return s; }()},
      {"moved recommendation", [&] { auto s = Active(); s.device_credential = at_a; s.discovery = current; return s; }()},
      {"stale recommendation", [&] { auto s = Active(); s.device_credential = at_a; s.discovery = stale; return s; }()},
      {"due", [&] { auto s = Active(); s.device_credential = at_a; s.device_credential->rotate_after_ms = kNow; return s; }()},
      {"reauth", [&] { auto s = Active(); s.state = "reauth_required"; s.device_credential = at_a; return s; }()},
      {"no token", [&] { auto s = Active(); s.access_token = " "; return s; }()},
  };
  for (const auto& c : cases) {
    // Conversion and judgements must use the same time, because the view drops an outdated
    // recommendation when it is made, not when it is asked.
    CloudSession v = ToCloudSession(c.s, kNow);
    EXPECT_EQ(v.EffectiveState(), c.s.EffectiveState()) << c.name;
    EXPECT_EQ(v.NeedsRotation(kNow), c.s.NeedsRotation(kNow)) << c.name;
    EXPECT_EQ(v.HasActiveCredential(kNow), c.s.HasActiveCredential(kNow)) << c.name;
    EXPECT_EQ(v.trusted_origins.has_value(), c.s.discovery.trusted_origins.has_value()) << c.name;
    // Asked in every case, including those without a credential for this origin, where both sides
    // must find none.
    EXPECT_EQ(v.RelayCredential("https://a.example", kNow).has_value(),
              c.s.RelayCredential("https://a.example", kNow).has_value())
        << c.name;
  }
}

TEST(CloudSessionView, FollowsTheManager) {
  fsutil::testing::TestDir dir;
  auto m = cloudauth::NewManager(dir.path());
  auto view = NewCloudSession(m, runtime::SystemClock());
  // The directory is new and empty, so there is no session to show yet.
  EXPECT_FALSE(view->Current());
  auto s = Active();
  s.cloud_url = "https://127.0.0.1:1";  // refused at once, never the network
  s.device_credential = cloudauth::DeviceCredential{.credential = "k"};
  ASSERT_TRUE(m->SetSession(s));
  // The view was made before the session was set and sees it without a Reload.
  auto cur = view->Current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->EffectiveState(), "active");
  EXPECT_EQ(cur->credential->credential, "k");
  auto reloaded = view->Reload();
  // Two checks: the reload succeeded, and it found a session.
  ASSERT_TRUE(reloaded && *reloaded);
  ASSERT_TRUE(view->ClearDeviceCredential(runtime::Context::Background())) << "the cloud is unreachable: cleared here";
  // Only the credential is gone; the session itself must remain, or this dereference would have
  // nothing to read.
  EXPECT_FALSE(view->Current()->credential);
}

}  // namespace
}  // namespace kivo::host
