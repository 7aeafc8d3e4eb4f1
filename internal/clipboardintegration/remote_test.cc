/*
 * Runs the remote clipboard adapter against scripted transports, in-memory boards and a fake
 * clock, without a real service. The Remote tests call single methods and compare what reached the
 * transport with what came back; one test passes commands straight to a Clipboard loop through
 * RunCommand. The RunRemote tests run the whole session cycle on a second thread: register, ready,
 * next, result, close. The service's answers and the test body then share counters, command queues
 * and logs under mutexes. Time moves only when a test advances the clock, so a test must advance
 * it for a retry or heartbeat to come due.
 */
#include "internal/clipboardintegration/remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "engine/errors.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/runtime/clock.h"

namespace kivo::clipboardintegration {
namespace {

using Json = nlohmann::json;
using base::testing::WaitUntil;
using testing::MemBoard;
using testing::Text;

// Carries no deadline or cancellation of its own and suits the tests that call straight from the
// test thread.
const Ctx kCtx = Ctx::Background();

// A scripted service: each method answers through `answer` (default: a
// null value), and every call is logged with its session and value.
struct Service {
  struct Call {
    std::string session, method;
    Json value;
  };
  // Guards `calls` and `answer`. It is not held while an answer runs, so an answer may take locks
  // of its own or block.
  std::mutex mu;
  std::vector<Call> calls;
  std::function<Result<Json>(const Ctx&, const Call&)> answer;

  // The returned functions capture `this`, so the Service must outlive each Remote or RunRemote
  // that holds a copy of the transport.
  AdapterTransport Transport() {
    AdapterTransport t;
    t.call = [this](const Ctx& ctx, const std::string& session, const std::string& method, const Json& value,
                    Json* reply) -> Status {
      Call c{session, method, value};
      // The answer is copied under the lock and called after it is released. A "next" that blocks
      // inside its answer would otherwise stop heartbeats from being logged and make the test's
      // Calls() hang.
      std::function<Result<Json>(const Ctx&, const Call&)> a;
      {
        std::lock_guard l(mu);
        // Logged before the answer is known, so a call that fails is counted too. A test that
        // waits for a call count may therefore see it before the reply has been delivered.
        calls.push_back(c);
        a = answer;
      }
      Result<Json> r = a ? a(ctx, c) : Result<Json>(Json());
      if (!r) return Fail(r.error());
      // Callers that want no reply pass null, as the Send test below does.
      if (reply != nullptr) *reply = *r;
      return Ok();
    };
    // No test here fetches part content through the transport, so a fetch gets a plain not-found
    // error.
    t.content = [](const Ctx&, const std::string&, const std::string&,
                   const std::string&) -> Result<std::unique_ptr<wire::Reader>> {
      return Fail(engine::NewErr(engine::kNotFound, "no such part"));
    };
    return t;
  }
  // Returns copies in call order, so a test can look at them while the adapter thread goes on
  // appending.
  std::vector<Call> Calls(const std::string& method) {
    std::lock_guard l(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.method == method) out.push_back(c);
    return out;
  }
  // Gives the order of calls across methods, which Calls() cannot show; the tests use it to check
  // that "close" came before the next "register".
  std::vector<std::string> Methods() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }
};

// Builds the smallest "import" reply these tests need: content with an id and no parts, plus the
// lease that the adapter should hand back.
Json Handle(const std::string& id, const std::string& lease) {
  return Json{{"content", {{"id", id}, {"parts", Json::array()}, {"total_size", 0}}}, {"lease_id", lease}};
}

// A reader that yields `n` bytes of 'x' in pieces and counts its reads.
class CountingReader : public wire::Reader {
 public:
  explicit CountingReader(size_t n) : left_(n) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    ++reads;
    if (left_ == 0) return Fail(wire::kEOF);
    // Pieces of at most 7 bytes make the code under test loop: 20 bytes arrive as 7, 7 and 6, and
    // end of file comes on the fourth read. The end-of-file read is counted as well.
    size_t k = std::min({p.size(), left_, size_t{7}});
    std::fill_n(p.data(), k, uint8_t{'x'});
    left_ -= k;
    return k;
  }
  int reads = 0;

 private:
  size_t left_;
};

