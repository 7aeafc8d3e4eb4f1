/*
 * Runs the audit routes over a local socket against a scripted port. Each test sets fields on an
 * AuditNode, sends requests to a LocalServer built on it, and checks the reply together with what
 * the node recorded. The cases cover input rules, who may register a process, slots under stalled
 * bodies, error statuses and the export's trailers. Node settings persist between requests, so a
 * test must reset them where a later request needs another outcome.
 */
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "app/service/internal/server/server_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/localapi/client.h"

namespace kivo::server {
namespace {

using testing::Do;
using testing::LocalServer;

// Offers all three audit sets, so every audit route is registered. Its answers are mostly bare
// objects, which leaves the arrays for the routes to fill in.
class AuditNode : public testing::TestNode {
 public:
  AuditNode() { offered = {OptionalSet::kAudit, OptionalSet::kAuditManagement, OptionalSet::kAuditPerf}; }
  // The query of the latest list or export call, kept so that tests can see what the route parsed.
  AuditListQuery last;
  std::optional<Error> list_error;
  // Makes the export fail after its first row, when the response has already begun.
  bool fail_midway = false;
  std::string cut_at;  // the token a part ends with at the size limit
  Result<nlohmann::json> ListAuditTraces(const Ctx&, const AuditListQuery& q) override {
    last = q;
    if (list_error) return Fail(*list_error);
    return nlohmann::json::object();
  }
  Result<std::optional<nlohmann::json>> GetAuditTrace(const Ctx&, const std::string& id) override {
    if (id == "known") return std::optional<nlohmann::json>(nlohmann::json{{"id", "known"}});
    // An empty optional is how the port says that the trace doesn't exist.
    return std::optional<nlohmann::json>();
  }
  // Writes two rows, with the scripted failure or cut placed between them. A sink error is
  // returned at once, which is how the route stops an export whose client has gone.
  kivo::Status ExportAudit(const Ctx&, const std::string&, const AuditListQuery& q,
                           const std::function<kivo::Status(std::string_view)>& sink, std::string* next) override {
    last = q;
    if (auto st = sink("{\"a\":1}\n"); !st) return st;
    if (fail_midway) return Fail(Error::Coded("conflict", "audit log cleared during export"));
    if (!cut_at.empty()) {
      *next = cut_at;
      // A part cut at the limit is a success with `next` filled in, unlike a failure.
      return Ok();
    }
    return sink("{\"b\":2}\n");
  }
  kivo::Status SetAuditRetention(const Ctx&, int64_t days) override {
    if (days != 7 && days != 30 && days != 90) {
      return Fail(Error::Coded("invalid_argument", "audit retention must be 7, 30, or 90 days"));
    }
    return Ok();
  }
  Result<nlohmann::json> ClearAudit(const Ctx&) override { return nlohmann::json{{"id", "clear"}}; }
  Result<std::string> RecordCaptureBlock(const Ctx&, const nlohmann::json&) override { return std::string("t1"); }
  Result<nlohmann::json> GetAuditBackgroundPerf(const Ctx&, int64_t, int64_t, int64_t) override {
    return nlohmann::json::object();
  }
  Result<nlohmann::json> GetAuditPluginPerf(const Ctx&, const std::string&, const std::string&, int64_t,
                                            int64_t) override {
    return nlohmann::json::object();
  }
  std::vector<int64_t> registered;  // pids handed on, 0 for an unregistration
  bool RegisterAuditPerfProcess(const std::string& role, int64_t pid) override {
    // Recorded before the role is judged, so the list shows each pid that got past the route's own
    // checks, even if the answer is then false.
    registered.push_back(pid);
    return role == "panel";
  }
  bool UnregisterAuditPerfProcess(const std::string&, int64_t) override {
    registered.push_back(0);
    return true;
  }
};

TEST(Audit, QueryAndBodyRules) {
  AuditNode node;
  LocalServer srv(node);
  // `error` is text that the body must contain; when it is empty, only the status is checked. The
  // cases sit on the edges: since_ms=0 passes for traces but not for performance data, and a
  // background limit of 100 passes while 101 doesn't.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/v1/audit/traces?limit=0", "", 400, "invalid limit"},
      {"GET", "/v1/audit/traces?limit=-5", "", 400, "invalid limit"},
      {"GET", "/v1/audit/traces?limit=word", "", 400, "invalid limit"},
      {"GET", "/v1/audit/traces?limit=100000&since_ms=0", "", 200, ""},
      {"GET", "/v1/audit/perf?since_ms=0&until_ms=5", "", 400, "invalid since_ms"},
      {"GET", "/v1/audit/perf?since_ms=5", "", 400, "invalid performance time range"},
      {"GET", "/v1/audit/perf?since_ms=5&until_ms=5", "", 200, ""},
      {"GET", "/v1/audit/perf/background?limit=100", "", 200, ""},
      {"GET", "/v1/audit/perf/background?limit=101", "", 400, "invalid limit"},
      {"GET", "/v1/audit/traces/%20%20", "", 400, "trace id is required"},
      {"GET", "/v1/audit/traces/unknown", "", 404, "audit trace not found"},
      {"GET", "/v1/audit/traces/known", "", 200, ""},
      {"POST", "/v1/audit/perf/process", R"({"role":"panel","pid":5,"expected_pid":3})", 400, "invalid process PID"},
      {"POST", "/v1/audit/perf/process", R"({"role":"x","pid":0,"expected_pid":0})", 204, ""},
      // The pid is this program's own: only the role is wrong.
      {"POST", "/v1/audit/perf/process", R"({"role":"kivod","pid":)" + std::to_string(::getpid()) + "}", 400,
       "invalid process role"},
      {"POST", "/v1/audit/capture-block", R"({"os_marker":"a"}{"os_marker":"b"})", 400, "invalid audit request"},
      {"POST", "/v1/audit/export", R"({"format":"json"})", 400, "invalid audit export format"},
      {"PUT", "/v1/audit/retention", R"({"days":14})", 400, "audit retention must be 7, 30, or 90 days"},
      {"PUT", "/v1/audit/retention", R"({"days":30})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(srv.path(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << c.target << ": " << r.body;
    }
  }
  // The node returned no `steps`, so this shows the empty array being added, and after the
  // existing key.
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/audit/traces/known").body, R"({"id":"known","steps":[]})" "\n");
  // An empty but declared chunked body.
  int fd = testing::Dial(srv.path());
  // Sent by hand because the transfer encoding alone declares a body, even though its only chunk
  // is the closing one of size 0.
  testing::SendAll(fd, "POST /v1/audit/clear HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  boost::beast::flat_buffer buf;
  auto clear = testing::ReadReply(fd, buf);
  ::close(fd);
  EXPECT_EQ(clear.status, 400);
  EXPECT_NE(clear.body.find("audit clear takes no request body"), std::string::npos);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/audit/clear").status, 200) << "a length of 0 declares no body";
  // The refused clear ended its own connection; the server must still answer others.
  EXPECT_EQ(testing::Do(srv.path(), "GET", "/v1/status").status, 200);
}

// A registration makes the service read a process's /proc and show it:
// the caller must be one of our programs (here this test program stands
// in for the desktop program), and so must the process it names.
TEST(Audit, ProcessRegistrationOnlyFromAndForOurPrograms) {
  // Starts a process that runs under the same user but isn't one of the own programs, so only its
  // program can be the ground for refusal.
  pid_t foreign = ::fork();
  if (foreign == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until exec has happened, the child's /proc entry still names this test program and its pid
  // would be accepted. The wait polls every millisecond, for about two seconds at most.
  for (int i = 0; i < 2000; i++) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(foreign) + "/exe", ec);
    if (!ec && exe.filename() == "sleep") break;
    ::usleep(1000);
  }
  const std::string self = std::to_string(::getpid());
  {
    AuditNode node;
    LocalServer srv(node);
    // The third pid is INT32_MAX + 1. The last case unregisters, and there the route accepts a
    // foreign `expected_pid`, because it checks only the caller.
    struct {
      std::string body;
      int status;
    } cases[] = {
        {R"({"role":"panel","pid":)" + self + "}", 204},
        {R"({"role":"panel","pid":)" + std::to_string(foreign) + "}", 400},
        {R"({"role":"panel","pid":2147483648})", 400},
        {R"({"role":"panel","pid":0,"expected_pid":)" + std::to_string(foreign) + "}", 204},
    };
    for (const auto& c : cases) {
      auto r = Do(srv.path(), "POST", "/v1/audit/perf/process", c.body);
      EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
      if (c.status == 400) {
        EXPECT_NE(r.body.find("invalid process PID"), std::string::npos) << r.body;
      }
    }
    // Of the four requests, only the registration of this process and the unregistration reach the
    // port; the two refused pids never do.
    EXPECT_EQ(node.registered, (std::vector<int64_t>{::getpid(), 0}));
  }
  {
    AuditNode node;
    // Now the list of own programs leaves this test program out, so the caller itself is foreign.
    // Both directions must be refused, even for its own pid.
    LocalServer srv(node, nullptr, nullptr, std::vector<std::string>{"kivo-desktop"});
    for (const std::string& body : {R"({"role":"panel","pid":)" + self + "}", std::string(R"({"role":"panel","pid":0})")}) {
      auto r = Do(srv.path(), "POST", "/v1/audit/perf/process", body);
      EXPECT_EQ(r.status, 403) << body << " " << r.body;
      EXPECT_NE(r.body.find("permission_denied"), std::string::npos) << r.body;
    }
    EXPECT_TRUE(node.registered.empty());
  }
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
}

// Clients that send the headers of a bounded audit request and stall its
// body (the server cuts them only at its request limit, 15 s) hold their
// own connections, not the route's slots: with as many of them as the
// route has slots, a whole request is answered beside them at once.
TEST(Audit, StalledBodiesHoldNoSlot) {
  // `limit` repeats the slot count the route was registered with in AddAuditRoutes; the two must
  // change together, or the test no longer fills every slot.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int limit;
  };
  const Case cases[] = {
      {"POST", "/v1/audit/capture-block", R"({"reason_code":"r"})", 8},
      {"POST", "/v1/audit/export", R"({"format":"jsonl"})", 2},
      {"PUT", "/v1/audit/retention", R"({"days":7})", 1},
  };
  AuditNode node;
  LocalServer srv(node);
  for (const Case& c : cases) {
    testing::StalledBodies stalled(srv.path(), c.target, 4000, c.limit, c.method);
    ASSERT_TRUE(stalled.ok(c.limit)) << c.target;
    // Sent any earlier, the whole request could be answered before the stalled ones had arrived,
    // and the test would prove nothing.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return stalled.AllRead(); }, std::chrono::seconds(10)));
    std::atomic<int> status{0};
    // The request runs in its own thread so that the wait can be limited; 0 means that no answer
    // has come yet.
    std::thread t([&] { status = Do(srv.path(), c.method, c.target, c.body).status; });
    // Five seconds is well below the 15 at which the server cuts the stalled requests, so a pass
    // can't come from slots freed that way. It is EXPECT and not ASSERT because an early return
    // would destroy a joinable thread and end the program.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return status != 0; }, std::chrono::seconds(5)))
        << c.target << ": a whole request waits for the stalled ones";
    t.join();
    EXPECT_EQ(status, 200) << c.target;
  }
  // Read before the slot is taken, a body past the cap is still refused as
  // before, naming the cap, and the connection ends.
  auto big = Do(srv.path(), "POST", "/v1/audit/capture-block", R"({"reason_code":")" + std::string(5000, 'x') + "\"}");
  // The body is 5018 bytes: 5000 of filler and 18 of JSON around it.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"request body exceeds 4096 bytes","reason":"limit_exceeded"})" "\n");
  EXPECT_EQ(big.Header("Connection"), "close");
}

