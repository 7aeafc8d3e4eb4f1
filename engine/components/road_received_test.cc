// A clip received from a trusted device through the real slots: its history
// item names the sending device, and its de-duplication record is written
// with the item, so that the same transfer offered again is known as
// already committed instead of landing in history twice. A received
// directory tree is kept by the host's storage and its item keeps the
// host's references of the tree's roots.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/content/directory_view.h"
#include "engine/engine.h"
#include "engine/road/road.h"
#include "internal/audit/audit_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/directory/manifest.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

// Two trusted devices, each bound to the backend "b.one" with sync on.
class TwoPeers final : public DeviceSlot {
 public:
  TwoPeers() {
    for (const char* id : {"peer-a", "peer-b"}) {
      Device d;
      d.id = id;
      d.name = id;
      d.trust = "trusted";
      DeviceBinding b;
      b.id = std::string("bind-") + id;
      b.instance_id = "b.one";
      b.sync = true;
      b.revision = 1;
      b.state = "authorized";
      b.policy = {"bidirectional", "bidirectional", "bidirectional"};
      d.bindings = std::vector<DeviceBinding>{b};
      devices_.push_back(d);
    }
  }
  Result<std::vector<Device>> ListLocked() override { return devices_; }
  Result<Device> Get(std::string_view id) override {
    for (const auto& d : devices_)
      if (d.id == id) return d;
    return Fail(NewErr(kNotFound, "device not found"));
  }
  void AnnounceChanged(const std::vector<std::string>&) override {}
  PairingCode PairingCodeLocked(int64_t) override { return {}; }
  void StopPairingTimerLocked() override {}
  Result<bool> AllowedPeerOn(std::string_view instance, std::string_view device) override {
    auto b = InstanceBinding(device, instance);
    return b && *b && (*b)->state == "authorized" && (*b)->sync;
  }
  Result<std::optional<DeviceBinding>> InstanceBinding(std::string_view device, std::string_view instance) override {
    for (const auto& d : devices_)
      if (d.id == device)
        for (const auto& b : *d.bindings)
          if (b.instance_id == instance) return std::optional<DeviceBinding>(b);
    return std::optional<DeviceBinding>();
  }

 private:
  std::vector<Device> devices_;
};

road::ReceiveRequest TextRequest(const std::string& source, const std::string& transfer, int64_t size) {
  road::ReceiveRequest r;
  r.backend = "b.one";
  r.source = source;
  r.origin = source;
  r.transfer = transfer;
  r.view = "v-" + transfer;
  r.total = size;
  r.parts = {road::ReceivePart{false, size, "text/plain"}};
  r.send_seq = 1;
  return r;
}

clip::Snapshot TextSnap(const std::string& text) {
  clip::Snapshot s;
  clip::Part p;
  p.format = "text/plain";
  p.data.assign(text.begin(), text.end());
  s.parts.push_back(p);
  return s;
}

// Bytes the host keeps, readable again by reference.
class KeptFile final : public content::PersistentFileSource {
 public:
  KeptFile(std::string ref, std::string bytes) : ref_(std::move(ref)), bytes_(std::move(bytes)) {}
  std::string PersistentRef() const override { return ref_; }
  Result<content::OpenedFile> Open(const runtime::Context&) override {
    class Stream final : public wire::ReadCloser {
     public:
      explicit Stream(std::string b) : b_(std::move(b)), r_(std::string_view(b_)) {}
      Result<size_t> Read(std::span<uint8_t> p) override { return r_.Read(p); }
      Status Close() override { return Ok(); }

     private:
      std::string b_;
      wire::MemoryReader r_;
    };
    content::OpenedFile f;
    f.Stream = std::make_unique<Stream>(bytes_);
    f.Meta = {static_cast<int64_t>(bytes_.size()), "v1"};
    return f;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string ref_, bytes_;
};

std::string ReadAll(wire::Reader& r) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

class RoadReceivedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  // The engine over every real slot; `so` may carry the host's storage of
  // received files and trees (none: the file cache keeps them). A `budget`
  // (0: the defaults) is the whole storage budget, with the history's
  // automatic clean-up on.
  void Open(RealSlotOptions so = {}, int64_t budget = 0) {
    Options o;
    o.data_dir = DataDir();
    o.audit = audit_.value_or(AuditOptions{.disabled = true});
    if (budget > 0) {
      o.settings = DefaultSettings();
      o.settings.limits.max_total_bytes = budget;
      o.resources.max_stored_bytes = budget;
    }
    o.host_capabilities.observe = "available";
    o.host_capabilities.apply = "available";
    o.diagnostics = [this](const runtime::Context&, const DiagnosticRecord& r) {
      if (r.stage != "receive") return;
      std::lock_guard<std::mutex> l(diag_mu_);
      receive_outcomes_.push_back(r.result + "/" + r.code);
    };
    NewSeams seams;
    seams.slots.devices = std::make_unique<TwoPeers>();
    so.data_dir = o.data_dir;
    FillRealSlots(seams, clock_, so);
    road_ = dynamic_cast<road::Road*>(seams.slots.road.get());
    ASSERT_NE(road_, nullptr);
    seams.clock = &clock_;
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    ASSERT_TRUE(e_->Start(Bg()));
  }

