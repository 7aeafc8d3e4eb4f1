/*
 * Drives the updater from manifest parsing to the files on disk, with a table of manifest texts
 * first and a fixture for the rest. UseArchive stores an archive and a manifest that describes it.
 * Check gets that manifest through the wrapped DaemonSource, and Install hands the offered address
 * back to the same source, which fetches what the local server answers. A bad release has to be
 * set up before Check runs. Outcomes are judged by the text of the installed files and by leftover
 * staging entries.
 */
#include "app/desktop/internal/appupdates/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/desktopupdate/daemon_source.h"
#include "internal/desktopupdate/desktopupdate_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::appupdates {
namespace {

namespace fs = std::filesystem;
using desktopupdate::testing::Gzip;
using desktopupdate::testing::Identity;
using desktopupdate::testing::KeyPair;
using desktopupdate::testing::ReleaseServer;
using desktopupdate::testing::Reply;
using desktopupdate::testing::SeenRequest;
using desktopupdate::testing::Tar;
using desktopupdate::testing::TarEntry;

// A missing file reads as an empty string, so comparing the result with non-empty text also proves
// that the file exists.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Replaces any earlier content. The temporary stream closes at the end of its statement, so the
// file is complete when the call returns.
void Write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

TEST(UpdateManifestTest, OffersOnlyAManifestWithVersionAndAddress) {
  struct Case {
    const char* text;
    // Being valid and offering something are separate results: a manifest without an address
    // parses (true) but offers nothing, while a numeric version or trailing text is an error
    // (false).
    bool ok;
    // Compared only when ok is true.
    std::optional<Update> want;
  } cases[] = {
      {R"({"notes":"n","sha256":"x","signature":"s","size":1,"url":"https://a/b","version":"2.4.1-build.7"})", true,
       Update{"2.4.1-build.7", "n", "https://a/b"}},
      {R"({"version":"","url":""})", true, std::nullopt},
      {R"({"version":"2.4.1-build.7"})", true, std::nullopt},
      {R"({"version":7,"url":"https://a/b"})", false, std::nullopt},
      {R"(["version"])", false, std::nullopt},
      {R"({"version":"1"} trailing)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseUpdateManifest(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// A fake installation in a temporary folder, a release server of our own on
// loopback HTTP serving an archive signed with a test key, and the service's
// selection pointing at it: the real download, verification and install.
struct InstallRig : ::testing::Test {
  fsutil::testing::TestDir tmp;
  KeyPair key;
  fs::path install = fs::path(tmp.path()) / "opt" / "kivo";
  fs::path exe = install / "kivo-desktop";
  std::string archive;
  std::string served;  // what the archive address answers
  // The handler reads served at request time, so a test can change the answer while the server
  // runs. Declared after served, the server is destroyed before the string its handler uses.
  ReleaseServer server{[this](const SeenRequest&) {
    Reply r;
    r.body = served;
    return r;
  }};
  desktopupdate::DaemonSource source;
  // Counts the calls of the wrapped open, so a test can show that no archive was ever asked for.
  int opens = 0;

  void SetUp() override {
    Write(exe, "old program");
    ::chmod(exe.c_str(), 0755);
    Write(install / "kivod", "old service");
    Write(install / "share" / "notes.txt", "old notes");
    Write(install / "update-owner", "direct\n");
    // The entries sit under one "kivo/" folder while the installed program lies directly in its
    // root, so this archive also exercises the look-through in ReleaseLayout.
    UseArchive(Gzip(Tar({{"kivo/kivo-desktop", "new program"},
                         {"kivo/kivod", "new service"},
                         {"kivo/share/notes.txt", "new notes"},
                         {"kivo/release-identity.json", Identity("2.4.1", "7", "linux-amd64")}})),
               key);
    ASSERT_TRUE(fs::create_directories(fs::path(tmp.path()) / "staging"));
    source.key = key.Public();
    // Must stay below the offered 2.4.1-build.7: a source that answers kNotNewer makes Check offer
    // nothing, and the install tests would stop there.
    source.current_version = "2.4.0-build.6";
    source.direct_target = "linux-amd64";
    // Kept apart from the installation, so that the source's temporary files and the updater's own
    // staging folder can be counted separately from installed files.
    source.options.temp_root = tmp.path() + "/staging";
  }

  // Hash, size and signature are all computed from the same bytes, so the manifest is consistent
  // with the archive whoever signs it. Changing served afterwards breaks that match.
  void UseArchive(std::string bytes, const KeyPair& signer) {
    archive = bytes;
    served = bytes;
    nlohmann::ordered_json m;
    m["notes"] = "Faster sync.";
    m["sha256"] = cryptoutil::Sha256Hex(bytes);
    m["signature"] = signer.Sign(bytes);
    m["size"] = bytes.size();
    m["url"] = server.Origin() + "/a.tar.gz";
    // Fixed, whatever identity the archive carries, which lets a test offer one version and pack
    // another.
    m["version"] = "2.4.1-build.7";
    std::string manifest = m.dump();
    // The manifest text is captured by value because the local string is gone when the check runs.
    source.client.check = [manifest](const runtime::Context&, std::string_view, std::string_view) {
      return Result<desktopupdate::DaemonSelection>(desktopupdate::DaemonSelection{"tok", manifest});
    };
  }

  // Both callbacks hold a pointer to the fixture, so an Updater given this source must not use it
  // after the test body's fixture is gone.
  UpdateSource Wrap() {
    UpdateSource s;
    s.manifest = [this](const runtime::Context& c) { return source.Manifest(c); };
    s.open = [this](const runtime::Context& c, const std::string& url) {
      ++opens;
      return source.Open(c, url);
    };
    return s;
  }

  bool OldInstallationIntact() {
    return Read(exe) == "old program" && Read(install / "kivod") == "old service" &&
           Read(install / "share" / "notes.txt") == "old notes";
  }
  // Adds up the updater's staging folders directly inside the installation and every entry in the
  // source's temporary folder; zero means that both sides cleaned up.
  int LeftoverStaging() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(install)) n += e.path().filename().string().starts_with(".kivo-update-");
    for (const auto& e : fs::directory_iterator(tmp.path() + "/staging")) n += 1, (void)e;
    return n;
  }
};

TEST_F(InstallRig, AVerifiedReleaseReplacesTheInstalledFiles) {
  Updater u(key.Public(), exe.string());
  u.SetSource(Wrap());
  auto offered = u.Check(runtime::Context::Background());
  ASSERT_TRUE(offered) << offered.error().Text();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "2.4.1-build.7");
  EXPECT_EQ((*offered)->notes, "Faster sync.");
  ASSERT_TRUE(u.Install(runtime::Context::Background(), **offered));
  EXPECT_EQ(Read(exe), "new program");
  EXPECT_EQ(Read(install / "kivod"), "new service");
  EXPECT_EQ(Read(install / "share" / "notes.txt"), "new notes");
  // What the release does not carry stays; nothing of the staging is left.
  EXPECT_EQ(Read(install / "update-owner"), "direct\n");
  EXPECT_EQ(LeftoverStaging(), 0);
}

TEST_F(InstallRig, NothingIsReplacedUnlessTheArchiveVerifies) {
  // Signs the first case's unchanged archive. Size and hash still match there, so the refusal has
  // to come from the signature.
  KeyPair other;
  struct Case {
    const char* name;
    std::function<void(InstallRig&)> spoil;
  } cases[] = {
      {"signed with another key", [&other](InstallRig& r) { r.UseArchive(r.archive, other); }},
      {"bytes changed after signing",
       [](InstallRig& r) {
         r.served = r.archive;
         r.served[r.served.size() / 2] ^= 0x55;
       }},
      {"an older release inside",
       [](InstallRig& r) {
         // The signature is good and the manifest still says 2.4.1-build.7; only the identity
         // inside the archive, 2.3.0, gives the older release away.
         r.UseArchive(Gzip(Tar({{"kivo/kivo-desktop", "old"},
                                {"kivo/release-identity.json", Identity("2.3.0", "1", "linux-amd64")}})),
                      r.key);
       }},
      {"a release without the program",
       [](InstallRig& r) {
         // Correctly signed and with the expected identity, but there is no kivo-desktop for
         // ReleaseLayout to find, and installing it would leave nothing to relaunch.
         r.UseArchive(Gzip(Tar({{"kivo/kivod", "new service"},
                                {"kivo/release-identity.json", Identity("2.4.1", "7", "linux-amd64")}})),
                      r.key);
       }},
      {"an entry leaving the folder",
       [](InstallRig& r) {
         // Apart from its second entry this is a valid release: one bad path must fail the whole
         // install, not just be skipped.
         r.UseArchive(Gzip(Tar({{"kivo/kivo-desktop", "new program"},
                                {"../escape", "x"},
                                {"kivo/release-identity.json", Identity("2.4.1", "7", "linux-amd64")}})),
                      r.key);
       }},
  };
  // All cases share one installation without a new SetUp, so the old files must survive every pass
  // for the later checks to hold.
  for (const auto& c : cases) {
    c.spoil(*this);
    Updater u(key.Public(), exe.string());
    u.SetSource(Wrap());
    auto offered = u.Check(runtime::Context::Background());
    // Check reads only the manifest, so each spoiled release is still offered. Without this
    // assertion a case could pass without Install ever reaching the archive.
    ASSERT_TRUE(offered && offered->has_value()) << c.name;
    EXPECT_FALSE(u.Install(runtime::Context::Background(), **offered)) << c.name;
    EXPECT_TRUE(OldInstallationIntact()) << c.name;
    EXPECT_EQ(LeftoverStaging(), 0) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "opt" / "escape")) << c.name;
  }
}

