/*
 * Tests the diagnostics routes through a LocalServer whose node hands out a TestController, and
 * the field decoder on its own at the end. A request passes the size cap, then the decoder, then
 * the controller, and a refusal at any of these stages has to come out in the same fixed form, so
 * the case tables mix causes from all of them. The controller keeps what reached it behind a
 * mutex, and the tests lock that mutex before they look. One test lets a route throw and checks
 * that the exception arrives in the controller unchanged.
 */
#include <functional>
#include <stdexcept>

#include "app/service/internal/server/diagnostics_decode.h"
#include "app/service/internal/server/server_testutil_test.h"

namespace kivo::server {
namespace {

using testing::Do;
using testing::LocalServer;

// A controller that applies the value checks a real one makes and records
// what reached it; Close makes every changing call "unavailable".
class TestController : public DiagnosticsPort {
 public:
  Result<nlohmann::ordered_json> Levels() override { return State(); }
  Result<nlohmann::ordered_json> Telemetry() override {
    // Fixed values that depend neither on the mutex nor on closed, so this read goes on working
    // after Close.
    return nlohmann::json{{"configured_enabled", false}, {"effective_enabled", false}};
  }
  Result<nlohmann::ordered_json> SetLevel(const std::string& target, const std::string& level,
                                  int64_t duration, bool clear) override {
    base::MutexLock l(mu);
    // The route compares this exact text to choose 503; the other errors below come out as 400.
    if (closed) return Fail(Error::New("unavailable"));
    if (target != "local" && target != "remote") return Fail(Error::New("invalid target"));
    // A reset skips the level and duration checks, because the DELETE route passes an empty level
    // and a duration of 0.
    if (clear) {
      levels.erase(target);
    } else {
      // Both ends of the range are accepted: 1 and 3600 pass, 0 and 3601 do not. A duration too
      // large for int64 arrives as INT64_MAX and fails here as well.
      if ((level != "debug" && level != "info" && level != "warn" && level != "error") ||
          duration < 1 || duration > 3600) {
        return Fail(Error::New("invalid level or duration"));
      }
      levels[target] = level;
    }
    // The lock is already held here, so this calls StateLocked; State would lock mu a second time.
    return StateLocked();
  }
  kivo::Status RecordDesktopResourceSample(const ResourceSample& s) override {
    base::MutexLock l(mu);
    if (closed) return Fail(Error::New("unavailable"));
    if (s.process_role != "gui" && s.process_role != "tray" && s.process_role != "quick_panel") {
      return Fail(Error::New("invalid_argument"));
    }
    ++samples;
    return Ok();
  }
  kivo::Status RecordDesktopQuickPanelSample(const QuickPanelSample&) override {
    base::MutexLock l(mu);
    if (closed) return Fail(Error::New("unavailable"));
    // Shares its counter with the resource samples, so a test sees only the sum of both kinds.
    ++samples;
    return Ok();
  }
  kivo::Status RecordException(const ExceptionReport& r) override {
    base::MutexLock l(mu);
    if (closed) return Fail(Error::New("unavailable"));
    reports.push_back(r);
    return Ok();
  }
  void RecoverAndReport(const std::string& product, const std::string& role,
                        const std::exception_ptr& fault) override {
    base::MutexLock l(mu);
    // Keeps the exception pointer itself, not a text made from it, so that a test can rethrow it
    // and check its type and value. It does not look at closed.
    faults.push_back({product, role, fault});
  }
  void Close() {
    base::MutexLock l(mu);
    closed = true;
  }

  // Public so that tests can lock it around their reads of the fields below, which the server's
  // handlers write while requests run.
  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  // Holds overrides only. A target that is missing here is at its configured level, and a reset
  // simply erases the entry.
  std::map<std::string, std::string> levels GUARDED_BY(mu);
  int samples GUARDED_BY(mu) = 0;
  std::vector<ExceptionReport> reports GUARDED_BY(mu);
  struct Fault {
    std::string product, role;
    std::exception_ptr fault;
  };
  std::vector<Fault> faults GUARDED_BY(mu);

