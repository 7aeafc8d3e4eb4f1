// The node's audit operations over the engine's real audit trail, and the
// JSON forms the audit routes send.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/service/internal/host/node.h"
#include "app/service/internal/host/node_audit.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

struct AuditNode {
  explicit AuditNode(bool audit_on, runtime::Clock* clock = nullptr, int64_t export_limit = 0) {
    auto m = localconfig::Manager::Open(dir / "config.toml");
    if (!m) std::abort();
    cfg = std::move(*m);
    Options o;
    o.dir = dir.path();
    o.settings = cfg.get();
    o.custom_net = true;
    o.clock = clock;
    o.audit_export_limit = export_limit;
    if (!audit_on) {
      o.audit = engine::AuditOptions{};
      o.audit->disabled = true;
    }
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
    o.service_info = [in] { return in; };
    auto n = Node::Open(Bg(), std::move(o));
    if (!n) ADD_FAILURE() << n.error().Text();
    else node = std::move(*n);
  }
  ~AuditNode() {
    if (node) (void)node->Close(Bg());
  }
  TestDir dir;
  std::unique_ptr<localconfig::Manager> cfg;
  std::unique_ptr<Node> node;
};

TEST(NodeAuditTest, TracesRetentionAndClearingPassThrough) {
  AuditNode f(true);
  ASSERT_TRUE(f.node);
  ASSERT_TRUE(f.node->Start(Bg()));

  auto bad = f.node->SetAuditRetention(Bg(), 14);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid_argument: audit retention must be 7, 30, or 90 days");
  EXPECT_TRUE(f.node->SetAuditRetention(Bg(), 30));

  auto none = f.node->AuditTrace(Bg(), "trc_unknown");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // Clearing leaves one system trace, its receipt, which reads back whole.
  auto receipt = f.node->ClearAuditTrail(Bg());
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->Trace.Kind, "system");
  auto json = AuditDetailJson(*receipt);
  ASSERT_GE(json.size(), 3u);
  EXPECT_EQ(json.begin().key(), "parent_trace_available");
  EXPECT_TRUE(json["steps"].is_array());
  EXPECT_EQ(json["trace"]["trace_id"], receipt->Trace.TraceID);
  EXPECT_EQ(json["trace"]["stages"].size(), 6u);

  auto list = f.node->ListAuditTraces(Bg(), audit::ListQuery{});
  ASSERT_TRUE(list) << list.error().Text();
  auto lj = AuditListJson(*list);
  EXPECT_TRUE(lj["traces"].is_array());
  EXPECT_FALSE(lj["availability"]["status"].get<std::string>().empty()) << lj;
  bool listed = false;
  for (const auto& t : list->Traces) listed = listed || t.TraceID == receipt->Trace.TraceID;
  EXPECT_TRUE(listed) << lj;
  auto again = f.node->AuditTrace(Bg(), receipt->Trace.TraceID);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->Trace.TraceID, receipt->Trace.TraceID);
}