  std::string DataDir() const { return dir_.path() + "/" + data_name_; }

  road::ReceiveResult Deliver(const std::string& source, const std::string& transfer, const std::string& text) {
    auto a = road_->AdmitReceive(*e_, TextRequest(source, transfer, static_cast<int64_t>(text.size())));
    if (a.result != road::ReceiveResult::kAdmitted) return a.result;
    return a.admission->Done(TextSnap(text), "", true);
  }

  std::vector<HistoryItem> Items() {
    auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->items : std::vector<HistoryItem>{};
  }

  // The receive diagnostics so far, as "result/code".
  std::vector<std::string> ReceiveOutcomes() {
    std::lock_guard<std::mutex> l(diag_mu_);
    return receive_outcomes_;
  }

  TestDir dir_;
  // The data directory's name inside dir_.
  std::string data_name_ = "data";
  // The trail's settings for Open; none: no trail.
  std::optional<AuditOptions> audit_;
  runtime::FakeClock clock_;
  std::mutex diag_mu_;
  std::vector<std::string> receive_outcomes_;
  road::Road* road_ = nullptr;
  std::unique_ptr<Engine> e_;
};

TEST_F(RoadReceivedTest, ItemNamesItsSenderAndARepeatIsKnownAsCommitted) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(Deliver("peer-a", "t1", "from a"), road::ReceiveResult::kCommitted);
  ASSERT_EQ(Deliver("peer-b", "t1", "from b"), road::ReceiveResult::kCommitted);
  auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  std::map<std::string, std::string> by_device;
  for (const auto& it : items) {
    EXPECT_EQ(it.origin.kind, "remote_device");
    by_device[it.origin.device_id] = it.id;
  }
  EXPECT_EQ(by_device.size(), 2u);
  EXPECT_TRUE(by_device.count("peer-a") && by_device.count("peer-b"));

  // The same transfer from the same sender, after its entry is gone: the
  // stored record answers, and history keeps one item for it.
  EXPECT_EQ(road_->AdmitReceive(*e_, TextRequest("peer-a", "t1", 6)).result, road::ReceiveResult::kAlreadyCommitted);
  EXPECT_EQ(Items().size(), 2u);
  // A device filter finds only the sender's item.
  ListHistoryRequest only_a;
  only_a.filter.device_id = "peer-a";
  auto page = e_->ListHistory(Bg(), only_a);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, by_device["peer-a"]);
}

