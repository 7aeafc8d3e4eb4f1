// The road's use of the content store's file work: directory snapshots
// before a send, and the file cache that keeps received files (reserved
// before staging, cancelled on failure, used up by promotion).
#include <filesystem>
#include <fstream>

#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road::testing {
namespace {

// Runs a road against a fake file port that counts its calls and can be told to fail. Sending a
// directory selection makes the road call PrepareDirectory, whose fixed snapshot is adopted into
// the rig's content store and goes to the backend in place of the selection. A receive raises
// reserved before staging, and keeping the file or cancelling lowers it again, so it must end at
// zero. ForwardFiles breaks the circle between the two: the rig needs a port when built, and the
// port needs the rig's content.
class TestFiles final : public FilesPort {
 public:
  explicit TestFiles(std::shared_ptr<MemContent> c) : content_(std::move(c)) {}
  Result<ContentPtr> PrepareDirectory(const runtime::Context&, const ContentPtr& sel, const SnapshotSettings& s,
                                      const std::function<void(std::string_view)>& set_stage) override {
    base::MutexLock l(mu);
    ++prepares;
    // Recorded before the failure switch is looked at, so a failed preparation is counted as well.
    // set_stage runs with mu held and must not call back into this port.
    last_settings = s;
    if (set_stage) set_stage("scanning");
    if (prepare_fails) return Fail(*prepare_fails);
    if (set_stage) set_stage("preparing");
    ContentObj snap;
    PartRec manifest;
    manifest.desc = PartDescriptor{std::string(kKindRepresentation), std::string(kMimeDirectoryManifest), "", 10};
    manifest.data = std::make_shared<const std::string>(10, 'm');
    PartRec file;
    file.desc = PartDescriptor{std::string(kKindFile), "", "a.txt", 3};
    file.data = std::make_shared<const std::string>("abc");
    snap.parts = {manifest, file};
    // 10 bytes of manifest plus 3 of a.txt; the backend's total is compared with this.
    snap.total = 13;
    snap.copy_id = sel->copy_id;
    return content_->Adopt(std::move(snap));
  }
  bool ReserveCachedFiles(int64_t bytes) override {
    base::MutexLock l(mu);
    // A refusal leaves reserved alone, so nothing has to be cancelled after it.
    if (refuse_cache) return false;
    reserved += bytes;
    return true;
  }
  void CancelCachedFiles(int64_t bytes) override {
    base::MutexLock l(mu);
    // There is no floor at zero: a reservation given back twice shows up as a negative count in
    // the receive test.
    reserved -= bytes;
  }
  // Promotion uses up the reservation of what it promoted.
  Status KeepReceivedFiles(const runtime::Context&, const ContentPtr& c, int64_t& promoted) override {
    base::MutexLock l(mu);
    // promoted grows file by file, so after a failure the caller knows how much of the reservation
    // is used up and how much it still has to cancel. With keep_fails and one file of 4 bytes it
    // stays 0, and all 4 are left to cancel.
    promoted = 0;
    for (const auto& p : c->parts) {
      if (p.desc.kind != kKindFile) continue;
      if (keep_fails) return Fail(NewErr(kUnavailable, "cannot retain received file"));
      promoted += p.desc.size;
      reserved -= p.desc.size;
      ++kept;
    }
    return Ok();
  }

  base::Mutex mu;
  int prepares GUARDED_BY(mu) = 0;
  SnapshotSettings last_settings GUARDED_BY(mu);
  std::optional<Error> prepare_fails GUARDED_BY(mu);
  bool refuse_cache GUARDED_BY(mu) = false;
  bool keep_fails GUARDED_BY(mu) = false;
  int64_t reserved GUARDED_BY(mu) = 0;
  int kept GUARDED_BY(mu) = 0;