TEST(NodeAuditTest, ExportWritesJsonLinesOrCsvOfTheTrail) {
  AuditNode f(true);
  ASSERT_TRUE(f.node);
  ASSERT_TRUE(f.node->Start(Bg()));
  auto receipt = f.node->ClearAuditTrail(Bg());
  ASSERT_TRUE(receipt) << receipt.error().Text();

  auto run = [&](const std::string& format, std::vector<std::string>* writes) {
    return f.node->ExportAudit(Bg(), format, audit::ListQuery{}, [writes](std::string_view b) -> kivo::Status {
      writes->emplace_back(b);
      return Ok();
    });
  };
  std::vector<std::string> lines;
  ASSERT_TRUE(run("jsonl", &lines));
  ASSERT_EQ(lines.size(), 1u);  // one page, one write
  ASSERT_TRUE(lines[0].ends_with("\n"));
  auto j = nlohmann::ordered_json::parse(lines[0].substr(0, lines[0].find('\n')));
  EXPECT_EQ(j["trace"]["trace_id"], receipt->Trace.TraceID);
  EXPECT_EQ(j.begin().key(), "parent_trace_available");

  std::vector<std::string> csv;
  ASSERT_TRUE(run("csv", &csv));
  ASSERT_EQ(csv.size(), 1u);
  EXPECT_TRUE(csv[0].starts_with("trace_id,kind,origin,created_ms,updated_ms,impact,detail_json\n" +
                                 receipt->Trace.TraceID + ",system,"))
      << csv[0];
  EXPECT_NE(csv[0].find(",\"{\"\"parent_trace_available\"\":"), std::string::npos) << csv[0];

  std::vector<std::string> none;
  EXPECT_EQ(run("json", &none).error().Text(), "invalid_argument: audit export format must be jsonl or csv");
  audit::ListQuery inverted;
  inverted.SinceMs = 10;
  inverted.UntilMs = 5;
  EXPECT_EQ(f.node->ExportAudit(Bg(), "csv", inverted, [](std::string_view) { return Ok(); }).error().Text(),
            "invalid_argument: invalid audit export options");
  // A sink that fails ends the export as a failed audit operation.
  auto failed = f.node->ExportAudit(Bg(), "jsonl", audit::ListQuery{},
                                    [](std::string_view) -> kivo::Status { return Fail(Error::New("gone")); });
  EXPECT_EQ(failed.error().Text(), "unavailable: audit operation failed");
  EXPECT_TRUE(none.empty());
}

TEST(NodeAuditTest, WithoutATrailManagementIsUnavailableAndReadsAreEmpty) {
  AuditNode f(false);
  ASSERT_TRUE(f.node);
  EXPECT_EQ(f.node->ClearAuditTrail(Bg()).error().Text(), "unavailable: audit collection is unavailable");
  EXPECT_EQ(f.node->SetAuditRetention(Bg(), 30).error().code(), engine::kUnavailable);
  // The retention's range is checked first, whatever the trail.
  EXPECT_EQ(f.node->SetAuditRetention(Bg(), 14).error().code(), engine::kInvalidArgument);
  EXPECT_EQ(f.node->ExportAudit(Bg(), "jsonl", audit::ListQuery{}, [](std::string_view) { return Ok(); })
                .error()
                .Text(),
            "unavailable: audit collection is unavailable");
  auto list = f.node->ListAuditTraces(Bg(), audit::ListQuery{});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->Traces.empty());
  EXPECT_EQ(AuditListJson(*list)["availability"]["status"], "unavailable");
  auto trace = f.node->AuditTrace(Bg(), "trc_x");
  ASSERT_TRUE(trace);
  EXPECT_FALSE(trace->has_value());
}

TEST(NodeAuditTest, FailuresAreTheEngineFixedAnswers) {
  AuditNode f(true);
  ASSERT_TRUE(f.node);
  // The retention's range is checked before the call is admitted.
  auto [ended, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  EXPECT_EQ(f.node->SetAuditRetention(ended, 14).error().Text(),
            "invalid_argument: audit retention must be 7, 30, or 90 days");
  // A clear publishes its "audit" event at once, even right after another.
  auto sub = f.node->Engine().SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  ASSERT_TRUE(f.node->ClearAuditTrail(Bg()));
  ASSERT_TRUE(f.node->ClearAuditTrail(Bg()));
  f.node->Engine().historyChanged({"marker"});
  int audits = 0;
  for (;;) {
    auto ev = (*sub)->Next(Bg());
    ASSERT_TRUE(ev) << ev.error().Text();
    if (ev->kind == engine::kEventHistory) break;
    if (ev->kind == engine::kEventAudit) ++audits;
  }
  EXPECT_GE(audits, 2);
  // A store that has gone is a fixed message, not the store's own error.
  ASSERT_TRUE(f.node->Engine().audit().Close());
  auto list = f.node->ListAuditTraces(Bg(), audit::ListQuery{});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "unavailable: audit query failed");
  EXPECT_EQ(list.error().Cause(), nullptr);
  EXPECT_EQ(f.node->AuditTrace(Bg(), "trc_x").error().Text(), "unavailable: audit detail query failed");
}