// Open fails on purpose, so an import can succeed only by sending the persistent reference and not
// by reading the file.
class RefSource : public engine::content::PersistentFileSource {
 public:
  Result<engine::content::OpenedFile> Open(const runtime::Context&) override {
    return Fail(engine::NewErr(engine::kUnsupported, "not opened in this test"));
  }
  std::string PersistentRef() const override { return "directory-source:abc"; }
};

TEST(Remote, ImportSendsTheBytesItWasToldOfAndRefusesOthersBeforeSending) {
  Service svc;
  svc.answer = [](const Ctx&, const Service::Call& c) -> Result<Json> {
    if (c.method == "import") return Handle("c1", "l1");
    return Json();
  };
  Remote remote(svc.Transport(), "s1");
  // The declared and actual sizes differ by one byte in each direction, which catches a check that
  // notices only short or only long streams. The last case declares one byte over the limit but
  // holds a single byte, so only the declared size can cause the refusal.
  struct Case {
    const char* name;
    int64_t declared;
    size_t actual;
    std::string code;  // empty: imported
  } cases[] = {
      {"exact size", 20, 20, ""},
      {"fewer bytes than declared", 20, 19, std::string(engine::kSourceChanged)},
      {"more bytes than declared", 20, 21, std::string(engine::kSourceChanged)},
      {"over 64 MiB", kMaxAdapterRepresentation + 1, 1, std::string(engine::kLimitExceeded)},
  };
  for (const auto& c : cases) {
    CountingReader reader(c.actual);
    engine::content::ContentInput in;
    in.ObservationKey = "quick-1";
    in.Representations.push_back({"text/plain", c.declared, &reader});
    // The service and its log are shared by all cases, so a refusal is shown by a count that did
    // not grow and not by an empty log.
    const size_t before = svc.Calls("import").size();
    auto h = remote.ImportContent(kCtx, in);
    if (c.code.empty()) {
      ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
      EXPECT_EQ(h->LeaseID, "l1");
      auto sent = svc.Calls("import").back();
      EXPECT_EQ(sent.session, "s1");
      EXPECT_EQ(sent.value["CopyID"], "quick-1");
      ASSERT_EQ(sent.value["Parts"].size(), 1u);
      EXPECT_EQ(sent.value["Parts"][0]["Format"], "text/plain");
    } else {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().code(), c.code) << c.name;
      EXPECT_EQ(svc.Calls("import").size(), before) << c.name << ": sent anyway";
    }
    if (c.code == engine::kLimitExceeded) {
      // The limit has to be applied to the declared size alone. Even one read would mean that the
      // stream was touched first.
      EXPECT_EQ(reader.reads, 0) << "read before the size was checked";
    }
  }
}

// Each call runs under the 10 s limit, armed by Remote unless the
// transport ends its calls within it by itself (the service's own).
TEST(Remote, CallsRunUnderTheLimitArmedOnlyWhereTheTransportHasNone) {
  for (bool self_limited : {false, true}) {
    SCOPED_TRACE(self_limited ? "self-limited" : "over the socket");
    runtime::FakeClock clock;
    const Ctx ctx = Ctx::BackgroundWithClock(clock);
    // Both are written inside the transport call, where the limit must already be in force, and
    // are checked after the call has returned.
    std::optional<runtime::Duration> left;
    size_t timers = 0;
    AdapterTransport t;
    t.call = [&](const Ctx& c, const std::string&, const std::string&, const Json&, Json*) -> Status {
      // The fake clock does not move during the call, so the time left equals the limit exactly
      // and needs no tolerance.
      if (auto d = c.Deadline()) left = *d - clock.Now();
      timers = clock.PendingTimers();
      return Ok();
    };
    t.self_limited = self_limited;
    Remote remote(t, "s1");
    // Call and Send are checked separately, so that neither can lose its limit unnoticed.
    for (const char* how : {"call", "send"}) {
      SCOPED_TRACE(how);
      left.reset();
      // A value that neither branch expects. If the transport were never reached, a leftover 0
      // from the round before could pass for "no timer armed".
      timers = 99;
      if (std::string(how) == "call") {
        ASSERT_TRUE(remote.Call(ctx, "next", nullptr));
      } else {
        ASSERT_TRUE(remote.Send(ctx, "heartbeat", nullptr));
      }
      if (self_limited) {
        EXPECT_FALSE(left.has_value());
        EXPECT_EQ(timers, 0u);
      } else {
        EXPECT_EQ(left, kAdapterCallLimit);
        EXPECT_EQ(timers, 1u);
      }
      // A timer left pending after each call would pile up on the clock, so it must be gone once
      // the call returns, whichever side sets the limit.
      EXPECT_EQ(clock.PendingTimers(), 0u) << "the call's timer outlived it";
    }
  }
}