// The source is set and working, so the empty key alone causes both refusals. Install gets a
// handmade Update because Check yields none to pass on.
TEST_F(InstallRig, ABuildWithoutAKeyNeitherChecksNorInstalls) {
  Updater u("", exe.string());
  u.SetSource(Wrap());
  auto offered = u.Check(runtime::Context::Background());
  ASSERT_FALSE(offered);
  EXPECT_TRUE(offered.error().Is(kUpdatesNotEnabled));
  EXPECT_FALSE(u.Install(runtime::Context::Background(), Update{"2.4.1-build.7", "", server.Origin() + "/a.tar.gz"}));
  // Install must refuse before it calls the source, not after a download.
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(OldInstallationIntact());
}

// The installed program's place relative to its root is "bin/kivo-desktop". That is absent
// directly under unpacked, so the single "kivo" folder is tried and becomes the release root.
TEST_F(InstallRig, AProgramUnderBinIsInstalledFromTheReleasesRoot) {
  fs::path root = fs::path(tmp.path()) / "home" / "app";
  Write(root / "bin" / "kivo-desktop", "old program");
  Write(root / "lib" / "libx.so", "old lib");
  fs::path unpacked = fs::path(tmp.path()) / "unpacked";
  Write(unpacked / "kivo" / "bin" / "kivo-desktop", "new");
  auto layout = ReleaseLayout((root / "bin" / "kivo-desktop").string(), unpacked.string());
  ASSERT_TRUE(layout) << layout.error().Text();
  // ReleaseLayout resolves links in the executable's path, so the expected root is resolved too,
  // in case the temporary folder lies behind a link. The release path is returned unresolved.
  EXPECT_EQ(layout->first, fs::canonical(root).string());
  EXPECT_EQ(layout->second, (unpacked / "kivo").string());
  // A release whose program is not where the installed one is, is refused.
  EXPECT_FALSE(ReleaseLayout(exe.string(), unpacked.string()));
}

}  // namespace
}  // namespace kivo::appupdates
