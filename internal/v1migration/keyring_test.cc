// The Secret Service client against a fake Secret Service on a private
// session bus (a dbus-daemon of the test's own).
#include "internal/v1migration/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/fsutil/test_dir.h"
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

// Read asks for exactly this service and account, so the values here and in Read have to change
// together. kFull differs from kShort by the target attribute, which is what separates the
// reader's first attribute set from its second.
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
    // Cases that leave this out expect no prompt, because the member initializer gives 0.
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
    // A new fake for each case keeps the prompt count and the algorithm list per case. It goes
    // away at the end of the iteration, before the next one is started on the same shared bus.
    FakeSecretService fake(bus.address(), c.items);
    ASSERT_TRUE(fake.ok()) << c.name;
    auto r = Read();
    // The expected secret picks the branch, so a case in this table cannot expect an empty secret
    // to be read successfully.
    if (!c.secret.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->view(), c.secret) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Is(kErrCredentialsUnavailable)) << c.name;
      // A case holds just the middle of the message; the prefix and the closing advice are the
      // same for all the failures in the table.
      EXPECT_EQ(r.error().Text(), "v1 migration: " + std::string(c.reason) + "; supply the old passphrase") << c.name;
    }
    // Checked after failures too: the dismissed prompt still counts as 1, while the ambiguous case
    // must give up with 0 prompts although one of its two items is locked.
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
    // The limit is inclusive: 1,048,576 bytes are returned whole, and the block below shows that
    // one byte more is refused. Each fake lives in its own block so that it is gone before the
    // read that expects no service.
    FakeSecretService fake(bus.address(), {Item(kFull, std::string(kMaxKeyringSecret, 's'))});
    auto r = Read();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->size(), kMaxKeyringSecret);
  }
  {
    FakeSecretService fake(bus.address(), {Item(kFull, std::string(kMaxKeyringSecret + 1, 's'))});
    auto r = Read();
    ASSERT_FALSE(r.has_value());
    // An oversized secret is reported as an unsupported source, not as unavailable credentials
    // like the lookup failures above.
    EXPECT_TRUE(r.error().Is(kErrUnsupportedSource));
  }
  // Nobody owns the Secret Service name on this bus.
  auto none = Read();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "v1 migration: Linux Secret Service is unavailable; start a session keyring or use "
                                 "the old passphrase; supply the old passphrase");
  // The context is cancelled before the call, and there is still no Secret Service on the bus, so
  // this also checks that cancellation is not reported as the missing service.
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto cancelled = ReadSecretContext(ctx, "Kivoria", "a");
  ASSERT_FALSE(cancelled.has_value());
  // Callers answer kErrCredentialsUnavailable by asking for the old passphrase, which would be
  // wrong for a run that was cancelled.
  EXPECT_FALSE(cancelled.error().Is(kErrCredentialsUnavailable));
}

// Sets environment variables for one test and puts the old values back.
class EnvFor {
 public:
  // A nullopt value means the variable is to be unset for the test. List each name once: a second
  // entry would save the value set by the first, and the destructor, which restores in list order,
  // would leave that one behind.
  explicit EnvFor(std::vector<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied before setenv runs, since the pointer from getenv may not outlive
      // a change to the environment. A variable that was not set is saved as nullopt, which
      // differs from one set to an empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
  }
  ~EnvFor() {
    for (auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A copy would restore the variables a second time when it is destroyed, possibly over later
  // changes.
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;

 private:
  // The names are borrowed pointers and must outlive this object; string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// With no bus address in the environment the reader takes the user bus where
// a session publishes it, and with none there it says so at once: it never
// launches a bus of its own, which would fork dbus-launch from the caller.
TEST(Keyring, FindsTheUserBusAndNeverLaunchesOne) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  using fsutil::testing::TestDir;
  TestDir runtime_dir, bin;
  const std::string launched = bin / "launched";
  fsutil::testing::WriteFile(bin / "dbus-launch", "#!/bin/sh\ntouch '" + launched + "'\nsleep 30\n");
  ASSERT_EQ(::chmod((bin / "dbus-launch").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  EnvFor env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
              {"DISPLAY", ":9"},  // libdbus launches a bus only for an X display
              {"XDG_RUNTIME_DIR", runtime_dir.path()},
              {"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}});

  auto none = Read();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrCredentialsUnavailable));
  EXPECT_EQ(none.error().Text(), "v1 migration: Linux Secret Service is unavailable; start a session keyring or use "
                                 "the old passphrase; supply the old passphrase");
  EXPECT_FALSE(std::filesystem::exists(launched)) << "a session bus was launched";

  // The bus appears after the first read, in the same environment, so the second read succeeds
  // just because the socket now exists at "bus" under XDG_RUNTIME_DIR.
  PrivateBus user_bus("unix:path=" + (runtime_dir / "bus"));
  ASSERT_FALSE(user_bus.address().empty()) << "the user bus did not start";
  FakeSecretService fake(user_bus.address(), {Item(kFull, "from the user bus")});
  ASSERT_TRUE(fake.ok());
  auto found = Read();
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->view(), "from the user bus");
}

}  // namespace
}  // namespace kivo::v1migration