// The receiving service is killed, or the machine loses power, right after
// a received clip is committed, before its trace is written: the sender was
// told the clip arrived, so after the restart the trail shows that receive
// (its sender, item and commit), marked incomplete by the restart. After a
// power loss the disk holds the trail's count file as the open left it,
// from another boot.
TEST_F(RoadReceivedTest, AReceiveCommittedJustBeforeAKillKeepsItsTrace) {
  struct Run {
    bool power_lost;
    pid_t pid = -1;
    int fd = -1;
  };
  Run runs[] = {{false}, {true}};
  // A failed check leaves no child running.
  struct Reap {
    Run* runs;
    ~Reap() {
      for (Run* r = runs; r != runs + 2; ++r) {
        if (r->pid <= 0) continue;
        ::kill(r->pid, SIGKILL);
        (void)::waitpid(r->pid, nullptr, 0);
      }
    }
  } reap{runs};
  // Both receiving children start before this process opens any engine of
  // its own, so each is forked from a process without the engine's threads.
  for (Run& run : runs) {
    data_name_ = run.power_lost ? "data-power" : "data-kill";
    const std::string image_path = dir_.path() + "/" + data_name_ + ".image";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    run.pid = ::fork();
    ASSERT_GE(run.pid, 0);
    if (run.pid == 0) {
      ::close(fds[0]);
      // From the receive on, the trail's writer never writes again.
      static std::atomic<bool> hold{false};
      audit_ = AuditOptions{};
      audit_->before_write = [](const runtime::Context&) -> Status {
        while (hold.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
        return Ok();
      };
      Open();
      if (HasFatalFailure() || !e_) _exit(2);
      if (!e_->audit().Flush(Bg())) _exit(7);
      {
        // What the disk holds if nothing after the start's records reached
        // it.
        const std::string image = audit::testing::UnwrittenImage(DataDir());
        std::ofstream out(image_path, std::ios::binary);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
        if (image.empty() || !out.good()) _exit(6);
      }
      hold.store(true);
      if (Deliver("peer-a", "t1", "kept after a kill") != road::ReceiveResult::kCommitted) _exit(3);
      const auto items = Items();
      if (items.size() != 1) _exit(4);
      const std::string line = items[0].id + "\n";
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    run.fd = fds[0];
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.power_lost ? "the machine lost power" : "the service was killed");
    data_name_ = run.power_lost ? "data-power" : "data-kill";
    std::string id;
    char c = 0;
    while (::read(run.fd, &c, 1) == 1 && c != '\n') id.push_back(c);
    ::close(run.fd);
    ::kill(run.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    run.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the receiving child ended on its own with " << WEXITSTATUS(status);
    ASSERT_FALSE(id.empty());
    if (run.power_lost) {
      std::ifstream in(dir_.path() + "/" + data_name_ + ".image", std::ios::binary);
      std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_NO_FATAL_FAILURE(audit::testing::PlaceUnwrittenFromAnotherBoot(DataDir(), image));
    }

    audit_ = AuditOptions{};
    ASSERT_NO_FATAL_FAILURE(Open());
    auto list = e_->ListAuditTraces(Bg(), audit::ListQuery{.HistoryID = id});
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->Traces.size(), 1u);
    const audit::TraceSummary& t = list->Traces[0];
    EXPECT_EQ(t.EntryType, "receive");
    EXPECT_EQ(t.Origin, "remote");
    EXPECT_EQ(t.Impact, "received");
    EXPECT_EQ(t.ContentType, "text");
    EXPECT_EQ(t.SizeBytes, 17);
    EXPECT_TRUE(t.Incomplete);
    EXPECT_EQ(t.IncompleteReason, "service_restart");
    EXPECT_EQ(t.Stages.Commit, "ok");
    auto detail = e_->GetAuditTrace(Bg(), t.TraceID);
    ASSERT_TRUE(detail && *detail) << (detail ? "no trace" : detail.error().Text());
    std::vector<std::string> steps;
    for (const auto& s : (*detail)->Steps) steps.push_back(s.Type + " by " + s.ActorID);
    EXPECT_EQ(steps, (std::vector<std::string>{"receive.admitted by peer-a", "commit.stored by "}));
    // The loss itself stays on the trail as its gap.
    bool gap = false;
    for (const auto& g : list->Availability.Gaps) gap = gap || g.Reason == "service_restart";
    EXPECT_TRUE(gap);

    // Started again after a clean stop, nothing is added twice.
    ASSERT_TRUE(e_->Close(Bg()));
    e_.reset();
    ASSERT_NO_FATAL_FAILURE(Open());
    auto again = e_->ListAuditTraces(Bg(), audit::ListQuery{.HistoryID = id});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->Traces.size(), 1u);
    ASSERT_TRUE(e_->Close(Bg()));
    e_.reset();
  }
}

