// The inspector fed by the window's mirror from the local-API test server:
// a row click loads the trace, and its stage cards and attempts show what
// the service recorded.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit/audit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;

// Scripts the service's answers for a trace list, one trace's detail and its history item, then
// drives the drawn workspace with clicks and reads the resulting element texts. Drawing and
// loading advance together, so both waits draw a frame inside their condition. The order matters:
// the row must be on screen before it is clicked, and the detail loaded before its cards are
// looked up.
TEST(AuditInspectorService, ARowClickShowsTheServicesTrace) {
  testing::AuditWindow w;
  json listed = testing::Page({"trc_a", "trc_b"});
  listed["traces"][1]["stages"]["sync"] = "skipped";
  w.service.List("/v1/audit/traces", listed);
  json detail{{"trace", testing::Trace("trc_b", "skipped", "hist_b0000001")},
              {"steps",
               {{{"seq", 1}, {"stage", "processing"}, {"type", "processor.guard"}, {"status", "ok"},
                 {"duration_ms", 7}, {"actor_id", "guard.plugin"}}}},
              {"attempts",
               {{{"attempt_id", "att_1"}, {"trigger", "manual"},
                 {"targets", {{{"target_id", "dev-9"}, {"backend_id", "relay"}, {"receipt_stage", "remote_received"},
                               {"relay_outcome", "remote_received"}}}}}}}};
  w.service.Detail("trc_b", detail);
  w.service.History("hist_b0000001");
  desktopkit::testutil::Harness h(false, 1400, 1000);
  auto frame = [&] { w.DrawWorkspace(h); };
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        frame();
        return h.ui().Find("row-trc_b") != nullptr;
      },
      std::chrono::seconds(10)));
  frame();
  const ui::Rect r = h.Get("row-trc_b").rect;
  h.win().Click(r.x + 30, r.y + 10);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        frame();
        // The detail is tested before it is dereferenced, and the id check keeps another trace's
        // detail from ending the wait.
        return w.view.auditTrail.detail && w.view.auditTrail.detail->trace.trace_id == "trc_b" &&
               !w.view.auditTrail.detailLoading;
      },
      std::chrono::seconds(10)));
  frame();
  frame();
  // The step with seq 1 is found under step-1; its title is the actor_id, and type processor.guard
  // gives the tag guard.
  EXPECT_EQ(h.At({"stage-processing", "step-1", "title"}).text, "guard.plugin");
  EXPECT_EQ(h.At({"stage-processing", "step-1", "phase", "t"}).text, "guard");
  // The skipped sync stage starts collapsed; its ribbon pill opens it.
  EXPECT_EQ(h.Child(h.Get("stage-sync"), "body"), nullptr);
  const ui::Rect pill = h.Get("p-sync").rect;
  h.win().Click(pill.x + pill.w / 2, pill.y + pill.h / 2);
  frame();
  frame();
  EXPECT_EQ(h.At({"att-att_1", "title"}).text, "手动发送");
  // The row key joins target_id and backend_id, so dev-9 and relay give tg-dev-9-relay.
  EXPECT_EQ(h.At({"att-att_1", "tg-dev-9-relay", "relay", "v"}).text,
            auditRouteOutcomeLabel(auditViewOf(w.view), "remote_received"));
  // The id hist_b0000001 appears without its hist_ prefix.
  EXPECT_EQ(h.At({"hist-chip", "text"}).text, "#b0000001") << "the history item exists";
  EXPECT_NE(h.ui().Find("jump-hist"), nullptr);
}

}  // namespace
}  // namespace kivo::desktopui
