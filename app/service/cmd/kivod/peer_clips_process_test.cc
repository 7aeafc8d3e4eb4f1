// Clips between two built kivod paired over the overlay on this machine:
// what each kind of content looks like on the receiver, the receiver's
// limits and policies as the sender sees them, and a peer that stops
// answering.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;
using testing::Call;
using testing::Exists;
using testing::PeerPair;
using testing::Reply;
using testing::kPng;

// The entry of `dir` named `name` (files keep the sender's name), or ""
// when there is none.
std::string Placed(const std::string& dir, const std::string& name) {
  std::string found;
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string() == name) {
      found = e.path();
      ++n;
    }
  }
  return n == 1 ? found : "";
}

nlohmann::json FilesSubmission(const std::string& request_id, const std::vector<std::string>& paths) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& p : paths) files.push_back({{"Path", p}});
  return {{"request_id", request_id}, {"snapshot", {{"Files", files}}}};
}

// Each kind of content sent from A arrives on B with its bytes, and A's
// target carries B's receipt.
TEST(KivodPeerClipsTest, FilesImagesAndDirectoriesArriveWithTheirContent) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  TestDir src;
  WriteFile(src / "notes.txt", "file body\n");
  WriteFile(src / "..\\evil", "not above the folder\n");
  std::filesystem::create_directories(src / "tree/sub");
  WriteFile(src / "tree/a.txt", "alpha");
  WriteFile(src / "tree/sub/b.txt", "beta");
  const std::string kivo_dir = pair.home_b / "Downloads/Kivo";
  struct Case {
    std::string what;
    nlohmann::json body;
    std::string kind;
    std::function<void(const nlohmann::json& item)> check;
  };
  const std::vector<Case> cases = {
      {"a file", FilesSubmission("file", {src / "notes.txt"}), "files",
       [&](const nlohmann::json&) { EXPECT_EQ(ReadFile(Placed(kivo_dir, "notes.txt")), "file body\n"); }},
      {"a file whose name climbs out", FilesSubmission("evil", {src / "..\\evil"}), "files",
       [&](const nlohmann::json&) {
         EXPECT_EQ(ReadFile(Placed(kivo_dir, "evil")), "not above the folder\n");
         EXPECT_FALSE(Exists(pair.home_b / "Downloads/evil"));
         EXPECT_FALSE(Exists(pair.home_b / "evil"));
       }},
      {"a PNG image", nlohmann::json::parse(testing::PartSubmission("png", "image/png", kPng)), "image",
       [&](const nlohmann::json& item) {
         Reply c = Call(pair.sb, "GET", "/v1/history/" + item.value("id", "") + "/content?part=0");
         EXPECT_EQ(c.status, 200) << c.raw;
         EXPECT_TRUE(c.raw.ends_with(kPng)) << c.raw.size();
       }},
      {"a directory", FilesSubmission("dir", {src / "tree"}), "directory",
       [&](const nlohmann::json&) {
         // The tree keeps its shape under its own receive folder.
         std::string root;
         for (const auto& e : std::filesystem::directory_iterator(kivo_dir)) {
           if (e.path().filename().string().starts_with("kivo-directory-")) root = e.path();
         }
         ASSERT_FALSE(root.empty());
         EXPECT_EQ(ReadFile(root + "/r0/tree/a.txt"), "alpha");
         EXPECT_EQ(ReadFile(root + "/r0/tree/sub/b.txt"), "beta");
       }},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply sub = Call(pair.sa, "POST", "/v1/submissions", c.body.dump());
    ASSERT_EQ(sub.status, 200) << sub.raw;
    Reply op;
    const auto target = PeerPair::WaitForFinalTarget(pair.sa, sub.body.value("operation_id", ""), pair.idb, &op);
    EXPECT_EQ(target.value("state", ""), "sent") << op.raw << "\n" << pair.b->Stderr();
    EXPECT_EQ(target.value("receipt_stage", ""), "remote_received") << op.raw;
    // The send's operation completes once its one target ended; the
    // submission's own record stays at its last stage, which says the
    // content went to an operation.
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] { return Call(pair.sa, "GET", "/v1/operations/" + sub.body.value("operation_id", "")).body.value(
                         "phase", "") == "completed"; },
        std::chrono::seconds(10)));
    EXPECT_EQ(Call(pair.sa, "GET", "/v1/submissions/" + c.body.value("request_id", "")).body.value("stage", ""),
              "sending");
    auto items = PeerPair::WaitForItems(pair.sb, ++n);
    ASSERT_EQ(items.size(), n) << Call(pair.sb, "GET", "/v1/operations").raw;
    EXPECT_EQ(items[0].value("kind", ""), c.kind) << items[0].dump();
    c.check(items[0]);
  }
  // Nothing was placed outside the download folder's own directory.
  for (const auto& e : std::filesystem::recursive_directory_iterator(pair.home_b / "Downloads")) {
    EXPECT_TRUE(e.path().string().starts_with(kivo_dir)) << e.path();
    EXPECT_EQ(e.path().filename().string().find(".."), std::string::npos) << e.path();
  }
  // What was placed is not kept a second time in the staging folder (each
  // file used to stay there until the next start). A receive's staging
  // directory goes with its content's last reference, which the receive
  // lets go after the commit that shows the item, so it is waited for.
  const std::string staging = pair.home_b / ".config/kivo/inbox/kivo-recv";
  std::vector<std::string> staged;
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        staged.clear();
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(staging, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
          if (it->is_regular_file(ec)) staged.push_back(it->path());
        }
        return staged.empty();
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(staged);
  pair.Stop();
}

