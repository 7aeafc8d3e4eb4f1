// Two paired kivod, B killed while A keeps sending it texts: the texts A
// sends while B is away take each other's place in B's queue, and the
// newest reaches B once it is back, whether B returns before the wait for a
// new session ends or after it.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::kivod {
namespace {

using base::testing::WaitUntil;
using testing::Call;
using testing::Kivod;
using testing::PeerPair;
using testing::Reply;

// The text of `sock`'s history item `id`.
std::string ItemText(const std::string& sock, const std::string& id) {
  const std::string raw = Call(sock, "GET", "/v1/history/" + id + "/content?part=0").raw;
  const auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? raw : raw.substr(at + 4);
}

struct Sent {
  std::string text, op;
};

TEST(KivodPeerProcessTest, TextsSentWhileThePeerIsKilledLeaveTheNewestForItsReturn) {
  // Back within the 5 s a send waits for a new session, and after it.
  for (const auto outage : {std::chrono::milliseconds(1500), std::chrono::milliseconds(6000)}) {
    SCOPED_TRACE(outage.count());
    PeerPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Start());
    std::vector<Sent> sent;
    auto send = [&] {
      const std::string n = std::to_string(sent.size());
      Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("away-" + n, "text " + n));
      ASSERT_EQ(sub.status, 200) << sub.raw;
      ASSERT_EQ(sub.body.value("sync_disposition", ""), "queued") << sub.raw;
      sent.push_back({"text " + n, sub.body.value("operation_id", "")});
    };
    // Killed while texts are still being sent.
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(send());
    pair.b->Signal(SIGKILL);
    ASSERT_TRUE(pair.b->Wait().has_value());
    const size_t before = sent.size();
    const auto killed = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - killed < outage) ASSERT_NO_FATAL_FAILURE(send());
    ASSERT_GE(sent.size(), before + 3);
    pair.b = std::make_unique<Kivod>(pair.home_b, std::vector<std::string>{}, pair.env_b);
    ASSERT_TRUE(testing::WaitForFile(pair.sb)) << pair.b->Stderr();

    // The newest ends sent; those between it and the one that was under
    // way when B went were each replaced by the next.
    Reply op;
    const auto last = PeerPair::WaitForFinalTarget(pair.sa, sent.back().op, pair.idb, &op, std::chrono::seconds(60));
    EXPECT_EQ(last.value("state", ""), "sent") << op.raw << "\n" << pair.a->Stderr();
    for (size_t i = before + 1; i + 1 < sent.size(); ++i) {
      const auto t = PeerPair::WaitForFinalTarget(pair.sa, sent[i].op, pair.idb, &op);
      EXPECT_EQ(t.value("state", ""), "superseded") << sent[i].text << ": " << op.raw;
    }
    nlohmann::json on_b;
    EXPECT_TRUE(WaitUntil(
        [&] {
          on_b = PeerPair::WaitForItems(pair.sb, 1);
          for (const auto& it : on_b)
            if (ItemText(pair.sb, it.value("id", "")) == sent.back().text) return true;
          return false;
        },
        std::chrono::seconds(30)))
        << on_b.dump() << "\n" << pair.b->Stderr();
    pair.Stop();
  }
}

}  // namespace
}  // namespace kivo::kivod