 private:
  Result<nlohmann::json> State() {
    base::MutexLock l(mu);
    return StateLocked();
  }
  // Lists both targets whether or not they are overridden. After "remote" is set to "warn", it
  // shows "warn" from "override" while "local" still shows "info" from "config".
  nlohmann::json StateLocked() REQUIRES(mu) {
    nlohmann::json j;
    for (const char* t : {"local", "remote"}) {
      auto it = levels.find(t);
      j[t] = {{"effective_level", it == levels.end() ? "info" : it->second},
              {"source", it == levels.end() ? "config" : "override"}};
    }
    return j;
  }
};

class DiagNode : public testing::TestNode {
 public:
  TestController controller;
  // The routes keep this raw pointer for as long as they exist, so a test declares the node before
  // its server, and the server is destroyed first.
  DiagnosticsPort* Diagnostics() override { return &controller; }
};

// Neither text has the line end that the server puts after a JSON reply; the comparisons add it.
constexpr const char* kInvalid = R"({"error":"invalid diagnostics request","reason":"invalid_argument"})";
constexpr const char* kUnavailable = R"({"error":"invalid diagnostics request","reason":"unavailable"})";

// A resource sample padded with white space to exactly `size` bytes.
std::string SampleOfSize(size_t size, std::string role = "gui") {
  std::string s = R"({"process_role":")" + role +
                  R"(","app_state":"foreground","window_seconds":60,"cpu_seconds":0.5})";
  // The spaces go in right after the opening brace, where JSON ignores them, so only the length
  // changes. The "gui" sample is 85 bytes, so a size of 1024 adds 939 spaces; a size below the
  // natural length, such as 0, leaves it as it is.
  if (s.size() < size) s.insert(1, size - s.size(), ' ');
  return s;
}

TEST(Diagnostics, SampleBodiesAndTheirChecks) {
  DiagNode node;
  LocalServer srv(node);
  // The members common to the hand-written cases. Each case puts process_role before them and
  // cpu_seconds, or its absence, after them, so that one thing differs from a valid sample.
  const std::string base = R"("app_state":"foreground","window_seconds":60)";
  struct Case {
    std::string name, target, body;
    int status;
  } cases[] = {
      {"exactly the cap", "/v1/diagnostics/resource-sample", SampleOfSize(1024), 204},
      {"one byte past the cap", "/v1/diagnostics/resource-sample", SampleOfSize(1025), 400},
      {"empty", "/v1/diagnostics/resource-sample", "", 400},
      {"repeated key", "/v1/diagnostics/resource-sample",
       R"({"process_role":"gui",)" + base + R"(,"cpu_seconds":1,"cpu_seconds":2})", 400},
      {"extra key", "/v1/diagnostics/resource-sample",
       R"({"process_role":"gui",)" + base + R"(,"cpu_seconds":1,"extra":1})", 400},
      {"missing required", "/v1/diagnostics/resource-sample", R"({"process_role":"gui",)" + base + "}",
       400},
      {"required null counts as present", "/v1/diagnostics/resource-sample",
       R"({"process_role":"gui",)" + base + R"(,"cpu_seconds":null})", 204},
      {"negative unsigned", "/v1/diagnostics/resource-sample",
       R"({"process_role":"gui",)" + base + R"(,"cpu_seconds":1,"wakeups":-1})", 400},
      {"fractional unsigned", "/v1/diagnostics/resource-sample",
       R"({"process_role":"gui",)" + base + R"(,"cpu_seconds":1,"memory_footprint_bytes":1.5})", 400},
      {"number for a string", "/v1/diagnostics/resource-sample",
       R"({"process_role":7,)" + base + R"(,"cpu_seconds":1})", 400},
      {"trailing value", "/v1/diagnostics/resource-sample", SampleOfSize(0) + "{}", 400},
      {"role the controller refuses", "/v1/diagnostics/resource-sample", SampleOfSize(0, "service"),
       400},
      {"panel sample", "/v1/diagnostics/quick-panel-sample",
       R"({"event":"opened","trigger":"hotkey","used_search":true,"duration_seconds":0.2})", 204},
      {"panel null flag", "/v1/diagnostics/quick-panel-sample", R"({"event":"opened","used_search":null})",
       400},
      {"panel without event", "/v1/diagnostics/quick-panel-sample", "{}", 400},
      {"panel unknown key", "/v1/diagnostics/quick-panel-sample", R"({"event":"opened","colour":"red"})",
       400},
      {"exception without role", "/v1/diagnostics/exception",
       R"({"type":"TypeError","value":"x","frames":[{"function":"f","lineno":3,"in_app":true}],"timestamp":"2026-01-02T03:04:05.5Z"})",
       204},
      {"exception without type", "/v1/diagnostics/exception", R"({"value":"x"})", 400},
      {"exception bad role", "/v1/diagnostics/exception", R"({"type":"E","process_role":"daemon"})", 400},
      {"exception unknown frame key", "/v1/diagnostics/exception",
       R"({"type":"E","frames":[{"function":"f","locals":{}}]})", 400},
      {"exception bad timestamp", "/v1/diagnostics/exception", R"({"type":"E","timestamp":"yesterday"})",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(srv.path(), "POST", c.target, c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      // The same body is expected whether the cap, the decoder or the controller refused, so no
      // cause can be told from the answer.
      EXPECT_EQ(r.body, std::string(kInvalid) + "\n");
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
  }
  // The server is still running, so the controller's fields are read under its lock.
  base::MutexLock l(node.controller.mu);
  // The three are the sample of exactly 1024 bytes, the one with a null cpu_seconds and the panel
  // sample. The accepted exception goes to reports instead.
  EXPECT_EQ(node.controller.samples, 3);
  ASSERT_EQ(node.controller.reports.size(), 1u);
  EXPECT_EQ(node.controller.reports[0].frames.at(0).lineno, 3);
}

TEST(Diagnostics, ExceptionReportCapIsSixteenKiB) {
  DiagNode node;
  LocalServer srv(node);
  std::string body = R"({"type":"E","value":")";
  std::string tail = R"("})";
  // The opening text is 21 bytes and the tail 2, which leaves 16361 for the filler and makes 16384
  // in all.
  body += std::string(16384 - body.size() - tail.size(), 'v') + tail;
  ASSERT_EQ(body.size(), 16384u);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/diagnostics/exception", body).status, 204);
  // A space after the brace keeps the JSON valid, so at 16385 bytes only the cap can be the reason
  // for the refusal.
  body.insert(1, " ");
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/diagnostics/exception", body).status, 400);
}

