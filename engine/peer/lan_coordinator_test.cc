// Two LAN coordinators, a sending and a receiving device, joined by a
// session double that carries their control messages (encoded and decoded
// as the wire does) and real LAN direct endpoints on loopback: files and
// directory trees go across and arrive whole, refusals reach the sender as
// their own errors, the offer window is kept, a failed commit leaves
// nothing behind, the reverse direction takes over when the direct dial
// fails, and a cancelled receive resumes instead of starting from zero.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/peer/lan_coordinator.h"
#include "engine/road/backend_host_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/landirect/errors.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::peer {
namespace {

using runtime::Context;
namespace fs = std::filesystem;

constexpr char kA[] = "dev-a";
constexpr char kB[] = "dev-b";
constexpr char kSession[] = "conn-1";

// A host keeping function for destinations whose commit is faked.
std::function<Result<std::shared_ptr<engine::content::PersistentFileSource>>(std::string_view, bool)> NoAdopt() {
  return [](std::string_view, bool) -> Result<std::shared_ptr<engine::content::PersistentFileSource>> {
    return Fail(NewErr(kUnavailable, "not kept"));
  };
}

// The session side of one device; `other` is the peer's.
class Bridge final : public LANPeerBridge {
 public:
  Bridge* other = nullptr;
  std::string self;
  std::atomic<bool> capable{true};
  std::atomic<bool> connected{true};
  // Rewrites a message on its way out (tests that break a path).
  std::function<void(wire::LANControl&)> rewrite;
  // Runs first in every send (tests that hold a reply back).
  std::function<void(const wire::LANControl&)> before_send;
  // Drops what this side sends, as from a device killed outright whose
  // session the other side still holds.
  std::atomic<bool> mute{false};

  SessionInfo LANDirectSession(std::string_view) override {
    if (!connected) return {};
    base::MutexLock l(mu_);
    return {session_id_, capable.load()};
  }
  Context LANDirectSessionDone(std::string_view, std::string_view session) override {
    base::MutexLock l(mu_);
    if (!connected || session != session_id_) {
      auto [c, cancel] = Context::WithCancel(Context::Background());
      cancel();
      return c;
    }
    return done_;
  }
  Status SendLANDirectControl(const Context& ctx, std::string_view, std::string_view session,
                              wire::LANControl msg) override {
    if (before_send) before_send(msg);
    if (mute) return Ok();
    if (ctx.Done()) return Fail(NewErr(kCancelled, "cancelled"));
    if (!connected || session != Session()) return Fail(NewErr(kUnavailable, "no session"));
    if (!capable) return Fail(NewErr(kUnsupported, "no lan"));
    msg.v = 1;
    // The wire's rule with the loopback addresses of these tests standing
    // in for private ones.
    wire::LANControl probe = msg;
    for (auto* list : {&probe.sender_addrs, &probe.receiver_addrs}) {
      for (size_t i = 0; i < list->size(); ++i) (*list)[i] = "10.0.0." + std::to_string(i + 1) + ":7000";
    }
    if (!probe.Valid()) return Fail(NewErr(kInvalidArgument, "invalid LAN control " + msg.t));
    auto text = msg.MarshalJSON();
    if (!text) return Fail(text.error());
    auto back = wire::LANControl::Parse(*text);
    if (!back) return Fail(back.error());
    if (rewrite) rewrite(*back);
    {
      base::MutexLock l(mu_);
      sent_.push_back(*back);
    }
    Handler h;
    {
      base::MutexLock l(other->mu_);
      h = other->handler_;
    }
    if (h) h(self, std::string(session), *back);
    return Ok();
  }
  void SetLANDirectHandler(Handler h) override {
    base::MutexLock l(mu_);
    handler_ = std::move(h);
  }
  void EndSession() {
    runtime::CancelFunc c;
    {
      base::MutexLock l(mu_);
      c = end_;
    }
    connected = false;
    c();
  }
  // A new session `id` takes the ended one's place.
  void Reconnect(const std::string& id) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    {
      base::MutexLock l(mu_);
      session_id_ = id;
      done_ = ctx;
      end_ = cancel;
    }
    connected = true;
  }
  std::string Session() {
    base::MutexLock l(mu_);
    return session_id_;
  }
  std::vector<wire::LANControl> Sent() {
    base::MutexLock l(mu_);
    return sent_;
  }
  std::vector<std::string> SentTypes() {
    std::vector<std::string> out;
    for (const auto& m : Sent()) out.push_back(m.t + (m.reason.empty() ? "" : ":" + m.reason));
    return out;
  }

 private:
  base::Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  std::vector<wire::LANControl> sent_ GUARDED_BY(mu_);
  std::string session_id_ GUARDED_BY(mu_) = kSession;
  std::pair<Context, runtime::CancelFunc> session_ = Context::WithCancel(Context::Background());
  Context done_ GUARDED_BY(mu_) = session_.first;
  runtime::CancelFunc end_ GUARDED_BY(mu_) = session_.second;
};

// The dispatch host's view of the targets.
using Host = road::testing::RecordingBackendHost;

// Receive operations as the road would show them.
class Ops final : public ReceiveRoad {
 public:
  std::function<void(int64_t)> on_progress;
  // As on_progress, with the receive operation the bytes are of.
  std::function<void(const std::string& op, int64_t)> on_op_progress;
  road::Admitted Admit(const road::ReceiveRequest&) override { return {}; }
  bool AuditKept() override { return false; }
  std::string StartOp(std::function<void()>, ReceiveOperation init) override {
    base::MutexLock l(mu_);
    started_.push_back(init);
    return "op-" + std::to_string(started_.size());
  }
  void DiscardGuard(const std::string&, std::function<bool()>) override {}
  void Progress(const std::string& op, int64_t bytes, int) override {
    if (on_progress) on_progress(bytes);
    if (on_op_progress) on_op_progress(op, bytes);
  }
  void Describe(const std::string&, std::string_view, int) override {}
  void Finish(const std::string& op, std::string_view state, const std::optional<Error>& err) override {
    base::MutexLock l(mu_);
    finished_.push_back({op, std::string(state), err});
  }
  void Refused(const Refusal&) override {}
  struct Finished {
    std::string op, state;
    std::optional<Error> err;
  };
  std::vector<Finished> finished() {
    base::MutexLock l(mu_);
    return finished_;
  }
  std::vector<ReceiveOperation> started() {
    base::MutexLock l(mu_);
    return started_;
  }

