// The capability bridges against the real test plug-in process.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/base/base_testutil_test.h"
#include "internal/runtime/clock.h"
#include "internal/pluginproc/mixins.h"
#include "plugin/rpc/errors.h"

namespace kivo::pluginproc {
namespace {

using namespace std::chrono_literals;
using rpc::CodeOf;
using runtime::Context;

std::string FileDigest(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return cryptoutil::Sha256Hex(data);
}

// Describes the test plug-in to the proxy. The mode is the program's only argument, and each test
// picks the behaviour it needs with it.
ProcSpec Spec(const std::string& mode, std::vector<std::string> caps) {
  // Hashed on the first call and then reused, so the tests do not read the program again for each
  // spec.
  static const std::string digest = FileDigest(KIVO_TEST_PLUGIN);
  ProcSpec s;
  s.path = KIVO_TEST_PLUGIN;
  s.sha256 = digest;
  s.args = {mode};
  s.expected.id = "demo";
  s.expected.version = "1.0";
  s.expected.api_version = 1;
  s.expected.capabilities = std::move(caps);
  return s;
}

// Keeps the plug-in's notifications in the order they arrive. Notes returns a copy made under the
// lock, so a test can compare it while further ones come in.
class RecordingHost : public plugin::Host {
 public:
  void Notify(const Context&, const std::string& m) override {
    base::MutexLock l(mu);
    notes.push_back(m);
  }
  std::vector<std::string> Notes() {
    base::MutexLock l(mu);
    return notes;
  }
  base::Mutex mu;
  std::vector<std::string> notes GUARDED_BY(mu);
};

// Stands in for the engine during Process. Tag changes are logged as "+tag" and "-tag" in call
// order; the other setters succeed without a trace, so the log speaks for tags only.
class FakeProcess : public plugin::ProcessContext {
 public:
  Status AddTag(const std::string& t) override {
    log.push_back("+" + t);
    return Ok();
  }
  Status RemoveTag(const std::string& t) override {
    log.push_back("-" + t);
    return Ok();
  }
  std::string Event() const override { return "clipboard.captured"; }
  plugin::Item GetItem() const override { return item; }
  plugin::Policy GetPolicy() const override { return policy; }
  Status SetExpire(std::chrono::milliseconds) override { return Ok(); }
  Status SetPersist(bool) override { return Ok(); }
  Status SetSync(bool) override { return Ok(); }
  plugin::Item item;
  plugin::Policy policy;
  std::vector<std::string> log;
};

// A part reader over a string that can fail in the middle.
class StringReader : public plugin::PartReader {
 public:
  StringReader(std::string s, bool fail_midway) : s_(std::move(s)), fail_(fail_midway) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // With fail_ set, the first half is served and then the read fails: a text of 100000 bytes
    // yields 50000 and then source_changed.
    if (fail_ && off_ >= s_.size() / 2) return Fail(rpc::RpcError("source_changed"));
    if (off_ == s_.size()) return Fail(plugin::kEndOfPart);
    size_t n = std::min(p.size(), s_.size() - off_);
    // Caps the read at the half-way point; a large buffer would otherwise receive the whole text
    // in one read and the failure would not come midway.
    if (fail_) n = std::min(n, s_.size() / 2 - off_);
    std::memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string s_;
  bool fail_;
  size_t off_ = 0;
};

// Plays both the action's context and its part source: Source returns this object. The setters for
// text and notice keep their values for the checks, while the ones for files and links merely
// succeed.
class FakeAction : public plugin::ActionContext, public plugin::ActionSource {
 public:
  std::string Action() const override { return action; }
  Status ExportFile(const plugin::ExportFileSpec&) override { return Ok(); }
  plugin::Item GetItem() const override { return item; }
  Status OpenURL(const std::string&) override { return Ok(); }
  Status SetNotice(const std::string& t) override {
    notice = t;
    return Ok();
  }
  Status SetText(const std::string& t) override {
    text = t;
    return Ok();
  }
  ActionSource* Source() override { return this; }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const Context&, int64_t) override {
    return std::make_unique<StringReader>(part, fail_part);
  }
  std::vector<plugin::ActionPart> Parts() const override {
    // The announced size is that of the full text even when fail_part is set, so the reader then
    // stops short of what was declared.
    return {plugin::ActionPart{"text/plain", false, "", static_cast<int64_t>(part.size())}};
  }
  std::string action, notice, text, part = std::string(100000, 'p');
  bool fail_part = false;
  plugin::Item item;
};

// Offers no parts. The result stays empty until SetResult is called, which tells an enrichment
// that was refused from one that delivered empty lists.
class FakeEnrich : public plugin::EnrichContext {
 public:
  plugin::Item GetItem() const override { return item; }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const Context&, int64_t) override {
    return Fail(rpc::RpcError("not_found"));
  }
  std::vector<plugin::ActionPart> Parts() const override { return {}; }
  Status SetResult(const plugin::EnrichmentResult& r) override {
    result = r;
    return Ok();
  }
  std::string Trigger() const override { return "commit"; }
  plugin::Item item;
  std::optional<plugin::EnrichmentResult> result;
};

