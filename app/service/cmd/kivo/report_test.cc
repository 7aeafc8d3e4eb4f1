/*
 * Pins what a failed command shows the user: the exit code and the exact text on standard error,
 * plain or JSON. Errors are built by hand and passed to Report, so no service has to run. The
 * other tests cover the client that refuses every request and the recognition of dropped
 * connections.
 */
#include <gtest/gtest.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/entry.h"
#include "app/service/cmd/kivo/session.h"
#include "internal/localapi/errors.h"

namespace kivo::cli {
namespace {

// Returns the exit code and overwrites `err` with what this one call printed.
int ReportCaptured(const std::vector<std::string>& args, const Error& e, std::string* err) {
  ::testing::internal::CaptureStderr();
  int code = Report(args, e);
  *err = ::testing::internal::GetCapturedStderr();
  return code;
}

TEST(Report, ExitCodesAndMessages) {
  // The JSON setting outlives a single call, so it is reset before the plain-text cases; the later
  // ones ask for JSON through their arguments.
  SetJsonOutput(false);
  std::string err;
  EXPECT_EQ(ReportCaptured({}, SilentExit(1), &err), 1);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReportCaptured({}, UsageError("usage: x"), &err), 2);
  EXPECT_EQ(err, "error: usage: x\n");
  EXPECT_EQ(ReportCaptured({}, Error::Of(kNotInitialized), &err), 6);
  // Wrapping must not hide the kind of error: the code stays 4, as for the bare IncompleteError
  // below.
  EXPECT_EQ(ReportCaptured({}, Wrapf("send: not delivered", IncompleteError("not delivered")), &err), 4);
  EXPECT_EQ(ReportCaptured({}, IncompleteError("2 of 3 devices did not receive it"), &err), 4);
  EXPECT_EQ(err, "error: 2 of 3 devices did not receive it\n");

  // An acquire failure is shown as itself, whatever wraps it, with the
  // reason of the refusal it carries.
  Error refusal = api::MakeRefusal("too many active usages", "resource_exhausted", 429);
  // The outer text starts with "status: ", which must not show up in the output expected below.
  Error wrapped = Wrapf("status: " + refusal.Text(), AcquireError(refusal));
  EXPECT_EQ(ReportCaptured({"status", "--json"}, wrapped, &err), 1);
  EXPECT_EQ(err, "{\"error\":\"too many active usages\",\"reason\":\"resource_exhausted\"}\n");
  // HTML characters are escaped in JSON errors.
  EXPECT_EQ(ReportCaptured({"-json=true"}, Error::New("a<b>&c"), &err), 1);
  EXPECT_EQ(err, "{\"error\":\"a\\u003cb\\u003e\\u0026c\",\"reason\":\"\"}\n");
}

TEST(DeniedClient, EveryRequestFailsWithoutAConnection) {
  auto c = DeniedClient("/nonexistent/kivo.sock");
  auto r = c->Service(runtime::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "internal error: a command declared local requested the service");
  // The refusal counts as an acquire failure, so Report treats it like a failed connection to the
  // service.
  EXPECT_NE(FindAcquire(r.error()), nullptr);
  std::string err;
  EXPECT_EQ(ReportCaptured({}, r.error(), &err), 1);
}

TEST(ClosedByPeer, RecognisesDroppedConnections) {
  EXPECT_TRUE(ClosedByPeer(Error::New("read reply body: End of file")));
  // The outer text "x" says nothing; the match has to come from the cause.
  EXPECT_TRUE(ClosedByPeer(Error::New("x").WithCause(Error::New("write: Broken pipe"))));
  EXPECT_TRUE(ClosedByPeer(Error::New("EOF")));
  EXPECT_FALSE(ClosedByPeer(Error::New("connection refused")));
  EXPECT_FALSE(ClosedByPeer(Error::Of(api::kServiceNotRunning)));
}

}  // namespace
}  // namespace kivo::cli