 private:
  base::Mutex mu_;
  std::vector<ReceiveOperation> started_ GUARDED_BY(mu_);
  std::vector<Finished> finished_ GUARDED_BY(mu_);
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Every regular file below `root`, by relative path, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path());
  }
  return out;
}

class LANCoordinatorTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    src_ = fs::path(dir_.path()) / "src";
    dest_ = fs::path(dir_.path()) / "dest";
    fs::create_directories(src_);
    fs::create_directories(dest_);
    ba_.self = kA;
    bb_.self = kB;
    ba_.other = &bb_;
    bb_.other = &ba_;
  }
  void TearDown() override {
    if (a_) a_->Close();
    if (b_) b_->Close();
    EXPECT_EQ(work_.load(), 0) << "every admitted transfer gave its engine operation back";
  }

  LANCoordinatorDeps Deps(Bridge& br, std::function<std::string(bool)> policy) {
    LANCoordinatorDeps d;
    d.backend_id = "b.peer";
    d.bridge = &br;
    d.clock = clock_;
    d.policy = [policy](std::string_view, bool inbound) { return policy(inbound); };
    d.start_work = [this]() -> std::optional<Context> {
      if (!running_) return std::nullopt;
      ++work_;
      return send_.first;
    };
    d.end_work = [this] { --work_; };
    d.resume_wait = resume_wait_;
    d.serve_idle = serve_idle_;
    d.endpoint_options = [] {
      return landirect::EndpointOptions{
          .prefixes = [] { return std::vector<landirect::Prefix>{*landirect::Prefix::ForTest("127.0.0.1/8")}; }};
    };
    return d;
  }
  void Start() {
    a_ = LANCoordinator::New(Deps(ba_, [this](bool inbound) -> std::string {
      if (inbound) return "";
      return unpaired_ ? "sync_disabled" : send_policy_;
    }));
    a_->Register();
    StartReceiver();
  }
  // The receiving device's coordinator, on an engine of its own: a new one
  // after Close is that device started again on the same data.
  void StartReceiver() {
    auto d = Deps(bb_, [this](bool inbound) { return inbound ? recv_policy_ : ""; });
    d.start_work = [this]() -> std::optional<Context> {
      if (!running_) return std::nullopt;
      ++work_;
      return recv_send_.first;
    };
    d.run_ended = [this] { return recv_run_ended_.load(); };
    if (receives_) {
      d.destination = [this]() -> Result<LANReceiveDestination> {
        struct stat st {};
        ::stat(dest_.c_str(), &st);
        return LANReceiveDestination{dest_.string(), landirect::FileIdentity{st.st_dev, st.st_ino},
                                     adopts_ ? NoAdopt() : nullptr};
      };
    }
    d.state_dir = (fs::path(dir_.path()) / "lan-resume").string();
    d.operations = ops_;
    d.committed_before = [this](std::string_view, std::string_view) -> Result<bool> { return committed_before_; };
    d.commit = [this](const Context&, const std::string& peer, const std::string&, const std::string&,
                      const LANReceiveDestination&, const std::vector<landirect::ReceivedRoot>& roots) -> Status {
      EXPECT_EQ(peer, kA);
      base::MutexLock l(commit_mu_);
      committed_.push_back(roots);
      if (commit_err_) return Fail(*commit_err_);
      return Ok();
    };
    b_ = LANCoordinator::New(std::move(d));
    b_->Register();
  }
  // The receiving device's engine run ends (it stops or suspends) as a
  // real engine ends it: the run first, then the send context.
  void EndReceiverRun() {
    recv_run_ended_ = true;
    recv_send_.second();
  }
  // Sends the catalogue to the receiving device and waits for the target.
  std::string Send(std::shared_ptr<const LANCatalog> cat) {
    EXPECT_TRUE(a_->Submit(Context::Background(), {kB}, host_, std::move(cat)));
    return host_->AwaitFinal(kB);
  }
  std::shared_ptr<const LANCatalog> CatalogOf(const std::vector<std::string>& names) {
    auto cat = std::make_shared<LANCatalog>();
    for (const auto& n : names) EXPECT_TRUE(cat->AddPath(Context::Background(), n, (src_ / n).string()));
    return cat;
  }
  std::vector<std::vector<landirect::ReceivedRoot>> Committed() {
    base::MutexLock l(commit_mu_);
    return committed_;
  }
  bool DestHasStage() {
    for (const auto& e : fs::directory_iterator(dest_)) {
      if (e.path().filename().string().starts_with(".kivo-lan-")) return true;
    }
    return false;
  }

  fsutil::testing::TestDir dir_;
  fs::path src_, dest_;
  runtime::Clock* clock_ = &runtime::SystemClock();
  Bridge ba_, bb_;
  std::shared_ptr<LANCoordinator> a_, b_;
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<Ops> ops_ = std::make_shared<Ops>();
  std::atomic<int> work_{0};
  std::atomic<bool> running_{true};
  // The sending device's engine send context start_work hands out;
  // cancelling it is that engine's stop. Replaced only while no
  // coordinator runs.
  std::pair<Context, runtime::CancelFunc> send_ = Context::WithCancel(Context::Background());
  // The receiving device's: its send context and whether its run ended.
  // Replaced only while its coordinator is closed.
  std::pair<Context, runtime::CancelFunc> recv_send_ = Context::WithCancel(Context::Background());
  std::atomic<bool> recv_run_ended_{false};
  std::string send_policy_, recv_policy_;
  std::atomic<bool> unpaired_{false};  // the sender's binding of the receiver is gone
  runtime::Duration resume_wait_ = kLANResumeWait;
  runtime::Duration serve_idle_ = kLANServeIdle;
  bool receives_ = true;
  bool adopts_ = true;
  Result<bool> committed_before_ = false;
  base::Mutex commit_mu_;
  std::vector<std::vector<landirect::ReceivedRoot>> committed_ GUARDED_BY(commit_mu_);
  std::optional<Error> commit_err_;
};

