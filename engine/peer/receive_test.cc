/*
 * Tests how a peer's clip is received: the limits and kind of an announced clip, the grant that
 * OpenReceive gives, and the streaming, staging and commit that Receive does with it.
 * ReceiveFixture connects a session and puts a FakeRoad behind the receiver, so a test can set the
 * road's answer and afterwards read the requests, operations, refusals and last admission it
 * recorded. A receive test builds the Snapshot that should arrive, announces its hash through
 * Open, then passes the receive_id of the grant and a FakeParts with the bodies to Receive. The
 * fakes are shared with the receiver, so their fields are read under their own mutex.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "engine/peer/clip_limits.h"
#include "engine/peer/hedge_claims.h"
#include "engine/peer/peer_testutil_test.h"
#include "engine/peer/receive.h"
#include "engine/peer/receive_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/directory/manifest.h"
#include "internal/wire/conn.h"
#include "plugin/hedge_context.h"
#include "plugin/records.h"

namespace kivo::engine::peer {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// ---- the fixture: a live session of a trusted peer whose binding syncs ----

rpc::ClipPart Rep(int64_t i, std::string mime, size_t size) { return {i, "representation", std::move(mime), "", rpc::U64{size}}; }
// The name goes in the field after the mime, which stays empty, the reverse of Rep. The index is
// the part's position in the clip, counted from 0.
rpc::ClipPart FilePart(int64_t i, std::string name, size_t size) { return {i, "file", "", std::move(name), rpc::U64{size}}; }

// Each construction goes through the whole load, handshake and "connected" event, with Require
// checking the steps, so a test that changes the session or binding cannot affect another. Table
// tests therefore build one per case.
struct ReceiveFixture {
  std::shared_ptr<FakeRoad> road;
  std::unique_ptr<Fixture> f;
  RemoteSide remote{40};
  std::string peer, conn = "conn-r", token, binding_id;

  // The order matters: the road must exist before Deps takes it, and the settings are in place
  // before Load. The peer and its binding come before the handshake, and the handshake gives the
  // token that the "connected" event must carry.
  ReceiveFixture() : road(std::make_shared<FakeRoad>()) {
    Deps d;
    d.receive_road = road;
    f = std::make_unique<Fixture>(std::move(d));
    // The inbox lies under the temporary directory of the Fixture, so the road can learn the path
    // only once that object exists.
    road->SetInbox(Inbox());
    {
      base::MutexLock l(f->host.mu);
      // Small on purpose: the 200000-byte clip in RefusalsCarryTheirReason passes this limit by
      // its announced size alone, without a body of that length.
      f->host.settings.limits.max_total_bytes = 100000;
      f->host.settings.sync.cross_network_file_max_bytes = 100000;
    }
    Require(f->Load().has_value(), "load");
    peer = f->host.AddPeer(remote.key, Fixture::kInstance, true);
    auto& roster = f->host.DB().devices();
    auto b = roster.InstanceBinding(peer, Fixture::kInstance);
    Require(b.has_value(), "binding");
    binding_id = b->ID;
    // Passes the Revision just read with the change. A test that switches sync off later reads the
    // binding again for its current one.
    Require(roster.SetBindingSync(b->ID, b->Revision, true).has_value(), "sync");
    auto dec = f->Handshake(conn, remote);
    Require(dec.has_value() && dec->decision.session_token.has_value(), "handshake");
    token = *dec->decision.session_token;
    // This event has sequence number 1; the test that ends the session sends its "disconnected" as
    // number 2.
    Require(f->Event(conn, token, 1, "connected").has_value(), "connected");
  }
  // Copies the shared pointer under the plugin's lock, so the caller can use the receiver after
  // the lock is gone.
  std::shared_ptr<plugin::PeerReceiver> Receiver() {
    base::MutexLock l(f->plug->mu);
    return f->plug->receiver;
  }
  // The same path is given to the road and later searched by ClipDirs, so a check for leftovers
  // looks where staging really happens.
  std::string Inbox() const { return f->tmp.path() + "/inbox/kivo-recv"; }
  // Builds the announcement of a clip from the connected peer. The wire id "wire-1" and sequence 7
  // are fixed, and the text test expects them back in the road's request as transfer and send_seq.
  // Connection and token are copied here, so a test that wants them wrong changes the returned
  // value.
  rpc::ReceiveOpen Open(std::vector<rpc::ClipPart> parts, std::string hash) {
    rpc::ReceiveOpen o;
    o.connection_id = conn;
    o.session_token = token;
    o.clip.wire_id = "wire-1";
    o.clip.origin = peer;
    o.clip.hash = std::move(hash);
    o.clip.send_seq = rpc::U64{7};
    o.clip.parts = std::move(parts);
    return o;
  }
  // Gives the latest admission and lets go of the road's lock on return. The admission has its own
  // mutex, which the caller takes before reading its fields.
  std::shared_ptr<FakeAdmission> Last() {
    base::MutexLock l(road->mu);
    return road->last;
  }
  // Returns a copy, so it shows the operation as it was at the call; take it after Receive to see
  // the final state. It also requires that exactly one operation exists, which catches a receive
  // that starts a second one.
  FakeRoad::Op OnlyOp() {
    base::MutexLock l(road->mu);
    Require(road->ops.size() == 1, "one operation");
    return road->ops.begin()->second;
  }
};

std::string HashOf(const clip::Snapshot& s) { return s.Hash(); }
// A part held in memory: the bytes are in data, while path, size and digest stay empty. Staged
// parts fill those three instead.
clip::Snapshot TextSnap(const std::string& text) {
  clip::Snapshot s;
  s.parts.push_back(clip::Part{"text/plain", std::vector<uint8_t>(text.begin(), text.end()), "", 0, ""});
  return s;
}
// With the error code overload a missing inbox gives an empty list instead of an exception.
// "Nothing left" thus holds both when the inbox was never made and when it was emptied.
std::vector<std::string> ClipDirs(const std::string& inbox) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(inbox, ec)) out.push_back(e.path().string());
  return out;
}
// Keeps only the nine permission bits, so the result compares directly with 0700 or 0600 without
// the file type bits.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  Require(::stat(p.c_str(), &st) == 0, "stat");
  return st.st_mode & 0777;
}

// ---- limits ----

TEST(ClipLimitsTest, Bounds) {
  Settings s;
  // The configurable limits start at 8 GiB, above the fixed bounds of 4 GiB per file and 128 MiB
  // per JPEG, so those bounds decide unless a case lowers a setting. The int64_t operand keeps the
  // shift from overflowing an int.
  s.limits.max_total_bytes = int64_t{8} << 30;
  // With 0 here the total limit is what bounds a file: a 2 MiB file fails once max_total_bytes is
  // 1 MiB.
  s.limits.max_file_bytes = 0;
  s.sync.cross_network_file_max_bytes = int64_t{8} << 30;
  const std::string dir = "application/vnd.kivo.directory+json";
  // Pairs of cases sit on both sides of a bound, so an off-by-one shows: 524288 manifest bytes
  // pass and 524289 do not. The cross-network limit applies to the sum of files: two of 6 MiB make
  // 12 and fail a limit of 10, though one alone passes. A size of 2^63 does not fit a signed
  // 64-bit integer and must be refused, not wrapped to a negative number.
  struct Case {
    std::string name;
    std::vector<rpc::ClipPart> parts;
    std::string want;
    std::function<void(Settings&)> tweak = nullptr;
  } cases[] = {
      {"no parts", {}, "ok"},
      {"file of 4 GiB", {FilePart(0, "a", size_t{4} << 30)}, "ok"},
      {"file one byte over 4 GiB", {FilePart(0, "a", (size_t{4} << 30) + 1)}, "limit_exceeded"},
      {"manifest of 512 KiB", {Rep(0, dir, 524288), FilePart(1, "a", 1)}, "ok"},
      {"manifest one byte over", {Rep(0, dir, 524289), FilePart(1, "a", 1)}, "invalid_argument"},
      {"empty manifest", {Rep(0, dir, 0), FilePart(1, "a", 1)}, "invalid_argument"},
      {"manifest at position 1", {FilePart(0, "a", 1), Rep(1, dir, 10)}, "invalid_argument"},
      {"two manifests", {Rep(0, dir, 10), Rep(1, dir, 10)}, "invalid_argument"},
      {"manifest beside a representation", {Rep(0, dir, 10), Rep(1, "text/plain", 1)}, "invalid_argument"},
      {"directory reference", {Rep(0, "application/vnd.kivo.directory-reference", 10)}, "invalid_argument"},
      {"PNG of 70 MiB", {Rep(0, "image/png", size_t{70} << 20)}, "limit_exceeded"},
      {"JPEG of 70 MiB", {Rep(0, "image/jpeg", size_t{70} << 20)}, "ok"},
      {"JPEG over 128 MiB", {Rep(0, "image/jpeg", (size_t{128} << 20) + 1)}, "limit_exceeded"},
      {"size of 2^63", {Rep(0, "text/plain", size_t{1} << 63)}, "limit_exceeded"},
      {"cross-network files off, a file", {FilePart(0, "a", 1)}, "limit_exceeded",
       [](Settings& x) { x.sync.cross_network_file_max_bytes = 0; }},
      {"cross-network files off, a manifest", {Rep(0, dir, 10)}, "limit_exceeded",
       [](Settings& x) { x.sync.cross_network_file_max_bytes = 0; }},
      {"two files over the cross-network sum", {FilePart(0, "a", 6 << 20), FilePart(1, "b", 6 << 20)}, "limit_exceeded",
       [](Settings& x) { x.sync.cross_network_file_max_bytes = 10 << 20; }},
      {"one file within the cross-network limit", {FilePart(0, "a", 6 << 20)}, "ok",
       [](Settings& x) { x.sync.cross_network_file_max_bytes = 10 << 20; }},
      {"file over the total when the file limit is 0", {FilePart(0, "a", 2 << 20)}, "limit_exceeded",
       [](Settings& x) { x.limits.max_total_bytes = 1 << 20; }},
      {"file over the file limit", {FilePart(0, "a", 2 << 20)}, "limit_exceeded",
       [](Settings& x) { x.limits.max_file_bytes = 1 << 20; }},
      {"total over the limit", {Rep(0, "text/plain", 600), Rep(1, "text/html", 600)}, "limit_exceeded",
       [](Settings& x) { x.limits.max_total_bytes = 1000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tweak works on a copy, so a lowered limit does not carry over into the next case.
    Settings x = s;
    if (c.tweak) c.tweak(x);
    auto st = CheckClipLimits(c.parts, x);
    // Folds success and the error code into one string, so accepted and refused clips share one
    // expectation column.
    EXPECT_EQ(st ? std::string("ok") : CodeOf(st.error()), c.want);
  }
}

// A part counts as an image by the prefix "image/" with its slash: "image/" alone passes, while
// "image" falls back to text. Parts of different kinds give "mixed", and a later part that agrees
// with the first does not undo that.
TEST(ClipLimitsTest, AnnouncedKind) {
  EXPECT_EQ(AnnouncedKind({}), "unknown");
  EXPECT_EQ(AnnouncedKind({Rep(0, "text/plain", 1), Rep(1, "text/html", 1)}), "text");
  EXPECT_EQ(AnnouncedKind({Rep(0, "image/png", 1)}), "image");
  EXPECT_EQ(AnnouncedKind({Rep(0, "image/", 1)}), "image");
  EXPECT_EQ(AnnouncedKind({Rep(0, "image", 1)}), "text");
  EXPECT_EQ(AnnouncedKind({FilePart(0, "a", 1)}), "files");
  EXPECT_EQ(AnnouncedKind({Rep(0, "image/png", 1), Rep(1, "text/plain", 1), Rep(2, "image/png", 1)}), "mixed");
}

// ---- receives ----

TEST(PeerReceiveTest, TextIsAdmittedStreamedAndCommittedOnce) {
  ReceiveFixture r;
  auto rx = r.Receiver();
  const std::string text = "hello from the other device";
  // The hash covers the snapshot expected at the end, so the receiver can compare what arrived
  // with what was announced.
  auto grant = rx->OpenReceive(Bg(), r.Open({Rep(0, "text/plain", text.size())}, HashOf(TextSnap(text))));
  ASSERT_TRUE(grant) << grant.error().Text();
  ASSERT_EQ(grant->decision, "accept");
  ASSERT_TRUE(grant->Validate());
  {
    // The lock covers only this block, since Receive below changes the operation kept in the same
    // fake.
    base::MutexLock l(r.road->mu);
    ASSERT_EQ(r.road->requests.size(), 1u);
    const auto& q = r.road->requests[0];
    EXPECT_EQ(q.source, r.peer);
    EXPECT_EQ(q.backend, Fixture::kInstance);
    EXPECT_EQ(q.transfer, "wire-1");
    EXPECT_EQ(q.view, HashOf(TextSnap(text)));
    // The total comes from the announced part sizes, here 27 bytes, before a single byte has
    // arrived.
    EXPECT_EQ(q.total, static_cast<int64_t>(text.size()));
    EXPECT_EQ(q.send_seq, 7u);
    EXPECT_EQ(q.route, 1u);
    ASSERT_TRUE(q.audit_transfer);
    EXPECT_EQ(q.audit_transfer->Route, "p2p");
    ASSERT_TRUE(q.audit_transfer->P2P);
    EXPECT_EQ(q.audit_transfer->P2P->TransportPath, "unknown");
  }
  FakeParts parts({{0, text}});
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "committed");
  auto adm = r.Last();
  {
    base::MutexLock l(adm->mu);
    // One end and one completion together show that the admission was closed by the commit and not
    // closed again by cleanup.
    EXPECT_EQ(adm->ends, 1);
    EXPECT_EQ(adm->completes, 1);
    EXPECT_EQ(adm->snap, TextSnap(text));
    EXPECT_EQ(adm->dir, "");  // text needs no staging directory
  }
  auto op = r.OnlyOp();
  EXPECT_EQ(op.init.state, "committed");
  EXPECT_EQ(op.init.peer_id, r.peer);
  EXPECT_EQ(op.init.content_kind, "text");
  EXPECT_EQ(op.init.progress.bytes_received, static_cast<int64_t>(text.size()));
  EXPECT_EQ(op.init.progress.total_bytes, static_cast<int64_t>(text.size()));
  // The grant was taken: its timer does nothing, a second Receive finds nothing.
  r.f->host.clock.Advance(kReceiveGrantTTL * 2);
  {
    base::MutexLock l(adm->mu);
    EXPECT_EQ(adm->ends, 1);
  }
  // Fresh bodies make sure that the "not_found" comes from the spent receive id and not from a
  // stream already read to its end.
  FakeParts again({{0, text}});
  EXPECT_EQ(CodeOf(rx->Receive(Bg(), *grant->receive_id, again)), "not_found");
}

// The session marks a hedged copy by its context; the admission then
// claims the hedge for the direct route, and an ordinary copy claims none.
TEST(PeerReceiveTest, AHedgedCopyIsAdmittedUnderItsHedgeView) {
  const std::string view(64, 'f');
  for (const std::string& given : {view, std::string()}) {
    SCOPED_TRACE(given.empty() ? "ordinary" : "hedged");
    ReceiveFixture r;
    auto rx = r.Receiver();
    // An ordinary copy gets a context with no hedge at all, not one marked with an empty view. The
    // request must then carry an empty hedge_view.
    const auto ctx = given.empty() ? Bg() : plugin::WithHedge(Bg(), given);
    auto grant = rx->OpenReceive(ctx, r.Open({Rep(0, "text/plain", 2)}, HashOf(TextSnap("hi"))));
    ASSERT_TRUE(grant) << grant.error().Text();
    base::MutexLock l(r.road->mu);
    ASSERT_EQ(r.road->requests.size(), 1u);
    EXPECT_EQ(r.road->requests[0].hedge_view, given);
    // The route is the direct one in both rounds, so hedge_view alone tells a hedged copy from an
    // ordinary one.
    EXPECT_EQ(r.road->requests[0].route, kHedgeRouteDirect);
  }
}

// Maps the road's answer to what the sender hears. "delivered" is reported as "committed",
// "discarded" is a normal result, and "failed" turns into the error "unavailable".
TEST(PeerReceiveTest, CommitAnswers) {
  struct Case {
    std::string answer, want;
  } cases[] = {{"committed", "committed"}, {"delivered", "committed"}, {"discarded", "discarded"}, {"failed", "unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ReceiveFixture r;
    {
      base::MutexLock l(r.road->mu);
      r.road->answer = c.answer;
    }
    auto rx = r.Receiver();
    auto grant = rx->OpenReceive(Bg(), r.Open({Rep(0, "text/plain", 2)}, HashOf(TextSnap("hi"))));
    ASSERT_TRUE(grant && grant->receive_id);
    FakeParts parts({{0, "hi"}});
    auto got = rx->Receive(Bg(), *grant->receive_id, parts);
    EXPECT_EQ(got ? *got : CodeOf(got.error()), c.want);
    // The operation ends in the same word the sender gets, except that the error "unavailable" is
    // shown as "failed".
    EXPECT_EQ(r.OnlyOp().init.state, c.want == "unavailable" ? "failed" : c.want);
  }
}

// A delivery that fails after the clip arrived whole (a received file that
// could not be placed) keeps its reason on this device's operation; the
// sender still hears only "unavailable".
TEST(PeerReceiveTest, AFailedDeliveryKeepsItsReasonOnTheOperation) {
  ReceiveFixture r;
  {
    base::MutexLock l(r.road->mu);
    r.road->answer = "failed";
    r.road->failure = NewErr(kUnavailable, "system download directory is unavailable");
  }
  auto rx = r.Receiver();
  auto grant = rx->OpenReceive(Bg(), r.Open({Rep(0, "text/plain", 2)}, HashOf(TextSnap("hi"))));
  ASSERT_TRUE(grant && grant->receive_id);
  FakeParts parts({{0, "hi"}});
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "unavailable");
  const auto op = r.OnlyOp();
  EXPECT_EQ(op.init.state, "failed");
  ASSERT_TRUE(op.err);
  // Text joins code and message with a colon, so this one comparison checks that both survived on
  // the operation.
  EXPECT_EQ(op.err->Text(), "unavailable: system download directory is unavailable");
}

TEST(PeerReceiveTest, FilesStreamToPrivateDirectoriesUnderSafeNames) {
  ReceiveFixture r;
  auto rx = r.Receiver();
  const std::string a = "first file body", b = "second";
  // The sender hashes the names it announces.
  clip::Snapshot want;
  want.files.push_back(clip::File{"..\\evil", "", static_cast<int64_t>(a.size()), false});
  want.files.push_back(clip::File{"dir/../notes.txt", "", static_cast<int64_t>(b.size()), false});
  auto grant = rx->OpenReceive(Bg(), r.Open({FilePart(0, "..\\evil", a.size()), FilePart(1, "dir/../notes.txt", b.size())},
                                            HashOf(want)));
  ASSERT_TRUE(grant && grant->receive_id) << (grant ? grant->decision : grant.error().Text());
  FakeParts parts({{0, a}, {1, b}});
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "committed");
  auto adm = r.Last();
  base::MutexLock l(adm->mu);
  ASSERT_EQ(adm->snap.files.size(), 2u);
  const std::string inbox = r.Inbox();
  // Both files share one clip directory, and it is the directory the admission was told about.
  ASSERT_EQ(ClipDirs(inbox).size(), 1u);
  const std::string clip_dir = ClipDirs(inbox)[0];
  EXPECT_EQ(adm->dir, clip_dir);
  EXPECT_TRUE(fs::path(clip_dir).filename().string().starts_with("clip-"));
  // Only the owner may enter the directories or read the files, at each level: 0700 for the clip
  // and f- directories, 0600 for the file itself.
  EXPECT_EQ(ModeOf(clip_dir), 0700u);
  const std::string contents[] = {a, b};
  const std::string names[] = {"evil", "notes.txt"};
  for (int i = 0; i < 2; ++i) {
    const auto& f = adm->snap.files[i];
    EXPECT_EQ(f.name, names[i]);
    const fs::path p(f.path);
    EXPECT_EQ(p.filename(), names[i]);
    // Two levels up from the file must be the clip directory exactly, which shows that ".." in an
    // announced name moved nothing.
    EXPECT_EQ(p.parent_path().parent_path(), fs::path(clip_dir));
    EXPECT_TRUE(p.parent_path().filename().string().starts_with("f-"));
    EXPECT_EQ(ModeOf(p.parent_path().string()), 0700u);
    EXPECT_EQ(ModeOf(f.path), 0600u);
    std::ifstream in(f.path, std::ios::binary);
    // Reads the file back in full, so a wrong order of parts or a truncated write would show as
    // different content.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents[i]);
  }
}

// A folder travels as its manifest beside its files; its operation says
// "directory" so the receiving window draws a folder, while the announced
// kind (diagnostics, audit) stays "mixed".
TEST(PeerReceiveTest, AFolderShowsAsADirectoryOperation) {
  ReceiveFixture r;
  auto rx = r.Receiver();
  const std::string body = "abc";
  directory::Manifest m;
  m.Roots.push_back({"photos", true});
  // The entry with the empty path stands for the root folder itself; the next one is a file under
  // root 0 with its size of 3 and its SHA-256.
  m.Entries.push_back({0, "", true, 0, 0, ""});
  m.Entries.push_back({0, "a.txt", false, 0, static_cast<int64_t>(body.size()),
                       cryptoutil::Sha256Hex(std::string_view(body))});
  // These encoded bytes are used three times: in the expected hash, for the announced size and as
  // the body of part 0. They must be the same string, or the receive fails on size or hash.
  const std::string manifest = directory::Encode(m);
  clip::Snapshot want;
  want.parts.push_back(
      clip::Part{std::string(directory::kManifestType), std::vector<uint8_t>(manifest.begin(), manifest.end()), "", 0, ""});
  want.files.push_back(clip::File{"a.txt", "", static_cast<int64_t>(body.size()), false});
  // The manifest has to be part 0; ClipLimitsTest shows that one at position 1 is refused.
  const std::vector<rpc::ClipPart> header = {Rep(0, std::string(directory::kManifestType), manifest.size()),
                                             FilePart(1, "a.txt", body.size())};
  EXPECT_EQ(AnnouncedKind(header), "mixed");
  EXPECT_EQ(ReceiveOperationKind(header), "directory");
  // Without a manifest, several files stay "files"; the manifest alone turns the operation into a
  // directory.
  EXPECT_EQ(ReceiveOperationKind({FilePart(0, "a", 1), FilePart(1, "b", 1)}), "files");
  EXPECT_EQ(ReceiveOperationKind({Rep(0, "image/png", 1), Rep(1, "text/plain", 1)}), "mixed");
  auto grant = rx->OpenReceive(Bg(), r.Open(header, HashOf(want)));
  ASSERT_TRUE(grant && grant->receive_id) << (grant ? grant->decision : grant.error().Text());
  FakeParts parts({{0, manifest}, {1, body}});
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "committed");
  const auto op = r.OnlyOp();
  EXPECT_EQ(op.init.state, "committed");
  EXPECT_EQ(op.init.content_kind, "directory");
  // The count covers the one file, not the manifest or the root folder.
  EXPECT_EQ(op.init.file_count, 1);
}

// Whatever goes wrong in the stream, the admission ends once with one failure and no completion,
// the operation fails with the same code, and the inbox holds no clip directory afterwards.
TEST(PeerReceiveTest, BrokenBodiesFailOnceAndLeaveNothing) {
  const std::string a = "file body";
  clip::Snapshot snap;
  snap.files.push_back(clip::File{"a", "", static_cast<int64_t>(a.size()), false});
  snap.parts.push_back(clip::Part{"text/plain", {'h', 'i'}, "", 0, ""});
  // The file comes first, so in the cases that break at the text part a file has already been
  // staged and must be removed again.
  const std::vector<rpc::ClipPart> header = {FilePart(0, "a", a.size()), Rep(1, "text/plain", 2)};
  // Lengths are checked in both directions: the 9-byte file is sent as 8 and as 10 bytes, the
  // 2-byte text as 1 and as 3. "ho" has the right length, so only the hash can reject it. A cancel
  // by the sender keeps its own code instead of "invalid_state".
  struct Case {
    std::string name;
    std::vector<Body> bodies;
    std::string hash;
    std::string want;
  } cases[] = {
      {"part out of order", {{1, "hi"}, {0, a}}, HashOf(snap), "invalid_state"},
      {"early end", {{0, a}}, HashOf(snap), "invalid_state"},
      {"extra part", {{0, a}, {1, "hi"}, {2, "x"}}, HashOf(snap), "invalid_state"},
      {"file one byte short", {{0, a.substr(1)}, {1, "hi"}}, HashOf(snap), "invalid_state"},
      {"file one byte long", {{0, a + "!"}, {1, "hi"}}, HashOf(snap), "invalid_state"},
      {"representation one byte long", {{0, a}, {1, "hi!"}}, HashOf(snap), "invalid_state"},
      {"representation one byte short", {{0, a}, {1, "h"}}, HashOf(snap), "invalid_state"},
      {"hash differs", {{0, a}, {1, "ho"}}, HashOf(snap), "invalid_state"},
      {"sender cancelled", {{0, a}, {1, "hi", Error::Of(wire::kClipCancelled)}}, HashOf(snap), "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveFixture r;
    auto rx = r.Receiver();
    auto grant = rx->OpenReceive(Bg(), r.Open(header, c.hash));
    ASSERT_TRUE(grant && grant->receive_id);
    FakeParts parts(c.bodies);
    auto got = rx->Receive(Bg(), *grant->receive_id, parts);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), c.want);
    if (c.want == "cancelled") {
      EXPECT_EQ(got.error().message(), "cancelled by sender");
    }
    auto adm = r.Last();
    {
      base::MutexLock l(adm->mu);
      EXPECT_EQ(adm->ends, 1);
      EXPECT_EQ(adm->completes, 0);
      // Comparing the whole vector checks the code and also that the failure was reported a single
      // time.
      EXPECT_EQ(adm->fails, std::vector<std::string>{c.want});
    }
    auto op = r.OnlyOp();
    EXPECT_EQ(op.init.state, "failed");
    EXPECT_EQ(op.code, c.want);
    EXPECT_TRUE(ClipDirs(r.Inbox()).empty());
  }
}

// One discard has two names: the sender gets the normal result "discarded", while the admission is
// failed with "cancelled".
TEST(PeerReceiveTest, DiscardDuringAFileStopsAtTheNextRead) {
  ReceiveFixture r;
  auto rx = r.Receiver();
  // The body must take at least three reads, or the discard in the callback would never happen.
  const std::string big(4096, 'z');
  clip::Snapshot snap;
  snap.files.push_back(clip::File{"big", "", static_cast<int64_t>(big.size()), false});
  auto grant = rx->OpenReceive(Bg(), r.Open({FilePart(0, "big", big.size())}, HashOf(snap)));
  ASSERT_TRUE(grant && grant->receive_id);
  int reads = 0;
  int reads_after_discard = 0;
  bool discarded = false;
  FakeParts parts({{0, big}}, [&] {
    // Counts reads that start after the discard has returned. Zero means the receive looks for a
    // discard before it reads again, instead of draining the rest of the file.
    if (discarded) ++reads_after_discard;
    if (++reads == 3) {
      // The user discards while the file arrives.
      r.road->DiscardOp("op-1");
      discarded = true;
    }
  });
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "discarded");
  EXPECT_EQ(reads_after_discard, 0);
  auto adm = r.Last();
  {
    base::MutexLock l(adm->mu);
    EXPECT_EQ(adm->ends, 1);
    EXPECT_EQ(adm->fails, std::vector<std::string>{"cancelled"});
  }
  EXPECT_EQ(r.OnlyOp().init.state, "discarded");
  EXPECT_TRUE(ClipDirs(r.Inbox()).empty());
}

// Steps to one millisecond before the limit, where the grant still counts as open, and then onto
// the limit itself, where it is gone. An expired grant fails its admission, so an abandoned
// announcement does not hold it open.
TEST(PeerReceiveTest, GrantExpiresAfterTenSeconds) {
  ReceiveFixture r;
  auto rx = r.Receiver();
  auto grant = rx->OpenReceive(Bg(), r.Open({Rep(0, "text/plain", 2)}, HashOf(TextSnap("hi"))));
  ASSERT_TRUE(grant && grant->receive_id);
  auto adm = r.Last();
  r.f->host.clock.Advance(kReceiveGrantTTL - std::chrono::milliseconds(1));
  // The plugin interface pointer is cast to the concrete class to reach OpenGrants.
  EXPECT_EQ(static_cast<PeerReceive*>(rx.get())->OpenGrants(), 1u);
  r.f->host.clock.Advance(std::chrono::milliseconds(1));
  {
    base::MutexLock l(adm->mu);
    // Read right after Advance, so the test relies on a due timer having run by the time that call
    // returns.
    EXPECT_EQ(adm->fails, std::vector<std::string>{"timeout"});
  }
  FakeParts parts({{0, "hi"}});
  EXPECT_EQ(CodeOf(rx->Receive(Bg(), *grant->receive_id, parts)), "not_found");
  base::MutexLock l(adm->mu);
  // The late Receive must not end the admission a second time.
  EXPECT_EQ(adm->ends, 1);
}

// Either side may win, and both outcomes are accepted: Receive takes the grant and commits, or the
// timer takes it first and Receive finds nothing. What must hold in each of the 20 rounds is a
// single end of the admission.
TEST(PeerReceiveTest, ReceiveAndExpiryRaceEndTheAdmissionOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ReceiveFixture r;
    auto rx = r.Receiver();
    auto grant = rx->OpenReceive(Bg(), r.Open({Rep(0, "text/plain", 2)}, HashOf(TextSnap("hi"))));
    ASSERT_TRUE(grant && grant->receive_id);
    Result<std::string> got = std::string();
    std::thread expiry([&] { r.f->host.clock.Advance(kReceiveGrantTTL); });
    FakeParts parts({{0, "hi"}});
    got = rx->Receive(Bg(), *grant->receive_id, parts);
    // Joined before the admission is read, so a timer still at work cannot add a second end after
    // the check.
    expiry.join();
    auto adm = r.Last();
    base::MutexLock l(adm->mu);
    EXPECT_EQ(adm->ends, 1);
    if (got) {
      EXPECT_EQ(*got, "committed");
      EXPECT_EQ(adm->completes, 1);
    } else {
      // When the timer wins, the caller hears "not_found", while "timeout" is recorded only on the
      // admission.
      EXPECT_EQ(CodeOf(got.error()), "not_found");
      EXPECT_EQ(adm->fails, std::vector<std::string>{"timeout"});
    }
  }
}

// These receives are stopped before the road is asked. A request that does not match a session
// gets an error; a matching one whose binding no longer syncs or whose session has ended gets a
// valid "discard" decision without a receive id.
TEST(PeerReceiveTest, SessionChecks) {
  struct Case {
    std::string name;
    // May change the request or the state behind it. The two token cases need each other: one
    // changes the first character at equal length, the other adds a character, so comparing only a
    // prefix would let the second pass.
    std::function<void(ReceiveFixture&, rpc::ReceiveOpen&)> spoil;
    std::string want;  // the error, or "discard"
    std::string audit_reason;
  } cases[] = {
      {"unknown connection", [](ReceiveFixture&, rpc::ReceiveOpen& o) { o.connection_id = "nope"; }, "not_found",
       "peer_disconnected"},
      {"another token", [](ReceiveFixture&, rpc::ReceiveOpen& o) { o.session_token[0] = o.session_token[0] == 'a' ? 'b' : 'a'; },
       "permission_denied", "peer_rejected"},
      {"the token with one more character", [](ReceiveFixture&, rpc::ReceiveOpen& o) { o.session_token += "0"; },
       "permission_denied", "peer_rejected"},
      {"binding sync off",
       [](ReceiveFixture& r, rpc::ReceiveOpen&) {
         auto& roster = r.f->host.DB().devices();
         // Looks the binding up again for its Revision, since the fixture read its own before it
         // turned sync on.
         auto b = roster.Binding(r.binding_id);
         Require(roster.SetBindingSync(b->ID, b->Revision, false).has_value(), "sync off");
       },
       "discard", "sync_disabled"},
      {"session ended", [](ReceiveFixture& r, rpc::ReceiveOpen&) { Require(r.f->Event(r.conn, r.token, 2, "disconnected").has_value(), "end"); },
       "discard", "peer_disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveFixture r;
    auto rx = r.Receiver();
    auto open = r.Open({Rep(0, "text/plain", 2)}, HashOf(TextSnap("hi")));
    // Runs after Open, because Open copies the valid connection and token into the request.
    c.spoil(r, open);
    auto grant = rx->OpenReceive(Bg(), open);
    if (c.want == "discard") {
      ASSERT_TRUE(grant) << grant.error().Text();
      EXPECT_EQ(grant->decision, "discard");
      EXPECT_FALSE(grant->receive_id);
    } else {
      EXPECT_EQ(CodeOf(grant), c.want);
    }
    base::MutexLock l(r.road->mu);
    EXPECT_TRUE(r.road->requests.empty());
    // Recorded here: a failed receive operation and an audit trace.
    ASSERT_EQ(r.road->refusals.size(), 1u);
    EXPECT_EQ(r.road->refusals[0].audit_reason, c.audit_reason);
    // The kind is taken from the announced parts, as no content has been read yet.
    EXPECT_EQ(r.road->refusals[0].kind, "text");
    ASSERT_EQ(r.road->ops.size(), 1u);
    EXPECT_EQ(r.road->ops.begin()->second.init.state, "failed");
  }
}

// Shows which reason the sender gets for a "discard". The road's kRefused is the same in four
// cases; the reason is found from the paused setting or the binding's policy, and stays empty when
// neither explains it.
TEST(PeerReceiveTest, RefusalsCarryTheirReason) {
  struct Case {
    std::string name;
    std::vector<rpc::ClipPart> parts;
    road::ReceiveResult result;
    std::function<void(ReceiveFixture&)> setup;
    std::string reason;
    // False only for the size limit, which is checked before admission; the receiver then records
    // the refusal itself.
    bool admitted_asked;
  } cases[] = {
      {"over the size limit", {Rep(0, "text/plain", 200000)}, road::ReceiveResult::kAdmitted, nullptr, "limit_exceeded", false},
      {"sync paused", {Rep(0, "text/plain", 2)}, road::ReceiveResult::kRefused,
       [](ReceiveFixture& r) {
         base::MutexLock l(r.f->host.mu);
         r.f->host.settings.sync.enabled = false;
       },
       "sync_paused", true},
      {"images sent only the other way", {Rep(0, "image/png", 2)}, road::ReceiveResult::kRefused,
       [](ReceiveFixture& r) {
         auto& roster = r.f->host.DB().devices();
         auto b = roster.Binding(r.binding_id);
         // The second of the three policies governs images, as this case shows; "send_only" lets
         // this device send them but not receive them.
         Require(roster.SetBindingPolicy(b->ID, b->Revision, {"bidirectional", "send_only", "bidirectional"}).has_value(), "policy");
       },
       "direction_refused", true},
      {"files not received", {FilePart(0, "a", 2)}, road::ReceiveResult::kRefused,
       [](ReceiveFixture& r) {
         auto& roster = r.f->host.DB().devices();
         auto b = roster.Binding(r.binding_id);
         // The third policy governs files, so a file is refused here while the first two
         // directions stay open.
         Require(roster.SetBindingPolicy(b->ID, b->Revision, {"bidirectional", "bidirectional", "disabled"}).has_value(), "policy");
       },
       "direction_refused", true},
      // "duplicate" tells the sender this device holds the transfer; a copy
      // still on its way here may yet fail, so it is refused without one.
      {"in flight", {Rep(0, "text/plain", 2)}, road::ReceiveResult::kInFlight, nullptr, "", true},
      {"already committed", {Rep(0, "text/plain", 2)}, road::ReceiveResult::kAlreadyCommitted, nullptr, "duplicate", true},
      {"already received", {Rep(0, "text/plain", 2)}, road::ReceiveResult::kAlreadyReceived, nullptr, "duplicate", true},
      {"refused for another reason", {Rep(0, "text/plain", 2)}, road::ReceiveResult::kRefused, nullptr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveFixture r;
    if (c.setup) c.setup(r);
    {
      base::MutexLock l(r.road->mu);
      r.road->result = c.result;
    }
    auto rx = r.Receiver();
    // The hash can be a plain word, because none of these receives gets as far as a body to
    // compare it with.
    auto grant = rx->OpenReceive(Bg(), r.Open(c.parts, "view"));
    ASSERT_TRUE(grant) << grant.error().Text();
    EXPECT_EQ(grant->decision, "discard");
    EXPECT_EQ(grant->reason, c.reason);
    EXPECT_TRUE(grant->Validate());
    base::MutexLock l(r.road->mu);
    EXPECT_EQ(r.road->requests.size(), c.admitted_asked ? 1u : 0u);
    if (!c.admitted_asked) {
      ASSERT_EQ(r.road->refusals.size(), 1u);
      // The refusal names the same cause in two vocabularies: "limit_exceeded" as its code and
      // "size_limit" for the audit trace.
      EXPECT_EQ(r.road->refusals[0].code, "limit_exceeded");
      EXPECT_EQ(r.road->refusals[0].audit_reason, "size_limit");
      EXPECT_EQ(r.road->refusals[0].total, 200000);
    }
  }
}

// ---- memory ----

TEST(PeerReceiveTest, RepresentationsOverTheMemoryAllowanceStreamToPrivateFiles) {
  ReceiveFixture r;
  // One receive may hold 8 bytes, all receives 12.
  auto memory = std::make_shared<ReceiveMemory>(8, 12);
  auto b = r.f->B();
  // Builds a receiver of its own so that it can pass the small allowance. It shares the fixture's
  // road and state, so Open and Last still fit it.
  auto rx = NewPeerReceive({b, std::string(Fixture::kInstance), &r.f->host, r.road, memory});
  // Leaves 6 of the 12 bytes. The 4-byte part brings the use to 10; "text/rtf" would make 13,
  // although this receive would hold only 7 of its own 8. That separates the shared limit from the
  // single one, which the 23-byte part breaks.
  ASSERT_TRUE(memory->Take(0, 6));  // another receive holds 6
  const std::string small = "tiny", large = "a larger representation";
  clip::Snapshot want;
  want.parts.push_back(clip::Part{"text/plain", std::vector<uint8_t>(small.begin(), small.end()), "", 0, ""});
  want.parts.push_back(clip::Part{"text/html", std::vector<uint8_t>(large.begin(), large.end()), "", 0, ""});
  want.parts.push_back(clip::Part{"text/rtf", {'r', 't', 'f'}, "", 0, ""});
  auto grant = rx->OpenReceive(Bg(), r.Open({Rep(0, "text/plain", small.size()), Rep(1, "text/html", large.size()),
                                             Rep(2, "text/rtf", 3)},
                                            HashOf(want)));
  ASSERT_TRUE(grant && grant->receive_id);
  FakeParts parts({{0, small}, {1, large}, {2, "rtf"}});
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "committed");
  auto adm = r.Last();
  {
    base::MutexLock l(adm->mu);
    ASSERT_EQ(adm->snap.parts.size(), 3u);
    // 4 bytes fit beside the other receive's 6; the large part does not,
    // and then the 3-byte one would pass the total of 12.
    EXPECT_EQ(adm->snap.parts[0].Bytes().size(), small.size());
    // Read into the buffer the delivery keeps as it is.
    EXPECT_TRUE(adm->snap.parts[0].held && adm->snap.parts[0].data.empty());
    // A staged part has no bytes in data; it gives a path directly under the admission's directory
    // and a digest of 64 characters instead.
    for (int i : {1, 2}) {
      const auto& p = adm->snap.parts[i];
      EXPECT_TRUE(p.data.empty());
      EXPECT_TRUE(p.path.starts_with(adm->dir + "/")) << p.path;
      EXPECT_EQ(p.sha256.size(), 64u);
    }
    EXPECT_EQ(adm->snap.parts[1].size, static_cast<int64_t>(large.size()));
    EXPECT_EQ(ModeOf(adm->snap.parts[1].path), 0600u);
    EXPECT_TRUE(adm->staged_existed);
  }
  // What the receive held is given back.
  EXPECT_EQ(memory->InUse(), 6);
}

// ReceivedHash must give the announced hash wherever the parts ended up, since the memory left at
// the time decides which of them are staged.
TEST(ReceivedHashTest, StagedPartsHashLikeTheSameBytesInMemory) {
  fsutil::testing::TestDir tmp;
  auto stage = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the part that names it is returned.
    std::ofstream(tmp.path() + "/" + name, std::ios::binary) << bytes;
    return clip::Part{"", {}, tmp.path() + "/" + name, static_cast<int64_t>(bytes.size()), std::string(64, '0')};
  };
  auto mem = [](std::string fmt, const std::string& bytes) {
    return clip::Part{std::move(fmt), std::vector<uint8_t>(bytes.begin(), bytes.end()), "", 0, ""};
  };
  clip::Snapshot in_memory, staged;
  // Two parts of one format and size make the order depend on the bytes.
  in_memory.parts = {mem("text/plain", "bbbb"), mem("text/plain", "aaaa"), mem("text/html", "<p>x</p>")};
  auto s1 = stage("one", "bbbb");
  s1.format = "text/plain";
  auto s2 = stage("two", "<p>x</p>");
  s2.format = "text/html";
  // Mixes staged and in-memory parts, with one of the two equal-sized text parts on each side, so
  // ordering them has to compare bytes from a file with bytes in memory.
  staged.parts = {s1, mem("text/plain", "aaaa"), s2};
  staged.files = in_memory.files = {clip::File{"f", "/x", 3, false}};
  auto h = ReceivedHash(staged);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, in_memory.Hash());
  // Snapshot::Hash does not give this value for staged parts, so code that holds them must call
  // ReceivedHash.
  EXPECT_NE(*h, staged.Hash());
  // With the file gone the call must return an error, not a hash, which also shows that the staged
  // bytes are read from disk.
  fs::remove(tmp.path() + "/one");
  EXPECT_FALSE(ReceivedHash(staged));
}

}  // namespace
}  // namespace kivo::engine::peer
