/*
 * Drives Hooks with fake loggers, tracers and callbacks that record what reaches them and can be
 * made to throw. A test keeps its own shared_ptr to a logger or tracer it hands over, so it can
 * flip the fake's switches between calls and read its counters afterwards. Faults start inside the
 * fake, and the assertions look at what the caller still gets: a usable context, a callable end
 * function, later records.
 */
#include "engine/hooks.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kivo::engine {
namespace {

using runtime::Context;

struct Record {
  LogLevel level;
  std::string message;
  std::vector<LogAttr> attrs;
};

class RecordingLogger : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, std::span<const LogAttr> attrs) override {
    // The message and attributes arrive as views, so they are copied into owned storage that can
    // be read after Log has returned.
    records.push_back({level, std::string(message), {attrs.begin(), attrs.end()}});
  }
  std::vector<Record> records;
};

// Throws on its first record (a full disk), then records like any logger.
class FlakyLogger : public RecordingLogger {
 public:
  void Log(LogLevel level, std::string_view message, std::span<const LogAttr> attrs) override {
    // The counter rises even when the call throws: call one sees 0 and throws, call two sees 1 and
    // records, leaving calls at 2 with one record.
    if (calls++ == 0) throw std::runtime_error("disk full");
    RecordingLogger::Log(level, message, attrs);
  }
  int calls = 0;
};

// A tracer whose every operation can be told to throw or to return nothing.
class FakeTracer : public Tracer {
 public:
  bool throw_all = false;
  bool return_nothing = false;
  bool end_throws = false;
  int ends = 0;
  TraceSpanSpec last_spec;

  std::optional<Context> InheritTrace(const Context&, const Context& from) override {
    if (throw_all) throw std::runtime_error("inherit");
    if (return_nothing) return std::nullopt;
    return from;
  }
  std::pair<std::optional<Context>, TraceEnd> StartSpan(const Context& ctx, const TraceSpanSpec& spec) override {
    if (throw_all) throw std::runtime_error("start");
    // Stored before the return_nothing check, so the spec is captured even when no span comes
    // back.
    last_spec = spec;
    if (return_nothing) return {std::nullopt, nullptr};
    // The end function holds a raw pointer to this tracer, so the tracer must outlive it.
    return {ctx, [this](const TraceSpanFinish&) {
              // Counted before the throw, so a test can tell that a throwing end was reached.
              ++ends;
              if (end_throws) throw std::runtime_error("end");
            }};
  }
  std::string TraceParent(const Context&) override {
    // A handler for std::exception would miss this int; only a catch-all stops it.
    if (throw_all) throw 42;  // not even an exception class
    return "00-trace-span-01";
  }
};

TEST(LogName, FixedNames) {
  // The last three rows take the fallback name; "Engine Created" shows that matching is
  // case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"engine created", "engine.created"},
      {"engine started", "engine.started"},
      {"engine stopped", "engine.stopped"},
      {"engine closed", "engine.closed"},
      {"peer runtime generation unavailable", "sync.runtime_generation_unavailable"},
      {"start failed", "pipeline.failed"},
      {"relay peer profile origin mismatch", "pipeline.failed"},
      {"Engine Created", "pipeline.failed"},
  };
  for (auto [msg, name] : cases) EXPECT_EQ(LogName(msg), name) << msg;
}

TEST(HooksLog, StartFailedIsAWarningNamedPipelineFailedWithItsCode) {
  auto logger = std::make_shared<RecordingLogger>();
  Hooks h({.logger = logger});
  h.Logf(LogLevel::kWarn, "start failed", {{"code", std::string("unavailable")}});
  h.Logf(LogLevel::kInfo, "engine created");
  // ASSERT rather than EXPECT: the indexing below needs both records to exist.
  ASSERT_EQ(logger->records.size(), 2u);
  EXPECT_EQ(logger->records[0].level, LogLevel::kWarn);
  EXPECT_EQ(logger->records[0].message, "pipeline.failed");
  ASSERT_EQ(logger->records[0].attrs.size(), 1u);
  EXPECT_EQ(logger->records[0].attrs[0].key, "code");
  EXPECT_EQ(std::get<std::string>(logger->records[0].attrs[0].value), "unavailable");
  EXPECT_EQ(logger->records[1].message, "engine.created");
  EXPECT_EQ(logger->records[1].level, LogLevel::kInfo);
}

