// The audit workspace tests' service and window: a local API test server
// that answers the audit and history reads (and any route a test adds),
// holds requests on demand, and a window's mirror on it with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/base/base_testutil_test.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui::testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace at = api::testing;

inline json Trace(const std::string& id, const std::string& sync = "ok", const std::string& history = "") {
  json t{{"trace_id", id},
         {"kind", "copy"},
         {"origin", "local_system"},
         {"size_bytes", 5},
         {"impact", "local_only"},
         {"created_ms", 1'700'000'000'000},
         {"updated_ms", 1'700'000'000'000},
         {"stages", {{"capture", "ok"}, {"processing", "ok"}, {"commit", "ok"}, {"sync", sync}, {"use", ""}, {"end", ""}}}};
  if (!history.empty()) t["history_id"] = history;
  return t;
}

inline json Page(const std::vector<std::string>& ids, const std::string& cursor = "") {
  json p{{"traces", json::array()}, {"availability", {{"status", "healthy"}, {"retention_days", 30}}}};
  for (const auto& id : ids) p["traces"].push_back(Trace(id));
  if (!cursor.empty()) p["next_cursor"] = cursor;
  return p;
}

// The service side of the workspace's reads: list pages by cursor, trace
// details, history items that exist; any read may be held until released.
class AuditService {
 public:
  AuditService()
      : server_([this](const at::RecordedRequest& r) { return answer(r); }) {}
  ~AuditService() { ReleaseAll(); }

  const std::string& path() const { return server_.path(); }
  // The list answer for requests whose target contains `needle` (the last
  // matching rule set wins).
  void List(std::string needle, json page) {
    std::lock_guard l(mu_);
    lists_.emplace_back(std::move(needle), std::move(page));
  }
  void Detail(const std::string& id, json trace) {
    std::lock_guard l(mu_);
    details_[id] = std::move(trace);
  }
  void History(const std::string& id) {
    std::lock_guard l(mu_);
    history_.push_back(id);
  }
  // Answers requests whose "METHOD target" starts with `prefix` by `fn`
  // (before every built-in answer).
  void Route(std::string prefix, std::function<at::Reply(const at::RecordedRequest&)> fn) {
    std::lock_guard l(mu_);
    routes_.emplace_back(std::move(prefix), std::move(fn));
  }
  std::vector<at::RecordedRequest> Requests() const { return server_.Requests(); }
  // Holds requests whose target starts with `prefix` until Release.
  void Hold(std::string prefix) {
    std::lock_guard l(mu_);
    held_.push_back(std::move(prefix));
  }
  void ReleaseAll() {
    {
      std::lock_guard l(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  int Waiting() const {
    std::lock_guard l(mu_);
    return waiting_;
  }
  // The audit and history reads, in order (the mirror's event stream left out).
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.target.rfind("/v1/audit/", 0) == 0 || r.target.rfind("/v1/history/", 0) == 0) out.push_back(r.target);
    }
    return out;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& t : Targets()) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  bool heldLocked(const std::string& target) const {
    for (const auto& h : held_) {
      if (target.rfind(h, 0) == 0) return true;
    }
    return false;
  }
  at::Reply answer(const at::RecordedRequest& r) {
    std::unique_lock l(mu_);
    if (heldLocked(r.target)) {
      ++waiting_;
      cv_.wait_for(l, 20s, [&] { return !heldLocked(r.target); });
      --waiting_;
    }
    for (const auto& [prefix, fn] : routes_) {
      if (r.Line().rfind(prefix, 0) == 0) {
        auto f = fn;
        l.unlock();
        return f(r);
      }
    }
    const std::string& t = r.target;
    if (t.rfind("/v1/audit/traces?", 0) == 0 || t == "/v1/audit/traces") {
      for (auto it = lists_.rbegin(); it != lists_.rend(); ++it) {
        if (t.find(it->first) != std::string::npos) return at::JsonReply(200, it->second.dump());
      }
      return at::JsonReply(500, R"({"error":"no page","reason":"internal"})");
    }
    if (t.rfind("/v1/audit/traces/", 0) == 0) {
      auto d = details_.find(t.substr(17));
      if (d == details_.end()) return at::JsonReply(404, R"({"error":"no such trace","reason":"not_found"})");
      return at::JsonReply(200, d->second.dump());
    }
    if (t.rfind("/v1/history/", 0) == 0) {
      std::string id = t.substr(12);
      if (std::find(history_.begin(), history_.end(), id) == history_.end()) {
        return at::JsonReply(404, R"({"error":"no such item","reason":"not_found"})");
      }
      return at::JsonReply(200, json{{"id", id}, {"revision", 1}, {"kind", "text"}, {"parts", json::array()}}.dump());
    }
    return at::JsonReply(404, R"({"error":"not here","reason":"not_found"})");
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> lists_;
  std::map<std::string, json> details_;
  std::vector<std::string> history_;
  std::vector<std::string> held_;
  std::vector<std::pair<std::string, std::function<at::Reply(const at::RecordedRequest&)>>> routes_;
  int waiting_ = 0;
  at::TestServer server_;
};

// A window's mirror on the audit service, with a fake clock. Frames here
// run only the continuations (the first step of every poll), so the
// history loaders of the mirror stay out of these tests.
struct AuditWindow {
  AuditWindow() : client(service.path()) {
    view.live = &live;
    live.start(runtime::Context::BackgroundWithClock(clock), &client, clock);
  }
  ~AuditWindow() {
    service.ReleaseAll();
    live.close();
  }
  void Frame() {
    while (auto c = live.core->results.TryPop()) (*c)();
  }
  // Frames until `pred` holds; the bound only stops a hung test.
  bool FramesUntil(const std::function<bool()>& pred) {
    return base::testing::WaitUntil(
        [&] {
          Frame();
          return pred();
        },
        10s);
  }
  bool Idle() {
    return FramesUntil([&] { return !view.auditTrail.loading && !view.auditTrail.detailLoading; });
  }
  // A frame, then the audit workspace drawn by `h` in a 1300 x 960 content
  // pane, under its toolbar when `toolbar`.
  void DrawWorkspace(desktopkit::testutil::Harness& h, bool toolbar = false) {
    Frame();
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      auditWorkspaceDescription d = auditWorkspace(auditViewOf(view), kit, ui);
      ui.Open(ui::Kind::Box, ui::Style{.width = 1300, .height = 960});
      if (toolbar && d.props.Toolbar) d.props.Toolbar();
      d.content();
      ui.Close();
    });
  }

  runtime::FakeClock clock;
  AuditService service;
  api::Client client;
  liveState live;
  viewState view;
};

}  // namespace kivo::desktopui::testing
