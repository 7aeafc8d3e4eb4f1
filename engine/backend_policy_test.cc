/*
 * Checks the policy helpers on small hand-built settings. The first test covers completion of the
 * map, the next two cover reading it for one backend and across several, and the last feeds those
 * answers into DeriveCapabilities. The files switch is flipped within a test to show that it
 * overrides the entries without changing them.
 */
#include "engine/backend_policy.h"

#include <gtest/gtest.h>

#include "engine/capabilities.h"

namespace kivo::engine {
namespace {

using Ids = std::vector<std::string>;

TEST(BackendPolicyTest, CompletionGivesOneEntryPerBackend) {
  const Ids ids = {"peer.session", "acme.drive"};
  auto empty = CompleteBackendPolicies({}, ids);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 2u);
  EXPECT_EQ(empty->at("acme.drive"), DefaultBackendPolicy());
  EXPECT_EQ(DefaultBackendPolicy(), (BackendSyncPolicy{true, true, true, 0}));

  // Differs from the default policy, so the checks below can tell a replaced entry from one that
  // completion filled in.
  BackendSyncPolicy text_only{.text = true};
  auto given = CompleteBackendPolicies({{"acme.drive", text_only}}, ids);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->at("acme.drive"), text_only);
  EXPECT_EQ(given->at("peer.session"), DefaultBackendPolicy());

  // The second round has no registered backends at all; a given entry is then still an error, not
  // something to ignore.
  for (const Ids& known : {ids, Ids{}}) {
    auto unknown = CompleteBackendPolicies({{"other.backend", text_only}}, known);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().Text(), "invalid_argument: backend_policies: unknown sync backend");
  }
}

TEST(BackendPolicyTest, PolicyOfHonoursTheFilesSwitch) {
  Settings s = DefaultSettings();
  // Mixed flags and a cap of 9 make each field traceable: a swapped or dropped field would show in
  // the comparison.
  s.backend_policies["a.x"] = BackendSyncPolicy{.text = false, .images = true, .files = true,
                                                .auto_file_max_bytes = 9};
  EXPECT_EQ(PolicyOf(s, "a.x"), (EffectivePolicy{false, true, true, 9}));
  EXPECT_EQ(PolicyOf(s, "none.x"), (EffectivePolicy{true, true, true, 0}));
  // Only files change to false. The cap of 9 stays, since PolicyOf copies it whatever the switch
  // says.
  s.sync.files = false;
  EXPECT_EQ(PolicyOf(s, "a.x"), (EffectivePolicy{false, true, false, 9}));
  EXPECT_EQ(PolicyOf(s, "none.x"), (EffectivePolicy{true, true, false, 0}));
}

TEST(BackendPolicyTest, TypeAllowed) {
  Settings s = DefaultSettings();
  // Each entry allows a single type, so text passes through a.x alone, files through b.x alone,
  // and images through neither.
  s.backend_policies["a.x"] = BackendSyncPolicy{.text = true};
  s.backend_policies["b.x"] = BackendSyncPolicy{.files = true};
  // No backend registered: everything allowed, even with files off.
  s.sync.files = false;
  EXPECT_TRUE(TypeAllowed(s, Ids{}, kContentTypeFiles));
  EXPECT_TRUE(TypeAllowed(s, Ids{}, "video"));

  const Ids ids = {"a.x", "b.x"};
  EXPECT_TRUE(TypeAllowed(s, ids, kContentTypeText));
  EXPECT_FALSE(TypeAllowed(s, ids, kContentTypeImages));
  EXPECT_FALSE(TypeAllowed(s, ids, kContentTypeFiles));  // files switch off
  s.sync.files = true;
  EXPECT_TRUE(TypeAllowed(s, ids, kContentTypeFiles));
  EXPECT_FALSE(TypeAllowed(s, ids, "video"));
  // A registered backend without an entry allows text and images.
  EXPECT_TRUE(TypeAllowed(s, Ids{"a.x", "c.x"}, kContentTypeImages));
}

// On a running engine with sync on but every backend refusing images, only
// "images_disabled" is added and only the text formats stay effective.
TEST(BackendPolicyTest, FeedsCapabilityDerivation) {
  // Text is allowed by both backends and files by a.x only, which is enough for files to count as
  // allowed. No entry allows images, and both ids have entries, so the permissive fallback does
  // not apply.
  Settings s = DefaultSettings();
  const Ids ids = {"a.x", "b.x"};
  s.backend_policies["a.x"] = BackendSyncPolicy{.text = true, .files = true};
  s.backend_policies["b.x"] = BackendSyncPolicy{.text = true};
  CapabilityConditions cond{.running = true,
                            .sync_enabled = s.sync.enabled,
                            .text_allowed = TypeAllowed(s, ids, kContentTypeText),
                            .images_allowed = TypeAllowed(s, ids, kContentTypeImages),
                            .files_allowed = TypeAllowed(s, ids, kContentTypeFiles)};
  HostCapabilities host{.read_formats = {"image/png", "text/plain"},
                        .write_formats = {"image/png", "text/html"},
                        .observe = "available",
                        .apply = "available"};
  Capabilities caps = DeriveCapabilities(host, cond);
  EXPECT_EQ(caps.restrictions, std::vector<std::string>{"images_disabled"});
  // image/png is a core format, so it is the images restriction that removes it here, not the
  // core-format filter.
  EXPECT_EQ(caps.effective.read_formats, std::vector<std::string>{"text/plain"});
  EXPECT_EQ(caps.effective.write_formats, std::vector<std::string>{"text/html"});
}

}  // namespace
}  // namespace kivo::engine