TEST(HooksLog, AFailingLoggerLosesOnlyTheRecordItFailedOn) {
  Hooks none;
  EXPECT_FALSE(none.has_logger());
  none.Logf(LogLevel::kError, "engine closed");  // no logger: nothing to reach

  auto logger = std::make_shared<FlakyLogger>();
  Hooks h({.logger = logger});
  h.Logf(LogLevel::kError, "engine closed");
  h.LogNamed(LogLevel::kDebug, kLogPipelineCompleted);
  EXPECT_EQ(logger->calls, 2) << "the logger stays in use after it failed";
  ASSERT_EQ(logger->records.size(), 1u);
  EXPECT_EQ(logger->records[0].message, kLogPipelineCompleted);
  EXPECT_EQ(logger->records[0].level, LogLevel::kDebug);
}

TEST(HooksTrace, WithoutTracerReturnsTheGivenContextAndANoopEnd) {
  Hooks h;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [ctx, end] = h.StartSpan(parent, kSpanCommit);
  ASSERT_TRUE(end);
  end({});
  end({.result = "ok"});
  // Cancelling the parent must show through ctx, which a fresh background context would fail.
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(h.TraceParent(ctx), "");
  EXPECT_TRUE(h.InheritTrace(ctx, nullptr).Done());
}

TEST(HooksTrace, PassesTheSpanFields) {
  auto tracer = std::make_shared<FakeTracer>();
  Hooks h({.tracer = tracer});
  auto [ctx, end] = h.StartSpan(Context::Background(), kSpanSyncReceive, kSpanKindServer, "00-remote-01", "p2p", "text");
  EXPECT_EQ(tracer->last_spec.name, "kivo.sync.receive");
  EXPECT_EQ(tracer->last_spec.kind, "server");
  EXPECT_EQ(tracer->last_spec.remote_parent, "00-remote-01");
  EXPECT_EQ(tracer->last_spec.backend, "p2p");
  EXPECT_EQ(tracer->last_spec.content_kind, "text");
  end({.result = "ok"});
  // The fake counts each call it receives, so a count of 1 means Hooks held back the second.
  end({.result = "ok"});
  EXPECT_EQ(tracer->ends, 1);  // a span ends once
  EXPECT_EQ(h.TraceParent(ctx), "00-trace-span-01");
}

TEST(HooksTrace, MisbehavingTracerNeverReachesTheCaller) {
  auto tracer = std::make_shared<FakeTracer>();
  Hooks h({.tracer = tracer});
  auto [given, cancel] = Context::WithCancel(Context::Background());

  tracer->throw_all = true;
  auto [ctx, end] = h.StartSpan(given, kSpanObserve);
  end({});
  cancel();
  EXPECT_TRUE(ctx.Done());  // the given context came back
  EXPECT_EQ(h.TraceParent(given), "");
  // This context is never cancelled, so Done() tells the two apart: a successful inherit would
  // return it and give false, while the fallback to the cancelled given context gives true.
  auto other = Context::Background();
  EXPECT_TRUE(h.InheritTrace(given, &other).Done());

  tracer->throw_all = false;
  tracer->return_nothing = true;
  auto [ctx2, end2] = h.StartSpan(given, kSpanApply);
  ASSERT_TRUE(end2);
  end2({});
  EXPECT_TRUE(ctx2.Done());
  EXPECT_TRUE(h.InheritTrace(given, &other).Done());

  // Spans start normally again and only ending fails. The earlier rounds never handed out the
  // counting end function, so ends is still 0 and the 1 below comes from end3 alone.
  tracer->return_nothing = false;
  tracer->end_throws = true;
  auto [ctx3, end3] = h.StartSpan(given, kSpanAction);
  end3({.result = "failed"});
  EXPECT_EQ(tracer->ends, 1);
}

TEST(HooksEvents, ProductAndDiagnosticHooksAreOptionalAndContained) {
  // With no callbacks set, both calls must simply return; the test has nothing else to check here.
  Hooks none;
  none.Product(Context::Background(), {.name = std::string(kProductHistoryApplied)});
  none.Diagnostic(Context::Background(), {.stage = "commit"});

  std::vector<std::string> seen;
  Hooks h({.diagnostics = [&](const Context&, const DiagnosticRecord& r) { seen.push_back(r.stage); },
           .product_events = [&](const Context&, const ProductEvent& e) {
             // Recorded before throwing, so the final comparison proves both that the event was
             // delivered and that the exception did not escape Product.
             seen.push_back(e.name);
             throw std::runtime_error("analytics down");
           }});
  h.Diagnostic(Context::Background(), {.stage = "commit"});
  h.Product(Context::Background(), {.name = std::string(kProductPairingCompleted)});
  EXPECT_EQ(seen, (std::vector<std::string>{"commit", "pairing_completed"}));
}

}  // namespace
}  // namespace kivo::engine
