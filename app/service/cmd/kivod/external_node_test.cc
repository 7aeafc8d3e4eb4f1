// The external API joined to a real host node: content that arrives from
// another device reaches a client of the external event stream, and the
// node's configuration state warns when the API listens on every interface.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/external_api.h"
#include "app/service/cmd/kivod/external_backend.h"
#include "app/service/cmd/kivod/external_testutil_test.h"
#include "app/service/internal/exttoken/token_file.h"
#include "app/service/internal/host/node.h"
#include "engine/events.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/encode.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::FreePort;
const runtime::Context kBg = runtime::Context::Background();

// A road whose received entries the test sets (under the engine's main
// mutex, through WithRoad).
class ArrivalRoad final : public engine::RoadSlot {
 public:
  std::vector<engine::Operation> OperationsLocked(int64_t, runtime::Duration) override { return {}; }
  std::vector<engine::ReceivedContent> ReceivedLocked(int64_t) override { return received; }
  std::optional<engine::ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  bool KillApplyTicketLocked(bool) override { return false; }
  void ReportKilledApply(const runtime::Context&) override {}
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}
  std::vector<engine::ReceivedContent> received;
};

engine::ReceivedContent Arrival(std::string id, std::vector<engine::PartDescriptor> parts) {
  engine::ReceivedContent r;
  r.receipt_id = std::move(id);
  r.peer_id = "peer-1";
  r.content.parts = std::move(parts);
  return r;
}

struct NodeWithExternal {
  explicit NodeWithExternal(const std::string& host) {
    auto m = localconfig::Manager::Open(dir / "config.toml");
    if (!m) std::abort();
    cfg = std::move(*m);
    ExternalAPIRunner::Options eo;
    eo.dir = dir.path();
    eo.warn = [this](std::string_view w) { warnings.emplace_back(w); };
    runner = std::make_shared<ExternalAPIRunner>(eo);

    host::Options o;
    o.dir = dir.path();
    o.settings = cfg.get();
    o.custom_net = true;
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
    o.service_info = [in] { return in; };
    auto r = std::make_unique<ArrivalRoad>();
    road = r.get();
    o.engine_seams.slots.road = std::move(r);
    o.neighbours.external = runner;
    auto n = host::Node::Open(kBg, std::move(o));
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return;
    }
    node = std::move(*n);
    EXPECT_TRUE(node->Start(kBg));
    // The order of the service program: attach once the node runs, then
    // configure.
    runner->Attach(NewNodeExternalBackend(*node), kBg);
    port = FreePort();
    localconfig::ExternalAPI s;
    s.enabled = true;
    s.listen = host + ":" + std::to_string(port);
    s.allow_read = true;
    s.allow_write = true;
    auto st = runner->Configure(s);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    auto t = exttoken::Read(dir.path());
    if (t) token = *t;
  }
  ~NodeWithExternal() {
    if (node) (void)node->Close(kBg);
  }

  // Sets the received entries and tells the pump, until the pump has
  // handed the newest one on (the local hub hears of it after the external
  // stream). The pump subscribes on a task of its own, so the first notice
  // may come before it listens.
  void Arrive(std::vector<engine::ReceivedContent> entries) {
    auto [q, cancel] = node->ServiceApi().Subscribe();
    node->Engine().WithRoad([&](const engine::RoadView&) { road->received = entries; });
    bool seen = false;
    for (int i = 0; i < 100 && !seen; i++) {
      node->Engine().WithRoad([](const engine::RoadView& v) { v.publish({engine::kEventReceived}); });
      auto [wait, stop] = runtime::Context::WithTimeout(kBg, std::chrono::milliseconds(100));
      while (auto ev = q->Pop(wait)) {
        if (ev->kind == "received") seen = true;
      }
      stop();
    }
    cancel();
    EXPECT_TRUE(seen) << "the pump never reported the arrival";
  }

  TestDir dir;
  std::unique_ptr<localconfig::Manager> cfg;
  std::vector<std::string> warnings;
  std::shared_ptr<ExternalAPIRunner> runner;
  ArrivalRoad* road = nullptr;
  std::unique_ptr<host::Node> node;
  int port = 0;
  std::string token;
};