TEST(Remote, ImportTakesTheShortcutOnlyWithoutFiles) {
  Service svc;
  svc.answer = [](const Ctx&, const Service::Call& c) -> Result<Json> {
    if (c.method == "import") return Handle("c2", "l2");
    return Json();
  };
  // Counts the uses of the local import function. Together with the "import" log it shows which of
  // the two routes each content took.
  int shortcuts = 0;
  Remote remote(svc.Transport(), "s1",
                [&](const Ctx&, const std::string& session,
                    const engine::content::ContentInput&) -> Result<engine::content::ContentHandle> {
                  EXPECT_EQ(session, "s1");
                  ++shortcuts;
                  engine::content::ContentHandle h;
                  h.LeaseID = "local";
                  return h;
                });
  CountingReader reader(2);
  engine::content::ContentInput text;
  text.Representations.push_back({"text/plain", 2, &reader});
  auto h = remote.ImportContent(kCtx, text);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->LeaseID, "local");
  EXPECT_EQ(shortcuts, 1);
  // The shortcut replaces the transport call and does not merely come before it.
  EXPECT_TRUE(svc.Calls("import").empty());

  // A file goes through "import", its persistent reference as its path.
  engine::content::ContentInput files;
  engine::content::FileInput f;
  f.Name = "tree";
  f.Size = 0;
  f.Source = std::make_shared<RefSource>();
  files.Files.push_back(f);
  h = remote.ImportContent(kCtx, files);
  ASSERT_TRUE(h) << h.error().Text();
  // Still 1 from the text import, so the file content did not try the shortcut first.
  EXPECT_EQ(shortcuts, 1);
  auto sent = svc.Calls("import");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].value["Files"].size(), 1u);
  EXPECT_EQ(sent[0].value["Files"][0]["Path"], "directory-source:abc");
  // The flag stays false although the reference begins with "directory-source:", so it is not
  // derived from that prefix.
  EXPECT_EQ(sent[0].value["Files"][0]["Directory"], false);

  // A file without a persistent source is refused before anything is sent.
  files.Files[0].Source = nullptr;
  h = remote.ImportContent(kCtx, files);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code(), engine::kUnsupported);
  EXPECT_EQ(h.error().message(), "adapter files require persistent references");
  // The count is still the one from the accepted file, which shows that the refusal came before
  // the transport was used.
  EXPECT_EQ(svc.Calls("import").size(), 1u);
}