// Sends `body` on `sock` and waits for its target on `peer` to end.
nlohmann::json SendAndWait(const std::string& sock, const std::string& body, const std::string& peer,
                           Reply* op) {
  Reply sub = Call(sock, "POST", "/v1/submissions", body);
  EXPECT_EQ(sub.status, 200) << sub.raw;
  EXPECT_TRUE(sub.body.contains("operation_id")) << sub.raw;
  return PeerPair::WaitForFinalTarget(sock, sub.body.value("operation_id", ""), peer, op);
}

// A file over the receiver's cross-network limit is refused by the
// receiver, the sender's target says why, and the session carries the
// next clip.
TEST(KivodPeerClipsTest, TheReceiversSizeLimitRefusesAndTheSessionStaysUsable) {
  PeerPair pair("", "[sync]\ncross_network_file_max_bytes = 1024\n");
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  TestDir src;
  WriteFile(src / "big.bin", std::string(4096, 'x'));
  Reply op;
  auto target = SendAndWait(pair.sa, FilesSubmission("big", {src / "big.bin"}).dump(), pair.idb, &op);
  EXPECT_EQ(target.value("state", ""), "discarded") << op.raw;
  EXPECT_EQ(target.value("receipt_stage", ""), "remote_discarded") << op.raw;
  EXPECT_EQ(target["error"].value("code", ""), "limit_exceeded") << op.raw;
  EXPECT_EQ(target["error"].value("message", ""), "receiver size limit exceeded") << op.raw;
  target = SendAndWait(pair.sa, testing::TextSubmission("after", "still here"), pair.idb, &op);
  EXPECT_EQ(target.value("state", ""), "sent") << op.raw;
  auto items = PeerPair::WaitForItems(pair.sb, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value("kind", ""), "text");
  pair.Stop();
}

