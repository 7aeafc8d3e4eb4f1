// Two paired kivod, B killed while A keeps sending it texts: the texts A
// sends while B is away, even once A knows it is gone, take each other's
// place in B's queue, and the newest reaches B once it is back, whether B
// returns before the wait for a new session ends or after it; on one
// network and with each service on a network of its own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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

// B ended by `sig` for `outage` while A keeps sending it texts, and A
// still sending until B is back and connected. Killed, B vanishes and A
// may hold its session as live for a while; stopped, B says goodbye and A
// knows at once that it is gone. Every text of the outage is
// queued for B (none finds "no target" although A knows B is gone); each
// ends replaced by a newer one, sent, or failed only because B was not
// back within a send's wait; and the newest reaches B. Nothing here
// depends on how long B takes to come back, so a loaded machine cannot
// change the outcome.
void EndAndBringBack(PeerPair& pair, int sig, std::chrono::milliseconds outage) {
  using ::testing::Test;
  std::vector<Sent> sent;
  // A user's pace: a copy every 100 ms.
  auto next = std::chrono::steady_clock::now();
  auto send = [&] {
    std::this_thread::sleep_until(next);
    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    const std::string n = std::to_string(sent.size());
    Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("away-" + n, "text " + n));
    ASSERT_EQ(sub.status, 200) << sub.raw;
    ASSERT_EQ(sub.body.value("sync_disposition", ""), "queued") << "text " << n << ": " << sub.raw;
    sent.push_back({"text " + n, sub.body.value("operation_id", "")});
  };
  // Killed while texts are still being sent.
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(send());
  const size_t before = sent.size();
  pair.b->Signal(sig);
  ASSERT_TRUE(pair.b->Wait().has_value());
  const auto ended = std::chrono::steady_clock::now();
  Reply status;
  if (sig == SIGTERM) {
    // The texts after A has seen B go are the ones that once found no
    // target at all.
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (!PeerPair::Connected(pair.sa, pair.idb, &status) || Test::HasFatalFailure()) return true;
          send();
          return false;
        },
        std::chrono::seconds(30)))
        << status.raw;
  }
  do {
    ASSERT_NO_FATAL_FAILURE(send());
  } while (std::chrono::steady_clock::now() - ended < outage);
  pair.b = PeerPair::Launch(pair.home_b, pair.env_b, pair.launch_b);
  ASSERT_TRUE(testing::WaitForFile(pair.sb)) << pair.b->Stderr();
  ASSERT_TRUE(WaitUntil(
      [&] {
        send();
        return Test::HasFatalFailure() || PeerPair::Connected(pair.sa, pair.idb, &status);
      },
      std::chrono::seconds(60)))
      << status.raw << "\n" << pair.a->Stderr();
  ASSERT_FALSE(Test::HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(send());

  Reply op;
  const auto last = PeerPair::WaitForFinalTarget(pair.sa, sent.back().op, pair.idb, &op, std::chrono::seconds(60));
  EXPECT_EQ(last.value("state", ""), "sent") << op.raw << "\n" << pair.a->Stderr();
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    const auto t = PeerPair::WaitForFinalTarget(pair.sa, sent[i].op, pair.idb, &op, std::chrono::seconds(60));
    const std::string state = t.value("state", "");
    if (state == "failed") {
      // One under way as B went may be cut with it; a later one fails
      // only for the wait that ran out.
      EXPECT_EQ(t["error"].value("code", ""), "unavailable") << sent[i].text << ": " << op.raw;
      if (i >= before) {
        EXPECT_NE(op.raw.find("peer session did not reconnect"), std::string::npos) << sent[i].text << ": " << op.raw;
      }
    } else if (state == "discarded") {
      // A stopping B may turn away what reaches it as it goes.
      EXPECT_LT(i, before) << sent[i].text << ": " << op.raw;
    } else {
      EXPECT_TRUE(state == "superseded" || state == "sent") << sent[i].text << ": " << op.raw;
    }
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
}

struct Outage {
  int sig;
  std::chrono::milliseconds length;
};
std::string Name(const Outage& o) {
  return std::string(o.sig == SIGKILL ? "killed" : "stopped") + " for " + std::to_string(o.length.count()) + " ms";
}

// Back within the 5 s a send waits for a new session, and after it.
TEST(KivodPeerProcessTest, TextsSentWhileThePeerIsAwayLeaveTheNewestForItsReturn) {
  for (const Outage o : {Outage{SIGKILL, std::chrono::milliseconds(1500)}, Outage{SIGKILL, std::chrono::milliseconds(6000)},
                         Outage{SIGTERM, std::chrono::milliseconds(1500)}, Outage{SIGTERM, std::chrono::milliseconds(6000)}}) {
    SCOPED_TRACE(Name(o));
    PeerPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Start());
    ASSERT_NO_FATAL_FAILURE(EndAndBringBack(pair, o.sig, o.length));
    pair.Stop();
  }
}

// Each service on a network of its own, the two joined by a link as two
// machines are: the namespaces are named after this process, so tests run
// side by side do not meet, and removed at the end.
class KivodPeerTwoHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = std::to_string(::getpid());
    ns_a_ = "kivo-" + tag + "-a";
    ns_b_ = "kivo-" + tag + "-b";
    const std::string link = "kv" + tag;
    const std::string cmd = "ip netns add " + ns_a_ + " && ip netns add " + ns_b_ + " && ip link add " + link +
                            "a type veth peer name " + link + "b && ip link set " + link + "a netns " + ns_a_ +
                            " && ip link set " + link + "b netns " + ns_b_ + " && ip -n " + ns_a_ + " addr add 10.78.0.1/24 dev " +
                            link + "a && ip -n " + ns_b_ + " addr add 10.78.0.2/24 dev " + link + "b && ip -n " + ns_a_ +
                            " link set lo up && ip -n " + ns_b_ + " link set lo up && ip -n " + ns_a_ + " link set " + link +
                            "a up && ip -n " + ns_b_ + " link set " + link + "b up";
    made_ = true;
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "network namespaces joined by a link cannot be made here";
  }
  void TearDown() override {
    if (made_) (void)std::system(("ip netns del " + ns_a_ + " 2>/dev/null; ip netns del " + ns_b_ + " 2>/dev/null").c_str());
  }
  std::vector<std::string> In(const std::string& ns) { return {"/usr/sbin/ip", "netns", "exec", ns}; }
  std::string ns_a_, ns_b_;
  bool made_ = false;
};

TEST_F(KivodPeerTwoHostsTest, TextsSentWhileThePeerIsAwayLeaveTheNewestForItsReturn) {
  for (const Outage o : {Outage{SIGKILL, std::chrono::milliseconds(1500)}, Outage{SIGTERM, std::chrono::milliseconds(6000)}}) {
    SCOPED_TRACE(Name(o));
    PeerPair pair;
    pair.launch_a = In(ns_a_);
    pair.launch_b = In(ns_b_);
    ASSERT_NO_FATAL_FAILURE(pair.Start());
    ASSERT_NO_FATAL_FAILURE(EndAndBringBack(pair, o.sig, o.length));
    pair.Stop();
  }
}

}  // namespace
}  // namespace kivo::kivod