class Bridges : public ::testing::Test {
 protected:
  // Builds, initializes and starts a proxy. A failing step marks the test through EXPECT but does
  // not stop it, and the proxy is returned in any case; the test closes it.
  std::shared_ptr<ProxyObject> Start(const std::string& mode, std::vector<std::string> caps,
                                     std::vector<plugin::ActionSpec> actions = {}) {
    auto spec = Spec(mode, std::move(caps));
    spec.expected.actions = std::move(actions);
    auto p = New(std::move(spec), {});
    auto st = p->Init(Context::Background(), host_, {});
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(p->Start(Context::Background()));
    return p;
  }
  // googletest builds a new fixture for each test, so the notes start out empty every time.
  RecordingHost host_;
};

// New gives the proxy object just the interfaces its declaration calls for, and dynamic_cast shows
// which ones it has. Neither Init nor Start is needed for that.
TEST_F(Bridges, MixinsFollowTheDeclaration) {
  auto none = New(Spec("ok", {}), {});
  EXPECT_EQ(dynamic_cast<plugin::Processor*>(none.get()), nullptr);
  auto both = New(Spec("ok", {"processor", "enricher"}), {});
  EXPECT_NE(dynamic_cast<plugin::Processor*>(both.get()), nullptr);
  EXPECT_NE(dynamic_cast<plugin::Enricher*>(both.get()), nullptr);
  EXPECT_EQ(dynamic_cast<plugin::Actor*>(both.get()), nullptr);
  EXPECT_EQ(dynamic_cast<plugin::Observer*>(both.get()), nullptr);
  // A sync backend gets the sync mix-ins only, whatever else it declares.
  auto s = Spec("ok", {"sync_backend", "processor"});
  s.expected.transport_kind = "peer_sessions";
  s.expected.external_channels = true;
  auto back = New(s, {});
  EXPECT_NE(dynamic_cast<plugin::SyncBackend*>(back.get()), nullptr);
  EXPECT_NE(dynamic_cast<plugin::ReceiverAware*>(back.get()), nullptr);
  EXPECT_EQ(dynamic_cast<plugin::Processor*>(back.get()), nullptr);
  EXPECT_EQ(dynamic_cast<plugin::ChannelLeaver*>(back.get()), nullptr);
  // Leaving a channel takes one more flag on top of external channels: the same spec without it
  // gave a null cast just above.
  s.expected.remote_revocation = true;
  EXPECT_NE(dynamic_cast<plugin::ChannelLeaver*>(New(s, {}).get()), nullptr);
  // With external channels off, the same declaration yields the peer interface in place of the
  // submitting one.
  s.expected.external_channels = false;
  auto peer = New(s, {});
  EXPECT_EQ(dynamic_cast<plugin::SyncBackend*>(peer.get()), nullptr);
  EXPECT_NE(dynamic_cast<plugin::PeerBackend*>(peer.get()), nullptr);
}

TEST_F(Bridges, ProcessAppliesThePatch) {
  auto p = Start("ok", {"processor"});
  // Covers an empty, a small and a large text. The expected tag carries the text's length, so a
  // text cut short on its way to the plug-in would show up in the log.
  for (size_t size : {size_t{0}, size_t{1024}, size_t{200000}}) {
    FakeProcess pc;
    pc.item.id = "i1";
    pc.item.type = "text";
    pc.item.origin.kind = "local_system";
    pc.item.text = std::string(size, 'x');
    pc.policy.tags = {"old", "seen"};
    auto st = p->proxy().Process(Context::Background(), pc);
    ASSERT_TRUE(st) << st.error().Text();
    // Tags replace the set: the old one goes, the length tag comes.
    EXPECT_EQ(pc.log, (std::vector<std::string>{"-old", "+len-" + std::to_string(size)}));
  }
  (void)p->Close(Context::Background());
}