// A directory tree received from a paired device goes through the host's
// directory storage, and the history item committed through the content
// slot keeps the host's references of the tree's roots.
TEST_F(RoadReceivedTest, ReceivedTreeIsStoredByTheHostAndItsItemKeepsTheRoots) {
  std::vector<std::shared_ptr<KeptFile>> kept;
  directory::Manifest handed;
  RealSlotOptions so;
  so.store_received_file = [](const runtime::Context&,
                              content::ReceivedFile&) -> Result<std::shared_ptr<content::PersistentFileSource>> {
    return Fail(NewErr(kInternal, "a tree is stored whole, not file by file"));
  };
  so.store_received_directory = [&](const runtime::Context&,
                                    const content::ReceivedDirectory& rd) -> Result<content::StoredDirectory> {
    handed = rd.Manifest;
    content::StoredDirectory out;
    for (int64_t i = 0; i < 2; ++i) {
      auto f = rd.OpenFile(i);
      if (!f) return Fail(f.error());
      kept.push_back(std::make_shared<KeptFile>("host:/kept/docs/" + std::to_string(i), ReadAll(**f)));
      (void)(*f)->Close();
      out.Files.push_back(kept.back());
    }
    out.Roots = {"host:/kept/docs"};
    return out;
  };
  ASSERT_NO_FATAL_FAILURE(Open(std::move(so)));
  auto st = e_->GetState(Bg());
  ASSERT_TRUE(st);
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  up.value.sync.enabled = true;
  up.value.sync.files = true;
  ASSERT_TRUE(e_->UpdateSettings(Bg(), up));

  directory::Manifest m;
  m.Roots = {{"docs", true}};
  m.Entries = {{0, "", true, 0, 0, ""},
               {0, "a.txt", false, 0, 5, cryptoutil::Sha256Hex("alpha")},
               {0, "sub", true, 0, 0, ""},
               {0, "sub/b.txt", false, 1, 6, cryptoutil::Sha256Hex("bravo!")}};
  const std::string manifest = directory::Encode(m);
  road::ReceiveRequest req = TextRequest("peer-a", "tree-1", static_cast<int64_t>(manifest.size()) + 11);
  req.parts = {road::ReceivePart{false, static_cast<int64_t>(manifest.size()), std::string(directory::kManifestType)},
               road::ReceivePart{true, 5, ""}, road::ReceivePart{true, 6, ""}};
  auto a = road_->AdmitReceive(*e_, req);
  ASSERT_EQ(a.result, road::ReceiveResult::kAdmitted);
  const std::string staged = a.admission->Inbox() + "/tree-1";
  std::filesystem::create_directories(staged);
  std::ofstream(staged + "/a.txt") << "alpha";
  std::ofstream(staged + "/b.txt") << "bravo!";
  clip::Snapshot snap;
  clip::Part mp;
  mp.format = std::string(directory::kManifestType);
  mp.data.assign(manifest.begin(), manifest.end());
  snap.parts.push_back(mp);
  snap.files.push_back(clip::File{"a.txt", staged + "/a.txt", 5, false});
  snap.files.push_back(clip::File{"b.txt", staged + "/b.txt", 6, false});
  ASSERT_EQ(a.admission->Done(snap, staged, true), road::ReceiveResult::kCommitted);

  // The host got the tree with its files' bytes.
  EXPECT_EQ(handed, m);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->bytes(), "alpha");
  EXPECT_EQ(kept[1]->bytes(), "bravo!");
  // The item is the sender's directory, and keeps the host's roots.
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].origin, (HistoryOrigin{"remote_device", "peer-a", ""}));
  auto h = e_->RetainHistoryContent(Bg(), items[0].id);
  ASSERT_TRUE(h) << h.error().Text();
  auto roots = e_->DirectoryReferences(Bg(), h->lease_id);
  ASSERT_TRUE(roots) << roots.error().Text();
  EXPECT_EQ(*roots, std::vector<std::string>{"host:/kept/docs"});
}

