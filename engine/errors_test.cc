/*
 * Checks how engine errors are built, recognised and put on the wire. An error here is a chain:
 * Wrap adds context around an inner error, and the functions under test search that chain for
 * something they know. AsError turns whatever it is given into a coded engine error, CtxErr does
 * so for ended contexts, and CodeFailure translates pairing code failures into user-facing text.
 * The JSON tests then cover the same coded record leaving the process and being read back, with
 * malformed input refused.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/rendezvous/rendezvous.h"
#include "internal/runtime/context.h"

namespace kivo::engine {
namespace {

TEST(ErrorsTest, NewErrHasCodeMessageAndNoHint) {
  Error e = NewErr(kNotFound, "no such operation (it may have expired)");
  // Text joins the code and the message with a colon and a space, so these strings pin both parts
  // at once.
  EXPECT_EQ(e.Text(), "not_found: no such operation (it may have expired)");
  EXPECT_FALSE(e.retryable());
  EXPECT_EQ(e.retry_after_ms(), 0);
  EXPECT_EQ(e.Cause(), nullptr);
}

TEST(ErrorsTest, ClosedIsOneSharedValue) {
  EXPECT_TRUE(ErrClosed().SameAs(ErrClosed()));
  EXPECT_EQ(ErrClosed().Text(), "closed: the engine is closed");
  // An engine error that wraps the closed value is still recognised by it.
  EXPECT_TRUE(ErrClosed().Wrap("enter").Is(ErrClosed()));
  // Is goes by identity here, not by code or text: a fresh error with the same code and message
  // does not match, so callers that test for the closed engine must be given ErrClosed() itself or
  // a wrapper of it.
  EXPECT_FALSE(NewErr(kClosed, "the engine is closed").Is(ErrClosed()));
}

TEST(ErrorsTest, AsErrorReturnsTheCodedRecordItselfThroughWrappers) {
  Error inner = NewErr(kUnavailable, "the history database failed").WithRetry(true, 250);
  Error wrapped = inner.Wrap("history").Wrap("commit");
  Error got = AsError(wrapped);
  // The search passes through both wrappers to the record beneath, so the "history" and "commit"
  // context is left behind while the retry hint of 250 ms survives.
  EXPECT_TRUE(got.SameAs(inner));
  EXPECT_TRUE(got.retryable());
  EXPECT_EQ(got.retry_after_ms(), 250);
}

TEST(ErrorsTest, AsErrorOfContextEnds) {
  struct Case {
    const char* name;
    Error err;
    std::string_view code;
    std::string message;
    bool retryable;
    const ErrorKind* kind;
  };
  // Bare and wrapped forms must give the same result. A deadline may be retried, a cancellation
  // may not, and neither suggests a delay.
  const Case cases[] = {
      {"deadline", Error::Of(runtime::kDeadlineExceeded), kTimeout, "the operation timed out",
       true, &runtime::kDeadlineExceeded},
      {"wrapped deadline", Error::Of(runtime::kDeadlineExceeded).Wrap("read"), kTimeout,
       "the operation timed out", true, &runtime::kDeadlineExceeded},
      {"cancel", Error::Of(runtime::kCanceled), kCancelled, "the operation was cancelled", false,
       &runtime::kCanceled},
      {"wrapped cancel", Error::Of(runtime::kCanceled).Wrap("a").Wrap("b"), kCancelled,
       "the operation was cancelled", false, &runtime::kCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = AsError(c.err);
    EXPECT_EQ(got.code(), c.code);
    EXPECT_EQ(got.message(), c.message);
    EXPECT_EQ(got.retryable(), c.retryable);
    EXPECT_EQ(got.retry_after_ms(), 0);
    EXPECT_TRUE(got.Is(*c.kind)) << "the context error must stay reachable";
  }
}

TEST(ErrorsTest, CtxErrUnwrapsToTheContextErrorItself) {
  for (const ErrorKind* kind : {&runtime::kDeadlineExceeded, &runtime::kCanceled}) {
    SCOPED_TRACE(kind->text);
    Error own = Error::Of(*kind);
    Error got = CtxErr(own.Wrap("read frame").Wrap("session"));
    // Asserted rather than expected, because the next lines dereference the pointer.
    ASSERT_NE(got.Cause(), nullptr);
    EXPECT_TRUE(got.Cause()->SameAs(own));
    // The cause is exactly one level deep: the "read frame" and "session" wrappers are skipped,
    // not kept between the coded error and the context error.
    EXPECT_EQ(got.Cause()->Cause(), nullptr);
  }
}

TEST(ErrorsTest, CtxErrOfAnUnrelatedErrorIsCancellation) {
  // An error with no context end in its chain falls back to cancellation, and its own text does
  // not show in the result.
  Error got = CtxErr(Error::New("stop requested"));
  EXPECT_EQ(got.Text(), "cancelled: the operation was cancelled");
  EXPECT_TRUE(got.Is(runtime::kCanceled));
}

TEST(ErrorsTest, AsErrorHidesOtherErrorsBehindInternal) {
  Error got = AsError(Error::New("sqlite: disk I/O error at /home/u/secret"));
  EXPECT_EQ(got.Text(), "internal: internal error");
  // The missing cause matters as much as the fixed text: otherwise the path in the original
  // message could still be reached through the chain.
  EXPECT_EQ(got.Cause(), nullptr);
  EXPECT_FALSE(got.retryable());
}

TEST(ErrorsTest, CodeFailureTranslatesRendezvousReasons) {
  struct Case {
    std::string reason;
    std::string text;  // empty: not a known failure
    bool retryable;
    int64_t retry_after_ms;
  };
  const Case cases[] = {
      {"expired", "expired: this code has expired or was already used; ask for a new one", false,
       0},
      {"invalid", "invalid: that is not a kivo pairing code", false, 0},
      {"incomplete", "incomplete: enter all 6 digits of the code", false, 0},
      {"unavailable",
       "unavailable: the pairing code service is unavailable; pair with the full address instead",
       true, 0},
      {"rate-limited", "rate_limited: too many tries; wait a minute and try again", true, 60000},
      // The engine code is spelt with an underscore; the client's reason is not.
      {"rate_limited", "", false, 0},
      {"", "", false, 0},
      {"EXPIRED", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Wrapped twice so that the reason has to be found down the chain, not only at the outermost
    // error.
    Error rz = RendezvousError{c.reason}.ToError().Wrap("resolve code").Wrap("pairing");
    auto [err, ok] = CodeFailure(rz);
    if (c.text.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(err.has_value());
      continue;
    }
    ASSERT_TRUE(ok);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), c.text);
    EXPECT_EQ(err->retryable(), c.retryable);
    EXPECT_EQ(err->retry_after_ms(), c.retry_after_ms);
  }
}

TEST(ErrorsTest, CodeFailureTranslatesTheClientsOwnFailures) {
  const std::pair<rendezvous::Reason, std::string> rows[] = {
      {rendezvous::kExpired, "expired: this code has expired or was already used; ask for a new one"},
      {rendezvous::kIncomplete, "incomplete: enter all 6 digits of the code"},
      {rendezvous::kRateLimited, "rate_limited: too many tries; wait a minute and try again"},
      {rendezvous::kUnavailable,
       "unavailable: the pairing code service is unavailable; pair with the full address instead"},
  };
  for (const auto& [reason, text] : rows) {
    // Starts from the rendezvous client's own error type instead of RendezvousError, so
    // CodeFailure has to recognise both.
    auto [err, ok] = CodeFailure(rendezvous::Error{std::string(reason)}.ToBase().Wrap("resolve code"));
    ASSERT_TRUE(ok) << reason;
    EXPECT_EQ(err->Text(), text);
  }
}

TEST(ErrorsTest, CodeFailureIgnoresOtherErrors) {
  // Near misses: text that merely reads like a rendezvous failure, an engine error that already
  // carries the expired code, and a context end. None holds a rendezvous reason, so none is
  // translated.
  for (const Error& e : {Error::New("rendezvous: expired"), NewErr(kExpired, "expired"),
                         Error::Of(runtime::kCanceled)}) {
    auto [err, ok] = CodeFailure(e);
    EXPECT_FALSE(ok) << e.Text();
    EXPECT_FALSE(err.has_value());
  }
  auto found = RendezvousError::Find(RendezvousError{"invalid"}.ToError().Wrap("x"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->reason, "invalid");
}

TEST(ErrorsTest, JsonFollowsTheRecordsFieldOrderAndOmitsEmptyRetryHint) {
  // Whole strings are compared, so field order counts. The default nlohmann::json sorts its keys
  // and would put retry_after_ms before retryable, as '_' sorts before 'a'; the value ErrorToJson
  // returns has to keep insertion order.
  EXPECT_EQ(ErrorToJson(NewErr(kConflict, "the settings changed; read them again")).dump(),
            R"({"code":"conflict","message":"the settings changed; read them again"})");
  EXPECT_EQ(ErrorToJson(NewErr(kRateLimited, "slow down").WithRetry(true, 60000)).dump(),
            R"({"code":"rate_limited","message":"slow down","retryable":true,"retry_after_ms":60000})");
  // The cause is never serialised.
  Error with_cause = NewErr(kInternal, "internal error").WithCause(Error::New("secret path"));
  EXPECT_EQ(ErrorToJson(with_cause).dump().find("secret"), std::string::npos);
  // Only engine errors go out; a wrapped one as itself, anything else as internal.
  EXPECT_EQ(ErrorToJson(ErrClosed().Wrap("stop")).dump(),
            R"({"code":"closed","message":"the engine is closed"})");
  EXPECT_EQ(ErrorToJson(Error::New("open /home/u/x: denied")).dump(),
            R"({"code":"internal","message":"internal error"})");
}

TEST(ErrorsTest, JsonRoundTripAndRefusals) {
  Error in = NewErr(kUnavailable, "cannot open the database").WithRetry(true, 1500);
  auto out = ErrorFromJson(ErrorToJson(in));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->Text(), in.Text());
  EXPECT_TRUE(out->retryable());
  EXPECT_EQ(out->retry_after_ms(), 1500);

  // Covers a non-object, missing or empty fields, wrong types, a fractional delay and an integer
  // out of range. The last number is 2^64-1, which the parser accepts as unsigned but which does
  // not fit int64_t; narrowed unchecked it would turn into -1.
  for (const char* bad : {R"([])", R"({"message":"m"})", R"({"code":"","message":"m"})",
                          R"({"code":"x"})", R"({"code":1,"message":"m"})",
                          R"({"code":"x","message":"m","retryable":"yes"})",
                          R"({"code":"x","message":"m","retry_after_ms":1.5})",
                          R"({"code":"x","message":"m","retry_after_ms":18446744073709551615})"}) {
    // parse throws on bad syntax, so the samples must be valid JSON for the refusal to come from
    // ErrorFromJson.
    EXPECT_FALSE(ErrorFromJson(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kivo::engine
