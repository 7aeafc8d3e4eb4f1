/*
 * Checks WithDefaults from three sides: an empty policy is filled completely, values the host set
 * survive, and out-of-range values are refused with the exact code and message. The expected
 * defaults are spelled out as literals, so a change to a default has to be made here as well.
 */
#include "engine/resource_policy.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kivo::engine {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(ResourcePolicyTest, ZeroFieldsTakeDefaults) {
  auto p = ResourcePolicy{}.WithDefaults();
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // 8 << 30, that is 8 GiB.
  EXPECT_EQ(p->max_stored_bytes, 8589934592);
  EXPECT_EQ(p->max_received, 32);
  EXPECT_EQ(p->received_ttl, minutes(30));
  EXPECT_EQ(p->max_operations, 1024);
  EXPECT_EQ(p->operation_ttl, minutes(30));
  EXPECT_EQ(p->max_submissions, 1024);
  EXPECT_EQ(p->submission_ttl, minutes(30));
  EXPECT_EQ(p->max_sync_dedup_entries, 100000);
  EXPECT_EQ(p->sync_dedup_ttl, hours(7 * 24));
  EXPECT_EQ(p->max_subscriptions, 16);
  EXPECT_EQ(p->event_buffer, 128);
  EXPECT_EQ(p->max_sync_backends, 8);
  // Compares whole structs, so a field with a nonzero default that is missing from the fill list
  // shows up here even without a check of its own above.
  EXPECT_EQ(*p, DefaultResourcePolicy());
}

TEST(ResourcePolicyTest, SetFieldsAreKept) {
  ResourcePolicy in;
  // There is no minimum above zero: 1 byte is kept as given, not raised to the default.
  in.max_stored_bytes = 1;
  in.received_ttl = std::chrono::seconds(5);
  in.event_buffer = 2;
  // The highest value accepted; 33 is refused in the cases below.
  in.max_sync_backends = 32;
  auto p = in.WithDefaults();
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->max_stored_bytes, 1);
  EXPECT_EQ(p->received_ttl, std::chrono::seconds(5));
  EXPECT_EQ(p->event_buffer, 2);
  EXPECT_EQ(p->max_sync_backends, 32);
  EXPECT_EQ(p->max_received, 32);  // untouched fields still default
}

TEST(ResourcePolicyTest, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(ResourcePolicy&);
    const char* message;
  };
  const char* kNegative = "resource policy values must not be negative";
  const Case cases[] = {
      {"stored bytes", [](ResourcePolicy& p) { p.max_stored_bytes = -1; }, kNegative},
      {"received", [](ResourcePolicy& p) { p.max_received = -1; }, kNegative},
      {"received ttl", [](ResourcePolicy& p) { p.received_ttl = Duration(-1); }, kNegative},
      {"operations", [](ResourcePolicy& p) { p.max_operations = -1; }, kNegative},
      {"operation ttl", [](ResourcePolicy& p) { p.operation_ttl = Duration(-1); }, kNegative},
      {"submissions", [](ResourcePolicy& p) { p.max_submissions = -1; }, kNegative},
      {"submission ttl", [](ResourcePolicy& p) { p.submission_ttl = Duration(-1); }, kNegative},
      {"dedup entries", [](ResourcePolicy& p) { p.max_sync_dedup_entries = -1; }, kNegative},
      {"dedup ttl", [](ResourcePolicy& p) { p.sync_dedup_ttl = Duration(-1); }, kNegative},
      {"subscriptions", [](ResourcePolicy& p) { p.max_subscriptions = -1; }, kNegative},
      {"event buffer", [](ResourcePolicy& p) { p.event_buffer = -1; }, kNegative},
      {"sync backends -1", [](ResourcePolicy& p) { p.max_sync_backends = -1; }, kNegative},
      {"sync backends 33", [](ResourcePolicy& p) { p.max_sync_backends = 33; },
       "MaxSyncBackends must be between 1 and 32"},
  };
  // Each case breaks one field of an otherwise zero policy, so the refusal can only come from that
  // field, and a field dropped from the sign check fails under its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourcePolicy p;
    c.edit(p);
    auto got = p.WithDefaults();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), kInvalidArgument);
    // For -1 backends the negative message is expected, since the sign check runs before the cap.
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kivo::engine