TEST(Audit, ReadErrorsFollowTheEngineCode) {
  AuditNode node;
  LocalServer srv(node);
  // The stub returns this error as it is, so the status seen by the client comes from FailRead
  // alone.
  node.list_error = Error::Coded("invalid_argument", "bad cursor");
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/audit/traces").status, 400);
  node.list_error = Error::Coded("unavailable", "audit collection is off");
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/audit/traces").status, 503);
  // An error without a code has no row in the status table and becomes 500.
  node.list_error = Error::New("disk");
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/audit/traces").status, 500);
}

TEST(Audit, ExportCarriesItsStatusInATrailer) {
  AuditNode node;
  LocalServer srv(node);
  // Both parameters are malformed on purpose: the trace list would answer limit=-1 with 400, but
  // an export doesn't read either of them.
  auto ok = Do(srv.path(), "POST", "/v1/audit/export?cursor=%zz&limit=-1", R"({"format":"jsonl"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(ok.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(ok.Header("Kivo-Audit-Export-Status"), "complete");
  EXPECT_EQ(node.last.limit, 0) << "cursor and limit are ignored";
  node.fail_midway = true;
  auto partial = Do(srv.path(), "POST", "/v1/audit/export", R"({"format":"csv"})");
  // Still 200, since the first row had started the response before the failure; only the trailer
  // tells the difference.
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.Header("Kivo-Audit-Export-Status"), "conflict");
  // A failed export offers no token, so the client can't mistake it for a part that can be
  // continued.
  EXPECT_EQ(partial.Header("Kivo-Audit-Export-Continue"), "");
}