TEST(NodeAuditTest, CaptureBlockReportsAreCheckedAndRecorded) {
  AuditNode f(true);
  ASSERT_TRUE(f.node);
  auto id = f.node->AuditApi().RecordCaptureBlock(
      Bg(), nlohmann::json::parse(R"({"source_application":{"platform":"linux","identifier":"org.x.Pass",
        "name":"Pass","attribution":"clipboard_owner"},"os_marker":"password_manager","at_ms":1700000000000})"));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(f.node->Engine().audit().Flush(Bg()));
  auto t = f.node->AuditApi().GetAuditTrace(Bg(), *id);
  ASSERT_TRUE(t && t->has_value());
  const auto& j = (**t)["trace"];
  EXPECT_EQ(j["primary_reason"], "password_manager") << **t;
  EXPECT_EQ(j["source_app_id"], "org.x.Pass");
  EXPECT_FALSE(j.contains("source_app_name"));
  EXPECT_EQ(j["created_ms"], 1700000000000);
  for (const char* bad : {R"({"os_marker":7})", R"({"at_ms":"soon"})", R"({"source_application":{"platform":1}})",
                          R"({"source_application":{"platform":"linux","identifier":""}})"}) {
    auto r = f.node->AuditApi().RecordCaptureBlock(Bg(), nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid_argument: invalid audit request") << bad;
  }
}

TEST(NodeAuditTest, ExportPagesIgnoreTheCallersCursorAndAClearBetweenPagesIsAConflict) {
  AuditNode f(true);
  ASSERT_TRUE(f.node);
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = f.node->Engine().RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", 0);
    ASSERT_TRUE(id && !id->empty());
    ids.insert(*id);
  }
  ASSERT_TRUE(f.node->Engine().audit().Flush(Bg()));
  audit::ListQuery paged;
  paged.Cursor = "not-a-cursor";
  paged.Limit = 1;
  std::vector<std::string> writes;
  ASSERT_TRUE(f.node->ExportAudit(Bg(), "csv", paged, [&](std::string_view b) -> kivo::Status {
    writes.emplace_back(b);
    return Ok();
  }));
  // Pages of 8 whole traces, the header once at the top.
  ASSERT_EQ(writes.size(), 3u);
  std::string all;
  for (const auto& w : writes) all += w;
  size_t headers = 0, rows = 0;
  std::set<std::string> exported;
  for (size_t at = 0; at < all.size();) {
    const size_t nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(at, nl - at);
    if (line.starts_with("trace_id,")) {
      ++headers;
    } else {
      ++rows;
      exported.insert(line.substr(0, line.find(',')));
    }
    at = nl + 1;
  }
  EXPECT_EQ(headers, 1u);
  EXPECT_EQ(rows, 20u);
  EXPECT_EQ(exported, ids);

  // A clear while the export is between pages ends it at its next check,
  // after the one page already written.
  int pages = 0;
  auto st = f.node->ExportAudit(Bg(), "jsonl", audit::ListQuery{}, [&](std::string_view) -> kivo::Status {
    if (++pages == 1) {
      EXPECT_TRUE(f.node->ClearAuditTrail(Bg()));
    }
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "conflict: audit log was cleared during export");
  EXPECT_EQ(pages, 1);

  // An empty selection: the header alone in CSV, nothing in JSON lines.
  audit::ListQuery none;
  none.Kind = "no-such-kind";
  for (auto [format, want] : {std::pair{"csv", "trace_id,kind,origin,created_ms,updated_ms,impact,detail_json\n"},
                              std::pair{"jsonl", ""}}) {
    std::string out;
    ASSERT_TRUE(f.node->ExportAudit(Bg(), format, none, [&](std::string_view b) -> kivo::Status {
      out += b;
      return Ok();
    }));
    EXPECT_EQ(out, want) << format;
  }
}