// A received file kept by the host's storage leaves no copy in the staging
// folder (it used to stay there, twice on disk, until the next start), and
// the staging folder itself goes with the received entry.
TEST_F(RoadReceivedTest, AReceivedFileLeavesNoStagedCopyOnceTheHostKeepsIt) {
  std::vector<std::shared_ptr<KeptFile>> kept;
  RealSlotOptions so;
  so.store_received_file = [&](const runtime::Context&, content::ReceivedFile& rf)
      -> Result<std::shared_ptr<content::PersistentFileSource>> {
    kept.push_back(std::make_shared<KeptFile>("host:/kept/" + rf.Name, ReadAll(*rf.Reader)));
    return std::shared_ptr<content::PersistentFileSource>(kept.back());
  };
  ASSERT_NO_FATAL_FAILURE(Open(std::move(so)));
  auto st = e_->GetState(Bg());
  ASSERT_TRUE(st);
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  up.value.sync.enabled = true;
  up.value.sync.files = true;
  ASSERT_TRUE(e_->UpdateSettings(Bg(), up));

  road::ReceiveRequest req = TextRequest("peer-a", "file-1", 5);
  req.parts = {road::ReceivePart{true, 5, ""}};
  auto a = road_->AdmitReceive(*e_, req);
  ASSERT_EQ(a.result, road::ReceiveResult::kAdmitted);
  const std::string staging = a.admission->Inbox() + "/clip-1";
  const std::string staged = staging + "/f-1/a.txt";
  std::filesystem::create_directories(staging + "/f-1");
  std::ofstream(staged) << "alpha";
  clip::Snapshot snap;
  snap.files.push_back(clip::File{"a.txt", staged, 5, false});
  ASSERT_EQ(a.admission->Done(snap, staging, true), road::ReceiveResult::kCommitted);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->bytes(), "alpha");
  EXPECT_FALSE(std::filesystem::exists(staged)) << "the host keeps the file; its staged copy must go";

  // The received entry holds the content; when it goes, so does the
  // staging folder.
  st = e_->GetState(Bg());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->received.size(), 1u);
  ASSERT_TRUE(e_->DismissReceived(Bg(), st->received[0].receipt_id));
  EXPECT_FALSE(std::filesystem::exists(staging));
}

// A received file the host cannot place fails the delivery with the host's
// reason (the receive's operation shows it), and its staged bytes go at
// once instead of staying until the next start.
TEST_F(RoadReceivedTest, AFileTheHostCannotPlaceFailsWithItsReasonAndLeavesNothingStaged) {
  RealSlotOptions so;
  so.store_received_file = [](const runtime::Context&,
                              content::ReceivedFile&) -> Result<std::shared_ptr<content::PersistentFileSource>> {
    return Fail(NewErr(kUnavailable, "system download directory is unavailable"));
  };
  ASSERT_NO_FATAL_FAILURE(Open(std::move(so)));
  auto st = e_->GetState(Bg());
  ASSERT_TRUE(st);
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  up.value.sync.enabled = true;
  up.value.sync.files = true;
  ASSERT_TRUE(e_->UpdateSettings(Bg(), up));

  road::ReceiveRequest req = TextRequest("peer-a", "file-2", 5);
  req.parts = {road::ReceivePart{true, 5, ""}};
  auto a = road_->AdmitReceive(*e_, req);
  ASSERT_EQ(a.result, road::ReceiveResult::kAdmitted);
  const std::string staging = a.admission->Inbox() + "/clip-2";
  std::filesystem::create_directories(staging + "/f-1");
  std::ofstream(staging + "/f-1/a.txt") << "alpha";
  clip::Snapshot snap;
  snap.files.push_back(clip::File{"a.txt", staging + "/f-1/a.txt", 5, false});
  EXPECT_EQ(a.admission->Complete(snap, staging), "failed");
  auto why = a.admission->Failure();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->Text(), "unavailable: system download directory is unavailable");
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_TRUE(Items().empty());
}