TEST_F(Bridges, ProcessFailuresAndTimeLimit) {
  auto failing = Start("fail-process", {"processor"});
  FakeProcess pc;
  pc.item.id = "i1";
  pc.item.type = "text";
  pc.item.origin.kind = "local_system";
  pc.item.text = "abc";
  auto st = failing->proxy().Process(Context::Background(), pc);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "internal");
  // Process returns on the failed call before it looks at the patch, so pc must be untouched.
  EXPECT_TRUE(pc.log.empty());
  (void)failing->Close(Context::Background());

  Options o;
  o.process_timeout = 100ms;
  auto spec = Spec("slow-process", {"processor"});
  auto slow = New(spec, o);
  // Start is not called here: the proxy serves Process after Init alone.
  ASSERT_TRUE(slow->Init(Context::Background(), host_, {}));
  auto t0 = std::chrono::steady_clock::now();
  st = slow->proxy().Process(Context::Background(), pc);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "timeout");
  // The bound lies far above the 100 ms limit, so a busy machine does not fail the test, but it
  // still shows that the call did not wait for the slow answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The plug-in answered the cancel: it stays running and serves again.
  EXPECT_EQ(slow->proxy().RuntimeStatus(), "running");
  (void)slow->Close(Context::Background());

  // After Close there is no session to call, so Process gives up before it builds a request.
  EXPECT_EQ(CodeOf(slow->proxy().Process(Context::Background(), pc).error()), "unavailable");
}

TEST_F(Bridges, EventsReachThePlugin) {
  auto p = Start("ok", {"observer"});
  ASSERT_TRUE(p->proxy().OnEvent(Context::Background(), plugin::Event{"clipboard.updated", "i7", 5}));
  // Read without waiting: the test relies on the plug-in's note having been recorded by the time
  // OnEvent returns.
  EXPECT_EQ(host_.Notes(), (std::vector<std::string>{"event clipboard.updated i7"}));
  (void)p->Close(Context::Background());
}

TEST_F(Bridges, Actions) {
  // "upper" and "part" keep the default effect and deliver text. "note" and "wrong-gen" declare
  // notify, so their answers have to carry a notice and nothing else.
  std::vector<plugin::ActionSpec> acts(4);
  acts[0].id = "upper";
  acts[1].id = "note";
  acts[1].effect = "notify";
  acts[2].id = "part";
  acts[3].id = "wrong-gen";
  acts[3].effect = "notify";
  auto p = Start("ok", {"action"}, acts);
  FakeAction a;
  a.item.id = "i1";
  a.item.type = "text";
  a.item.origin.kind = "local_system";
  a.item.text = "hello";
  a.action = "upper";
  ASSERT_TRUE(p->proxy().Run(Context::Background(), a));
  EXPECT_EQ(a.text, "HELLO");
  a.action = "note";
  ASSERT_TRUE(p->proxy().Run(Context::Background(), a));
  EXPECT_EQ(a.notice, "hello");
  a.action = "part";
  auto st = p->proxy().Run(Context::Background(), a);
  ASSERT_TRUE(st) << st.error().Text();
  // The plug-in returns the 100000 bytes of the part as its text, so this covers both directions:
  // reading a part from the host and streaming a result back.
  EXPECT_EQ(a.text, a.part);
  a.action = "wrong-gen";
  // The declared effect fits, but Run compares the echoed generation with the one it sent and
  // refuses the answer before SetNotice is reached.
  EXPECT_EQ(CodeOf(p->proxy().Run(Context::Background(), a).error()), "invalid_state");
  // An undeclared action id is taken as "commit_text": the plug-in's
  // notice does not fit it.
  a.action = "note";
  auto other = Start("ok", {"action"});
  EXPECT_EQ(CodeOf(other->proxy().Run(Context::Background(), a).error()), "invalid_state");
  (void)other->Close(Context::Background());
  (void)p->Close(Context::Background());
}