 private:
  std::shared_ptr<MemContent> content_;
};

// Edits just the sync part; the rest goes back as read, under the revision it was read at.
void ChangeSync(Rig& rig, const std::function<void(SyncSettings&)>& fn) {
  auto st = rig.e->GetState(Bg());
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  fn(up.value.sync);
  auto r = rig.e->UpdateSettings(Bg(), up);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

// A selection that references one directory.
std::string Selection(Rig& rig) {
  ContentObj o;
  PartRec ref;
  // A directory reference has kind file and is told apart by its mime type; its recorded size is
  // 0.
  ref.desc = PartDescriptor{std::string(kKindFile), std::string(kMimeDirectoryReference), "photos", 0};
  ref.path = rig.dir.path() + "/photos";
  o.parts.push_back(ref);
  o.copy_id = "copy-1";
  // The caller owns the lease and has to release it, or Live does not reach zero.
  return rig.content->Import(rig.inst(), std::move(o));
}

// The rig is built before the port that adopts into its content store, so
// it gets a port that forwards to the test's once that exists.
class ForwardFiles final : public FilesPort {
 public:
  // Empty until the body of FilesSetup's constructor runs; the forwarding calls need it, so the
  // port may not be used before then.
  std::shared_ptr<TestFiles> to;
  Result<ContentPtr> PrepareDirectory(const runtime::Context& ctx, const ContentPtr& sel, const SnapshotSettings& s,
                                      const std::function<void(std::string_view)>& st) override {
    return to->PrepareDirectory(ctx, sel, s, st);
  }
  bool ReserveCachedFiles(int64_t b) override { return to->ReserveCachedFiles(b); }
  void CancelCachedFiles(int64_t b) override { to->CancelCachedFiles(b); }
  Status KeepReceivedFiles(const runtime::Context& ctx, const ContentPtr& c, int64_t& p) override {
    return to->KeepReceivedFiles(ctx, c, p);
  }
};

// The member order matters. fwd comes first because the rig's constructor is given a callback that
// reads it, and files follows rig because it is built from rig.content.
struct FilesSetup {
  std::shared_ptr<ForwardFiles> fwd = std::make_shared<ForwardFiles>();
  Rig rig;
  std::shared_ptr<TestFiles> files;
  explicit FilesSetup(std::vector<std::shared_ptr<SyncBackend>> backends = {})
      : rig(std::move(backends), nullptr, ResourcePolicy{}, [this](RoadDeps& d) { d.files = fwd; }) {
    files = std::make_shared<TestFiles>(rig.content);
    fwd->to = files;
  }
};

TEST(DirectorySnapshot, AutomaticCopyOfADirectoryIsSentAsASnapshot) {
  auto b = std::make_shared<TestBackend>("b.one");
  FilesSetup s({b});
  ChangeSync(s.rig, [](SyncSettings& y) { y.files = y.directories.automatic = true; });
  // The submission an observed copy makes (the observation itself answers
  // "preparing" at once).
  const std::string lease = Selection(s.rig);
  SubmitRequest req;
  req.request_id = "obs:test";
  req.lease_id = lease;
  req.origin = "clipboard";
  auto r = s.rig.road->CommitSubmission(*s.rig.e, Bg(), false, req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->sync_disposition, "queued");
  EXPECT_EQ(r->history_id, "h1");
  EXPECT_EQ(b->last_total.load(), 13);  // the snapshot went out, not the reference
  // The test's own lease goes first; anything left in Live after it would be a reference the road
  // kept.
  s.rig.content->Release(lease);
  EXPECT_EQ(s.rig.content->Live(), 0u);  // the selection and the snapshot were both given back
  base::MutexLock l(s.files->mu);
  EXPECT_EQ(s.files->prepares, 1);
  EXPECT_TRUE(s.files->last_settings.sync_files);
  EXPECT_TRUE(s.files->last_settings.backend_takes_files);
}

TEST(DirectorySnapshot, PreparationFailuresByRequest) {
  struct Case {
    const char* name;
    bool explicit_send;
    bool devices_and_lan;
    Error err;
    std::string phase, disp, code;
  };
  const Error too_large = NewErr(kLimitExceeded, "files exceed the cross-network file limit");
  const std::vector<Case> cases = {
      // An explicit commit fails with the preparation's error.
      {"explicit", true, false, NewErr(kUnavailable, "selection source is unavailable"), "failed", "", "unavailable"},
      // An automatic copy is committed; too large to cross networks, it is filtered.
      {"automatic too large", false, false, too_large, "committed", "policy_filtered", ""},
      // An explicit send to chosen devices goes over LAN Direct, which no
      // backend of this build offers.
      {"explicit to devices", true, true, too_large, "committed", "failed", "unsupported"},
  };
  for (const auto& c : cases) {
    // Each case builds its own rig, so the request id r1 can be used again and the counters start
    // from zero.
    auto b = std::make_shared<TestBackend>("b.one");
    FilesSetup s({b});
    ChangeSync(s.rig, [&](SyncSettings& y) {
      y.files = y.directories.automatic = true;
      y.lan_direct.enabled = c.devices_and_lan;
    });
    {
      base::MutexLock l(s.files->mu);
      s.files->prepare_fails = c.err;
    }
    const std::string lease = Selection(s.rig);
    SubmitRequest req;
    req.request_id = "r1";
    req.lease_id = lease;
    req.origin = c.explicit_send ? "explicit" : "clipboard";
    if (c.devices_and_lan) req.device_ids = std::vector<std::string>{"peer1"};
    auto r = s.rig.road->CommitSubmission(*s.rig.e, Bg(), false, req);
    // The stored submission is read, because r holds an error in the explicit case; the phase can
    // then be compared the same way for all cases.
    auto got = s.rig.e->GetSubmission(Bg(), "r1");
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->phase, c.phase) << c.name;
    if (c.phase == "failed") {
      EXPECT_EQ(got->error->code(), c.code) << c.name;
      EXPECT_EQ(s.rig.history->items.load(), 0) << c.name;
    } else {
      EXPECT_EQ(got->sync_disposition, c.disp) << c.name;
      if (!c.code.empty()) {
        ASSERT_TRUE(got->sync_error.has_value()) << c.name;
        EXPECT_EQ(got->sync_error->code(), c.code) << c.name;
      }
    }
    // In none of the cases may the bare reference reach the backend.
    EXPECT_EQ(b->submits.load(), 0) << c.name;
    s.rig.content->Release(lease);
    EXPECT_EQ(s.rig.content->Live(), 0u) << c.name << ": the selection's reference was given back";
  }
}

ReceiveRequest FileRequest(const std::string& transfer, int64_t size) {
  ReceiveRequest r;
  r.backend = "b.one";
  r.source = r.origin = "peer1";
  r.transfer = transfer;
  r.view = "v";
  r.total = size;
  // The one part carries the whole size, so it adds up to total.
  r.parts = {ReceivePart{true, size, ""}};
  return r;
}

TEST(ReceivedFiles, CacheIsReservedBeforeStagingAndSettledOnEveryWayOut) {
  struct Case {
    const char* name;
    bool refuse, keep_fails, transport_fails;
    ReceiveResult admit, done;
    int kept;
  };
  // admit is the answer before any bytes are staged, and done the answer at the end. For "cache
  // full" both are the refusal, as there is no admission to finish.
  const std::vector<Case> cases = {
      {"kept", false, false, false, ReceiveResult::kAdmitted, ReceiveResult::kCommitted, 1},
      {"cache full", true, false, false, ReceiveResult::kRefused, ReceiveResult::kRefused, 0},
      {"cannot keep", false, true, false, ReceiveResult::kAdmitted, ReceiveResult::kRefused, 0},
      {"transfer failed", false, false, true, ReceiveResult::kAdmitted, ReceiveResult::kRefused, 0},
  };
  for (const auto& c : cases) {
    FilesSetup s;
    ChangeSync(s.rig, [](SyncSettings& y) { y.files = true; });
    {
      base::MutexLock l(s.files->mu);
      s.files->refuse_cache = c.refuse;
      s.files->keep_fails = c.keep_fails;
    }
    auto a = s.rig.road->AdmitReceive(*s.rig.e, FileRequest("t1", 4));
    ASSERT_EQ(a.result, c.admit) << c.name;
    if (a.admission) {
      {
        base::MutexLock l(s.files->mu);
        EXPECT_EQ(s.files->reserved, 4) << c.name << ": reserved before staging";
      }
      const std::string dir = a.admission->Inbox() + "/t1";
      std::filesystem::create_directories(dir);
      // 4 bytes, as announced in the request; the stream closes before Done is given the file.
      std::ofstream(dir + "/a.txt") << "abcd";
      clip::Snapshot snap;
      snap.files.push_back(clip::File{"a.txt", dir + "/a.txt", 4, false});
      EXPECT_EQ(c.transport_fails ? a.admission->Fail(NewErr(kUnavailable, "gone")) : a.admission->Done(snap, dir, true),
                c.done)
          << c.name;
    } else {
      EXPECT_EQ(s.rig.Diags("receive").back().code, kResourceExhausted) << c.name;
      base::MutexLock l(s.rig.store->mu);
      // Shows the order: the cache is asked before storage is reserved.
      EXPECT_EQ(s.rig.store->reserve_calls, 0) << c.name << ": no storage reserved for a refused transfer";
    }
    base::MutexLock l(s.files->mu);
    // Kept: KeepReceivedFiles takes off the 4. Cannot keep and transfer failed: the 4 are
    // cancelled. Cache full: nothing was added.
    EXPECT_EQ(s.files->reserved, 0) << c.name;
    EXPECT_EQ(s.files->kept, c.kept) << c.name;
    // Refused or failed, the transfer is not left claimed.
    if (c.done != ReceiveResult::kCommitted) {
      EXPECT_TRUE(s.rig.e->GetState(Bg())->received.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kivo::engine::road::testing
