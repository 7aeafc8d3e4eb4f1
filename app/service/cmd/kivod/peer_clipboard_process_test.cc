// Two paired kivod, each on its own private X server with its clipboard
// enabled: a copy on one device is in the other's history and on its
// clipboard, and the copying device keeps it once.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/displaytest/x11_testutil_test.h"

namespace kivo::kivod {
namespace {

using base::testing::WaitUntil;
using displaytest::RunTool;
using displaytest::XclipOwner;
using displaytest::Xvfb;
using testing::Call;
using testing::PeerPair;
using testing::Reply;

// xclip's view of the clipboard on `display`.
std::string ClipboardOn(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  return RunTool({"xclip", "-selection", "clipboard", "-o"}).value_or("");
}

// Starts `pair` with A on `xa` and B on `xb`, each with its clipboard on.
void StartOnDisplays(PeerPair& pair, const Xvfb& xa, const Xvfb& xb) {
  pair.env_a = {{"DISPLAY", xa.display()}};
  pair.env_b = {{"DISPLAY", xb.display()}};
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  for (const std::string& sock : {pair.sa, pair.sb}) {
    auto on = Call(sock, "POST", "/v1/desktop/clipboard/enable");
    ASSERT_EQ(on.status, 200) << on.raw;
  }
}

TEST(KivodPeerClipboardProcess, ACopyOnOneDeviceIsOnTheOthersClipboard) {
  if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  Xvfb xa;
  if (!xa.ok()) GTEST_SKIP() << xa.reason();
  Xvfb xb;
  if (!xb.ok()) GTEST_SKIP() << xb.reason();
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(StartOnDisplays(pair, xa, xb));
  const std::string text = "copied under X on a";
  ::setenv("DISPLAY", xa.display().c_str(), 1);
  auto owner = std::make_unique<XclipOwner>(text);
  auto items = PeerPair::WaitForItems(pair.sb, 1);
  ASSERT_EQ(items.size(), 1u) << pair.b->Stderr();
  EXPECT_EQ(items[0].value("origin", ""), "remote_device") << items[0].dump();
  // B applies what arrived to its own clipboard.
  std::string seen;
  EXPECT_TRUE(WaitUntil([&] { return (seen = ClipboardOn(xb.display())) == text; }, std::chrono::seconds(15)))
      << seen << "\n" << pair.b->Stderr();
  // A keeps its copy once: B's apply is not sent back as a new copy.
  auto a_items = PeerPair::WaitForItems(pair.sa, 1);
  ASSERT_EQ(a_items.size(), 1u);
  EXPECT_FALSE(WaitUntil([&] { return PeerPair::WaitForItems(pair.sa, 2, std::chrono::milliseconds(100)).size() > 1; },
                         std::chrono::seconds(2)));
  EXPECT_EQ(PeerPair::WaitForItems(pair.sb, 1).size(), 1u);
  owner.reset();
  pair.Stop();
}

// The state of the one sync target of `sock`'s history item `index`
// (newest first), or "" when there is none yet.
std::string TargetState(const std::string& sock, size_t index, size_t items) {
  auto page = PeerPair::WaitForItems(sock, items, std::chrono::milliseconds(100));
  if (page.size() <= index) return "";
  const auto& targets = page[index]["sync_targets"];
  return targets.is_array() && targets.size() == 1 ? targets[0].value("state", "") : "";
}

// A copy on A goes to B on its own; while that send waits on a peer that
// does not answer, an explicit send to the same peer takes its place: the
// automatic send ends "superseded" and the explicit one arrives once the
// peer runs again.
TEST(KivodPeerClipboardProcess, AnExplicitSendSupersedesARunningAutomaticOne) {
  if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  Xvfb xa;
  if (!xa.ok()) GTEST_SKIP() << xa.reason();
  PeerPair pair;
  pair.env_a = {{"DISPLAY", xa.display()}};
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  auto on = Call(pair.sa, "POST", "/v1/desktop/clipboard/enable");
  ASSERT_EQ(on.status, 200) << on.raw;
  // Frozen while the session has just carried traffic, so the automatic
  // send is written at once and then waits for B's receipt.
  pair.b->Signal(SIGSTOP);
  ::setenv("DISPLAY", xa.display().c_str(), 1);
  auto owner = std::make_unique<XclipOwner>("copied, sent on its own");
  // The history shows the target "queued" until the send ends.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string st = TargetState(pair.sa, 0, 1);
        return st == "queued" || st == "sending";
      },
      std::chrono::seconds(15)))
      << Call(pair.sa, "GET", "/v1/history").raw;
  auto sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("explicit", "sent on purpose"));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  // Newest first: the explicit item, then the copy.
  EXPECT_TRUE(WaitUntil([&] { return TargetState(pair.sa, 1, 2) == "superseded"; }, std::chrono::seconds(15)))
      << Call(pair.sa, "GET", "/v1/history").raw;
  pair.b->Signal(SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return TargetState(pair.sa, 0, 2) == "sent"; }, std::chrono::seconds(60)))
      << Call(pair.sa, "GET", "/v1/history").raw;
  owner.reset();
  pair.Stop();
}

// After a burst of texts and a file, a text received on B still reaches B's
// clipboard: entries B left unapplied do not hold up what arrives later.
TEST(KivodPeerClipboardProcess, ATextReceivedAfterAFileIsOnTheClipboard) {
  if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  Xvfb xa;
  if (!xa.ok()) GTEST_SKIP() << xa.reason();
  Xvfb xb;
  if (!xb.ok()) GTEST_SKIP() << xb.reason();
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(StartOnDisplays(pair, xa, xb));
  // Each send counts as arrived once A's target for B is "sent".
  auto sent = [&](const Reply& sub) {
    ASSERT_EQ(sub.status, 200) << sub.raw;
    Reply op;
    auto target = PeerPair::WaitForFinalTarget(pair.sa, sub.body.value("operation_id", ""), pair.idb, &op,
                                               std::chrono::seconds(60));
    ASSERT_EQ(target.value("state", ""), "sent") << op.raw << "\n" << pair.b->Stderr();
  };
  // A burst first, as a busy sender makes one: B may leave some of its
  // entries unapplied, and those must not hold up what comes later.
  Reply last;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    last = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("burst-" + n, "burst " + n));
    ASSERT_EQ(last.status, 200) << last.raw;
  }
  ASSERT_NO_FATAL_FAILURE(sent(last));
  fsutil::testing::TestDir src;
  fsutil::testing::WriteFile(src / "big.bin", std::string(size_t{100} << 20, 'f'));
  const nlohmann::json file = {{"request_id", "file"},
                               {"snapshot", {{"Files", nlohmann::json::array({{{"Path", src / "big.bin"}}})}}}};
  ASSERT_NO_FATAL_FAILURE(sent(Call(pair.sa, "POST", "/v1/submissions", file.dump())));
  const std::string text = "a text after the file";
  // Copied on A, as a user does: its automatic send reaches B's clipboard.
  ::setenv("DISPLAY", xa.display().c_str(), 1);
  auto owner = std::make_unique<XclipOwner>(text);
  std::string seen;
  EXPECT_TRUE(WaitUntil([&] { return (seen = ClipboardOn(xb.display())) == text; }, std::chrono::seconds(15)))
      << seen.substr(0, 200) << "\n" << Call(pair.sb, "GET", "/v1/received").raw.substr(0, 2000) << "\n"
      << pair.b->Stderr();
  owner.reset();
  pair.Stop();
}

}  // namespace
}  // namespace kivo::kivod
