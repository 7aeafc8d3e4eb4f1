// A LAN direct transfer that arrived in the host's destination, committed
// through the engine's real slots: the host keeps each root, the item lands
// in history once as the sending device's with its de-duplication row, and
// a commit the host cannot keep, or one no longer authorised, leaves none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/peer/lan_coordinator.h"
#include "engine/peer/peer_backends.h"
#include "engine/peer/peer_testutil_test.h"
#include "engine/road/road.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::components {
namespace {

using peer::testing::Bg;
namespace fs = std::filesystem;

// A kept root as the host lends it back: a file with its size, or a
// directory reference of size 0.
class Kept final : public content::PersistentFileSource {
 public:
  Kept(std::string path, bool directory) : path_(std::move(path)), directory_(directory) {}
  Result<content::OpenedFile> Open(const runtime::Context&) override {
    // The path is looked up afresh on each Open, so a root that was adopted and then removed
    // surfaces here as kSourceChanged instead of at adoption.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return Fail(NewErr(kSourceChanged, "the kept file is gone"));
    content::OpenedFile f;
    // The second field is the modification time as text. A directory reports 0 whatever stat gives
    // for it, while notes.txt reports its 12 bytes.
    f.Meta = content::FileMeta{directory_ ? 0 : static_cast<int64_t>(st.st_size), std::to_string(st.st_mtime)};
    return f;
  }
  std::string PersistentRef() const override { return path_; }

 private:
  std::string path_;
  bool directory_;
};

class LANCommitEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    Options o;
    o.data_dir = dir_.path() + "/data";
    o.audit = AuditOptions{};
    o.settings = DefaultSettings();
    o.settings.sync.enabled = true;
    o.settings.sync.files = true;
    o.host_capabilities.observe = "available";
    o.host_capabilities.apply = "available";
    NewSeams seams;
    RealSlotOptions so;
    so.data_dir = o.data_dir;
    FillRealSlots(seams, clock_, so);
    // Both slots are borrowed as raw pointers here because seams is moved into the engine below;
    // afterwards the test could no longer reach them through it.
    road_ = dynamic_cast<road::Road*>(seams.slots.road.get());
    auto* peers = dynamic_cast<peer::PeerBackends*>(seams.slots.peers.get());
    ASSERT_NE(road_, nullptr);
    ASSERT_NE(peers, nullptr);
    seams.clock = &clock_;
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    ASSERT_TRUE(e_->Start(Bg()));
    receives_ = peers->Receives();
    ASSERT_NE(receives_, nullptr);
    dest_ = fs::path(dir_.path()) / "Downloads";
    fs::create_directories(dest_ / "photos" / "2026");
    // The text is exactly 12 bytes long, the size the history part is checked for. The temporary
    // stream closes at the end of the statement, so the bytes are on disk before any commit looks
    // at them.
    std::ofstream(dest_ / "notes.txt") << "twelve bytes";
    std::ofstream(dest_ / "photos" / "2026" / "a.jpg") << "jpeg";
  }
  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp early, and e_ is still null then.
    if (e_) (void)e_->Close(Bg());
  }

  // Builds a fresh commit of the same two roots, the file first and the directory second; the
  // tests rely on that order in adopted_ and in the item's parts. The callbacks capture the
  // fixture, so they read adopts_ and not_ready_ when they are called, not when the commit is
  // built.
  peer::LANCommit Commit(const std::string& transfer) {
    peer::LANCommit c;
    c.peer = "dev-a";
    c.backend = "builtin.nettrell";
    c.transfer = transfer;
    c.roots = {{(dest_ / "notes.txt").string(), "notes.txt", false}, {(dest_ / "photos").string(), "photos", true}};
    c.adopt = [this](std::string_view path, bool directory)
        -> Result<std::shared_ptr<content::PersistentFileSource>> {
      // The path is noted before the refusal below, so adopted_ lists what was asked for, not what
      // was kept.
      adopted_.emplace_back(path);
      if (!adopts_) return Fail(NewErr(kUnavailable, "the host keeps nothing"));
      return std::shared_ptr<content::PersistentFileSource>(std::make_shared<Kept>(std::string(path), directory));
    };
    // An empty string means the receive may go ahead; any other text is the reason it may not.
    c.ready = [this] { return not_ready_; };
    return c;
  }
  std::vector<HistoryItem> items() {
    auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
    // A failed listing fails the test here, so the empty vector returned for it cannot pass as an
    // empty history.
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->items : std::vector<HistoryItem>{};
  }

  fsutil::testing::TestDir dir_;
  // The engine is given this clock's address, so the clock is declared before e_ and is destroyed
  // after it.
  runtime::FakeClock clock_;
  road::Road* road_ = nullptr;
  std::unique_ptr<Engine> e_;
  std::shared_ptr<peer::ReceiveRoad> receives_;
  fs::path dest_;
  std::vector<std::string> adopted_;
  bool adopts_ = true;
  std::string not_ready_;
};

