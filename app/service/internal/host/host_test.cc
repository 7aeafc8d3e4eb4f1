/*
 * Tests the node on a temporary directory with a real configuration manager, and on their own the
 * parts that need no node: the event hub, the wake scheduler, the sleep detector, the settings
 * mapping and the diagnostics queue. Most node tests use NodeFixture; those that need telemetry or
 * plug-in options fill in Options themselves. Events are read from a hub subscription, and
 * telemetry from what a test collector received by the time the node was closed. Hub and scheduler
 * tests move a fake clock by hand, so their timing is exact.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/service/internal/host/node.h"
#include "app/service/internal/host/otlp_collector_testutil_test.h"
#include "app/service/internal/host/wake.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/clip/snapshot.h"
#include "internal/observability/otlp_decode_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
using std::chrono::milliseconds;

// Empties the queue without waiting, so it sees only events that are already there. A test whose
// events come from another thread has to wait with Pop instead.
std::vector<api::Event> Drain(Hub::Queue& q) {
  std::vector<api::Event> out;
  while (true) {
    auto ev = q.TryPop();
    if (!ev) break;
    out.push_back(*ev);
  }
  return out;
}

// The order of the members matters: the node uses the manager through a plain pointer and keeps
// its files in `dir`, so it is declared last and destroyed first.
struct NodeFixture {
  explicit NodeFixture(std::string mode = "standalone", std::string config = "",
                       std::function<void(std::string_view)> logf = nullptr) {
    // Without a text no file is written, and the manager is opened on a path where there is none.
    if (!config.empty()) fsutil::testing::WriteFile(dir / "config.toml", config);
    auto m = localconfig::Manager::Open(dir / "config.toml");
    // A constructor cannot use gtest's ASSERT macros, and there is nothing to test without a
    // manager, so the process stops here.
    if (!m) std::abort();
    cfg = std::move(*m);
    Options o;
    o.dir = dir.path();
    o.settings = cfg.get();
    o.custom_net = true;
    o.logf = std::move(logf);
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = mode};
    o.service_info = [in] { return in; };
    auto n = Node::Open(runtime::Context::Background(), std::move(o));
    // A failed open is recorded and leaves `node` null, which is why the tests begin with
    // ASSERT_TRUE(f.node) before they use it.
    if (!n) ADD_FAILURE() << n.error().Text();
    else node = std::move(*n);
  }
  ~NodeFixture() {
    // Closes a node that a test left open, also after an ASSERT returned early. Tests that close
    // the fixture's node themselves reset the pointer at their end, so this is skipped for them.
    if (node) (void)node->Close(runtime::Context::Background());
  }
  TestDir dir;
  std::unique_ptr<localconfig::Manager> cfg;
  std::unique_ptr<Node> node;
};

// A local text as the engine commits it.
engine::HistoryCommit TextCommit(const std::string& text) {
  engine::HistoryCommit c;
  engine::CommitPart p;
  p.kind = "representation";
  p.mime = "text/plain;charset=utf-8";
  p.size = static_cast<int64_t>(text.size());
  // The part owns a copy of the text, so the caller's string may go away before the commit is
  // used.
  p.bytes = std::make_shared<const std::string>(text);
  c.parts.push_back(p);
  // The only part makes up the whole total; a test below compares this number with the size the
  // content store reports.
  c.total_bytes = p.size;
  c.item_type = "text";
  c.origin.kind = "local_system";
  return c;
}

TEST(NodeTest, OpensStartsReportsStatusAndCloses) {
  NodeFixture f;
  ASSERT_TRUE(f.node);
  ASSERT_TRUE(f.node->Start(runtime::Context::Background()));
  auto st = f.node->Status(runtime::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->id.empty());
  EXPECT_TRUE(st->peers.empty());
  EXPECT_TRUE(st->pending.empty());
  EXPECT_EQ(f.node->Engine().lifecycle(), "running");
  EXPECT_TRUE(f.node->Close(runtime::Context::Background()));
  // The engine object outlives Close and can still be asked for its state; it must not be touched
  // after the reset below.
  EXPECT_TRUE(f.node->Engine().closed());
  f.node.reset();
}

TEST(NodeTest, TheEngineKeepsHistoryThroughTheRealContentSlot) {
  // The node is opened but not started: committing, listing and leasing history work from Open on.
  NodeFixture f;
  ASSERT_TRUE(f.node);
  const auto bg = runtime::Context::Background();
  const engine::HistoryCommit c = TextCommit("kept by the node");
  auto r = f.node->Engine().CommitHistory(bg, c);
  ASSERT_TRUE(r) << r.error().Text();
  auto page = f.node->Engine().ListHistory(bg, engine::ListHistoryRequest{});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, r->history_id);
  // Stored content is leased from the content store.
  auto lease = f.node->Engine().RetainHistoryContent(bg, r->history_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  // The left side comes from the stored content, the right one from the commit: 16 bytes for this
  // text.
  EXPECT_EQ(lease->content.total_size, c.total_bytes);
}

// The pump passes history changes to the local streams only while one is
// open; each stream opened, the first one again after the last one went
// too, hears of every commit made after it opened, in order.
TEST(NodeTest, EveryLocalStreamHearsOfTheCommitsMadeAfterItOpened) {
  NodeFixture f;
  ASSERT_TRUE(f.node);
  const auto bg = runtime::Context::Background();
  ASSERT_TRUE(f.node->Start(bg));
  // Numbering the texts makes each commit's content differ, so none can be taken for a repeat of
  // an earlier one.
  int n = 0;
  auto commit = [&]() -> std::string {
    auto r = f.node->Engine().CommitHistory(bg, TextCommit("commit " + std::to_string(++n)));
    // EXPECT and not ASSERT, because the lambda returns a string and ASSERT can only return void.
    // A failed commit gives an empty id.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->history_id : "";
  };
  // The history events of `q` up to `id`'s, which must come within 10 s.
  auto history_until = [](Hub::Queue& q, const std::string& id) {
    std::vector<std::string> ids;
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::seconds(10));
    // Ends at the wanted id, or when Pop gives nothing because the time is up. In that case the
    // list lacks the id, and the caller's comparison fails and shows what did arrive.
    while (ids.empty() || ids.back() != id) {
      auto ev = q.Pop(ctx);
      if (!ev) break;
      // Events of other kinds are passed over, so they neither end the wait nor disturb the
      // expected order.
      if (ev->kind == "history") ids.push_back(ev->info);
    }
    cancel();
    return ids;
  };
  {
    // The pump subscribes to the engine on a task of its own after Start:
    // once one commit reached a stream, it runs.
    auto [q, cancel] = f.node->ServiceApi().Subscribe();
    bool heard = false;
    // Commits again on each try, since one made before the pump has subscribed may be missed. Each
    // try listens for 100 ms, so 100 tries give the pump about 10 s.
    for (int i = 0; i < 100 && !heard; ++i) {
      const std::string id = commit();
      auto [ctx, stop] = runtime::Context::WithTimeout(bg, milliseconds(100));
      // Compares with this try's id, so an event left over from an earlier try does not count.
      for (auto ev = q->Pop(ctx); ev && !heard; ev = q->Pop(ctx)) heard = ev->kind == "history" && ev->info == id;
      stop();
    }
    ASSERT_TRUE(heard) << "the pump never passed a commit on";
    cancel();
  }
  (void)commit();  // nobody listens
  // A round ends as it began, with no stream open and one commit that nobody heard, so the second
  // repeats the first after a complete close.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto [q, cancel] = f.node->ServiceApi().Subscribe();
    const std::string a = commit();
    // A list of just `a` also shows that the commit made while nobody listened is not delivered
    // late.
    EXPECT_EQ(history_until(*q, a), std::vector<std::string>{a});
    // Once the pump passed `a` on, so that the second stream cannot hear
    // of it.
    auto [second, cancel_second] = f.node->ServiceApi().Subscribe();
    const std::string b = commit(), c = commit();
    EXPECT_EQ(history_until(*q, c), (std::vector<std::string>{b, c}));
    EXPECT_EQ(history_until(*second, c), (std::vector<std::string>{b, c}));
    // One of two gone: the other still hears.
    cancel();
    const std::string d = commit();
    // `second` gets one new id and nothing else: its queue was emptied up to `c` above, and
    // closing the other stream added nothing to it.
    EXPECT_EQ(history_until(*second, d), std::vector<std::string>{d});
    cancel_second();
    (void)commit();  // nobody listens again
  }
}

// The fixture's node stays open through the whole test, as it is what keeps the directory in use.
TEST(NodeTest, ASecondNodeOnTheSameDirectoryIsRefusedInUse) {
  NodeFixture f;
  ASSERT_TRUE(f.node);
  Options o;
  o.dir = f.dir.path();
  o.settings = f.cfg.get();
  o.custom_net = true;
  auto second = Node::Open(runtime::Context::Background(), std::move(o));
  ASSERT_FALSE(second);
  // FindCoded gives null when the error carries no code, so this is asserted before code() is read
  // through the pointer.
  ASSERT_NE(second.error().FindCoded(), nullptr);
  EXPECT_EQ(second.error().FindCoded()->code(), "in_use");
}

TEST(NodeTest, CloseAfterAFailedStartClosesTheEngine) {
  NodeFixture f;
  ASSERT_TRUE(f.node);
  // The context is cancelled before Start sees it, so the start meets an ended context from its
  // first step.
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  (void)f.node->Start(ctx);  // may fail on the ended context; Close must work either way
  EXPECT_TRUE(f.node->Close(runtime::Context::Background()));
  EXPECT_TRUE(f.node->Engine().closed());
  f.node.reset();
}

TEST(NodeTest, OneConfigurationChangeGivesOneApplicationAndOneEvent) {
  NodeFixture f;
  ASSERT_TRUE(f.node);
  ASSERT_TRUE(f.node->Start(runtime::Context::Background()));
  // Subscribed after Start, so that events from the start itself cannot be in the queue and upset
  // the counts.
  auto [q, cancel] = f.node->ServiceApi().Subscribe();
  // The file as it was at start: nothing to apply, nothing to say.
  f.node->ConfigChanged(std::nullopt);
  EXPECT_TRUE(Drain(*q).empty());

  auto state = f.cfg->State();
  auto replaced = f.cfg->Replace(state.revision, "device_name = \"desk\"\n");
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // The route's hook and the file watch both report the change, at once.
  std::thread a([&] { f.node->ConfigChanged(std::nullopt); });
  std::thread b([&] { f.node->ConfigChanged(std::nullopt); });
  a.join();
  b.join();
  // Both threads have returned, so their events are in the queue. Two events here would mean that
  // each call had applied the same change, one event that the later call found nothing left to do.
  auto events = Drain(*q);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "config");
  EXPECT_EQ(events[0].info, "");
  // The event alone does not prove that the new name arrived; the engine's own state does, and the
  // empty apply_error shows that the manager recorded no failure.
  auto es = f.node->Engine().GetState(runtime::Context::Background());
  ASSERT_TRUE(es);
  EXPECT_EQ(es->settings.value.device_name, "desk");
  EXPECT_EQ(f.cfg->State().apply_error, "");

  // An error in place of nullopt reports a configuration that was turned down. The event carries a
  // fixed text; the error's own words go to the log, as the next test checks.
  f.node->ConfigChanged(Error::New("parse error"));
  events = Drain(*q);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].info, "configuration rejected");
  cancel();
}

// A rejected configuration says why on the service's output; the line
// used to carry the event alone.
TEST(NodeTest, ARejectedConfigurationLogsItsReason) {
  // The mutex is needed because lines may be logged from another thread while the test reads them.
  // Both variables are declared before the fixture, which holds references to them until its node
  // is closed.
  base::Mutex mu;
  std::vector<std::string> lines;
  NodeFixture f("standalone", "", [&](std::string_view line) {
    base::MutexLock l(mu);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(f.node);
  f.node->ConfigChanged(Error::New("desktop.mode: must be \"normal\" or \"lightweight\""));
  std::string rejected;
  base::testing::WaitUntil(
      [&] {
        // The lock is held for one look at a time, so that the log callback can add lines between
        // two tries.
        base::MutexLock l(mu);
        for (const auto& s : lines)
          if (s.find(R"("msg":"config.rejected")") != std::string::npos) rejected = s;
        return !rejected.empty();
      },
      std::chrono::seconds(30));
  ASSERT_FALSE(rejected.empty());
  // The reason is searched for in its JSON form, in which the quotes inside the message are
  // escaped with a backslash.
  EXPECT_NE(rejected.find(R"("reason":"desktop.mode: must be \"normal\" or \"lightweight\"")"), std::string::npos)
      << rejected;
}

TEST(NodeTest, SettingsPushWritesNothingWhenTheEngineAlreadyHoldsThem) {
  NodeFixture f;
  ASSERT_TRUE(f.node);
  ASSERT_TRUE(f.node->Start(runtime::Context::Background()));
  auto before = f.node->Engine().GetState(runtime::Context::Background());
  ASSERT_TRUE(before);
  // The push succeeds although there is nothing to write; the equal revisions around it show that
  // no write took place.
  ASSERT_TRUE(f.node->pushSettings(runtime::Context::Background()));
  auto after = f.node->Engine().GetState(runtime::Context::Background());
  EXPECT_EQ(after->settings.revision, before->settings.revision);
}

// The variable is set before the node opens and removed at the end, because the environment
// belongs to the whole process and would reach the tests that run afterwards.
TEST(NodeTest, ConfigStateCarriesTheNodesFacts) {
  ::setenv("KIVO_RELAY_ACCESS_KEY", "  ", 1);
  TestDir inbox;  // a custom inbox must exist: a missing one refuses the start
  NodeFixture f("standalone", "[storage]\ninbox = \"" + inbox.path() + "\"\n");
  ASSERT_TRUE(f.node);
  auto s = f.node->ConfigState(runtime::Context::Background()).value();
  EXPECT_EQ(s.resolved_inbox, inbox.path());
  // The key was set to two blanks, which count as no key at all.
  EXPECT_FALSE(s.config.sync.relay.env_access_key_set);
  EXPECT_EQ(s.config.sync.relay.official_mode, true);  // no relay URL anywhere: the official relay
  ::unsetenv("KIVO_RELAY_ACCESS_KEY");
}

// An enabled plug-in that is not installed used to keep the node from
// opening until the configuration was edited by hand; it is now left out
// (and logged) and the node opens.
TEST(NodeTest, AConfiguredExternalPluginThatIsNotInstalledLeavesTheNodeOpen) {
  TestDir dir;
  fsutil::testing::WriteFile(dir / "config.toml", "[plugins]\nlua = [\"acme.words\"]\n");
  auto m = localconfig::Manager::Open(dir / "config.toml");
  ASSERT_TRUE(m) << m.error().Text();
  Options o;
  o.dir = dir.path();
  o.settings = m->get();
  // Nothing creates this directory, so the plug-in id named in the configuration has no plug-in
  // behind it. NodeFixture does not set lua_dir, which is why the node is built by hand here.
  o.lua_dir = dir / "plugins/lua";
  o.custom_net = true;
  auto n = Node::Open(runtime::Context::Background(), std::move(o));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_TRUE((*n)->Close(runtime::Context::Background()));
}

TEST(NodeTest, TemporaryServiceTellsItsDiagnostics) {
  // The mode in the service's instance record is what marks the service as temporary; nothing else
  // differs from the default fixture.
  NodeFixture f("cli-temporary");
  ASSERT_TRUE(f.node);
  EXPECT_TRUE(f.node->HostDiagnostics().cli_temporary());
}

// A fault that escaped a request handler leaves the service as the
// controller's report of a caught fault: type "runtime.Panic", handled,
// with the stack of the thread that caught it.
TEST(NodeTest, AHandlerFaultIsSentAsACaughtFaultOfTheService) {
  // The export client's factory captures the collector by reference, so the collector is declared
  // before the node and outlives it.
  testing::OtlpCollector collector;
  TestDir dir;
  // Only analytics is switched on, so that no other kind of export reaches the collector. The
  // endpoint ends in "/i", yet analytics batches arrive at "/batch/", the path the loop below
  // looks for.
  fsutil::testing::WriteFile(dir / "config.toml", "[telemetry]\nenabled = true\nendpoint = \"" +
                                                      collector.endpoint() +
                                                      "/i\"\n[telemetry.logs]\nenabled = false\n"
                                                      "[telemetry.metrics]\nenabled = false\n"
                                                      "[telemetry.traces]\nenabled = false\n"
                                                      "[telemetry.analytics]\nenabled = true\n");
  auto m = localconfig::Manager::Open(dir / "config.toml");
  ASSERT_TRUE(m);
  Options o;
  o.dir = dir.path();
  o.settings = m->get();
  o.custom_net = true;
  servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
  o.service_info = [in] { return in; };
  o.observability.token = [] { return std::string("kva_project"); };
  o.observability.export_client = [&] { return NewTelemetryClient(collector.ca_file()); };
  auto n = Node::Open(runtime::Context::Background(), std::move(o));
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE((*n)->Start(runtime::Context::Background()));  // the product starts with the service
  // The message holds a path in a home directory on purpose: the last check of this test wants the
  // user's name gone from the report. The exception pointer is made directly, without a throw.
  server::RecoverAndReport((*n)->Diagnostics(), "cli", "kivod",
                           std::make_exception_ptr(std::logic_error("cannot read /home/alice/notes")));
  // The collector is read once and without waiting, so the report must have gone out by the time
  // Close returns.
  EXPECT_TRUE((*n)->Close(runtime::Context::Background()));
  std::string exception;
  for (const auto& r : collector.requests()) {
    // Batches with other events come to the same path, so the body is searched for the exception
    // event; if several match, the last one is kept.
    if (r.path == "/batch/" && r.body.find("$exception") != std::string::npos) exception = r.body;
  }
  ASSERT_FALSE(exception.empty()) << "no exception report reached the collector";
  for (const char* want : {"\"runtime.Panic\"", "\"handled\":true", "\"stacktrace\"", "\"kivod\""}) {
    EXPECT_NE(exception.find(want), std::string::npos) << want << " in " << exception;
  }
  EXPECT_EQ(exception.find("alice"), std::string::npos);
}

// Product events reach analytics: the engine's own (an explicit commit
// that sends nothing is a skipped manual send) and the desktop program's
// start, which the desktop adapter reports under product "desktop".
TEST(NodeTest, TheEnginesAndTheDesktopsProductEventsAreSent) {
  testing::OtlpCollector collector;
  TestDir dir;
  fsutil::testing::WriteFile(dir / "config.toml", "[telemetry]\nenabled = true\nendpoint = \"" +
                                                      collector.endpoint() +
                                                      "/i\"\n[telemetry.logs]\nenabled = false\n"
                                                      "[telemetry.metrics]\nenabled = false\n"
                                                      "[telemetry.traces]\nenabled = false\n"
                                                      "[telemetry.analytics]\nenabled = true\n");
  auto m = localconfig::Manager::Open(dir / "config.toml");
  ASSERT_TRUE(m);
  Options o;
  o.dir = dir.path();
  o.settings = m->get();
  o.custom_net = true;
  servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
  o.service_info = [in] { return in; };
  o.observability.token = [] { return std::string("kva_project"); };
  o.observability.export_client = [&] { return NewTelemetryClient(collector.ca_file()); };
  auto n = Node::Open(runtime::Context::Background(), std::move(o));
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE((*n)->Start(runtime::Context::Background()));
  api::SubmitInput sub;
  sub.request_id = "product-1";
  // A local-only submission goes to no device, which is why the engine's event is expected with
  // the result "skipped" and not as a success.
  sub.local_only = true;
  auto r = (*n)->HeadlessApi().Submit(runtime::Context::Background(), sub,
                                      *clip::DecodeJson(R"({"Parts":[{"Format":"text/plain","Data":"aGVsbG8="}]})"));
  ASSERT_TRUE(r) << r.error().Text();
  (*n)->HostDiagnostics().DesktopStarted();
  EXPECT_TRUE((*n)->Close(runtime::Context::Background()));
  std::vector<nlohmann::json> events;
  for (const auto& req : collector.requests()) {
    if (req.path != "/batch/") continue;
    // The last argument turns exceptions off: a body that is not JSON becomes a discarded value,
    // which is_object() then rejects.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("batch")) continue;
    // One request can carry several events, so they are gathered in one list before the search.
    for (const auto& ev : body["batch"]) events.push_back(ev);
  }
  // The event name alone is not enough: the service and the desktop both report "app_started", and
  // only the product property tells them apart. The result points into `events`, which therefore
  // must not change while it is in use.
  auto find = [&](std::string_view name, std::string_view product) -> const nlohmann::json* {
    for (const auto& ev : events) {
      if (ev.value("event", "") == name && ev["properties"].value("product", "") == product) return &ev;
    }
    return nullptr;
  };
  EXPECT_NE(find("app_started", "cli"), nullptr) << "the service's own start";
  EXPECT_NE(find("app_started", "desktop"), nullptr) << "the desktop's start";
  const nlohmann::json* send = find("manual_send_completed", "cli");
  ASSERT_NE(send, nullptr) << "the engine's product event";
  EXPECT_EQ((*send)["properties"].value("result", ""), "skipped");
}

// The engine's spans reach the traces export through the service's
// controller: an explicit commit is one trace, its "kivo.submission" span
// started by the host and the engine's "kivo.commit" a child of it (the
// engine's task inherits the trace from the caller's context); a commit
// under a context without a trace starts a trace of its own. Every span
// started is ended and exported once.
TEST(NodeTest, TheEnginesSpansContinueTheTraceOfTheCommitTheyServe) {
  testing::OtlpCollector collector;
  TestDir dir;
  fsutil::testing::WriteFile(dir / "config.toml", "[telemetry]\nenabled = true\nendpoint = \"" +
                                                      collector.endpoint() +
                                                      "/i\"\n[telemetry.logs]\nenabled = false\n"
                                                      "[telemetry.metrics]\nenabled = false\n"
                                                      "[telemetry.traces]\nenabled = true\n"
                                                      "[telemetry.analytics]\nenabled = false\n");
  auto m = localconfig::Manager::Open(dir / "config.toml");
  ASSERT_TRUE(m) << m.error().Text();
  Options o;
  o.dir = dir.path();
  o.settings = m->get();
  o.custom_net = true;
  servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
  o.service_info = [in] { return in; };
  // With a ratio of 1 each trace is kept; a lower one could leave some out, and the exact span
  // counts below would not hold.
  o.observability.trace_ratio = "1";
  // The configured endpoint is the analytics service's form, which takes
  // nothing without the project key.
  o.observability.token = [] { return std::string("kva_project"); };
  o.observability.export_client = [&] { return NewTelemetryClient(collector.ca_file()); };
  auto n = Node::Open(runtime::Context::Background(), std::move(o));
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE((*n)->Start(runtime::Context::Background()));
  // Checked before the first commit: with no traces generation running the tracer starts no spans,
  // and the counts below would fail without telling why. The error code is printed for that case.
  const auto traces = (*n)->HostDiagnostics().controller().Telemetry().traces;
  ASSERT_EQ(traces.state, "active") << traces.last_error_code.value_or("");

  api::SubmitInput sub;
  sub.request_id = "traced-1";
  sub.local_only = true;
  auto r = (*n)->HeadlessApi().Submit(runtime::Context::Background(), sub,
                                      *clip::DecodeJson(R"({"Parts":[{"Format":"text/plain","Data":"aGVsbG8="}]})"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ((*r)["phase"], "committed");
  // Called on the engine itself with a bare background context, so there is no caller's span whose
  // trace this commit could inherit.
  auto own = (*n)->Engine().CommitAutomaticText(runtime::Context::Background(), "auto-1", "a line of its own");
  ASSERT_TRUE(own) << own.error().Text();
  // Closing flushes the traces generation.
  EXPECT_TRUE((*n)->Close(runtime::Context::Background()));

  std::vector<observability::wiretest::Span> spans;
  for (const auto& req : collector.requests()) {
    // Traces arrive under the endpoint's own path, "/i" followed by "/v1/traces", unlike the
    // analytics batches.
    if (req.path != "/i/v1/traces") continue;
    for (auto& s : observability::wiretest::DecodeSpans(req.body)) spans.push_back(std::move(s));
  }
  std::map<std::string, std::vector<observability::wiretest::Span>> by_name;
  for (const auto& s : spans) by_name[s.name].push_back(s);
  // Looking up a name that never arrived gives an empty list, so a missing span shows as a wrong
  // size before [0] is read further down.
  ASSERT_EQ(by_name["kivo.submission"].size(), 1u);
  ASSERT_EQ(by_name["kivo.commit"].size(), 2u);
  // One submission and two commits make 3; comparing the total rules out spans under names not
  // looked up here.
  EXPECT_EQ(spans.size(), 3u) << "no other span, and none twice";
  const auto& root = by_name["kivo.submission"][0];
  EXPECT_TRUE(root.parent.empty());
  // The whole map is compared, so the root may carry no attribute besides its result.
  EXPECT_EQ(root.attrs, (std::map<std::string, std::string>{{"result", "succeeded"}}));
  const observability::wiretest::Span* child = nullptr;
  const observability::wiretest::Span* alone = nullptr;
  // The conditional chooses which pointer is set: a commit in the root's trace is the child, one
  // in another trace stands alone. Had both commits joined the root's trace, `alone` would stay
  // null and its ASSERT would fail.
  for (const auto& c : by_name["kivo.commit"]) (c.trace_id == root.trace_id ? child : alone) = &c;
  ASSERT_NE(child, nullptr) << "the engine's commit did not continue the submission's trace";
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(child->parent, root.span_id);
  EXPECT_EQ(child->attrs.at("result"), "succeeded");
  EXPECT_EQ(child->attrs.at("content_kind"), "text");
  EXPECT_TRUE(alone->parent.empty()) << "a commit without a caller's trace is a trace of its own";
  EXPECT_NE(alone->span_id, child->span_id);
}

// A desktop role's resource or Quick Panel sample reaches the controller's
// checks: a sample it takes is accepted (kept by a metrics generation when
// one runs), one it refuses is the sender's fault, and a closed service is
// unavailable.
TEST(NodeTest, DesktopSamplesGoToTheController) {
  NodeFixture f;
  ASSERT_TRUE(f.node);
  // The port is fetched once and used again after Close to see how a closed service answers, so
  // the node is reset only at the very end.
  server::DiagnosticsPort* port = f.node->Diagnostics();
  ASSERT_NE(port, nullptr);
  server::ResourceSample gui;
  gui.process_role = "gui";
  gui.app_state = "foreground";
  gui.window_seconds = 60;
  gui.cpu_seconds = 0.5;
  gui.memory_footprint_bytes = 1 << 20;
  EXPECT_TRUE(port->RecordDesktopResourceSample(gui).has_value());
  // A copy of the accepted sample with one field changed, so the refusal can only come from the
  // role.
  server::ResourceSample service = gui;
  service.process_role = "service";  // the service's own role is not a desktop's
  auto st = port->RecordDesktopResourceSample(service);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid_argument");
  // A refused sample is also counted as a dropped metrics record. The accepted one before it adds
  // nothing to this count, so it is exactly 1.
  EXPECT_EQ(f.node->HostDiagnostics().controller().drops(observability::SignalId::kMetrics,
                                                         observability::DropReason::kInvalidRecord),
            1u);
  // Quick Panel samples alike, every field handed on.
  server::QuickPanelSample search;
  search.event = "search";
  search.fields = {{"mode", "local_filter"}, {"result", "succeeded"}};
  search.duration_seconds = 0.2;
  EXPECT_TRUE(port->RecordDesktopQuickPanelSample(search).has_value());
  search.fields = {{"mode", "local_filter"}};  // no result
  st = port->RecordDesktopQuickPanelSample(search);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid_argument");
  ASSERT_TRUE(f.node->Close(runtime::Context::Background()));
  // `search` still lacks its result here and was just refused for that; getting "unavailable"
  // instead shows that the closed state is checked before the fields.
  st = port->RecordDesktopQuickPanelSample(search);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "unavailable");
  st = port->RecordDesktopResourceSample(gui);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "unavailable");
  f.node.reset();
}

TEST(NodeTest, DeviceComparisonEmitsTheDifferences) {
  // The node is not started, so no pump of its own adds events to those from the direct calls
  // below.
  NodeFixture f;
  ASSERT_TRUE(f.node);
  auto [q, cancel] = f.node->ServiceApi().Subscribe();
  auto dev = [](std::string id, std::string trust, std::string state, std::string conn, bool ticket) {
    DeviceView d;
    d.id = id;
    // The `name` field stays empty, so DisplayName falls back to the reported name: the device "a"
    // appears as "a-name" in the events.
    d.reported_name = id + "-name";
    d.trust = trust;
    // Filled by position: revision 1, last activity 0 and an empty record. The trailing
    // pair_method stays empty, which stands for an unknown way of pairing.
    d.bindings.push_back(BindingView{"b", state, conn, ticket, 1, 0, {}});
    return d;
  };
  // Carries what one look saw to the next, so the same object has to go into each call; the
  // differences are found against it.
  Node::PumpSets sets;
  // The first look only fills the sets.
  f.node->diffDevices({dev("a", "trusted", "", "connected", false)}, sets, false);
  EXPECT_TRUE(Drain(*q).empty());
  // "a" lost its link: peer-down. "b" is new and waits with the ticket mark: pending. "c" is new,
  // linked and waiting at once: peer-up and pending. The closing "peers" makes 5.
  f.node->diffDevices({dev("a", "trusted", "", "", false), dev("b", "pending", "pending", "", true),
                       dev("c", "trusted", "pending", "connected", false)},
                      sets, true);
  auto ev = Drain(*q);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].kind, "peer-down");
  EXPECT_EQ(ev[0].peer, "a-name");
  EXPECT_EQ(ev[1].kind, "pending");
  // "b" has the ticket mark but no pair_method, and the unknown case is told as "code"; "c" has no
  // mark, so its info is empty.
  EXPECT_EQ(ev[1].info, "code");
  EXPECT_EQ(ev[2].kind, "peer-up");
  EXPECT_EQ(ev[3].kind, "pending");
  EXPECT_EQ(ev[3].info, "");
  EXPECT_EQ(ev[4].kind, "peers");
  // A device that held an exported ticket: its info names no code (and no
  // introducer either).
  DeviceView by_ticket = dev("d", "pending", "pending", "", true);
  by_ticket.bindings[0].pair_method = "ticket";
  DeviceView by_code = dev("e", "pending", "pending", "", true);
  by_code.bindings[0].pair_method = "code";
  // "a", "b" and "c" are passed exactly as before and give no events; the two new devices and the
  // closing "peers" make 3.
  f.node->diffDevices({dev("a", "trusted", "", "", false), dev("b", "pending", "pending", "", true),
                       dev("c", "trusted", "pending", "connected", false), by_ticket, by_code},
                      sets, true);
  ev = Drain(*q);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, "pending");
  EXPECT_EQ(ev[0].peer, "d-name");
  EXPECT_EQ(ev[0].info, "");
  EXPECT_EQ(ev[1].peer, "e-name");
  EXPECT_EQ(ev[1].info, "code");
  // A device removed while connected: only "peers".
  f.node->diffDevices({}, sets, true);
  ev = Drain(*q);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "peers");
  cancel();
}

TEST(NodeTest, ReceivedEntriesAreSummarisedOnce) {
  NodeFixture f;
  ASSERT_TRUE(f.node);
  auto [q, cancel] = f.node->ServiceApi().Subscribe();
  auto entry = [](std::string id, std::vector<std::pair<std::string, std::string>> parts) {
    engine::ReceivedContent r;
    r.receipt_id = id;
    r.peer_id = "p";
    // Each part gets its kind, its mime type, an empty third field and the size 1; the summaries
    // depend on the first two.
    for (auto& [kind, mime] : parts) r.content.parts.push_back({kind, mime, "", 1});
    return r;
  };
  Node::PumpSets sets;
  std::vector<engine::ReceivedContent> list = {
      entry("r1", {{"file", ""}, {"file", ""}, {"representation", "image/png"}}),
      entry("r2", {{"representation", "image/png"}, {"representation", "text/plain"}}),
      entry("r3", {{"representation", "text/plain"}})};
  const auto bg = runtime::Context::Background();
  f.node->emitReceived(bg, list, sets);
  auto ev = Drain(*q);
  ASSERT_EQ(ev.size(), 3u);
  // Files win over the image in the same entry, and only they are counted: 2 of the 3 parts.
  EXPECT_EQ(ev[0].info, "2 files");
  EXPECT_EQ(ev[0].peer, "") << "a device the engine cannot read has no name";
  // "r2" holds an image and a text, and the image wins; "r3" is called text because it has nothing
  // else.
  EXPECT_EQ(ev[1].info, "image");
  EXPECT_EQ(ev[2].info, "text");
  // The same list again gives nothing, because `sets` remembers the entries already told.
  f.node->emitReceived(bg, list, sets);
  EXPECT_TRUE(Drain(*q).empty());
  cancel();
}

TEST(HubTest, SlowSubscriberGetsTheFirstThirtyTwoAndCancelledOneNothing) {
  runtime::FakeClock clock;
  Hub hub(clock);
  auto [q, cancel] = hub.Subscribe();
  auto [other, cancel_other] = hub.Subscribe();
  cancel_other();
  // Nobody pops meanwhile, so 33 events meet a queue with room for 32. The newest, "32", is lost
  // and the oldest are kept, as the front and back below show.
  for (int i = 0; i < 33; i++) hub.Emit("history", "", std::to_string(i));
  auto got = Drain(*q);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front().info, "0");
  EXPECT_EQ(got.back().info, "31");
  // Event times are whole seconds while the clock counts milliseconds; the fake clock has not
  // moved, so the two agree exactly.
  EXPECT_EQ(got.front().time, clock.NowMs() / 1000);
  EXPECT_TRUE(Drain(*other).empty());
  EXPECT_EQ(hub.Subscribers(), 1u);
  cancel();
}

TEST(WakeSchedulerTest, HintsAreGatheredAndRunsSpaced) {
  runtime::FakeClock clock;
  // Atomic, since the callback may run on another thread than the test's. The scheduler is
  // declared after the counter and the clock it refers to, so it is destroyed before them.
  std::atomic<int> runs{0};
  WakeScheduler w(clock, [&] { runs++; });
  // Hints come at 0, 100, ... 900 ms, and each one puts the run off again. The loop leaves the
  // clock at 1000 ms, so the run is due at 900 + 1500 = 2400 ms, which is 1400 ms away.
  for (int i = 0; i < 10; i++) {
    w.Schedule();
    clock.Advance(milliseconds(100));
  }
  EXPECT_EQ(runs, 0);
  clock.Advance(milliseconds(1399));  // 1.5 s after the last hint, less 1 ms
  EXPECT_EQ(runs, 0);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(runs, 1);
  // A hint 1 s after the run began runs 3 s after that run's start.
  clock.Advance(milliseconds(1000));
  // The run began at 2400 ms and this hint comes at 3400 ms. The quiet time alone would allow a
  // run at 4900 ms, but the spacing holds it back until 2400 + 3000 = 5400 ms, 2000 ms from here.
  w.Schedule();
  clock.Advance(milliseconds(1999));
  EXPECT_EQ(runs, 1);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(runs, 2);
  // Stopped: a pending hint never runs and new ones do nothing.
  w.Schedule();
  w.Stop();
  w.Schedule();
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(runs, 2);
}

TEST(WakeSchedulerTest, SleepDetectorReportsBootClockJumps) {
  SleepDetector d(std::chrono::seconds(5));
  using std::chrono::seconds;
  // The first look has nothing to compare with and gives 0, although the two clocks already differ
  // by 50 s.
  EXPECT_EQ(d.Observe(seconds(100), seconds(50)), seconds(0));
  EXPECT_EQ(d.Observe(seconds(110), seconds(60)), seconds(0));
  // The first clock moved on by 290 s and the second by 10 s; the difference of 280 s is the
  // sleep.
  EXPECT_EQ(d.Observe(seconds(400), seconds(70)), seconds(280));  // slept 280 s
  // Both clocks moved on by 10 s since the last look, so the same sleep is not reported a second
  // time.
  EXPECT_EQ(d.Observe(seconds(410), seconds(80)), seconds(0));
}

TEST(ConfigTest, SettingsTakeEnvironmentFallbacks) {
  localconfig::Config c;
  ::setenv("KIVO_RELAY_URL", "  https://relay.example  ", 1);
  ::setenv("KIVO_RENDEZVOUS_URL", " https://rv.example ", 1);
  ::setenv("KIVO_RELAY_ACCESS_KEY", " k ", 1);
  // The configuration is a default one without a relay URL or key of its own, so the values come
  // from the environment.
  auto s = ToSettings(c);
  EXPECT_EQ(s.sync.relay.url, "https://relay.example");
  EXPECT_EQ(s.rendezvous_url, " https://rv.example ");  // used as it is
  EXPECT_EQ(s.sync.relay.access_key, "k");
  ::setenv("KIVO_RELAY_URL", "   ", 1);
  // A URL of nothing but blanks becomes empty. The environment is read again at each call, so the
  // changed variable takes effect without a new configuration.
  EXPECT_EQ(ToSettings(c).sync.relay.url, "");
  ::unsetenv("KIVO_RELAY_URL");
  ::unsetenv("KIVO_RENDEZVOUS_URL");
  ::unsetenv("KIVO_RELAY_ACCESS_KEY");
}

TEST(ConfigTest, BuiltinPluginsInOrderWithPolicies) {
  localconfig::Config c;
  auto ids = [](const std::vector<BuiltinChoice>& v) {
    std::vector<std::string> out;
    for (auto& b : v) out.push_back(b.id);
    return out;
  };
  auto all = BuiltinPlugins(c);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"builtin.nettrell", "builtin.security", "builtin.classify",
                                                "builtin.preview", "builtin.export"}));
  EXPECT_EQ(all[1].on_error, "block_sync");  // the guard, whatever the policy says
  EXPECT_EQ(all[2].on_error, "continue");
  EXPECT_FALSE(all[2].builtin_mark);
  localconfig::Instance off;
  off.enabled = false;
  // An instance switched off in the configuration drops out of the list: 5 - 1 = 4.
  c.plugins.instances.Set("builtin.classify", off);
  c.plugins.on_error = "block_sync";
  auto some = BuiltinPlugins(c);
  EXPECT_EQ(some.size(), 4u);
  // "builtin.classify" came third, so removing it leaves "builtin.security" at index 1, still with
  // its own policy.
  EXPECT_EQ(some[1].on_error, "block_sync");
}

TEST(DiagnosticsTest, NothingIsQueuedUntilTelemetryIsConfigured) {
  observability::Logging logging;
  observability::Telemetry off;
  ReleaseOptions no_key = MakeReleaseOptions("2.4.0", "https://elsewhere/i", "key");
  // A key was passed in, but with this endpoint the options come out without a token function.
  EXPECT_FALSE(no_key.token);
  ReleaseOptions with_key;
  with_key.token = [] { return std::string("k"); };
  Diagnostics d(with_key, logging, off, false, nullptr);
  d.StartProduct("cli", true);
  d.ProductEvent("x");
  EXPECT_EQ(d.pending_events(), 0);
  // Two calls were made above, but only one of them counts as a dropped event.
  EXPECT_EQ(d.dropped_events(), 1);
  observability::Telemetry on = off;
  // Telemetry as a whole and analytics within it are both switched on here, and `with_key`
  // supplies the token.
  on.enabled = true;
  on.analytics.enabled = true;
  Diagnostics d2(with_key, logging, on, false, nullptr);
  d2.StartProduct("cli", true);
  d2.StartProduct("cli", true);
  EXPECT_EQ(d2.pending_events(), 1);  // "app_started" once
}

}  // namespace
}  // namespace kivo::host