// The "clipboard.changed" events of a stream text, as JSON, in order.
std::vector<nlohmann::json> ChangeEvents(const std::string& text) {
  std::vector<nlohmann::json> out;
  const std::string mark = "event: clipboard.changed\ndata: ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t start = at + mark.size();
    out.push_back(nlohmann::json::parse(text.substr(start, text.find('\n', start) - start)));
  }
  return out;
}

TEST(ExternalNode, AnArrivalReachesTheExternalEventStream) {
  NodeWithExternal f("127.0.0.1");
  ASSERT_TRUE(f.node);
  ASSERT_FALSE(f.token.empty());
  int fd = testing::DialLoopback(f.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendText(fd, "GET /ext/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
                                        "\r\nAuthorization: Bearer " + f.token + "\r\n\r\n"));
  std::string got;
  testing::ReadUntil(fd, got, [](const std::string& s) { return s.find("event: ready") != std::string::npos; });
  ASSERT_NE(got.find("event: ready"), std::string::npos) << got;

  f.Arrive({Arrival("r-1", {{"representation", "text/plain", "", 5}, {"representation", "image/png", "", 9}})});
  testing::ReadUntil(fd, got, [](const std::string& s) { return ChangeEvents(s).size() >= 1; });
  auto events = ChangeEvents(got);
  ASSERT_EQ(events.size(), 1u) << got;
  EXPECT_EQ(events[0]["source"], "received");
  EXPECT_EQ(events[0]["ref"], "r-1");
  EXPECT_EQ(events[0]["origin"], "remote");
  EXPECT_EQ(events[0]["kind"], "image");
  EXPECT_EQ(events[0]["formats"], nlohmann::json::array({"text/plain", "image/png"}));
  EXPECT_EQ(events[0]["part_count"], 2);
  EXPECT_FALSE(events[0].contains("client_write_id"));

  // The entry already told is not told again; only the new one follows,
  // with the next number.
  f.Arrive({Arrival("r-1", {{"representation", "text/plain", "", 5}}), Arrival("r-2", {{"file", "", "", 3}})});
  testing::ReadUntil(fd, got, [](const std::string& s) { return ChangeEvents(s).size() >= 2; });
  events = ChangeEvents(got);
  ASSERT_EQ(events.size(), 2u) << got;
  EXPECT_EQ(events[1]["ref"], "r-2");
  EXPECT_EQ(events[1]["kind"], "files");
  EXPECT_EQ(events[1]["seq"].get<uint64_t>(), events[0]["seq"].get<uint64_t>() + 1);
  ::close(fd);
}

TEST(ExternalNode, TheConfigurationStateWarnsWhileEveryInterfaceListens) {
  struct Case {
    std::string host;
    bool warns;
  } cases[] = {{"127.0.0.1", false}, {"0.0.0.0", true}};
  for (const auto& c : cases) {
    NodeWithExternal f(c.host);
    ASSERT_TRUE(f.node);
    auto state = f.node->ConfigState(kBg).value();
    ASSERT_TRUE(state.config.external_api.listening) << c.host;
    nlohmann::json j = localconfig::ToJson(state.config)["external_api"];
    if (!c.warns) {
      EXPECT_EQ(state.config.external_api.listen_warning, "") << c.host;
      EXPECT_FALSE(j.contains("listen_warning")) << j.dump();
      EXPECT_TRUE(f.warnings.empty());
      continue;
    }
    EXPECT_NE(state.config.external_api.listen_warning.find("unencrypted"), std::string::npos);
    EXPECT_EQ(j.value("listen_warning", ""), state.config.external_api.listen_warning) << j.dump();
    // The same words were logged at start, and a client reads them back.
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_EQ(f.warnings[0], state.config.external_api.listen_warning);
    auto back = localconfig::ConfigFromJson(localconfig::ToJson(state.config));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->external_api.listen_warning, state.config.external_api.listen_warning);

    // Stopped, the warning goes with it.
    localconfig::ExternalAPI off;
    ASSERT_TRUE(f.runner->Configure(off));
    EXPECT_EQ(f.node->ConfigState(kBg)->config.external_api.listen_warning, "");
  }
}

}  // namespace
}  // namespace kivo::kivod