TEST(Remote, ErrorsPassUnchangedAndMalformedRepliesAreRefused) {
  Service svc;
  // The answer captures both by reference, so each step below changes the service by assigning to
  // them. An error that is set wins over the reply.
  Json reply;
  std::optional<Error> err;
  svc.answer = [&](const Ctx&, const Service::Call&) -> Result<Json> {
    if (err) return Fail(*err);
    return reply;
  };
  Remote remote(svc.Transport(), "s1");
  engine::Observation obs{"e-A", 2, std::string(engine::kObserveChange), "l1", "", false, false, ""};

  err = engine::NewErr(engine::kResourceExpired, "desktop adapter request failed");
  auto r = remote.ObserveClipboard(kCtx, obs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), engine::kResourceExpired);
  EXPECT_EQ(r.error().message(), "desktop adapter request failed");
  // Without this the service would go on failing, and the malformed replies below would never be
  // seen.
  err.reset();

  // In order: null, an array, a Disposition of the wrong type, and an object without a
  // Disposition. Each must give the same fixed error and not a half-filled result.
  const Json bad[] = {Json(), Json::array(), Json{{"Disposition", 3}}, Json{{"OperationID", "x"}}};
  for (const auto& b : bad) {
    reply = b;
    auto got = remote.ObserveClipboard(kCtx, obs);
    ASSERT_FALSE(got) << b.dump();
    EXPECT_EQ(got.error().code(), engine::kUnavailable) << b.dump();
    EXPECT_EQ(got.error().message(), adapterwire::kInvalidReply) << b.dump();
  }
  reply = Json{{"Disposition", "submitted"}, {"OperationID", "op-1"}};
  r = remote.ObserveClipboard(kCtx, obs);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->operation_id, "op-1");
  auto sent = svc.Calls("observe").back().value;
  // The whole object is compared, so an extra, missing or renamed key fails here as well as a
  // wrong value.
  EXPECT_EQ(sent, (Json{{"Epoch", "e-A"}, {"Sequence", 2}, {"Mode", "change"}, {"LeaseID", "l1"}, {"AppliedToken", ""}}));

  // "external-observe": the number, or nothing published while not ready.
  reply = Json(57);
  auto seq = remote.ExternalObserve(kCtx, {obs, "ext-1"});
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 57u);
  EXPECT_EQ(svc.Calls("external-observe").back().value["client_write_id"], "ext-1");
  reply = Json{{"Disposition", "baseline"}, {"OperationID", ""}};
  seq = remote.ExternalObserve(kCtx, {obs, "ext-2"});
  ASSERT_TRUE(seq);
  // An object in place of a number is a valid reply here. It is read as sequence 0 and not refused
  // as malformed.
  EXPECT_EQ(*seq, 0u);
  // A sequence is unsigned, so a negative number must be refused and not wrapped round to a huge
  // one.
  reply = Json(-1);
  EXPECT_FALSE(remote.ExternalObserve(kCtx, {obs, "ext-3"}));

  // The received list reads the engine's send sequence as decimal text.
  reply = Json::array({Json{{"receipt_id", "r1"},
                            {"content", {{"id", "c"}, {"parts", Json::array()}, {"total_size", 0}}},
                            {"auto_apply", true},
                            {"send_seq", "18446744073709551615"}}});
  auto listed = remote.ListReceived(kCtx);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  // The largest 64-bit value must survive unchanged; a conversion through a double could not hold
  // it exactly.
  EXPECT_EQ((*listed)[0].send_seq, UINT64_MAX);
  EXPECT_TRUE((*listed)[0].auto_apply);
  // One more than UINT64_MAX. The parser has to notice the overflow, and this single bad entry
  // fails the whole list.
  reply[0]["send_seq"] = "18446744073709551616";
  EXPECT_FALSE(remote.ListReceived(kCtx));
}

TEST(Remote, CommandsAreCarriedOutOnTheLoopAndUnknownKindsRefused) {
  MemBoard board;
  board.content = Text("on the clipboard");
  testing::FakeEngine eng;
  Options o;
  o.engine = &eng;
  o.board = &board;
  o.stage = testing::MemoryStager();
  Clipboard loop(std::move(o));
  // Done before any command, so the loop has taken in the board's content by the time "read" asks
  // for a snapshot.
  loop.Initialize(kCtx);

  auto read = RunCommand(kCtx, loop, {"c1", "read", std::nullopt, "", "", ""});
  EXPECT_EQ(read.id, "c1");
  ASSERT_TRUE(read.snapshot.has_value());
  EXPECT_FALSE(read.error.has_value());
  // The id and kind are the only filled fields, so the refusal can rest on the kind alone. It
  // comes back inside the result, as the other command errors do.
  auto odd = RunCommand(kCtx, loop, {"c2", "paint", std::nullopt, "", "", ""});
  ASSERT_TRUE(odd.error.has_value());
  EXPECT_EQ(odd.error->code(), engine::kUnsupported);
  EXPECT_EQ(odd.error->message(), "unknown desktop command");
  // A loop error without a reason code becomes "unavailable".
  auto ext = RunCommand(kCtx, loop, {"c3", "external-copy", std::nullopt, "", "ext-1", "c9"});
  ASSERT_TRUE(ext.error.has_value());
  // Only the presence of a code is required, because the service needs something to report. The
  // sequence stays 0 on failure.
  EXPECT_FALSE(ext.error->code().empty());
  EXPECT_EQ(ext.sequence, 0u);
}