TEST_F(LANCoordinatorTest, DirectoryTreeAndLargeFileArriveWholeOverLanDirect) {
  WriteFile(src_ / "proj/readme.txt", "hello");
  WriteFile(src_ / "proj/sub/deep/data.bin", Pattern(300000, 1));
  WriteFile(src_ / "proj/empty", "");
  fs::create_directories(src_ / "proj/nothing");
  const std::string big = Pattern(2 * landirect::kChunkSize + 12345, 2);
  WriteFile(src_ / "big.bin", big);
  WriteFile(dest_ / "big.bin", "already here");  // never overwritten
  Start();
  auto cat = CatalogOf({"proj", "big.bin"});
  EXPECT_EQ(cat->root(), kLANFilesRoot);
  EXPECT_EQ(cat->files(), 4);

  ASSERT_EQ(Send(cat), "sent") << (host_->Err(kB) ? host_->Err(kB)->message() : "");
  EXPECT_EQ(host_->Route(kB), kRouteLANDirect);
  EXPECT_EQ(host_->Stage(kB), "remote_received");
  EXPECT_EQ(host_->Progress(kB).bytes_sent, cat->total());

  auto commits = Committed();
  ASSERT_EQ(commits.size(), 1u);
  ASSERT_EQ(commits[0].size(), 2u);
  std::map<std::string, landirect::ReceivedRoot> roots;
  for (const auto& r : commits[0]) roots[r.name] = r;
  ASSERT_TRUE(roots.contains("proj") && roots.contains("big.bin"));
  EXPECT_TRUE(roots["proj"].directory);
  EXPECT_FALSE(roots["big.bin"].directory);
  EXPECT_EQ(Tree(roots["proj"].path), Tree(src_ / "proj"));
  EXPECT_TRUE(fs::is_directory(fs::path(roots["proj"].path) / "nothing"));
  EXPECT_EQ(ReadFile(roots["big.bin"].path), big);
  EXPECT_NE(roots["big.bin"].path, (dest_ / "big.bin").string());
  EXPECT_EQ(ReadFile(dest_ / "big.bin"), "already here");
  EXPECT_FALSE(DestHasStage());

  auto ops = ops_->started();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].transport_route, "lan_direct");
  EXPECT_EQ(ops[0].content_kind, "directory");
  EXPECT_EQ(ops[0].file_count, 4);
  ASSERT_EQ(ops_->finished().size(), 1u);
  EXPECT_EQ(ops_->finished()[0].state, "committed");
  EXPECT_EQ(bb_.SentTypes(), (std::vector<std::string>{"lan_accept", "lan_complete"}));
}

TEST_F(LANCoordinatorTest, RefusalsReachTheSenderAsTheirOwnErrors) {
  struct Case {
    std::string name;
    std::function<void(LANCoordinatorTest&)> setup;
    std::string state, code;
    bool retryable;
    std::vector<std::string> receiver_sent;
  };
  const std::vector<Case> cases = {
      {"receiver's files off", [](auto& t) { t.recv_policy_ = "files_disabled"; }, "failed", "sync_disabled", false,
       {"lan_accept:files_disabled"}},
      {"receiver does not receive", [](auto& t) { t.receives_ = false; }, "failed", "unsupported", false,
       {"lan_accept:unsupported"}},
      {"destination the host cannot keep", [](auto& t) { t.adopts_ = false; }, "failed", "permission_denied", false,
       {"lan_accept:rejected"}},
      {"de-duplication lookup failed",
       [](auto& t) { t.committed_before_ = Fail(NewErr(kInternal, "store")); }, "failed", "permission_denied", false,
       {"lan_accept:rejected"}},
      {"committed before", [](auto& t) { t.committed_before_ = true; }, "sent", "", false, {"lan_complete"}},
      {"session without LAN direct", [](auto& t) { t.ba_.capable = false; }, "failed", "unsupported", false, {}},
      {"no session", [](auto& t) { t.ba_.connected = false; }, "failed", "lan_unreachable", true, {}},
      {"sender's sync off", [](auto& t) { t.send_policy_ = "sync_disabled"; }, "failed", "sync_disabled", false, {}},
      {"engine not running", [](auto& t) { t.running_ = false; }, "failed", "resource_exhausted", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LANCoordinatorTest& t = *this;
    if (a_) a_->Close(), b_->Close();
    t.ba_.capable = true, t.ba_.connected = true, t.running_ = true, t.receives_ = true, t.adopts_ = true;
    t.send_policy_.clear(), t.recv_policy_.clear(), t.committed_before_ = false;
    t.host_ = std::make_shared<Host>();
    t.bb_.rewrite = nullptr;
    WriteFile(src_ / "note.txt", "note");
    c.setup(t);
    Start();
    const size_t before = bb_.Sent().size();
    EXPECT_EQ(Send(CatalogOf({"note.txt"})), c.state);
    auto err = host_->Err(kB);
    if (c.code.empty()) {
      EXPECT_FALSE(err);
      EXPECT_EQ(host_->Stage(kB), "remote_received");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code(), c.code);
      EXPECT_EQ(err->retryable(), c.retryable);
    }
    auto sent = bb_.SentTypes();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()), c.receiver_sent);
    EXPECT_TRUE(Committed().empty());
  }
}

TEST_F(LANCoordinatorTest, OffersOutsideTheExpiryWindowAreAnsweredAtOnce) {
  runtime::FakeClock fake;
  clock_ = &fake;
  recv_policy_ = "files_disabled";  // an admitted offer answers this
  Start();
  const int64_t now = fake.NowMs();
  struct Case {
    int64_t expires;
    std::string answer;
  };
  const std::vector<Case> cases = {{now - 30000, "files_disabled"},
                                   {now + 50000, "files_disabled"},
                                   {now - 30001, "clock_skew"},
                                   {now + 50001, "clock_skew"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    wire::LANControl offer;
    offer.t = "lan_offer";
    offer.v = 1;
    offer.transfer_id = std::string(31, '0') + std::to_string(i);
    offer.expires_at_ms = cases[i].expires;
    offer.total_bytes = 1;
    offer.file_count = 1;
    offer.entry_count = 1;
    b_->Handle(kA, kSession, offer);
    b_->Close();
    auto sent = bb_.Sent();
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().transfer_id, offer.transfer_id);
    EXPECT_EQ(sent.back().reason, cases[i].answer) << "expiry " << cases[i].expires - now;
  }
}

