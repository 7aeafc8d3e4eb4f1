/*
 * Pins down how errors read, how they are told apart and how they are found through wrappers. The
 * cases need no shared state beyond two constant kinds, whose equal texts show that identity does
 * not come from the wording.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

constexpr ErrorKind kNoSuchItem{"store: no such history item"};
constexpr ErrorKind kLookalike{"store: no such history item"};

TEST(ErrorTest, TextFormsForCodedAndPlainErrors) {
  EXPECT_EQ(Error::Coded("closed", "the engine is closed").Text(), "closed: the engine is closed");
  EXPECT_EQ(Error::New("disk full").Text(), "disk full");
  EXPECT_EQ(Error::New("disk full").Wrap("store: open").Text(), "store: open: disk full");
}

TEST(ErrorTest, KindIdentitySurvivesWrappingButNotLookalikes) {
  // Each Wrap adds its context in front, so the last one applied reads first.
  Error e = Error::Of(kNoSuchItem).Wrap("history").Wrap("engine");
  EXPECT_TRUE(e.Is(kNoSuchItem));
  EXPECT_FALSE(e.Is(kLookalike));
  EXPECT_EQ(e.Text(), "engine: history: store: no such history item");
}

TEST(ErrorTest, ValueIdentityDistinguishesCopiesFromEqualErrors) {
  Error shared = Error::Coded("limit_exceeded", "files exceed the cross-network file limit");
  Error copy = shared;
  Error equal = Error::Coded("limit_exceeded", "files exceed the cross-network file limit");
  // The wrapper has its own Rep; the match comes from its cause, which shares one with the
  // original.
  EXPECT_TRUE(copy.Wrap("x").Is(shared));
  EXPECT_FALSE(equal.Is(shared));
}

TEST(ErrorTest, FindCodedReturnsInnermostCodedThroughPlainWrappers) {
  Error coded = Error::Coded("timeout", "the operation timed out").WithRetry(true, 250);
  // Neither wrapper has a code, so the search passes "b" and "a" before stopping at the timeout
  // error, where the retry hint also remains.
  Error wrapped = coded.Wrap("a").Wrap("b");
  const Error* found = wrapped.FindCoded();
  // Must stop the test here, as the next lines dereference the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->SameAs(coded));
  EXPECT_TRUE(found->retryable());
  EXPECT_EQ(found->retry_after_ms(), 250);
  EXPECT_EQ(Error::New("plain").Wrap("ctx").FindCoded(), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](int x) -> Result<int> {
    if (x < 0) return Fail(Error::Coded("invalid_argument", "negative"));
    return x * 2;
  };
  ASSERT_TRUE(f(2).has_value());
  EXPECT_EQ(*f(2), 4);
  ASSERT_FALSE(f(-1).has_value());
  EXPECT_EQ(f(-1).error().code(), "invalid_argument");
}

}  // namespace
}  // namespace kivo::base