TEST(Diagnostics, LogLevelChangeAndReset) {
  DiagNode node;
  LocalServer srv(node);
  auto put = [&](const std::string& body) {
    return Do(srv.path(), "PUT", "/v1/diagnostics/log-level", body);
  };
  // The refusals come from different stages. Missing, unknown or trailing input and the empty body
  // fail in the field decoder, null and 1.0 fail the route's integer check, and 0, 3601, "trace"
  // and "disk" are left to the controller.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"target":"local","level":"debug","duration_seconds":0})", 400},
      {R"({"target":"local","level":"debug","duration_seconds":3601})", 400},
      {R"({"target":"local","level":"debug","duration_seconds":null})", 400},
      {R"({"target":"local","level":"debug","duration_seconds":1.0})", 400},
      {R"({"target":"local","level":"trace","duration_seconds":60})", 400},
      {R"({"target":"disk","level":"debug","duration_seconds":60})", 400},
      {R"({"target":"local","level":"debug"})", 400},
      {R"({"target":"local","level":"debug","duration_seconds":60,"x":1})", 400},
      {R"({"target":"local","level":"debug","duration_seconds":60} [])", 400},
      {"", 400},
      {R"({"target":"remote","level":"warn","duration_seconds":3600})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = put(c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, std::string(kInvalid) + "\n");
    }
  }
  // Only the last case was accepted, so the override it set is what this read shows.
  auto got = Do(srv.path(), "GET", "/v1/diagnostics/log-level");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(nlohmann::json::parse(got.body)["remote"]["effective_level"], "warn");

  for (const char* q : {"?target=remote&x=1", "?target=remote&target=remote", "?target=disk", "",
                        "?target=remote;x=1"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(Do(srv.path(), "DELETE", std::string("/v1/diagnostics/log-level") + q).status, 400);
  }
  // The override on "remote" is still in place from the table above, so the change of source to
  // "config" shows that the reset removed it.
  auto reset = Do(srv.path(), "DELETE", "/v1/diagnostics/log-level?target=remote");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(nlohmann::json::parse(reset.body)["remote"]["source"], "config");
}