TEST_F(Bridges, HostReadFailureOfAPartIsNoCrash) {
  std::vector<plugin::ActionSpec> acts(1);
  acts[0].id = "part";
  auto p = Start("ok", {"action"}, acts);
  // Kept for the comparison after the failure: a restarted plug-in would run under another process
  // id.
  pid_t pid = p->proxy().ProcessPID();
  FakeAction a;
  a.item.id = "i1";
  a.item.type = "text";
  a.item.origin.kind = "local_system";
  a.action = "part";
  a.fail_part = true;
  auto st = p->proxy().Run(Context::Background(), a);
  ASSERT_FALSE(st);
  // The reader's own code arrives unchanged, because Run asks the part access for a host failure
  // before it looks at the status of the call.
  EXPECT_EQ(CodeOf(st.error()), "source_changed");
  // Same process, still serving.
  EXPECT_EQ(p->proxy().RuntimeStatus(), "running");
  EXPECT_EQ(p->proxy().ProcessPID(), pid);
  // Only the reader changes, so a success now shows that the failed run left nothing behind that
  // would block the next one.
  a.fail_part = false;
  ASSERT_TRUE(p->proxy().Run(Context::Background(), a));
  EXPECT_EQ(a.text, a.part);
  (void)p->Close(Context::Background());
}

TEST_F(Bridges, EnrichmentWithAssets) {
  auto p = Start("ok", {"enricher"});
  FakeEnrich e;
  e.item.id = "i1";
  e.item.type = "text";
  e.item.origin.kind = "local_system";
  e.item.text = "words";
  auto st = p->proxy().Enrich(Context::Background(), e);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(e.result);
  // The plug-in returns the item's text as its search document and adds one annotation with an
  // asset of 100 bytes, so the asset's content is compared as well as its presence.
  ASSERT_EQ(e.result->search_docs.size(), 1u);
  EXPECT_EQ(e.result->search_docs[0].text, "words");
  ASSERT_EQ(e.result->annotations.size(), 1u);
  ASSERT_EQ(e.result->annotations[0].assets.size(), 1u);
  EXPECT_EQ(e.result->annotations[0].assets[0].data, std::vector<uint8_t>(100, 'a'));
  (void)p->Close(Context::Background());

  auto over = Start("asset-overflow", {"enricher"});
  FakeEnrich e2;
  e2.item = e.item;
  st = over->proxy().Enrich(Context::Background(), e2);
  ASSERT_FALSE(st);
  // An asset beyond the limit fails the enrichment as a whole: SetResult must not be called with a
  // partial result, and the plug-in keeps running.
  EXPECT_EQ(CodeOf(st.error()), "limit_exceeded");
  EXPECT_FALSE(e2.result);
  EXPECT_EQ(over->proxy().RuntimeStatus(), "running");
  (void)over->Close(Context::Background());
}

// ---- sync backend -----------------------------------------------------------

class RecordingSyncHost : public plugin::SyncHost {
 public:
  // Accepts any registration. Whether a target is allowed has been decided by the proxy before
  // this is called.
  Status Register(const std::vector<std::string>& t) override {
    base::MutexLock l(mu);
    registered.insert(registered.end(), t.begin(), t.end());
    return Ok();
  }
  void Report(const std::string& target, const plugin::SyncState& state, const std::optional<Error>& err) override {
    base::MutexLock l(mu);
    // An entry reads "target:state", with the error code added when there is one, as in
    // "b:failed:unavailable".
    reports.push_back(target + ":" + state + (err ? ":" + CodeOf(*err) : ""));
    cv.SignalAll();
  }
  // Waits up to 10 s for at least n reports. They are returned sorted, because reports on
  // different targets may come in any order. After a time-out the caller gets what has arrived,
  // and its comparison then prints the difference.
  std::vector<std::string> WaitReports(size_t n) {
    base::MutexLock l(mu);
    auto until = std::chrono::steady_clock::now() + 10s;
    // The count is checked again after each wake-up, since a signal announces one report and not
    // all n; a time-out ends the loop.
    while (reports.size() < n && cv.WaitUntil(mu, until)) {
    }
    auto out = reports;
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> registered GUARDED_BY(mu), reports GUARDED_BY(mu);
};

class StringSource : public plugin::PartReader {
 public:
  explicit StringSource(std::string s) : r_(std::move(s), false) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return r_.Read(p); }
  Status Close() override { return Ok(); }

