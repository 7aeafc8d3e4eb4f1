/*
 * Runs Pull, CheckDestination and Sweep against a sender's handler called in memory and real
 * directories on disk. The fixture holds one payload and derives from it both the Source the
 * handler serves and the Destination the receiver announces, so the two agree until a test changes
 * one. Requests pass through MemClient, which lets a fault alter or drop the handler's answer.
 * Tests judge by the names left in the destination and state directories, the bytes that arrived
 * and the number of requests. Those directories outlive a single Pull, so a second one in the same
 * test can resume the first.
 */
#include "internal/landirect/pull.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "internal/fsutil/test_dir.h"
#include "internal/landirect/errors.h"
#include "internal/landirect/payload_handler.h"
#include "internal/landirect/resume_state.h"
#include "internal/landirect/staging.h"

namespace kivo::landirect {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::TestDir;
using runtime::Context;

constexpr char kToken[] = "the-token";
const std::string kID1 = "11111111111111111111111111111111";
const std::string kID2 = "22222222222222222222222222222222";

// Answers a request by running the handler in memory; `fault` may change
// the answer (or fail the request) to play a broken network or sender.
class MemClient : public HTTPClient {
 public:
  // Both ends of one exchange: the handler fills it through ResponseWriter, then the receiver
  // reads the same object through HttpResponse. No copy or socket lies between them, so whatever a
  // fault changes here is exactly what the receiver sees.
  struct Answer : ResponseWriter, HttpResponse {
    int code = 0;
    HeaderList hs, ts;
    std::string body;
    size_t pos = 0;
    void SetHeader(std::string n, std::string v) override { hs.emplace_back(std::move(n), std::move(v)); }
    void WriteHeader(int s) override {
      // The first status sticks; a later call changes nothing.
      if (code == 0) code = s;
    }
    bool Write(std::span<const uint8_t> d) override {
      // A body written without a status implies 200, as in HTTP servers generally.
      if (code == 0) code = 200;
      body.append(reinterpret_cast<const char*>(d.data()), d.size());
      return true;
    }
    void SetTrailer(std::string n, std::string v) override { ts.emplace_back(std::move(n), std::move(v)); }
    int status() const override { return code; }
    const HeaderList& headers() const override { return hs; }
    const HeaderList& trailers() const override { return ts; }
    Result<size_t> Read(std::span<uint8_t> out) override {
      // Once pos reaches the end of the body this gives 0, which marks the end of the answer.
      size_t n = std::min(out.size(), body.size() - pos);
      std::copy_n(body.data() + pos, n, out.data());
      pos += n;
      return n;
    }
  };
  using Fault = std::function<bool(const HttpRequest&, Answer&)>;  // false: the request fails

  explicit MemClient(Handler* h, Fault fault = nullptr) : h_(h), fault_(std::move(fault)) {}
  Result<std::unique_ptr<HttpResponse>> Do(const HttpRequest& req) override {
    // Counted before the fault is asked, so requests that fail are included in the totals.
    requests++;
    if (req.method == "HEAD") heads++;
    if (req.method == "GET" && req.path.find("/chunks/") != std::string::npos) chunk_gets++;
    auto a = std::make_unique<Answer>();
    h_->ServeHTTP(req, *a);
    // The handler has already run in full by now; a fault returning false loses the answer, not
    // the request.
    if (fault_ && !fault_(req, *a)) return Fail(kErrTransportInterrupted);
    return std::unique_ptr<HttpResponse>(std::move(a));
  }
  // Atomic because a pull's chunk fetches call Do from several tasks at once. A fault runs on
  // those tasks too, so any counter it keeps needs the same care.
  std::atomic<int> requests{0}, heads{0}, chunk_gets{0};

 private:
  Handler* h_;
  Fault fault_;
};

// Serves a payload file straight from the fixture's string without owning it, so the string must
// outlive the reader.
class MemFile : public ReadAtCloser {
 public:
  explicit MemFile(const std::string* d) : d_(d) {}
  Result<size_t> ReadAt(std::span<uint8_t> out, int64_t off) override {
    // Clamps to what is left: 4096 bytes asked at offset 4096 of a 5000-byte file give 904. An
    // offset at or past the end gives 0 instead of underflowing the subtraction.
    size_t o = static_cast<size_t>(off), n = o >= d_->size() ? 0 : std::min(out.size(), d_->size() - o);
    std::copy_n(d_->data() + o, n, out.data());
    return n;
  }