TEST(Diagnostics, ClosedControllerRefusesChangesAndKeepsReads) {
  DiagNode node;
  LocalServer srv(node);
  node.controller.Close();
  // The sample is valid, so it gets past the decoder and the 503 can only come from the closed
  // controller.
  auto r = Do(srv.path(), "POST", "/v1/diagnostics/resource-sample", SampleOfSize(0));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, std::string(kUnavailable) + "\n");
  EXPECT_EQ(Do(srv.path(), "PUT", "/v1/diagnostics/log-level",
               R"({"target":"local","level":"debug","duration_seconds":5})")
                .status,
            503);
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/diagnostics/log-level").status, 200);
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/diagnostics/telemetry").status, 200);
}

// A plain TestNode supplies no controller, and without one no diagnostics route is added, so the
// answer is 404 and not 503.
TEST(Diagnostics, WithoutAControllerTheGroupIsAbsent) {
  testing::TestNode node;
  LocalServer srv(node);
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/diagnostics/log-level").status, 404);
}

// A fault escaping a route reaches the controller, which builds its report,
// as a fault of the service; the connection is dropped, and the server keeps
// serving. Faults of any type are handed on as they were thrown.
TEST(Diagnostics, HandlerFaultsReachTheControllerAsTheyWereThrown) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::function<bool(std::exception_ptr)> is_it;
  } cases[] = {
      {"std::logic_error", [] { throw std::logic_error("status fault"); },
       [](std::exception_ptr p) {
         // An exception_ptr can be examined only by rethrowing it. The catch-all turns an
         // exception of another type into a plain false, which would otherwise escape from the
         // check.
         try {
           std::rethrow_exception(p);
         } catch (const std::logic_error& e) {
           return std::string(e.what()) == "status fault";
         } catch (...) {
         }
         return false;
       }},
      {"int", [] { throw 42; },
       [](std::exception_ptr p) {
         try {
           std::rethrow_exception(p);
         } catch (int v) {
           return v == 42;
         } catch (...) {
         }
         return false;
       }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, controller included, so the count of exactly one fault below is
    // not affected by the case before.
    class FaultyNode : public DiagNode {
     public:
      explicit FaultyNode(std::function<void()> f) : fault_(std::move(f)) {}
      Result<api::DeviceStatus> Status(const Ctx&) override {
        fault_();
        // Not reached with the faults used here, which always throw; it is there for the return
        // type.
        return api::DeviceStatus{};
      }

     private:
      std::function<void()> fault_;
    } node(c.fault);
    LocalServer srv(node);
    auto r = Do(srv.path(), "GET", "/v1/status");
    // Both a dropped connection and a 500 are accepted; what matters is the fault recorded in the
    // controller and that the next request is served.
    EXPECT_TRUE(!r.ok || r.status == 500) << c.what;
    EXPECT_EQ(Do(srv.path(), "GET", "/v1/diagnostics/telemetry").status, 200) << c.what;
    base::MutexLock l(node.controller.mu);
    EXPECT_TRUE(node.controller.reports.empty()) << c.what << ": the server built a report of its own";
    ASSERT_EQ(node.controller.faults.size(), 1u) << c.what;
    const auto& f = node.controller.faults[0];
    EXPECT_EQ(f.product, "cli");
    EXPECT_EQ(f.role, "kivod");
    EXPECT_TRUE(c.is_it(f.fault)) << c.what;
  }
}

// Calls the decoder directly, without a server. It refuses anything but an object, a repeated key
// and text after the object, while white space at the end is allowed.
TEST(DiagnosticsDecode, FieldsTable) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"target":1,"level":2,"duration_seconds":3})", true},  // types are the route's check
      {"[]", false},
      {R"({"target":"a","target":"b","level":"x","duration_seconds":1})", false},
      {R"({"target":"a","level":"x","duration_seconds":1}  )", true},
      {R"({"target":"a","level":"x","duration_seconds":1} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DiagnosticFields(c.body).has_value(), c.ok) << c.body;
}

}  // namespace
}  // namespace kivo::server