constexpr char kTransfer[] = "0123456789abcdef0123456789abcdef";

TEST_F(LANCommitEngineTest, ReceivedTreeReachesHistoryOnceAsTheSendersItem) {
  // Asked before the commit, so that the later true answer can only come from the commit itself.
  auto before = receives_->LANCommittedBefore("dev-a", kTransfer);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(*before);

  auto st = receives_->CommitLAN(Bg(), Commit(kTransfer));
  ASSERT_TRUE(st) << st.error().Text();
  // Adoption is asked for once per root and in order; the files below photos are not adopted one
  // by one.
  EXPECT_EQ(adopted_, (std::vector<std::string>{(dest_ / "notes.txt").string(), (dest_ / "photos").string()}));
  auto list = items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].origin.kind, "remote_device");
  EXPECT_EQ(list[0].origin.device_id, "dev-a");
  ASSERT_EQ(list[0].parts.size(), 2u);
  EXPECT_EQ(list[0].parts[0].kind, "file");
  EXPECT_EQ(list[0].parts[0].size, 12);
  EXPECT_EQ(list[0].parts[1].mime, std::string(peer::kMimeLANDirectoryReference));
  // The directory is one reference part of size 0, although the a.jpg under it holds four bytes.
  EXPECT_EQ(list[0].parts[1].size, 0);
  // The files stay where the host keeps them.
  EXPECT_TRUE(fs::exists(dest_ / "photos" / "2026" / "a.jpg"));

  // The same transfer is known as committed, from the same sender only,
  // and a second commit of it writes no second item.
  auto after = receives_->LANCommittedBefore("dev-a", kTransfer);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(*after);
  auto other = receives_->LANCommittedBefore("dev-b", kTransfer);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // A repeat is answered with an error, not with a quiet success.
  EXPECT_FALSE(receives_->CommitLAN(Bg(), Commit(kTransfer)));
  EXPECT_EQ(items().size(), 1u);

  // Another transfer is another item.
  ASSERT_TRUE(receives_->CommitLAN(Bg(), Commit("fedcba9876543210fedcba9876543210")));
  // The roots are the same files as before, so it is the transfer id, not the content, that makes
  // this a new item.
  EXPECT_EQ(items().size(), 2u);
}

TEST_F(LANCommitEngineTest, CommitsThatCannotBeKeptLeaveNoItem) {
  struct Case {
    std::string name;
    // The setups reach the fixture through a reference to the base class, which works because its
    // members are public; protected ones would be refused here.
    std::function<void(LANCommitEngineTest&)> setup;
    std::string code, message;
  };
  // The last case deletes notes.txt and nothing puts it back, so a case added after it would start
  // without that file.
  const std::vector<Case> cases = {
      {"host keeps nothing", [](auto& t) { t.adopts_ = false; }, std::string(kUnavailable),
       "LAN Direct receive could not retain the completed file"},
      {"no longer authorised", [](auto& t) { t.not_ready_ = "sync_disabled"; }, std::string(kPermissionDenied),
       "LAN Direct receive is no longer authorized"},
      {"kept file vanished", [](auto& t) { fs::remove(t.dest_ / "notes.txt"); }, std::string(kSourceChanged), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the flags of the case before, since all cases share one fixture and one engine.
    adopts_ = true, not_ready_.clear();
    c.setup(*this);
    auto st = receives_->CommitLAN(Bg(), Commit(kTransfer));
    ASSERT_FALSE(st);
    const Error err = AsError(st.error());
    EXPECT_EQ(err.code(), c.code) << err.Text();
    // An empty message means that only the code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message);
    }
    EXPECT_TRUE(items().empty());
    auto seen = receives_->LANCommittedBefore("dev-a", kTransfer);
    ASSERT_TRUE(seen);
    // No de-duplication row may remain either. The cases reuse one transfer id, so a row left by
    // one would make the next fail as a repeat and not for its own reason.
    EXPECT_FALSE(*seen);
  }
}

}  // namespace
}  // namespace kivo::engine::components