// A part the size limit ended says so and where to go on; the next part's
// request hands that token back.
TEST(Audit, AnExportCutAtItsSizeLimitNamesWhereToGoOn) {
  AuditNode node;
  LocalServer srv(node);
  // The colons matter: they must be escaped in the query string of the second request and come
  // back unchanged.
  node.cut_at = "7.1700000000000.1699999999000:trc_b";
  auto first = Do(srv.path(), "POST", "/v1/audit/export?kind=copy", R"({"format":"jsonl"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"a\":1}\n");
  EXPECT_EQ(first.Header("Kivo-Audit-Export-Status"), "limit_exceeded");
  EXPECT_EQ(first.Header("Kivo-Audit-Export-Continue"), node.cut_at);
  // Without a `continue` parameter the export starts at the beginning.
  EXPECT_EQ(node.last.export_from, "");

  // Lets the next export run to its end instead of being cut again.
  node.cut_at.clear();
  auto rest = Do(srv.path(), "POST", "/v1/audit/export?kind=copy&continue=7.1700000000000.1699999999000%3Atrc_b",
                 R"({"format":"jsonl"})");
  EXPECT_EQ(rest.Header("Kivo-Audit-Export-Status"), "complete");
  EXPECT_EQ(rest.Header("Kivo-Audit-Export-Continue"), "");
  // The token arrives with %3A decoded, exactly as the trailer gave it out.
  EXPECT_EQ(node.last.export_from, "7.1700000000000.1699999999000:trc_b");
  // The client sends its filters again with the token, and the route passes both on.
  EXPECT_EQ(node.last.kind, "copy");
}

}  // namespace
}  // namespace kivo::server
