#include "internal/session/observability.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/runtime/context.h"
#include "internal/session/transport.h"
#include "internal/wire/stream.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

TEST(Reason, MapsEveryErrorFamilyThroughWrappers) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, "unknown"},
      {"cancelled context", Error::Of(runtime::kCanceled).Wrap("handshake"), "cancellation"},
      {"deadline", Error::Of(runtime::kDeadlineExceeded), "timeout"},
      {"network timeout", Error::Of(kNetTimeout).Wrap("handshake"), "timeout"},
      {"invalid address beats its code", Error::Of(kInvalidPeerAddress), "invalid_address"},
      {"version", Error::Of(kProtocolVersion), "protocol_mismatch"},
      {"wrapped end of stream", Error::Of(wire::kEOF).Wrap("handshake"), "remote_close"},
      {"bad pair proof", rpc::RpcError("bad_pair_proof"), "identity_mismatch"},
      {"replay", rpc::RpcError("replay"), "identity_mismatch"},
      {"binding mismatch", rpc::RpcError("binding_mismatch"), "identity_mismatch"},
      {"rpc timeout", rpc::RpcError("timeout"), "timeout"},
      {"rpc cancelled", rpc::RpcError("cancelled"), "cancellation"},
      {"rpc unavailable", rpc::RpcError("unavailable").Wrap("dial"), "unavailable"},
      {"bad credentials", rpc::RpcError("bad_credentials"), "unusable_credentials"},
      {"permission denied", rpc::RpcError("permission_denied"), "permission_rejection"},
      {"rpc protocol mismatch", rpc::RpcError("protocol_mismatch"), "protocol_mismatch"},
      {"other rpc code", rpc::RpcError("conflict"), "unknown"},
      {"closed connection", Error::Of(kNetClosed), "io_failure"},
      {"reset", Error::Of(kNetError).Wrap("read"), "io_failure"},
      {"unexpected end of stream", Error::Of(wire::kUnexpectedEOF), "io_failure"},
      {"closed pipe", Error::Of(rpc::kClosedPipe), "io_failure"},
      {"anything else", Error::New("something odd"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reason(c.err), c.want) << c.name;
}

TEST(AttemptRecord, ResultFollowsTheErrorUnlessGiven) {
  using std::chrono::milliseconds;
  auto ok = AttemptRecord(3, "dial", "outgoing", milliseconds(12), std::nullopt);
  EXPECT_EQ(ok.Result, "succeeded");
  EXPECT_EQ(ok.Reason, "unknown");
  EXPECT_EQ(ok.Kind, "connection");
  EXPECT_EQ(ok.Duration, milliseconds(12));
  EXPECT_TRUE(syncdiag::Valid(ok));
  EXPECT_EQ(AttemptRecord(3, "dial", "outgoing", {}, Error::Of(runtime::kCanceled)).Result, "cancelled");
  auto failed = AttemptRecord(3, "dial", "outgoing", {}, Error::Of(kNetTimeout));
  EXPECT_EQ(failed.Result, "failed");
  EXPECT_EQ(failed.Reason, "timeout");
  auto pending = AttemptRecord(3, "identity_handshake", "incoming", {}, std::nullopt, "pending");
  EXPECT_EQ(pending.Result, "pending");
  EXPECT_TRUE(syncdiag::Valid(pending));
  EXPECT_TRUE(syncdiag::ValidConnectionLog(pending));
}

TEST(EndRecord, FirstReasonWins) {
  EndRecord end;
  const auto t0 = runtime::FromUnixMs(1000), t1 = runtime::FromUnixMs(2000);
  EXPECT_TRUE(end.Close("io_failure", 4, t0));
  EXPECT_FALSE(end.Close("timeout", 5, t1));
  auto v = end.Get();
  EXPECT_TRUE(v.closed);
  EXPECT_EQ(v.reason, "io_failure");
  EXPECT_EQ(v.epoch, 4u);
  EXPECT_EQ(v.ended, t0);
}

}  // namespace
}  // namespace kivo::session
