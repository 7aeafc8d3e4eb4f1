// LAN direct between two built kivod, paired over the overlay, inside a
// network namespace of the test's own with a veth pair of private
// addresses (lan0/lan1) as the LAN: a large file and a tree go directly
// into the receiver's download folder and reach its history once, and a
// receiver killed mid-pull and started again is offered the same transfer
// by the sender on its own, and takes up what it had verified, while a
// waiting `kivo send` follows that operation to its delivery. Skipped
// where namespaces or veth links cannot be made.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/own_network_testutil_test.h"
#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;
using testing::Call;
using testing::Kivod;
using testing::PeerPair;
using testing::Reply;

// Files above 1 KiB cannot cross networks from A, so explicit sends of
// them to a chosen device go LAN direct.
constexpr char kSenderConfig[] = "[sync]\ncross_network_file_max_bytes = \"1KiB\"\n";

// A file of `size` bytes whose every 4 KiB block differs.
void WritePattern(const std::string& path, int64_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(4096, '\0');
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(block.size())) {
    uint32_t x = seed * 2654435761u + static_cast<uint32_t>(off / 4096);
    for (auto& c : block) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(size - off, 4096)));
  }
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
}

// The entries of `dir` whose names start with `prefix`.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// The resume records under `home` ("lan-resume/<transfer>.json").
std::vector<nlohmann::json> ResumeStates(const std::string& home) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.parent_path().filename() == "lan-resume" && p.extension() == ".json") {
      auto j = nlohmann::json::parse(ReadFile(p), nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
  }
  return out;
}

nlohmann::json Send(const std::string& request_id, const std::string& device, const std::vector<std::string>& paths) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& p : paths) files.push_back({{"Path", p}});
  return {{"request_id", request_id}, {"device_ids", {device}}, {"snapshot", {{"Files", files}}}};
}

// The test runs on its own network namespace with a veth pair of
// private addresses as the LAN.
class LANDirectProcess : public testing::OwnNetworkTest {
 public:
  LANDirectProcess()
      : OwnNetworkTest("ip link add lan0 type veth peer name lan1 && ip addr add 10.99.0.1/24 dev lan0 && "
                       "ip addr add 10.99.0.2/24 dev lan1 && ip link set lo up && ip link set lan0 up && "
                       "ip link set lan1 up",
                       "veth links cannot be made here") {}

  // The final target of operation `op` on A for B.
  static nlohmann::json Target(PeerPair& pair, const std::string& op, std::chrono::seconds limit) {
    Reply r;
    auto t = PeerPair::WaitForFinalTarget(pair.sa, op, pair.idb, &r, limit);
    EXPECT_FALSE(t.is_null()) << r.raw << "\nB: " << pair.b->Stderr();
    return t.is_null() ? nlohmann::json::object() : t;
  }

  // What B's download folder holds once the transfers ended: no stage,
  // no resume record.
  static void ExpectNothingStaged(PeerPair& pair, const std::string& kivo) {
    EXPECT_TRUE(Named(kivo, ".kivo-lan-").empty());
    EXPECT_TRUE(ResumeStates(pair.home_b.path()).empty());
  }
};

