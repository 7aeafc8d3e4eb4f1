// The service's adapter host joined to a real host node: a desktop adapter
// session that becomes ready under a new launch is one start of the desktop
// program, sent to analytics (here the HTTPS test collector).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/service_clipboard.h"
#include "app/service/internal/host/diagnostics.h"
#include "app/service/internal/host/node.h"
#include "app/service/internal/host/otlp_collector_testutil_test.h"
#include "engine/road_records.h"
#include "internal/clipboardintegration/adapter_wire.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using Json = nlohmann::json;
const runtime::Context kBg = runtime::Context::Background();

TEST(KivodAdapterHost, AReadySessionUnderANewLaunchIsSentAsTheDesktopsStart) {
  host::testing::OtlpCollector collector;
  TestDir dir;
  // Analytics is the only signal left enabled, so logs, metrics and traces add no exports of their
  // own to what the collector receives.
  fsutil::testing::WriteFile(dir / "config.toml", "[telemetry]\nenabled = true\nendpoint = \"" +
                                                      collector.endpoint() +
                                                      "/i\"\n[telemetry.logs]\nenabled = false\n"
                                                      "[telemetry.metrics]\nenabled = false\n"
                                                      "[telemetry.traces]\nenabled = false\n"
                                                      "[telemetry.analytics]\nenabled = true\n");
  auto m = localconfig::Manager::Open(dir / "config.toml");
  ASSERT_TRUE(m);
  host::Options o;
  o.dir = dir.path();
  o.settings = m->get();
  o.custom_net = true;
  servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
  o.service_info = [in] { return in; };
  o.observability.token = [] { return std::string("kva_project"); };
  // Holds the collector by reference, which works because the collector is declared before the
  // node and so outlives it. The client is given the collector's CA file so that it can verify the
  // test server's certificate.
  o.observability.export_client = [&] { return host::NewTelemetryClient(collector.ca_file()); };
  auto n = host::Node::Open(kBg, std::move(o));
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE((*n)->Start(kBg));
  // Takes a plain pointer to the node; being declared later, the adapter host is destroyed before
  // it.
  auto adapters = NewAdapterHost(n->get());
  ASSERT_NE(adapters, nullptr);
  // Two sessions of one launch (a restarted adapter) and one of another:
  // two starts.
  int epoch = 0;
  for (const char* launch : {"AbCdEfGh12345678", "AbCdEfGh12345678", "ZZZZEfGh12345678"}) {
    // Registering uses an empty session and returns the new session's id, which the calls below
    // must carry.
    auto s = adapters->AdapterCall(kBg, "", "register", Json{{"launch_id", launch}});
    ASSERT_TRUE(s) << s.error().Text();
    const std::string session = s->get<std::string>();
    // The counter runs across sessions, giving e-1, e-2 and e-3, so no observation id repeats.
    engine::Observation ob{"e-" + std::to_string(++epoch), 1, std::string(engine::kObserveBaseline), "", "",
                           false, false, ""};
    auto observed = adapters->AdapterCall(kBg, session, "observe", clipboardintegration::adapterwire::Encode(ob));
    ASSERT_TRUE(observed) << observed.error().Text();
    auto ready = adapters->AdapterCall(kBg, session, "ready", nullptr);
    ASSERT_TRUE(ready) << ready.error().Text();
    // Closed before the next round, since a second session cannot register while one is live.
    ASSERT_TRUE(adapters->AdapterCall(kBg, session, "close", nullptr));
  }
  // Closing comes before the count because the requests are read once, without waiting; events
  // must have been delivered by then.
  EXPECT_TRUE((*n)->Close(kBg));
  int desktop_starts = 0;
  for (const auto& req : collector.requests()) {
    if (req.path != "/batch/") continue;
    // With exceptions off, a body that is not JSON becomes a discarded value, which the is_object
    // test below skips.
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("batch")) continue;
    for (const auto& ev : body["batch"]) {
      // The product is compared too, so an app_started event of another product is not counted.
      if (ev.value("event", "") == "app_started" && ev["properties"].value("product", "") == "desktop") {
        ++desktop_starts;
      }
    }
  }
  // Three sessions but two distinct launch ids: a result of 3 would mean that starts are counted
  // per session.
  EXPECT_EQ(desktop_starts, 2);
}

}  // namespace
}  // namespace kivo::kivod