// The session cycle against a scripted service whose first "register"
// fails and whose first "ready" fails.
TEST(RunRemote, RegistersAgainAfterEveryLostSessionAndCarriesTheLaunchIdUntilReady) {
  runtime::FakeClock clock;
  Service svc;
  // Guards the counters, the command queue and `local_reads`, which the adapter's threads and the
  // test body share.
  std::mutex m;
  int registers = 0, readies = 0;
  std::deque<Json> commands;
  svc.answer = [&](const Ctx& ctx, const Service::Call& c) -> Result<Json> {
    std::unique_lock l(m);
    if (c.method == "register") {
      // The counter also names the sessions. Register 1 fails, register 2 gives "s2" whose ready
      // is refused, and register 3 gives "s3", the one that lasts; there is never an "s1".
      if (++registers == 1) return Fail(engine::NewErr(engine::kUnavailable, "not yet"));
      return Json("s" + std::to_string(registers));
    }
    if (c.method == "received") return Json::array();
    if (c.method == "import") return Handle("c1", "l" + std::to_string(registers));
    if (c.method == "observe") return Json{{"Disposition", "baseline"}, {"OperationID", ""}};
    if (c.method == "ready") {
      if (++readies == 1) return Fail(engine::NewErr(engine::kInvalidState, "desktop adapter request failed"));
      return Json::array({"old-receipt"});
    }
    if (c.method == "next") {
      if (!commands.empty()) {
        Json cmd = commands.front();
        commands.pop_front();
        return cmd;
      }
      // The lock must go before the wait, since other answers and read_result need the same mutex
      // while this call blocks.
      l.unlock();
      ctx.Wait();  // the session ends (the test cancels the run)
      return Fail(engine::NewErr(engine::kTimeout, "desktop adapter request failed"));
    }
    // Reached by "capabilities", "heartbeat", "result" and "close", for which a null reply is
    // enough.
    return Json();
  };
  commands.push_back(Json{{"id", ""}, {"kind", ""}});  // the wait ran out: no result
  commands.push_back(Json{{"id", "k1"}, {"kind", "read"}});
  commands.push_back(Json{{"id", "k2"}, {"kind", "paint"}});

  MemBoard board;
  board.content = Text("at start");
  runtime::Signal ready;
  std::vector<adapterwire::DesktopResult> local_reads;
  RemoteOptions o;
  o.transport = svc.Transport();
  o.board = &board;
  o.ready = &ready;
  o.loop.stage = testing::MemoryStager();
  o.loop.clock = &clock;
  o.read_result = [&](const Ctx&, const std::string& session, const adapterwire::DesktopResult& r) -> Status {
    std::lock_guard l(m);
    // Commands are handed out by "next", so a read that arrives under another session would mean
    // polling began before ready was accepted.
    EXPECT_EQ(session, "s3");
    local_reads.push_back(r);
    return Ok();
  };
  auto [ctx, cancel] = Ctx::WithCancel(Ctx::BackgroundWithClock(clock));
  // The thread gets its own copy of the context but refers to the other locals, so it must be
  // joined before they go out of scope.
  std::thread run([&, c = ctx] { RunRemote(c, o); });
  // The failed registration is tried again after 1 s on the clock.
  ASSERT_TRUE(WaitUntil([&] { return svc.Calls("register").size() == 1; }, std::chrono::seconds(10)));
  // Time moves only while the adapter is not ready yet.
  WaitUntil(
      [&] {
        // Checked before each step, so the clock stops as soon as ready has fired. At 100 ms a
        // step, the 1 s retry takes ten steps.
        if (ready.Fired()) return true;
        clock.Advance(std::chrono::milliseconds(100));
        return false;
      },
      std::chrono::seconds(20));
  if (!ready.Fired()) {
    // FAIL returns from the test, and destroying a std::thread that is still joinable ends the
    // process. The run is therefore stopped and joined first.
    cancel();
    run.join();
    std::string seen;
    for (const auto& m : svc.Methods()) seen += m + " ";
    FAIL() << "never ready; calls: " << seen;
  }
  ASSERT_TRUE(WaitUntil([&] { return svc.Calls("result").size() == 1; }, std::chrono::seconds(10)));
  // Joining also makes the logs final: everything read below was written before the thread ended.
  cancel();
  run.join();

  auto regs = svc.Calls("register");
  ASSERT_GE(regs.size(), 3u);
  const std::string launch = regs[0].value.value("launch_id", "");
  // The id must be 16 characters of the Base32 alphabet. At 5 bits each that is 80 bits, or 10
  // bytes, and needs no padding.
  EXPECT_EQ(launch.size(), 16u);
  EXPECT_EQ(launch.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << launch;
  EXPECT_EQ(regs[1].value.value("launch_id", ""), launch) << "the session that failed ready did not keep it";
  EXPECT_EQ(regs[2].value.value("launch_id", ""), launch);
  // Once a session has been ready the launch id is spent, so a register after the third must not
  // carry it.
  for (size_t i = 3; i < regs.size(); ++i) EXPECT_FALSE(regs[i].value.contains("launch_id"));
  // The session whose ready failed was closed before the next register.
  auto methods = svc.Methods();
  // Both searches start at the refused ready, which skips the earlier registers. If no close
  // followed, its iterator would be the end and the comparison below would fail.
  auto first_ready = std::find(methods.begin(), methods.end(), "ready");
  ASSERT_NE(first_ready, methods.end());
  auto close_after = std::find(first_ready, methods.end(), "close");
  auto next_register = std::find(first_ready, methods.end(), "register");
  EXPECT_LT(close_after, next_register);
  // Every session announced its capabilities first.
  auto caps = svc.Calls("capabilities");
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps[0].value["observe"], "available");
  EXPECT_EQ(caps[0].value["read_formats"], (Json{"text/plain", "text/html", "image/png"}));
  // The read went to the shortcut; only the unknown kind got a "result".
  auto results = svc.Calls("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].session, "s3");
  // "k1" was delivered through read_result and the empty command asks for nothing, which leaves
  // "k2" alone in the log.
  EXPECT_EQ(results[0].value["id"], "k2");
  EXPECT_EQ(results[0].value["error"]["code"], "unsupported");
  ASSERT_EQ(local_reads.size(), 1u);
  EXPECT_EQ(local_reads[0].id, "k1");
  EXPECT_EQ(svc.Calls("close").back().session, "s3");
}

// A scripted service whose "next" waits like the service's long poll (for
// a command the test hands it, or the end of the call) and whose session
// "s1" may refuse heartbeats; each heartbeat is logged with the time on the
// fake clock. The adapter's "copy" commands write a board that holds the
// write until the test lets it go.
struct LongPoll {
  runtime::FakeClock clock;
  Service svc;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Json> commands;
  std::vector<runtime::TimePoint> beats;
  bool refuse_s1_beats = false;
  // Atomic because the answer increments it without taking `m`, while the test body polls it from
  // its own thread.
  std::atomic<int> registers{0};

  MemBoard board;
  // A lock of its own for the held write. `write_began` is set before Writing() can return true,
  // so a test that has seen true may read it without the lock, as long as no second write starts.
  std::mutex write_mu;
  std::condition_variable write_cv;
  bool writing = false, let_go = false;
  runtime::TimePoint write_began;

  runtime::Signal ready;
  RemoteOptions o;

  LongPoll() {
    // Captures `this`, as does the board's hook below, so a LongPoll must stay where it was built.
    svc.answer = [this](const Ctx& ctx, const Service::Call& c) -> Result<Json> {
      if (c.method == "register") return Json("s" + std::to_string(++registers));
      if (c.method == "received" || c.method == "ready") return Json::array();
      if (c.method == "import") return Handle("c1", "l1");
      if (c.method == "observe") return Json{{"Disposition", "baseline"}, {"OperationID", ""}};
      if (c.method == "heartbeat") {
        std::lock_guard l(m);
        // Logged before the refusal is decided, so a refused heartbeat counts in Beats() too.
        beats.push_back(clock.Now());
        if (refuse_s1_beats && c.session == "s1") {
          return Fail(engine::NewErr(engine::kResourceExpired, "desktop adapter request failed"));
        }
        return Json();
      }
      if (c.method == "next") {
        // The condition variable does not notice the end of the context by itself. Notifying under
        // `m` keeps the wake-up from falling between the check of the predicate and the start of
        // the wait.
        auto wake = ctx.OnDone([this] {
          std::lock_guard l(m);
          cv.notify_all();
        });
        // Declared after `wake`, so `m` is released before `wake` is destroyed; the callback needs
        // that mutex to finish.
        std::unique_lock l(m);
        cv.wait(l, [&] { return !commands.empty() || ctx.Done(); });
        // The queue is checked and not the context, so a command that is already there is still
        // handed out when the call ends at the same moment.
        if (commands.empty()) return Fail(engine::NewErr(engine::kTimeout, "desktop adapter request failed"));
        Json cmd = commands.front();
        commands.pop_front();
        return cmd;
      }
      return Json();
    };
    board.content = Text("at start");
    // Blocks the thread that writes the board, which keeps the "copy" command running for as long
    // as the test wants. `let_go` is never reset, so later writes pass straight through.
    board.after_write = [this](clip::Snapshot&) {
      std::unique_lock l(write_mu);
      writing = true;
      write_began = clock.Now();
      write_cv.wait(l, [&] { return let_go; });
      writing = false;
    };
    o.transport = svc.Transport();
    o.board = &board;
    o.ready = &ready;
    o.loop.stage = testing::MemoryStager();
    o.loop.clock = &clock;
  }
  void Queue(Json cmd) {
    std::lock_guard l(m);
    commands.push_back(std::move(cmd));
    cv.notify_all();
  }
  // May be called again after the write has gone through, as the Join guards do when a test ends.
  void LetGo() {
    std::lock_guard l(write_mu);
    let_go = true;
    write_cv.notify_all();
  }
  bool Writing() {
    std::lock_guard l(write_mu);
    return writing;
  }
  size_t Beats() {
    std::lock_guard l(m);
    return beats.size();
  }
  // Moves the clock in quarter seconds until `done` or 20 s of real time.
  bool AdvanceUntil(const std::function<bool()>& done) {
    return WaitUntil(
        [&] {
          // The condition comes first, so the clock never moves once it holds. Steps of 250 ms
          // mean that a 2 s heartbeat is seen at most a quarter second late on this clock.
          if (done()) return true;
          clock.Advance(std::chrono::milliseconds(250));
          return false;
        },
        std::chrono::seconds(20));
  }
};

// Encoded with the adapter's own wire functions, so the command has the shape that the adapter
// decodes.
Json Copy(const std::string& id, const std::string& text) {
  return adapterwire::Encode(adapterwire::DesktopCommand{id, "copy", Text(text), "", "", ""});
}

// An idle adapter waits in "next" and sends no heartbeat however long it
// waits; a command that runs is covered every 2 s from its start, and the
// beats stop when it ends.
TEST(RunRemote, TheHeartbeatBeatsOnlyWhileACommandRuns) {
  LongPoll p;
  auto [ctx, cancel] = Ctx::WithCancel(Ctx::BackgroundWithClock(p.clock));
  std::thread run([&, c = ctx] { RunRemote(c, p.o); });
  // A failed ASSERT leaves the test early, and this guard then ends the thread. The write is let
  // go first, because join could otherwise wait for a write that nobody releases. It is declared
  // last and so runs while everything the thread uses is still alive.
  struct Join {
    std::function<void()> cancel;
    std::thread& t;
    std::function<void()> let_go;
    ~Join() {
      let_go();
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, run, [&] { p.LetGo(); }};
  ASSERT_TRUE(WaitUntil([&] { return p.ready.Fired() && !p.svc.Calls("next").empty(); }, std::chrono::seconds(10)));

  // A minute of waiting for commands.
  const auto idle_from = p.clock.Now();
  // Stops at the first heartbeat as well, so a failure shows at once and not after the full 240
  // steps.
  ASSERT_TRUE(p.AdvanceUntil([&] { return p.clock.Now() - idle_from >= std::chrono::minutes(1) || p.Beats() > 0; }));
  EXPECT_EQ(p.Beats(), 0u) << "an idle adapter sent a heartbeat";

  // A copy whose write takes a while.
  p.Queue(Copy("k1", "slow"));
  ASSERT_TRUE(WaitUntil([&] { return p.Writing(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(p.AdvanceUntil([&] { return p.Beats() >= 2; })) << "a running command was not covered";
  std::vector<runtime::TimePoint> beats;
  {
    // The adapter thread may still append, so the times are copied under the lock and examined
    // without it.
    std::lock_guard l(p.m);
    beats = p.beats;
  }
  // None before it was due (the clock stood still from the command's start
  // until its write began).
  EXPECT_GE(beats[0] - p.write_began, kAdapterHeartbeat);
  EXPECT_GE(beats[1] - beats[0], kAdapterHeartbeat);

  // The clock stands still from here until the command is over.
  const auto ended = p.clock.Now();
  p.LetGo();
  ASSERT_TRUE(WaitUntil([&] { return p.svc.Calls("result").size() == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitUntil([&] { return p.svc.Calls("next").size() >= 2; }, std::chrono::seconds(10)));
  const auto after = p.clock.Now();
  p.AdvanceUntil([&] { return p.clock.Now() - after >= std::chrono::seconds(30); });
  // Calls() below takes the service's mutex while this one is held. That cannot deadlock, because
  // the transport releases its mutex before it runs an answer that takes `m`.
  std::lock_guard l(p.m);
  // A beat at exactly `ended` is allowed: the command was still running when the clock stopped
  // there.
  for (const auto& b : p.beats) EXPECT_LE(b, ended) << "a heartbeat after the command ended";
  EXPECT_EQ(p.svc.Calls("result")[0].value["id"], "k1");
}

// A heartbeat refused while a command runs ends the session: the session
// is closed, and the adapter registers again without the launch id (its
// first session was ready) and without firing ready twice.
TEST(RunRemote, AFailedHeartbeatEndsTheSessionAndANewOneFollows) {
  LongPoll p;
  // Set before the thread starts, so it needs no lock.
  p.refuse_s1_beats = true;
  auto [ctx, cancel] = Ctx::WithCancel(Ctx::BackgroundWithClock(p.clock));
  std::thread run([&, c = ctx] { RunRemote(c, p.o); });
  struct Join {
    std::function<void()> cancel;
    std::thread& t;
    std::function<void()> let_go;
    ~Join() {
      let_go();
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, run, [&] { p.LetGo(); }};
  ASSERT_TRUE(WaitUntil([&] { return p.ready.Fired() && !p.svc.Calls("next").empty(); }, std::chrono::seconds(10)));
  p.Queue(Copy("k1", "slow"));
  ASSERT_TRUE(WaitUntil([&] { return p.Writing(); }, std::chrono::seconds(10)));
  // The refusal arrives while the write is still held, so the session is lost in the middle of a
  // command. The write is let go only afterwards.
  ASSERT_TRUE(p.AdvanceUntil([&] { return p.Beats() >= 1; }));
  p.LetGo();
  // The clock is not moved during this wait, so the new session must follow the lost one without a
  // timed pause.
  ASSERT_TRUE(WaitUntil([&] { return p.registers.load() >= 2 && p.svc.Calls("next").size() >= 2; },
                        std::chrono::seconds(20)));
  // Ends the run before the logs are read. The guard's later join is skipped because the thread is
  // no longer joinable.
  cancel();
  run.join();
  auto methods = p.svc.Methods();
  std::string seen;
  for (const auto& m : methods) seen += m + " ";
  auto failed = std::find(methods.begin(), methods.end(), "heartbeat");
  ASSERT_NE(failed, methods.end()) << seen;
  auto closed = std::find(failed, methods.end(), "close");
  auto again = std::find(failed, methods.end(), "register");
  EXPECT_LT(closed, again) << "the lost session was not closed first: " << seen;
  // The first close must name the session whose heartbeat was refused and not its successor.
  EXPECT_EQ(p.svc.Calls("close")[0].session, "s1");
  auto regs = p.svc.Calls("register");
  EXPECT_TRUE(regs[0].value.contains("launch_id"));
  EXPECT_FALSE(regs[1].value.contains("launch_id"));
  // Polling under any third session fails here, so one refused heartbeat may cost only one
  // session.
  for (const auto& n : p.svc.Calls("next")) {
    if (n.session == "s1") continue;
    EXPECT_EQ(n.session, "s2");
  }
}

}  // namespace
}  // namespace kivo::clipboardintegration
