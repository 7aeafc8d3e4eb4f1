// The notification service over a recording deliverer and a manual clock:
// settings, the cooldown, the bounded maps and click routes; and the
// watcher against a stand-in local API.
#include "app/desktop/internal/notifications/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/desktop/internal/i18n/i18n.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/localapi/testserver/test_server.h"
#include "internal/pairnotice/pairnotice.h"

namespace kivo::notifications {
namespace {

using namespace std::chrono_literals;

class Recorder : public Deliverer {
 public:
  base::Status Deliver(const runtime::Context&, const Message& m) override {
    base::MutexLock l(mu);
    shown.push_back(m);
    if (fail) return base::Fail(base::Error::New("server gone"));
    return base::Ok();
  }
  bool Supported() override { return supported; }
  std::vector<Message> Shown() {
    base::MutexLock l(mu);
    return shown;
  }
  base::Mutex mu;
  std::vector<Message> shown GUARDED_BY(mu);
  std::atomic<bool> supported{true}, fail{false};
};

class ServiceTest : public ::testing::Test {
 protected:
  Service& Make() {
    Service::Options o;
    o.deliverer = rec_;
    o.config = [this] { return desktop_; };
    o.on_navigate = [this](const std::string& r) { routes_.push_back(r); };
    o.on_error = [this](const base::Error& e) { errors_.push_back(e.Text()); };
    o.clock = &clock_;
    svc_ = std::make_unique<Service>(std::move(o));
    return *svc_;
  }
  runtime::Context Bg() { return runtime::Context::Background(); }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  localconfig::Desktop desktop_;
  runtime::FakeClock clock_;
  std::vector<std::string> routes_, errors_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ServiceTest, RepeatsWithinTheCooldownAreDropped) {
  Service& s = Make();
  Message m = BuildPendingMessage("en", "dev-1", "Laptop", "");
  EXPECT_EQ(s.Notify(Bg(), m), true);
  clock_.Advance(4999ms);
  EXPECT_EQ(s.Notify(Bg(), m), false);
  clock_.Advance(1ms);
  EXPECT_EQ(s.Notify(Bg(), m), true);
  // Another id, and a message without one, are never held back.
  EXPECT_EQ(s.Notify(Bg(), BuildPendingMessage("en", "dev-2", "Phone", "")), true);
  Message anonymous{.title = "t"};
  EXPECT_EQ(s.Notify(Bg(), anonymous), true);
  EXPECT_EQ(s.Notify(Bg(), anonymous), true);
  EXPECT_EQ(rec_->Shown().size(), 5u);
}

TEST_F(ServiceTest, AFailedDeliveryIsReportedAndStillStartsTheCooldown) {
  Service& s = Make();
  rec_->fail = true;
  Message m = BuildPendingMessage("en", "dev-1", "Laptop", "");
  auto r = s.Notify(Bg(), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors_, std::vector<std::string>{"server gone"});
  rec_->fail = false;
  EXPECT_EQ(s.Notify(Bg(), m), false);
}

TEST_F(ServiceTest, SettingsDecideWhatIsShown) {
  struct Case {
    std::optional<bool> enabled, pairing;
    bool pending, other;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true}, {false, std::nullopt, false, false},
      {std::nullopt, false, false, true},       {true, false, false, true},
      {false, true, false, false},
  };
  for (const Case& c : cases) {
    desktop_.notifications.enabled = c.enabled;
    desktop_.notifications.device_pairing = c.pairing;
    Service& s = Make();
    EXPECT_EQ(s.Allowed(kCategoryDevicePairing), c.pending);
    EXPECT_EQ(s.Allowed(""), c.other);
    EXPECT_EQ(s.Notify(Bg(), BuildPendingMessage("en", "d", "n", "")), c.pending);
  }
  // The test notification goes past the settings.
  desktop_.notifications.enabled = false;
  Service& s = Make();
  size_t before = rec_->Shown().size();
  ASSERT_TRUE(s.SendTest(Bg()));
  ASSERT_EQ(rec_->Shown().size(), before + 1);
  const Message t = rec_->Shown().back();
  EXPECT_EQ(t.id.size(), 5u + 26u);
  EXPECT_EQ(t.id.substr(0, 5), "test:");
  EXPECT_EQ(t.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 5), std::string::npos);
  EXPECT_EQ(t.route, "settings:notifications");
  EXPECT_EQ(t.group, "system-test");
  EXPECT_EQ(t.title, "通知测试");  // no language configured: the source text
  s.HandleClick(t.id);
  EXPECT_EQ(routes_, std::vector<std::string>{"settings:notifications"});
}