 private:
  StringReader r_;
};

// Builds a submission with two parts of 3000 bytes, the second marked as a file. Submit skips file
// parts, so the plug-in is offered only the first.
plugin::SyncView View(const std::string& id, std::vector<std::string> targets) {
  plugin::SyncView v;
  v.id = id;
  v.timestamp_ms = 1;
  v.targets = std::move(targets);
  plugin::SyncPart part;
  part.mime = "text/plain";
  // Has to match the length of the string that open serves: Submit announces this size for the
  // stream before any byte is copied.
  part.size = 3000;
  part.open = [](const Context&) -> Result<std::unique_ptr<plugin::PartReader>> {
    return std::unique_ptr<plugin::PartReader>(std::make_unique<StringSource>(std::string(3000, 'z')));
  };
  v.parts.push_back(part);
  plugin::SyncPart file = part;
  file.file = true;
  v.parts.push_back(file);
  return v;
}

// Like the fixture's Start, but with external channels declared, without which New would not give
// the proxy its submitting interface.
std::shared_ptr<ProxyObject> StartBackend(const std::string& mode, RecordingHost& host) {
  auto s = Spec(mode, {"sync_backend"});
  s.expected.transport_kind = "peer_sessions";
  s.expected.external_channels = true;
  auto p = New(s, {});
  EXPECT_TRUE(p->Init(Context::Background(), host, {}));
  EXPECT_TRUE(p->Start(Context::Background()));
  return p;
}

TEST_F(Bridges, SubmitRegistersAndReports) {
  auto p = StartBackend("ok", host_);
  auto sh = std::make_shared<RecordingSyncHost>();
  auto q = p->proxy().Submit(Context::Background(), View("t1", {"a", "b"}), sh);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_TRUE(*q);
  // Seeing both reports does not mean that the transfer is gone: Proxy::Report calls the host
  // before it drops the entry, so the count is waited for separately.
  EXPECT_EQ(sh->WaitReports(2), (std::vector<std::string>{"a:sent", "b:sent"}));
  // The last final report drops the transfer, so the id can come again.
  base::testing::WaitUntil([&] { return p->proxy().TransfersForTest() == 0; }, 10s);
  EXPECT_EQ(p->proxy().TransfersForTest(), 0u);
  (void)p->Close(Context::Background());
}

// Each view breaks one limit: no targets, nothing but files, and 1025 targets where 1024 are
// allowed. Submit checks these before it stores the transfer, so the same id can be tried again.
TEST_F(Bridges, SubmitLimits) {
  auto p = StartBackend("ok", host_);
  auto sh = std::make_shared<RecordingSyncHost>();
  auto v = View("t1", {});
  EXPECT_EQ(CodeOf(p->proxy().Submit(Context::Background(), v, sh).error()), "limit_exceeded");
  v = View("t1", {"a"});
  v.parts.erase(v.parts.begin());  // files only
  EXPECT_EQ(CodeOf(p->proxy().Submit(Context::Background(), v, sh).error()), "limit_exceeded");
  v = View("t1", std::vector<std::string>(1025, "x"));
  EXPECT_EQ(CodeOf(p->proxy().Submit(Context::Background(), v, sh).error()), "limit_exceeded");
  (void)p->Close(Context::Background());
}