// A history that fills the budget still takes a clip from another device:
// older received entries give way first, then the delivery's commit evicts
// the oldest history item.
TEST_F(RoadReceivedTest, FullHistoryTakesAReceivedClipAndItsCommitEvictsTheOldest) {
  ASSERT_NO_FATAL_FAILURE(Open({}, 1'000'000));
  auto receipts = [&] {
    std::vector<std::string> ids;
    auto st = e_->GetState(Bg());
    EXPECT_TRUE(st) << st.error().Text();
    if (st) {
      for (const auto& r : st->received) ids.push_back(r.receipt_id);
    }
    return ids;
  };
  ASSERT_EQ(Deliver("peer-a", "t1", std::string(450'000, 'a')), road::ReceiveResult::kCommitted);
  const auto first = receipts();
  ASSERT_EQ(first.size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  // The waiting entry of the first clip makes room for the second; the
  // history keeps both.
  ASSERT_EQ(Deliver("peer-a", "t2", std::string(450'000, 'b')), road::ReceiveResult::kCommitted);
  auto before = Items();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_NE(receipts()[0], first[0]);

  // 900,000 bytes of history and no entry left to give way: the oldest
  // item goes for the new clip.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(Deliver("peer-b", "t3", std::string(300'000, 'c')), road::ReceiveResult::kCommitted);
  auto after = Items();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].origin.device_id, "peer-b");
  EXPECT_EQ(after[1].id, before[0].id) << "the oldest went, the newer stayed";
}

// A hedged clip arriving over the peer session and through the relay is
// claimed by both routes and committed once; a late copy finds it
// committed.
TEST_F(RoadReceivedTest, AHedgedClipFromBothRoutesIsCommittedOnce) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto hedged = [](uint32_t route) {
    road::ReceiveRequest r = TextRequest("peer-a", "t1", 5);
    r.hedge_view = std::string(64, 'a');
    r.route = route;
    return r;
  };
  auto direct = road_->AdmitReceive(*e_, hedged(1));
  ASSERT_EQ(direct.result, road::ReceiveResult::kAdmitted);
  auto relay = road_->AdmitReceive(*e_, hedged(2));
  ASSERT_EQ(relay.result, road::ReceiveResult::kAdmitted) << "each route claims once";
  EXPECT_EQ(road_->AdmitReceive(*e_, hedged(1)).result, road::ReceiveResult::kInFlight);
  EXPECT_EQ(direct.admission->Done(TextSnap("hello"), "", true), road::ReceiveResult::kCommitted);
  EXPECT_NE(relay.admission->Done(TextSnap("hello"), "", true), road::ReceiveResult::kCommitted);
  ASSERT_EQ(Items().size(), 1u);
  auto late = road_->AdmitReceive(*e_, hedged(2));
  if (late.result == road::ReceiveResult::kAdmitted) {
    EXPECT_NE(late.admission->Done(TextSnap("hello"), "", true), road::ReceiveResult::kCommitted);
  }
  EXPECT_EQ(Items().size(), 1u) << "a late copy is not committed again";
}

// Further copies of a hedged clip are duplicates, not failures: the same
// route's copy again, the other route's copy that claimed while the first
// was being received, and a late one after both claims are gone, which
// claims afresh and finds the commit mark.
TEST_F(RoadReceivedTest, FurtherCopiesOfAHedgedClipAreDuplicates) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto hedged = [](uint32_t route) {
    road::ReceiveRequest r = TextRequest("peer-a", "t1", 5);
    r.hedge_view = std::string(64, 'a');
    r.route = route;
    return r;
  };
  auto direct = road_->AdmitReceive(*e_, hedged(1));
  ASSERT_EQ(direct.result, road::ReceiveResult::kAdmitted);
  auto relay = road_->AdmitReceive(*e_, hedged(2));
  ASSERT_EQ(relay.result, road::ReceiveResult::kAdmitted);
  EXPECT_EQ(road_->AdmitReceive(*e_, hedged(1)).result, road::ReceiveResult::kInFlight);
  ASSERT_EQ(direct.admission->Done(TextSnap("hello"), "", true), road::ReceiveResult::kCommitted);
  EXPECT_EQ(relay.admission->Done(TextSnap("hello"), "", true), road::ReceiveResult::kAlreadyCommitted);
  auto late = road_->AdmitReceive(*e_, hedged(2));
  ASSERT_EQ(late.result, road::ReceiveResult::kAdmitted) << "a late copy claims afresh";
  EXPECT_EQ(late.admission->Done(TextSnap("hello"), "", true), road::ReceiveResult::kAlreadyCommitted);
  EXPECT_EQ(Items().size(), 1u);
  EXPECT_EQ(ReceiveOutcomes(), (std::vector<std::string>{"duplicate/", "succeeded/", "duplicate/", "duplicate/"}));
}

}  // namespace
}  // namespace kivo::engine::components