TEST_F(ServiceTest, UnsupportedDesktopsShowNothing) {
  rec_->supported = false;
  Service& s = Make();
  EXPECT_FALSE(s.Supported());
  EXPECT_EQ(s.Notify(Bg(), BuildPendingMessage("en", "d", "n", "")), false);
  auto t = s.SendTest(Bg());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(kErrUnsupported));
  EXPECT_TRUE(rec_->Shown().empty());
}

TEST_F(ServiceTest, ClicksFollowRecordedRoutesThenTheId) {
  Service& s = Make();
  struct Case {
    std::string id, route;
  } cases[] = {
      {"pending:id:dev-9", "devices:dev-9"}, {"pending:peer:Laptop", "devices"}, {"pending:", "devices"},
      {"test:", "settings:notifications"},  {"other", ""},                      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(s.ResolveRoute(c.id), c.route) << c.id;
  Message odd{.id = "custom:1", .route = "devices:elsewhere"};
  ASSERT_EQ(s.Notify(Bg(), odd), true);
  EXPECT_EQ(s.ResolveRoute("custom:1"), "devices:elsewhere");
  s.HandleClick("custom:1");
  s.HandleClick("unknown");
  EXPECT_EQ(routes_, std::vector<std::string>{"devices:elsewhere"});
}

TEST_F(ServiceTest, FullMapsAreEmptiedBeforeTheNextEntry) {
  Service& s = Make();
  Message first{.id = "custom:0", .route = "devices:zero"};
  ASSERT_EQ(s.Notify(Bg(), first), true);
  for (int i = 1; i < 128; ++i) ASSERT_EQ(s.Notify(Bg(), Message{.id = "custom:" + std::to_string(i), .route = "r"}), true);
  EXPECT_EQ(s.ResolveRoute("custom:0"), "devices:zero");
  // The 129th empties both maps: the first one's route is gone, and its
  // cooldown too.
  ASSERT_EQ(s.Notify(Bg(), Message{.id = "custom:128", .route = "r"}), true);
  EXPECT_EQ(s.ResolveRoute("custom:0"), "");
  EXPECT_EQ(s.ResolveRoute("custom:128"), "r");
  EXPECT_EQ(s.Notify(Bg(), first), true);
}

TEST(PendingMessageTest, KeyedByIdOrName) {
  Message by_id = BuildPendingMessage("en", "dev-1", "Laptop", "code");
  EXPECT_EQ(by_id.id, "pending:id:dev-1");
  EXPECT_EQ(by_id.route, "devices:dev-1");
  EXPECT_EQ(by_id.category, "device_pairing");
  EXPECT_EQ(by_id.group, "device-pairing");
  EXPECT_EQ(by_id.title, "New device");
  EXPECT_EQ(by_id.body, "Laptop entered this device's pairing code. Open kivo, verify fingerprints and approve.");
  EXPECT_FALSE(by_id.silent);
  Message by_name = BuildPendingMessage("zh-CN", "", "Laptop", "");
  EXPECT_EQ(by_name.id, "pending:peer:Laptop");
  EXPECT_EQ(by_name.route, "devices");
}

// The pending texts are the desktop catalogue's, in each of the six
// languages: the two copies cannot drift apart unseen.
TEST(PendingMessageTest, TheTextsAgreeWithTheCatalogue) {
  struct Way {
    const char* name;
    std::function<std::pair<std::string, std::string>(std::string_view language)> text;
    const char* source;
  };
  // With "%s" for every name the body is the format itself.
  const Way ways[] = {
      {"code", [](std::string_view l) { return pairnotice::Text(l, "%s", "code"); },
       "%s 输入了本机配对码。打开 kivo，核对指纹后批准。"},
      {"introduced", [](std::string_view l) { return pairnotice::Text(l, "%s", "%s"); },
       "%s 由 %s 介绍，请求加入。打开 kivo 批准或拒绝。"},
      {"plain", [](std::string_view l) { return pairnotice::Text(l, "%s", ""); }, "%s 请求同步剪贴板。打开 kivo 批准或拒绝。"},
      {"ticket", [](std::string_view l) { return pairnotice::TicketText(l, "%s"); },
       "%s 使用了本机导出的配对票据。打开 kivo，核对指纹后批准。"},
  };
  for (const Way& w : ways) {
    for (const i18n::Language& l : i18n::SupportedLanguages()) {
      const auto [title, body] = w.text(l.code);
      EXPECT_EQ(title, i18n::Translate(l.code, "新设备")) << w.name << " " << l.code;
      EXPECT_EQ(body, i18n::Translate(l.code, w.source)) << w.name << " " << l.code;
    }
  }
}

// A device that joined with an exported ticket is announced with its own
// wording, whether the watcher finds it as the stream opens or by its
// "pending" event (whose info is empty, as a plain request's is); a typed
// code and a plain request keep theirs.
TEST(WatchTest, ATicketJoinHasItsOwnWording) {
  const int64_t now = runtime::SystemClock().NowMs() / 1000;
  struct Case {
    const char* name;
    const char* peer;  // its by_code and pair_method fields
    bool by_event;     // else found in the list as the stream opens
    const char* body;
  };
  const Case cases[] = {
      {"ticket at opening", R"("by_code":true,"pair_method":"ticket")", false,
       "Tablet 使用了本机导出的配对票据。打开 kivo，核对指纹后批准。"},
      {"ticket by event", R"("by_code":true,"pair_method":"ticket")", true,
       "Tablet 使用了本机导出的配对票据。打开 kivo，核对指纹后批准。"},
      {"typed code at opening", R"("by_code":true,"pair_method":"code")", false,
       "Tablet 输入了本机配对码。打开 kivo，核对指纹后批准。"},
      {"plain by event", R"("by_code":false)", true, "Tablet 请求同步剪贴板。打开 kivo 批准或拒绝。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A request older than the watcher is left to its event.
    const int64_t at = c.by_event ? now - 3600 : now;
    const std::string peer =
        R"({"id":"dev-3","name":"Tablet",)" + std::string(c.peer) + R"(,"time":)" + std::to_string(at) + "}";
    const std::string event = c.by_event ? "data: {\"kind\":\"pending\",\"peer\":\"Tablet\",\"time\":1}\n\n"
                                         : "data: {\"kind\":\"peers\",\"time\":1}\n\n";
    api::testing::TestServer server([&](const api::testing::RecordedRequest& r) {
      if (r.target == "/v1/status") {
        return api::testing::JsonReply(200, R"({"id":"me","name":"Me","peers":[],"pending":[)" + peer + "]}");
      }
      if (r.target == "/v1/events") {
        return api::testing::ChunkedReply(200, {{"Content-Type", "text/event-stream"}}, {event}, {});
      }
      return api::testing::EmptyReply(404);
    });
    api::Client client(server.path());
    auto rec = std::make_shared<Recorder>();
    Service::Options o;
    o.deliverer = rec;
    Service svc(std::move(o));
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread t([&, ctx = ctx] { svc.Watch(ctx, &client, [](const PendingSummary&) {}); });
    const bool shown_one = base::testing::WaitUntil([&] { return !rec->Shown().empty(); }, 30s);
    cancel();
    t.join();
    ASSERT_TRUE(shown_one);
    const auto shown = rec->Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, "pending:id:dev-3");
    EXPECT_EQ(shown[0].route, "devices:dev-3");
    EXPECT_EQ(shown[0].body, c.body);
  }
}

// The watcher against a stand-in service: the status gives the pending
// list, the event stream one "pending" event, then ends.
TEST(WatchTest, APendingEventNotifiesOnceAndTheSummaryFollowsTheStatus) {
  std::atomic<int> status_calls{0};
  // Every status request before the event stream opens fails: the first
  // refresh reports nothing.
  std::atomic<bool> stream_opened{false};
  api::testing::TestServer server([&](const api::testing::RecordedRequest& r) {
    if (r.target == "/v1/status") {
      ++status_calls;
      if (!stream_opened.load()) return api::testing::JsonReply(500, R"({"error":"busy"})");
      return api::testing::JsonReply(
          200, R"({"id":"me","name":"Me","peers":[],"pending":[{"id":"dev-7","name":"Laptop"}]})");
    }
    if (r.target == "/v1/events") {
      stream_opened.store(true);
      return api::testing::ChunkedReply(
          200, {{"Content-Type", "text/event-stream"}},
          {"data: {\"kind\":\"pending\",\"peer\":\"Other name\",\"info\":\"code\",\"time\":1}\n\n"
           "data: {\"kind\":\"peers\",\"time\":2}\n\n"},
          {});
    }
    return api::testing::EmptyReply(404);
  });
  api::Client client(server.path());
  auto rec = std::make_shared<Recorder>();
  std::atomic<int> events{0};
  Service::Options o;
  o.deliverer = rec;
  o.on_event = [&](const api::Event&) { ++events; };
  Service svc(std::move(o));
  base::Mutex mu;
  std::vector<PendingSummary> summaries;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&, ctx = ctx] {
    svc.Watch(ctx, &client, [&](const PendingSummary& s) {
      base::MutexLock l(mu);
      summaries.push_back(s);
    });
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return events.load() >= 2; }, 30s));
  cancel();
  t.join();
  // The first refresh failed: nothing reported until one succeeded, and
  // the same summary is not reported twice.
  base::MutexLock l(mu);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], (PendingSummary{1, "dev-7", "Laptop"}));
  // One request pending and a name that matches nothing: its id is used;
  // a "peers" event only refreshes.
  auto shown = rec->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, "pending:id:dev-7");
  EXPECT_EQ(shown[0].route, "devices:dev-7");
  EXPECT_NE(shown[0].body.find("Other name"), std::string::npos);
  EXPECT_GE(status_calls.load(), 2);
}