TEST_F(LANDirectProcess, ALargeFileAndATreeGoStraightIntoTheReceiversFolder) {
  PeerPair pair(kSenderConfig, "");
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  TestDir src;
  const int64_t big = 9 * (int64_t{4} << 20) + 12345;  // chunks and a partial one
  WritePattern(src / "big.bin", big, 1);
  fs::create_directories(src / "tree/sub/deeper");
  WritePattern(src / "tree/a.bin", 5000, 2);
  WritePattern(src / "tree/sub/b.bin", (int64_t{4} << 20) + 1, 3);
  WriteFile(src / "tree/sub/deeper/c.txt", "small");
  const std::string kivo = pair.home_b / "Downloads/Kivo";
  // Something of the same name already there is never overwritten.
  fs::create_directories(kivo);
  WriteFile(kivo + "/big.bin", "older");

  struct Case {
    std::string what, request;
    std::vector<std::string> paths;
    std::string kind;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a large file", "big", {src / "big.bin"}, "files",
       [&] {
         EXPECT_EQ(ReadFile(kivo + "/big.bin"), "older");
         EXPECT_TRUE(SameBytes(kivo + "/big (1).bin", src / "big.bin")) << ::testing::PrintToString(Named(kivo, ""));
       }},
      {"a tree", "tree", {src / "tree"}, "directory_reference",
       [&] {
         EXPECT_TRUE(SameBytes(kivo + "/tree/a.bin", src / "tree/a.bin"));
         EXPECT_TRUE(SameBytes(kivo + "/tree/sub/b.bin", src / "tree/sub/b.bin"));
         EXPECT_EQ(ReadFile(kivo + "/tree/sub/deeper/c.txt"), "small");
       }},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply sub = Call(pair.sa, "POST", "/v1/submissions", Send(c.request, pair.idb, c.paths).dump());
    ASSERT_EQ(sub.status, 200) << sub.raw;
    auto target = Target(pair, sub.body.value("operation_id", ""), std::chrono::seconds(120));
    EXPECT_EQ(target.value("state", ""), "sent") << target.dump() << "\n" << pair.b->Stderr();
    auto items = PeerPair::WaitForItems(pair.sb, ++n);
    ASSERT_EQ(items.size(), n) << pair.b->Stderr();
    EXPECT_EQ(items[0].value("origin", ""), "remote_device") << items[0].dump();
    EXPECT_EQ(items[0].value("device_id", ""), pair.ida) << items[0].dump();
    if (!c.kind.empty()) {
      EXPECT_EQ(items[0].value("kind", ""), c.kind) << items[0].dump();
    }
    c.check();
    ExpectNothingStaged(pair, kivo);
  }
  // Each receive is recorded as one that came LAN direct.
  Reply audit = Call(pair.sb, "POST", "/v1/audit/export", R"({"format":"jsonl"})");
  ASSERT_EQ(audit.status, 200) << audit.raw;
  size_t routes = 0;
  for (size_t at = audit.raw.find("\"route\":\"lan_direct\""); at != std::string::npos;
       at = audit.raw.find("\"route\":\"lan_direct\"", at + 1)) {
    ++routes;
  }
  EXPECT_EQ(routes, 2u) << audit.raw;
  pair.Stop();
}