TEST_F(LANCoordinatorTest, SenderLearnsOfASkewedReceiverClockAtOnce) {
  runtime::FakeClock late(runtime::SystemClock().Now() + std::chrono::minutes(5));
  WriteFile(src_ / "note.txt", "note");
  Start();
  // The receiver's clock runs five minutes ahead: rebuild it with that clock.
  b_->Close();
  auto d = Deps(bb_, [](bool) { return std::string(); });
  d.clock = &late;
  b_ = LANCoordinator::New(std::move(d));
  b_->Register();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(CatalogOf({"note.txt"})), "failed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(host_->Err(kB));
  EXPECT_EQ(host_->Err(kB)->code(), kInvalidState);
}

TEST_F(LANCoordinatorTest, RefusalsWhileABusyReplyIsOnItsWayAreAnsweredToo) {
  running_ = false;  // nothing is admitted: every offer is answered busy
  Start();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> held{0};
  bb_.before_send = [&](const wire::LANControl&) {
    if (held++ == 0) released.wait();  // the first reply is slow to write
  };
  const int64_t now = clock_->NowMs();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    wire::LANControl offer;
    offer.t = "lan_offer";
    offer.v = 1;
    offer.transfer_id = std::string(31, 'a') + std::to_string(i);
    offer.expires_at_ms = now + 20000;
    ids.push_back(offer.transfer_id);
    b_->Handle(kA, kSession, offer);
    if (i == 0) {
      while (held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  release.set_value();
  b_->Close();
  std::vector<std::string> answered;
  for (const auto& m : bb_.Sent()) {
    EXPECT_EQ(m.reason, "busy");
    answered.push_back(m.transfer_id);
  }
  EXPECT_EQ(answered, ids) << "each refused offer is answered, in order";
}

TEST_F(LANCoordinatorTest, SecondOfferWhileOneIsReceivedIsAnsweredBusy) {
  WriteFile(src_ / "big.bin", Pattern(3 * landirect::kChunkSize, 3));
  WriteFile(src_ / "small.txt", "x");
  Start();
  // Hold the first receive inside its commit until the second one is refused.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> in_commit{false};
  b_->Close();
  auto d = Deps(bb_, [](bool) { return std::string(); });
  d.destination = [this]() -> Result<LANReceiveDestination> { return LANReceiveDestination{dest_.string(), {}, NoAdopt()}; };
  d.state_dir = (fs::path(dir_.path()) / "lan-resume").string();
  d.commit = [&](const Context&, const std::string&, const std::string&, const std::string&,
                 const LANReceiveDestination&, const std::vector<landirect::ReceivedRoot>&) -> Status {
    in_commit = true;
    released.wait();
    return Ok();
  };
  b_ = LANCoordinator::New(std::move(d));
  b_->Register();
  ASSERT_TRUE(a_->Submit(Context::Background(), {kB}, host_, CatalogOf({"big.bin"})));
  while (!in_commit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = std::make_shared<Host>();
  ASSERT_TRUE(a_->Submit(Context::Background(), {kB}, second, CatalogOf({"small.txt"})));
  EXPECT_EQ(second->AwaitFinal(kB), "failed");
  ASSERT_TRUE(second->Err(kB));
  EXPECT_EQ(second->Err(kB)->code(), kResourceExhausted);
  EXPECT_TRUE(second->Err(kB)->retryable());
  release.set_value();
  EXPECT_EQ(host_->AwaitFinal(kB), "sent");
}

// A sender that learns a transfer ended may offer the next one at once:
// the receiver's slot is free by the time its last word goes out, whether
// the transfer was committed, refused, or committed before.
TEST_F(LANCoordinatorTest, TheReceiversSlotIsFreeOnceItsLastWordIsSent) {
  WriteFile(src_ / "first.bin", Pattern(landirect::kChunkSize + 7, 4));
  WriteFile(src_ / "next.txt", "next");
  struct Case {
    std::string what, last;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"committed", "lan_complete", [] {}},
      {"committed before", "lan_complete", [this] { committed_before_ = true; }},
      {"refused", "lan_accept", [this] { recv_policy_ = "sync_disabled"; }},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    committed_before_ = false;
    recv_policy_ = "";
    c.arrange();
    // The next offer goes out from inside the receiver's last send of the
    // first transfer, before the sender has heard it.
    auto first = std::make_shared<Host>();
    auto next = std::make_shared<Host>();
    std::atomic<bool> offered{false};
    bb_.before_send = [&](const wire::LANControl& m) {
      if (m.t != c.last || offered.exchange(true)) return;
      committed_before_ = false;
      recv_policy_ = "";
      EXPECT_TRUE(a_->Submit(Context::Background(), {kB}, next, CatalogOf({"next.txt"})));
      EXPECT_EQ(next->AwaitFinal(kB), "sent") << (next->Err(kB) ? next->Err(kB)->message() : "");
    };
    ASSERT_TRUE(a_->Submit(Context::Background(), {kB}, first, CatalogOf({"first.bin"})));
    first->AwaitFinal(kB);
    EXPECT_TRUE(offered);
    bb_.before_send = nullptr;
  }
}

TEST_F(LANCoordinatorTest, TheSendersSlotIsFreeOnceItsEndIsReported) {
  WriteFile(src_ / "first.bin", Pattern(landirect::kChunkSize + 7, 6));
  WriteFile(src_ / "next.txt", "next");
  struct Case {
    std::string what, final;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"sent", "sent", [] {}},
      {"refused by the receiver", "failed", [this] { recv_policy_ = "sync_disabled"; }},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_policy_ = "";
    c.arrange();
    // The moment the first send's end is reported, as many sends as may go
    // out at once are made; their offers are held until all are made, so
    // only a slot the first send still holds could turn one away.
    std::atomic<bool> hold{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ba_.before_send = [&hold, released](const wire::LANControl& m) {
      if (m.t == "lan_offer" && hold) released.wait();
    };
    std::vector<std::shared_ptr<Host>> next;
    auto first = std::make_shared<Host>();
    std::atomic<int> finals{0};
    first->on_report = [&](const road::testing::HostCall& call) {
      if (!road::TerminalTargetState(call.state) || finals++ > 0) return;
      hold = true;
      for (size_t i = 0; i < kLANMaxOutbound; ++i) {
        auto h = std::make_shared<Host>();
        next.push_back(h);
        EXPECT_TRUE(a_->Submit(Context::Background(), {kB}, h, CatalogOf({"next.txt"})));
        EXPECT_NE(h->State(kB), "failed") << "send " << i << " turned away: "
                                          << (h->Err(kB) ? h->Err(kB)->message() : "");
      }
      hold = false;
      release.set_value();
    };
    ASSERT_TRUE(a_->Submit(Context::Background(), {kB}, first, CatalogOf({"first.bin"})));
    EXPECT_EQ(first->AwaitFinal(kB), c.final);
    ASSERT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(finals.load(), 1);
    for (const auto& h : next) EXPECT_TRUE(road::TerminalTargetState(h->AwaitFinal(kB)));
    ba_.before_send = nullptr;
  }
}

TEST_F(LANCoordinatorTest, FailedCommitIsReportedAsItselfAndLeavesNothingBehind) {
  WriteFile(src_ / "tree/a.txt", "a");
  WriteFile(src_ / "b.txt", "b");
  commit_err_ = NewErr(kPermissionDenied, "LAN Direct receive was not admitted to local history");
  Start();
  EXPECT_EQ(Send(CatalogOf({"tree", "b.txt"})), "failed");
  ASSERT_TRUE(host_->Err(kB));
  EXPECT_EQ(host_->Err(kB)->code(), kUnavailable) << "not a cancellation";
  ASSERT_EQ(Committed().size(), 1u);
  auto fin = ops_->finished();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].state, "failed");
  ASSERT_TRUE(fin[0].err);
  EXPECT_EQ(fin[0].err->code(), kPermissionDenied);
  EXPECT_EQ(fin[0].err->message(), "LAN Direct receive was not admitted to local history");
  EXPECT_TRUE(fs::is_empty(dest_)) << "published files of a failed receive are taken back";
  EXPECT_EQ(bb_.SentTypes(), (std::vector<std::string>{"lan_accept", "lan_cancel:receive_failed"}));
}

