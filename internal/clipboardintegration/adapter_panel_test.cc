/*
 * Drives an adapter host through panel apply transactions and checks both its replies and what it
 * asks of the engine. Each host test builds a PanelHost, which joins the host to a fake engine, a
 * fake clock and callbacks that record their calls. Begin makes a request, PanelApplyBegin answers
 * it with a grant, and Complete turns that grant into the matching completion. The open
 * transaction occupies one slot shared with adapter applies, so a test must complete, expire or
 * abort it before the next begin can succeed. Results are then read from the engine's
 * observations, applies, reports and live leases.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "engine/errors.h"
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/adapter_host.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/localapi/errors.h"
#include "internal/runtime/clock.h"

namespace kivo::clipboardintegration {
namespace {

using Json = nlohmann::json;
using base::testing::WaitUntil;
using testing::FakeEngine;
using testing::Text;
namespace aw = adapterwire;
namespace fs = std::filesystem;

const Ctx kCtx = Ctx::Background();

// Files of history items live at /files/<part id>; a tree's root at
// /trees/<lease>, named by a reference when `refs` is set.
class FileEngine : public FakeEngine, public DirectoryPathsEngine, public DirectoryReferencesEngine {
 public:
  bool refs = false;
  // The path ends in a slash, so the text after the last slash is empty; the directory test still
  // expects the file handed out to have a name.
  Result<std::vector<std::string>> DirectoryPaths(const Ctx&, const std::string& lease) override {
    return std::vector<std::string>{"/trees/" + lease + "/"};
  }
  // An empty list means the tree has no reference, and the test then expects the plain path from
  // DirectoryPaths. With `refs` set, the part after the colon is the lease, which the fixture's
  // desktop_file_path turns into a /resolved/ path.
  Result<std::vector<std::string>> DirectoryReferences(const Ctx&, const std::string& lease) override {
    if (!refs) return std::vector<std::string>{};
    return std::vector<std::string>{"directory-source:" + lease};
  }
  // Fails once the lease is gone, so a host that gave its lease back before asking for the paths
  // would get kNotFound instead of a snapshot.
  Result<std::string> LocalFilePath(const Ctx&, const std::string& lease, const std::string& part) override {
    if (!live_leases.contains(lease)) return Fail(engine::NewErr(engine::kNotFound, "no such lease"));
    return "/files/" + part;
  }
  // One entry per reconcile call, in call order, so back() is the latest list of paths.
  std::vector<std::vector<std::string>> reconciled;
  Status ReconcileClipboardFiles(const Ctx&, const std::vector<std::string>& paths) override {
    reconciled.push_back(paths);
    return Ok();
  }
  // Part ids are numbered from the parts already added: {"a.txt", "b.txt"} become f0 and f1, found
  // at /files/f0 and /files/f1. Numbering restarts with each item, so two items made here would
  // share file paths.
  std::string AddFiles(const std::vector<std::string>& names) {
    testing::StoredContent c;
    c.id = fmt::format("files-{}", contents.size());
    for (const auto& n : names) {
      // The 3 matches the length of the "abc" stored for the same part; change both together.
      // `parts` and `bytes` run in parallel, one entry each per file.
      c.parts.push_back({fmt::format("f{}", c.parts.size()), "file", "application/octet-stream", n, 3, false});
      c.bytes.push_back("abc");
    }
    contents[c.id] = c;
    return c.id;
  }
};

// A host over the fake engine and clock, serving the profile `dir`.
struct PanelHost {
  runtime::FakeClock clock;
  FileEngine engine;
  // Read anew by the `service` callback on each call, so a test can change it between requests
  // without building another host.
  PanelService svc;
  std::vector<engine::HostCapabilities> capabilities;
  std::unique_ptr<AdapterHost> host;
  std::string dir;

  PanelHost() {
    // The process id keeps test processes running side by side apart. Within one process the path
    // is the same for each PanelHost, so two must not be alive at once: the first to go would
    // remove the other's directory.
    dir = (fs::temp_directory_path() / fmt::format("panel-{}", ::getpid())).string();
    fs::create_directories(dir);
    svc = {"gen-1", dir, "standalone", false};
    AdapterHostOptions o;
    o.engine = &engine;
    o.clock = &clock;
    o.input = testing::MemoryStager();
    o.update_capabilities = [this](const Ctx&, const engine::HostCapabilities& c) {
      capabilities.push_back(c);
      return Ok();
    };
    o.service = [this] { return svc; };
    o.check_plain = [](const Ctx&, const std::string&) { return Ok(); };
    // Stands in for making a plain version: the new history entry "plain-h1" names the same
    // content as "h1". The changed id is what lets a test see which of the two was applied.
    o.prepare_plain = [this](const Ctx&, const std::string& request_id, const std::string& id) -> Result<std::string> {
      plain_requests.push_back(request_id);
      engine.history["plain-" + id] = engine.history.at(id);
      return "plain-" + id;
    };
    // Keeps what follows the first colon: "directory-source:l1" gives "/resolved/l1". With no
    // colon, find returns npos, npos + 1 wraps to 0, and the whole string is kept.
    o.desktop_file_path = [](const std::string& ref) -> Result<std::string> {
      return "/resolved/" + ref.substr(ref.find(':') + 1);
    };
    // Looks at on_panel_wait at call time, so a test may set it after the host exists; while it is
    // empty nothing runs.
    o.panel_wait_started = [this] {
      if (on_panel_wait) on_panel_wait();
    };
    host = std::make_unique<AdapterHost>(std::move(o));
    engine.history["h1"] = engine.AddContent("text/plain", "from history");
    engine.history["h2"] = engine.AddContent("text/plain", "another");
  }
  ~PanelHost() {
    // The host goes first because its callbacks use this object. plain_requests and on_panel_wait
    // are declared after `host`, so leaving this to the implicit member destruction would destroy
    // them while the host still lives.
    host.reset();
    fs::remove_all(dir);
  }
  // Asks for a local-only apply by default. A test for plain text must clear local_only, since the
  // two together are refused, and a test for a user restore must clear it too.
  PanelBeginRequest Begin(const std::string& request_id = "r1", const std::string& history = "h1") {
    PanelBeginRequest b;
    b.profile = dir;
    b.request_id = request_id;
    b.history_id = history;
    b.local_only = true;
    // The clipboard content the panel found before writing; with no adapter present it becomes the
    // baseline observation of the transaction's own epoch.
    b.observed_before = Text("before");
    return b;
  }
  // The request id must be the one given to Begin, as the grant is not asked for it. Only an
  // "applied" outcome carries a read-back, here the granted snapshot itself, as if the clipboard
  // had taken the write exactly.
  PanelCompleteRequest Complete(const PanelGrant& g, const std::string& request_id = "r1",
                                const std::string& outcome = "applied") {
    PanelCompleteRequest c;
    c.profile = dir;
    c.service_id = g.service_id;
    c.request_id = request_id;
    c.token = g.token;
    c.outcome = outcome;
    if (outcome == "applied") c.read_back = g.snapshot;
    return c;
  }
  Result<Json> Call(const std::string& session, const std::string& method, const Json& value = nullptr) {
    return host->AdapterCall(kCtx, session, method, value);
  }
  // A ready adapter session whose baseline is epoch "e-1" at 1.
  std::string Adapter() {
    // Registration is called with an empty session and returns the id that later calls need. The
    // baseline observation is sent before "ready". The checks are EXPECT because ASSERT returns
    // void and cannot be used in a function that returns a string.
    auto s = Call("", "register", Json::object());
    EXPECT_TRUE(s);
    std::string id = s->get<std::string>();
    engine::Observation o{"e-1", 1, std::string(engine::kObserveBaseline), "", "", false, false, ""};
    EXPECT_TRUE(Call(id, "observe", aw::Encode(o)));
    EXPECT_TRUE(Call(id, "ready"));
    return id;
  }
  // The request ids passed to prepare_plain, in call order.
  std::vector<std::string> plain_requests;
  // Runs when an adapter call starts to wait for the open transaction (with
  // the host's lock held: it must not call the host).
  std::function<void()> on_panel_wait;
};

// A flat view of a result, so that one comparison covers success, refusals and other errors.
struct Refusal {
  int64_t status;
  std::string reason, message;
};
// Success gives status 200 with empty texts. An API refusal gives its own status and reason.
// Another error gives status 0, with its code as the reason if it has one, so a 0 in a failed test
// means the host returned something other than a refusal.
template <typename T>
Refusal RefusalOf(const Result<T>& r) {
  if (r) return {200, "", ""};
  if (auto a = api::AsRefusal(r.error())) return {a->status, a->reason, r.error().Text()};
  const Error* c = r.error().FindCoded();
  return {0, c ? std::string(c->code()) : "", r.error().Text()};
}

TEST(PanelApply, RequestsAreCheckedAgainstTheServiceAndTheirRules) {
  PanelHost h;
  // A second name for the profile directory, used by the last case to show that profiles are not
  // compared as plain text.
  fs::create_directory_symlink(h.dir, h.dir + "-link");
  struct Case {
    const char* name;
    // Gets both the request and the service description, as some cases break the request and
    // others the service behind it.
    std::function<void(PanelBeginRequest&, PanelService&)> edit;
    int64_t status;
    std::string reason;
  };
  // Each edit starts from a valid request and breaks one rule. Setting `plain` alone is enough for
  // the "plain and local only" case because Begin already sets local_only. Begin leaves service_id
  // empty, which is accepted; only a different generation is refused. The last case succeeds
  // although its path goes through the link and ends in a slash.
  const Case cases[] = {
      {"long request id", [](auto& b, auto&) { b.request_id = std::string(129, 'r'); }, 400, "invalid_argument"},
      {"no history id", [](auto& b, auto&) { b.history_id.clear(); }, 400, "invalid_argument"},
      {"plain and local only", [](auto& b, auto&) { b.plain = true; }, 400, "invalid_argument"},
      {"no profile", [](auto& b, auto&) { b.profile.clear(); }, 400, "invalid_argument"},
      {"other profile", [](auto& b, auto&) { b.profile = "/nonexistent/elsewhere"; }, 409, "conflict"},
      {"temporary service", [](auto&, auto& s) { s.mode = "cli-temporary"; }, 409, "unavailable"},
      {"retiring service", [](auto&, auto& s) { s.retiring = true; }, 409, "unavailable"},
      {"older generation", [](auto& b, auto&) { b.service_id = "gen-0"; }, 409, "generation_changed"},
      {"profile through a link", [&](auto& b, auto&) { b.profile = h.dir + "-link/"; }, 200, ""},
  };
  for (const auto& c : cases) {
    PanelBeginRequest b = h.Begin();
    // The edit may change the shared service description. It is put back right after the begin, so
    // that the completion below and the next case see the normal one.
    PanelService keep = h.svc;
    c.edit(b, h.svc);
    auto g = h.host->PanelApplyBegin(kCtx, b);
    h.svc = keep;
    auto got = RefusalOf(g);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.message;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    if (g) {
      // A begin that succeeded holds the slot; without this completion a later begin would find it
      // taken.
      ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g, b.request_id, "failed")));
    }
  }
  fs::remove(h.dir + "-link");

  // This transaction stays open while faulty completions are tried on it, each built from a
  // correct one with a single field spoiled.
  auto g = h.host->PanelApplyBegin(kCtx, h.Begin());
  ASSERT_TRUE(g) << g.error().Text();
  auto c = h.Complete(*g);
  c.service_id = "gen-0";
  EXPECT_EQ(RefusalOf(h.host->PanelApplyComplete(kCtx, c)).reason, "generation_changed");
  c.service_id.clear();
  // Unlike a begin, a completion may not leave the service id empty.
  EXPECT_EQ(RefusalOf(h.host->PanelApplyComplete(kCtx, c)).message, "service_id is required");
  c = h.Complete(*g);
  c.token = "other";
  EXPECT_EQ(RefusalOf(h.host->PanelApplyComplete(kCtx, c)).message, "panel apply transaction mismatch");
  c = h.Complete(*g);
  c.outcome = "maybe";
  EXPECT_EQ(RefusalOf(h.host->PanelApplyComplete(kCtx, c)).message, "invalid panel apply completion request");
  EXPECT_TRUE(h.host->PanelOpen());  // none of these closed it
  EXPECT_EQ(RefusalOf(h.host->PanelApplyRelease(kCtx, {h.dir, g->service_id, "", {}})).message, "token is required");
}

TEST(PanelApply, WithoutAnAdapterTheTransactionOpensItsOwnEpochAndCommits) {
  PanelHost h;
  auto g = h.host->PanelApplyBegin(kCtx, h.Begin());
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->service_id, "gen-1");
  EXPECT_TRUE(g->epoch.starts_with("panel-"));
  // Six characters for "panel-" and 24 for the part that follows it.
  EXPECT_EQ(g->epoch.size(), 6u + 24u);
  ASSERT_EQ(g->snapshot.parts.size(), 1u);
  EXPECT_EQ(std::string(g->snapshot.parts[0].data.begin(), g->snapshot.parts[0].data.end()), "from history");
  EXPECT_FALSE(g->has_files);
  // The clipboard as found is the epoch's baseline; the apply follows it.
  ASSERT_EQ(h.engine.observations.size(), 1u);
  EXPECT_EQ(h.engine.observations[0].epoch, g->epoch);
  EXPECT_EQ(h.engine.observations[0].sequence, 1u);
  EXPECT_FALSE(h.engine.observations[0].lease_id.empty());
  ASSERT_EQ(h.engine.history_applies.size(), 1u);
  // A local-only apply is not passed to the engine as a user restore, which is also why the
  // completion below carries no restore record.
  EXPECT_FALSE(h.engine.history_applies[0].user_restore);
  ASSERT_FALSE(h.capabilities.empty());
  EXPECT_EQ(h.capabilities.back().apply, "available");
  EXPECT_TRUE(h.capabilities.back().write_files);

  // A second transaction waits for the slot and gives up with the request.
  auto [short_ctx, cancel] = Ctx::WithTimeout(kCtx, std::chrono::milliseconds(50));
  EXPECT_EQ(RefusalOf(h.host->PanelApplyBegin(short_ctx, h.Begin("r2"))).message,
            "another clipboard application is in progress");
  cancel();

  // The begin that timed out has not disturbed the first transaction: its token still completes.
  auto done = h.host->PanelApplyComplete(kCtx, h.Complete(*g));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->applied);
  EXPECT_FALSE(done->restore);
  ASSERT_EQ(h.engine.reports.size(), 1u);
  EXPECT_EQ(h.engine.reports[0].outcome, "applied");
  EXPECT_EQ(h.engine.reports[0].epoch, g->epoch);
  // The baseline took sequence 1, so the panel's write is 2.
  EXPECT_EQ(h.engine.reports[0].sequence, 2u);
  // Apply is offered only while the transaction is open, as there is no adapter here to offer it
  // otherwise.
  EXPECT_EQ(h.capabilities.back().apply, "unavailable");
  EXPECT_FALSE(h.host->PanelOpen());
  // Every lease taken on the way was given back.
  EXPECT_TRUE(h.engine.live_leases.empty());
  EXPECT_EQ(h.engine.bad_releases, 0);

  // The next transaction continues the engine's numbering in a new epoch.
  auto g2 = h.host->PanelApplyBegin(kCtx, h.Begin("r2", "h2"));
  ASSERT_TRUE(g2);
  EXPECT_NE(g2->epoch, g->epoch);
  ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g2, "r2", "failed")));
  // The completion names no error of its own, so the host supplies this code for a failed write.
  EXPECT_EQ(h.engine.reports.back().error_code, "write_failed");
  EXPECT_TRUE(h.engine.live_leases.empty());
}

TEST(PanelApply, PlainTextIsPreparedUnderItsOwnRequestID) {
  PanelHost h;
  auto b = h.Begin("r9");
  // Must be cleared, or the request is refused for combining plain with local-only.
  b.local_only = false;
  b.plain = true;
  auto g = h.host->PanelApplyBegin(kCtx, b);
  ASSERT_TRUE(g) << g.error().Text();
  // The preparation gets an id derived from the request's: "r9" becomes "panel-plain-r9".
  ASSERT_EQ(h.plain_requests, std::vector<std::string>{"panel-plain-r9"});
  EXPECT_EQ(h.engine.history_applies.back().history_id, "plain-h1");
  // Clearing local_only does not by itself make a user restore; a plain apply is not one.
  EXPECT_FALSE(h.engine.history_applies.back().user_restore);
  ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g, "r9")));
}

TEST(PanelApply, ATransactionNotCompletedInTimeIsAborted) {
  PanelHost h;
  auto g = h.host->PanelApplyBegin(kCtx, h.Begin());
  ASSERT_TRUE(g);
  // One second past the 8 s a transaction may hold the slot. The clock is fake, so ExpireNow is
  // called to act on the new time.
  h.clock.Advance(std::chrono::seconds(9));
  h.host->ExpireNow();
  EXPECT_FALSE(h.host->PanelOpen());
  ASSERT_EQ(h.engine.reports.size(), 1u);
  EXPECT_EQ(h.engine.reports[0].outcome, "failed");
  EXPECT_EQ(h.engine.reports[0].error_code, "timeout");
  // The token is the right one, yet the answer is an expiry and not a mismatch, which lets the
  // panel tell a late completion from a wrong one.
  auto late = RefusalOf(h.host->PanelApplyComplete(kCtx, h.Complete(*g)));
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.reason, "resource_expired");
  EXPECT_EQ(late.message, "panel apply transaction expired or not found");
}

TEST(PanelApply, UserRestoresAreReplayedByRequestID) {
  PanelHost h;
  auto b = h.Begin("restore-1");
  b.local_only = false;
  auto g = h.host->PanelApplyBegin(kCtx, b);
  ASSERT_TRUE(g) << g.error().Text();
  // Neither local-only nor plain, so this begin counts as the user's restore and is remembered
  // under its request id.
  EXPECT_TRUE(h.engine.history_applies.back().user_restore);
  auto done = h.host->PanelApplyComplete(kCtx, h.Complete(*g, "restore-1"));
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->restore);
  EXPECT_EQ(done->restore->sync_disposition, "dispatched");
  // The sync is dispatched under the token of the grant, once the write is reported as applied.
  EXPECT_EQ(h.engine.synced_tokens, std::vector<std::string>{g->token});

  // The same request again returns the stored outcome. It has no token because no transaction was
  // opened, so there is nothing to complete.
  auto again = h.host->PanelApplyBegin(kCtx, b);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  ASSERT_TRUE(again->restore);
  EXPECT_EQ(again->restore->sync_disposition, "dispatched");
  EXPECT_TRUE(again->token.empty());
  EXPECT_EQ(h.engine.history_applies.size(), 1u);  // nothing applied again

  b.history_id = "h2";
  // A request id stays tied to its history item: "restore-1" was recorded for h1, so asking for h2
  // under it is refused and not replayed.
  EXPECT_EQ(RefusalOf(h.host->PanelApplyBegin(kCtx, b)).message, "request_id already names another history item");
  EXPECT_TRUE(h.engine.live_leases.empty());

  // Records are kept for 30 minutes.
  h.clock.Advance(std::chrono::minutes(30));
  // The request refused a moment ago is accepted now, as a new transaction, because the record
  // that tied the id to h1 has expired.
  auto fresh = h.host->PanelApplyBegin(kCtx, b);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->replayed);
  ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*fresh, "restore-1", "failed")));
}

TEST(PanelApply, WithAnAdapterTheAdaptersEpochIsUsedAndItsNextSequenceIsRaised) {
  PanelHost h;
  const std::string s = h.Adapter();
  auto g = h.host->PanelApplyBegin(kCtx, h.Begin());
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->epoch, "e-1");
  // The apply is made against the adapter's baseline at 1, and its commit takes 2.
  EXPECT_EQ(h.engine.history_applies.back().expected_sequence, 1u);
  ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g)));
  EXPECT_EQ(h.engine.reports.back().sequence, 2u);

  // The adapter did not wait for the transaction: its change at 2 reaches
  // the engine as 3.
  auto imp = h.Call(s, "import", aw::EncodeImport(Text("typed later")));
  ASSERT_TRUE(imp);
  // The lease of other content marks this as a real change. The same observation at 2 without a
  // lease is taken as the echo of the panel's write in the next test.
  engine::Observation o{"e-1", 2, std::string(engine::kObserveChange), (*imp)["lease_id"].get<std::string>(),
                        "", false, false, ""};
  auto r = h.Call(s, "observe", aw::Encode(o));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["Disposition"], "submitted");
  EXPECT_EQ(h.engine.observations.back().sequence, 3u);
}

// The adapter reports the panel's own write either while the transaction is
// still open (its call waits for the commit) or just after the commit: both
// are the same echo, "unchanged" for the adapter and nothing for the engine,
// and the offset the commit added is taken back, so the adapter's next change
// is its own 3. The order is forced: the commit lands only once the
// observation waits for it, or the observation is sent only after the commit.
TEST(PanelApply, TheAdaptersObservationOfThePanelsOwnWriteIsUnchangedBeforeOrAfterTheCommit) {
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "the observation waits for the commit" : "the observation comes after the commit");
    PanelHost h;
    const std::string s = h.Adapter();
    auto g = h.host->PanelApplyBegin(kCtx, h.Begin());
    ASSERT_TRUE(g);
    // Counted after the begin, so anything added later comes from the adapter's calls.
    const size_t before = h.engine.observations.size();
    const engine::Observation echo{"e-1", 2, std::string(engine::kObserveChange), "", "", false, false, ""};
    Result<Json> r = Json();
    if (waits) {
      std::promise<void> waiting;
      // Runs under the host's lock, so it only signals. A promise can be set once; a second wait
      // in this round would make set_value throw.
      h.on_panel_wait = [&] { waiting.set_value(); };
      std::thread observer([&] { r = h.Call(s, "observe", aw::Encode(echo)); });
      // Holds the commit back until the observer is known to be waiting; without it either call
      // could come first.
      waiting.get_future().wait();
      auto done = h.host->PanelApplyComplete(kCtx, h.Complete(*g));
      // Joined before any ASSERT, because a failed one returns from the test, and destroying a
      // thread that is still joinable ends the program. The join also makes it valid to read `r`
      // here.
      observer.join();
      // The hook refers to `waiting`, which ends with this block.
      h.on_panel_wait = nullptr;
      ASSERT_TRUE(done) << done.error().Text();
    } else {
      ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g)));
      r = h.Call(s, "observe", aw::Encode(echo));
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)["Disposition"], "unchanged");
    EXPECT_EQ(h.engine.observations.size(), before);
    // With the offset taken back, the adapter's 3 reaches the engine as 3; had it stayed, it would
    // arrive as 4.
    engine::Observation next{"e-1", 3, std::string(engine::kObserveChange), "", "", false, false, ""};
    ASSERT_TRUE(h.Call(s, "observe", aw::Encode(next)));
    ASSERT_EQ(h.engine.observations.size(), before + 1);
    EXPECT_EQ(h.engine.observations.back().sequence, 3u);
    // Past its own change the adapter has counted everything: a later
    // observation is forwarded as it is, not taken for the panel's write.
    engine::Observation later{"e-1", 4, std::string(engine::kObserveChange), "", "", false, false, ""};
    auto l = h.Call(s, "observe", aw::Encode(later));
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)["Disposition"], "empty");
    EXPECT_EQ(h.engine.observations.back().sequence, 4u);
  }
}

TEST(PanelApply, ResettingTheObservingSessionAbortsButAnUnobservedTransactionSurvives) {
  PanelHost h;
  std::string s = h.Adapter();
  auto g = h.host->PanelApplyBegin(kCtx, h.Begin());
  ASSERT_TRUE(g);
  // The transaction runs in this session's epoch, so closing the session aborts it and reports the
  // apply as "unavailable".
  ASSERT_TRUE(h.Call(s, "close"));
  EXPECT_FALSE(h.host->PanelOpen());
  EXPECT_EQ(h.engine.reports.back().error_code, "unavailable");

  // Without an observer the transaction outlives a session's end.
  auto g2 = h.host->PanelApplyBegin(kCtx, h.Begin("r2"));
  ASSERT_TRUE(g2);
  EXPECT_TRUE(g2->epoch.starts_with("panel-"));
  // This session registers but never observes, so the open transaction does not depend on it and
  // closing it must leave the transaction alone.
  auto s2 = h.Call("", "register", Json::object());
  ASSERT_TRUE(s2);
  ASSERT_TRUE(h.Call(s2->get<std::string>(), "close"));
  EXPECT_TRUE(h.host->PanelOpen());
  EXPECT_EQ(h.capabilities.back().apply, "available");
  ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g2, "r2")));
}

TEST(PanelApply, PastedFilesAreHeldUntilTheClipboardNoLongerListsThem) {
  PanelHost h;
  h.engine.history["hf"] = h.engine.AddFiles({"a.txt", "b.txt"});
  auto g = h.host->PanelApplyBegin(kCtx, h.Begin("rf", "hf"));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_TRUE(g->has_files);
  ASSERT_EQ(g->snapshot.files.size(), 2u);
  EXPECT_EQ(g->snapshot.files[0].path, "/files/f0");
  EXPECT_EQ(g->snapshot.files[0].name, "a.txt");
  ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g, "rf")));
  // Completing closes the transaction but not the hold: the clipboard now names the files by path,
  // and the lease keeps them available until a release.
  EXPECT_TRUE(h.host->PanelHeld());
  EXPECT_EQ(h.engine.live_leases.size(), 1u);  // the hold's lease
  // A release that still lists a held file keeps it; another token is ignored.
  ASSERT_TRUE(h.host->PanelApplyRelease(kCtx, {h.dir, g->service_id, g->token, {"/files/./f1"}}));
  ASSERT_TRUE(h.host->PanelApplyRelease(kCtx, {h.dir, g->service_id, "other", {}}));
  EXPECT_TRUE(h.host->PanelHeld());
  // None of the held files is listed any more, so the hold ends and its lease goes back. The list
  // is also passed on to the engine's reconciling.
  ASSERT_TRUE(h.host->PanelApplyRelease(kCtx, {h.dir, g->service_id, g->token, {"/elsewhere"}}));
  EXPECT_FALSE(h.host->PanelHeld());
  EXPECT_TRUE(h.engine.live_leases.empty());
  EXPECT_EQ(h.engine.reconciled.back(), std::vector<std::string>{"/elsewhere"});
}

TEST(PanelApply, ADirectoryTreeIsHandedOutAsItsPaths) {
  for (bool refs : {false, true}) {
    PanelHost h;
    h.engine.refs = refs;
    // This media type marks the content as a directory tree; the snapshot then has one file entry
    // and no parts, so the JSON itself is not handed out.
    h.engine.history["ht"] = h.engine.AddContent("application/vnd.kivo.directory+json", "{}");
    auto g = h.host->PanelApplyBegin(kCtx, h.Begin("rt", "ht"));
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_TRUE(g->has_files);
    ASSERT_EQ(g->snapshot.files.size(), 1u);
    // The rest of either path is the lease id, so only the start can be compared.
    EXPECT_TRUE(g->snapshot.files[0].path.starts_with(refs ? "/resolved/l" : "/trees/l")) << g->snapshot.files[0].path;
    EXPECT_FALSE(g->snapshot.files[0].name.empty());
    EXPECT_TRUE(g->snapshot.parts.empty());
    // Aborted with its files: the hold keeps them.
    h.clock.Advance(std::chrono::seconds(9));
    h.host->ExpireNow();
    EXPECT_TRUE(h.host->PanelHeld());
  }
}

TEST(PanelApply, AnAdapterApplyHoldsTheSlot) {
  PanelHost h;
  const std::string s = h.Adapter();
  h.engine.Receive("rc1", "received");
  engine::ApplyRequest ar{"rc1", "e-1", 1, false};
  auto t = h.Call(s, "apply", aw::Encode(ar));
  ASSERT_TRUE(t) << t.error().Text();
  auto [short_ctx, cancel] = Ctx::WithTimeout(kCtx, std::chrono::milliseconds(50));
  // The slot is shared both ways: an apply handed to the adapter blocks a panel begin until it is
  // reported.
  EXPECT_EQ(RefusalOf(h.host->PanelApplyBegin(short_ctx, h.Begin())).reason, "in_use");
  cancel();
  // Reporting the token ends the adapter's apply, even as a failure, and frees the slot for the
  // begin below.
  engine::ApplyResult rep{(*t)["Token"].get<std::string>(), "failed", "", "", 0, "", "write_failed"};
  ASSERT_TRUE(h.Call(s, "report", aw::Encode(rep)));
  auto g = h.host->PanelApplyBegin(kCtx, h.Begin());
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g, "r1", "failed")));
}

// A caller that gave up before its request reached the host's lock gets
// nothing done: no ticket, no transaction holding the slot for 8 s, no
// engine call of an adapter method.
TEST(PanelApply, RequestsWhoseCallerGaveUpAreNotCarriedOut) {
  PanelHost h;
  auto [gone, cancel] = Ctx::WithCancel(kCtx);
  cancel();
  auto g = h.host->PanelApplyBegin(gone, h.Begin());
  EXPECT_FALSE(g);
  EXPECT_TRUE(h.engine.history_applies.empty());
  EXPECT_FALSE(h.host->PanelOpen());
  // Reached only if the check above failed; it frees the slot so that the rest of the test is not
  // affected.
  if (g) {
    ASSERT_TRUE(h.host->PanelApplyComplete(kCtx, h.Complete(*g, "r1", "failed")));
  }

  const std::string s = h.Adapter();
  const size_t caps = h.capabilities.size();
  auto r = h.host->AdapterCall(gone, s, "capabilities", aw::Encode(engine::HostCapabilities{}));
  ASSERT_FALSE(r);
  // A cancelled caller is answered with the same code as one whose time ran out.
  EXPECT_EQ(r.error().FindCoded()->code(), "timeout");
  EXPECT_EQ(h.capabilities.size(), caps);
  // Giving back what the caller held still works.
  EXPECT_TRUE(h.host->AdapterCall(gone, s, "close", nullptr));
}

TEST(PanelApply, RecordsDecodeStrictlyAndWriteTheirOptionalMembersOnlyWhenSet) {
  auto b = DecodePanelBegin(Json{{"profile", "/p"}, {"request_id", "r"}, {"history_id", "h"}, {"plain", true}},
                            R"({"Parts":[{"Format":"text/plain","Data":"aGk="}],"Files":[]})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->plain);
  ASSERT_TRUE(b->observed_before);
  EXPECT_EQ(b->observed_before->parts.size(), 1u);
  // A string is not taken for a boolean.
  EXPECT_FALSE(DecodePanelBegin(Json{{"plain", "yes"}}, ""));
  EXPECT_FALSE(DecodePanelComplete(Json::object(), "{\"Parts\":7}"));
  // The inner braces build a JSON array, so current_paths is [1], whose element is not a string.
  EXPECT_FALSE(DecodePanelRelease(Json{{"current_paths", {1}}}));
  auto rel = DecodePanelRelease(Json{{"token", "t"}, {"current_paths", {"/a"}}});
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->current_paths, std::vector<std::string>{"/a"});
  PanelGrant g;
  g.service_id = "s";
  auto j = ToJson(g);
  EXPECT_FALSE(j.contains("has_files"));
  EXPECT_FALSE(j.contains("replayed"));
  EXPECT_FALSE(j.contains("restore"));
  // `applied` is written even when false, unlike the optional members checked above.
  EXPECT_EQ(ToJson(PanelCompleteReply{}).dump(), R"({"applied":false})");
  // "/a/./b/" and "/a/b" are the same path once normalized. Empty entries are skipped, so two
  // empty strings do not match each other.
  EXPECT_TRUE(HasAnyProtectedPath({"/a/./b/"}, {"", "/a/b"}));
  EXPECT_FALSE(HasAnyProtectedPath({}, {"/a"}));
  EXPECT_FALSE(HasAnyProtectedPath({""}, {""}));
}

}  // namespace
}  // namespace kivo::clipboardintegration