// Targets the plug-in registered and then abandoned (queued false, its
// process ended) get a final "failed" instead of staying "sending".
TEST_F(Bridges, AbandonedTargetsFail) {
  {
    auto p = StartBackend("queued-false", host_);
    auto sh = std::make_shared<RecordingSyncHost>();
    auto q = p->proxy().Submit(Context::Background(), View("t1", {"a", "b"}), sh);
    ASSERT_TRUE(q);
    // The call itself succeeds; false is the plug-in's answer. Submit then fails the two
    // registered targets on its own, before it returns.
    EXPECT_FALSE(*q);
    EXPECT_EQ(sh->WaitReports(2), (std::vector<std::string>{"a:failed:unavailable", "b:failed:unavailable"}));
    (void)p->Close(Context::Background());
  }
  {
    // Still pending when the proxy closes.
    auto p = StartBackend("hold", host_);
    auto sh = std::make_shared<RecordingSyncHost>();
    auto q = p->proxy().Submit(Context::Background(), View("t1", {"a"}), sh);
    ASSERT_TRUE(q);
    EXPECT_TRUE(*q);
    // The plug-in queued the submission and "a" has no final report yet, so Submit has left the
    // transfer in the map.
    EXPECT_EQ(p->proxy().TransfersForTest(), 1u);
    (void)p->Close(Context::Background());
    EXPECT_EQ(sh->WaitReports(1), (std::vector<std::string>{"a:failed:unavailable"}));
    EXPECT_EQ(p->proxy().TransfersForTest(), 0u);
  }
  {
    auto p = StartBackend("exit-after-submit", host_);
    auto sh = std::make_shared<RecordingSyncHost>();
    auto q = p->proxy().Submit(Context::Background(), View("t1", {"a", "b"}), sh);
    ASSERT_TRUE(q);
    EXPECT_TRUE(*q);
    // "a" left the pending set with its own final report, so the end of the process fails only "b"
    // and does not report "a" a second time.
    EXPECT_EQ(sh->WaitReports(2), (std::vector<std::string>{"a:sent", "b:failed:unavailable"}));
    (void)p->Close(Context::Background());
  }
}

// ---- peer transport: binding and state ----------------------------------------

rpc::SyncState State(uint64_t rev, std::string device_name = "desk") {
  rpc::SyncState st;
  st.backend_id = "demo";
  // The same id as in BindRec, so the state belongs to the binding that the tests make.
  st.binding_id = std::string(64, 'b');
  st.revision = rpc::U64{rev};
  st.runtime = "active";
  st.device_name = std::move(device_name);
  st.sync_enabled = true;
  // Both lists are empty, so this state revokes no peer; the test of a refused state depends on
  // that.
  st.peers = std::vector<rpc::StatePeer>{};
  st.rejected = std::vector<rpc::StateRejected>{};
  return st;
}

// Only the name can be varied, which gives a test a second record that differs from the first in a
// single field.
rpc::Bind BindRec(std::string self_name = "desk") {
  return rpc::Bind{std::string(64, 'b'), "dev-1", std::move(self_name), 1, "demo", "peer_sessions"};
}

// Leaves external_channels unset, which selects the peer interface. The options hold only the
// clock's address, so the clock has to outlive the proxy; the tests declare it first.
std::shared_ptr<ProxyObject> StartPeer(const std::string& mode, RecordingHost& host, runtime::FakeClock& clock) {
  auto s = Spec(mode, {"sync_backend"});
  s.expected.transport_kind = "peer_sessions";
  Options o;
  o.clock = &clock;  // back-off on a fake clock: a killed process stays down
  auto p = New(s, o);
  EXPECT_TRUE(p->Init(Context::Background(), host, {}));
  EXPECT_TRUE(p->Start(Context::Background()));
  return p;
}

TEST_F(Bridges, BindAndStateRules) {
  runtime::FakeClock clock;
  auto p = StartPeer("ok", host_, clock);
  auto& px = p->proxy();
  EXPECT_EQ(CodeOf(px.ApplyState(Context::Background(), State(1)).error()), "invalid_state");  // no bind yet
  ASSERT_TRUE(px.Bind(Context::Background(), BindRec()));
  // Binding again with an identical record is accepted; a record that differs in one field is a
  // conflict.
  ASSERT_TRUE(px.Bind(Context::Background(), BindRec()));
  EXPECT_EQ(CodeOf(px.Bind(Context::Background(), BindRec("other")).error()), "conflict");
  // A revision may be repeated but not taken back: after 7, revision 6 is refused, 7 with the same
  // content passes, and 7 with another device name is a conflict.
  ASSERT_TRUE(px.ApplyState(Context::Background(), State(7)));
  EXPECT_EQ(CodeOf(px.ApplyState(Context::Background(), State(6)).error()), "conflict");
  ASSERT_TRUE(px.ApplyState(Context::Background(), State(7)));
  EXPECT_EQ(CodeOf(px.ApplyState(Context::Background(), State(7, "other")).error()), "conflict");
  EXPECT_EQ(CodeOf(px.PairingAddress(Context::Background(), "pairing").error()), "invalid_argument");
  (void)p->Close(Context::Background());
}