TEST_F(LANCoordinatorTest, ReverseDirectionServesWhenTheDirectDialFails) {
  WriteFile(src_ / "r.bin", Pattern(landirect::kChunkSize + 99, 4));
  Start();
  // The receiver learns an address where nothing listens.
  ba_.rewrite = [](wire::LANControl& m) {
    if (m.t == "lan_offer") m.sender_addrs = {"127.0.0.1:1"};
  };
  EXPECT_EQ(Send(CatalogOf({"r.bin"})), "sent") << (host_->Err(kB) ? host_->Err(kB)->message() : "");
  EXPECT_EQ(bb_.SentTypes(), (std::vector<std::string>{"lan_accept", "lan_dial_fallback", "lan_complete"}));
  ASSERT_EQ(Committed().size(), 1u);
  EXPECT_EQ(ReadFile(Committed()[0][0].path), ReadFile(src_ / "r.bin"));
}

TEST_F(LANCoordinatorTest, CancelledReceiveResumesInsteadOfStartingOver) {
  const int64_t size = 24 * landirect::kChunkSize;
  const std::string data = Pattern(static_cast<size_t>(size), 5);
  WriteFile(src_ / "huge.bin", data);
  Start();
  // Count what the sender reads from disk.
  struct stat st {};
  ASSERT_EQ(::stat((src_ / "huge.bin").c_str(), &st), 0);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  auto served = std::make_shared<std::atomic<int64_t>>(0);
  class Counting final : public landirect::ReadAtCloser {
   public:
    Counting(std::unique_ptr<landirect::ReadAtCloser> f, std::shared_ptr<std::atomic<int64_t>> n)
        : f_(std::move(f)), n_(std::move(n)) {}
    Result<size_t> ReadAt(std::span<uint8_t> out, int64_t off) override {
      auto r = f_->ReadAt(out, off);
      if (r) *n_ += static_cast<int64_t>(*r);
      return r;
    }

   private:
    std::unique_ptr<landirect::ReadAtCloser> f_;
    std::shared_ptr<std::atomic<int64_t>> n_;
  };
  auto cat = std::make_shared<LANCatalog>();
  auto disk = DiskFileOpener((src_ / "huge.bin").string(), size, mtime);
  ASSERT_TRUE(cat->Add(cat->RootName("huge.bin"), size, false, mtime, 0644,
                       [disk, served](const Context& c) -> Result<std::unique_ptr<landirect::ReadAtCloser>> {
                         auto f = disk(c);
                         if (!f) return Fail(f.error());
                         return std::unique_ptr<landirect::ReadAtCloser>(
                             std::make_unique<Counting>(std::move(*f), served));
                       }));
  // The receiver stops its transfer once half has arrived.
  std::atomic<bool> stopped{false};
  ops_->on_progress = [&](int64_t bytes) {
    if (bytes >= size / 2 && !stopped.exchange(true)) b_->StopPeer(kA, true);
  };
  EXPECT_EQ(Send(cat), "failed");
  ASSERT_TRUE(host_->Err(kB));
  EXPECT_EQ(host_->Err(kB)->code(), kCancelled) << ::testing::PrintToString(bb_.SentTypes());
  EXPECT_TRUE(Committed().empty());
  const int64_t first = served->load();
  EXPECT_LT(first, size);

  // The second transfer of the same files starts from what the first one
  // verified: its first progress report already counts the staged half
  // (less the wave in flight when it stopped).
  std::atomic<int64_t> resumed_at{-1};
  ops_->on_progress = [&](int64_t bytes) {
    int64_t none = -1;
    resumed_at.compare_exchange_strong(none, bytes);
  };
  host_ = std::make_shared<Host>();
  EXPECT_EQ(Send(cat), "sent");
  ASSERT_EQ(Committed().size(), 1u);
  EXPECT_EQ(ReadFile(Committed()[0][0].path), data);
  EXPECT_GE(resumed_at.load(), size / 2 - static_cast<int64_t>(landirect::kWaveChunks) * landirect::kChunkSize)
      << "first attempt served " << first;
}