 private:
  const std::string* d_;
};

// Repeatable pseudo-random bytes: the same size and seed give the same string on each run. The
// arithmetic is unsigned, so it wraps by definition, and the top byte of each step is kept because
// the low bits of such a generator have short cycles.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return s;
}

// Sorted because directory iteration has no defined order. Names starting with a dot are listed
// too, so a leftover stage cannot escape the checks. A missing directory throws.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PullTest : public ::testing::Test {
 protected:
  // Ids are handed out in this order from 1: photos is 1, photos/2025 is 2, a.jpg 3, big.raw 4,
  // exact 5, empty 6 and report.pdf 7. SenderFaults names big.raw by its id, so inserting an entry
  // before it shifts that case to another file.
  void SetUp() override {
    dest_ = dir_ / "inbox";
    state_ = dir_ / "state/lan-resume";
    fs::create_directories(dest_);
    AddDir("photos");
    AddDir("photos/2025");
    Add("photos/a.jpg", Pattern(1000, 1));
    Add("photos/2025/big.raw", Pattern(9 * kChunkSize + 3, 2));  // 10 chunks
    Add("photos/2025/exact", Pattern(kChunkSize, 3));              // a batch of its own size
    Add("photos/empty", "");
    Add("report.pdf", Pattern(5000, 4));
  }
  void AddDir(std::string path) { entries_.push_back({next_++, std::move(path), 0, 0, 0, true}); }
  void Add(std::string path, std::string data) {
    // The fixed modification time matters: staged files are matched by path, size and time, so the
    // same file must carry the same time in each payload.
    entries_.push_back({next_, path, static_cast<int64_t>(data.size()), 1'700'000'000'000'000'000, 0644, false});
    data_[next_++] = std::move(data);
  }
  // The entries are copied here, so a later Add reaches only handlers made after it. The callbacks
  // read data_ and changed_ through the fixture when they are called, so the handler must not
  // outlive the fixture.
  std::shared_ptr<Handler> MakeHandler(const std::string& id) {
    Source s;
    s.entries = entries_;
    // This id is the entry's number and hides the transfer id of the outer function.
    s.open = [this](const Context&, uint32_t id) -> Result<std::unique_ptr<ReadAtCloser>> {
      return std::unique_ptr<ReadAtCloser>(std::make_unique<MemFile>(&data_.at(id)));
    };
    s.verify = [this](const Context&, uint32_t id) -> Status {
      if (changed_ == id) return Fail(Error::New("changed"));
      return Ok();
    };
    return std::move(*NewHandler(id, kToken, std::move(s)));
  }
  // Totals are computed from the entries so that they match the manifest. For the SetUp payload
  // that is 7 entries, 5 files and 41,949,043 bytes: ten 4 MiB chunks' worth plus 1000 + 3 + 5000.
  Destination Dest() {
    Destination d;
    d.peer_id = "peer-1";
    d.directory = dest_;
    d.state_dir = state_;
    for (const auto& e : entries_) {
      d.entry_count++;
      if (!e.directory) {
        d.file_count++;
        d.total_bytes += e.size;
      }
    }
    return d;
  }
  void ExpectArrived(const std::string& root_dir_name = "photos", const std::string& report = "report.pdf") {
    for (const auto& e : entries_) {
      if (e.directory) continue;
      std::string rel = e.path;
      // Dropping the 6 letters of "photos" keeps the slash: "photos/a.jpg" becomes "photos
      // (2)/a.jpg" when the root was published as "photos (2)".
      if (rel.starts_with("photos/")) rel = root_dir_name + rel.substr(6);
      if (rel == "report.pdf") rel = report;
      std::string got = fsutil::testing::ReadFile(dest_ + "/" + rel);
      // Compared as a bool so that a mismatch prints the path and not megabytes of content.
      EXPECT_TRUE(got == data_[e.id]) << rel;
    }
  }

  TestDir dir_;
  std::string dest_, state_;
  std::vector<Entry> entries_;
  // Map nodes stay where they are when others are added, so pointers held by open MemFiles survive
  // a later Add.
  std::map<uint32_t, std::string> data_;
  uint32_t next_ = 1;
  // Id of the entry whose verification fails; 0 matches none, since ids start at 1.
  uint32_t changed_ = 0;
};

