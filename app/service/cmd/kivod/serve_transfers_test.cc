// A temporary transfer between two built kivod on their own profiles,
// with the code service on loopback and the overlay on this machine's own
// addresses: `kivo send` on one serves a code, `kivo recv <code>` on the
// other receives the content without pairing, and the code is then used up;
// a file sent by its link lands in the receiver's Downloads/Kivo.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/rendezvous/fake_service_test.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::WaitForFile;

TEST(KivodTransferProcessTest, SendByCodeAndReceiveOnAnotherService) {
  rendezvous::testing::FakeRendezvous rv(runtime::SystemClock());
  const std::map<std::string, std::string> env = {{"KIVO_RENDEZVOUS_URL", rv.URL()}};
  TestDir home_a, home_b;
  for (const auto* home : {&home_a, &home_b}) {
    Kivod init(*home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  std::filesystem::create_directories(home_b / "Downloads");
  Kivod a(home_a, {}, env), b(home_b, {}, env);
  ASSERT_TRUE(WaitForFile(home_a / ".config/kivo/kivo.sock")) << a.Stderr();
  ASSERT_TRUE(WaitForFile(home_b / ".config/kivo/kivo.sock")) << b.Stderr();

  Kivod send(home_a, {"send", "--json", "hello over a code"}, env, false, KIVO_CLI_PATH);
  nlohmann::json offer;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        const std::string out = send.Stdout();
        const size_t nl = out.find('\n');
        if (nl == std::string::npos) return false;
        offer = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
        return true;
      },
      std::chrono::seconds(60)))
      << send.Stderr();
  ASSERT_TRUE(offer.is_object()) << send.Stdout();
  EXPECT_EQ(offer.value("state", ""), "waiting");
  const std::string code = offer.value("code", "");
  ASSERT_EQ(code.size(), 7u) << offer.dump();

  {
    Kivod recv(home_b, {"recv", code.substr(0, 3) + " " + code.substr(4)}, env, false, KIVO_CLI_PATH);
    ASSERT_EQ(recv.Wait(), 0) << recv.Stderr() << recv.Stdout();
    EXPECT_EQ(recv.Stdout(), "hello over a code\n") << recv.Stderr();
  }
  ASSERT_EQ(send.Wait(), 0) << send.Stderr() << send.Stdout();
  EXPECT_NE(send.Stdout().find(R"("state":"delivered")"), std::string::npos) << send.Stdout();
  EXPECT_EQ(rv.Consumed(), std::vector<std::string>{code});
  {
    // The receiving service keeps what arrived as a received entry.
    Kivod list(home_b, {"recv", "list", "--json"}, env, false, KIVO_CLI_PATH);
    ASSERT_EQ(list.Wait(), 0) << list.Stderr();
    auto entries = nlohmann::json::parse(list.Stdout(), nullptr, false);
    ASSERT_TRUE(entries.is_array() && entries.size() == 1) << list.Stdout();
    EXPECT_EQ(entries[0].value("channel_id", ""), "transfer");
    EXPECT_EQ(entries[0]["content"].value("total_size", 0), 17);
  }
  {
    // A used code is refused in the service's words.
    Kivod again(home_b, {"recv", code}, env, false, KIVO_CLI_PATH);
    EXPECT_NE(again.Wait(), 0);
    EXPECT_NE(again.Stderr().find("this code has expired or was already used"), std::string::npos) << again.Stderr();
  }
  {
    // A file by its link lands in the receiving user's Downloads/Kivo.
    fsutil::testing::WriteFile(home_a / "report.txt", "quarterly");
    Kivod file_send(home_a, {"send", "--json", "--file", home_a / "report.txt"}, env, false, KIVO_CLI_PATH);
    nlohmann::json started;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          const std::string out = file_send.Stdout();
          if (out.find('\n') == std::string::npos) return false;
          started = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
          return true;
        },
        std::chrono::seconds(60)))
        << file_send.Stderr();
    ASSERT_TRUE(started.is_object());
    Kivod recv(home_b, {"recv", started.value("link", "")}, env, false, KIVO_CLI_PATH);
    ASSERT_EQ(recv.Wait(), 0) << recv.Stderr();
    ASSERT_EQ(file_send.Wait(), 0) << file_send.Stderr();
    std::vector<std::string> placed;
    for (const auto& e : std::filesystem::directory_iterator(home_b / "Downloads/Kivo")) placed.push_back(e.path());
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(std::filesystem::path(placed[0]).filename(), "report.txt") << placed[0];
    EXPECT_EQ(fsutil::testing::ReadFile(placed[0]), "quarterly");
  }
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