// Sessions that end in the middle of a transfer: the receiver's first
// progress report of each receive ends the session on both sides (while
// `cuts` lasts), and, when the sender's target goes back to "queued",
// `on_queued` runs (by default a new session joins the devices, as a
// restarted receiver's would, and the sender hears of it).
class LANResumeTest : public LANCoordinatorTest {
 public:
  void Arm(int cuts) {
    cuts_ = cuts;
    {
      base::MutexLock l(cut_mu_);
      cut_ops_.clear();
    }
    // Each receive is cut once, at its first bytes. The receive's own
    // operation says which receive bytes are of: a receive already cut can
    // still report the last of its wave after the sender has resumed, and
    // counted as the next receive's it would end the new session before
    // that receive began, while the resumed offer may be answered "busy";
    // the pause for a busy receiver waits for a session, and in this test
    // a new one comes only when the sender reports "queued".
    ops_->on_op_progress = [this](const std::string& op, int64_t bytes) {
      if (bytes <= 0) return;
      {
        base::MutexLock l(cut_mu_);
        if (!cut_ops_.insert(op).second) return;
      }
      if (cuts_.fetch_sub(1) > 0) Cut();
    };
    host_->on_report = [this](const road::testing::HostCall& c) {
      if (c.state != "queued") return;
      ++queued_;
      if (on_queued) on_queued();
    };
    on_queued = [this] { Reconnect(); };
  }
  // Both sides' sessions end together and come back together: the sender
  // hears of the end from its own side and may reconnect at once, and a
  // new session half ended (the receiver's side cut just after the
  // reconnect) would leave the resumed offer unanswered until its wait
  // ran out.
  void Cut() {
    base::MutexLock l(session_mu_);
    ba_.EndSession();
    bb_.EndSession();
  }
  void Reconnect() {
    {
      base::MutexLock l(session_mu_);
      const std::string id = "conn-" + std::to_string(++sessions_ + 1);
      ba_.Reconnect(id);
      bb_.Reconnect(id);
    }
    a_->SessionUp(kB);
  }
  std::string Reports() { return ::testing::PrintToString(host_->Summary()); }

  std::function<void()> on_queued;
  std::atomic<int> cuts_{0};
  base::Mutex session_mu_;
  base::Mutex cut_mu_;
  std::set<std::string> cut_ops_ GUARDED_BY(cut_mu_);  // the receives cut once
  std::atomic<int> queued_{0};
  std::atomic<int> sessions_{0};
};

TEST_F(LANResumeTest, ASendWhoseSessionEndsResumesOnTheNextSessionFromTheStagedPart) {
  const int64_t size = 24 * landirect::kChunkSize;
  const std::string data = Pattern(static_cast<size_t>(size), 7);
  WriteFile(src_ / "huge.bin", data);
  Start();
  Arm(0);
  // The session ends once half has arrived; the resumed receive (the
  // second one; the first has ended before another is admitted) starts
  // from what was verified until then.
  std::atomic<int64_t> before_cut{0}, resumed_at{-1};
  std::atomic<bool> cut{false};
  ops_->on_progress = [&](int64_t bytes) {
    if (ops_->started().size() >= 2) {
      int64_t none = -1;
      resumed_at.compare_exchange_strong(none, bytes);
      return;
    }
    if (bytes >= size / 2 && !cut.exchange(true)) {
      before_cut = bytes;
      Cut();
    }
  };
  on_queued = [this] {
    EXPECT_EQ(a_->Active(), 0u);
    EXPECT_TRUE(Committed().empty());
    Reconnect();
  };
  ASSERT_TRUE(a_->Submit(Context::Background(), {kB}, host_, CatalogOf({"huge.bin"})));
  ASSERT_EQ(host_->AwaitFinal(kB), "sent") << Reports();
  EXPECT_EQ(host_->Summary(), (std::vector<std::string>{"route lan_direct", "sending", "queued", "sending",
                                                        "sent remote_received"}));
  EXPECT_EQ(host_->Progress(kB).bytes_sent, size);
  // Once in history, whole; the same transfer offered on both sessions
  // (again while the receiver was still ending its side: "busy").
  ASSERT_EQ(Committed().size(), 1u);
  EXPECT_EQ(ReadFile(Committed()[0][0].path), data);
  std::vector<std::pair<std::string, std::string>> offers;
  for (const auto& m : ba_.Sent()) {
    if (m.t == "lan_offer") offers.emplace_back(m.transfer_id, m.session_token);
  }
  ASSERT_GE(offers.size(), 2u);
  for (const auto& o : offers) EXPECT_EQ(o.first, offers[0].first);
  EXPECT_NE(offers[0].second, offers[1].second) << "each offer has its own token";
  auto fin = ops_->finished();
  ASSERT_EQ(fin.size(), 2u);
  EXPECT_EQ(fin[0].state, "failed");
  EXPECT_EQ(fin[1].state, "committed");
  // Taken up from the stage, not pulled from 0 again (less the wave that
  // was in flight when the session ended).
  EXPECT_GT(before_cut.load(), 0);
  EXPECT_GE(resumed_at.load(), before_cut.load() - int64_t{landirect::kWaveChunks} * landirect::kChunkSize);
}

// A receiver killed outright says nothing more, and its session can look
// alive to the sender until long after: a send whose receiver took bytes
// and then fell silent ends at the serve's idle limit as lost, and waits
// "queued" for the device's next session instead of failing. Taking bytes
// is what the receiver pulled: half of a large file, whose verified count
// the sender has heard; or one chunk of a file that travels in a single
// wave, whose verified count no request ever carries.
TEST_F(LANResumeTest, AReceiverThatTookBytesAndFellSilentCountsAsLost) {
  struct Case {
    std::string what;
    int64_t size;
    int64_t silent_from;  // the receiver's progress that silences it
  };
  const std::vector<Case> cases = {
      {"half of a large file", 24 * landirect::kChunkSize, 12 * landirect::kChunkSize},
      {"a first chunk of a single wave", 3 * landirect::kChunkSize + 5, 1},
  };
  serve_idle_ = std::chrono::seconds(2);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    if (a_) a_->Close(), b_->Close();
    host_ = std::make_shared<Host>();
    ops_ = std::make_shared<Ops>();
    queued_ = 0;
    bb_.mute = false;
    ba_.Reconnect(kSession);
    bb_.Reconnect(kSession);
    const size_t committed = Committed().size();
    const std::string name = "huge" + std::to_string(n) + ".bin";
    const std::string data = Pattern(static_cast<size_t>(c.size), 9 + static_cast<int>(n));
    WriteFile(src_ / name, data);
    Start();
    Arm(0);
    // Once that much has arrived, the receiver's words stop reaching the
    // sender and its pull ends; the session stays as it was.
    std::atomic<bool> silenced{false};
    ops_->on_progress = [&](int64_t bytes) {
      if (ops_->started().size() >= 2 || bytes < c.silent_from || silenced.exchange(true)) return;
      bb_.mute = true;
      b_->StopPeer(kA, true);
    };
    std::atomic<bool> same_session{false};
    on_queued = [&] {
      if (queued_ == 1) same_session = ba_.connected && bb_.connected && ba_.Session() == kSession;
      bb_.mute = false;
      Reconnect();
    };
    ASSERT_TRUE(a_->Submit(Context::Background(), {kB}, host_, CatalogOf({name})));
    ASSERT_EQ(host_->AwaitFinal(kB), "sent") << Reports();
    EXPECT_TRUE(silenced);
    EXPECT_TRUE(same_session) << "the send was queued only once its session ended";
    const auto summary = host_->Summary();
    ASSERT_GE(summary.size(), 3u) << Reports();
    EXPECT_EQ(std::vector<std::string>(summary.begin(), summary.begin() + 3),
              (std::vector<std::string>{"route lan_direct", "sending", "queued"}));
    ASSERT_EQ(Committed().size(), committed + 1);
    EXPECT_EQ(ReadFile(Committed().back()[0].path), data);
    a_->Close(), b_->Close();
    on_queued = nullptr;
    ops_->on_progress = nullptr;
  }
}