TEST_F(PullTest, ArrivesByteIdenticalWithNothingLeftBehind) {
  auto h = MakeHandler(kID1);
  MemClient client(h.get());
  std::vector<int64_t> progress;
  auto roots = Pull(Context::Background(), &client, kID1, kToken, [&](int64_t v) { progress.push_back(v); }, Dest());
  ASSERT_TRUE(roots) << roots.error().Text();
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0].name, "photos");
  EXPECT_TRUE((*roots)[0].directory);
  EXPECT_EQ((*roots)[0].path, dest_ + "/photos");
  EXPECT_EQ((*roots)[1].path, dest_ + "/report.pdf");
  ExpectArrived();
  EXPECT_EQ(Names(dest_), (std::vector<std::string>{"photos", "report.pdf"}));  // no stage left
  EXPECT_TRUE(Names(state_).empty());                                           // no state left
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), Dest().total_bytes);
  // Progress may repeat a value but must not go backwards.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // 10 chunks of the large file; the four small files share one batch.
  EXPECT_EQ(client.chunk_gets, 10);
}

TEST_F(PullTest, CollisionsGetTheNextFreeName) {
  fs::create_directories(dest_ + "/photos");
  // With both "photos" and "photos (1)" taken, the search has to go past its first candidate.
  fs::create_directories(dest_ + "/photos (1)");
  fsutil::testing::WriteFile(dest_ + "/report.pdf", "mine");
  auto h = MakeHandler(kID1);
  MemClient client(h.get());
  auto roots = Pull(Context::Background(), &client, kID1, kToken, nullptr, Dest());
  ASSERT_TRUE(roots) << roots.error().Text();
  EXPECT_EQ((*roots)[0].path, dest_ + "/photos (2)");
  // The manifest's name is reported unchanged; only the path shows the renaming.
  EXPECT_EQ((*roots)[0].name, "photos");
  EXPECT_EQ((*roots)[1].path, dest_ + "/report (1).pdf");
  EXPECT_EQ(fsutil::testing::ReadFile(dest_ + "/report.pdf"), "mine");
  ExpectArrived("photos (2)", "report (1).pdf");
}

// An attempt that breaks off after some chunks leaves its stage; the next
// attempt, under a new transfer id, confirms the recorded chunks with one
// HEAD each and fetches only the rest.
TEST_F(PullTest, AnInterruptedPullResumesUnderANewTransfer) {
  auto h1 = MakeHandler(kID1);
  std::atomic<int> chunks{0};
  MemClient broken(h1.get(), [&](const HttpRequest& r, MemClient::Answer&) {
    // Requests other than chunks pass without touching the counter. Chunk requests 1 to 4 fill the
    // first wave, 5 and 6 succeed in the second, and each later one fails, including any repeat.
    return r.path.find("/chunks/") == std::string::npos || ++chunks <= 6;
  });
  auto first = Pull(Context::Background(), &broken, kID1, kToken, nullptr, Dest());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kErrPayloadUnavailable)) << first.error().Text();
  EXPECT_EQ(Names(dest_).size(), 1u);  // only the stage
  EXPECT_TRUE(ValidStageName(Names(dest_)[0]));
  auto states = ReadResumeStates(state_);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_GT(states[0].verified, 0);

  auto h2 = MakeHandler(kID2);
  MemClient client(h2.get());
  auto second = Pull(Context::Background(), &client, kID2, kToken, nullptr, Dest());
  ASSERT_TRUE(second) << second.error().Text();
  ExpectArrived();
  // Six chunks were recorded (a full wave and the two that came through in
  // the failed one) under the old id: each is confirmed by one HEAD, and
  // only the other four are fetched.
  EXPECT_EQ(client.heads, 6);
  // 10 chunks less the 6 already recorded.
  EXPECT_EQ(client.chunk_gets, 4);
  EXPECT_TRUE(Names(state_).empty());
}

TEST_F(PullTest, AFailedPublishMovesPublishedItemsBack) {
  auto h = MakeHandler(kID1);
  MemClient client(h.get());
  int calls = 0;
  Destination d = Dest();
  d.before_publish = [&]() -> Status {
    // The hook runs before each item is published: the first call lets "photos" through and the
    // second stops "report.pdf", so there is one published item to move back.
    if (++calls == 2) return Fail(Error::New("no longer authorised"));
    return Ok();
  };
  auto r = Pull(Context::Background(), &client, kID1, kToken, nullptr, d);
  ASSERT_FALSE(r);
  // The hook's own error comes back unchanged, not wrapped as one of the pull's kinds.
  EXPECT_EQ(r.error().Text(), "no longer authorised");
  auto names = Names(dest_);
  ASSERT_EQ(names.size(), 1u);  // the stage alone: "photos" went back into it
  EXPECT_TRUE(ValidStageName(names[0]));
  // A new client starts its counters at zero, so the check below sees the retry's requests alone.
  MemClient again(h.get());
  auto retry = Pull(Context::Background(), &again, kID1, kToken, nullptr, Dest());
  ASSERT_TRUE(retry) << retry.error().Text();
  ExpectArrived();
  EXPECT_EQ(again.chunk_gets, 0);  // everything was staged already
}