TEST_F(Bridges, RefusedStateThatRevokesNothingIsRolledBack) {
  runtime::FakeClock clock;
  auto p = StartPeer("state-reject", host_, clock);
  auto& px = p->proxy();
  ASSERT_TRUE(px.Bind(Context::Background(), BindRec()));
  // invalid_argument is the plug-in's refusal. A conflict on the next push would mean that the
  // proxy still remembered revision 3 with the first content.
  EXPECT_EQ(CodeOf(px.ApplyState(Context::Background(), State(3)).error()), "invalid_argument");
  // Rolled back: the same revision with other content is no conflict.
  EXPECT_EQ(CodeOf(px.ApplyState(Context::Background(), State(3, "other")).error()), "invalid_argument");
  EXPECT_EQ(px.RuntimeStatus(), "running");
  (void)p->Close(Context::Background());
}

// A state push that times out is a failure for the engine, and the process
// is restarted so that the state is replayed before it serves again.
TEST_F(Bridges, StatePushTimeOutIsReportedAndRestarts) {
  runtime::FakeClock clock;
  auto p = StartPeer("state-slow", host_, clock);
  auto& px = p->proxy();
  ASSERT_TRUE(px.Bind(Context::Background(), BindRec()));
  // The caller's deadline sets the limit here, as StartPeer leaves the proxy's own time limits at
  // their defaults.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto st = px.ApplyState(ctx, State(1));
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "timeout");
  // The restart goes on in the background, so the change of status is waited for. Nobody advances
  // the fake clock, so the back-off does not end and the status stays at "restarting".
  base::testing::WaitUntil([&] { return px.RuntimeStatus() != "running"; }, 10s);
  EXPECT_EQ(px.RuntimeStatus(), "restarting");
  (void)p->Close(Context::Background());
}

// While the process is down the engine's state is only remembered; the
// relaunch sends it before the plug-in starts again.
TEST_F(Bridges, RelaunchReplaysTheWantedState) {
  runtime::FakeClock clock;
  auto p = StartPeer("peer-notes", host_, clock);
  auto& px = p->proxy();
  ASSERT_TRUE(px.Bind(Context::Background(), BindRec()));
  ASSERT_TRUE(px.ApplyState(Context::Background(), State(1)));
  ::kill(-px.ProcessPID(), SIGKILL);
  // The proxy learns of the killed process on its own time. Only once it is "restarting" does the
  // next push take the path that remembers the state.
  base::testing::WaitUntil([&] { return px.RuntimeStatus() == "restarting"; }, 10s);
  ASSERT_EQ(px.RuntimeStatus(), "restarting");
  ASSERT_TRUE(px.ApplyState(Context::Background(), State(2)));
  // The back-off is measured on the fake clock, so the relaunch cannot begin before this step, and
  // revision 2 is in place by then.
  clock.Advance(1s);  // the first back-off
  base::testing::WaitUntil([&] { return px.RuntimeStatus() == "running"; }, 20s);
  ASSERT_EQ(px.RuntimeStatus(), "running");
  // Revision 1 was pushed to the first process. The second one gets revision 2 ahead of its start
  // and does not see revision 1 again, because just the latest state is replayed.
  EXPECT_EQ(host_.Notes(), (std::vector<std::string>{"start", "state 1", "state 2", "start"}));
  (void)p->Close(Context::Background());
}

// ---- peer transport: sends and receives ---------------------------------------

rpc::Send SendRec() {
  rpc::Send s;
  s.dispatch_id = "d1";
  s.operation_id = "op1";
  s.peer_id = "peer-1";
  s.connection_id = "conn-1";
  s.session_token = std::string(64, 'a');
  s.content_handle = std::string(64, 'c');
  s.backend_id = "demo";
  s.mode = "explicit";
  s.clip.wire_id = "w1";
  s.clip.origin = "dev-1";
  s.clip.hash = std::string(64, 'd');
  // One part with index 0 and 3000 bytes: the index that the log shows as "open 0" and the length
  // that RecordingSource serves.
  s.clip.parts = {rpc::ClipPart{0, "representation", "text/plain", "", rpc::U64{3000}}};
  return s;
}