// The receiver is killed, or stopped as a restart or a shutdown stops it,
// and started again once the sender has noticed it gone (its target
// "queued"), or at once, while the sender may still hold the dead
// session. The send is made through the local API, or with `kivo send`,
// whose wait follows the same operation through the receiver's absence to
// its end and exits as that end says, without a re-send.
TEST_F(LANDirectProcess, AReceiverKilledMidPullIsResumedByTheSenderFromWhatItHadVerified) {
  struct Case {
    std::string what;
    bool cli, back_at_once;
    int signal;
  };
  for (const Case& c : {Case{"through the local API, killed, back once noticed", false, false, SIGKILL},
                        Case{"with kivo send, killed, back at once", true, true, SIGKILL},
                        Case{"with kivo send, stopped, back at once", true, true, SIGTERM}}) {
    SCOPED_TRACE(c.what);
    PeerPair pair(kSenderConfig, "");
    pair.init = true;  // as `kivo init` leaves them, so kivo runs on them
    ASSERT_NO_FATAL_FAILURE(pair.Start());
    TestDir src;
    const int64_t size = int64_t{320} << 20;
    WritePattern(src / "huge.bin", size, 7);
    const std::string kivo = pair.home_b / "Downloads/Kivo";

    const std::string request = c.cli ? "by-cli" : "by-api";
    std::unique_ptr<Kivod> cli;
    std::string op;
    if (c.cli) {
      cli = std::make_unique<Kivod>(pair.home_a,
                                    std::vector<std::string>{"send", "--to", pair.idb, "--request-id", request,
                                                             "--connect-timeout", "0", src / "huge.bin"},
                                    pair.env_a, false, KIVO_CLI_PATH);
      Reply polled;
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] {
            polled = Call(pair.sa, "GET", "/v1/submissions/" + request);
            op = polled.status == 200 ? polled.body.value("operation_id", "") : "";
            return !op.empty();
          },
          std::chrono::seconds(30)))
          << polled.raw << "\nkivo: " << cli->Stderr();
    } else {
      Reply sub = Call(pair.sa, "POST", "/v1/submissions", Send(request, pair.idb, {src / "huge.bin"}).dump());
      ASSERT_EQ(sub.status, 200) << sub.raw;
      op = sub.body.value("operation_id", "");
    }
    // Killed once a checkpoint verified part of the file.
    nlohmann::json state;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          for (const auto& s : ResumeStates(pair.home_b.path())) {
            if (s.value("verified_bytes", int64_t{0}) > 0) state = s;
          }
          return !state.is_null();
        },
        std::chrono::seconds(120)))
        << pair.b->Stderr();
    pair.b->Signal(c.signal);
    (void)pair.b->Wait();
    const int64_t verified = state.value("verified_bytes", int64_t{0});
    ASSERT_LT(verified, size) << state.dump();
    auto stages = Named(kivo, ".kivo-lan-");
    ASSERT_EQ(stages.size(), 1u);
    struct stat staged {};
    ASSERT_EQ(::stat((stages[0] + "/data/huge.bin").c_str(), &staged), 0);

    if (!c.back_at_once) {
      // A keeps the operation open: its target waits for B to come back.
      Reply seen;
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] {
            seen = Call(pair.sa, "GET", "/v1/operations/" + op);
            if (seen.status != 200 || seen.body.value("phase", "") == "completed") return false;
            for (const auto& t : seen.body["targets"]) {
              if (t.value("target_id", "") == pair.idb && t.value("state", "") == "queued") return true;
            }
            return false;
          },
          std::chrono::seconds(120)))
          << seen.raw;
    }
    if (cli) {
      EXPECT_TRUE(cli->Running()) << "kivo send stopped waiting: " << cli->Stderr();
    }

    // B again on the same profile: the same operation goes on by itself, in
    // the stage B kept (the file staged then is the one published now).
    pair.b = std::make_unique<Kivod>(pair.home_b, std::vector<std::string>{}, pair.env_b);
    ASSERT_TRUE(testing::WaitForFile(pair.sb));
    auto resumed = Target(pair, op, std::chrono::seconds(240));
    EXPECT_EQ(resumed.value("state", ""), "sent") << resumed.dump() << "\n" << pair.b->Stderr();
    auto items = PeerPair::WaitForItems(pair.sb, 1);
    ASSERT_EQ(items.size(), 1u);
    struct stat published {};
    ASSERT_EQ(::stat((kivo + "/huge.bin").c_str(), &published), 0);
    EXPECT_EQ(published.st_ino, staged.st_ino);
    EXPECT_EQ(published.st_size, size);
    EXPECT_TRUE(SameBytes(kivo + "/huge.bin", src / "huge.bin"));
    ExpectNothingStaged(pair, kivo);
    // Exactly once on each side: one item, one file; nothing was sent again.
    EXPECT_EQ(Call(pair.sb, "GET", "/v1/history").body["items"].size(), 1u);
    EXPECT_EQ(Call(pair.sa, "GET", "/v1/history").body["items"].size(), 1u);
    EXPECT_EQ(Named(kivo, "huge").size(), 1u);
    if (cli) {
      // The command ends with the delivery it waited through.
      EXPECT_EQ(cli->Wait(std::chrono::seconds(60)), 0) << cli->Stderr();
      EXPECT_TRUE(cli->Stdout().starts_with("request_id=" + request + " history_id=")) << cli->Stdout();
      EXPECT_TRUE(cli->Stdout().ends_with(" send=success\n")) << cli->Stdout();
      EXPECT_TRUE(cli->Stderr().ends_with(" -> sent, lan_direct, remote_received\n")) << cli->Stderr();
      EXPECT_EQ(cli->Stderr().find("keeps sending"), std::string::npos) << cli->Stderr();
    }
    pair.Stop();
  }
}

}  // namespace
}  // namespace kivo::kivod