// An export runs for at most 30 s: one that is still going then ends at its
// next page with a timeout, after the pages already written; one that
// finishes just inside the limit is whole.
TEST(NodeAuditTest, ExportEndsAtThirtySeconds) {
  runtime::FakeClock clock;
  AuditNode f(true, &clock);
  ASSERT_TRUE(f.node);
  // Made before the export starts: only those go in.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(f.node->Engine().RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", clock.NowMs() - 1000));
  }
  ASSERT_TRUE(f.node->Engine().audit().Flush(Bg()));
  struct {
    std::chrono::milliseconds per_page;
    bool whole;
    int pages;
  } cases[] = {{std::chrono::milliseconds(9'999), true, 3}, {std::chrono::milliseconds(30'000), false, 1}};
  for (const auto& c : cases) {
    int pages = 0;
    auto st = f.node->ExportAudit(Bg(), "jsonl", audit::ListQuery{}, [&](std::string_view) -> kivo::Status {
      ++pages;
      clock.Advance(c.per_page);
      return Ok();
    });
    EXPECT_EQ(static_cast<bool>(st), c.whole) << c.per_page.count() << (st ? "" : st.error().Text());
    if (!st) {
      EXPECT_EQ(st.error().code(), engine::kTimeout) << st.error().Text();
    }
    EXPECT_EQ(pages, c.pages) << c.per_page.count();
  }
}

// An export stops before the page that would take it past its size limit
// (64 MiB in the service; a small one here): what it wrote is whole pages,
// and an export that fits the limit exactly is whole.
TEST(NodeAuditTest, ExportEndsBeforeThePageOverItsSizeLimit) {
  runtime::FakeClock clock;
  std::vector<size_t> sizes;  // of each page of an unlimited export
  {
    AuditNode f(true, &clock);
    ASSERT_TRUE(f.node);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(f.node->Engine().RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", clock.NowMs() - 1000));
    }
    ASSERT_TRUE(f.node->Engine().audit().Flush(Bg()));
    ASSERT_TRUE(f.node->ExportAudit(Bg(), "jsonl", audit::ListQuery{}, [&](std::string_view b) -> kivo::Status {
      sizes.push_back(b.size());
      return Ok();
    }));
  }
  ASSERT_EQ(sizes.size(), 3u);
  const int64_t total = static_cast<int64_t>(sizes[0] + sizes[1] + sizes[2]);
  const int64_t two = static_cast<int64_t>(sizes[0] + sizes[1]);
  struct {
    int64_t limit;
    bool whole;
    int pages;
  } cases[] = {{total, true, 3}, {total - 1, false, 2}, {two, false, 2}, {static_cast<int64_t>(sizes[0]) - 1, false, 0}};
  for (const auto& c : cases) {
    AuditNode f(true, &clock, c.limit);
    ASSERT_TRUE(f.node);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(f.node->Engine().RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", clock.NowMs() - 1000));
    }
    ASSERT_TRUE(f.node->Engine().audit().Flush(Bg()));
    int pages = 0;
    int64_t out = 0;
    auto st = f.node->ExportAudit(Bg(), "jsonl", audit::ListQuery{}, [&](std::string_view b) -> kivo::Status {
      ++pages;
      out += static_cast<int64_t>(b.size());
      return Ok();
    });
    EXPECT_EQ(static_cast<bool>(st), c.whole) << c.limit;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "limit_exceeded: audit export exceeds the size limit") << c.limit;
    }
    EXPECT_EQ(pages, c.pages) << c.limit;
    EXPECT_LE(out, c.limit) << c.limit;
  }
}