// Logs the calls in order, so a test can check that authorization comes before the part is opened
// and progress after its bytes.
class RecordingSource : public plugin::SendSource {
 public:
  Result<rpc::SendGrant> Authorize(const Context&, const rpc::Authorize&) override {
    log.push_back("authorize");
    return rpc::SendGrant{std::string(64, 'e'), rpc::U64{1}};
  }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const Context&, const std::string&, int64_t i) override {
    log.push_back("open " + std::to_string(i));
    return std::unique_ptr<plugin::PartReader>(std::make_unique<StringReader>(std::string(3000, 'q'), false));
  }
  Status ReportProgress(const Context&, const rpc::SendProgress& p) override {
    log.push_back("progress " + p.stage + " " + std::to_string(p.bytes_sent.v));
    return Ok();
  }
  std::vector<std::string> log;
};

TEST_F(Bridges, PeerSend) {
  runtime::FakeClock clock;
  auto p = StartPeer("ok", host_, clock);
  RecordingSource src;
  auto r = p->proxy().Send(Context::Background(), SendRec(), src);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->receipt_stage, "remote_received");
  // The exact list matters: one authorization, one opening and one progress report that counts all
  // 3000 bytes of the part.
  EXPECT_EQ(src.log, (std::vector<std::string>{"authorize", "open 0", "progress awaiting_receipt 3000"}));
  (void)p->Close(Context::Background());

  auto bad = StartPeer("send-bad-token", host_, clock);
  RecordingSource src2;
  auto r2 = bad->proxy().Send(Context::Background(), SendRec(), src2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(CodeOf(r2.error()), "permission_denied");
  // An empty log shows that the request with the bad token was refused before the engine's source
  // was asked for anything.
  EXPECT_TRUE(src2.log.empty());
  (void)bad->Close(Context::Background());
}

// Accepts what is offered and keeps each part as "index:text", so an empty part still leaves an
// entry such as "1:".
class RecordingReceiver : public plugin::PeerReceiver {
 public:
  Result<rpc::ReceiveGrant> OpenReceive(const Context&, const rpc::ReceiveOpen& r) override {
    parts_declared = r.clip.parts.size();
    return rpc::ReceiveGrant{"accept", std::string(64, 'f'), ""};
  }
  Result<std::string> Receive(const Context& ctx, const std::string&, plugin::ReceiveParts& parts) override {
    for (;;) {
      auto next = parts.Next(ctx);
      if (!next) {
        // The end of the list of parts is reported as an error value, so it has to be told from a
        // real failure, which is passed on.
        if (next.error().Is(plugin::kEndOfPart)) break;
        return Fail(next.error());
      }
      std::string body;
      // Smaller than a part may be, so a longer one is put together from several reads.
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = next->second->Read(buf);
        if (!n) break;
        body.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      (void)next->second->Close();
      bodies.push_back(std::to_string(next->first) + ":" + body);
    }
    return std::string("committed");
  }
  size_t parts_declared = 0;
  std::vector<std::string> bodies;
};

TEST_F(Bridges, PeerReceive) {
  runtime::FakeClock clock;
  auto s = Spec("ok", {"sync_backend"});
  s.expected.transport_kind = "peer_sessions";
  Options o;
  o.clock = &clock;
  o.process_timeout = 10s;
  auto p = New(s, o);
  ASSERT_TRUE(p->Init(Context::Background(), host_, {}));
  auto recv = std::make_shared<RecordingReceiver>();
  // Without a receiver the plug-in's receive is refused.
  auto addr = p->proxy().PairingAddress(Context::Background(), "export");
  ASSERT_TRUE(addr) << addr.error().Text();
  // The plug-in attempts a receive while it serves this request and returns the outcome as the
  // address, which makes the refusal visible here.
  EXPECT_EQ(*addr, "got:invalid_argument");
  // The receiver is set while the process runs: the same request is refused before this line and
  // committed after it.
  p->proxy().SetPeerReceiver(recv);
  addr = p->proxy().PairingAddress(Context::Background(), "export");
  ASSERT_TRUE(addr) << addr.error().Text();
  EXPECT_EQ(*addr, "got:committed");
  // The second part has no bytes and must still be handed over in its place, not skipped.
  EXPECT_EQ(recv->bodies, (std::vector<std::string>{"0:hello", "1:"}));
  (void)p->Close(Context::Background());
}

}  // namespace
}  // namespace kivo::pluginproc
