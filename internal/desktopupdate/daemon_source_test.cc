/*
 * Tests the update source on both of its roads, the archive streamed by the service and the direct
 * download. Most tests use a rig whose callbacks play the service: they hand out a prepared
 * selection, stream prepared bytes and count calls. A test bends one part of the rig, calls
 * Manifest and, where the archive matters, Open, then checks which of the two refuses and with
 * what text. The last test replaces the callbacks with a real local API client talking to a test
 * server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/desktopupdate/daemon_client.h"
#include "internal/desktopupdate/desktopupdate.h"
#include "internal/desktopupdate/desktopupdate_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/testserver/test_server.h"

namespace kivo::desktopupdate {
namespace {

using testing::Gzip;
using testing::Identity;
using testing::KeyPair;
using testing::ReleaseServer;
using testing::Reply;
using testing::SeenRequest;
using testing::StagingDirs;
using testing::Tar;

// A service broker of our own: it answers the selection it is given and
// serves `archive` on its archive route.
struct DaemonRig {
  fsutil::testing::TestDir tmp;
  KeyPair key;
  std::string archive = Gzip(Tar({{"kivo/bin/kivo-desktop", std::string(20'000, 'k')},
                                  {"kivo/release-identity.json", Identity("2.4.1", "7", "linux-amd64")}}));
  DaemonSelection reply;
  // Kept apart from the archive so that a test can change the streamed bytes while the manifest
  // still describes the original ones.
  std::string served;  // what the archive route sends
  int checks = 0, candidates = 0, opens = 0;
  bool closed = false;
  DaemonSource source;

  // Digest, size and signature are all computed from the given bytes, so such a manifest can be
  // wrong only in its URL, its version or its signer.
  std::string ManifestFor(const std::string& bytes, const std::string& url, const std::string& version,
                          const KeyPair& signer) {
    nlohmann::ordered_json m;
    m["notes"] = "n";
    m["sha256"] = cryptoutil::Sha256Hex(bytes);
    m["signature"] = signer.Sign(bytes);
    m["size"] = bytes.size();
    m["url"] = url;
    m["version"] = version;
    return m.dump();
  }

  // The callbacks capture this rig and read its fields when called, so a test may change the reply
  // or the served bytes after construction, but the rig must stay where it was built. The running
  // version is left unset; cases about newer and older versions set it themselves.
  DaemonRig() {
    served = archive;
    reply = {"tok-1", ManifestFor(archive, "https://dl.example/a.tar.gz", "2.4.1-build.7", key)};
    source.key = key.Public();
    source.options.temp_root = tmp.path();
    source.client.check = [this](const runtime::Context&, std::string_view, std::string_view) {
      ++checks;
      return Result<DaemonSelection>(reply);
    };
    source.client.candidate = [this](const runtime::Context&, std::string_view, std::string_view) {
      ++candidates;
      return Result<DaemonSelection>(reply);
    };
    source.client.open = [this](const runtime::Context&, std::string_view token) -> Result<DaemonArchive> {
      ++opens;
      EXPECT_EQ(token, reply.token);
      // The position is shared because copies of the read callback must advance together; each
      // open starts again at 0.
      auto pos = std::make_shared<size_t>(0);
      DaemonArchive a;
      a.read = [this, pos](std::span<char> out) -> Result<size_t> {
        // The last piece may be shorter than the buffer, and once everything has been handed out n
        // is 0.
        size_t n = std::min(out.size(), served.size() - *pos);
        std::copy_n(served.data() + *pos, n, out.data());
        *pos += n;
        return n;
      };
      a.close = [this] { closed = true; };
      return a;
    };
  }
};
// Each test gets a fresh rig as its base; tests that loop over cases build a further one per row.
struct DaemonFixture : ::testing::Test, DaemonRig {};

TEST_F(DaemonFixture, ServiceRoadHandsOverTheManifestUnchangedAndVerifiesWithTheDesktopsKey) {
  reply.manifest = " " + reply.manifest + "\n";  // bytes are passed on exactly
  auto doc = source.Manifest(runtime::Context::Background());
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, reply.manifest);
  EXPECT_EQ(checks, 1);
  // The URL only has to match the selection here; the bytes come from the open callback and
  // nothing is fetched from that address.
  auto file = source.Open(runtime::Context::Background(), "https://dl.example/a.tar.gz");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(closed);
  EXPECT_EQ(opens, 1);
}

TEST_F(DaemonFixture, SelectionRules) {
  // The same empty reply gives two errors: "nothing pending" for a cached lookup and "invalid" for
  // a fresh check. A version without a build suffix fails only on the direct road, which needs the
  // build number to prepare its source.
  struct Case {
    const char* name;
    bool cached;
    std::string direct;
    std::function<void(DaemonRig&)> change;
    std::string error;  // empty: Manifest passes
  } cases[] = {
      {"cached, nothing pending", true, "", [](DaemonRig& f) { f.reply = {}; }, "no pending Desktop update"},
      {"fresh, empty reply", false, "", [](DaemonRig& f) { f.reply = {}; }, "invalid daemon update selection"},
      {"manifest not json", false, "", [](DaemonRig& f) { f.reply.manifest = std::string("{"); },
       "invalid daemon update selection"},
      {"empty url", false, "",
       [](DaemonRig& f) { f.reply.manifest = f.ManifestFor(f.archive, "", "2.4.1-build.7", f.key); },
       "invalid daemon update selection"},
      {"no build suffix, direct", false, "linux-amd64",
       [](DaemonRig& f) { f.reply.manifest = f.ManifestFor(f.archive, "https://dl.example/a.tar.gz", "2.4.1", f.key); },
       "invalid direct update selection"},
      {"no build suffix, service road", false, "",
       [](DaemonRig& f) { f.reply.manifest = f.ManifestFor(f.archive, "https://dl.example/a.tar.gz", "2.4.1", f.key); },
       ""},
      {"plain url, direct", false, "linux-amd64",
       [](DaemonRig& f) {
         f.reply.manifest = f.ManifestFor(f.archive, "http://dl.example/a.tar.gz", "2.4.1-build.7", f.key);
       },
       "invalid direct update selection"},
      {"same version as running", false, "", [](DaemonRig& f) { f.source.current_version = "2.4.1-build.7"; },
       "update is not newer than the running version"},
      {"older than running, direct", false, "linux-amd64",
       [](DaemonRig& f) { f.source.current_version = "2.5.0-build.1"; },
       "update is not newer than the running version"},
      {"newer than running", true, "", [](DaemonRig& f) { f.source.current_version = "2.4.1-build.6"; }, ""},
  };
  for (const auto& c : cases) {
    // A new rig per row keeps one row's change out of the next and starts the counters at zero.
    DaemonRig f;
    f.source.cached = c.cached;
    f.source.direct_target = c.direct;
    c.change(f);
    auto doc = f.source.Manifest(runtime::Context::Background());
    if (c.error.empty()) {
      EXPECT_TRUE(doc) << c.name << ": " << doc.error().Text();
    } else {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error().Text(), c.error) << c.name;
    }
    // Runs for failing rows too: whatever the outcome, the chosen lookup was asked exactly once.
    EXPECT_EQ(c.cached ? f.candidates : f.checks, 1) << c.name;
  }
}

TEST_F(DaemonFixture, OversizedSelection) {
  nlohmann::json m = nlohmann::json::parse(reply.manifest);
  // One byte over the limit. The direct road checks the size in Manifest, while the service road
  // lets the manifest through and refuses when the archive is opened.
  m["size"] = kMaxArchiveSize + 1;
  reply.manifest = m.dump();
  source.direct_target = "linux-amd64";
  auto direct = source.Manifest(runtime::Context::Background());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "invalid direct update selection");
  source.direct_target = "";
  ASSERT_TRUE(source.Manifest(runtime::Context::Background()));
  auto file = source.Open(runtime::Context::Background(), "https://dl.example/a.tar.gz");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "invalid update archive size");
}

TEST_F(DaemonFixture, OpenNeedsTheSelectedUrl) {
  auto before = source.Open(runtime::Context::Background(), "https://dl.example/a.tar.gz");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "update archive was not selected");
  ASSERT_TRUE(source.Manifest(runtime::Context::Background()));
  // Differs from the selected URL only in the case of one letter; the comparison is exact.
  auto other = source.Open(runtime::Context::Background(), "https://dl.example/A.tar.gz");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "update archive was not selected");
  // Both refusals happen before the service is asked for a stream.
  EXPECT_EQ(opens, 0);
}

TEST_F(DaemonFixture, ArchivesFromTheServiceAreCheckedByTheDesktop) {
  KeyPair rogue;
  // Its identity names 2.3.0 build 2, which is older than both the running and the offered version
  // in the case that uses it.
  std::string old_archive = Gzip(Tar({{"release-identity.json", Identity("2.3.0", "2", "linux-amd64")}}));
  // Each row passes Manifest and must fail in Open. The first flips one bit in the middle of the
  // stream, so the size still fits and only the content check can notice.
  struct Case {
    const char* name;
    std::function<void(DaemonRig&)> change;
    std::string error;
  } cases[] = {
      {"bytes differ from the digest", [](DaemonRig& f) { f.served[f.served.size() / 2] ^= 1; },
       "update archive verification failed"},
      {"signed with another key",
       [&](DaemonRig& f) {
         f.reply.manifest = f.ManifestFor(f.archive, "https://dl.example/a.tar.gz", "2.4.1-build.7", rogue);
       },
       "update archive verification failed"},
      // A genuinely signed older release offered under a newer version.
      {"older signed archive under a newer name",
       [&](DaemonRig& f) {
         // The offered 2.9.0-build.1 is newer than the running 2.4.0-build.1, and digest and
         // signature both fit the old archive. What gives it away is the identity inside, 2.3.0
         // instead of 2.9.0.
         f.source.current_version = "2.4.0-build.1";
         f.served = old_archive;
         f.reply.manifest = f.ManifestFor(old_archive, "https://dl.example/a.tar.gz", "2.9.0-build.1", f.key);
       },
       "signed update identity mismatch"},
  };
  for (const auto& c : cases) {
    DaemonRig f;
    c.change(f);
    ASSERT_TRUE(f.source.Manifest(runtime::Context::Background())) << c.name;
    auto file = f.source.Open(runtime::Context::Background(), "https://dl.example/a.tar.gz");
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().Text(), c.error) << c.name;
    // A refused archive must leave no staging directory behind, and the service's stream must be
    // closed as well.
    EXPECT_EQ(StagingDirs(f.tmp.path()), 0) << c.name;
    EXPECT_TRUE(f.closed) << c.name;
  }
}

TEST_F(DaemonFixture, DirectRoadDownloadsAndChecksTheTarget) {
  ReleaseServer server([&](const SeenRequest&) {
    Reply r;
    r.body = archive;
    return r;
  });
  // The server's address is known only once it runs, so the manifest is rebuilt around it.
  std::string url = server.Origin() + "/artifacts/desktop/2.4.1/build.7/k.tar.gz";
  reply.manifest = ManifestFor(archive, url, "2.4.1-build.7", key);
  // Both targets download the same correctly signed bytes, whose identity names linux-amd64, so
  // the second can fail only on the target.
  for (const char* target : {"linux-amd64", "linux-arm64"}) {
    source.direct_target = target;
    // Repeated for each target because Manifest copies the target into the direct source; changing
    // the field alone would not affect an existing selection.
    ASSERT_TRUE(source.Manifest(runtime::Context::Background()));
    auto file = source.Open(runtime::Context::Background(), url);
    if (std::string_view(target) == "linux-amd64") {
      EXPECT_TRUE(file) << file.error().Text();
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Text(), "signed update identity mismatch");
    }
  }
  EXPECT_EQ(opens, 0);
  // One download per target, and with no opens on the service both archives came straight from the
  // server.
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace kivo::desktopupdate

namespace kivo::desktopupdate {
namespace {

// The service road through a real local API client and a stand-in service.
TEST(DaemonSourceOverTheLocalApi, ChecksOpensAndVerifies) {
  fsutil::testing::TestDir tmp;
  KeyPair key;
  const std::string archive = Gzip(Tar({{"release-identity.json", Identity("2.4.1", "7", "linux-amd64")}}));
  nlohmann::ordered_json m;
  m["notes"] = "n";
  m["sha256"] = cryptoutil::Sha256Hex(archive);
  m["signature"] = key.Sign(archive);
  m["size"] = archive.size();
  m["url"] = "https://dl.example/a.tar.gz";
  m["version"] = "2.4.1-build.7";
  const std::string manifest = m.dump();
  api::testing::TestServer service([&](const api::testing::RecordedRequest& req) {
    if (req.target == "/v1/desktop/update/check") {
      // The manifest is spliced in as text, so the later comparison shows that the client hands
      // over exactly the received characters.
      return api::testing::JsonReply(200, R"({"token":"t/1","manifest":)" + manifest + "}");
    }
    if (req.target == "/v1/desktop/update/candidate") return api::testing::JsonReply(200, R"({"token":""})");
    // The token "t/1" contains a slash on purpose: it has to arrive percent-encoded as one path
    // segment, otherwise the request falls through to the 404 below.
    if (req.target == "/v1/desktop/update/archive/t%2F1") {
      return api::testing::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                                 "\r\n\r\n" + archive};
    }
    return api::testing::JsonReply(404, R"({"error":"x"})");
  });
  // Declared before the source, so it is destroyed after it; the source's callbacks refer to this
  // client.
  api::Client client(service.path());
  DaemonSource source;
  source.client = BindClient(client);
  source.current_version = "2.4.0-build.3";
  source.key = key.Public();
  source.options.temp_root = tmp.path();

  // The candidate route answers with an empty token, which a cached lookup reports as nothing
  // pending. The same source is then switched to a fresh check.
  source.cached = true;
  auto none = source.Manifest(runtime::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNoPendingUpdate));

  source.cached = false;
  auto doc = source.Manifest(runtime::Context::Background());
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, manifest);
  // The check is still the latest request because Open has not run yet. Comparing parsed JSON
  // makes the order of the members irrelevant.
  EXPECT_EQ(nlohmann::json::parse(service.Requests().back().body),
            (nlohmann::json{{"current_version", "2.4.0-build.3"}, {"public_key", key.Public()}}));
  auto file = source.Open(runtime::Context::Background(), "https://dl.example/a.tar.gz");
  ASSERT_TRUE(file) << file.error().Text();
  char buf[64];
  auto n = (*file)->Read(buf);
  ASSERT_TRUE(n);
  // Comparing the first two bytes is enough to show that the returned file reads from its
  // beginning.
  EXPECT_EQ(std::string_view(buf, 2), archive.substr(0, 2));
}

}  // namespace
}  // namespace kivo::desktopupdate