// With parts, an export larger than its size limit still arrives whole:
// each part ends after its last page that fits and names where the next
// goes on; the parts joined hold every trace once, in the export's order,
// the CSV header once, and not the trace made after the first part began.
TEST(NodeAuditTest, AnExportPastItsSizeLimitArrivesWholeInParts) {
  runtime::FakeClock clock;
  for (const std::string format : {"jsonl", "csv"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> want;  // newest first, as the export orders
    auto fill = [&](AuditNode& n) {
      want.clear();
      for (int i = 0; i < 20; ++i) {
        auto id = n.node->Engine().RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", clock.NowMs() - 1000 + i);
        ASSERT_TRUE(id && !id->empty());
        want.insert(want.begin(), *id);
      }
      ASSERT_TRUE(n.node->Engine().audit().Flush(Bg()));
    };
    // The pages of a trail like it, unlimited: the limit gives a part room
    // for its largest page but never for two.
    size_t largest = 0;
    {
      AuditNode n(true, &clock);
      ASSERT_TRUE(n.node);
      fill(n);
      ASSERT_TRUE(n.node->ExportAudit(Bg(), format, audit::ListQuery{}, [&](std::string_view b) -> kivo::Status {
        largest = std::max(largest, b.size());
        return Ok();
      }));
    }
    const int64_t limit = static_cast<int64_t>(largest) + 64;
    AuditNode f(true, &clock, limit);
    ASSERT_TRUE(f.node);
    fill(f);
    std::string joined;
    Node::AuditExportPart part;
    std::vector<size_t> sizes;
    do {
      part.from = part.next;
      size_t before = joined.size();
      ASSERT_TRUE(f.node->ExportAudit(
          Bg(), format, audit::ListQuery{},
          [&](std::string_view b) -> kivo::Status {
            joined += b;
            return Ok();
          },
          &part));
      sizes.push_back(joined.size() - before);
      // Made after the export began: it belongs to the next export.
      if (sizes.size() == 1) {
        clock.Advance(std::chrono::seconds(1));
        ASSERT_TRUE(f.node->Engine().RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", clock.NowMs()));
        ASSERT_TRUE(f.node->Engine().audit().Flush(Bg()));
      }
    } while (!part.next.empty() && sizes.size() < 10);
    ASSERT_EQ(sizes.size(), 3u);
    for (size_t n : sizes) EXPECT_LE(static_cast<int64_t>(n), limit);
    std::vector<std::string> got;
    int headers = 0;
    for (size_t at = 0; at < joined.size();) {
      const size_t nl = joined.find('\n', at);
      ASSERT_NE(nl, std::string::npos);
      const std::string line = joined.substr(at, nl - at);
      at = nl + 1;
      if (line.starts_with("trace_id,")) {
        ++headers;
        continue;
      }
      if (format == "csv") {
        got.push_back(line.substr(0, line.find(',')));
      } else {
        auto j = nlohmann::json::parse(line);
        got.push_back(j["trace"]["trace_id"].get<std::string>());
      }
    }
    EXPECT_EQ(headers, format == "csv" ? 1 : 0);
    EXPECT_EQ(got, want);
  }
}

// A part's token is checked: one the service did not write is refused (it
// must not restart from the top), one from before a clear is a conflict,
// and a single page over the limit cannot be cut into parts.
TEST(NodeAuditTest, AnExportPartFromABadOrStaleTokenIsRefused) {
  runtime::FakeClock clock;
  AuditNode f(true, &clock, 1);
  ASSERT_TRUE(f.node);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.node->Engine().RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", clock.NowMs() - 1000));
  }
  ASSERT_TRUE(f.node->Engine().audit().Flush(Bg()));
  auto run = [&](const std::string& from) {
    Node::AuditExportPart part{.from = from};
    int writes = 0;
    auto st = f.node->ExportAudit(Bg(), "jsonl", audit::ListQuery{}, [&](std::string_view) -> kivo::Status {
      ++writes;
      return Ok();
    }, &part);
    EXPECT_EQ(writes, 0) << from;
    EXPECT_EQ(part.next, "") << from;
    return st;
  };
  EXPECT_EQ(run("").error().Text(), "limit_exceeded: audit export exceeds the size limit");
  for (const char* bad : {"x", "1.2", "0.5.6:trc", "1.0.6:trc", "1.5.6", "1.5.6:", "1.5.:trc", "1.5.-6:trc", "-1.5.6:trc"}) {
    auto st = run(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "invalid_argument: invalid audit export continuation") << bad;
  }
  // A generation other than the trail's: the trail was cleared meanwhile.
  auto stale = run("999999.5.6:trc_x");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "conflict: audit log was cleared during export");
}