// A receiver whose engine run ends mid-pull (a stop for a restart or a
// shutdown, a suspension) is going away, not cancelling: its receive ends
// without a last word to the sender, whatever the order of that end and
// its session's: the session ends first; or once the receiver has closed
// (every task and message done), as a stopping engine ends it; or not
// before the sender, its serve idle since the stop, has counted the
// receiver lost. The send waits "queued" for the device, started again on
// the same data, and goes on from what it had staged.
TEST_F(LANResumeTest, AReceiverWhoseEngineStopsMidPullIsResumedNotCancelled) {
  const int64_t size = 24 * landirect::kChunkSize;
  const std::string data = Pattern(static_cast<size_t>(size), 13);
  WriteFile(src_ / "huge.bin", data);
  enum class SessionEnds { kFirst, kOnceClosed, kOnceQueued };
  struct Case {
    std::string what;
    SessionEnds ends;
  };
  const std::vector<Case> cases = {
      {"the session ends first", SessionEnds::kFirst},
      {"the session ends once the receiver has closed", SessionEnds::kOnceClosed},
      {"the session outlives the receiver's stop", SessionEnds::kOnceQueued},
  };
  serve_idle_ = std::chrono::seconds(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (a_) a_->Close(), b_->Close();
    host_ = std::make_shared<Host>();
    ops_ = std::make_shared<Ops>();
    ba_.Reconnect(kSession);
    bb_.Reconnect(kSession);
    const size_t committed = Committed().size();
    const size_t sent_before = bb_.Sent().size();
    Start();
    Arm(0);
    on_queued = nullptr;  // the device comes back below, once it has stopped
    std::atomic<int64_t> before_stop{0}, resumed_at{-1};
    ops_->on_progress = [&](int64_t bytes) {
      if (ops_->started().size() >= 2) {
        int64_t none = -1;
        resumed_at.compare_exchange_strong(none, bytes);
        return;
      }
      if (bytes < size / 2 || before_stop.exchange(bytes) != 0) return;
      if (c.ends == SessionEnds::kFirst) Cut();
      EndReceiverRun();
    };
    ASSERT_TRUE(a_->Submit(Context::Background(), {kB}, host_, CatalogOf({"huge.bin"})));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return !ops_->finished().empty(); }, std::chrono::seconds(60)))
        << Reports();
    b_->Close();
    auto words = bb_.SentTypes();
    words.erase(words.begin(), words.begin() + static_cast<long>(sent_before));
    EXPECT_EQ(words, std::vector<std::string>{"lan_accept"}) << "the stopped receiver's only word was its accept";
    if (c.ends == SessionEnds::kOnceClosed) Cut();
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          const auto st = host_->State(kB);
          return st == "queued" || st == "failed";
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(host_->State(kB), "queued") << Reports();
    if (c.ends == SessionEnds::kOnceQueued) Cut();
    // Started again: a new engine run, the same data.
    recv_send_ = Context::WithCancel(Context::Background());
    recv_run_ended_ = false;
    StartReceiver();
    Reconnect();
    ASSERT_EQ(host_->AwaitFinal(kB), "sent") << Reports();
    EXPECT_EQ(host_->Summary(), (std::vector<std::string>{"route lan_direct", "sending", "queued", "sending",
                                                          "sent remote_received"}));
    ASSERT_EQ(Committed().size(), committed + 1);
    EXPECT_EQ(ReadFile(Committed().back()[0].path), data);
    // Taken up from the stage (less the wave in flight at the stop).
    EXPECT_GT(before_stop.load(), 0);
    EXPECT_GE(resumed_at.load(), before_stop.load() - int64_t{landirect::kWaveChunks} * landirect::kChunkSize);
    ops_->on_progress = nullptr;
  }
}