TEST_F(PullTest, SenderFaults) {
  struct Case {
    const char* name;
    MemClient::Fault fault;
    uint32_t changed;
    // A pointer, because error kinds are compared by identity and not by text.
    const ErrorKind* want;
  };
  const Case cases[] = {
      {"digest never matches",
       [](const HttpRequest& r, MemClient::Answer& a) {
         // Flipping one bit keeps the length right, so only the digest can give it away. It
         // happens on each answer, so fetching the chunk again does not help.
         if (r.path.find("/chunks/") != std::string::npos && !a.body.empty()) a.body[0] ^= 1;
         return true;
       },
       0, &kErrChecksumMismatch},
      {"chunk one byte long",
       [](const HttpRequest& r, MemClient::Answer& a) {
         // Too many bytes break the protocol's rules, whereas the too-short body in the next case
         // counts as a transfer that broke off; hence the different errors.
         if (r.path.find("/chunks/") != std::string::npos) a.body += "x";
         return true;
       },
       0, &kErrInvalidPayload},
      {"chunk one byte short",
       [](const HttpRequest& r, MemClient::Answer& a) {
         if (r.path.find("/chunks/") != std::string::npos) a.body.pop_back();
         return true;
       },
       0, &kErrPayloadUnavailable},
      {"404 answer",
       [](const HttpRequest& r, MemClient::Answer& a) {
         if (r.path.ends_with("/batch")) a.code = 404;
         return true;
       },
       0, &kErrPayloadUnavailable},
      {"source changed", nullptr, 4, &kErrSourceChanged},
      {"manifest with a second value",
       [](const HttpRequest& r, MemClient::Answer& a) {
         if (r.path.find("/manifest") != std::string::npos) a.body += "{}";
         return true;
       },
       0, &kErrInvalidPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing. A stage left by the previous case could be resumed, and the
    // requests this case's fault alters might then not be made.
    fs::remove_all(dest_);
    fs::remove_all(state_);
    fs::create_directories(dest_);
    changed_ = c.changed;
    auto h = MakeHandler(kID1);
    MemClient client(h.get(), c.fault);
    auto r = Pull(Context::Background(), &client, kID1, kToken, nullptr, Dest());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
    changed_ = 0;
  }
}

TEST_F(PullTest, RefusalsBeforeAnythingIsTouched) {
  auto h = MakeHandler(kID1);
  MemClient client(h.get());
  Destination more = Dest();
  // One byte more than the manifest adds up to, so the announcement and the manifest disagree.
  more.total_bytes += 1;
  auto r = Pull(Context::Background(), &client, kID1, kToken, nullptr, more);
  EXPECT_TRUE(r.error().Is(kErrInvalidPayload));
  Destination relative = Dest();
  relative.directory = "inbox";
  EXPECT_TRUE(Pull(Context::Background(), &client, kID1, kToken, nullptr, relative).error().Is(kErrInvalidPayload));
  // 31 characters instead of 32.
  EXPECT_TRUE(Pull(Context::Background(), &client, kID1.substr(1), kToken, nullptr, Dest()).error().Is(kErrInvalidPayload));
  EXPECT_TRUE(Pull(Context::Background(), nullptr, kID1, kToken, nullptr, Dest()).error().Is(kErrInvalidPayload));
  {
    // Plays another pull holding this destination. The lock lasts to the end of the block, so the
    // next refusal is not caused by it.
    auto held = DestinationLock::Take(dest_);
    EXPECT_TRUE(Pull(Context::Background(), &client, kID1, kToken, nullptr, Dest()).error().Is(kErrPayloadUnavailable));
  }
  Destination wrong_dir = Dest();
  struct stat st {};
  ::stat(state_.empty() ? "/" : "/", &st);
  // The identity of the root directory, which is not the inbox: the path opens but is not the
  // directory that was agreed on.
  wrong_dir.identity = FileIdentity{st.st_dev, st.st_ino};
  EXPECT_TRUE(Pull(Context::Background(), &client, kID1, kToken, nullptr, wrong_dir).error().Is(kErrPayloadUnavailable));
  EXPECT_EQ(Names(dest_).size(), 0u);
}

// A state file and, unless `stage_too` is false, its owned stage.
void Plant(const std::string& state_dir, const std::string& dest, const std::string& id, const std::string& stage,
           runtime::TimePoint expires, int64_t total, int64_t verified, bool stage_too = true,
           const std::string& marker = "") {
  fs::create_directories(state_dir);
  if (stage_too) {
    fs::create_directories(dest + "/" + stage + "/data");
    // A stage counts as owned when .owner holds exactly its own name; passing another marker
    // plants one that must be left alone.
    fsutil::testing::WriteFile(dest + "/" + stage + "/.owner", marker.empty() ? stage : marker);
  }
  ResumeState s;
  s.key = std::string(64, 'a');
  s.transfer_id = id;
  s.directory = dest;
  s.peer_id = "peer-1";
  s.stage = stage;
  s.expires = expires;
  s.total = total;
  s.verified = verified;
  int fd = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(WriteResumeState(fd, s));
  ::close(fd);
}

std::string StageName(char c) { return ".kivo-lan-" + std::string(32, c) + ".kivopart"; }

TEST_F(PullTest, CheckDestinationCountsTheBestCurrentStage) {
  // A clock that stands still makes "one second ago" and "in an hour" exact, however slowly the
  // test runs.
  runtime::FakeClock clock(std::chrono::system_clock::now());
  struct statfs sf {};
  ASSERT_EQ(::statfs(dest_.c_str(), &sf), 0);
  int64_t free = static_cast<int64_t>(sf.f_bavail) * static_cast<int64_t>(sf.f_bsize);
  Destination d = Dest();
  // Adding the reserve back gives free + 10 GiB, so the need exceeds the space by 10 GiB. The wide
  // margin keeps the result steady while other programs write or delete files.
  d.total_bytes = free - kSpaceReserve + (int64_t{10} << 30);  // 10 GiB more than there is
  EXPECT_TRUE(CheckDestination(d, clock).error().Is(kErrInsufficientDiskSpace));
  // An expired stage does not count; a current one with all but 1 MiB does.
  Plant(state_, dest_, kID1, StageName('1'), clock.Now() - std::chrono::seconds(1), d.total_bytes, d.total_bytes);
  EXPECT_TRUE(CheckDestination(d, clock).error().Is(kErrInsufficientDiskSpace));
  Plant(state_, dest_, kID2, StageName('2'), clock.Now() + std::chrono::hours(1), d.total_bytes,
        d.total_bytes - (1 << 20));
  // Only the missing 1 MiB plus the reserve has to fit now.
  EXPECT_TRUE(CheckDestination(d, clock));
  Destination elsewhere = d;
  elsewhere.peer_id = "peer-2";
  // The same directory but another sender, so the stage of peer-1 does not reduce the need.
  EXPECT_TRUE(CheckDestination(elsewhere, clock).error().Is(kErrInsufficientDiskSpace));
  Destination gone = d;
  gone.directory = dest_ + "/missing";
  EXPECT_TRUE(CheckDestination(gone, clock).error().Is(kErrPayloadUnavailable));
}

TEST_F(PullTest, SweepRemovesExpiredStagesOnly) {
  runtime::FakeClock clock(std::chrono::system_clock::now());
  auto past = clock.Now() - std::chrono::seconds(1), later = clock.Now() + std::chrono::hours(1);
  std::string other = dir_ / "other";
  fs::create_directories(other);
  Plant(state_, dest_, "11111111111111111111111111111111", StageName('1'), past, 10, 1);           // swept
  // With the stage already gone, the state file alone is left to remove, and that is not a
  // failure.
  Plant(state_, dest_, "22222222222222222222222222222222", StageName('2'), past, 10, 1, false);    // stage gone by hand
  Plant(state_, dest_, "33333333333333333333333333333333", StageName('3'), later, 10, 1);          // current
  Plant(state_, dest_, "44444444444444444444444444444444", StageName('4'), past, 10, 1, true,
        StageName('4') + "\n");                                                                     // not ours
  // No stage is planted, so the directory does not exist and the sweep cannot open it. Its state
  // stays, as the list of names below shows.
  Plant(state_, dir_ / "vanished", "55555555555555555555555555555555", StageName('5'), past, 10, 1, false);
  Plant(state_, other, "66666666666666666666666666666666", StageName('6'), past, 10, 1);           // locked
  fs::remove_all(dir_ / "vanished");
  // A held destination is skipped without an error, and its stage and state both remain.
  auto held = DestinationLock::Take(other);
  auto st = Sweep(state_, clock);
  ASSERT_FALSE(st);  // the stage that is not ours and the vanished directory
  EXPECT_TRUE(st.error().Is(kErrPayloadUnavailable));
  EXPECT_EQ(Names(dest_), (std::vector<std::string>{StageName('3'), StageName('4')}));
  EXPECT_EQ(Names(state_), (std::vector<std::string>{"33333333333333333333333333333333.json",
                                                     "44444444444444444444444444444444.json",
                                                     "55555555555555555555555555555555.json",
                                                     "66666666666666666666666666666666.json"}));
  EXPECT_TRUE(fs::exists(other + "/" + StageName('6')));
  // After the release the next sweep takes the stage. Its result is ignored because the foreign
  // stage and the vanished directory still fail.
  held.reset();
  (void)Sweep(state_, clock);
  EXPECT_FALSE(fs::exists(other + "/" + StageName('6')));
}

// A different payload from the same sender into the same directory takes a
// staged file with the same path, size and time over from the earlier
// stage; the earlier state's verified bytes drop by what it gave.
TEST_F(PullTest, AnotherPayloadTakesSharedStagedFilesOver) {
  auto h1 = MakeHandler(kID1);
  std::atomic<int> chunks{0};
  MemClient broken(h1.get(), [&](const HttpRequest& r, MemClient::Answer&) {
    return r.path.find("/chunks/") == std::string::npos || ++chunks <= 6;
  });
  ASSERT_FALSE(Pull(Context::Background(), &broken, kID1, kToken, nullptr, Dest()));
  auto before = ReadResumeStates(state_);
  ASSERT_EQ(before.size(), 1u);
  const int64_t given = 6 * kChunkSize;
  // At least, not exactly: the state's verified bytes may also cover files other than big.raw.
  ASSERT_GE(before[0].verified, given);

  Add("photos/extra.txt", "one more file");  // another payload, another resume key
  auto h2 = MakeHandler(kID2);
  MemClient client(h2.get());
  auto r = Pull(Context::Background(), &client, kID2, kToken, nullptr, Dest());
  ASSERT_TRUE(r) << r.error().Text();
  ExpectArrived();
  EXPECT_EQ(client.chunk_gets, 4);  // the six staged chunks came over from the first stage
  EXPECT_EQ(client.heads, 6);
  // The second pull's own state is gone after its success, so the one left belongs to the first
  // transfer.
  auto after = ReadResumeStates(state_);
  ASSERT_EQ(after.size(), 1u);  // the donor stays, smaller
  EXPECT_EQ(after[0].transfer_id, kID1);
  // Without this drop the donor would claim bytes it no longer holds, and CheckDestination, which
  // counts verified bytes, would ask for too little room.
  EXPECT_EQ(after[0].verified, before[0].verified - given);
  EXPECT_FALSE(after[0].files.contains("photos/2025/big.raw"));
}

// A destination on a small file system: the offer is answered "disk full"
// and a pull fails the same way before anything is staged. Runs in a mount
// namespace of its own (skipped where one cannot be made).
TEST_F(PullTest, SmallFileSystemIsDiskFull) {
  // The mount is made in a child so that the test process keeps its own view of the file system.
  // The child reports through its exit code: 0 passed, 1 failed, 77 not possible here.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Mounts are made private first, as otherwise the tmpfs could propagate out of the new
    // namespace. The payload alone, about 40 MiB, would fit in 64 MiB; it is the reserve on top
    // that makes the check refuse.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dest_.c_str(), "tmpfs", 0, "size=64m") != 0) {
      ::_exit(77);
    }
    auto h = MakeHandler(kID1);
    MemClient client(h.get());
    bool check = CheckDestination(Dest()).error().Is(kErrInsufficientDiskSpace);
    auto r = Pull(Context::Background(), &client, kID1, kToken, nullptr, Dest());
    bool pull = !r && r.error().Is(kErrInsufficientDiskSpace);
    // Zero requests shows that the space check comes before the manifest is even asked for.
    bool untouched = Names(dest_).empty() && client.requests == 0;
    ::_exit(check && pull && untouched ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kivo::landirect