// The background answer through the node: an empty one keeps its session
// list and leaves the summary out; a window writes its process lists with
// the figures that are 0 left out, and `on_demand` only when there is one.
TEST(NodeAuditTest, BackgroundPerformanceAnswersAndItsJson) {
  for (bool trail : {true, false}) {
    AuditNode n(trail);
    ASSERT_TRUE(n.node);
    auto empty = n.node->AuditApi().GetAuditBackgroundPerf(Bg(), 0, 0, 0);
    ASSERT_TRUE(empty) << empty.error().Text();
    EXPECT_EQ(empty->dump(), R"({"sessions":[]})") << trail;
    auto refused = n.node->AuditApi().GetAuditBackgroundPerf(Bg(), 0, 0, 101);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "invalid_argument: invalid background performance limit");
    auto ranged = n.node->AuditApi().GetAuditBackgroundPerf(Bg(), 5, 6, 0);
    EXPECT_EQ(ranged ? "" : ranged.error().Text(), trail ? "" : "unavailable: persistent performance history is disabled");
  }

  procmetrics::BackgroundPerfWindow w;
  w.status = "completed";
  w.started_at_ms = 10;
  w.ended_at_ms = 20;
  w.duration_ms = 10;
  w.sample_count = 2;
  w.total_avg_cpu_percent = 1.5;
  w.processes.push_back({"system.kivod", "kivod", "core", 2, 0, 1.5, 2, false, 0, 0});
  EXPECT_EQ(BackgroundPerfWindowJson(w).dump(),
            R"({"status":"completed","started_at_ms":10,"ended_at_ms":20,"duration_ms":10,"sample_count":2,)"
            R"("total_avg_cpu_percent":1.5,"total_peak_cpu_percent":0.0,"total_avg_memory_bytes":0,)"
            R"("total_peak_memory_bytes":0,"memory_supported":false,"processes":[{"id":"system.kivod",)"
            R"("name":"kivod","runtime":"core","sample_count":2,"avg_cpu_percent":1.5,"peak_cpu_percent":2.0,)"
            R"("memory_supported":false}]})");
  w.processes.clear();
  w.on_demand.push_back({"system.cue", "system.cue", "core", 3, 2, 0, 0, true, 56, 60});
  procmetrics::BackgroundPerfHistory h;
  h.sessions.push_back(w);
  h.summary = w;
  h.summary->status = "summary";
  auto j = AuditBackgroundPerfJson(h);
  EXPECT_EQ(j["summary"]["status"], "summary");
  EXPECT_TRUE(j["sessions"][0]["processes"].is_array());
  EXPECT_TRUE(j["sessions"][0]["processes"].empty());
  EXPECT_EQ(j["sessions"][0]["on_demand"].dump(),
            R"([{"id":"system.cue","name":"system.cue","runtime":"core","sample_count":3,"activations":2,)"
            R"("avg_cpu_percent":0.0,"peak_cpu_percent":0.0,"memory_supported":true,"avg_memory_bytes":56,)"
            R"("peak_memory_bytes":60}])");
  procmetrics::PerfResult r;
  EXPECT_FALSE(AuditPluginPerfJson(r, std::nullopt).contains("background_window"));
  r.background_window = w;
  EXPECT_EQ(AuditPluginPerfJson(r, std::nullopt)["background_window"]["status"], "completed");
}

}  // namespace
}  // namespace kivo::host
