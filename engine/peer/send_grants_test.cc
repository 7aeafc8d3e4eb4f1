/*
 * Exercises PeerSendSource against a fake host with one connected peer. The fixture supplies
 * sources, requests and progress reports that match that peer's session unless a test overrides
 * them, and its part opener counts the readers it opens and closes. The first test runs a table of
 * settings and contents through Authorize, and the second tries sessions that are wrong, ended or
 * revoked. The others follow one grant through its readers and progress, and a part that fails to
 * open. The open and close counts are how the tests notice a leaked reader.
 */
#include <gtest/gtest.h>

#include "engine/peer/send_grants.h"
#include "engine/peer/send_testutil_test.h"

namespace kivo::engine::peer {
namespace {

using namespace testing;

constexpr int64_t kMiB = 1 << 20;

// A stored part's reader that counts its closes.
class CountingReader final : public plugin::PartReader {
 public:
  // Holds a reference to the fixture's counter, so that closes can still be counted after the
  // reader itself is gone.
  explicit CountingReader(std::atomic<int>& closes) : closes_(closes) {}
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(plugin::kEndOfPart); }
  Status Close() override {
    ++closes_;
    return Ok();
  }

 private:
  std::atomic<int>& closes_;
};

struct GrantFixture : SendFixture {
  RemoteSide remote{40};
  // Connecting uses remote, so remote has to be declared before this member.
  Peer p = Connect(remote, "conn-1");
  std::atomic<int> opened{0}, closes{0};
  GrantFixture() {
    // The opener is called for stored parts alone; text parts carry their data in memory and
    // change neither counter.
    slot.SetPartOpener([this](const runtime::Context&,
                              const road::PartRec& part) -> Result<std::unique_ptr<plugin::PartReader>> {
      // The path suffix "gone" stands for a file that vanished. It fails before the count goes up,
      // so opened holds successful opens only.
      if (part.path.ends_with("gone")) return Fail(NewErr(kSourceChanged, "the file is gone"));
      ++opened;
      return std::unique_ptr<plugin::PartReader>(std::make_unique<CountingReader>(closes));
    });
    base::MutexLock l(host.mu);
    // The total limit is well above the cross-network one, so a case with files meets the 10 MiB
    // limit first unless it changes the settings.
    host.settings.limits.max_total_bytes = 100 * kMiB;
    host.settings.sync.cross_network_file_max_bytes = 10 * kMiB;
  }
  // An empty token means the token of the fixture's own peer, which cannot be written as a default
  // argument here.
  std::unique_ptr<PeerSendSource> Source(road::BackendView v, std::string conn = "conn-1", std::string token = "") {
    return std::make_unique<PeerSendSource>(PeerSendSource::Args{
        B(), std::move(v), std::move(conn), token.empty() ? p.token : token, rec, {"builtin.nettrell", "device", p.id}});
  }
  rpc::Authorize Req(std::string conn = "conn-1", std::string token = "") {
    return rpc::Authorize{"d", "h", std::move(conn), token.empty() ? p.token : token};
  }
  rpc::SendProgress Progress(const std::string& grant, std::string stage, uint64_t sent, uint64_t total) {
    rpc::SendProgress pr;
    pr.grant_id = grant;
    pr.stage = std::move(stage);
    pr.bytes_sent.v = sent;
    pr.total_bytes.v = total;
    return pr;
  }
};

TEST(SendGrantTest, AuthorizeChecks) {
  struct Case {
    std::string name;
    std::function<void(GrantFixture&)> setup;
    std::vector<road::PartRec> parts;
    bool manual = false;
    std::string want;  // "ok" or the code
  };
  // Wraps a change to the fake host so that it is made under the host's mutex.
  const auto settings = [](auto fn) {
    return [fn](GrantFixture& f) {
      base::MutexLock l(f.host.mu);
      fn(f.host);
    };
  };
  const auto images_receive_only = [](GrantFixture& f) {
    auto& r = f.host.DB().devices();
    auto b = r.InstanceBinding(f.p.id, Fixture::kInstance);
    // The three directions stand for text, images and files, so images are the one kind this
    // binding won't send.
    ASSERT_TRUE(r.SetBindingPolicy(b->ID, b->Revision, {"bidirectional", "receive_only", "bidirectional"}));
  };
  // The manifest is an in-memory part, yet it must be judged as a file, which the case with a
  // cross-network limit of 0 checks.
  road::PartRec dir = TextPart("{}", std::string(road::kMimeDirectoryManifest));
  // The flag after the parts is manual. Most cases about files set it to true, which keeps the
  // binding's policy out of the result.
  const std::vector<Case> cases = {
      {"text", nullptr, {TextPart("hello")}, false, "ok"},
      {"not running", settings([](FakeHost& h) { h.lifecycle = "stopping"; }), {TextPart("x")}, false, "invalid_state"},
      {"suspended", settings([](FakeHost& h) { h.net_up = false; }), {TextPart("x")}, false, "suspended"},
      {"sync off", settings([](FakeHost& h) { h.settings.sync.enabled = false; }), {TextPart("x")}, false,
       "sync_disabled"},
      {"files off", settings([](FakeHost& h) { h.settings.sync.files = false; }), {FilePart("a", 5)}, true,
       "sync_disabled"},
      {"backend images off",
       settings([](FakeHost& h) { h.settings.backend_policies["builtin.nettrell"] = {true, false, true, 0}; }),
       {TextPart("png", "image/png")}, true, "sync_disabled"},
      {"image, binding receives only, automatic", images_receive_only, {TextPart("png", "image/png")}, false,
       "sync_disabled"},
      {"image, binding receives only, explicit", images_receive_only, {TextPart("png", "image/png")}, true, "ok"},
      {"cross-network 0 and a directory", settings([](FakeHost& h) { h.settings.sync.cross_network_file_max_bytes = 0; }),
       {dir}, true, "limit_exceeded"},
      {"two 6 MiB files over 10 MiB", nullptr, {FilePart("a", 6 * kMiB), FilePart("b", 6 * kMiB)}, true,
       "limit_exceeded"},
      {"one 6 MiB file", nullptr, {FilePart("a", 6 * kMiB)}, true, "ok"},
      {"file over the total", settings([](FakeHost& h) { h.settings.limits.max_total_bytes = kMiB; }),
       {FilePart("a", 2 * kMiB)}, true, "limit_exceeded"},
      {"file over the file limit", settings([](FakeHost& h) { h.settings.limits.max_file_bytes = kMiB; }),
       {FilePart("a", 2 * kMiB)}, true, "limit_exceeded"},
      {"total below one byte counts as one", settings([](FakeHost& h) { h.settings.limits.max_total_bytes = 0; }),
       {TextPart("ab")}, true, "limit_exceeded"},
  };
  for (const auto& c : cases) {
    // Each case gets a new fixture, so changed settings and counters do not carry over to the
    // next.
    GrantFixture f;
    if (c.setup) c.setup(f);
    auto src = f.Source(ViewOf(c.parts, c.manual));
    auto g = src->Authorize(Bg(), f.Req());
    EXPECT_EQ(CodeOf(g), c.want) << c.name;
    if (g) {
      // The ID is 32 random bytes written as hex, hence 64 characters.
      EXPECT_TRUE(encoding::IsLowerHex(g->grant_id, 64)) << c.name;
      EXPECT_EQ(g->state_revision.v, f.B()->StateRevision()) << c.name;
    }
    EXPECT_EQ(src->Authorized(), c.want == "ok") << c.name;
    // A refusal leaves no reader open.
    src->Close();
    EXPECT_EQ(f.opened.load(), f.closes.load()) << c.name;
  }
}

TEST(SendGrantTest, SessionChecks) {
  GrantFixture f;
  RemoteSide other(41);
  auto q = f.Connect(other, "conn-2");
  // Another session's token, or a connection that is not this source's.
  EXPECT_EQ(CodeOf(f.Source(ViewOf({TextPart("x")}, true))->Authorize(Bg(), f.Req("conn-1", q.token))),
            "permission_denied");
  EXPECT_EQ(CodeOf(f.Source(ViewOf({TextPart("x")}, true))->Authorize(Bg(), f.Req("conn-2", q.token))),
            "permission_denied");
  // A source made for a session that has ended.
  ASSERT_TRUE(f.Event("conn-2", q.token, 2, "disconnected"));
  EXPECT_EQ(CodeOf(f.Source(ViewOf({TextPart("x")}, true), "conn-2", q.token)->Authorize(Bg(), f.Req("conn-2", q.token))),
            "permission_denied");
  // A peer revoked between queueing and sending.
  auto src = f.Source(ViewOf({TextPart("x")}, true));
  auto dev = f.host.DB().devices().Device(f.p.id);
  ASSERT_TRUE(f.host.DB().devices().RevokeDevice(f.p.id, dev->Revision));
  EXPECT_EQ(CodeOf(src->Authorize(Bg(), f.Req())), "permission_denied");
}

TEST(SendGrantTest, PartsAreHandedOutOnceAndProgressMovesForward) {
  GrantFixture f;
  auto src = f.Source(ViewOf({TextPart("hello"), FilePart("a", 3), FilePart("b", 4)}, true));
  EXPECT_EQ(CodeOf(src->OpenPart(Bg(), std::string(64, 'c'), 0)), "permission_denied");  // no grant yet
  auto g = src->Authorize(Bg(), f.Req());
  ASSERT_TRUE(g) << g.error().Text();
  // Three parts but two opens: the text is served from memory, the two files go through the
  // opener.
  EXPECT_EQ(f.opened.load(), 2);
  EXPECT_EQ(CodeOf(src->Authorize(Bg(), f.Req())), "conflict");
  // The second call opened two more readers before it lost, making four opened and two closed.
  EXPECT_EQ(f.opened.load(), f.closes.load() + 2) << "the second grant's readers are closed";
  auto r0 = src->OpenPart(Bg(), g->grant_id, 0);
  ASSERT_TRUE(r0);
  std::vector<uint8_t> buf(16);
  auto n = (*r0)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "hello");
  EXPECT_EQ(CodeOf(src->OpenPart(Bg(), g->grant_id, 0)), "permission_denied");
  // Index 3 is one past the last part, and -1 would become a huge number if it were cast before
  // the range check.
  EXPECT_EQ(CodeOf(src->OpenPart(Bg(), g->grant_id, 3)), "permission_denied");
  EXPECT_EQ(CodeOf(src->OpenPart(Bg(), g->grant_id, -1)), "permission_denied");
  EXPECT_EQ(CodeOf(src->OpenPart(Bg(), std::string(64, 'c'), 1)), "permission_denied");
  // The returned reader is dropped without a Close, and CountingReader does not count its
  // destruction, so the close counter stays as it is.
  ASSERT_TRUE(src->OpenPart(Bg(), g->grant_id, 1));  // taken: the plug-in's to close

