// Temporary transfers: what a snapshot may send, the table of started
// transfers (their records, cancelling, forgetting), and how a source is
// received, over a recording network and over the least one.
#include "app/service/internal/host/transfers.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

const runtime::Context kBg = runtime::Context::Background();

struct Want {
  std::string message, reason;
  int64_t status;
};

void ExpectRefusal(const Error& e, const Want& w, const std::string& what) {
  auto r = api::AsRefusal(e);
  ASSERT_TRUE(r) << what << ": " << e.Text();
  EXPECT_EQ(r->message, w.message) << what;
  EXPECT_EQ(r->reason, w.reason) << what;
  EXPECT_EQ(r->status, w.status) << what;
}

class RecordingNetwork final : public TransferNetwork {
 public:
  Result<Offer> Serve(const runtime::Context&, const std::string& id, const std::vector<TransferItem>& items) override {
    served[id] = items;
    return Offer{"https://example.invalid/t#x", "123456", code_expires_ms};
  }
  void Stop(const std::string& id) override { stopped.push_back(id); }
  Result<std::string> ResolveCode(const runtime::Context&, const std::string& code) override {
    codes.push_back(code);
    return std::string("link-for-" + code);
  }
  Result<nlohmann::json> Pull(const runtime::Context&, const std::string& link) override {
    pulled.push_back(link);
    return nlohmann::json::array({{{"kind", "text"}}});
  }
  std::map<std::string, std::vector<TransferItem>> served;
  std::vector<std::string> stopped, codes, pulled;
  int64_t code_expires_ms = 0;
};

nlohmann::json Text(const std::string& s) {
  return {{"Format", "text/plain"},
          {"Data", encoding::Base64StdEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()))}};
}

TEST(Transfers, WhatASnapshotMaySend) {
  TestDir d;
  WriteFile(d / "notes.md", "# hi");
  WriteFile(d / "blob", "x");
  {
    std::ofstream big(d / "big", std::ios::binary);
    big.seekp(kTransferMaxBytes);
    big.put('x');  // one byte over 20 MiB, sparse
  }
  auto file = [&](const std::string& path) { return nlohmann::json{{"Name", path.substr(path.rfind('/') + 1)}, {"Path", path}}; };
  auto items = Transfers::Items({{"Parts", {Text("hello"), Text("")}}, {"Files", {file(d / "notes.md"), file(d / "blob")}}});
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].kind, "text");
  EXPECT_EQ((*items)[0].data, "hello");
  EXPECT_EQ((*items)[1].mime, "text/markdown");
  EXPECT_EQ((*items)[2].mime, "application/octet-stream");

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 51; ++i) many.push_back(Text("t" + std::to_string(i)));
  struct Case {
    const char* name;
    nlohmann::json snapshot;
    Want want;
  } cases[] = {
      {"nothing", nlohmann::json::object(), {"nothing to send", "invalid_argument", 400}},
      {"only an empty text", {{"Parts", {Text("")}}}, {"nothing to send", "invalid_argument", 400}},
      {"relative file", {{"Files", {{{"Name", "a"}, {"Path", "a"}}}}}, {"files must be absolute paths", "invalid_argument", 400}},
      {"missing file", {{"Files", {file(d / "gone")}}}, {"a file is missing or not a regular file", "invalid_argument", 400}},
      {"directory", {{"Files", {file(d.path())}}}, {"a file is missing or not a regular file", "invalid_argument", 400}},
      {"file over 20 MiB", {{"Files", {file(d / "big")}}}, {"the content is over the 20 MiB transfer limit", "limit_exceeded", 413}},
      {"51 items", {{"Parts", many}}, {"the content is over the transfer limit (20 MiB, 50 items)", "limit_exceeded", 413}},
      {"not a snapshot", {{"Parts", "x"}}, {"invalid transfer", "invalid_argument", 400}},
  };
  for (const auto& c : cases) {
    auto r = Transfers::Items(c.snapshot);
    ASSERT_FALSE(r) << c.name;
    ExpectRefusal(r.error(), c.want, c.name);
  }
}

TEST(Transfers, StartedTransfersAreReadCancelledAndForgotten) {
  auto net = std::make_shared<RecordingNetwork>();
  runtime::FakeClock clock;
  net->code_expires_ms = clock.NowMs() + 60'000;  // earlier than the 5 minutes
  Transfers t(net, clock);
  auto started = t.Start(kBg, {{"Parts", {Text("hello")}}});
  ASSERT_TRUE(started) << started.error().Text();
  const std::string id = (*started)["id"];
  EXPECT_EQ((*started)["state"], "waiting");
  EXPECT_EQ((*started)["code"], "123456");
  EXPECT_EQ((*started)["expires_at_ms"], net->code_expires_ms);
  EXPECT_EQ((*started)["items"], 1);
  EXPECT_EQ((*started)["bytes"], 5);
  ASSERT_EQ(net->served.count(id), 1u);

  auto got = t.Get(id);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["link"], "");
  EXPECT_EQ((*got)["code"], "");
  ASSERT_TRUE(t.Cancel(id));
  EXPECT_EQ(net->stopped, std::vector<std::string>{id});
  EXPECT_EQ((*t.Get(id))["state"], "cancelled");
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  const Want none{"no such transfer", "not_found", 404};
  ExpectRefusal(t.Get(id).error(), none, "forgotten");
  ExpectRefusal(t.Cancel("nope").error(), none, "unknown");
}

TEST(Transfers, ReceiveByCodeOrLink) {
  auto net = std::make_shared<RecordingNetwork>();
  runtime::FakeClock clock;
  Transfers t(net, clock);
  ASSERT_TRUE(t.Receive(kBg, "  654321\n"));
  EXPECT_EQ(net->codes, std::vector<std::string>{"654321"});
  ASSERT_TRUE(t.Receive(kBg, " https://example.invalid/t#abc "));
  EXPECT_EQ(net->pulled, (std::vector<std::string>{"link-for-654321", "https://example.invalid/t#abc"}));
  ExpectRefusal(t.Receive(kBg, "   ").error(), {"that link is not a valid transfer link", "invalid", 400}, "blank");
}

TEST(Transfers, TheLeastNetworkAnswersUnavailable) {
  runtime::FakeClock clock;
  Transfers t(NewLeastTransferNetwork(), clock);
  ExpectRefusal(t.Start(kBg, {{"Parts", {Text("hello")}}}).error(),
                {"cannot reach the relay network", "unavailable", 503}, "start");
  // The content is checked before the network is asked.
  ExpectRefusal(t.Start(kBg, nlohmann::json::object()).error(), {"nothing to send", "invalid_argument", 400}, "empty");
  ExpectRefusal(t.Receive(kBg, "123456").error(), {"the code service is unavailable", "unavailable", 503}, "code");
  ExpectRefusal(t.Receive(kBg, "https://example.invalid/t#a").error(),
                {"cannot reach the relay network", "unavailable", 503}, "link");
}

}  // namespace
}  // namespace kivo::host