// Requests that came while the stream was down or opening bring no event:
// each opening notifies those not seen while following, once each, and
// leaves requests older than the watcher alone.
TEST(WatchTest, ARequestThatCameWhileTheStreamWasDownIsNotifiedWhenItOpens) {
  const int64_t now = runtime::SystemClock().NowMs() / 1000;
  const std::string old_one = R"({"id":"dev-old","name":"Old","by_code":true,"time":)" + std::to_string(now - 3600) + "}";
  const std::string during_first = R"({"id":"dev-9","name":"Phone","by_code":true,"time":)" + std::to_string(now) + "}";
  const std::string during_second = R"({"id":"dev-10","name":"Tablet","time":)" + std::to_string(now) + "}";
  std::atomic<int> opens{0};
  api::testing::TestServer server([&](const api::testing::RecordedRequest& r) {
    if (r.target == "/v1/status") {
      // What is pending as the watcher looks: before the first opening
      // only the old request; one more at each opening after that.
      const int n = opens.load();
      std::string pending = old_one;
      if (n >= 1) pending += "," + during_first;
      if (n >= 2) pending += "," + during_second;
      return api::testing::JsonReply(200, R"({"id":"me","name":"Me","peers":[],"pending":[)" + pending + "]}");
    }
    if (r.target == "/v1/events") {
      ++opens;
      // A "peers" event, then the stream ends and is opened again.
      return api::testing::ChunkedReply(200, {{"Content-Type", "text/event-stream"}},
                                        {"data: {\"kind\":\"peers\",\"time\":2}\n\n"}, {});
    }
    return api::testing::EmptyReply(404);
  });
  api::Client client(server.path());
  auto rec = std::make_shared<Recorder>();
  Service::Options o;
  o.deliverer = rec;
  o.cooldown = 1ms;  // repeats are kept out by the watcher, not the cooldown
  std::atomic<int> stream_opens{0};
  o.on_stream_open = [&] { ++stream_opens; };
  Service svc(std::move(o));
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&, ctx = ctx] { svc.Watch(ctx, &client, [](const PendingSummary&) {}); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return stream_opens.load() >= 4; }, 60s));
  cancel();
  t.join();
  const auto shown = rec->Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].id, "pending:id:dev-9");
  EXPECT_EQ(shown[0].route, "devices:dev-9");
  EXPECT_EQ(shown[0].body, "Phone 输入了本机配对码。打开 kivo，核对指纹后批准。");
  EXPECT_EQ(shown[1].id, "pending:id:dev-10");
  EXPECT_EQ(shown[1].body, "Tablet 请求同步剪贴板。打开 kivo 批准或拒绝。");
}

