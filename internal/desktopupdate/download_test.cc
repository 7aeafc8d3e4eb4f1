/*
 * Runs `Source` against a local release server. `Manifest` fetches the release description and
 * thereby chooses an archive URL; `Open` then accepts only that URL, downloads and verifies the
 * archive, and hands back a temporary file. Tests script the archive answers through `on_archive`
 * and judge the result by content, error text, request count, the fake time between requests and
 * the staging directories left behind. The server handler, the clock thread and the test body
 * share the fixture, hence its atomics and mutex. A table for `OriginFallback`, which needs no
 * server, closes the tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/desktopupdate/desktopupdate.h"
#include "internal/desktopupdate/desktopupdate_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktopupdate {
namespace {

using namespace std::chrono_literals;
using testing::Gzip;
using testing::Identity;
using testing::KeyPair;
using testing::ReleaseServer;
using testing::Reply;
using testing::SeenRequest;
using testing::StagingDirs;
using testing::Tar;

// The version and build in this path agree with the 2.4.1 and 7 that `Serve` puts in the manifest.
// The origin fallback needs that: `OriginFallback` gives nothing for a path naming another build.
constexpr std::string_view kArchivePath = "/artifacts/desktop/2.4.1/build.7/kivo-desktop.tar.gz";

// A failed read ends the loop like the end of the file does, so a read error shows up in the
// callers as content shorter than the expected archive.
std::string ReadAll(TemporaryFile& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A release server with one signed release, a source pointed at it, and a
// fake clock that a helper thread keeps moving so that the retry waits
// pass at once in real time while their length stays measurable.
struct DownloadFixture : ::testing::Test {
  fsutil::testing::TestDir tmp;
  KeyPair key;
  // Incompressible content, so the archive is large enough to be cut.
  std::string archive = [] {
    // The generator starts from a fixed seed, so the archive content is the same on every run. The
    // unsigned product wraps modulo 2^32 and the top byte becomes the character: the first step
    // gives 1015568748, and shifted right by 24 bits that is 60. The low bits would repeat after
    // short periods and let gzip shrink the data.
    std::string noise(300'000, '\0');
    uint32_t x = 1;
    for (auto& c : noise) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    return Gzip(Tar({{"kivo/bin/kivo-desktop", noise},
                     {"kivo/release-identity.json", Identity("2.4.1", "7", "linux-amd64")}}));
  }();
  std::string signer_key;  // the key the manifest's signature is made with
  // Answers the n-th archive request (0-based); the default sends it whole.
  std::function<Reply(const SeenRequest&, int n)> on_archive;
  // Counts requests outside /v1/desktop/, so redirects and mirror hits are included. Tests that
  // run several rounds set it back to 0, which also restarts the `n` given to `on_archive`.
  std::atomic<int> archive_requests{0};
  std::atomic<size_t> archive_bytes_sent{0};
  // Fake-clock time at which each archive request reached the server. `Serve` appends while the
  // test body may read, so both sides hold `times_mu`.
  std::vector<runtime::TimePoint> archive_times;
  std::mutex times_mu;
  runtime::FakeClock clock;
  std::atomic<bool> stop{false};
  std::thread advancer;

  // Declared after the state its handler uses: members are destroyed in reverse order, so the
  // server goes first, while the archive, key, clock and counters still exist.
  ReleaseServer server{[this](const SeenRequest& r) { return Serve(r); }};
  Source source;

  Reply Whole() const {
    Reply rep;
    rep.body = archive;
    return rep;
  }
  // Builds the answer to a resumed request. The last position in Content-Range is inclusive: for
  // an archive of 300 bytes and `from` 100 the header reads "bytes 100-299/300" and the body has
  // 200 bytes.
  Reply Rest(size_t from) const {
    Reply rep;
    rep.status = 206;
    rep.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(archive.size() - 1) + "/" +
                                         std::to_string(archive.size())}};
    rep.body = archive.substr(from);
    return rep;
  }

  // Size, digest and signature are computed from the intact `archive` on each manifest request, so
  // a test that alters bytes does it in the archive reply and leaves the manifest truthful.
  Reply Serve(const SeenRequest& r) {
    if (r.target.starts_with("/v1/desktop/")) {
      nlohmann::json m = {{"product", "desktop"},
                          {"version", "2.4.1"},
                          {"buildNumber", "7"},
                          {"notes", "n"},
                          {"artifacts",
                           {{{"platform", "linux-amd64"},
                             {"format", "update.tar.gz"},
                             {"downloadUrl", server.Origin() + std::string(kArchivePath)},
                             {"size", archive.size()},
                             {"sha256", cryptoutil::Sha256Hex(archive)},
                             {"signature", key.Sign(archive)},
                             {"updater", true}}}}};
      Reply rep;
      rep.body = m.dump();
      return rep;
    }
    // The post-increment gives the first archive request n = 0, the number scripts compare with to
    // treat the first attempt differently.
    int n = archive_requests++;
    {
      // The lock covers only the append, so `on_archive` runs without it and a test may use
      // `times_mu` itself.
      std::lock_guard l(times_mu);
      archive_times.push_back(clock.Now());
    }
    Reply rep = on_archive ? on_archive(r, n) : Whole();
    // Counts the bytes the script lets out: the cut position when there is one, otherwise the
    // whole body.
    archive_bytes_sent += rep.cut_after.value_or(rep.body.size());
    return rep;
  }

  // The source is fully configured before the clock thread starts, and no test body runs before
  // both are done.
  void SetUp() override {
    source.base = server.Origin();
    source.target = "linux-amd64";
    source.key = key.Public();
    source.options.clock = &clock;
    source.options.temp_root = tmp.path();
    source.options.idle = 1h;  // stalls are not what these tests are about
    advancer = std::thread([this] {
      while (!stop) {
        // About one real millisecond buys 100 ms of fake time, so a one-second wait takes 10
        // steps. The one-hour idle limit would take 36,000 steps, far more than these short
        // transfers last.
        clock.Advance(100ms);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void TearDown() override {
    // The flag has to be set before the join, or the thread would loop forever. The join itself is
    // required because destroying a `std::thread` that is still joinable terminates the process.
    stop = true;
    advancer.join();
  }

  std::string Url() const { return server.Origin() + std::string(kArchivePath); }
  // Leaves out the manifest requests, so indexes count archive, mirror and origin requests in the
  // order the server lists them.
  std::vector<SeenRequest> ArchiveRequests() {
    std::vector<SeenRequest> out;
    for (auto& r : server.Requests()) {
      if (!r.target.starts_with("/v1/")) out.push_back(r);
    }
    return out;
  }
  // Takes both steps in the required order, since `Open` refuses a URL that no successful check
  // has chosen. A manifest error is returned as it is, without trying the download.
  Result<std::unique_ptr<TemporaryFile>> CheckAndOpen() {
    auto doc = source.Manifest(runtime::Context::Background());
    if (!doc) return Fail(doc.error());
    return source.Open(runtime::Context::Background(), Url());
  }
};

TEST_F(DownloadFixture, DownloadsVerifiesAndHandsOverTheArchive) {
  auto file = CheckAndOpen();
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(ReadAll(**file), archive);
  auto seen = ArchiveRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("User-Agent"), "Kivoria/2.4.0");
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "identity");
  EXPECT_FALSE(seen[0].Has("Range"));
  // The path is copied first because `reset` destroys the file object. The staging directory must
  // vanish with that object: the caller owns both through the one pointer.
  std::string dir = (*file)->dir();
  file->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(DownloadFixture, AnInterruptedTransferResumesWithOnlyTheMissingRange) {
  const size_t cut = 100'000;
  // The first answer breaks off after 100,000 bytes. The second request must ask for
  // "bytes=100000-" and receives a 206 with just the remainder, so the two parts add up to exactly
  // one archive.
  on_archive = [&](const SeenRequest& r, int n) {
    Reply rep = Whole();
    if (n == 0) {
      rep.cut_after = cut;
      return rep;
    }
    EXPECT_EQ(r.Header("Range"), "bytes=" + std::to_string(cut) + "-");
    return Rest(cut);
  };
  auto file = CheckAndOpen();
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(ReadAll(**file), archive);
  EXPECT_EQ(archive_requests, 2);
  EXPECT_EQ(archive_bytes_sent, archive.size());  // nothing fetched twice
  std::lock_guard l(times_mu);
  // Measured on the fake clock between the arrivals of the two requests, so it covers the wait
  // before the first retry.
  EXPECT_GE(archive_times[1] - archive_times[0], 1s);
}

TEST_F(DownloadFixture, AStalledTransferIsAbandonedAfterTheIdleLimitAndResumed) {
  // Replaces the hour from `SetUp`. At 100 ms a step, the 30 s limit and the 1 s wait together
  // take 310 steps, a fraction of a second in real time if the sleeps are not delayed much.
  source.options.idle = std::chrono::milliseconds(30'000);
  const size_t cut = 70'000;
  on_archive = [&](const SeenRequest& r, int n) {
    Reply rep = Whole();
    if (n == 0) {
      rep.cut_after = cut;
      rep.stall = true;
      return rep;
    }
    EXPECT_EQ(r.Header("Range"), "bytes=" + std::to_string(cut) + "-");
    return Rest(cut);
  };
  auto file = CheckAndOpen();
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(ReadAll(**file), archive);
  EXPECT_EQ(archive_requests, 2);
  std::lock_guard l(times_mu);
  EXPECT_GE(archive_times[1] - archive_times[0], 31s);  // the idle limit, then the first wait
}

TEST_F(DownloadFixture, AServerIgnoringTheRangeSendsTheWholeArchiveAgain) {
  // Each request is answered with a complete 200 reply, even the one carrying a Range header. The
  // client has to discard the 50,000 bytes it holds; appending would give a file 50,000 bytes too
  // long, which the content comparison would reveal.
  on_archive = [&](const SeenRequest&, int n) {
    Reply rep = Whole();
    if (n == 0) rep.cut_after = 50'000;
    return rep;
  };
  auto file = CheckAndOpen();
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(ReadAll(**file), archive);
  EXPECT_EQ(ArchiveRequests()[1].Header("Range"), "bytes=50000-");
}

TEST_F(DownloadFixture, AFailingMirrorFallsBackToTheOriginAtOnce) {
  for (bool cut : {true, false}) {  // the mirror drops the connection, or answers 404
    // Count and times start afresh for each round, but the server's own request list keeps
    // growing: it holds three archive requests after the first round and six after the second.
    archive_requests = 0;
    {
      std::lock_guard l(times_mu);
      archive_times.clear();
    }
    // Plays three roles by target: the archive path redirects to the mirror, the mirror fails in
    // the way `cut` selects, and the path with "?source=origin" delivers the archive.
    on_archive = [&](const SeenRequest& r, int) {
      Reply rep;
      if (r.target == kArchivePath) {
        rep.status = 302;
        // The relative Location stays on the loopback server, so the hop passes the redirect
        // policy although it is plain http.
        rep.headers = {{"Location", "/mirror/kivo-desktop.tar.gz"}, {"X-Kivo-Release-Source", "mirror"}};
      } else if (r.target.starts_with("/mirror/")) {
        if (cut) {
          rep = Whole();
          rep.cut_after = 10'000;
        } else {
          rep.status = 404;
        }
      } else if (r.target == std::string(kArchivePath) + "?source=origin") {
        EXPECT_FALSE(r.Has("Range")) << "the stage starts empty on the fallback";
        rep = Whole();
      } else {
        rep.status = 404;
      }
      return rep;
    };
    auto file = CheckAndOpen();
    ASSERT_TRUE(file) << cut << ": " << file.error().Text();
    EXPECT_EQ(ReadAll(**file), archive);
    auto seen = ArchiveRequests();
    ASSERT_GE(seen.size(), 3u);
    // Counted from the end because the list still contains the earlier round. The last three
    // entries are this round's redirect, mirror and origin requests.
    EXPECT_EQ(seen[seen.size() - 3].target, kArchivePath);
    EXPECT_EQ(seen.back().target, std::string(kArchivePath) + "?source=origin");
    EXPECT_EQ(archive_requests, 3);  // redirect, mirror, origin copy
  }
}

TEST_F(DownloadFixture, TransientStatusesWaitOneThenTwoSeconds) {
  // No answer ever succeeds, so this shows the whole retry budget: three attempts with two waits
  // between them, and the last status as the error.
  on_archive = [](const SeenRequest&, int) {
    Reply r;
    r.status = 429;
    return r;
  };
  auto file = CheckAndOpen();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "update HTTP status 429");
  std::lock_guard l(times_mu);
  ASSERT_EQ(archive_times.size(), 3u);
  EXPECT_GE(archive_times[1] - archive_times[0], 1s);
  EXPECT_GE(archive_times[2] - archive_times[1], 2s);
}

// `requests` tells refusals from retries: a 503 is tried three times, while a wrong range,
// encoding, length or content ends the download at the answer that shows it. The answers get the
// fixture as an argument because the table's lambdas capture nothing.
TEST_F(DownloadFixture, RefusedTransfers) {
  struct Case {
    const char* name;
    std::function<Reply(DownloadFixture&, const SeenRequest&, int)> answer;
    std::string error;
    int requests;
  } cases[] = {
      {"transient status three times",
       [](DownloadFixture&, const SeenRequest&, int) {
         Reply r;
         r.status = 503;
         return r;
       },
       "update HTTP status 503", 3},
      {"not found without a mirror",
       [](DownloadFixture&, const SeenRequest&, int) {
         Reply r;
         r.status = 404;
         return r;
       },
       "update HTTP status 404", 1},
      {"partial answer to a whole request",
       [](DownloadFixture& f, const SeenRequest&, int) { return f.Rest(0); }, "invalid update archive range", 1},
      {"partial answer with another total",
       [](DownloadFixture& f, const SeenRequest&, int n) {
         // Cutting the first answer at 1000 bytes makes the second request a resume, the only
         // situation in which a 206 is acceptable at all.
         if (n == 0) {
           Reply r = f.Whole();
           r.cut_after = 1000;
           return r;
         }
         Reply r = f.Rest(1000);
         // The range starts at the right byte, but the total of 2000 contradicts the size in the
         // manifest.
         r.headers = {{"Content-Range", "bytes 1000-1999/2000"}};
         return r;
       },
       "invalid update archive range", 2},
      {"compressed transfer",
       [](DownloadFixture& f, const SeenRequest&, int) {
         Reply r = f.Whole();
         // The body is the unchanged archive; the header alone has to be enough for the refusal.
         r.headers = {{"Content-Encoding", "gzip"}};
         return r;
       },
       "invalid update archive encoding", 1},
      {"more bytes announced than the size",
       [](DownloadFixture& f, const SeenRequest&, int) {
         Reply r = f.Whole();
         r.body += "extra";
         return r;
       },
       "update archive verification failed", 1},
      {"more bytes sent than the size",
       [](DownloadFixture& f, const SeenRequest&, int) {
         Reply r = f.Whole();
         r.body += "extra";
         // Without an announced length the five extra bytes can be noticed only while the body
         // arrives, unlike in the case before.
         r.no_length = true;
         return r;
       },
       "update archive verification failed", 1},
      {"tampered archive",
       [](DownloadFixture& f, const SeenRequest&, int) {
         Reply r = f.Whole();
         // Flipping one bit keeps the length right, so only checking the content can catch it.
         r.body[r.body.size() / 2] ^= 1;
         return r;
       },
       "update archive verification failed", 1},
      {"redirect to plain text elsewhere",
       [](DownloadFixture&, const SeenRequest&, int) {
         Reply r;
         r.status = 302;
         r.headers = {{"Location", "http://example.invalid/a.tar.gz"}};
         return r;
       },
       "unsafe update redirect", 1},
  };
  for (const auto& c : cases) {
    // The case that cuts its first answer depends on `n` starting at 0 again.
    archive_requests = 0;
    on_archive = [&](const SeenRequest& r, int n) { return c.answer(*this, r, n); };
    auto file = CheckAndOpen();
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().Text(), c.error) << c.name;
    EXPECT_EQ(archive_requests, c.requests) << c.name;
    // A refused download must leave no staging directory behind, whichever stage it failed at.
    EXPECT_EQ(StagingDirs(tmp.path()), 0) << c.name;
  }
}

TEST_F(DownloadFixture, TheDesktopsOwnKeyAndVersionDecide) {
  // A single check serves all the `Open` calls below: the chosen URL stays chosen while key and
  // running version change.
  ASSERT_TRUE(source.Manifest(runtime::Context::Background()));
  KeyPair other;
  source.key = other.Public();
  auto wrong_key = source.Open(runtime::Context::Background(), Url());
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().Text(), "update archive verification failed");

  source.key = key.Public();
  // The release is 2.4.1-build.7, so these are the same build, a later build and a later major
  // version. Equal counts as not newer.
  for (const char* running : {"2.4.1-build.7", "2.4.1-build.8", "3.0.0-build.1"}) {
    source.current_version = running;
    auto old = source.Open(runtime::Context::Background(), Url());
    ASSERT_FALSE(old) << running;
    EXPECT_TRUE(old.error().Is(kNotNewer)) << running;
  }
  source.current_version = "2.4.1-build.6";
  // The returned file is a temporary destroyed at the end of this statement, which is why the next
  // line can expect no staging directory even after a success.
  EXPECT_TRUE(source.Open(runtime::Context::Background(), Url()));
  EXPECT_EQ(StagingDirs(tmp.path()), 0);
}

TEST_F(DownloadFixture, TheCallersCancellationEndsTheDownload) {
  ASSERT_TRUE(source.Manifest(runtime::Context::Background()));
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // A 503 would normally be tried again, so a count of one proves that the cancellation stopped
  // the retries. The error must be the cancellation and not the status.
  on_archive = [&](const SeenRequest&, int) {
    cancel();  // during the first attempt: no further attempt follows
    Reply r;
    r.status = 503;
    return r;
  };
  auto file = source.Open(ctx, Url());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(runtime::kCanceled)) << file.error().Text();
  EXPECT_EQ(archive_requests, 1);
  EXPECT_EQ(StagingDirs(tmp.path()), 0);
}

TEST_F(DownloadFixture, OpenNeedsTheChosenUrl) {
  auto before = source.Open(runtime::Context::Background(), Url());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "update archive was not selected");
  ASSERT_TRUE(source.Manifest(runtime::Context::Background()));
  std::string upper = Url();
  // Changes only letter case, giving "KIVO-desktop.tar.gz". The URL must match the chosen one
  // exactly, and the refusal comes before any archive request is made.
  upper.replace(upper.find("kivo-desktop"), 4, "KIVO");
  auto other = source.Open(runtime::Context::Background(), upper);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "update archive was not selected");
  EXPECT_EQ(archive_requests, 0);
}

TEST(OriginFallbackRule, OnlyPlainArchivePathsOnTheReleaseOrigin) {
  const std::string origin = "https://releases.example";
  // `want` holds the fallback URL, or nothing where no fallback may be tried. The loopback rows
  // show that a trailing slash on the base is harmless while a different port is another origin.
  // The others vary one detail of the path each: a query, even a bare "?", a fragment, a further
  // directory, a backslash, another extension, another build or another host.
  struct Case {
    std::string url, base;
    std::string want;
  } cases[] = {
      {origin + "/artifacts/desktop/2.4.1/build.7/k.tar.gz", "", origin + "/artifacts/desktop/2.4.1/build.7/k.tar.gz?source=origin"},
      {"http://127.0.0.1:81/artifacts/desktop/2.4.1/build.7/k.tar.gz", "http://127.0.0.1:81/",
       "http://127.0.0.1:81/artifacts/desktop/2.4.1/build.7/k.tar.gz?source=origin"},
      {"http://127.0.0.1:81/artifacts/desktop/2.4.1/build.7/k.tar.gz", "http://127.0.0.1:82", ""},
      {origin + "/artifacts/desktop/2.4.1/build.7/k.tar.gz?x=1", "", ""},
      {origin + "/artifacts/desktop/2.4.1/build.7/k.tar.gz?", "", ""},
      {origin + "/artifacts/desktop/2.4.1/build.7/k.tar.gz#f", "", ""},
      {origin + "/artifacts/desktop/2.4.1/build.7/sub/k.tar.gz", "", ""},
      {origin + "/artifacts/desktop/2.4.1/build.7/k\\x.tar.gz", "", ""},
      {origin + "/artifacts/desktop/2.4.1/build.7/k.zip", "", ""},
      {origin + "/artifacts/desktop/2.4.1/build.8/k.tar.gz", "", ""},
      {"https://mirror.example/artifacts/desktop/2.4.1/build.7/k.tar.gz", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginFallback(c.url, c.base, origin, "2.4.1", 7), c.want) << c.url;
}

}  // namespace
}  // namespace kivo::desktopupdate