  struct Step {
    rpc::SendProgress p;
    std::string want;
  };
  auto with_index = f.Progress(g->grant_id, "sending", 50, 12);
  with_index.part_index = 3;
  // The steps run in order on one source, each depending on those before it: 5 bytes conflict
  // because 10 were accepted. The right total is 12, from 5 bytes of text and files of 3 and 4.
  const std::vector<Step> steps = {
      {f.Progress(std::string(64, 'c'), "sending", 1, 12), "permission_denied"},
      {f.Progress(g->grant_id, "sending", 10, 12), "ok"},
      {f.Progress(g->grant_id, "sending", 5, 12), "conflict"},
      {f.Progress(g->grant_id, "sending", 11, 13), "invalid_argument"},
      {with_index, "invalid_argument"},
      {f.Progress(g->grant_id, "awaiting_receipt", 11, 12), "invalid_argument"},
      {f.Progress(g->grant_id, "done", 12, 12), "invalid_argument"},
      {f.Progress(g->grant_id, "awaiting_receipt", 12, 12), "ok"},
      {f.Progress(g->grant_id, "awaiting_receipt", 12, 12), "ok"},
      {f.Progress(g->grant_id, "sending", 12, 12), "conflict"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto s = src->ReportProgress(Bg(), steps[i].p);
    EXPECT_EQ(s ? std::string("ok") : CodeOf(s.error()), steps[i].want) << i;
  }
  const std::string id = f.p.id;
  // Three steps were accepted, so the target hears three reports. The double space in the first is
  // the empty stage of plain sending.
  EXPECT_EQ(Lines(*f.rec), (std::vector<std::string>{"progress " + id + "  10/12",
                                                      "progress " + id + " local_written 12/12",
                                                      "progress " + id + " local_written 12/12"}));
  // Closing after a failed send closes the reader the plug-in did not take.
  const int before = f.closes.load();
  src->Close();
  // Parts 0 and 1 were taken, so part 2 is the one reader Close still has to close.
  EXPECT_EQ(f.closes.load(), before + 1);
  EXPECT_EQ(CodeOf(src->OpenPart(Bg(), g->grant_id, 2)), "permission_denied");
}

TEST(SendGrantTest, APartThatCannotBeOpenedRefusesTheGrant) {
  GrantFixture f;
  road::PartRec gone = FilePart("gone", 2);
  auto src = f.Source(ViewOf({FilePart("a", 1), gone}, true));
  EXPECT_EQ(CodeOf(src->Authorize(Bg(), f.Req())), "source_changed");
  // The first file was opened before the second failed, and it must be closed again when the grant
  // is refused.
  EXPECT_EQ(f.opened.load(), 1);
  EXPECT_EQ(f.closes.load(), 1);
  EXPECT_FALSE(src->Authorized());
}

}  // namespace
}  // namespace kivo::engine::peer