// While the service is down the watch waits to be told it is up instead of
// trying its socket; each try after a broken stream asks again, and a watch
// told "never" (its context ending) returns.
TEST(WatchTest, WhileTheServiceIsDownTheWatchWaitsToBeToldItIsUp) {
  std::atomic<int> requests{0};
  api::testing::TestServer server([&](const api::testing::RecordedRequest& r) {
    ++requests;
    if (r.target == "/v1/status") return api::testing::JsonReply(200, R"({"id":"me","name":"Me","peers":[],"pending":[]})");
    if (r.target == "/v1/events") {
      return api::testing::ChunkedReply(200, {{"Content-Type", "text/event-stream"}},
                                        {"data: {\"kind\":\"peers\",\"time\":2}\n\n"}, {});
    }
    return api::testing::EmptyReply(404);
  });
  api::Client client(server.path());
  Service::Options o;
  o.deliverer = std::make_shared<Recorder>();
  std::atomic<int> stream_opens{0};
  o.on_stream_open = [&] { ++stream_opens; };
  Service svc(std::move(o));
  base::Mutex mu;
  base::CondVar cv;
  bool up = false;
  std::atomic<int> asked{0};
  auto serving = [&](const runtime::Context& c) {
    ++asked;
    auto woken = c.OnDone([&] {
      base::MutexLock l(mu);
      cv.SignalAll();
    });
    base::MutexLock l(mu);
    while (!up && !c.Done()) cv.Wait(mu);
    return up && !c.Done();
  };
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&, ctx = ctx] { svc.Watch(ctx, &client, [](const PendingSummary&) {}, serving); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return asked.load() == 1; }, 30s));
  std::this_thread::sleep_for(2500ms);  // longer than the pause between tries
  EXPECT_EQ(requests.load(), 0) << "nothing tried while the service is down";
  EXPECT_EQ(asked.load(), 1);
  {
    base::MutexLock l(mu);
    up = true;
    cv.SignalAll();
  }
  // Up: it follows, and asks again before each later try.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return stream_opens.load() >= 2 && asked.load() >= 2; }, 60s));
  {
    base::MutexLock l(mu);
    up = false;
  }
  const int asked_before = asked.load();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return asked.load() > asked_before; }, 30s));
  const int seen = requests.load();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(requests.load(), seen) << "down again: no more tries";
  cancel();
  t.join();
}

TEST(WatchTest, WithoutAClientReturnsAtOnce) {
  Service::Options o;
  o.deliverer = std::make_shared<Recorder>();
  Service svc(std::move(o));
  svc.Watch(runtime::Context::Background(), nullptr, [](const PendingSummary&) { ADD_FAILURE(); });
}

}  // namespace
}  // namespace kivo::notifications