// A send that ends after the receiver took bytes, for a reason of its own
// (the user cancels it on either side halfway, the receiver cannot keep
// what arrived), is its outcome: the target fails with that reason, never
// waits "queued", and the transfer is offered once.
TEST_F(LANResumeTest, ASendEndedForItsOwnReasonIsNotResumed) {
  const int64_t size = 24 * landirect::kChunkSize;
  WriteFile(src_ / "huge.bin", Pattern(static_cast<size_t>(size), 11));
  struct Case {
    std::string what;
    // Runs once half the file has arrived; its argument cancels the operation.
    std::function<void(LANResumeTest&, const runtime::CancelFunc&)> at_half;
    std::optional<Error> commit_err;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the sender's operation is cancelled", [](auto&, const auto& cancel) { cancel(); }, std::nullopt, "cancelled"},
      {"the receiver cancels its receive", [](auto& t, const auto&) { t.b_->StopPeer(kA, true); }, std::nullopt,
       "cancelled"},
      {"the receiver cannot keep it", [](auto&, const auto&) {},
       NewErr(kPermissionDenied, "LAN Direct receive was not admitted to local history"), "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (a_) a_->Close(), b_->Close();
    host_ = std::make_shared<Host>();
    ops_ = std::make_shared<Ops>();
    commit_err_ = c.commit_err;
    const size_t offers_before = ba_.SentTypes().size();
    Start();
    Arm(0);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> halfway{false};
    ops_->on_progress = [&, cancel = cancel](int64_t bytes) {
      if (bytes >= size / 2 && !halfway.exchange(true)) c.at_half(*this, cancel);
    };
    ASSERT_TRUE(a_->Submit(ctx, {kB}, host_, CatalogOf({"huge.bin"})));
    EXPECT_EQ(host_->AwaitFinal(kB), "failed") << Reports();
    EXPECT_TRUE(halfway);
    EXPECT_EQ(host_->Summary(), (std::vector<std::string>{"route lan_direct", "sending", "failed " + c.code}));
    EXPECT_EQ(queued_.load(), 0);
    auto sent = ba_.SentTypes();
    EXPECT_EQ(std::count(sent.begin() + static_cast<long>(offers_before), sent.end(), "lan_offer"), 1)
        << ::testing::PrintToString(sent);
    a_->Close(), b_->Close();
    ops_->on_progress = nullptr;
    cancel();
  }
  commit_err_.reset();
}

TEST_F(LANResumeTest, AResumeGivesUpWithItsReason) {
  WriteFile(src_ / "big.bin", Pattern(static_cast<size_t>(6 * landirect::kChunkSize), 8));
  struct Case {
    std::string name;
    int cuts;
    std::function<void(LANResumeTest&, runtime::CancelFunc)> on_queued;  // null: reconnect
    std::string code, message;
    int queued;
  };
  const std::vector<Case> cases = {
      {"interrupted more often than it may resume", 1 + kLANResumes, nullptr, "lan_unreachable",
       "the LAN Direct transfer was interrupted too many times", kLANResumes},
      {"the device does not come back", 1, [](auto&, auto) {}, "lan_unreachable",
       "the device did not come back to resume the LAN Direct transfer", 1},
      {"the operation is cancelled while it waits", 1, [](auto&, auto cancel) { cancel(); }, "cancelled", "", 1},
      {"the device is unpaired while it waits", 1, [](auto& t, auto) { t.a_->StopPeer(kB, false); }, "cancelled", "",
       1},
      // The wait lives in memory only: the engine's stop ends it with a
      // reason of its own, not as a cancel the user made.
      {"the engine stops while it waits", 1, [](auto& t, auto) { t.send_.second(); }, "invalid_state",
       "the engine stopped before the LAN Direct transfer could resume", 1},
      {"the item is deleted", 1,
       [](auto& t, auto) {
         t.host_->item_exists = false;
         t.Reconnect();
       },
       "not_found", "the item of the LAN Direct transfer was deleted", 1},
      {"the binding is gone when the device returns", 1,
       [](auto& t, auto) {
         t.unpaired_ = true;
         t.Reconnect();
       },
       "sync_disabled", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (a_) a_->Close(), b_->Close();
    send_ = Context::WithCancel(Context::Background());
    host_ = std::make_shared<Host>();
    unpaired_ = false;
    queued_ = 0;
    ba_.Reconnect("conn-1");
    bb_.Reconnect("conn-1");
    resume_wait_ = c.name == "the device does not come back" ? std::chrono::milliseconds(300) : kLANResumeWait;
    Start();
    Arm(c.cuts);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (c.on_queued) on_queued = [this, &c, cancel = cancel] { c.on_queued(*this, cancel); };
    ASSERT_TRUE(a_->Submit(ctx, {kB}, host_, CatalogOf({"big.bin"})));
    EXPECT_EQ(host_->AwaitFinal(kB), "failed") << Reports();
    auto err = host_->Err(kB);
    ASSERT_TRUE(err) << Reports();
    EXPECT_EQ(err->code(), c.code) << err->message();
    if (!c.message.empty()) {
      EXPECT_EQ(err->message(), c.message);
    }
    EXPECT_EQ(queued_.load(), c.queued) << Reports();
    EXPECT_TRUE(Committed().empty());
    cancel();
  }
}

TEST_F(LANCoordinatorTest, EndingTheSessionCancelsTheTransferOnBothSides) {
  WriteFile(src_ / "huge.bin", Pattern(static_cast<size_t>(16 * landirect::kChunkSize), 6));
  Start();
  std::atomic<bool> ended{false};
  ops_->on_progress = [&](int64_t bytes) {
    if (bytes > 0 && !ended.exchange(true)) {
      ba_.EndSession();
      bb_.EndSession();
    }
  };
  // The sender waits for the device to come back; closing ends that wait.
  ASSERT_TRUE(a_->Submit(Context::Background(), {kB}, host_, CatalogOf({"huge.bin"})));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return host_->State(kB) == "queued" && ended; },
                                       std::chrono::seconds(60)));
  b_->Close();
  EXPECT_EQ(b_->Active(), 0u);
  auto fin = ops_->finished();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].state, "failed");
  a_->Close();
  EXPECT_EQ(host_->AwaitFinal(kB), "failed");
  EXPECT_EQ(a_->Active(), 0u);
  EXPECT_TRUE(Committed().empty());
}

TEST(LANCatalog, TopLevelNamesAreUniqueAndTheRootIsFilesForMany) {
  LANCatalog c;
  EXPECT_EQ(c.RootName("Report.pdf"), "Report.pdf");
  EXPECT_EQ(c.root(), "Report.pdf");
  EXPECT_EQ(c.RootName("report.PDF"), "1-report.PDF");
  EXPECT_EQ(c.RootName("a/b/report.pdf"), "2-report.pdf");
  EXPECT_EQ(c.RootName(".."), "file");
  EXPECT_EQ(c.root(), kLANFilesRoot);
  EXPECT_FALSE(c.Add("x", -1, false, 0, 0, nullptr));
}

TEST(LANCatalog, ChangedFileIsRefusedAsChanged) {
  fsutil::testing::TestDir dir;
  const auto p = fs::path(dir.path()) / "f.txt";
  WriteFile(p, "one");
  LANCatalog c;
  ASSERT_TRUE(c.AddPath(Context::Background(), "f.txt", p.string()));
  EXPECT_TRUE(c.Verify(Context::Background(), 1));
  WriteFile(p, "three");
  auto v = c.Verify(Context::Background(), 1);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(landirect::kErrSourceChanged));
  EXPECT_FALSE(c.Open(Context::Background(), 9));
}

}  // namespace
}  // namespace kivo::engine::peer