// A binding that only sends text on the receiving side refuses incoming
// text, and the sender's target says why.
TEST(KivodPeerClipsTest, ABindingDirectionRefusalReachesTheSender) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  Reply status = Call(pair.sb, "GET", "/v1/status");
  const auto binding = status.body["peers"][0]["bindings"][0];
  nlohmann::json edit{{"revision", binding["revision"]},
                      {"policy", {{"text", "send_only"}, {"images", "bidirectional"}, {"files", "bidirectional"}}}};
  Reply patched = Call(pair.sb, "PATCH", "/v1/bindings/" + binding.value("id", ""), edit.dump());
  ASSERT_EQ(patched.status, 200) << patched.raw;
  Reply op;
  auto target = SendAndWait(pair.sa, testing::TextSubmission("t", "not wanted"), pair.idb, &op);
  EXPECT_EQ(target.value("state", ""), "discarded") << op.raw;
  EXPECT_EQ(target.value("receipt_stage", ""), "remote_discarded") << op.raw;
  EXPECT_EQ(target["error"].value("code", ""), "sync_disabled") << op.raw;
  EXPECT_TRUE(PeerPair::WaitForItems(pair.sb, 1, std::chrono::seconds(2)).empty());
  pair.Stop();
}

// A peer that stops answering (SIGSTOP) fails a send "unavailable" within
// a few seconds: the session has been silent long enough that the send
// checks it first, the check gets no answer, and no other session turns
// up. Once the peer runs again, the next clip arrives.
TEST(KivodPeerClipsTest, AFrozenPeerFailsUnavailableAndRecovers) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  pair.b->Signal(SIGSTOP);
  // The real session's own quiet time (5 s without traffic) must pass
  // before a send checks it; nothing here can stand in for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  const auto t0 = std::chrono::steady_clock::now();
  Reply op;
  Reply frozen = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("frozen", "to nobody"));
  ASSERT_EQ(frozen.status, 200) << frozen.raw;
  if (frozen.body.value("sync_disposition", "") == "no_targets") {
    // On a slow machine the service can give up on the silent session
    // before the send comes, and the clip then has no target: the same
    // verdict, reached earlier.
  } else {
    ASSERT_TRUE(frozen.body.contains("operation_id")) << frozen.raw;
    auto target = PeerPair::WaitForFinalTarget(pair.sa, frozen.body.value("operation_id", ""), pair.idb, &op);
    ASSERT_FALSE(target.is_null()) << op.raw << "\nA: " << pair.a->Stderr() << "\nB: " << pair.b->Stderr();
    EXPECT_EQ(target.value("state", ""), "failed") << op.raw;
    EXPECT_EQ(target["error"].value("code", ""), "unavailable") << op.raw;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The service's own waits make 6 s: the check's ping gets 1 s, then
  // another session is awaited 5 s. A check given the full probe time (4 s)
  // would take 9 s; the 2 s above 6 are for the submission and this poll.
  EXPECT_LE(took, std::chrono::milliseconds(8000)) << op.raw;
  pair.b->Signal(SIGCONT);
  // After the thaw the pair settles on a new session and may pass a moment
  // with none connected (the broken one dropped, its successors raced)
  // even after both sides have answered "connected": a send then rightly
  // answers "no_targets". Only that answer is tried again, as a new clip.
  Reply status, sub;
  int tries = 0;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        if (!PeerPair::Connected(pair.sa, pair.idb, &status) || !PeerPair::Connected(pair.sb, pair.ida, &status)) {
          return false;
        }
        const std::string n = std::to_string(++tries);
        sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("thawed-" + n, "arrives " + n));
        return sub.status != 200 || sub.body.value("sync_disposition", "") != "no_targets";
      },
      std::chrono::seconds(60)))
      << status.raw << sub.raw << "\n--- a:\n" << pair.a->Stderr() << "\n--- b:\n" << pair.b->Stderr();
  ASSERT_TRUE(sub.status == 200 && sub.body.contains("operation_id")) << sub.raw;
  auto target = PeerPair::WaitForFinalTarget(pair.sa, sub.body.value("operation_id", ""), pair.idb, &op);
  ASSERT_FALSE(target.is_null()) << op.raw;
  EXPECT_EQ(target.value("state", ""), "sent") << op.raw;
  auto items = PeerPair::WaitForItems(pair.sb, 1);
  ASSERT_EQ(items.size(), 1u) << pair.b->Stderr();
  pair.Stop();
}

}  // namespace
}  // namespace kivo::kivod
