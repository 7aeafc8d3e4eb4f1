// A relay behind TLS of its own: a client reaches it, requests and event
// stream alike, only when it trusts the relay's certificate authority; the
// system's authorities, or another relay's, leave it unreachable.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/relayclient/events.h"
#include "internal/relayclient/relayclient_testutil_test.h"
#include "internal/relayclient/testrelay/tls_front.h"

namespace kivo::relayclient {
namespace {

// Runs the same register, list and subscribe calls once per authority file, and expects all three
// to succeed or all three to fail.
TEST(RelayTlsTrustTest, TheRelaysOwnAuthorityIsTrustedInsteadOfTheSystems) {
  fsutil::testing::TestDir dir;
  testrelay::Relay relay;
  testrelay::TlsFront front(relay.Port(), dir.path());
  testrelay::Relay other_relay;
  testrelay::TlsFront other(other_relay.Port(), dir.path());
  testrelay::Options o;
  // The client signs for the https origin, while the relay by default checks against its own http
  // one. Without this even the trusted case would be refused. It needs the front's port, so it
  // follows the front's construction.
  o.answer_as = front.Origin();
  relay.SetOptions(o);
  const identity::Identity owner = testutil::MakeIdentity(1);
  relaycrypto::IdentitySigner signer(owner);
  const std::string mailbox = *relaycrypto::DeriveMailboxID(front.Origin(), owner.Public());

  struct Case {
    const char* name;
    std::string ca_file;
    bool reached;
  };
  const Case cases[] = {
      {"its own authority", front.CAFile(), true},
      {"the system's authorities", "", false},
      {"another relay's authority", other.CAFile(), false},
      {"a file that does not exist", dir / "missing.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's requests, so the emptiness check at the end speaks for this case
    // alone.
    relay.ClearRequests();
    Config cfg;
    cfg.base_url = front.Origin();
    cfg.ca_file = c.ca_file;
    cfg.heartbeat_interval = std::chrono::milliseconds(200);
    auto client = Client::New(std::move(cfg));
    // Creation must succeed even for the missing file; the failure is expected from the calls that
    // follow.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    const auto ctx = runtime::Context::Background();
    auto reg = (*client)->RegisterSender(ctx, &signer, mailbox, relaycrypto::TokenHash("t"), 0);
    EXPECT_EQ(reg.has_value(), c.reached) << (reg ? "" : reg.error().Text());
    auto list = (*client)->ListTransfers(ctx, &signer, mailbox);
    EXPECT_EQ(list.has_value(), c.reached) << (list ? "" : list.error().Text());

    // The event stream goes through the same checks.
    auto [sctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    // `ended` covers a subscription that returns without becoming ready. Without it the helper
    // thread would wait its full 20 seconds in each unreachable case.
    std::atomic<bool> ready = false, ended = false;
    std::thread stop([&, cancel = cancel] {
      (void)base::testing::WaitUntil([&] { return ready.load() || ended.load(); }, std::chrono::seconds(20));
      cancel();
    });
    (void)SubscribeEventsWithReady(**client, sctx, &signer, mailbox, "", [&] { ready = true; },
                                   [](const SSEEvent&) -> Status { return {}; });
    // Set before the join, which would otherwise wait on the helper's timeout.
    ended = true;
    cancel();
    stop.join();
    EXPECT_EQ(ready.load(), c.reached);
    // Nothing reached the relay without the trust.
    if (!c.reached) {
      // An empty list shows that the calls failed before any HTTP request arrived, not through a
      // refusal by the relay.
      EXPECT_TRUE(relay.Requests().empty());
    }
  }
}

}  // namespace
}  // namespace kivo::relayclient
