// The Secret Service client against a fake Secret Service on a private
// session bus (a dbus-daemon of the test's own).
#include "internal/v1migration/keyring.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/v1migration/errors.h"
#include "internal/v1migration/secret_service_for_tests.h"

namespace kivo::v1migration {
namespace {

using Bytes_ = std::vector<uint8_t>;

using testing::FakeItem;
using testing::FakeSecretService;
using testing::PrivateBus;
using testing::TheBus;

Bytes_ B(std::string_view s) { return Bytes_(s.begin(), s.end()); }

FakeItem Item(std::map<std::string, std::string> attrs, std::string_view secret) {
  return FakeItem{std::move(attrs), B(secret)};
}

const std::map<std::string, std::string> kFull = {{"target", "default"}, {"service", "Kivoria"}, {"username", "kek:v1:profile:p"}};
const std::map<std::string, std::string> kShort = {{"service", "Kivoria"}, {"username", "kek:v1:profile:p"}};

Result<SecretBytes> Read() { return ReadSecretContext(runtime::Context::Background(), "Kivoria", "kek:v1:profile:p"); }

TEST(Keyring, ReadsOverAnEncryptedSessionAndFollowsTheLookupRules) {
  PrivateBus& bus = TheBus();
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
  struct Case {
    const char* name;
    std::vector<FakeItem> items;
    std::string secret;  // expected, or empty when a reason is expected
    std::string_view reason;
    int prompts = 0;
  } cases[] = {
      {"three attributes", {Item(kFull, "full secret")}, "full secret", {}},
      {"found by the second set", {Item(kShort, "short secret")}, "short secret", {}},
      {"first set wins", {Item(kFull, "first"), Item(kShort, "second")}, "first", {}},
      {"nothing", {}, "", "Linux credential was not found; select the original v1 profile and credential service"},
      {"ambiguous", {Item(kShort, "a"), [] { auto i = Item(kShort, "b"); i.locked = true; return i; }()}, "",
       "Linux credential lookup is ambiguous; use the old passphrase"},
      {"locked, unlocked without a prompt", {[] { auto i = Item(kFull, "was locked"); i.locked = true; return i; }()},
       "was locked", {}},
      {"locked, unlocked by a prompt",
       {[] { auto i = Item(kFull, "prompted"); i.locked = i.prompt = true; return i; }()}, "prompted", {}, 1},
      {"prompt dismissed",
       {[] { auto i = Item(kFull, "x"); i.locked = i.prompt = i.dismiss = true; return i; }()}, "",
       "Linux keyring prompt was cancelled; retry and allow access", 1},
  };
  for (const auto& c : cases) {
    FakeSecretService fake(bus.address(), c.items);
    ASSERT_TRUE(fake.ok()) << c.name;
    auto r = Read();
    if (!c.secret.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->view(), c.secret) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Is(kErrCredentialsUnavailable)) << c.name;
      EXPECT_EQ(r.error().Text(), "v1 migration: " + std::string(c.reason) + "; supply the old passphrase") << c.name;
    }
    EXPECT_EQ(fake.prompts(), c.prompts) << c.name;
    // The secret never travels in clear: the session is always the
    // encrypted one.
    EXPECT_EQ(fake.algorithms(), std::vector<std::string>{std::string(kSecretSessionAlgorithm)}) << c.name;
  }
}

TEST(Keyring, BoundsTheSecretAndReportsAMissingService) {
  PrivateBus& bus = TheBus();
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
  {
    FakeSecretService fake(bus.address(), {Item(kFull, std::string(kMaxKeyringSecret, 's'))});
    auto r = Read();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->size(), kMaxKeyringSecret);
  }
  {
    FakeSecretService fake(bus.address(), {Item(kFull, std::string(kMaxKeyringSecret + 1, 's'))});
    auto r = Read();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kErrUnsupportedSource));
  }
  // Nobody owns the Secret Service name on this bus.
  auto none = Read();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "v1 migration: Linux Secret Service is unavailable; start a session keyring or use "
                                 "the old passphrase; supply the old passphrase");
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto cancelled = ReadSecretContext(ctx, "Kivoria", "a");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_FALSE(cancelled.error().Is(kErrCredentialsUnavailable));
}

}  // namespace
}  // namespace kivo::v1migration
